/*
 * Opening and closing the port: the create, close and cleanup hooks, the per-open reset, and the
 * open and close routines every opener goes through, which run the personality's data interface,
 * reception and open in the order the open-order flag gives. The port is exclusive: one
 * application (or the mobile-broadband client) holds it at a time. PASSIVE_LEVEL; create and
 * close under the FdoExtension's PowerMutex, the personality's open and close under the open mutex.
 */
#include <port/dispatch.h>
#include <port/hooks.h>
#include <port/personality.h>
#include <port/queues.h>

#include <framework/device.h>

namespace {

// Turns create and close requests into opens counted in OpenCount for the device, UserOpenCount
// for the application and PersonalityOpenCount for openers of the personality. A create passes the
// in-progress check, takes PowerMutex, resets the port and goes through OpenPort, which calls
// FirstOpen for the first opener; a close cancels the port's requests and goes through ClosePort
// to LastClose. PowerMutex is taken before OpenMutex. The power hooks call FirstOpen and LastClose
// directly, under OpenMutex, and leave the counts alone, so an open port keeps its openers across
// a power change.
constexpr LONG kCreatesOfOneOpen = 2;   /* the framework's raise for this create, and this hook's */

// Returns the parameter and not the request's field, as the request may be gone once it is
// completed.
NTSTATUS CompleteWithStatus(PIRP Irp, NTSTATUS Status)
{
    Irp->IoStatus.Status = Status;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    return Status;
}

/* A removal that waited for the last close is performed from the port's removal work item (taken
 * here, so at most once), after the closing hook has let the PowerMutex go. */
VOID QueueDeferredRemoval(PortExtension *Port)
{
    PIO_WORKITEM work = Port->RemovalWork;
    // Cleared before the item is queued: the work may run at once and delete the device, so the
    // port is not touched afterwards.
    Port->RemovalWork = NULL;
    IoQueueWorkItem(work, ORVAMODEM_DeferredRemoveWork, DelayedWorkQueue, work);
}

BOOLEAN IsTelephonyOpen(PIRP Irp)
{
    PFILE_OBJECT file = IoGetCurrentIrpStackLocation(Irp)->FileObject;
    static const WCHAR kTsp[] = L"\\Tsp";
    // FileName.Length counts bytes without a terminator: the array takes 10 bytes, less 2 for its
    // terminating zero, so a match is exactly 8 bytes. The comparison is by bytes and so
    // case-sensitive.
    const USHORT bytes = sizeof kTsp - sizeof(WCHAR);
    return file != NULL && file->FileName.Length == bytes && file->FileName.Buffer != NULL &&
           RtlCompareMemory(file->FileName.Buffer, kTsp, bytes) == bytes;
}

// Not alertable and without a time-out, so the wait ends only with the mutex held and its result
// need not be looked at.
VOID Wait(PKMUTEX Mutex) { KeWaitForSingleObject(Mutex, Executive, KernelMode, FALSE, NULL); }

}  // namespace

extern "C" {

NTSTATUS ORVAMODEM_Create(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    FdoExtension *fdo = FdoOf(DeviceObject);
    PortExtension *port = PortOf(DeviceObject);
    if (fdo == NULL)
        return CompleteWithStatus(Irp, STATUS_INVALID_PARAMETER);
    // A lone create counts 2 and goes on. An overlapping one finds at least 3 and is refused at
    // once instead of waiting for the mutex. Each way out from here on lowers the count once, for
    // this hook's raise.
    if (InterlockedIncrement(&fdo->CreatesInProgress) > kCreatesOfOneOpen) {
        CompleteWithStatus(Irp, STATUS_ACCESS_DENIED);
        InterlockedDecrement(&fdo->CreatesInProgress);
        return STATUS_ACCESS_DENIED;
    }
    if (PortInMbnMode(port)) {
        CompleteWithStatus(Irp, STATUS_ACCESS_DENIED);
        InterlockedDecrement(&fdo->CreatesInProgress);
        return STATUS_ACCESS_DENIED;
    }

    Wait(&fdo->PowerMutex);
    Irp->IoStatus.Information = 0;
    NTSTATUS status;
    // Judged only once the mutex is held, since a power change, close or removal may have gone on
    // during the wait. The null check of the port must stay ahead of the tests that read it.
    if (fdo->NotStarted) {
        status = STATUS_CANCELLED;
    } else if (fdo->Removed) {
        status = STATUS_DEVICE_BUSY;
    } else if (port == NULL) {
        status = STATUS_NO_SUCH_DEVICE;
    } else if (port->UserOpenCount != 0) {
        status = STATUS_ACCESS_DENIED;
    } else {
        // Cleared first, so that a mark left by an earlier open does not carry over to an opener
        // that is not telephony.
        port->EnableSelectiveSuspendHeuristics &= ~SELECTIVE_SUSPEND_TELEPHONY_MARK;
        if ((port->EnableSelectiveSuspendHeuristics & SELECTIVE_SUSPEND_TELEPHONY_DETECTION) && IsTelephonyOpen(Irp))
            port->EnableSelectiveSuspendHeuristics |= SELECTIVE_SUSPEND_TELEPHONY_MARK;
        // Tested before the reset and the open, so a refused directory open leaves the ring, the
        // counters and the personality untouched.
        if (IoGetCurrentIrpStackLocation(Irp)->Parameters.Create.Options & FILE_DIRECTORY_FILE) {
            status = STATUS_NOT_A_DIRECTORY;
        } else {
            // Must come before OpenPort, which may start reception: a reset after it would drop
            // data already received and clear a ring in use.
            ORVAMODEM_ResetPortState(DeviceObject);
            status = ORVAMODEM_OpenPort(DeviceObject);
            if (NT_SUCCESS(status)) {
                // The power hooks read OpenCount to decide whether to close and reopen the
                // personality; UserOpenCount is what refuses a second create. Both rise only after
                // a successful open.
                fdo->OpenCount++;
                port->UserOpenCount++;
            } else {
                // The personality's own failure code is not passed on; the opener sees this one
                // status for any failed open.
                status = STATUS_NO_SUCH_DEVICE;
            }
        }
    }
    InterlockedDecrement(&fdo->CreatesInProgress);
    CompleteWithStatus(Irp, status);
    KeReleaseMutex(&fdo->PowerMutex, FALSE);
    return status;
}

NTSTATUS ORVAMODEM_Close(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    FdoExtension *fdo = FdoOf(DeviceObject);
    PortExtension *port = PortOf(DeviceObject);
    if (fdo == NULL)
        return CompleteWithStatus(Irp, STATUS_INVALID_PARAMETER);
    Wait(&fdo->PowerMutex);
    Irp->IoStatus.Status = STATUS_SUCCESS;
    Irp->IoStatus.Information = 0;
    if (port != NULL) {
        // Requests are ended before the personality is closed beneath them.
        ORVAMODEM_CancelAllIrps(port);
        ORVAMODEM_ClosePort(DeviceObject);
        port->EnableSelectiveSuspendHeuristics &= ~SELECTIVE_SUSPEND_TELEPHONY_MARK;
        if (port->UserOpenCount != 0)
            port->UserOpenCount--;
    }
    // The tests for zero here and above keep a surplus close from taking a count below zero.
    if (fdo->OpenCount != 0)
        fdo->OpenCount--;
    // Decided under the mutex, but acted on after it is released. Clearing DeleteOnLastClose below
    // keeps a later close from asking for the removal again.
    const BOOLEAN removeNow = fdo->OpenCount == 0 && fdo->DeleteOnLastClose && port != NULL && port->RemovalWork != NULL;
    if (removeNow)
        fdo->DeleteOnLastClose = FALSE;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    KeReleaseMutex(&fdo->PowerMutex, FALSE);
    if (removeNow)
        QueueDeferredRemoval(port);
    return STATUS_SUCCESS;
}

/* The handle's requests end; a held detachment wait ends with STATUS_CANCELLED. */
NTSTATUS ORVAMODEM_Cleanup(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    // Takes no mutex and changes no count: the port stays open until the close request, which
    // cancels once more.
    PortExtension *port = PortOf(DeviceObject);
    Irp->IoStatus.Status = STATUS_SUCCESS;
    Irp->IoStatus.Information = 0;
    if (port != NULL) {
        ORVAMODEM_CancelAllIrps(port);
        if (port->IdentityCodesOn != 0 && port->IdentityWaitHeld)
            ORVAMODEM_CompleteIdentityWait(port, STATUS_CANCELLED);
    }
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    return STATUS_SUCCESS;
}

VOID ORVAMODEM_DeferredRemoveWork(PDEVICE_OBJECT DeviceObject, PVOID Context)
{
    // The item was passed as its own context so that it can be freed here; the system allows this
    // from within the item's routine.
    IoFreeWorkItem(static_cast<PIO_WORKITEM>(Context));
    ORVAUSB_DeleteDevice(DeviceObject);
}

VOID ORVAMODEM_ResetPortState(PDEVICE_OBJECT DeviceObject)
{
    PortExtension *port = PortOf(DeviceObject);
    KIRQL irql;
    KeAcquireSpinLock(&port->MainLock, &irql);
    // Empties the ring by moving the read position; the buffer's bytes stay as they are.
    port->Ring->Read = port->Ring->Write;
    port->QueuedOutputCount = 0;
    port->IdleReceivedSnapshot = 0;
    port->IdleTransmittedSnapshot = 0;
    port->LastReportedInQueue = 0;
    port->ArmedWaitResult = NULL;
    port->EventHistory = 0;
    port->WaitMask = 0;
    // With a ring of 4096 bytes, XoffLimit is 512, XonLimit is 2048 and the high-water mark is 256
    // + 3072 = 3328, or 13/16 of the ring. Each division rounds down by itself.
    port->Handflow.XoffLimit = (LONG)(port->RingSize / 8);
    port->Handflow.XonLimit = (LONG)(port->RingSize / 2);
    port->HighWaterMark = port->RingSize / 16 + (port->RingSize / 4) * 3;
    RtlZeroMemory(&port->Stats, sizeof port->Stats);
    port->EscapeChar = 0;
    KeReleaseSpinLock(&port->MainLock, irql);
}

NTSTATUS ORVAMODEM_OpenPort(PDEVICE_OBJECT DeviceObject)
{
    PortExtension *port = PortOf(DeviceObject);
    if (!NT_SUCCESS(KeWaitForSingleObject(&port->OpenMutex, Executive, KernelMode, FALSE, NULL)))
        return STATUS_UNSUCCESSFUL;
    NTSTATUS status = STATUS_SUCCESS;
    // A negative count refuses every open. At 0 the personality is opened, and the count becomes 1
    // only on success, so the next opener after a failure tries the full open again.
    if (port->PersonalityOpenCount < 0) {
        status = STATUS_UNSUCCESSFUL;
    } else if (port->PersonalityOpenCount == 0) {
        status = ORVAMODEM_FirstOpen(DeviceObject);
        if (NT_SUCCESS(status))
            port->PersonalityOpenCount = 1;
    } else {
        port->PersonalityOpenCount++;
    }
    KeReleaseMutex(&port->OpenMutex, FALSE);
    return status;
}

VOID ORVAMODEM_ClosePort(PDEVICE_OBJECT DeviceObject)
{
    PortExtension *port = PortOf(DeviceObject);
    if (!NT_SUCCESS(KeWaitForSingleObject(&port->OpenMutex, Executive, KernelMode, FALSE, NULL)))
        return;
    // With two openers the count goes from 2 to 1 without touching the personality, and the second
    // close runs LastClose. At 0 or below nothing happens.
    if (port->PersonalityOpenCount == 1) {
        ORVAMODEM_LastClose(DeviceObject);
        port->PersonalityOpenCount = 0;
    } else if (port->PersonalityOpenCount > 1) {
        port->PersonalityOpenCount--;
    }
    KeReleaseMutex(&port->OpenMutex, FALSE);
}

// The caller holds OpenMutex. A failure of OpenDataInterface returns at once with nothing undone;
// later failures go through the undo steps at the end.
NTSTATUS ORVAMODEM_FirstOpen(PDEVICE_OBJECT DeviceObject)
{
    PortExtension *port = PortOf(DeviceObject);
    const PortPersonality *p = port->Personality;
    port->InPipeNeedsReset = TRUE;
    if (p == NULL)
        return STATUS_SUCCESS;
    NTSTATUS status = STATUS_SUCCESS;
    if (p->OpenDataInterface != NULL) {
        status = p->OpenDataInterface(DeviceObject);
        if (!NT_SUCCESS(status))
            return status;
    }
    /* Undone on a failure: reception (also when the data interface was opened), then the open. */
    BOOLEAN receiving = p->OpenDataInterface != NULL;
    BOOLEAN opened = FALSE;
    // With OpenOrder zero, reception starts before Open; otherwise it starts after a successful
    // Open. The flag is set ahead of the call, so a failed StartReceive is still followed by
    // StopReceive.
    if (!port->OpenOrder && p->StartReceive != NULL) {
        receiving = TRUE;
        status = p->StartReceive(DeviceObject);
    }
    if (NT_SUCCESS(status) && p->Open != NULL) {
        status = p->Open(DeviceObject, 0);
        opened = NT_SUCCESS(status);
    }
    if (NT_SUCCESS(status) && port->OpenOrder && p->StartReceive != NULL) {
        receiving = TRUE;
        status = p->StartReceive(DeviceObject);
    }
    if (NT_SUCCESS(status))
        return STATUS_SUCCESS;
    // If OpenOrder is set and StartReceive fails after a good Open, both StopReceive and Close
    // run, in the order LastClose uses. If Open itself failed, Close is not called.
    if (receiving && p->StopReceive != NULL)
        p->StopReceive(DeviceObject);
    if (opened && p->Close != NULL)
        p->Close(DeviceObject, 0);
    return status;
}

// Runs under OpenMutex, and does not check whether the personality is open; that is up to the
// callers.
VOID ORVAMODEM_LastClose(PDEVICE_OBJECT DeviceObject)
{
    const PortPersonality *p = PortOf(DeviceObject)->Personality;
    if (p == NULL)
        return;
    if (p->StopReceive != NULL)
        p->StopReceive(DeviceObject);
    if (p->Close != NULL)
        p->Close(DeviceObject, 0);
}

}  /* extern "C" */
