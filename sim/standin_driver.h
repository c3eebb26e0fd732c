/* The framework stand-in driver of the framework benchmarks, bound to the handset itself: the
 * framework with a Create, Close, Power and Pnp hook and one binding row for the CDC
 * communication interface. */
#pragma once

#include <framework/framework.h>

namespace qm71sim {

/* The driver's entry, for the PnP manager's binding table. */
NTSTATUS StandInDriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath);

/* The modem's bulk pipes as the framework selected them (null when not selected). */
struct ModemPipes {
    USBD_PIPE_HANDLE in = nullptr;
    USBD_PIPE_HANDLE out = nullptr;
    ULONG packet = 0;
};
ModemPipes FindModemPipes(PDEVICE_OBJECT device);

/* One bulk transfer through the framework's request layer (PASSIVE_LEVEL); returns its status
 * and the bytes moved. */
NTSTATUS BulkTransfer(PDEVICE_OBJECT device, USBD_PIPE_HANDLE pipe, bool in, void *buffer, ULONG length,
                      ULONG *moved);

}  // namespace qm71sim
