/* The diagnostic-serial build's DriverDescriptor: the port driver's hooks with the
 * diagnostic-serial names, binding table and device interfaces. */
#include "qm71hsdp.h"

#include <port/build_descriptor.h>

extern "C" constexpr DriverDescriptor SerialDriverDescriptor =
    PortDriverDescriptor(ORVAMODEM_AddDevice,
                         L"\\DosDevices\\qm71hsdp###", 48,   /* link-name template, buffer bytes */
                         L"\\Device\\qm71hsdp###", 40,       /* device-name template, buffer bytes */
                         SerialInterfaceBindings, &SerialDeviceInterfaces);
