/* Small drivers for model tests: each device's dispatch routines are lambdas a test sets. */
#pragma once

#include <ntmodel/model.h>

#include <functional>
#include <memory>
#include <string>

namespace qm71test {

using Handler = std::function<NTSTATUS(PDEVICE_OBJECT, PIRP)>;

struct ScriptedDevice {
    PDEVICE_OBJECT self = nullptr;
    PDEVICE_OBJECT lower = nullptr;   // what it is attached to, if anything
    Handler handlers[IRP_MJ_MAXIMUM_FUNCTION + 1];
};

/* Loads a driver whose every major function calls the device's handler (or passes the
 * request down when it has a lower device, or completes it with success when it has none). */
PDRIVER_OBJECT LoadScriptedDriver(const std::string &name);

/* Creates a device of a scripted driver (named when name is given), attached on top of
 * `below` when given. The ScriptedDevice lives until DeleteScriptedDevice. */
ScriptedDevice *CreateScriptedDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT below = nullptr,
                                     const wchar_t *name = nullptr);
void DeleteScriptedDevice(ScriptedDevice *device);
ScriptedDevice *Scripted(PDEVICE_OBJECT device);

/* Passes an IRP to the lower device unchanged. */
NTSTATUS PassDown(ScriptedDevice *device, PIRP irp);
/* Passes a Plug and Play request down as a filter driver's device does: after IRP_MN_REMOVE_DEVICE
 * it detaches, and deletes its device object once nothing is attached above it. */
NTSTATUS PassPnpDown(ScriptedDevice *device, PIRP irp);
/* Completes an IRP with status and information. */
NTSTATUS Complete(PIRP irp, NTSTATUS status, ULONG_PTR information = 0);

}  // namespace qm71test
