/*
 * The CDC modem personality's synchronous class requests on the communication interface of the
 * bound class object: the ABSTRACT_STATE feature and the control-line state. PASSIVE_LEVEL (above
 * it nothing is sent); each waits for its request.
 */
#include "cdc_modem_internal.h"

#include <port/control_requests.h>

#include <framework/binding.h>
#include <framework/usb_requests.h>

extern "C" {

// Sends the personality's class requests for the bound CDC object, which ORVAMODEM_BoundCdcObject
// yields only when the match key's interface class is CDC, null otherwise. The comm feature
// travels as a 16-bit word in two bytes, low byte first. The idle setting reads that word, adds
// its bits and writes it back through the get and set functions here. The line state instead goes
// out in a URB of its own, built, sent and freed in one call.
CdcClassObject *ORVAMODEM_BoundCdcObject(FdoExtension *Fdo)
{
    if (Fdo == NULL || Fdo->BoundMatchKey == NULL || Fdo->BoundMatchKey->InterfaceClass != CDC_INTERFACE_CLASS)
        return NULL;
    return static_cast<CdcClassObject *>(Fdo->ClassObject);
}

/* The device's answer lands in a zeroed buffer: a short one reads as zero bits. */
NTSTATUS ORVAMODEM_CdcGetCommFeature(PortExtension *Port, PUSHORT Feature)
{
    if (Port == NULL || Feature == NULL)
        return STATUS_INVALID_PARAMETER;
    UCHAR answer[CDC_COMM_FEATURE_LENGTH] = {0, 0};
    const NTSTATUS status =
        ORVAMODEM_SyncRequestIn(Port, CDC_GET_COMM_FEATURE, CDC_ABSTRACT_STATE_SELECTOR,
                                CdcCommInterfaceNumber(ORVAMODEM_BoundCdcObject(Port->Fdo)), answer, sizeof answer,
                                URB_FUNCTION_CLASS_INTERFACE);
    // On failure the caller's word stays as it was; on success the bytes 0x03, 0x00 read as
    // 0x0003.
    if (NT_SUCCESS(status))
        *Feature = (USHORT)(answer[0] | answer[1] << 8);
    return status;
}

NTSTATUS ORVAMODEM_CdcSetCommFeature(PortExtension *Port, PUSHORT Feature)
{
    if (Port == NULL || Feature == NULL)
        return STATUS_INVALID_PARAMETER;
    UCHAR data[CDC_COMM_FEATURE_LENGTH] = {(UCHAR)(*Feature & 0xFF), (UCHAR)(*Feature >> 8)};
    return ORVAMODEM_SyncClassRequestOut(Port, CDC_SET_COMM_FEATURE,
                                         CdcCommInterfaceNumber(ORVAMODEM_BoundCdcObject(Port->Fdo)), data,
                                         sizeof data);
}

NTSTATUS ORVAMODEM_CdcSetIdleFeature(PortExtension *Port)
{
    if (Port == NULL || ORVAMODEM_BoundCdcObject(Port->Fdo) == NULL)
        return STATUS_UNSUCCESSFUL;
    USHORT feature = 0;
    NTSTATUS status = ORVAMODEM_CdcGetCommFeature(Port, &feature);
    if (!NT_SUCCESS(status))
        return status;
    // ORing into the word just read keeps the device's other feature bits.
    feature |= CDC_ABSTRACT_STATE_IDLE | CDC_ABSTRACT_STATE_MULTIPLEXED;
    return ORVAMODEM_CdcSetCommFeature(Port, &feature);
}

NTSTATUS ORVAMODEM_CdcSendLineState(PortExtension *Port, USHORT Lines)
{
    if (Port == NULL || Port->Fdo == NULL)
        return STATUS_INVALID_PARAMETER;
    // A removed device gets no URB at all.
    if (Port->Fdo->Removed)
        return STATUS_CANCELLED;
    NTSTATUS status = STATUS_SUCCESS;
    PURB urb = ORVACDC_BuildRequest(ORVAMODEM_BoundCdcObject(Port->Fdo), &status, CDC_REQUEST_TYPE_CLASS,
                                    CDC_SET_CONTROL_LINE_STATE, Lines, NULL, 0);
    // The builder can return null while status still says success; that case must not reach the
    // caller as a success.
    if (urb == NULL)
        return NT_SUCCESS(status) ? STATUS_INSUFFICIENT_RESOURCES : status;
    status = ORVAUSB_CallUSBD_UnStall_Timed(Port->DeviceObject, urb);
    ExFreePool(urb);
    return status;
}

}  /* extern "C" */
