/*
 * The CDC modem personality's notification handlers: the device's UART state and its network
 * connection become the port's modem status. DISPATCH_LEVEL, from the notification read's
 * completion; they only update the modem status (which takes the main spin lock).
 */
#include "cdc_modem_internal.h"

#include <port/modem_status.h>

extern "C" {

/* DCD, DSR and RI from the carrier and ring bits; CTS always on; break and errors ignored. */
VOID ORVAMODEM_CdcSerialState(PVOID Context, USHORT Index, USHORT Value)
{
    UNREFERENCED_PARAMETER(Index);
    auto device = static_cast<PDEVICE_OBJECT>(Context);
    UCHAR status = MODEM_STATUS_CTS;
    if (Value & CDC_UART_RX_CARRIER)
        status |= MODEM_STATUS_DCD;
    if (Value & CDC_UART_TX_CARRIER)
        status |= MODEM_STATUS_DSR;
    if (Value & CDC_UART_RING)
        status |= MODEM_STATUS_RI;
    ORVAMODEM_UpdateModemStatus(device, NULL, status);
}

/* With EnableCR10011 bit 31, CTS follows the connection; the other lines read from the line-state
 * word (DSR as the start set it, RI and DCD off). */
VOID ORVAMODEM_CdcNetworkConnection(PVOID Context, USHORT Index, USHORT Value)
{
    UNREFERENCED_PARAMETER(Index);
    auto device = static_cast<PDEVICE_OBJECT>(Context);
    PortExtension *port = PortOf(device);
    if (port == NULL || (port->EnableCR10011 & CR10011_CTS_FOLLOWS_NETWORK) == 0)
        return;
    KIRQL irql;
    KeAcquireSpinLock(&port->MainLock, &irql);
    ULONG lines = port->LineState;
    KeReleaseSpinLock(&port->MainLock, irql);
    if (Value == CDC_NETWORK_CONNECTED)
        lines |= MODEM_STATUS_CTS;
    else
        lines &= ~(ULONG)MODEM_STATUS_CTS;
    ORVAMODEM_UpdateModemStatus(device, NULL, (UCHAR)(lines & MODEM_STATUS_LINES));
}

}  /* extern "C" */
