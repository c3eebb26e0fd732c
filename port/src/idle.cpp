/* The port's idle check for selective suspend. */
#include <port/hooks.h>

#include <framework/selective_suspend.h>

extern "C" {

/* Up to DISPATCH_LEVEL, no lock: plain reads of the flags and counts, plain stores of the
 * snapshots. An open port is busy after more than one create since the previous check, while the
 * telephony mark is set, or when bytes moved since then; a port nobody holds is idle whatever its
 * counts. The first check after the idle timer (re)started keeps the activity count. */
BOOLEAN ORVAMODEM_IsPortIdle(FdoExtension *Fdo)
{
    PortExtension *port = static_cast<PortExtension *>(Fdo->DriverExtension);
    const ULONG flags = Fdo->SsActiveFlags;
    BOOLEAN idle = flags != 0 && !(flags & SS_FLAGS_NOT_IDLE);
    if (port == NULL)
        return idle;
    const ULONG received = port->Stats.ReceivedCount;
    const ULONG transmitted = port->Stats.TransmittedCount;
    if (idle && Fdo->OpenCount != 0 &&
        (Fdo->SsActivityCount > 1 || (port->EnableSelectiveSuspendHeuristics & SELECTIVE_SUSPEND_TELEPHONY_MARK) ||
         received != port->IdleReceivedSnapshot || transmitted != port->IdleTransmittedSnapshot))
        idle = FALSE;
    port->IdleReceivedSnapshot = received;
    port->IdleTransmittedSnapshot = transmitted;
    if (flags & SS_FLAG_TIMER_RESTARTED)
        ORVAUSB_SsClearFlags(Fdo, SS_FLAG_TIMER_RESTARTED);
    else
        InterlockedExchange(&Fdo->SsActivityCount, 0);
    return idle;
}

}  /* extern "C" */
