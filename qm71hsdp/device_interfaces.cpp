/* The device interface classes the diagnostic-serial build registers and enables on its device,
 * in order. */
#include "qm71hsdp.h"

namespace {

const GUID kSerialInterfaceClass = {0xBE21E751, 0xFDA7, 0x4E18, {0xB0, 0x73, 0x0C, 0xAF, 0x27, 0xBE, 0xF0, 0x9F}};
const GUID kDiagnosticInterfaceClass = {0xA402C674, 0x861A, 0x4E6B, {0xA0, 0xF6, 0xB2, 0xED, 0x45, 0x27, 0x18, 0xAC}};
const GUID kSerialExtraInterfaceClass = {0xF5D1823B, 0x656C, 0x473F, {0x97, 0x1C, 0x63, 0x3C, 0x76, 0xC3, 0x21, 0xCF}};

const GUID *const kSerialInterfaceClasses[] = {
    &PortDeviceInterfaceClass,     /* every port build */
    &kSerialInterfaceClass,
    &kDiagnosticInterfaceClass,
    &ProductDeviceInterfaceClass,  /* the product class */
    &kSerialExtraInterfaceClass,
};

}  // namespace

extern "C" {

const DeviceInterfaceList SerialDeviceInterfaceList = {
    sizeof kSerialInterfaceClasses / sizeof kSerialInterfaceClasses[0],  /* Count */
    kSerialInterfaceClasses,                                             /* Guids */
};

const DeviceInterfaceHolder SerialDeviceInterfaces = {
    DEVICE_INTERFACE_HOLDER_HEAD,  /* Head */
    &SerialDeviceInterfaceList,    /* List */
    NULL,                          /* Next: no second list in this build */
    DEVICE_INTERFACE_HOLDER_TAIL,  /* Tail */
};

}  /* extern "C" */
