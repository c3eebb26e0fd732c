/* The device interface classes the OBEX build registers and enables on its device, in order. */
#include "qm71obex.h"

namespace {

const GUID kObexInterfaceClass = {0x757BA907, 0xA2B3, 0x48DA, {0x8A, 0x95, 0x2D, 0x6C, 0xED, 0x29, 0x41, 0x26}};
const GUID kObexExtraInterfaceClass = {0xAE13209F, 0x4998, 0x42BB, {0x86, 0x13, 0x48, 0x0C, 0x21, 0x3E, 0x47, 0xC2}};

const GUID *const kObexInterfaceClasses[] = {
    &PortDeviceInterfaceClass,     /* every port build */
    &kObexInterfaceClass,
    &ProductDeviceInterfaceClass,  /* the product class */
    &kObexExtraInterfaceClass,
};

}  // namespace

extern "C" {

const DeviceInterfaceList ObexDeviceInterfaceList = {
    sizeof kObexInterfaceClasses / sizeof kObexInterfaceClasses[0],  /* Count */
    kObexInterfaceClasses,                                           /* Guids */
};

const DeviceInterfaceHolder ObexDeviceInterfaces = {
    DEVICE_INTERFACE_HOLDER_HEAD,  /* Head */
    &ObexDeviceInterfaceList,      /* List */
    NULL,                          /* Next: no second list in this build */
    DEVICE_INTERFACE_HOLDER_TAIL,  /* Tail */
};

}  /* extern "C" */
