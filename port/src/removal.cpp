/*
 * The port's removal hooks: query-remove, the relations it passes down, prepare-removal at
 * deletion and surprise removal. PASSIVE_LEVEL, in the framework's Plug and Play path.
 */
#include <port/com_name.h>
#include <port/dispatch.h>
#include <port/hooks.h>
#include <port/modem_status.h>
#include <port/queues.h>

#include <framework/device.h>

namespace {

/* CTS, DSR and DCD drop; RI and the change bits stay. */
constexpr UCHAR kLinesKeptAtRemoval = MODEM_STATUS_RI | MODEM_STATUS_DCTS | MODEM_STATUS_DDSR | MODEM_STATUS_TERI |
                                      MODEM_STATUS_DDCD;

}  // namespace

extern "C" {

NTSTATUS ORVAMODEM_QueryRemovePort(PDEVICE_OBJECT DeviceObject)
{
    FdoExtension *fdo = FdoOf(DeviceObject);
    PortExtension *port = PortOf(DeviceObject);
    if (port == NULL)
        return STATUS_INVALID_PARAMETER;
    if (fdo->OpenCount == 0 || PortInMbnMode(port))
        return STATUS_SUCCESS;
    return STATUS_DEVICE_BUSY;
}

NTSTATUS ORVAMODEM_PassRelationsDown(FdoExtension *Fdo, PIRP Irp, PIO_STACK_LOCATION Stack, BOOLEAN *Complete)
{
    UNREFERENCED_PARAMETER(Stack);
    *Complete = FALSE;
    IoSkipCurrentIrpStackLocation(Irp);
    return IoCallDriver(Fdo->LowerDevice, Irp);
}

/* A held detachment wait ends as a detachment, the COM-port interface and the SERIALCOMM value
 * go, and the clean-stop marker records a clean removal. */
VOID ORVAMODEM_PrepareRemoval(PDEVICE_OBJECT DeviceObject)
{
    PortExtension *port = PortOf(DeviceObject);
    if (port == NULL)
        return;
    if (port->IdentityCodesOn != 0 && port->IdentityWaitHeld)
        ORVAMODEM_CompleteIdentityWait(port, STATUS_SUCCESS);
    ORVAMODEM_DeleteSerialCommValue(DeviceObject);
    if (port->EnableCR10797 != 0)
        ORVAMODEM_MarkCleanStop(FdoOf(DeviceObject));
}

VOID ORVAMODEM_SurpriseRemovePort(PDEVICE_OBJECT DeviceObject)
{
    PortExtension *port = PortOf(DeviceObject);
    if (port == NULL)
        return;
    KIRQL irql;
    KeAcquireSpinLock(&port->MainLock, &irql);
    const UCHAR lines = (UCHAR)port->ReportedModemStatus;
    port->LineState &= ~(LINE_STATE_DTR | LINE_STATE_RTS);
    const BOOLEAN commandInFlight = port->At.CommandInFlight;
    port->Removed = TRUE;
    KeReleaseSpinLock(&port->MainLock, irql);
    if (commandInFlight)
        KeSetEvent(&port->At.ResponseEvent, IO_NO_INCREMENT, FALSE);
    if (port->IdentityCodesOn != 0 && port->IdentityWaitHeld)
        ORVAMODEM_CompleteIdentityWait(port, STATUS_SUCCESS);
    ORVAMODEM_UpdateModemStatus(DeviceObject, NULL, (UCHAR)(lines & kLinesKeptAtRemoval));
    ORVAMODEM_DisableComInterface(port);
    ORVAMODEM_UnpublishPort(DeviceObject);
    ORVAUSB_DisableDeviceInterfaces(DeviceObject);
    KeSetEvent(&port->SurpriseRemovalEvent, IO_NO_INCREMENT, FALSE);
    ORVAMODEM_CancelAllIrps(port);
    ORVAMODEM_StopPort(DeviceObject);
}

}  /* extern "C" */
