/* The OBEX build's DriverDescriptor: the port driver's hooks with the OBEX names, binding table
 * and device interfaces. */
#include "qm71obex.h"

#include <port/build_descriptor.h>

extern "C" constexpr DriverDescriptor ObexDriverDescriptor =
    PortDriverDescriptor(ORVAMODEM_AddDevice,
                         L"\\DosDevices\\qm71obex###", 48,   /* link-name template, buffer bytes */
                         L"\\Device\\qm71obex###", 40,       /* device-name template, buffer bytes */
                         ObexInterfaceBindings, &ObexDeviceInterfaces);
