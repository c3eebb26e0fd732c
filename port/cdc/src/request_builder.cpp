/*
 * The URB of a class or vendor request to the communication interface, host to device (the
 * direction bit of bmRequestType is not used). Up to DISPATCH_LEVEL; the caller sends the URB
 * and frees it with ExFreePool, which also frees a buffer this routine allocated.
 */
#include "cdc_internal.h"

extern "C" {

PURB ORVACDC_BuildRequest(CdcClassObject *Object, NTSTATUS *Status, UCHAR RequestType, UCHAR Request, USHORT Value,
                          PVOID Buffer, ULONG Length)
{
    NTSTATUS ignored;
    NTSTATUS &status = Status != NULL ? *Status : ignored;
    FdoExtension *fdo = FdoOfObject(Object);
    if (fdo == NULL || Object->CommunicationInterface == NULL) {
        status = STATUS_INVALID_PARAMETER;
        return NULL;
    }
    if (fdo->Removed) {
        status = STATUS_CANCELLED;
        return NULL;
    }
    USHORT function;
    switch (RequestType & CDC_REQUEST_TYPE_MASK) {
    case CDC_REQUEST_TYPE_CLASS:
        function = URB_FUNCTION_CLASS_INTERFACE;
        break;
    case CDC_REQUEST_TYPE_VENDOR:
        function = URB_FUNCTION_VENDOR_INTERFACE;
        break;
    default:
        status = STATUS_INVALID_PARAMETER;
        return NULL;
    }
    /* A buffer the caller does not give lives in the URB's own block. */
    const ULONG extra = Buffer == NULL ? Length : 0;
    if (extra > MAXULONG - CDC_URB_BLOCK_SIZE) {
        status = STATUS_INVALID_PARAMETER;
        return NULL;
    }
    auto *urb = static_cast<PURB>(AllocateZeroed(Object->DeviceObject, CDC_URB_BLOCK_SIZE + extra));
    if (urb == NULL) {
        status = STATUS_INSUFFICIENT_RESOURCES;
        return NULL;
    }
    struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST &request = urb->UrbControlVendorClassRequest;
    request.Hdr.Length = (USHORT)sizeof request;
    request.Hdr.Function = function;
    request.TransferFlags = 0;
    request.TransferBufferLength = Length;
    request.TransferBuffer = Buffer != NULL ? Buffer : (Length != 0 ? reinterpret_cast<PUCHAR>(urb) + CDC_URB_BLOCK_SIZE : NULL);
    request.Request = Request;
    request.Value = Value;
    request.Index = (USHORT)Object->CommunicationInterface->InterfaceNumber;
    status = STATUS_SUCCESS;
    return urb;
}

}  /* extern "C" */
