/*
 * The read path: the read hook and the read queue's start routine with the serial time-out rules,
 * the copy from the ring, the feeding of a waiting read by the receive engine, and the holders that
 * decide a waiting read (data, total timer, interval timer, cancel routine) with their DPCs.
 *
 * A waiting read carries one reference bit per holder. The read-waiting-for-data mark is the feed's
 * token: whoever clears it (the engine's insertion, or the start routine when data came meanwhile)
 * copies into the read and then hands the token back, or completes the read. The first holder to
 * decide the read records its status in the read's IoStatus.Status (STATUS_PENDING until then), and
 * the read completes with it when the last holder lets go.
 */
#include <port/dispatch.h>
#include <port/modem_status.h>
#include <port/personality.h>
#include <port/read_write.h>

namespace {

constexpr LONGLONG kUnitsPerMs = 10000;

/* The read's reference word changes under the main spin lock. */
ULONG_PTR ReadReferences(PortExtension *Port, PIRP Read)
{
    KIRQL irql;
    KeAcquireSpinLock(&Port->MainLock, &irql);
    const ULONG_PTR word = ORVAMODEM_ReferenceWord(Read);
    KeReleaseSpinLock(&Port->MainLock, irql);
    return word;
}

/* Called with the cancel spin lock held (acquired into CancelIrql), which it releases: lets go of
 * Bit for the current read, the first decider's status recorded. */
VOID CompleteRead(PortExtension *Port, LockedRoutine *Synchronize, KIRQL CancelIrql, NTSTATUS Status, ULONG Bit)
{
    PIRP read = Port->CurrentRead;
    if (read != NULL && read->IoStatus.Status == STATUS_PENDING)
        read->IoStatus.Status = Status;
    const NTSTATUS decided = read != NULL ? read->IoStatus.Status : Status;
    ORVAMODEM_CompleteCurrentIrp(Port, Synchronize, CancelIrql, decided, &Port->CurrentRead, &Port->ReadQueue,
                                 &Port->ReadIntervalTimer, &Port->ReadTotalTimer, ORVAMODEM_StartRead,
                                 ORVAMODEM_NextIrp, Bit);
}

/* Takes the cancel spin lock for a DPC: the current read when it is held by Bit, else null (the lock
 * released: a DPC left over from a read that has already completed acts on no other read). */
PIRP ReadHeldBy(PortExtension *Port, ULONG Bit, PKIRQL CancelIrql)
{
    IoAcquireCancelSpinLock(CancelIrql);
    PIRP read = Port->CurrentRead;
    if (read != NULL && (ReadReferences(Port, read) & Bit) != 0)
        return read;
    IoReleaseCancelSpinLock(*CancelIrql);
    return NULL;
}

/* How a read is timed, from the time-outs and its length. */
struct ReadTiming {
    BOOLEAN Immediate;       /* returns at once with what the ring holds */
    BOOLEAN EarlyReturn;     /* returns as soon as a byte has been copied */
    BOOLEAN OneByte;         /* waits for one byte only */
    BOOLEAN Total;
    BOOLEAN Interval;
    LONGLONG TotalDue;
};

ReadTiming TimingOf(const SERIAL_TIMEOUTS &T, ULONG Length)
{
    ReadTiming timing;
    RtlZeroMemory(&timing, sizeof timing);
    const ULONG I = T.ReadIntervalTimeout, M = T.ReadTotalTimeoutMultiplier, K = T.ReadTotalTimeoutConstant;
    timing.Interval = I != 0 && I != MAXULONG;
    ULONGLONG ms = (ULONGLONG)(M == MAXULONG ? 0 : M) * Length + K;
    if (I == MAXULONG) {
        if (M == 0 && K == 0) {
            timing.Immediate = TRUE;
        } else if (K != MAXULONG) {
            timing.EarlyReturn = TRUE;
            timing.Total = TRUE;
            timing.OneByte = M == MAXULONG;
            if (timing.OneByte)
                ms = K;
        }
    } else {
        timing.Total = M != 0 || K != 0;
    }
    timing.TotalDue = ORVAMODEM_RelativeDueTime(ms);
    return timing;
}

/* A read that completes at once: a paused reception restarts when the ring has room, and the
 * ring's level and a pending event character are signalled. */
VOID FinishReadNow(PortExtension *Port, PIRP Read)
{
    const PortPersonality *p = Port->Personality;
    KIRQL irql;
    IoAcquireCancelSpinLock(&irql);
    const BOOLEAN armed = Port->ReceiveArmed;
    IoReleaseCancelSpinLock(irql);
    KeAcquireSpinLock(&Port->MainLock, &irql);
    const ULONG held = RingBytesHeld(Port->Ring);
    ULONG events = 0;
    if (held >= Port->HighWaterMark)
        events |= SERIAL_EV_RX80FULL;
    if ((Port->WaitMask & SERIAL_EV_RXFLAG) && Port->PendingEventChars > 0) {
        if (held != 0) {
            InterlockedDecrement(&Port->PendingEventChars);
            events |= SERIAL_EV_RXFLAG;
        } else {
            InterlockedExchange(&Port->PendingEventChars, 0);
        }
    }
    KeReleaseSpinLock(&Port->MainLock, irql);
    const BOOLEAN restart = !armed && p != NULL && p->CheckReceiveSpace != NULL &&
                            p->CheckReceiveSpace(Port->DeviceObject, held) == STATUS_SUCCESS;
    if (events != 0)
        ORVAMODEM_SignalEvents(Port, events, FALSE);
    if (restart && p->RestartReceive != NULL)
        p->RestartReceive(Port->DeviceObject);
    Read->IoStatus.Status = STATUS_SUCCESS;
}

/* Under the cancel and main spin locks: the read waits, armed with its holders. */
VOID ArmWaitingRead(PortExtension *Port, PIRP Read, const ReadTiming &Timing)
{
    if (Timing.EarlyReturn && Timing.OneByte) {
        Port->ReadBytesNeeded = 1;
        IoGetCurrentIrpStackLocation(Read)->Parameters.Read.Length = 1;
    }
    ORVAMODEM_SetReadCancel(Port);
    ULONG_PTR word = ORVAMODEM_ReferenceWord(Read);
    if (Timing.Total) {
        word |= SERIAL_REF_TOTAL_TIMER;
        LARGE_INTEGER due;
        due.QuadPart = Timing.TotalDue;
        KeSetTimer(&Port->ReadTotalTimer, due, &Port->ReadTotalTimeoutDpc);
    }
    if (Timing.Interval) {
        word |= SERIAL_REF_INTERVAL_TIMER;
        KeQuerySystemTime(&Port->LastIntervalCheck);
        LARGE_INTEGER period;
        period.QuadPart = *Port->PollingPeriod;
        KeSetTimer(&Port->ReadIntervalTimer, period, &Port->ReadIntervalTimeoutDpc);
    }
    ORVAMODEM_SetReferenceWord(Read, word);
    IoMarkIrpPending(Read);
    Read->IoStatus.Status = STATUS_PENDING;
}

/* One read that has become current: STATUS_PENDING when it waits, else its status (set in the
 * request, which the caller completes). */
NTSTATUS StartOneRead(PortExtension *Port, PIRP Read)
{
    const ULONG length = IoGetCurrentIrpStackLocation(Read)->Parameters.Read.Length;
    KIRQL irql;
    KeAcquireSpinLock(&Port->MainLock, &irql);
    const ReadTiming timing = TimingOf(Port->Timeouts, length);
    Port->ReadBytesNeeded = length;
    if (timing.Interval) {
        Port->ReadIntervalTimeout = (LONGLONG)Port->Timeouts.ReadIntervalTimeout * kUnitsPerMs;
        Port->PollingPeriod =
            Port->ReadIntervalTimeout < Port->IntervalCutOver ? &Port->ShortPollingPeriod : &Port->LongPollingPeriod;
    }
    Port->DataReceivedSinceReadCheck = FALSE;
    KeReleaseSpinLock(&Port->MainLock, irql);
    ORVAMODEM_CopyRingToRead(Port);

    KeAcquireSpinLock(&Port->MainLock, &irql);
    const BOOLEAN satisfied = Port->ReadBytesNeeded == 0;
    KeReleaseSpinLock(&Port->MainLock, irql);
    if (timing.Immediate || satisfied || (timing.EarlyReturn && Read->IoStatus.Information > 0)) {
        FinishReadNow(Port, Read);
        return STATUS_SUCCESS;
    }

    KeAcquireSpinLock(&Port->MainLock, &irql);
    ORVAMODEM_SetReferenceWord(Read, 0);
    KeReleaseSpinLock(&Port->MainLock, irql);
    KIRQL cancelIrql;
    IoAcquireCancelSpinLock(&cancelIrql);
    NTSTATUS refused = STATUS_SUCCESS;
    if (Read->Cancel)
        refused = STATUS_CANCELLED;   /* the bytes already copied are not returned */
    else if (Port->Fdo->Removed)
        refused = STATUS_DELETE_PENDING;
    if (refused != STATUS_SUCCESS) {
        IoReleaseCancelSpinLock(cancelIrql);
        Read->IoStatus.Status = refused;
        Read->IoStatus.Information = 0;
        return refused;
    }
    KeAcquireSpinLock(&Port->MainLock, &irql);
    ArmWaitingRead(Port, Read, timing);
    const BOOLEAN armed = Port->ReceiveArmed;
    const BOOLEAN dataCame = Port->DataReceivedSinceReadCheck;
    if (dataCame)
        Port->ReadWaitingForData = FALSE;   /* the token is this routine's: it feeds the read below */
    KeReleaseSpinLock(&Port->MainLock, irql);
    IoReleaseCancelSpinLock(cancelIrql);

    const PortPersonality *p = Port->Personality;
    if (!armed && p != NULL && p->CheckReceiveSpace != NULL &&
        p->CheckReceiveSpace(Port->DeviceObject, 0) == STATUS_SUCCESS && p->RestartReceive != NULL)
        p->RestartReceive(Port->DeviceObject);
    if (dataCame)
        ORVAMODEM_FeedRead(Port);
    return STATUS_PENDING;
}

}  // namespace

extern "C" {

/* A due time that would not fit (M x L + K can reach 2^64 ms) waits as long as one can. */
LONGLONG ORVAMODEM_RelativeDueTime(ULONGLONG Milliseconds)
{
    const ULONGLONG longest = (ULONGLONG)MAXLONGLONG / kUnitsPerMs;
    return -(LONGLONG)((Milliseconds < longest ? Milliseconds : longest) * kUnitsPerMs);
}

NTSTATUS ORVAMODEM_Read(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    return ORVAMODEM_QueueTransferRequest(DeviceObject, Irp, IoGetCurrentIrpStackLocation(Irp)->Parameters.Read.Length,
                                          FALSE);
}

/* The first read's outcome is the result; each read it completes itself is followed by the next. */
NTSTATUS ORVAMODEM_StartRead(PortExtension *Port)
{
    NTSTATUS first = STATUS_PENDING;
    BOOLEAN firstDone = FALSE;
    PIRP read = Port->CurrentRead;
    while (read != NULL) {
        const NTSTATUS status = StartOneRead(Port, read);
        if (!firstDone)
            first = status;
        firstDone = TRUE;
        if (status == STATUS_PENDING)
            break;
        ORVAMODEM_NextIrp(Port, &Port->CurrentRead, &Port->ReadQueue, &read, TRUE);
    }
    return first;
}

ULONG ORVAMODEM_CopyRingToRead(PortExtension *Port)
{
    PIRP read = Port->CurrentRead;
    ReceiveRing *ring = Port->Ring;
    const ULONG length = IoGetCurrentIrpStackLocation(read)->Parameters.Read.Length;
    KIRQL irql;
    KeAcquireSpinLock(&Port->MainLock, &irql);
    const ULONG needed = Port->ReadBytesNeeded;
    KeReleaseSpinLock(&Port->MainLock, irql);
    PUCHAR target = static_cast<PUCHAR>(read->AssociatedIrp.SystemBuffer) + (length - needed);
    ULONG copied = 0;
    while (copied < needed) {
        KeAcquireSpinLock(&Port->MainLock, &irql);
        PUCHAR from = ring->Read;
        PUCHAR to = ring->Write;
        KeReleaseSpinLock(&Port->MainLock, irql);
        if (from == to)
            break;
        const ULONG available = to > from ? (ULONG)(to - from) : (ULONG)(ring->End - from);
        const ULONG chunk = needed - copied < available ? needed - copied : available;
        PUCHAR after = from + chunk == ring->End ? ring->Base : from + chunk;
        RtlCopyMemory(target + copied, from, chunk);
        KeAcquireSpinLock(&Port->MainLock, &irql);
        if (ring->Read == from) {
            /* Otherwise a purge emptied the ring meanwhile: the chunk is dropped. */
            ring->Read = after;
            copied += chunk;
        }
        KeReleaseSpinLock(&Port->MainLock, irql);
    }
    KeAcquireSpinLock(&Port->MainLock, &irql);
    Port->ReadBytesNeeded -= copied;
    KeReleaseSpinLock(&Port->MainLock, irql);
    read->IoStatus.Information += copied;
    return copied;
}

VOID ORVAMODEM_FeedRead(PortExtension *Port)
{
    ORVAMODEM_CopyRingToRead(Port);
    KIRQL cancelIrql, irql;
    IoAcquireCancelSpinLock(&cancelIrql);
    KeAcquireSpinLock(&Port->MainLock, &irql);
    PIRP read = Port->CurrentRead;
    const BOOLEAN decided = (ORVAMODEM_ReferenceWord(read) & SERIAL_REF_CANCEL) == 0;
    if (!decided) {
        if (Port->ReadBytesNeeded != 0) {
            Port->ReadWaitingForData = TRUE;
        } else {
            read->IoStatus.Status = STATUS_SUCCESS;   /* this feed decides the read */
            KeInsertQueueDpc(&Port->ReadCompleteDpc, NULL, NULL);
        }
    }
    KeReleaseSpinLock(&Port->MainLock, irql);
    if (decided)
        CompleteRead(Port, NULL, cancelIrql, read->IoStatus.Status, SERIAL_REF_PROCESSING);
    else
        IoReleaseCancelSpinLock(cancelIrql);
}

BOOLEAN ORVAMODEM_SetReadCancel(PortExtension *Port)
{
    PIRP read = Port->CurrentRead;
    if (Port->ReadBytesNeeded != 0) {
        Port->ReceivedSinceIntervalCheck = 0;
        Port->ReadWaitingForData = TRUE;
        Port->ReadIntervalState = (LONG)read->IoStatus.Information;
        ORVAMODEM_SetReferenceWord(read, ORVAMODEM_ReferenceWord(read) | SERIAL_REF_PROCESSING | SERIAL_REF_CANCEL);
        IoSetCancelRoutine(read, ORVAMODEM_CancelRead);
    }
    return FALSE;
}

BOOLEAN ORVAMODEM_ReleaseReadRef(PVOID Context)
{
    auto *port = static_cast<PortExtension *>(Context);
    KIRQL irql;
    KeAcquireSpinLock(&port->MainLock, &irql);
    if (port->ReadWaitingForData) {
        port->ReadWaitingForData = FALSE;
        PIRP read = port->CurrentRead;
        ORVAMODEM_SetReferenceWord(read, ORVAMODEM_ReferenceWord(read) & ~(ULONG_PTR)SERIAL_REF_PROCESSING);
    }
    KeReleaseSpinLock(&port->MainLock, irql);
    return FALSE;
}

VOID ORVAMODEM_CancelRead(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    PortExtension *port = PortOf(DeviceObject);
    port->ReadIntervalState = READ_INTERVAL_CANCELLED;
    CompleteRead(port, ORVAMODEM_ReleaseReadRef, Irp->CancelIrql, STATUS_CANCELLED, SERIAL_REF_CANCEL);
}

VOID ORVAMODEM_ReadCompleteDpc(PKDPC Dpc, PVOID Context, PVOID Argument1, PVOID Argument2)
{
    UNREFERENCED_PARAMETER(Dpc);
    UNREFERENCED_PARAMETER(Argument1);
    UNREFERENCED_PARAMETER(Argument2);
    auto *port = static_cast<PortExtension *>(Context);
    KIRQL irql;
    if (ReadHeldBy(port, SERIAL_REF_PROCESSING, &irql) == NULL)
        return;
    port->ReadIntervalState = READ_INTERVAL_SATISFIED;
    CompleteRead(port, NULL, irql, STATUS_SUCCESS, SERIAL_REF_PROCESSING);
}

VOID ORVAMODEM_ReadTotalTimeoutDpc(PKDPC Dpc, PVOID Context, PVOID Argument1, PVOID Argument2)
{
    UNREFERENCED_PARAMETER(Dpc);
    UNREFERENCED_PARAMETER(Argument1);
    UNREFERENCED_PARAMETER(Argument2);
    auto *port = static_cast<PortExtension *>(Context);
    KIRQL irql;
    if (ReadHeldBy(port, SERIAL_REF_TOTAL_TIMER, &irql) == NULL)
        return;
    port->ReadIntervalState = READ_INTERVAL_TOTAL_TIMEOUT;
    CompleteRead(port, ORVAMODEM_ReleaseReadRef, irql, STATUS_TIMEOUT, SERIAL_REF_TOTAL_TIMER);
}

/* Polls at the period in use: the interval starts with the first byte, and a whole interval
 * without a byte completes the read. */
VOID ORVAMODEM_ReadIntervalTimeoutDpc(PKDPC Dpc, PVOID Context, PVOID Argument1, PVOID Argument2)
{
    UNREFERENCED_PARAMETER(Dpc);
    UNREFERENCED_PARAMETER(Argument1);
    UNREFERENCED_PARAMETER(Argument2);
    auto *port = static_cast<PortExtension *>(Context);
    KIRQL irql;
    if (ReadHeldBy(port, SERIAL_REF_INTERVAL_TIMER, &irql) == NULL)
        return;
    NTSTATUS status;
    switch (port->ReadIntervalState) {
    case READ_INTERVAL_TOTAL_TIMEOUT:
        status = STATUS_TIMEOUT;
        break;
    case READ_INTERVAL_SATISFIED:
        status = STATUS_SUCCESS;
        break;
    case READ_INTERVAL_CANCELLED:
        status = STATUS_CANCELLED;
        break;
    case READ_INTERVAL_WAIT_DROPPED:
        IoReleaseCancelSpinLock(irql);
        return;
    default:
        if (port->Fdo->Removed) {
            port->ReadIntervalState = READ_INTERVAL_CANCELLED;
            status = STATUS_CANCELLED;
        } else if (port->EnableSurpriseRemovalHeuristics & SURPRISE_REMOVAL_DEVICE_GONE) {
            port->ReadIntervalState = READ_INTERVAL_CANCELLED;
            status = STATUS_DELETE_PENDING;
        } else {
            KIRQL mainIrql;
            KeAcquireSpinLock(&port->MainLock, &mainIrql);
            const ULONG received = port->ReceivedSinceIntervalCheck;
            LARGE_INTEGER now;
            KeQuerySystemTime(&now);
            BOOLEAN again = TRUE;
            if (received != 0) {
                port->ReadIntervalState = (LONG)received;
                port->ReceivedSinceIntervalCheck = 0;
                port->LastIntervalCheck = now;
            } else if (port->ReadIntervalState != 0 &&
                       now.QuadPart - port->LastIntervalCheck.QuadPart >= port->ReadIntervalTimeout) {
                again = FALSE;
            }
            KeReleaseSpinLock(&port->MainLock, mainIrql);
            if (again) {
                LARGE_INTEGER period;
                period.QuadPart = *port->PollingPeriod;
                KeSetTimer(&port->ReadIntervalTimer, period, &port->ReadIntervalTimeoutDpc);
                IoReleaseCancelSpinLock(irql);
                return;
            }
            status = STATUS_TIMEOUT;
        }
        break;
    }
    CompleteRead(port, ORVAMODEM_ReleaseReadRef, irql, status, SERIAL_REF_INTERVAL_TIMER);
}

}  /* extern "C" */
