/*
 * The names an application reaches the port by, their withdrawal and the clean-stop marker.
 * PASSIVE_LEVEL. The port publishes no COM name, SERIALCOMM value or COM-port interface of its
 * own; the links in the FdoExtension are withdrawn.
 */
#include <port/com_name.h>

#include <framework/strings.h>

namespace {

VOID DeleteLink(PUNICODE_STRING Link)
{
    if (Link->Buffer == NULL)
        return;
    IoDeleteSymbolicLink(Link);
    ORVAUSB_FreeUnicodeString(Link);
}

}  // namespace

extern "C" {

NTSTATUS ORVAMODEM_RegisterComPort(PDEVICE_OBJECT DeviceObject)
{
    return FdoOf(DeviceObject) != NULL ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER;
}

VOID ORVAMODEM_UnpublishPort(PDEVICE_OBJECT DeviceObject)
{
    FdoExtension *fdo = FdoOf(DeviceObject);
    if (fdo == NULL)
        return;
    DeleteLink(&fdo->LinkName);
    DeleteLink(&fdo->SecondLinkName);
}

NTSTATUS ORVAMODEM_DeleteSerialCommValue(PDEVICE_OBJECT DeviceObject)
{
    PortExtension *port = PortOf(DeviceObject);
    return port != NULL ? ORVAMODEM_DisableComInterface(port) : STATUS_INVALID_PARAMETER;
}

NTSTATUS ORVAMODEM_DisableComInterface(PortExtension *Port)
{
    return Port != NULL && Port->Fdo != NULL ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER;
}

NTSTATUS ORVAMODEM_CheckCleanStop(FdoExtension *Fdo)
{
    return Fdo != NULL ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER;
}

}  /* extern "C" */
