/* The IRP engine's entry points for the other managers (PnP, power, Win32 side). */
#pragma once

#include "internal.h"

#include <functional>
#include <string>
#include <vector>

namespace ntm {

/* An IRP of the I/O manager itself; finish runs when completion reaches the top of the
 * stack and must free it (FreeIoManagerIrp). A null finish frees it. */
PIRP AllocateIoManagerIrp(CCHAR stackSize, std::function<void(PIRP)> finish);
void FreeIoManagerIrp(PIRP irp);
/* Presets a manager's request as Windows builds one: status preset, Information 0, kernel mode,
 * the pool block the I/O manager's own, the first location's major and minor; returns that location. */
PIO_STACK_LOCATION PresetManagerIrp(PIRP irp, UCHAR major, UCHAR minor, NTSTATUS preset);
/* Copies a buffered request's output back to its user buffer, as final completion does. */
void CopyBufferedOutput(PIRP irp, ULONG outputLength);
void ResetIrps();
std::vector<std::string> IrpLeaks();
/* "IRP#n" for the nth IRP allocated or initialised in this boot (the same in every run of a
 * scenario, unlike its address), "IRP@address" for one the engine does not know. */
std::string IrpLabel(PIRP irp);
/* The driver and name of a device object for traces: "\Driver\usbhub \Device\00000002". */
std::string DeviceLabel(PDEVICE_OBJECT device);
bool IsCancelLockHeldByCurrent();

}  // namespace ntm
