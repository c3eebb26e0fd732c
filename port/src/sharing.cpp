/*
 * The sharing interface for a mobile-broadband client: the query that hands out a reference-counted
 * sharing context, the client's Register, Open and Close, the connection's completion and the
 * port's record of the connected client, and the AT operations of a connected client. The context
 * reaches its port through the port's device object, which it keeps referenced: once the port has
 * been deleted the context finds no PortExtension and leaves the port alone.
 */
#include <port/at_command.h>
#include <port/hooks.h>
#include <port/sharing.h>

namespace {

SharingContext *ContextOf(PVOID Context) { return static_cast<SharingContext *>(Context); }

/* A client's request record of exactly its size, else null (malformed; its result word unwritten). */
template <class Record> Record *RecordOf(PVOID Request, ULONG Size)
{
    // The size must match exactly, so a record of any other length is never written to. The
    // callers then return the malformed result without storing it in the request.
    return Request != NULL && Size == sizeof(Record) ? static_cast<Record *>(Request) : NULL;
}

/* The port's record while the port exists. */
PortExtension *LivePortOf(const SharingContext *Context) { return PortOf(Context->DeviceObject); }

// A record that fails any of these tests doesn't fail the connection:
// ORVAMODEM_SharingClientNotify then stores null callbacks and the client stays connected without
// them.
BOOLEAN CallbacksAccepted(const MbnClientCallbacks *Callbacks)
{
    return Callbacks != NULL && Callbacks->Mark == MBN_CLIENT_CALLBACKS_MARK &&
           Callbacks->Size == sizeof(MbnClientCallbacks) && Callbacks->EndMark == MBN_CLIENT_CALLBACKS_END_MARK;
}

/* The completion record's common part for this context. */
VOID FillCompletion(SharingContext *Context, SharingCompletionRecord *Record)
{
    // Zeroing matters because callers add only what they know. CloseConnection sets just Result,
    // so ClientHandle and Registration go out as null at a close.
    RtlZeroMemory(Record, sizeof *Record);
    Record->Identity = Context->Identity;
    Record->DeviceObject = Context->DeviceObject;
    Record->Ops = Context->Ops;
    Record->Routine = Context->Forward;
    Record->Context = Context;
    Record->ContextAgain = Context;
}

/* Ends the connection: the client's disconnect routine, the close completion (which drops the
 * port's callbacks), the handle and the port's registration mark when it names this context, and
 * the connection's device reference. */
VOID CloseConnection(SharingContext *Context)
{
    // This runs first, while ClientHandle still holds the value agreed at connection; the handle
    // is cleared further down.
    if (Context->Disconnect != NULL) {
        SharingDisconnectRecord record;
        record.ClientHandle = Context->ClientHandle;
        record.Context = Context;
        Context->Disconnect(&record);
    }
    SharingCompletionRecord completion;
    FillCompletion(Context, &completion);
    completion.Result = SHARING_RESULT_CLOSED;
    // The completion has to go out before the connection's device reference is dropped, because
    // the notification works on the device object and its port.
    ORVAMODEM_SharingForwardEvent(&completion);
    Context->ClientHandle = NULL;
    Context->Connected = FALSE;
    PortExtension *port = LivePortOf(Context);
    // A closed result isn't a dropped one, so ORVAMODEM_SharingClientNotify leaves Registration
    // set and it is cleared here. The comparison keeps another context's claim on the port intact.
    if (port != NULL && port->Mbn.Registration == Context)
        port->Mbn.Registration = NULL;
    ObDereferenceObject(Context->DeviceObject);
}

/* Under the PowerMutex, at the client's close: the removal work item when a removal waited for
 * this close (taken, so at most once), else null. */
PIO_WORKITEM TakeDeferredRemoval(FdoExtension *Fdo, PortExtension *Port)
{
    // The caller has already lowered OpenCount for the handle being closed. With a count of 1
    // before the close it is 0 here, and a waiting removal can go ahead; with 2 it is 1, and the
    // removal keeps waiting.
    if (Fdo->OpenCount != 0 || !Fdo->DeleteOnLastClose || Port->RemovalWork == NULL)
        return NULL;
    Fdo->DeleteOnLastClose = FALSE;
    PIO_WORKITEM work = Port->RemovalWork;
    Port->RemovalWork = NULL;
    return work;
}

}  // namespace

extern "C" {

NTSTATUS ORVAMODEM_QueryInterface(FdoExtension *Fdo, PIRP Irp, PIO_STACK_LOCATION Stack)
{
    UNREFERENCED_PARAMETER(Irp);
    if (Fdo == NULL)
        return STATUS_INVALID_PARAMETER;
    auto *port = static_cast<PortExtension *>(Fdo->DriverExtension);
    const GUID *type = Stack->Parameters.QueryInterface.InterfaceType;
    // RtlCompareMemory returns the number of matching bytes, so only a result of all 16 means the
    // same GUID.
    if (!PortInMbnMode(port) || type == NULL ||
        RtlCompareMemory(type, &PortSharingInterfaceGuid, sizeof(GUID)) != sizeof(GUID))
        return STATUS_UNSUCCESSFUL;
    if (Stack->Parameters.QueryInterface.Size < sizeof(PortSharingInterface))
        return STATUS_BUFFER_TOO_SMALL;
    // Only an older version is turned down. A higher one is accepted and receives the same
    // template.
    if (Stack->Parameters.QueryInterface.Version < PORT_SHARING_INTERFACE_VERSION ||
        Stack->Parameters.QueryInterface.Interface == NULL ||
        Stack->Parameters.QueryInterface.InterfaceSpecificData != NULL)
        return STATUS_INVALID_PARAMETER;

    auto *context = static_cast<SharingContext *>(
        ExAllocatePoolWithTag(NonPagedPool, sizeof(SharingContext), SHARING_CONTEXT_POOL_TAG));
    if (context == NULL)
        return STATUS_INSUFFICIENT_RESOURCES;
    RtlZeroMemory(context, sizeof *context);
    // This reference belongs to the context and lasts until its final dereference, so LivePortOf
    // can still read the device object after the port has gone. It is taken before any field is
    // filled in, so a failure has only the allocation to undo.
    const NTSTATUS status = ObReferenceObjectByPointer(Fdo->DeviceObject, 0, NULL, KernelMode);
    if (!NT_SUCCESS(status)) {
        ExFreePoolWithTag(context, SHARING_CONTEXT_POOL_TAG);
        return status;
    }
    // The first reference is the requester's own, given back through
    // ORVAMODEM_InterfaceDereference.
    context->References = 1;
    context->DeviceObject = Fdo->DeviceObject;
    context->PortDevice = Fdo->DeviceObject;
    context->Ops = &PortAtCommandOps;
    context->Forward = ORVAMODEM_SharingForwardEvent;
    context->Self = context;
    context->Notify = ORVAMODEM_SharingClientNotify;
    context->Port = port;
    auto *shared = reinterpret_cast<PortSharingInterface *>(Stack->Parameters.QueryInterface.Interface);
    *shared = PortSharingInterfaceTemplate;
    shared->Context = context;
    return STATUS_SUCCESS;
}

VOID NTAPI ORVAMODEM_InterfaceReference(PVOID Context)
{
    SharingContext *context = ContextOf(Context);
    if (context->DeviceObject->DeviceExtension != NULL)
        InterlockedIncrement(&context->References);
}

VOID NTAPI ORVAMODEM_InterfaceDereference(PVOID Context)
{
    SharingContext *context = ContextOf(Context);
    PDEVICE_OBJECT device = context->DeviceObject;
    // InterlockedDecrement returns the new count: going from 2 to 1 stops here, while going from 1
    // to 0 goes on to the teardown.
    if (device->DeviceExtension == NULL || InterlockedDecrement(&context->References) != 0)
        return;
    // A client may let go of its last reference without closing. The connection must end before
    // the free, since CloseConnection reads and writes the context.
    if (context->Connected)
        CloseConnection(context);
    ExFreePoolWithTag(context, SHARING_CONTEXT_POOL_TAG);
    // The device pointer was saved in a local because the context that held it is already freed.
    // This drops the reference taken in ORVAMODEM_QueryInterface; the connection's own was dropped
    // by CloseConnection.
    ObDereferenceObject(device);
}

ULONG ORVAMODEM_SharingRegister(PVOID Context, PVOID Request, ULONG Size)
{
    auto *request = RecordOf<SharingRegisterRequest>(Request, Size);
    if (request == NULL)
        return SHARING_RESULT_MALFORMED;
    SharingContext *context = ContextOf(Context);
    ULONG result;
    if (request->MustBeZero != 0 || request->Identity == NULL) {
        result = SHARING_RESULT_MALFORMED;
    } else if (context->Connected || context->Registered) {
        result = SHARING_RESULT_ALREADY;
    } else {
        // The routines and the identity must be stored before the connection is attempted, because
        // ORVAMODEM_SharingConnect takes them from the context and not from the request.
        context->Registration = request->Registration;
        context->Connect = request->Connect;
        context->Disconnect = request->Disconnect;
        // The bytes are copied, so the connect and completion records can point at the context's
        // identity after the request has gone.
        RtlCopyMemory(context->Identity, request->Identity, SHARING_IDENTITY_BYTES);
        // The mark stays set even when the connection below is refused. A second Register then
        // answers that it is already done, and the client tries again through
        // ORVAMODEM_SharingOpen.
        context->Registered = TRUE;
        result = request->ConnectNow != 0 ? ORVAMODEM_SharingConnect(context, NULL) : SHARING_RESULT_SUCCESS;
    }
    request->Result = result;
    return result;
}

ULONG ORVAMODEM_SharingOpen(PVOID Context, PVOID Request, ULONG Size)
{
    auto *request = RecordOf<SharingOpenRequest>(Request, Size);
    if (request == NULL)
        return SHARING_RESULT_MALFORMED;
    SharingContext *context = ContextOf(Context);
    // Opening a connected context succeeds without calling the client's connect routine again, and
    // the handle in the request is then not used.
    const ULONG result =
        context->Connected ? SHARING_RESULT_SUCCESS : ORVAMODEM_SharingConnect(context, request->ClientHandle);
    request->Result = result;
    return result;
}

ULONG ORVAMODEM_SharingClose(PVOID Context, PVOID Request, ULONG Size)
{
    auto *request = RecordOf<SharingCloseRequest>(Request, Size);
    if (request == NULL)
        return SHARING_RESULT_MALFORMED;
    SharingContext *context = ContextOf(Context);
    ULONG result = SHARING_RESULT_NOT_CONNECTED;
    // Closing leaves Registered and the stored routines alone, so a later Open can connect again
    // without a new Register.
    if (context->Connected) {
        CloseConnection(context);
        result = SHARING_RESULT_SUCCESS;
    }
    request->Result = result;
    return result;
}

ULONG ORVAMODEM_SharingConnect(SharingContext *Context, PVOID ClientHandle)
{
    /* One client at a time: a port that another context has connected stays with it. */
    PortExtension *port = LivePortOf(Context);
    if (port != NULL && port->Mbn.Registration != NULL && port->Mbn.Registration != Context)
        return SHARING_RESULT_ALREADY;
    SharingConnectRecord record;
    RtlZeroMemory(&record, sizeof record);
    record.Identity = Context->Identity;
    record.DeviceObject = Context->DeviceObject;
    record.Ops = Context->Ops;
    record.Context = Context;
    record.ClientHandle = ClientHandle;
    // The completion is prepared before the client's connect routine runs, so that routine sees it
    // inside the record. Result, Registration and ClientHandle are added afterwards.
    FillCompletion(Context, &record.Completion);
    BOOLEAN accepted = TRUE;
    // Both signs of consent are needed: a return of exactly STATUS_SUCCESS and a RefusalStatus
    // still at zero. Without a connect routine the connection counts as accepted.
    if (Context->Connect != NULL)
        accepted = Context->Connect(&record) == STATUS_SUCCESS && record.RefusalStatus == 0;
    // The handle is read back from the record, so the connect routine can replace the one passed
    // in. This is how a Register that connects at once, passing null, can still end up with a
    // handle.
    Context->ClientHandle = accepted ? record.ClientHandle : NULL;
    ULONG result = accepted ? SHARING_RESULT_SUCCESS : SHARING_RESULT_REFUSED;
    record.Completion.Result = result;
    record.Completion.Registration = Context->Registration;
    record.Completion.ClientHandle = Context->ClientHandle;
    // The routine gets the record by pointer and may change Result, so the value is read again.
    // That final value decides whether the context becomes connected.
    if (record.Completion.Routine != NULL) {
        record.Completion.Routine(&record.Completion);
        result = record.Completion.Result;
    }
    if (result == SHARING_RESULT_SUCCESS) {
        // A connection holds a device reference of its own beside the context's; CloseConnection
        // releases it.
        ObReferenceObject(Context->DeviceObject);
        Context->Connected = TRUE;
    }
    return result;
}

VOID ORVAMODEM_SharingForwardEvent(SharingCompletionRecord *Record)
{
    SharingContext *context = Record->Context;
    // The port is looked up anew for each event, so a deleted port arrives as null and the
    // notification returns without touching it.
    context->Notify(context->DeviceObject, LivePortOf(context), Record->Result,
                    Record->Result == SHARING_RESULT_DROPPED, Record->ContextAgain, Record->ClientHandle,
                    Record->Registration);
}

VOID ORVAMODEM_SharingClientNotify(PDEVICE_OBJECT DeviceObject, PortExtension *Port, ULONG Result, BOOLEAN Dropped,
                                   PVOID Context, PVOID ClientHandle, PVOID Registration)
{
    if (Port == NULL)
        return;
    MbnClientLink &client = Port->Mbn;
    if (Result == SHARING_RESULT_SUCCESS && !Dropped) {
        client.ClientHandle = ClientHandle;
        // A claim that is already there is kept. ORVAMODEM_SharingConnect has refused a port held
        // by another context before getting this far.
        if (client.Registration == NULL)
            client.Registration = Context;
        const auto *callbacks = static_cast<const MbnClientCallbacks *>(Registration);
        // The port keeps a pointer to the client's own record, not a copy, so that record must
        // stay valid until the connection ends.
        client.Callbacks = CallbacksAccepted(callbacks) ? callbacks : NULL;
        return;
    }
    client.Callbacks = NULL;
    if (Dropped)
        client.Registration = NULL;
    // While an open is still counted the handle is kept; it is cleared only when OpenCount is 0.
    FdoExtension *fdo = FdoOf(DeviceObject);
    if (fdo != NULL && fdo->OpenCount == 0)
        client.ClientHandle = NULL;
    // Ends the closing state that ORVAMODEM_AtClosePort began. The exchange changes only a 1, so
    // it has no effect when no close was under way.
    InterlockedCompareExchange(reinterpret_cast<volatile LONG *>(&client.ClientClosing), 0, 1);
}

NTSTATUS ORVAMODEM_AtSendCommand(PDEVICE_OBJECT DeviceObject, const UCHAR *Command, PUCHAR Response, PVOID Unused,
                                 PULONG ResponseLength, ULONG CommandLength)
{
    UNREFERENCED_PARAMETER(Unused);
    PortExtension *port = PortOf(DeviceObject);
    if (port == NULL || Response == NULL || ResponseLength == NULL)
        return STATUS_INVALID_PARAMETER;
    NTSTATUS status = ORVAMODEM_MBNSpecificSendAtCmd(DeviceObject, CommandLength, Command, 0);
    ULONG length = 0;
    // STATUS_TIMEOUT passes NT_SUCCESS, so it needs its own test and is returned as it is. Real
    // failures are all reported as STATUS_UNSUCCESSFUL.
    if (!NT_SUCCESS(status))
        status = STATUS_UNSUCCESSFUL;
    else if (status != STATUS_TIMEOUT)
        length = port->At.ResponseLength;   /* a time-out brings no answer: the previous one is not returned */
    if (length != 0)
        RtlCopyMemory(Response, port->At.ResponseBuffer, length);
    // The terminator is written on every path from here, so a failed command yields an empty
    // string. A 4-byte answer fills indexes 0 to 3, puts the 0 at index 4 and reports length 4;
    // Response needs room for that extra byte.
    Response[length] = 0;
    *ResponseLength = length;
    return status;
}

VOID ORVAMODEM_AtAbort(PDEVICE_OBJECT DeviceObject)
{
    PortExtension *port = PortOf(DeviceObject);
    if (port == NULL)
        return;
    AtCommandEngine &at = port->At;
    // The status is stored before the event is set, so a waiter woken by it finds the failure
    // already in place.
    at.TransmitStatus = STATUS_UNSUCCESSFUL;
    KeSetEvent(&at.TransmitEvent, IO_NO_INCREMENT, FALSE);
    // The response side is touched only while a command is outstanding. Length and abort mark
    // again come before the event, so the woken waiter doesn't take an old answer for a new one.
    if (at.CommandInFlight) {
        at.ResponseLength = 0;
        at.AnswerAborted = TRUE;
        KeSetEvent(&at.ResponseEvent, IO_NO_INCREMENT, FALSE);
    }
}

NTSTATUS ORVAMODEM_AtOpenPort(PDEVICE_OBJECT DeviceObject)
{
    FdoExtension *fdo = FdoOf(DeviceObject);
    if (fdo == NULL)
        return STATUS_INVALID_PARAMETER;
    // Counted before the wait for the mutex, so an open that is still queued is already visible.
    // The matching decrement is reached on every path below.
    InterlockedIncrement(&fdo->CreatesInProgress);
    KeWaitForSingleObject(&fdo->PowerMutex, Executive, KernelMode, FALSE, NULL);
    PortExtension *port = PortOf(DeviceObject);
    NTSTATUS status;
    // The state is tested only once the mutex is held, since it may have changed during the wait.
    // Any existing open refuses this one, so the port is opened exclusively here.
    if (fdo->NotStarted) {
        status = STATUS_CANCELLED;
    } else if (fdo->Removed) {
        status = STATUS_DEVICE_BUSY;
    } else if (fdo->OpenCount != 0) {
        status = STATUS_ACCESS_DENIED;
    } else if (port == NULL) {
        status = STATUS_NO_SUCH_DEVICE;
    } else {
        ORVAMODEM_ResetPortState(DeviceObject);
        status = ORVAMODEM_OpenPort(DeviceObject);
        if (NT_SUCCESS(status)) {
            // Both counts rise only after a successful open, so a failed attempt leaves nothing
            // for a close to undo.
            port->UserOpenCount++;
            fdo->OpenCount++;
        }
    }
    KeReleaseMutex(&fdo->PowerMutex, FALSE);
    InterlockedDecrement(&fdo->CreatesInProgress);
    return status;
}

VOID ORVAMODEM_AtClosePort(PDEVICE_OBJECT DeviceObject)
{
    FdoExtension *fdo = FdoOf(DeviceObject);
    PortExtension *port = PortOf(DeviceObject);
    if (fdo == NULL || port == NULL)
        return;
    // Marked before waiting for the mutex, so the close is visible while it is still queued. Only
    // a 0 becomes 1, which makes a repeated call harmless to the mark.
    InterlockedCompareExchange(reinterpret_cast<volatile LONG *>(&port->Mbn.ClientClosing), 1, 0);
    KeWaitForSingleObject(&fdo->PowerMutex, Executive, KernelMode, FALSE, NULL);
    ORVAMODEM_ClosePort(DeviceObject);
    // The zero tests keep the counts from wrapping below zero when a close comes without a
    // matching open.
    if (fdo->OpenCount != 0) {
        fdo->OpenCount--;
        if (port->UserOpenCount != 0)
            port->UserOpenCount--;
    }
    port->EnableSelectiveSuspendHeuristics &= ~SELECTIVE_SUSPEND_TELEPHONY_MARK;
    // Must follow the decrement, because the removal is handed out only at a count of 0, and must
    // stay under the mutex, so that two closes can't both take the work item.
    PIO_WORKITEM removal = TakeDeferredRemoval(fdo, port);
    KeReleaseMutex(&fdo->PowerMutex, FALSE);
    // Queued only after the mutex is released, so the removal work doesn't start while this thread
    // still holds it.
    if (removal != NULL)
        IoQueueWorkItem(removal, ORVAMODEM_DeferredRemoveWork, DelayedWorkQueue, removal);
}

}  /* extern "C" */
