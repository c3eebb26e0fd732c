/*
 * Sends every major function of a model driver to one dispatcher, which finds the ScriptedDevice
 * through the pointer in the device extension and runs the test's handler, or else passes the
 * request down or completes it. Device object and record are created together, but PassPnpDown can
 * delete the object while the record lives on.
 */
#include "scripted_driver.h"

#include <stdexcept>

namespace qm71test {

namespace {

NTSTATUS ScriptedDispatch(PDEVICE_OBJECT device, PIRP irp)
{
    ScriptedDevice *s = Scripted(device);
    UCHAR major = IoGetCurrentIrpStackLocation(irp)->MajorFunction;
    if (s->handlers[major])
        return s->handlers[major](device, irp);
    if (s->lower != nullptr)
        return PassDown(s, irp);
    return Complete(irp, STATUS_SUCCESS);
}

NTSTATUS ScriptedEntry(PDRIVER_OBJECT driver, PUNICODE_STRING)
{
    for (auto &f : driver->MajorFunction)
        f = ScriptedDispatch;
    return STATUS_SUCCESS;
}

}  // namespace

PDRIVER_OBJECT LoadScriptedDriver(const std::string &name) { return ntm::LoadDriver(name, ScriptedEntry); }

ScriptedDevice *CreateScriptedDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT below, const wchar_t *name)
{
    UNICODE_STRING u;
    if (name != nullptr)
        RtlInitUnicodeString(&u, name);
    PDEVICE_OBJECT device;
    // The extension holds just a pointer: the std::function handlers need their constructors run,
    // which IoCreateDevice does not do.
    NTSTATUS status = IoCreateDevice(driver, sizeof(ScriptedDevice *), name ? &u : nullptr, FILE_DEVICE_UNKNOWN, 0,
                                     FALSE, &device);
    if (!NT_SUCCESS(status))
        throw std::runtime_error("IoCreateDevice failed");
    auto *s = new ScriptedDevice();
    s->self = device;
    *static_cast<ScriptedDevice **>(device->DeviceExtension) = s;
    if (below != nullptr)
        s->lower = IoAttachDeviceToDeviceStack(device, below);
    // IoCreateDevice sets this flag, and while it stays set no further device can attach above
    // this one.
    device->Flags &= ~DO_DEVICE_INITIALIZING;
    return s;
}

void DeleteScriptedDevice(ScriptedDevice *s)
{
    if (s->lower != nullptr)
        IoDetachDevice(s->lower);
    IoDeleteDevice(s->self);
    delete s;
}

ScriptedDevice *Scripted(PDEVICE_OBJECT device) { return *static_cast<ScriptedDevice **>(device->DeviceExtension); }

NTSTATUS PassDown(ScriptedDevice *device, PIRP irp)
{
    IoSkipCurrentIrpStackLocation(irp);
    return IoCallDriver(device->lower, irp);
}

NTSTATUS PassPnpDown(ScriptedDevice *device, PIRP irp)
{
    // Minor code and lower device are read first, because the IRP may be completed and freed once
    // it is passed down.
    const UCHAR minor = IoGetCurrentIrpStackLocation(irp)->MinorFunction;
    PDEVICE_OBJECT below = device->lower;
    NTSTATUS status = PassDown(device, irp);
    if (minor == IRP_MN_REMOVE_DEVICE) {
        IoDetachDevice(below);
        device->lower = nullptr;
        // With a device still attached above, the object stays and self keeps pointing to it.
        if (device->self->AttachedDevice == nullptr) {
            IoDeleteDevice(device->self);
            device->self = nullptr;
        }
    }
    return status;
}

NTSTATUS Complete(PIRP irp, NTSTATUS status, ULONG_PTR information)
{
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    // Returns the parameter, as the IRP may no longer exist after IoCompleteRequest.
    return status;
}

}  // namespace qm71test
