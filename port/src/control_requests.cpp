/*
 * The asynchronous control requests: sent on the request the personality hands over, straight to
 * the lower device, and finished through the personality's finishing routine. A request that fails
 * on a device the heuristics suspect of having gone is checked against the port status from a work
 * item first. The poller's IRP is never completed: it goes back to the status poller.
 */
#include <port/control_requests.h>

#include <port/cdc_modem.h>
#include <port/modem_status.h>

#include <cdc/cdc_class.h>
#include <framework/binding.h>
#include <framework/usb_requests.h>

namespace {

/* The system from which a device found not connected waits for its surprise removal. */
constexpr ULONG kOsVersionRemovalWait = 3;

PVOID AllocateZeroed(SIZE_T Bytes)
{
    PVOID block = ExAllocatePoolWithTag(NonPagedPool, Bytes, PORT_POOL_TAG);
    if (block != NULL)
        RtlZeroMemory(block, Bytes);
    return block;
}

/* The request is the status poller's, on its way through a poll. */
BOOLEAN IsPollIrp(const PortExtension *Port, PIRP Irp)
{
    return Irp == Port->Poller.Irp && (ORVAMODEM_ReferenceWord(Irp) & POLL_MARK_IN_FLIGHT) != 0;
}

/* A request that went to a device that is no longer there. */
BOOLEAN DeviceWentAway(NTSTATUS Result, const URB *Urb)
{
    if (Result == STATUS_DEVICE_DATA_ERROR || Result == STATUS_DEVICE_NOT_CONNECTED)
        return TRUE;
    return Urb != NULL && UsbdGoneGroup(Urb->UrbHeader.Status);
}

/* Frees what the layer owns of a request: the buffer it allocated, the URB and the context. */
VOID FreeRequest(ControlRequestContext *Context)
{
    if (Context->BufferOwned && Context->Buffer != NULL)
        ExFreePoolWithTag(Context->Buffer, PORT_POOL_TAG);
    if (Context->Urb != NULL)
        ExFreePool(Context->Urb);
    ExFreePoolWithTag(Context, PORT_POOL_TAG);
}

/* What a request is before it is sent. */
struct RequestShape {
    USHORT Function;
    ULONG TransferFlags;
    UCHAR Request;
    USHORT Value;
    PVOID Buffer;             /* the caller's, or none for a buffer the layer allocates */
    ULONG Length;
    BOOLEAN AllocateBuffer;   /* vendor IN: a zeroed buffer of Length */
    BOOLEAN Class;            /* built on the bound CdcClassObject */
    ULONG_PTR CallerValue;
};

/* The request was not sent: the finishing routine hears the reason with a context of its own;
 * then the poller gets its IRP back, or the request completes unless the routine kept it. */
NTSTATUS EndNotSent(PortExtension *Port, PIRP Irp, const RequestShape &Shape, ControlRequestContext *Context,
                    PVOID Buffer, NTSTATUS Reason, ControlRequestFinisher *Finisher)
{
    Irp->IoStatus.Status = Reason;
    Irp->IoStatus.Information = 0;
    NTSTATUS result = Reason;
    if (Finisher != NULL) {
        ControlRequestContext temporary;
        RtlZeroMemory(&temporary, sizeof temporary);
        temporary.Finisher = Finisher;
        temporary.Buffer = Buffer;
        temporary.BufferLength = Shape.Length;
        temporary.CallerValue = Shape.CallerValue;
        temporary.Port = Port;
        result = Finisher(Port, Irp, NULL, &temporary, Buffer, 0);
    }
    if (Context != NULL)
        FreeRequest(Context);
    if (result == STATUS_MORE_PROCESSING_REQUIRED)
        return result;
    Irp->IoStatus.Status = Reason;
    if (IsPollIrp(Port, Irp)) {
        ORVAMODEM_PollIrpDone(Port->DeviceObject, Irp, Port->Fdo);
        return Reason;
    }
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    return Reason;
}

/* Builds the request on the IRP's next stack location and sends it to the lower device. */
NTSTATUS SendControlRequest(PortExtension *Port, PIRP Irp, const RequestShape &Shape, ControlRequestFinisher *Finisher)
{
    FdoExtension *fdo = Port->Fdo;
    if (fdo->Removed)
        return EndNotSent(Port, Irp, Shape, NULL, Shape.Buffer, STATUS_CANCELLED, Finisher);
    auto *context = static_cast<ControlRequestContext *>(AllocateZeroed(sizeof(ControlRequestContext)));
    if (context == NULL)
        return EndNotSent(Port, Irp, Shape, NULL, Shape.Buffer, STATUS_INSUFFICIENT_RESOURCES, Finisher);
    context->Finisher = Finisher;
    context->Buffer = Shape.Buffer;
    context->BufferLength = Shape.Length;
    context->CallerValue = Shape.CallerValue;
    context->Port = Port;

    NTSTATUS status = STATUS_SUCCESS;
    if (Shape.Class) {
        context->Urb = ORVACDC_BuildRequest(ORVAMODEM_BoundCdcObject(fdo), &status, CDC_REQUEST_TYPE_CLASS, Shape.Request,
                                            Shape.Value, Shape.Buffer, Shape.Length);
    } else {
        context->Urb = ORVAMODEM_AllocateControlUrb();
        status = context->Urb != NULL ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES;
    }
    if (NT_SUCCESS(status) && Shape.AllocateBuffer && Shape.Length != 0) {
        context->Buffer = AllocateZeroed(Shape.Length);
        context->BufferOwned = context->Buffer != NULL;
        if (context->Buffer == NULL)
            status = STATUS_INSUFFICIENT_RESOURCES;
    }
    if (!NT_SUCCESS(status))
        return EndNotSent(Port, Irp, Shape, context, context->Buffer, status, Finisher);
    if (!Shape.Class)
        ORVAMODEM_BuildControlUrb(context->Urb, Shape.Function, Shape.TransferFlags, Shape.Request, Shape.Value,
                                  Port->DataInterfaceNumber, context->Buffer, Shape.Length);

    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(Irp);
    next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
    next->Parameters.Others.Argument1 = context->Urb;
    IoSetCompletionRoutine(Irp, ORVAMODEM_ControlRequestDone, context, TRUE, TRUE, TRUE);
    /* Its completion may come later, from a work item: the request is pending from here on. */
    IoMarkIrpPending(Irp);
    IoCallDriver(fdo->LowerDevice, Irp);
    return STATUS_PENDING;
}

/* The device check's wait for the surprise removal: the device's USB request time-out. */
LONGLONG RemovalWait(const FdoExtension *Fdo)
{
    LONGLONG wait = Fdo->UrbTimeout;
    if (wait <= 0 && Fdo->FrameworkParameters != NULL)
        wait = (LONGLONG)Fdo->FrameworkParameters[CUSBDTimeoutInMsecParam].Value * TIMEOUT_UNITS_PER_MS;
    return wait < URB_MINIMUM_TIMEOUT ? URB_MINIMUM_TIMEOUT : wait;
}

}  // namespace

extern "C" {

NTSTATUS ORVAMODEM_VendorRequestIn(PortExtension *Port, PIRP Irp, UCHAR Request, ULONG Length,
                                   ControlRequestFinisher *Finisher)
{
    RequestShape shape = {URB_FUNCTION_VENDOR_INTERFACE, USBD_TRANSFER_DIRECTION_IN, Request, 0, NULL, Length, TRUE,
                          FALSE, 0};
    return SendControlRequest(Port, Irp, shape, Finisher);
}

NTSTATUS ORVAMODEM_VendorRequestOut(PortExtension *Port, PIRP Irp, UCHAR Request, USHORT Value, PVOID Buffer,
                                    ULONG Length, ULONG_PTR CallerValue, ControlRequestFinisher *Finisher)
{
    RequestShape shape = {URB_FUNCTION_VENDOR_INTERFACE, 0, Request, Value, Buffer, Length, FALSE, FALSE, CallerValue};
    return SendControlRequest(Port, Irp, shape, Finisher);
}

NTSTATUS ORVAMODEM_ClassRequest(PortExtension *Port, PIRP Irp, UCHAR Request, USHORT Value, PVOID Buffer,
                                ULONG Length, ControlRequestFinisher *Finisher)
{
    RequestShape shape = {URB_FUNCTION_CLASS_INTERFACE, 0, Request, Value, Buffer, Length, FALSE, TRUE, 0};
    return SendControlRequest(Port, Irp, shape, Finisher);
}

/* The device object the stack gives is not used: the poller's IRP carries none at its own
 * location. */
NTSTATUS ORVAMODEM_ControlRequestDone(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context)
{
    UNREFERENCED_PARAMETER(DeviceObject);
    auto *context = static_cast<ControlRequestContext *>(Context);
    PortExtension *port = context->Port;
    if (Irp->PendingReturned)
        IoMarkIrpPending(Irp);
    const NTSTATUS status = Irp->IoStatus.Status;
    if (!NT_SUCCESS(status) && status != STATUS_CANCELLED &&
        (port->EnableSurpriseRemovalHeuristics & SURPRISE_REMOVAL_CHECK_PORT) && !IsPollIrp(port, Irp)) {
        auto *record = static_cast<DeviceCheckRecord *>(AllocateZeroed(sizeof(DeviceCheckRecord)));
        if (record != NULL) {
            record->DeviceObject = port->DeviceObject;
            record->Context = context;
            record->Irp = Irp;
            ExInitializeWorkItem(&record->WorkItem, ORVAMODEM_CheckDeviceWork, record);
            ExQueueWorkItem(&record->WorkItem, DelayedWorkQueue);
            return STATUS_MORE_PROCESSING_REQUIRED;
        }
    }
    return ORVAMODEM_FinishControlRequest(port->DeviceObject, Irp, context);
}

/* The device's answer is read only within what it transferred and what was asked for. */
NTSTATUS ORVAMODEM_FinishControlRequest(PDEVICE_OBJECT DeviceObject, PIRP Irp, ControlRequestContext *Context)
{
    PortExtension *port = Context->Port;
    PURB urb = Context->Urb;
    ULONG transferred = urb != NULL ? urb->UrbControlVendorClassRequest.TransferBufferLength : 0;
    if (transferred > Context->BufferLength)
        transferred = Context->BufferLength;
    NTSTATUS result = Irp->IoStatus.Status;
    if (Context->Finisher != NULL)
        result = Context->Finisher(port, Irp, urb, Context, Context->Buffer, transferred);
    if (result != STATUS_MORE_PROCESSING_REQUIRED && result != STATUS_CANCELLED && DeviceWentAway(result, urb))
        result = STATUS_SUCCESS;
    FreeRequest(Context);
    if (result == STATUS_MORE_PROCESSING_REQUIRED)
        return result;
    Irp->IoStatus.Status = result;
    if (IsPollIrp(port, Irp))
        return ORVAMODEM_PollIrpDone(DeviceObject, Irp, port->Fdo);
    return result;
}

VOID ORVAMODEM_CheckDeviceWork(PVOID Parameter)
{
    auto *record = static_cast<DeviceCheckRecord *>(Parameter);
    PIRP irp = record->Irp;
    ControlRequestContext *context = record->Context;
    PortExtension *port = context->Port;
    FdoExtension *fdo = port->Fdo;

    ULONG portStatus = 0;
    const NTSTATUS query = ORVAUSB_GetPortStatus(record->DeviceObject, &portStatus);
    const BOOLEAN notConnected = NT_SUCCESS(query) && (portStatus & USBD_PORT_CONNECTED) == 0;
    const BOOLEAN gone = !NT_SUCCESS(query) || notConnected;
    if (gone) {
        /* The finishing routine sees a refused request rather than a vanished device. */
        irp->IoStatus.Status = STATUS_SUCCESS;
        if (context->Urb != NULL && USBD_HALTED(context->Urb->UrbHeader.Status))
            context->Urb->UrbHeader.Status = USBD_STATUS_STALL_PID;
        if (notConnected && PortOsVersion(fdo) >= kOsVersionRemovalWait &&
            (port->EnableSurpriseRemovalHeuristics & SURPRISE_REMOVAL_WAIT_FOR_REMOVAL)) {
            LARGE_INTEGER timeout;
            timeout.QuadPart = -RemovalWait(fdo);
            KeWaitForSingleObject(&port->SurpriseRemovalEvent, Executive, KernelMode, FALSE, &timeout);
        }
    }
    const NTSTATUS result = ORVAMODEM_FinishControlRequest(record->DeviceObject, irp, context);
    if (result != STATUS_MORE_PROCESSING_REQUIRED) {
        if (gone && irp->IoStatus.Status != STATUS_CANCELLED)
            irp->IoStatus.Status = STATUS_SUCCESS;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
    }
    ExFreePoolWithTag(record, PORT_POOL_TAG);
}

}  /* extern "C" */
