/*
 * The port's device power hooks. An open port is closed and its personality stopped before the
 * device leaves D0; at D0 the personality is bound and started again, an open port reopened and
 * the support driver's registration re-established. PASSIVE_LEVEL, under the FdoExtension's
 * PowerMutex; the personality's open and close under the open mutex.
 */
#include <port/hooks.h>
#include <port/personality.h>
#include <port/queues.h>

#include <cdc/cdc_class.h>

namespace {

BOOLEAN HasDevice(const CdcClassObject *Object)
{
    return Object->DeviceObject != NULL && FdoOf(Object->DeviceObject) != NULL;
}

/* Back in D0 (or at the end of a selective suspension). */
VOID PowerUp(PDEVICE_OBJECT DeviceObject, FdoExtension *Fdo, PortExtension *Port)
{
    const PortPersonality *p = ORVAMODEM_BindPersonality(DeviceObject);
    NTSTATUS status = p != NULL && p->Start != NULL ? p->Start(DeviceObject) : STATUS_SUCCESS;
    CdcClassObject *mcpc = ORVAMODEM_BoundMcpcObject(Fdo);
    if (mcpc != NULL)
        ORVACDC_ActivateLinkSync(mcpc);
    if (NT_SUCCESS(status) && p != NULL && p->GetDataPipes != NULL)
        status = p->GetDataPipes(DeviceObject);
    if (NT_SUCCESS(status) && Fdo->OpenCount != 0) {
        KeWaitForSingleObject(&Port->OpenMutex, Executive, KernelMode, FALSE, NULL);
        status = ORVAMODEM_FirstOpen(DeviceObject);
        KeReleaseMutex(&Port->OpenMutex, FALSE);
        if (NT_SUCCESS(status) && mcpc != NULL && HasDevice(mcpc) && mcpc->LinkActive)
            ORVACDC_SetModeSync(mcpc, mcpc->ModeToSend);
    }
    Port->EnableSuspendHibernateHeuristics &= ~SUSPEND_HIBERNATE_SYSTEM_SLEEP;
    if (Port->DisableCommPortRegistration == 0 && !NT_SUCCESS(ORVACM_ReestablishSerialConnection(Port->SerialHandle)))
        Port->SerialHandle = NULL;
}

/* Leaving D0 for State. */
VOID PowerDown(PDEVICE_OBJECT DeviceObject, FdoExtension *Fdo, PortExtension *Port, DEVICE_POWER_STATE State)
{
    if ((ULONG)State == Fdo->SuspendDeviceState) {
        Port->EnableSuspendHibernateHeuristics |= SUSPEND_HIBERNATE_SYSTEM_SLEEP;
        ORVAMODEM_CancelAllIrps(Port);
    }
    CdcClassObject *mcpc = ORVAMODEM_BoundMcpcObject(Fdo);
    if (Fdo->OpenCount != 0) {
        if (mcpc != NULL && HasDevice(mcpc) && mcpc->LinkActive && mcpc->ModeActive && mcpc->ConfirmedMode != 0)
            ORVACDC_SetModeSync(mcpc, 0);
        KeWaitForSingleObject(&Port->OpenMutex, Executive, KernelMode, FALSE, NULL);
        ORVAMODEM_LastClose(DeviceObject);
        KeReleaseMutex(&Port->OpenMutex, FALSE);
        if (mcpc != NULL)
            ORVACDC_DeactivateLinkSync(mcpc);
    }
    const PortPersonality *p = Port->Personality;
    if (p != NULL && p->Stop != NULL)
        p->Stop(DeviceObject);
}

}  // namespace

extern "C" {

/* D0 is always granted; a lower state is refused while the device sleeps for system suspend, and
 * while the port is open unless low power while open is allowed. */
NTSTATUS ORVAMODEM_QueryDevicePower(PDEVICE_OBJECT DeviceObject, SYSTEM_POWER_STATE SystemState,
                                    DEVICE_POWER_STATE DeviceState)
{
    UNREFERENCED_PARAMETER(SystemState);
    FdoExtension *fdo = FdoOf(DeviceObject);
    PortExtension *port = PortOf(DeviceObject);
    if (DeviceState == PowerDeviceD0 || port == NULL)
        return STATUS_SUCCESS;
    if (port->EnableSuspendHibernateHeuristics & SUSPEND_HIBERNATE_SYSTEM_SLEEP)
        return STATUS_DEVICE_BUSY;
    if (fdo->OpenCount == 0 || (port->EnableSuspendHibernateHeuristics & SUSPEND_HIBERNATE_LOW_POWER_WHILE_OPEN))
        return STATUS_SUCCESS;
    return STATUS_DEVICE_BUSY;
}

/* The device's power state is still the previous one while the hook runs. */
VOID ORVAMODEM_DevicePowerChanged(PDEVICE_OBJECT DeviceObject, DEVICE_POWER_STATE DeviceState, BOOLEAN Busy)
{
    UNREFERENCED_PARAMETER(Busy);
    FdoExtension *fdo = FdoOf(DeviceObject);
    PortExtension *port = PortOf(DeviceObject);
    if (fdo == NULL || port == NULL)
        return;
    const BOOLEAN wasOn = fdo->DevicePowerState == PowerDeviceD0;
    if (DeviceState == PowerDeviceD0) {
        if (fdo->ResumePending || !wasOn)
            PowerUp(DeviceObject, fdo, port);
    } else if (wasOn) {
        PowerDown(DeviceObject, fdo, port, DeviceState);
    }
}

}  /* extern "C" */
