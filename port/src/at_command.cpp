/*
 * The AT-command engine's sending side: the command's OUT transfer on the port's own request and
 * URB, and the two senders that write a command and wait for its transmission and its answer under
 * the AT mutex. The receive side, which recognises the answer, is in at_receive.cpp.
 *
 * The command bytes belong to their transfer: its completion frees them, so a sender that stops
 * waiting early (an abort, a time-out) aborts the OUT pipe and waits for that completion before
 * the next command may reuse the state.
 */
#include <port/at_command.h>
#include <port/cdc_modem.h>
#include <port/personality.h>
#include <port/read_write.h>
#include <port/receive.h>

#include <framework/selective_suspend.h>
#include <framework/sync_calls.h>
#include <framework/usb_requests.h>

namespace {

constexpr UCHAR kCr = 0x0D;
constexpr ULONG kNoLength = 0xFFFFFFFFu;   /* refused by the MBN sender */
constexpr char kTransmitLabel[] = "ORVAMODEM_SendAtCmd: Transmit phase.";
constexpr char kMbnTransmitLabel[] = "ORVAMODEM_MBNSpecificSendAtCmd: Transmit phase.";
constexpr char kMbnReceiveLabel[] = "ORVAMODEM_MBNSpecificSendAtCmd: Receive phase.";
constexpr LONGLONG kWakeSleep = -1 * TIMEOUT_UNITS_PER_MS;   /* 1 ms, relative */

VOID Sleep1Ms()
{
    LARGE_INTEGER interval;
    interval.QuadPart = kWakeSleep;
    KeDelayExecutionThread(KernelMode, FALSE, &interval);
}

/* A labelled wait of Milliseconds on Event. */
NTSTATUS WaitMs(PKEVENT Event, ULONG Milliseconds, PCSTR Label)
{
    LARGE_INTEGER timeout;
    timeout.QuadPart = ORVAMODEM_RelativeDueTime(Milliseconds);
    return ORVAUSB_WaitForObject(Event, &timeout, AT_WAIT_DEBUG_LEVEL, Label);
}

/* The senders' entry: at PASSIVE_LEVEL, on a port, with the AT mutex taken. */
NTSTATUS EnterCommand(PDEVICE_OBJECT DeviceObject, PortExtension **Port)
{
    *Port = NULL;
    if (KeGetCurrentIrql() > PASSIVE_LEVEL)
        return STATUS_NONCONTINUABLE_EXCEPTION;
    PortExtension *port = PortOf(DeviceObject);
    if (port == NULL)
        return STATUS_INVALID_PARAMETER;
    KeWaitForSingleObject(&port->At.Mutex, Executive, KernelMode, FALSE, NULL);
    *Port = port;
    return STATUS_SUCCESS;
}

/* The command line as the transfer sends it, for a command of at most MaximumLength bytes: a pool
 * copy with a carriage return appended. */
NTSTATUS CopyCommandLine(const UCHAR *Command, ULONG Length, ULONG MaximumLength, PUCHAR *Line)
{
    *Line = NULL;
    if (Length > MaximumLength || (Command == NULL && Length != 0))
        return STATUS_INVALID_PARAMETER;
    auto *line = static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPool, (SIZE_T)Length + 1, PORT_POOL_TAG));
    if (line == NULL)
        return STATUS_INSUFFICIENT_RESOURCES;
    if (Length != 0)
        RtlCopyMemory(line, Command, Length);
    line[Length] = kCr;
    *Line = line;
    return STATUS_SUCCESS;
}

/* Ends a transfer that could not be sent (or was never built): the in-flight flags go again and
 * request, URB and bytes are freed. */
VOID ReleaseUnsentTransfer(PortExtension *Port)
{
    AtCommandEngine &at = Port->At;
    at.CommandInFlight = FALSE;
    InterlockedExchange(&at.TransferOut, 0);
    if (at.TransmitUrb != NULL)
        ExFreePoolWithTag(at.TransmitUrb, PORT_POOL_TAG);
    if (at.TransmitIrp != NULL)
        ExFreePoolWithTag(at.TransmitIrp, PORT_POOL_TAG);
    if (at.TransmitBytes != NULL)
        ExFreePoolWithTag(at.TransmitBytes, PORT_POOL_TAG);
    at.TransmitUrb = NULL;
    at.TransmitIrp = NULL;
    at.TransmitBytes = NULL;
}

/* PASSIVE_LEVEL. A transfer still out after its wait ended (time-out or abort): the OUT pipe is
 * aborted and its completion waited for; the transmit event is left reset. */
VOID AbortTransferAndWait(PortExtension *Port)
{
    AtCommandEngine &at = Port->At;
    if (InterlockedCompareExchange(&at.TransferOut, 0, 0) != 0)
        ORVAMODEM_AbortTxPipe(Port->DeviceObject);
    for (;;) {
        KeClearEvent(&at.TransmitEvent);
        if (InterlockedCompareExchange(&at.TransferOut, 0, 0) == 0)
            return;
        KeWaitForSingleObject(&at.TransmitEvent, Executive, KernelMode, FALSE, NULL);
    }
}

/* The transmit phase of both senders: STATUS_SUCCESS when the transfer completed within 500 ms with
 * the transmit status in *TransmitStatus (STATUS_UNSUCCESSFUL after an abort), STATUS_IO_TIMEOUT
 * when it did not. The transmit event is reset afterwards. */
NTSTATUS AwaitTransmission(PortExtension *Port, PCSTR Label, NTSTATUS *TransmitStatus)
{
    AtCommandEngine &at = Port->At;
    const NTSTATUS waited = WaitMs(&at.TransmitEvent, AT_TRANSMIT_TIMEOUT_MS, Label);
    const BOOLEAN stillOut = InterlockedCompareExchange(&at.TransferOut, 0, 0) != 0;
    *TransmitStatus = stillOut ? STATUS_UNSUCCESSFUL : at.TransmitStatus;
    AbortTransferAndWait(Port);
    return waited == STATUS_SUCCESS ? STATUS_SUCCESS : STATUS_IO_TIMEOUT;
}

/* A reception paused for want of room starts again when the ring has room, as a read restarts it. */
VOID RestartPausedReception(PortExtension *Port)
{
    const PortPersonality *p = Port->Personality;
    if (p == NULL || p->CheckReceiveSpace == NULL || p->RestartReceive == NULL)
        return;
    KIRQL irql;
    IoAcquireCancelSpinLock(&irql);
    const BOOLEAN armed = Port->ReceiveArmed;
    IoReleaseCancelSpinLock(irql);
    KeAcquireSpinLock(&Port->MainLock, &irql);
    const ULONG held = RingBytesHeld(Port->Ring);
    KeReleaseSpinLock(&Port->MainLock, irql);
    if (!armed && p->CheckReceiveSpace(Port->DeviceObject, held) == STATUS_SUCCESS)
        p->RestartReceive(Port->DeviceObject);
}

/* Before an MBN command: a suspended device, or one on its way there, is woken; one whose idle
 * request is pending is resumed. */
VOID WakeBeforeMbnCommand(PDEVICE_OBJECT DeviceObject, FdoExtension *Fdo)
{
    if (Fdo->SsActiveFlags == 0 || Fdo->SelectiveSuspendState == SsIdleState)
        return;
    if (Fdo->DevicePowerState == Fdo->SuspendDeviceState || Fdo->LastSsPowerRequest == Fdo->SuspendDeviceState)
        ORVAMODEM_WakeForMbnCommand(DeviceObject);
    else if (Fdo->SelectiveSuspendState == SsIdleRequestPending && Fdo->DevicePowerState == PowerDeviceD0)
        ORVAUSB_SsResume(Fdo);
}

}  // namespace

extern "C" {

NTSTATUS ORVAMODEM_TransmitAtCmd(PortExtension *Port, PUCHAR Bytes, ULONG Length)
{
    AtCommandEngine &at = Port->At;
    at.TransmitBytes = Bytes;
    at.TransmitIrp = ORVAMODEM_AllocateIrp(Port->Fdo, NULL);
    at.TransmitUrb = static_cast<PURB>(ExAllocatePoolWithTag(NonPagedPool, PORT_URB_BYTES, PORT_POOL_TAG));
    if (at.TransmitIrp == NULL || at.TransmitUrb == NULL) {
        ReleaseUnsentTransfer(Port);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    PIRP irp = at.TransmitIrp;
    PURB urb = at.TransmitUrb;
    RtlZeroMemory(urb, PORT_URB_BYTES);
    PUSBD_PIPE_INFORMATION out = Port->OutPipe;
    struct _URB_BULK_OR_INTERRUPT_TRANSFER &transfer = urb->UrbBulkOrInterruptTransfer;
    if (out != NULL) {
        urb->UrbHeader.Length = (USHORT)sizeof(struct _URB_BULK_OR_INTERRUPT_TRANSFER);
        urb->UrbHeader.Function = URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER;
        transfer.PipeHandle = out->PipeHandle;
        transfer.TransferFlags = 0;
    }
    ORVAUSB_SetNextUrbLocation(irp, urb, ORVAMODEM_TransmitAtCmdDone, Port);
    /* In flight before anything goes down: an answer may come before the call returns. */
    at.CommandInFlight = TRUE;
    InterlockedExchange(&at.TransferOut, 1);

    const PortPersonality *p = Port->Personality;
    if (p != NULL && p->BuildTransmit != NULL) {
        const NTSTATUS built = p->BuildTransmit(Port, irp, urb, Bytes, Length);
        if (built == STATUS_MORE_PROCESSING_REQUIRED)
            return STATUS_PENDING;
        if (!NT_SUCCESS(built)) {
            ReleaseUnsentTransfer(Port);
            return built;
        }
        ORVAUSB_SetNextUrbLocation(irp, urb, ORVAMODEM_TransmitAtCmdDone, Port);
    } else if (out != NULL) {
        transfer.TransferBuffer = Bytes;
        transfer.TransferBufferLength = Length < out->MaximumTransferSize ? Length : out->MaximumTransferSize;
    } else {
        ReleaseUnsentTransfer(Port);
        return STATUS_UNSUCCESSFUL;
    }

    if (KeGetCurrentIrql() > APC_LEVEL) {
        if (!NT_SUCCESS(ORVAUSB_QueuePassiveForward(Port->DeviceObject, irp, NULL))) {
            ReleaseUnsentTransfer(Port);
            return STATUS_INSUFFICIENT_RESOURCES;
        }
    } else {
        IoCallDriver(Port->Fdo->LowerDevice, irp);
    }
    return STATUS_SUCCESS;
}

NTSTATUS ORVAMODEM_TransmitAtCmdDone(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context)
{
    UNREFERENCED_PARAMETER(DeviceObject);
    auto *port = static_cast<PortExtension *>(Context);
    AtCommandEngine &at = port->At;
    if (Irp != at.TransmitIrp)
        return STATUS_MORE_PROCESSING_REQUIRED;
    const BOOLEAN failed = !NT_SUCCESS(Irp->IoStatus.Status);
    if (failed && PortPipeHalted(at.TransmitUrb->UrbHeader.Status) && port->OutPipe != NULL &&
        port->OutResetsUnderWay == 0) {
        port->ResetWithoutContinuation = TRUE;
        ORVAMODEM_ResetTxPipe(port->Fdo);
    }
    at.TransmitStatus = failed ? STATUS_UNSUCCESSFUL : STATUS_SUCCESS;
    ExFreePoolWithTag(at.TransmitUrb, PORT_POOL_TAG);
    ExFreePoolWithTag(at.TransmitBytes, PORT_POOL_TAG);
    at.TransmitUrb = NULL;
    at.TransmitBytes = NULL;
    at.TransmitIrp = NULL;
    ExFreePoolWithTag(Irp, PORT_POOL_TAG);
    InterlockedExchange(&at.TransferOut, 0);
    KeSetEvent(&at.TransmitEvent, IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

NTSTATUS ORVAMODEM_SendAtCmd(PDEVICE_OBJECT DeviceObject, ULONG Length, const UCHAR *Command, ULONG TimeoutMs)
{
    PortExtension *port;
    NTSTATUS status = EnterCommand(DeviceObject, &port);
    if (!NT_SUCCESS(status))
        return status;
    AtCommandEngine &at = port->At;
    at.OkSeen = FALSE;
    ULONG answerTimeout = TimeoutMs != 0 ? TimeoutMs : at.AtCmdTimeOutInMs;
    if (answerTimeout == 0)
        answerTimeout = AT_DEFAULT_ANSWER_TIMEOUT_MS;

    PUCHAR line;
    status = CopyCommandLine(Command, Length, AT_COMMAND_MAXIMUM_LENGTH, &line);
    if (NT_SUCCESS(status)) {
        KeClearEvent(&at.TransmitEvent);
        KeClearEvent(&at.ResponseEvent);
        if (Length != 0)
            RtlCopyMemory(at.EchoBuffer, Command, Length);
        at.EchoBuffer[Length] = 0;
        at.EchoLength = Length;
        status = ORVAMODEM_TransmitAtCmd(port, line, Length + 1);
    }
    if (NT_SUCCESS(status)) {
        NTSTATUS transmitted;
        status = AwaitTransmission(port, kTransmitLabel, &transmitted);
        if (status == STATUS_SUCCESS) {
            WaitMs(&at.ResponseEvent, answerTimeout, kTransmitLabel);
            status = at.OkSeen ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
        }
        at.CommandInFlight = FALSE;
    }
    InterlockedExchange(&at.EmptyRequested, 1);
    at.EchoBuffer[0] = 0;
    at.EchoLength = 0;
    KeReleaseMutex(&at.Mutex, FALSE);
    return status;
}

NTSTATUS ORVAMODEM_MBNSpecificSendAtCmd(PDEVICE_OBJECT DeviceObject, ULONG Length, const UCHAR *Command, ULONG Unused)
{
    UNREFERENCED_PARAMETER(Unused);
    PortExtension *port;
    NTSTATUS status = EnterCommand(DeviceObject, &port);
    if (!NT_SUCCESS(status))
        return status;
    AtCommandEngine &at = port->At;
    WakeBeforeMbnCommand(DeviceObject, port->Fdo);
    RestartPausedReception(port);

    PUCHAR line;
    status = CopyCommandLine(Command, Length, kNoLength - 1, &line);
    if (NT_SUCCESS(status)) {
        InterlockedExchange(&at.EmptyRequested, 1);
        at.AnswerArrived = FALSE;
        at.AnswerAborted = FALSE;
        KeClearEvent(&at.TransmitEvent);
        KeClearEvent(&at.ResponseEvent);
        status = ORVAMODEM_TransmitAtCmd(port, line, Length + 1);
    }
    if (NT_SUCCESS(status)) {
        NTSTATUS transmitted;
        status = AwaitTransmission(port, kMbnTransmitLabel, &transmitted);
        if (status == STATUS_SUCCESS)
            status = transmitted;
        if (status == STATUS_SUCCESS)
            status = WaitMs(&at.ResponseEvent, AT_MBN_ANSWER_TIMEOUT_MS, kMbnReceiveLabel);
        /* A wait that the surprise-removal hook or a failed reception ended brought no answer. */
        if (status == STATUS_SUCCESS && !at.AnswerArrived && !at.AnswerAborted)
            status = STATUS_UNSUCCESSFUL;
        at.CommandInFlight = FALSE;
    }
    KeReleaseMutex(&at.Mutex, FALSE);
    return status;
}

VOID ORVAMODEM_WakeForMbnCommand(PDEVICE_OBJECT DeviceObject)
{
    FdoExtension *fdo = FdoOf(DeviceObject);
    if (fdo == NULL || fdo->SsActiveFlags == 0 || fdo->SelectiveSuspendState == SsIdleState ||
        (fdo->DevicePowerState != fdo->SuspendDeviceState && fdo->LastSsPowerRequest != fdo->SuspendDeviceState))
        return;
    while (fdo->SuspendPowerState == SsPowerDownRequested)
        Sleep1Ms();
    BOOLEAN wasSuspended = FALSE;
    if (fdo->DevicePowerState == fdo->SuspendDeviceState) {
        Sleep1Ms();
        ORVAUSB_SsIoBegin(DeviceObject, fdo, fdo->Globals, &wasSuspended);
        ORVAUSB_SsFinishPendingResume(DeviceObject, fdo);
        ORVAUSB_SsIoEnd(fdo, fdo->Globals, wasSuspended, NULL);
    }
    ORVAUSB_SsRearm(fdo, fdo->Globals, wasSuspended, NULL);
}

}  /* extern "C" */
