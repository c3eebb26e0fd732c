/* The modem build's DriverDescriptor: the port driver's hooks with the modem build's names,
 * binding table and device interfaces. */
#include "qm71mdm.h"

#include <port/build_descriptor.h>

extern "C" constexpr DriverDescriptor ModemDriverDescriptor =
    PortDriverDescriptor(ORVAMODEM_AddDevice,
                         L"\\DosDevices\\qm71mdm###", 46,   /* link-name template, buffer bytes */
                         L"\\Device\\qm71mdm###", 38,       /* device-name template, buffer bytes */
                         ModemInterfaceBindings, &ModemDeviceInterfaces);
