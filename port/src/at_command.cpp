/*
 * The AT-command engine's share of received data. Until the engine collects responses, nothing
 * is taken: outside mobile-broadband mode every chunk goes on into the ring, and in that mode a
 * chunk goes nowhere. DISPATCH_LEVEL or below. Until the engine exists, the CDC personality's
 * send-AT-command operation sends nothing.
 */
#include <port/cdc_modem.h>
#include <port/receive.h>

extern "C" {

NTSTATUS ORVAMODEM_CollectAtResponse(PortExtension *Port, PUCHAR Data, ULONG Length, PBOOLEAN Consumed)
{
    UNREFERENCED_PARAMETER(Port);
    UNREFERENCED_PARAMETER(Data);
    UNREFERENCED_PARAMETER(Length);
    *Consumed = FALSE;
    return STATUS_SUCCESS;
}

NTSTATUS ORVAMODEM_CollectMbnRx(PortExtension *Port, PUCHAR Data, ULONG Length)
{
    UNREFERENCED_PARAMETER(Port);
    UNREFERENCED_PARAMETER(Data);
    UNREFERENCED_PARAMETER(Length);
    return STATUS_SUCCESS;
}

NTSTATUS ORVAMODEM_SendAtCmd(PDEVICE_OBJECT DeviceObject, ULONG Length, const UCHAR *Command, ULONG TimeoutMs)
{
    UNREFERENCED_PARAMETER(DeviceObject);
    UNREFERENCED_PARAMETER(Length);
    UNREFERENCED_PARAMETER(Command);
    UNREFERENCED_PARAMETER(TimeoutMs);
    return STATUS_NOT_SUPPORTED;
}

}  /* extern "C" */
