/*
 * The URB handlers a child answers from its function's view: the device and configuration
 * descriptors, the refused descriptor writes, the configuration value, the MTP interface index,
 * the MCPC arbitration of the vendor requests, and the default pipe's abort. Up to
 * DISPATCH_LEVEL; the only lock is an McpcArbitration record's. A handler that answers sets the
 * URB status and returns the request's result; one that lets the request go on returns
 * STATUS_MORE_PROCESSING_REQUIRED.
 */
#include "bus.h"

namespace {

FunctionRecord *FunctionOf(FdoExtension *Child) { return static_cast<FunctionRecord *>(Child->DriverExtension); }

/* The arbitration record of the function's first interface, when it is an MCPC interface. */
McpcArbitration *ArbitrationOf(FunctionRecord *Function)
{
    return Function->Interface != NULL ? static_cast<McpcArbitration *>(Function->Interface->Auxiliary) : NULL;
}

/* Whether the arbitration applies to Function's requests (under the record's lock). */
BOOLEAN Arbitrated(const FunctionRecord *Function, const McpcArbitration *Arbitration)
{
    return Function->Kind == FunctionCdcCommunication && Function->McpcEntryMark && Arbitration->PerFunctionMode == 1;
}

}  // namespace

extern "C" {

NTSTATUS ORVACDCBUS_AnswerUrb(PURB Urb, ULONG *TransferBufferLength, PVOID Buffer, PMDL Mdl, const VOID *Source,
                              ULONG SourceLength)
{
    ULONG count = 0;
    NTSTATUS status = ORVACDCBUS_CopyToTransferBuffer(Buffer, Mdl, *TransferBufferLength, &count, Source, SourceLength);
    *TransferBufferLength = count;
    return ORVACDCBUS_UrbStatusFromNtStatus(Urb, status);
}

/* Other descriptors (strings among them) go to the device. */
NTSTATUS ORVACDCBUS_UrbGetDescriptor(FdoExtension *Child, PIRP Irp, PURB Urb, BOOLEAN *Complete)
{
    UNREFERENCED_PARAMETER(Irp);
    UNREFERENCED_PARAMETER(Complete);
    return ORVACDCBUS_AnswerDescriptorRequest(Urb, FdoOf(Child->Pdo)->DeviceDescriptor, FunctionOf(Child));
}

NTSTATUS ORVACDCBUS_AnswerDescriptorRequest(PURB Urb, PUSB_DEVICE_DESCRIPTOR Device, FunctionRecord *Function)
{
    struct _URB_CONTROL_DESCRIPTOR_REQUEST &request = Urb->UrbControlDescriptorRequest;
    if (request.DescriptorType == USB_DEVICE_DESCRIPTOR_TYPE) {
        PUSB_DEVICE_DESCRIPTOR handset = Device;
        if (handset == NULL)
            return ORVACDCBUS_UrbStatusFromNtStatus(Urb, STATUS_INVALID_DEVICE_STATE);
        USB_DEVICE_DESCRIPTOR device = *handset;
        device.bNumConfigurations = 1;
        const ULONG length = device.bLength < sizeof device ? device.bLength : sizeof device;
        return ORVACDCBUS_AnswerUrb(Urb, &request.TransferBufferLength, request.TransferBuffer, request.TransferBufferMDL, &device,
                          length);
    }
    if (request.DescriptorType == USB_CONFIGURATION_DESCRIPTOR_TYPE) {
        NTSTATUS status = STATUS_UNSUCCESSFUL;
        PUSB_CONFIGURATION_DESCRIPTOR configuration = ORVACDCBUS_BuildChildConfiguration(&status, Function);
        if (configuration == NULL) {
            request.TransferBufferLength = 0;
            return ORVACDCBUS_UrbStatusFromNtStatus(Urb, status);
        }
        status = ORVACDCBUS_AnswerUrb(Urb, &request.TransferBufferLength, request.TransferBuffer, request.TransferBufferMDL,
                            configuration, configuration->wTotalLength);
        ExFreePool(configuration);
        return status;
    }
    return STATUS_MORE_PROCESSING_REQUIRED;
}

/* The byte at DescriptorType decides; in a SET_FEATURE_TO_DEVICE it is the feature selector's
 * high byte, so standard features go on. */
NTSTATUS ORVACDCBUS_UrbRefuseDescriptorWrite(FdoExtension *Child, PIRP Irp, PURB Urb, BOOLEAN *Complete)
{
    UNREFERENCED_PARAMETER(Child);
    UNREFERENCED_PARAMETER(Irp);
    UNREFERENCED_PARAMETER(Complete);
    const UCHAR type = Urb->UrbControlDescriptorRequest.DescriptorType;
    if (type == USB_DEVICE_DESCRIPTOR_TYPE || type == USB_CONFIGURATION_DESCRIPTOR_TYPE)
        return ORVACDCBUS_UrbStatusFromNtStatus(Urb, STATUS_NOT_SUPPORTED);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

/* The value of the function's last selected configuration, 0 before any. */
NTSTATUS ORVACDCBUS_UrbGetConfiguration(FdoExtension *Child, PIRP Irp, PURB Urb, BOOLEAN *Complete)
{
    UNREFERENCED_PARAMETER(Irp);
    UNREFERENCED_PARAMETER(Complete);
    PUSB_CONFIGURATION_DESCRIPTOR selected = FunctionOf(Child)->SelectedConfiguration;
    const UCHAR value = selected != NULL ? selected->bConfigurationValue : 0;
    struct _URB_CONTROL_GET_CONFIGURATION_REQUEST &request = Urb->UrbControlGetConfigurationRequest;
    return ORVACDCBUS_AnswerUrb(Urb, &request.TransferBufferLength, request.TransferBuffer, request.TransferBufferMDL, &value,
                      sizeof value);
}

/* An MTP function's class requests are addressed to its first interface. */
NTSTATUS ORVACDCBUS_UrbClassInterface(FdoExtension *Child, PIRP Irp, PURB Urb, BOOLEAN *Complete)
{
    UNREFERENCED_PARAMETER(Irp);
    UNREFERENCED_PARAMETER(Complete);
    FunctionRecord *function = FunctionOf(Child);
    struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST &request = Urb->UrbControlVendorClassRequest;
    if (function->MtpMark && function->Interface != NULL && request.Index != function->Interface->InterfaceNumber)
        request.Index = (USHORT)function->Interface->InterfaceNumber;
    return STATUS_MORE_PROCESSING_REQUIRED;
}

/* The MCPC requests of the children that share an MCPC interface in per-function mode: one
 * child at a time owns the terminal adapter, from its mode request to its link release. */
NTSTATUS ORVACDCBUS_UrbVendorInterface(FdoExtension *Child, PIRP Irp, PURB Urb, BOOLEAN *Complete)
{
    UNREFERENCED_PARAMETER(Irp);
    UNREFERENCED_PARAMETER(Complete);
    FunctionRecord *function = FunctionOf(Child);
    McpcArbitration *arbitration = ArbitrationOf(function);
    if (arbitration == NULL)
        return STATUS_MORE_PROCESSING_REQUIRED;
    BOOLEAN refused = FALSE;
    KIRQL irql;
    KeAcquireSpinLock(&arbitration->Lock, &irql);
    if (Arbitrated(function, arbitration)) {
        const BOOLEAN free = arbitration->Owner == NULL;
        const BOOLEAN mine = arbitration->Owner == function;
        switch (Urb->UrbControlVendorClassRequest.Request) {
        case MCPC_MODE_REQUEST:
            refused = !free && !mine;
            if (!refused) {
                arbitration->Owner = function;
                arbitration->State = arbitration->CurrentMode == MCPC_NO_MODE ? McpcModeOfFunction : McpcModeOfInterface;
            }
            break;
        case MCPC_OPERATIONAL_LINK_REQUEST:
            refused = !mine && !(free && arbitration->State == McpcSelectedStarted);
            if (!refused)
                arbitration->State = McpcLinkActive;
            break;
        case MCPC_LINK_RELEASE_REQUEST:
            refused = !mine;
            if (!refused) {
                arbitration->Owner = NULL;
                arbitration->State = McpcIdle;
            }
            break;
        default:
            break;
        }
    }
    KeReleaseSpinLock(&arbitration->Lock, irql);
    return refused ? ORVACDCBUS_UrbStatusFromNtStatus(Urb, STATUS_DEVICE_BUSY) : STATUS_MORE_PROCESSING_REQUIRED;
}

/* An abort of the default pipe, which the children share, is not passed on: it cancels this
 * child's serialized requests (its URB status stays pending). A pipe of its own goes on. */
NTSTATUS ORVACDCBUS_UrbAbortPipe(FdoExtension *Child, PIRP Irp, PURB Urb, BOOLEAN *Complete)
{
    UNREFERENCED_PARAMETER(Irp);
    UNREFERENCED_PARAMETER(Complete);
    if (Urb->UrbPipeRequest.PipeHandle != NULL)
        return STATUS_MORE_PROCESSING_REQUIRED;
    ORVACDCBUS_CancelPipeRequests(&BusOf(Child->Pdo)->Serializer, ORVACDCBUS_IsRequestOfFunction, FunctionOf(Child));
    return STATUS_SUCCESS;
}

}  /* extern "C" */
