/*
 * The MCPC start-up of the CDC modem personality: the Mobile Direct Line Model descriptors of an
 * MCPC handset, the start-up handshake and the byte-padding query. The descriptors come from the
 * device: an MDLM descriptor shorter than its GUID or a Detail shorter than its capability bytes
 * counts as missing. PASSIVE_LEVEL, in the start hook.
 */
#include "cdc_modem_internal.h"

#include <port/control_requests.h>

#include <framework/descriptors.h>

namespace {

/* The MCPC GUID {496AB098-9EB0-9648-9446-D99A28CA4E5D} as the MDLM descriptor stores it. */
const UCHAR kMcpcGuid[CDC_MDLM_GUID_LENGTH] = {0x98, 0xB0, 0x6A, 0x49, 0xB0, 0x9E, 0x48, 0x96,
                                               0x94, 0x46, 0xD9, 0x9A, 0x28, 0xCA, 0x4E, 0x5D};
/* A functional descriptor has a subtype from 3 bytes on. */
constexpr UCHAR kSubtypedLength = 3;

PUSB_CONFIGURATION_DESCRIPTOR ConfigurationOf(const AlternateSettingNode *Setting)
{
    if (Setting == NULL || Setting->Descriptor == NULL || Setting->Interface == NULL ||
        Setting->Interface->Configuration == NULL)
        return NULL;
    return Setting->Interface->Configuration->Descriptor;
}

/* The MDLM Detail descriptor after Mdlm, among the setting's functional descriptors: another MDLM
 * descriptor ends the search; other subtypes and Details of another GUID descriptor are skipped. */
const UCHAR *FindMdlmDetail(PUSB_CONFIGURATION_DESCRIPTOR Configuration, PUSB_COMMON_DESCRIPTOR Mdlm)
{
    PVOID at = Mdlm;
    for (;;) {
        PUSB_COMMON_DESCRIPTOR next = ORVAUSB_FindClassDescriptor(Configuration, at, CDC_CS_INTERFACE,
                                                                  DESCRIPTOR_MATCH_ANY);
        if (next == NULL)
            return NULL;
        const UCHAR *bytes = reinterpret_cast<const UCHAR *>(next);
        if (next->bLength >= kSubtypedLength && bytes[2] == CDC_MDLM_SUBTYPE)
            return NULL;
        if (next->bLength > CDC_MDLM_DETAIL_TYPE_OFFSET && bytes[2] == CDC_MDLM_DETAIL_SUBTYPE &&
            bytes[CDC_MDLM_DETAIL_TYPE_OFFSET] == 0)
            return next->bLength >= CDC_MDLM_DETAIL_LENGTH ? bytes : NULL;
        at = next;
    }
}

}  // namespace

extern "C" {

NTSTATUS ORVAMODEM_CheckMcpcDescriptors(PortExtension *Port, AlternateSettingNode *Setting)
{
    PUSB_CONFIGURATION_DESCRIPTOR configuration = ConfigurationOf(Setting);
    if (Port == NULL || configuration == NULL)
        return STATUS_UNSUCCESSFUL;
    PUSB_COMMON_DESCRIPTOR mdlm =
        ORVAUSB_FindClassDescriptor(configuration, Setting->Descriptor, CDC_CS_INTERFACE, CDC_MDLM_SUBTYPE);
    if (mdlm == NULL || mdlm->bLength < CDC_MDLM_LENGTH ||
        RtlCompareMemory(reinterpret_cast<const UCHAR *>(mdlm) + CDC_MDLM_GUID_OFFSET, kMcpcGuid, sizeof kMcpcGuid) !=
            sizeof kMcpcGuid)
        return STATUS_UNSUCCESSFUL;
    const UCHAR *detail = FindMdlmDetail(configuration, mdlm);
    if (detail == NULL)
        return STATUS_UNSUCCESSFUL;
    const UCHAR control = detail[CDC_MDLM_DETAIL_CONTROL_OFFSET];
    const UCHAR data = detail[CDC_MDLM_DETAIL_DATA_OFFSET];
    Port->McpcControlCapabilities = control;
    Port->McpcDataCapabilities = data;

    if ((control & MCPC_CONTROL_CAPABLE) && (data & MCPC_DATA_BYTE_PADDING)) {
        Port->ReceivePadding = 1;
    } else {
        ULONG wanted = 0;
        if (!NT_SUCCESS(ORVAUSB_ReadDeviceRegistryDword(Port->Fdo->Pdo, PLUGPLAY_REGKEY_DRIVER,
                                                        L"EnableBytePaddingFeature", &wanted)))
            Port->ReceivePadding = 0;
        else if (wanted != 0)
            Port->ReceivePadding = 1;
    }
    return (control & MCPC_CONTROL_CAPABLE) && (data & MCPC_DATA_CAPABLE) ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

NTSTATUS ORVAMODEM_QueryBytePadding(PortExtension *Port)
{
    if (Port == NULL || Port->ReceivePadding == 0)
        return STATUS_UNSUCCESSFUL;
    UCHAR answer = 0;
    NTSTATUS status = ORVAMODEM_SyncRequestIn(Port, MCPC_BYTE_PADDING_REQUEST, MCPC_BYTE_PADDING_VALUE,
                                              CdcCommInterfaceNumber(ORVAMODEM_BoundCdcObject(Port->Fdo)), &answer,
                                              sizeof answer, URB_FUNCTION_VENDOR_DEVICE);
    if (NT_SUCCESS(status) && answer == MCPC_BYTE_PADDING_ON)
        return STATUS_SUCCESS;
    Port->ReceivePadding = 0;
    return NT_SUCCESS(status) ? STATUS_UNSUCCESSFUL : status;
}

}  /* extern "C" */

namespace {

/* The start-up handshake: four characters that must be the fixed answer. */
BOOLEAN HandshakeAnswered(PortExtension *Port)
{
    UCHAR answer[MCPC_HANDSHAKE_LENGTH] = {0, 0, 0, 0};
    if (!NT_SUCCESS(ORVAMODEM_SyncRequestIn(Port, MCPC_HANDSHAKE_REQUEST, 0, 0, answer, sizeof answer,
                                            URB_FUNCTION_VENDOR_DEVICE)))
        return FALSE;
    static_assert(MCPC_HANDSHAKE_ANSWER_LENGTH == MCPC_HANDSHAKE_LENGTH, "the handshake answer has four characters");
    return RtlCompareMemory(answer, MCPC_HANDSHAKE_ANSWER, MCPC_HANDSHAKE_LENGTH) == MCPC_HANDSHAKE_LENGTH;
}

}  // namespace

/* A port without a communication interface to check stays out of the MCPC mode: the write path
 * pads only with the padding buffer there. */
VOID CdcStartMcpc(PortExtension *Port, CdcClassObject *Object)
{
    if (CdcParameter(Port, DisableCR1010Param) != 0) {
        Port->BytePadding = 0;
        return;
    }
    Port->BytePadding = 1;
    AlternateSettingNode *setting =
        Object != NULL && Object->CommunicationInterface != NULL ? Object->CommunicationInterface->Settings : NULL;
    BOOLEAN mcpc = setting != NULL && NT_SUCCESS(ORVAMODEM_CheckMcpcDescriptors(Port, setting));
    if (mcpc && Port->PaddingBuffer == NULL) {
        Port->PaddingBuffer =
            static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPool, MCPC_PADDING_BUFFER_BYTES, PORT_POOL_TAG));
        mcpc = Port->PaddingBuffer != NULL;
    }
    mcpc = mcpc && HandshakeAnswered(Port);
    if (mcpc)
        Port->PadByte = MCPC_PAD_BYTE;
    else
        Port->BytePadding = 0;
    ORVAMODEM_QueryBytePadding(Port);
}

/* The stop request's answer is not looked at. */
VOID CdcStopMcpc(PortExtension *Port)
{
    if (Port->BytePadding == 0 || Port->PaddingBuffer == NULL)
        return;
    UCHAR answer[MCPC_STOP_LENGTH] = {0, 0, 0, 0};
    ORVAMODEM_SyncRequestIn(Port, MCPC_STOP_REQUEST, 0, 0, answer, sizeof answer, URB_FUNCTION_VENDOR_DEVICE);
    Port->BytePadding = 0;
}
