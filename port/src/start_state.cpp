/* The lines and the identity a CDC personality's start sets on the port, under the main spin lock. */
#include <port/cdc_modem.h>
#include <port/start_state.h>

extern "C" {

VOID ORVAMODEM_ReportStartLines(PortExtension *Port)
{
    KIRQL irql;
    KeAcquireSpinLock(&Port->MainLock, &irql);
    Port->LineState = (Port->LineState & (LINE_STATE_DTR | LINE_STATE_RTS)) | START_LINES;
    Port->ReportedModemStatus = Port->LineState;
    KeReleaseSpinLock(&Port->MainLock, irql);
}

VOID ORVAMODEM_SetPortIdentity(PortExtension *Port)
{
    KIRQL irql;
    KeAcquireSpinLock(&Port->MainLock, &irql);
    Port->IdentityString = CDC_PORT_IDENTITY_STRING;
    Port->IdentityLength = CDC_PORT_IDENTITY_LENGTH;
    KeReleaseSpinLock(&Port->MainLock, irql);
}

}  /* extern "C" */
