/*
 * The personality operations of the OBEX and diagnostic-serial ports: the start reports CTS and
 * DSR on and sends nothing (the diagnostic port also turns the identity codes on with
 * EnableCR1146), the first open selects the data interface's bulk setting, the last close selects
 * setting 0 again. PASSIVE_LEVEL, in the port's start hook and under the open mutex.
 */
#include <port/fixed_port.h>
#include <port/parameters.h>

#include <framework/binding.h>

namespace {

/* Setting 0 of the bound object's data interface; nothing without an object. */
VOID SelectIdleSetting(PDEVICE_OBJECT DeviceObject)
{
    InterfaceNode *data = ORVAMODEM_DataInterfaceOf(ORVAMODEM_BoundCdcObject(FdoOf(DeviceObject)));
    if (data != NULL)
        ORVAUSB_SelectAlternateSetting(DeviceObject, data->InterfaceNumber, 0);
}

}  // namespace

extern "C" {

/* The lines stay as set here until surprise removal: no notification is read. */
NTSTATUS ORVAMODEM_ObexStartDevice(PDEVICE_OBJECT DeviceObject)
{
    PortExtension *port = PortOf(DeviceObject);
    if (port == NULL)
        return STATUS_SUCCESS;
    ORVAMODEM_ReportStartLines(port);
    port->PersonalityContext = NULL;
    return STATUS_SUCCESS;
}

NTSTATUS ORVAMODEM_SerialStartDevice(PDEVICE_OBJECT DeviceObject)
{
    PortExtension *port = PortOf(DeviceObject);
    if (port == NULL)
        return STATUS_SUCCESS;
    port->IdentityCodesOn = port->Parameters[EnableCR1146Param].Value;
    if (port->IdentityCodesOn != 0)
        ORVAMODEM_SetPortIdentity(port);
    return ORVAMODEM_ObexStartDevice(DeviceObject);
}

VOID ORVAMODEM_ObexClose(PDEVICE_OBJECT DeviceObject, ULONG Reserved)
{
    UNREFERENCED_PARAMETER(Reserved);
    PortExtension *port = PortOf(DeviceObject);
    if (port != NULL && (port->EnableCloseProcessingHeuristics & CLOSE_PROCESSING_KEEP_DATA_SETTING) == 0)
        SelectIdleSetting(DeviceObject);
}

VOID ORVAMODEM_SerialClose(PDEVICE_OBJECT DeviceObject, ULONG Reserved)
{
    UNREFERENCED_PARAMETER(Reserved);
    SelectIdleSetting(DeviceObject);
}

NTSTATUS ORVAMODEM_FixedOpenDataInterface(PDEVICE_OBJECT DeviceObject)
{
    return ORVAMODEM_OpenBulkDataInterface(DeviceObject, FALSE);
}

}  /* extern "C" */
