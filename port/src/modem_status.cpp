/* The modem-status byte and the reported modem status, updated together, with the wait events of changed lines. */
#include <port/modem_status.h>

namespace {

/* A line, its change bit and the wait event its change raises. */
struct ModemLine {
    UCHAR Line;
    UCHAR Change;
    ULONG Event;
};

const ModemLine kModemLines[] = {
    {MODEM_STATUS_CTS, MODEM_STATUS_DCTS, SERIAL_EV_CTS},
    {MODEM_STATUS_DSR, MODEM_STATUS_DDSR, SERIAL_EV_DSR},
    {MODEM_STATUS_RI, MODEM_STATUS_TERI, SERIAL_EV_RING},
    {MODEM_STATUS_DCD, MODEM_STATUS_DDCD, SERIAL_EV_RLSD},
};

}  // namespace

extern "C" {

UCHAR ORVAMODEM_UpdateModemStatus(PDEVICE_OBJECT DeviceObject, PIRP Irp, UCHAR NewStatus)
{
    UNREFERENCED_PARAMETER(Irp);
    PortExtension *port = PortOf(DeviceObject);
    KIRQL irql;
    KeAcquireSpinLock(&port->MainLock, &irql);
    const UCHAR old = port->ModemStatus;
    if (NewStatus == old) {
        KeReleaseSpinLock(&port->MainLock, irql);
        return NewStatus;
    }
    UCHAR updated = (UCHAR)(NewStatus & MODEM_STATUS_LINES);
    for (const ModemLine &l : kModemLines) {
        if ((old ^ NewStatus) & l.Line)
            updated |= l.Change;
    }
    port->ModemStatus = updated;
    port->ReportedModemStatus = updated;
    const ULONG mask = port->WaitMask;
    KeReleaseSpinLock(&port->MainLock, irql);

    ULONG events = 0;
    for (const ModemLine &l : kModemLines) {
        if ((updated & l.Change) && (mask & l.Event))
            events |= l.Event;
    }
    if (mask != 0 && events != 0)
        ORVAMODEM_SignalEvents(port, events, FALSE);
    return updated;
}

}  /* extern "C" */
