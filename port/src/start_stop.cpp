/*
 * Start and stop of a port: at start the row's personality is bound and started, its data pipes
 * found, the OUT pipe reset when asked for, the port registered with the support driver and the
 * MCPC link set up; at stop reception, the status poller, the mobile-broadband client, the
 * registration and the personality end, in that order. PASSIVE_LEVEL, in the framework's Plug and
 * Play and power paths. A missing personality operation is skipped.
 */
#include <port/cdc_modem.h>
#include <port/hooks.h>
#include <port/modem_status.h>
#include <port/personality.h>
#include <port/read_write.h>
#include <port/sharing.h>

#include <cdc/cdc_class.h>
#include <framework/binding.h>

namespace {

/* In mobile-broadband mode a connected client that is not closing hears that the port stops. */
VOID TellClientPortStops(PortExtension *Port)
{
    const MbnClientLink &client = Port->Mbn;
    if (!PortInMbnMode(Port) || client.ClientClosing != 0 || client.Callbacks == NULL ||
        client.Callbacks->Indication == NULL || client.Registration == NULL || client.ClientHandle == NULL)
        return;
    client.Callbacks->Indication(client.ClientHandle, MbnIndicationPortStopping, 0, 0, NULL);
}

}  // namespace

extern "C" {

const PortPersonality *ORVAMODEM_BindPersonality(PDEVICE_OBJECT DeviceObject)
{
    FdoExtension *fdo = FdoOf(DeviceObject);
    PortExtension *port = PortOf(DeviceObject);
    port->Personality =
        fdo->BoundBinding != NULL ? static_cast<const PortPersonality *>(fdo->BoundBinding->Personality) : NULL;
    return port->Personality;
}

CdcClassObject *ORVAMODEM_BoundMcpcObject(FdoExtension *Fdo)
{
    CdcClassObject *object = ORVAMODEM_BoundCdcObject(Fdo);
    return object != NULL && object->McpcFlag != 0 ? object : NULL;
}

NTSTATUS ORVAMODEM_StartPort(PDEVICE_OBJECT DeviceObject)
{
    FdoExtension *fdo = FdoOf(DeviceObject);
    PortExtension *port = PortOf(DeviceObject);
    if (fdo == NULL || port == NULL)
        return STATUS_INVALID_PARAMETER;
    if (fdo->BoundMatchKey != NULL && fdo->BoundMatchKey->GetPipes != NULL) {
        InterfacePipes pipes;
        RtlZeroMemory(&pipes, sizeof pipes);
        fdo->BoundMatchKey->GetPipes(DeviceObject, &pipes);
    }
    const PortPersonality *p = ORVAMODEM_BindPersonality(DeviceObject);
    if (p != NULL && p->Start != NULL) {
        NTSTATUS status = p->Start(DeviceObject);
        if (!NT_SUCCESS(status))
            return status;
    }
    NTSTATUS status = p != NULL && p->GetDataPipes != NULL ? p->GetDataPipes(DeviceObject) : STATUS_SUCCESS;
    if (NT_SUCCESS(status) && port->NeedInitialTxPipeReset != 0 && port->OutPipe != NULL) {
        port->ResetWithoutContinuation = TRUE;
        status = ORVAMODEM_ResetTxPipe(fdo);
        if (status == STATUS_PENDING)
            status = STATUS_SUCCESS;
    }
    if (!NT_SUCCESS(status)) {
        if (p != NULL && p->Stop != NULL)
            p->Stop(DeviceObject);
        return status;
    }
    if (port->DisableCommPortRegistration == 0)
        port->SerialHandle = ORVACM_AddSerialDevice(DeviceObject, fdo->Pdo);
    if (port->DelaySetLinkUntilOpen == 0) {
        CdcClassObject *mcpc = ORVAMODEM_BoundMcpcObject(fdo);
        if (mcpc != NULL)
            ORVACDC_ActivateLinkSync(mcpc);
    }
    return STATUS_SUCCESS;
}

/* The status poller's result is the stop's result. */
NTSTATUS ORVAMODEM_StopPort(PDEVICE_OBJECT DeviceObject)
{
    PortExtension *port = PortOf(DeviceObject);
    if (port == NULL)
        return STATUS_INVALID_PARAMETER;
    const PortPersonality *p = port->Personality;
    NTSTATUS wait = KeWaitForSingleObject(&port->OpenMutex, Executive, KernelMode, FALSE, NULL);
    if (p != NULL && p->StopReceive != NULL)
        p->StopReceive(DeviceObject);
    if (NT_SUCCESS(wait))
        KeReleaseMutex(&port->OpenMutex, FALSE);
    NTSTATUS status = STATUS_SUCCESS;
    if (OsVersionInPortRange(PortOsVersion(port->Fdo)))
        status = ORVAMODEM_StopStatusPoller(DeviceObject);
    TellClientPortStops(port);
    if (port->SerialHandle != NULL) {
        SerialDeviceHandle handle = port->SerialHandle;
        port->SerialHandle = NULL;
        ORVACM_RemoveSerialDevice(handle);
    }
    if (p != NULL && p->Stop != NULL)
        p->Stop(DeviceObject);
    return status;
}

}  /* extern "C" */
