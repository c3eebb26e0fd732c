/*
 * The CDC modem personality's start, stop, open and close operations. Unless the heuristics keep
 * the handset's state, the start checks for an MCPC handset, takes its parameter copies, reports
 * CTS and DSR on and tells the device the port is idle; open and close raise and drop the lines
 * and switch the comm feature. PASSIVE_LEVEL, in the port's hooks (open and close under the open
 * mutex); the line-state word changes under the main spin lock, the client table's registration
 * under the class object's notification lock.
 */
#include "cdc_modem_internal.h"

#include <port/control_requests.h>
#include <port/start_state.h>

#include <framework/binding.h>

namespace {

/* The ACM descriptor is the object's main one. */
BOOLEAN HasAcmDescriptor(const CdcClassObject *Object)
{
    const auto *main = reinterpret_cast<const UCHAR *>(Object != NULL ? Object->MainDescriptor : NULL);
    return main != NULL && main[0] >= CDC_ACM_MINIMUM_LENGTH && main[1] == CDC_CS_INTERFACE && main[2] == CDC_ACM_SUBTYPE;
}

/* The copies of the driver key's values that the personality and the AT engine read. */
VOID CopyStartParameters(PortExtension *Port)
{
    Port->IdentityCodesOn = CdcParameter(Port, EnableCR1146Param);
    if (Port->IdentityCodesOn != 0)
        ORVAMODEM_SetPortIdentity(Port);
    Port->At.EnableAtCmdFilter = CdcParameter(Port, EnableAtCmdFilterParam);
    Port->At.AtCmdTimeOutInMs = CdcParameter(Port, AtCmdTimeOutInMsParam);
    Port->EnableCR1147 = CdcParameter(Port, EnableCR1147Param);
    ULONG cr10011 = CdcParameter(Port, EnableCR10011Param);
    if ((cr10011 & CR10011_CTS_FOLLOWS_NETWORK) && (cr10011 & CR10011_RETRY_BITS) == 0)
        cr10011 |= 1;
    Port->EnableCR10011 = cr10011;
    Port->WriteTimeoutRetriesLeft = cr10011 & CR10011_RETRY_BITS;
}

/* EnableSetClearFeatureIdle holds only for a device with the comm-feature requests. */
VOID TellDeviceIdleAtStart(PortExtension *Port, CdcClassObject *Object)
{
    const BOOLEAN features = HasAcmDescriptor(Object) && (Object->AcmCapabilities & CDC_ACM_COMM_FEATURES) != 0;
    Port->EnableSetClearFeatureIdle = features ? CdcParameter(Port, EnableSetClearFeatureIdleParam) : 0;
    if (Port->EnableSetClearFeatureIdle == 0)
        return;
    ORVAMODEM_SyncClassRequestOut(Port, CDC_CLEAR_COMM_FEATURE, CdcCommInterfaceNumber(Object), NULL, 0);
    ORVAMODEM_CdcSetIdleFeature(Port);
}

VOID SetLineBits(PortExtension *Port, ULONG Set, ULONG Clear, ULONG *Lines)
{
    KIRQL irql;
    KeAcquireSpinLock(&Port->MainLock, &irql);
    Port->LineState = (Port->LineState | Set) & ~Clear;
    if (Lines != NULL)
        *Lines = Port->LineState & (LINE_STATE_DTR | LINE_STATE_RTS);
    KeReleaseSpinLock(&Port->MainLock, irql);
}

}  // namespace

extern "C" {

NTSTATUS ORVAMODEM_CdcStartDevice(PDEVICE_OBJECT DeviceObject)
{
    PortExtension *port = PortOf(DeviceObject);
    if (port == NULL)
        return STATUS_SUCCESS;
    CdcClassObject *object = ORVAMODEM_BoundCdcObject(port->Fdo);
    if (!CdcKeepsState(port)) {
        CdcStartMcpc(port, object);
        CopyStartParameters(port);
        ORVAMODEM_ReportStartLines(port);
        TellDeviceIdleAtStart(port, object);
    }
    if (object != NULL) {
        KIRQL irql;
        KeAcquireSpinLock(&object->NotificationLock, &irql);
        object->NotificationClient = &CdcModemNotificationClient;
        KeReleaseSpinLock(&object->NotificationLock, irql);
        if (port->EnableOpenCloseNotificationControl == 0)
            ORVACDC_StartNotificationProcessing(object);
    }
    return STATUS_SUCCESS;
}

VOID ORVAMODEM_CdcStopDevice(PDEVICE_OBJECT DeviceObject)
{
    PortExtension *port = PortOf(DeviceObject);
    if (port == NULL)
        return;
    if (!CdcKeepsState(port))
        CdcStopMcpc(port);
    CdcClassObject *object = ORVAMODEM_BoundCdcObject(port->Fdo);
    if (object != NULL)
        ORVACDC_StopNotificationProcessingExGen(object);
}

/* Only an application's open raises DTR: the framework's open count, which the create raises only
 * after this hook, is non-zero for the reopen at D0 of a port an application holds. */
NTSTATUS ORVAMODEM_CdcOpen(PDEVICE_OBJECT DeviceObject, ULONG Reserved)
{
    UNREFERENCED_PARAMETER(Reserved);
    PortExtension *port = PortOf(DeviceObject);
    if (port == NULL)
        return STATUS_SUCCESS;
    CdcClassObject *object = ORVAMODEM_BoundCdcObject(port->Fdo);
    if (port->EnableOpenCloseNotificationControl != 0 &&
        (object == NULL || !NT_SUCCESS(ORVACDC_StartNotificationProcessing(object))))
        return STATUS_SUCCESS;
    if (port->EnableSetClearFeatureIdle != 0 && !CdcKeepsState(port)) {
        USHORT feature = 0;
        if (object == NULL || !NT_SUCCESS(ORVAMODEM_CdcGetCommFeature(port, &feature)))
            return STATUS_SUCCESS;
        feature = (USHORT)((feature & ~CDC_ABSTRACT_STATE_IDLE) | CDC_ABSTRACT_STATE_MULTIPLEXED);
        if (!NT_SUCCESS(ORVAMODEM_CdcSetCommFeature(port, &feature)))
            return STATUS_SUCCESS;
    }
    if (port->Fdo->OpenCount != 0 && !CdcKeepsLines(port)) {
        ULONG lines = 0;
        SetLineBits(port, LINE_STATE_DTR, 0, &lines);
        if (CdcTakesLineRequests(object))
            ORVAMODEM_CdcSendLineState(port, (USHORT)lines);
    }
    return STATUS_SUCCESS;
}

VOID ORVAMODEM_CdcClose(PDEVICE_OBJECT DeviceObject, ULONG Reserved)
{
    UNREFERENCED_PARAMETER(Reserved);
    PortExtension *port = PortOf(DeviceObject);
    if (port == NULL)
        return;
    CdcClassObject *object = ORVAMODEM_BoundCdcObject(port->Fdo);
    const BOOLEAN keep = CdcKeepsLines(port);
    if (!keep)
        SetLineBits(port, 0, LINE_STATE_DTR | LINE_STATE_RTS, NULL);
    if (!keep && (port->EnableCloseProcessingHeuristics & CLOSE_PROCESSING_LEAVE_LINES) == 0) {
        if (CdcTakesLineRequests(object))
            ORVAMODEM_CdcSendLineState(port, 0);
        if (port->EnableSetClearFeatureIdle != 0)
            ORVAMODEM_CdcSetIdleFeature(port);
    }
    if (!keep)
        ORVAUSB_SelectAlternateSetting(DeviceObject, port->DataInterfaceNumber, 0);
    if (port->EnableOpenCloseNotificationControl != 0 && object != NULL)
        ORVACDC_StopNotificationProcessingExGen(object);
}

}  /* extern "C" */
