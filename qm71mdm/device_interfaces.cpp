/* The device interface classes the modem build registers and enables on its device, in order. */
#include "qm71mdm.h"

extern "C" {

const GUID ModemInterfaceClass = {0x6279B061, 0x1224, 0x4FFF, {0xBC, 0x83, 0x0A, 0x5B, 0x12, 0xD4, 0x5E, 0x1A}};
const GUID ModemExtraInterfaceClass = {0x2A733FAE, 0x42EB, 0x4AC4, {0xB7, 0x75, 0x1F, 0x75, 0xF2, 0x0F, 0xA9, 0x75}};

}  /* extern "C" */

namespace {

const GUID *const kModemInterfaceClasses[] = {
    &PortDeviceInterfaceClass,     /* every port build */
    &ModemInterfaceClass,
    &ProductDeviceInterfaceClass,  /* the product class */
    &ModemExtraInterfaceClass,
};

}  // namespace

extern "C" {

const DeviceInterfaceList ModemDeviceInterfaceList = {
    sizeof kModemInterfaceClasses / sizeof kModemInterfaceClasses[0],  /* Count */
    kModemInterfaceClasses,                                            /* Guids */
};

const DeviceInterfaceHolder ModemDeviceInterfaces = {
    DEVICE_INTERFACE_HOLDER_HEAD,  /* Head */
    &ModemDeviceInterfaceList,     /* List */
    NULL,                          /* Next: no second list in this build */
    DEVICE_INTERFACE_HOLDER_TAIL,  /* Tail */
};

}  /* extern "C" */
