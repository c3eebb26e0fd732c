/* What the CDC modem personality's files share: the bound class object, the parameter values and
 * the heuristics' kept-state tests. */
#pragma once

#include <port/cdc_modem.h>
#include <port/parameters.h>

/* A parameter of the port's driver key, as read at creation. */
inline ULONG CdcParameter(const PortExtension *Port, PortParameterIndex Index) { return Port->Parameters[Index].Value; }

/* The handset's state is kept across starts (the start hook leaves it alone). */
inline BOOLEAN CdcKeepsState(const PortExtension *Port)
{
    return (Port->EnableSelectiveSuspendHeuristics & SELECTIVE_SUSPEND_KEEP_STATE) != 0;
}
/* The open and close hooks keep the lines and the data interface's setting as well. */
inline BOOLEAN CdcKeepsLines(const PortExtension *Port)
{
    return CdcKeepsState(Port) && (Port->EnableCloseProcessingHeuristics & CLOSE_PROCESSING_IDLE_CHECK) != 0;
}

/* The bound object's communication interface number (0 without one). */
inline USHORT CdcCommInterfaceNumber(const CdcClassObject *Object)
{
    return Object != NULL && Object->CommunicationInterface != NULL ? (USHORT)Object->CommunicationInterface->InterfaceNumber
                                                                    : 0;
}
/* The device takes the line requests (SET_LINE_CODING, SET_CONTROL_LINE_STATE). */
inline BOOLEAN CdcTakesLineRequests(const CdcClassObject *Object)
{
    return Object != NULL && (Object->AcmCapabilities & CDC_ACM_LINE_REQUESTS) != 0;
}

/* The MCPC part of the start hook: the MCPC mode on only after the descriptor check, the padding
 * buffer and a right handshake (pad byte 0xFF), then the byte-padding query; nothing with
 * DisableCR1010. The padding buffer, once allocated, stays until the port is deleted. */
VOID CdcStartMcpc(PortExtension *Port, CdcClassObject *Object);
/* The MCPC part of the stop hook: the stop request when the MCPC mode is on, then the mode off. */
VOID CdcStopMcpc(PortExtension *Port);
