/*
 * The framework dispatchers: the DispatchTable entry of each major function whose
 * descriptor hook is set. Each holds an I/O reference while it runs (released on every
 * exit, except after a removal the hook performed), fails requests at DISPATCH_LEVEL while
 * the device is not in D0, passes requests down after removal, parks held ones in the
 * HoldQueue and otherwise calls the hook, wrapped in the selective-suspend steps.
 */
#include <framework/device.h>
#include <framework/dispatch.h>
#include <framework/io_references.h>
#include <framework/power.h>
#include <framework/selective_suspend.h>

#include <ntddser.h>
#include <usbioctl.h>

#include "request_completion.h"

namespace {

/* No extension or no request: nothing the dispatcher can account for. A request is still
 * completed, so that its sender does not wait for ever. */
NTSTATUS RefuseRequest(PIRP Irp)
{
    return Irp != NULL ? CompleteRequest(Irp, STATUS_INVALID_PARAMETER) : STATUS_INVALID_PARAMETER;
}

BOOLEAN NotReadyAtDispatch(const FdoExtension *Fdo)
{
    return KeGetCurrentIrql() >= DISPATCH_LEVEL && Fdo->DevicePowerState != PowerDeviceD0;
}

/* How a dispatcher differs from the full form. */
struct DispatchForm {
    BOOLEAN AcceptanceTest;   /* acceptance 2 sends the request to ORVAUSB_PassDown */
    BOOLEAN SsSteps;          /* the selective-suspend steps around the hook */
    BOOLEAN ResumeTest;       /* a resume in progress keeps the request from being held */
    BOOLEAN SsEndAfterHook;   /* ORVAUSB_SsIoEnd after the hook instead of before it */
};

const DispatchForm FullForm = {TRUE, TRUE, TRUE, FALSE};
const DispatchForm LightForm = {TRUE, FALSE, FALSE, FALSE};

/* What a dispatcher does with a request it accepts: hold it, or call the hook between the
 * selective-suspend steps. The caller holds an I/O reference. */
NTSTATUS HoldOrCallHook(PDEVICE_OBJECT DeviceObject, PIRP Irp, PDRIVER_DISPATCH Hook, PDRIVER_DISPATCH Self,
                        const DispatchForm &Form, BOOLEAN SkipSsBegin, BOOLEAN *HookCalled = NULL)
{
    FdoExtension *fdo = FdoOf(DeviceObject);
    DriverGlobals *globals = fdo->Globals;
    BOOLEAN wasSuspended = FALSE;
    if (Form.SsSteps && !SkipSsBegin)
        ORVAUSB_SsIoBegin(DeviceObject, fdo, globals, &wasSuspended);
    NTSTATUS status;
    BOOLEAN resume = Form.ResumeTest && ORVAUSB_SsResumeInProgress(fdo);
    if (!ORVAUSB_HoldIrpIfHeld(fdo, Irp, Self, resume, &status)) {
        if (Form.SsSteps) {
            ORVAUSB_SsFinishPendingResume(DeviceObject, fdo);
            if (!Form.SsEndAfterHook)
                ORVAUSB_SsIoEnd(fdo, globals, wasSuspended, Irp);
        }
        if (HookCalled != NULL)
            *HookCalled = TRUE;
        status = Hook(DeviceObject, Irp);
        if (Form.SsSteps && Form.SsEndAfterHook)
            ORVAUSB_SsIoEnd(fdo, globals, wasSuspended, Irp);
    }
    if (Form.SsSteps)
        ORVAUSB_SsRearm(fdo, globals, wasSuspended, Irp);
    return status;
}

/* The frame of every dispatcher but the power one: the extension check, an I/O reference held
 * while Body runs (Body sets *Consumed when the request's handling took it over) and the
 * refusal at DISPATCH_LEVEL of a device that is not in D0. */
template <typename Body>
NTSTATUS WithIoReference(PDEVICE_OBJECT DeviceObject, PIRP Irp, Body body)
{
    FdoExtension *fdo = FdoOf(DeviceObject);
    if (fdo == NULL || Irp == NULL)
        return RefuseRequest(Irp);
    ORVAUSB_AcquireIo(DeviceObject, Irp);
    BOOLEAN consumed = FALSE;
    NTSTATUS status = NotReadyAtDispatch(fdo) ? CompleteRequest(Irp, STATUS_DEVICE_NOT_READY) : body(fdo, &consumed);
    if (!consumed)
        ORVAUSB_ReleaseIo(DeviceObject, Irp);
    return status;
}

/* The full form and its light variant, for the major functions that differ in nothing else. */
NTSTATUS Dispatch(PDEVICE_OBJECT DeviceObject, PIRP Irp, PDRIVER_DISPATCH DriverDescriptor::*HookSlot,
                  PDRIVER_DISPATCH Self, const DispatchForm &Form)
{
    return WithIoReference(DeviceObject, Irp, [&](FdoExtension *fdo, BOOLEAN *) {
        PDRIVER_DISPATCH hook = fdo->Descriptor->*HookSlot;
        if (hook == NULL || (Form.AcceptanceTest && fdo->IoAcceptance == IoAcceptFail))
            return ORVAUSB_PassDown(DeviceObject, Irp);
        return HoldOrCallHook(DeviceObject, Irp, hook, Self, Form, FALSE);
    });
}

/* The serial control codes that take the selective-suspend steps: they change the line. */
BOOLEAN ChangesLineState(ULONG IoControlCode)
{
    switch (IoControlCode) {
    case IOCTL_SERIAL_SET_BAUD_RATE:
    case IOCTL_SERIAL_SET_LINE_CONTROL:
    case IOCTL_SERIAL_SET_BREAK_ON:
    case IOCTL_SERIAL_SET_BREAK_OFF:
    case IOCTL_SERIAL_IMMEDIATE_CHAR:
    case IOCTL_SERIAL_SET_DTR:
    case IOCTL_SERIAL_SET_RTS:
    case IOCTL_SERIAL_SET_XOFF:
    case IOCTL_SERIAL_SET_XON:
    case IOCTL_SERIAL_SET_HANDFLOW:
    case IOCTL_SERIAL_LSRMST_INSERT:
        return TRUE;
    default:
        return FALSE;
    }
}

/* The Plug and Play dispatchers: after the hook has handled IRP_MN_REMOVE_DEVICE the removal
 * has consumed the reference and the device may be gone, so nothing is touched. */
NTSTATUS DispatchPnpRequest(PDEVICE_OBJECT DeviceObject, PIRP Irp, PDRIVER_DISPATCH DriverDescriptor::*HookSlot,
                            PDRIVER_DISPATCH Self, BOOLEAN AcceptanceTest)
{
    return WithIoReference(DeviceObject, Irp, [&](FdoExtension *fdo, BOOLEAN *consumed) {
        PDRIVER_DISPATCH hook = fdo->Descriptor->*HookSlot;
        const BOOLEAN remove = IoGetCurrentIrpStackLocation(Irp)->MinorFunction == IRP_MN_REMOVE_DEVICE;
        if (hook == NULL || (AcceptanceTest && fdo->IoAcceptance == IoAcceptFail && !remove))
            return ORVAUSB_PassDown(DeviceObject, Irp);
        BOOLEAN hookCalled = FALSE;
        NTSTATUS status = HoldOrCallHook(DeviceObject, Irp, hook, Self, LightForm, FALSE, &hookCalled);
        *consumed = remove && hookCalled;
        return status;
    });
}

/* A request for the device itself, as the selective-suspend test of a power request sees it. */
BOOLEAN CountsAsSuspended(const FdoExtension *Fdo)
{
    return Fdo->SelectiveSuspendState != SsIdleState && Fdo->DevicePowerState == Fdo->SuspendDeviceState;
}

/* A system set-power request whose target maps to a device state at or below DeviceWake. */
BOOLEAN SleepsBeyondWake(const FdoExtension *Fdo, PIO_STACK_LOCATION Stack)
{
    if (Stack->MinorFunction != IRP_MN_SET_POWER || Stack->Parameters.Power.Type != SystemPowerState ||
        Fdo->Capabilities == NULL)
        return FALSE;
    ULONG system = Stack->Parameters.Power.State.SystemState;
    if (system >= POWER_SYSTEM_MAXIMUM)
        return FALSE;
    return Fdo->Capabilities->DeviceState[system] >= Fdo->Capabilities->DeviceWake;
}

}  // namespace

extern "C" {

NTSTATUS ORVAUSB_DispatchCreate(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    NTSTATUS result = WithIoReference(DeviceObject, Irp, [&](FdoExtension *fdo, BOOLEAN *) {
        PDRIVER_DISPATCH hook = fdo->Descriptor->Create;
        NTSTATUS status;
        /* One create at a time, and none while a deletion is under way: the second is refused. */
        if (InterlockedIncrement(&fdo->CreatesInProgress) == 1 && hook != NULL && fdo->IoAcceptance != IoAcceptFail) {
            InterlockedIncrement(&fdo->SsActivityCount);
            const DispatchForm createForm = {TRUE, TRUE, TRUE, TRUE};
            status = HoldOrCallHook(DeviceObject, Irp, hook, ORVAUSB_DispatchCreate, createForm, FALSE);
        } else {
            status = CompleteRequest(Irp, STATUS_ACCESS_DENIED);
        }
        InterlockedDecrement(&fdo->CreatesInProgress);
        return status;
    });
    /* A deletion deferred while this create was under way: a failed create brings no close. */
    ORVAUSB_DeleteIfDeferred(DeviceObject);
    return result;
}

/* The close hook may end in the deletion of the device: the device object stays referenced
 * until the dispatcher has released its I/O reference, and is dereferenced as the last step. */
NTSTATUS ORVAUSB_DispatchClose(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    if (DeviceObject == NULL)
        return RefuseRequest(Irp);
    ObReferenceObject(DeviceObject);
    NTSTATUS status = WithIoReference(DeviceObject, Irp, [&](FdoExtension *fdo, BOOLEAN *) {
        PDRIVER_DISPATCH hook = fdo->Descriptor->Close;
        if (hook == NULL)
            return ORVAUSB_PassDown(DeviceObject, Irp);
        return HoldOrCallHook(DeviceObject, Irp, hook, ORVAUSB_DispatchClose, FullForm, FALSE);
    });
    ObDereferenceObject(DeviceObject);
    return status;
}

NTSTATUS ORVAUSB_DispatchCleanup(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    return WithIoReference(DeviceObject, Irp, [&](FdoExtension *fdo, BOOLEAN *) {
        PDRIVER_DISPATCH hook = fdo->Descriptor->Cleanup;
        if (hook == NULL)
            return ORVAUSB_PassDown(DeviceObject, Irp);
        return HoldOrCallHook(DeviceObject, Irp, hook, ORVAUSB_DispatchCleanup, FullForm,
                              fdo->SystemPowerState == PowerSystemShutdown);
    });
}

NTSTATUS ORVAUSB_DispatchDeviceControl(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    return WithIoReference(DeviceObject, Irp, [&](FdoExtension *fdo, BOOLEAN *) {
        PDRIVER_DISPATCH hook = fdo->Descriptor->DeviceControl;
        if (hook == NULL || fdo->IoAcceptance == IoAcceptFail)
            return ORVAUSB_PassDown(DeviceObject, Irp);
        NTSTATUS status;
        if (ORVAUSB_HoldIrpIfHeld(fdo, Irp, ORVAUSB_DispatchDeviceControl, ORVAUSB_SsResumeInProgress(fdo), &status))
            return status;
        if (!ChangesLineState(IoGetCurrentIrpStackLocation(Irp)->Parameters.DeviceIoControl.IoControlCode))
            return hook(DeviceObject, Irp);
        DriverGlobals *globals = fdo->Globals;
        BOOLEAN wasSuspended = FALSE;
        ORVAUSB_SsIoBegin(DeviceObject, fdo, globals, &wasSuspended);
        ORVAUSB_SsFinishPendingResume(DeviceObject, fdo);
        ORVAUSB_SsIoEnd(fdo, globals, wasSuspended, Irp);
        status = hook(DeviceObject, Irp);
        ORVAUSB_SsRearm(fdo, globals, wasSuspended, Irp);
        return status;
    });
}

/* The port-status query goes straight to the hook: never held, no selective-suspend step. */
NTSTATUS ORVAUSB_DispatchInternalDeviceControl(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    if (Irp == NULL || IoGetCurrentIrpStackLocation(Irp)->Parameters.DeviceIoControl.IoControlCode !=
                           IOCTL_INTERNAL_USB_GET_PORT_STATUS)
        return Dispatch(DeviceObject, Irp, &DriverDescriptor::InternalDeviceControl,
                        ORVAUSB_DispatchInternalDeviceControl, FullForm);
    return WithIoReference(DeviceObject, Irp, [&](FdoExtension *fdo, BOOLEAN *) {
        PDRIVER_DISPATCH hook = fdo->Descriptor->InternalDeviceControl;
        if (hook == NULL || fdo->IoAcceptance == IoAcceptFail)
            return ORVAUSB_PassDown(DeviceObject, Irp);
        return hook(DeviceObject, Irp);
    });
}

NTSTATUS ORVAUSB_DispatchRead(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    return Dispatch(DeviceObject, Irp, &DriverDescriptor::Read, ORVAUSB_DispatchRead, FullForm);
}

NTSTATUS ORVAUSB_DispatchWrite(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    return Dispatch(DeviceObject, Irp, &DriverDescriptor::Write, ORVAUSB_DispatchWrite, FullForm);
}

NTSTATUS ORVAUSB_DispatchSystemControl(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    return Dispatch(DeviceObject, Irp, &DriverDescriptor::SystemControl, ORVAUSB_DispatchSystemControl, FullForm);
}

NTSTATUS ORVAUSB_DispatchFlushBuffers(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    return Dispatch(DeviceObject, Irp, &DriverDescriptor::FlushBuffers, ORVAUSB_DispatchFlushBuffers, FullForm);
}

NTSTATUS ORVAUSB_DispatchQueryInformation(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    return Dispatch(DeviceObject, Irp, &DriverDescriptor::QueryInformation, ORVAUSB_DispatchQueryInformation,
                    LightForm);
}

NTSTATUS ORVAUSB_DispatchSetInformation(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    return Dispatch(DeviceObject, Irp, &DriverDescriptor::SetInformation, ORVAUSB_DispatchSetInformation,
                    LightForm);
}

NTSTATUS ORVAUSB_DispatchLegacyPower(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    return Dispatch(DeviceObject, Irp, &DriverDescriptor::LegacyPower, ORVAUSB_DispatchLegacyPower, LightForm);
}

NTSTATUS ORVAUSB_DispatchPnp(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    return DispatchPnpRequest(DeviceObject, Irp, &DriverDescriptor::Pnp, ORVAUSB_DispatchPnp, TRUE);
}

NTSTATUS ORVAUSB_DispatchLegacyPnp(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    return DispatchPnpRequest(DeviceObject, Irp, &DriverDescriptor::LegacyPnp, ORVAUSB_DispatchLegacyPnp, FALSE);
}

/* Power requests hold a power reference; every completion the dispatcher makes also starts
 * the next power request. */
NTSTATUS ORVAUSB_DispatchPower(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    FdoExtension *fdo = FdoOf(DeviceObject);
    if (fdo == NULL || Irp == NULL) {
        if (Irp != NULL)
            PoStartNextPowerIrp(Irp);
        return RefuseRequest(Irp);
    }
    ORVAUSB_AcquirePowerIo(DeviceObject, Irp);
    NTSTATUS status;
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    PDRIVER_DISPATCH hook = fdo->Descriptor->Power;
    const BOOLEAN systemRequest = stack->Parameters.Power.Type == SystemPowerState &&
                                  (stack->MinorFunction == IRP_MN_SET_POWER || stack->MinorFunction == IRP_MN_QUERY_POWER);
    if (NotReadyAtDispatch(fdo)) {
        status = STATUS_DEVICE_NOT_READY;
        ORVAUSB_CompletePowerIrp(fdo, Irp, status);
    } else if (hook == NULL) {
        status = ORVAUSB_PassDown(DeviceObject, Irp);
    } else if (systemRequest && fdo->PnpState != PnpStarted && fdo->PnpState != PnpStopPending &&
               fdo->PnpState != PnpRemovePending) {
        /* Not started: the system request only travels on. */
        ORVAUSB_StartNextPowerIrp(fdo, Irp);
        IoSkipCurrentIrpStackLocation(Irp);
        status = ORVAUSB_CallPowerDriver(fdo, fdo->LowerDevice, Irp);
    } else {
        BOOLEAN suspended = FALSE;
        const BOOLEAN ssActive = fdo->SsActiveFlags != 0;
        if (ssActive) {
            suspended = CountsAsSuspended(fdo);
            if (suspended && (stack->MinorFunction == IRP_MN_QUERY_POWER || SleepsBeyondWake(fdo, stack)) &&
                !(fdo->SsActiveFlags & SS_FLAG_IO_IN_PROGRESS))
                fdo->SsActiveFlags |= SS_FLAG_POWER_ENDING_SUSPEND | SS_FLAG_IO_IN_PROGRESS;
        }
        const BOOLEAN query = stack->MinorFunction == IRP_MN_QUERY_POWER;
        if (!ORVAUSB_HoldIrpIfHeld(fdo, Irp, ORVAUSB_DispatchPower, ORVAUSB_SsResumeInProgress(fdo), &status)) {
            status = hook(DeviceObject, Irp);
            if (query && ssActive && !suspended) {
                ORVAUSB_SsFinishPendingResume(DeviceObject, fdo);
                fdo->SsActiveFlags &= ~SS_FLAG_IO_IN_PROGRESS;
            }
        }
    }
    ORVAUSB_ReleasePowerIo(DeviceObject, Irp);
    return status;
}

}  /* extern "C" */
