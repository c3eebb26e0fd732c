/*
 * Start and stop of a port: at start the row's personality is bound and started and its data
 * pipes found; at stop reception and the personality are stopped. PASSIVE_LEVEL, in the
 * framework's Plug and Play path.
 */
#include <port/hooks.h>
#include <port/modem_status.h>
#include <port/personality.h>

#include <framework/binding.h>

extern "C" {

/* A failed personality start is returned without its stop; a later failure runs the stop. */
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
    port->Personality =
        fdo->BoundBinding != NULL ? static_cast<const PortPersonality *>(fdo->BoundBinding->Personality) : NULL;
    const PortPersonality *p = port->Personality;
    if (p == NULL)
        return STATUS_SUCCESS;
    if (p->Start != NULL) {
        NTSTATUS status = p->Start(DeviceObject);
        if (!NT_SUCCESS(status))
            return status;
    }
    if (p->GetDataPipes != NULL) {
        NTSTATUS status = p->GetDataPipes(DeviceObject);
        if (!NT_SUCCESS(status)) {
            if (p->Stop != NULL)
                p->Stop(DeviceObject);
            return status;
        }
    }
    return STATUS_SUCCESS;
}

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
    if (p != NULL && p->Stop != NULL)
        p->Stop(DeviceObject);
    return status;
}

}  /* extern "C" */
