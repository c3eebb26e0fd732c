/* The ordered log of every request the hub PDOs receive, its text form, and the URB trace
 * (one line per URB or internal request as it completes). */
#include "hub_internal.h"
#include "urb_handlers.h"

#include <ntmodel/model.h>

#include <cstdio>

namespace usbsim {

// Keeps one entry per request in hub.log and hands out its sequence number as the handle for all
// later updates. AddLog records time, IRQL and codes when the request arrives, LogAt lets the
// caller fill in more detail, and NoteCompletion stamps the outcome and may trace the line that
// Text builds. A sequence number is hub.logBase plus the index in hub.log, so it stays valid when
// the bounded mode drops old entries. The port and the IRP may both be null, and the entry then
// keeps port 0 or its default codes.
size_t AddLog(Port::State *port, EntryKind kind, PIRP irp)
{
    HubState &hub = Hub();
    LogEntry e;
    e.sequence = hub.logBase + hub.log.size();
    e.port = port != nullptr ? port->number : 0;
    e.kind = kind;
    e.time = ntm::Now();
    e.irql = KeGetCurrentIrql();
    if (irp != nullptr) {
        PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(irp);
        e.major = sp->MajorFunction;
        e.minor = sp->MinorFunction;
        if (sp->MajorFunction == IRP_MJ_INTERNAL_DEVICE_CONTROL || sp->MajorFunction == IRP_MJ_DEVICE_CONTROL)
            e.ioctl = sp->Parameters.DeviceIoControl.IoControlCode;
    }
    /* The bounded mode drops the older half once twice the kept entries have gathered. */
    if (hub.logMode == LogMode::Bounded && hub.log.size() >= 2 * kBoundedLogEntries) {
        // The base must rise by exactly the number of entries dropped. With K for
        // kBoundedLogEntries, base 0 and 2K entries, the new entry took number 2K; after the drop
        // the base is K and the entry lands at index K, which again gives 2K.
        hub.log.erase(hub.log.begin(), hub.log.begin() + (long)kBoundedLogEntries);
        hub.logBase += kBoundedLogEntries;
    }
    hub.logEntries++;
    hub.log.push_back(e);
    return e.sequence;
}

// The data goes into hub.logOut in each mode, but the entry itself keeps a copy of the bytes only
// in Full mode, which bounds memory on long runs.
void NoteOutData(LogEntry &entry, const Bytes &data)
{
    HubState &hub = Hub();
    hub.logOut.Add(data);
    if (hub.logMode == LogMode::Full)
        entry.outData = data;
}

// A number below logBase wraps to a huge index, so at() throws rather than giving the wrong entry.
// Do not hold the reference across AddLog, which can erase entries.
LogEntry &LogAt(size_t sequence) { return Hub().log.at(sequence - Hub().logBase); }

void NoteCompletion(size_t sequence, NTSTATUS status, LONG usbd, ULONG actual, const Bytes *in)
{
    // A request can outlive its entry in the bounded mode, or the hub itself, so a late completion
    // is dropped silently here.
    if (!HubExists() || sequence < Hub().logBase || sequence - Hub().logBase >= Hub().log.size())
        return;
    LogEntry &e = Hub().log[sequence - Hub().logBase];
    e.completed = true;
    e.completedAt = ntm::Now();
    e.status = status;
    e.usbdStatus = usbd;
    e.actualLength = actual;
    if (in != nullptr) {
        Hub().logIn.Add(*in);
        if (Hub().logMode == LogMode::Full)
            e.inData = *in;
    }
    if ((e.kind == EntryKind::Urb || e.kind == EntryKind::Ioctl) && ntm::Tracing(ntm::kTraceUrb))
        ntm::Trace(ntm::kTraceUrb, e.Text());
}

/* One line for the trace, which stamps it with the completion time: what was asked, how it
 * ended and how long it took; no addresses, so identical runs give identical lines. */
std::string LogEntry::Text() const
{
    char buf[160];
    snprintf(buf, sizeof buf, "#%zu port %d ", sequence, port);
    std::string out = buf;
    switch (kind) {
    case EntryKind::Urb: {
        const UrbFunctionEntry *f = FindUrbFunction(function);
        if (f != nullptr) {
            out += std::string("URB_FUNCTION_") + f->name;
        } else {
            snprintf(buf, sizeof buf, "URB function 0x%04x", function);
            out += buf;
        }
        if (hasSetup) {
            snprintf(buf, sizeof buf, " setup %02x %02x %04x %04x %04x", setup.bmRequestType, setup.bRequest,
                     setup.wValue, setup.wIndex, setup.wLength);
            out += buf;
        } else if (endpoint != 0) {
            snprintf(buf, sizeof buf, " ep 0x%02x %s %u bytes", endpoint, (endpoint & 0x80) ? "IN" : "OUT",
                     requestedLength);
            out += buf;
        }
        break;
    }
    case EntryKind::Ioctl:
        out += ntm::ControlCodeName(ioctl);
        break;
    case EntryKind::Pnp:
    case EntryKind::Power:
        out += ntm::MinorFunctionName(kind == EntryKind::Pnp ? IRP_MJ_PNP : IRP_MJ_POWER, minor);
        snprintf(buf, sizeof buf, " detail %u state %u", detail, powerState);
        out += buf;
        break;
    }
    snprintf(buf, sizeof buf, " at IRQL %d", irql);
    out += buf;
    if (!completed) {
        snprintf(buf, sizeof buf, ", outstanding since %lld.%04lld ms", (long long)(time / 10000),
                 (long long)(time % 10000));
        return out + buf;
    }
    out += " -> " + ntm::StatusName(status);
    if (usbdStatus != USBD_STATUS_SUCCESS)
        out += " " + ntm::UsbdStatusName(usbdStatus);
    // Times count 100 ns units, 10000 to the millisecond: a difference of 12345 prints as 1.2345
    // ms.
    LONGLONG took = completedAt - time;
    snprintf(buf, sizeof buf, ", %u bytes after %lld.%04lld ms", actualLength, (long long)(took / 10000),
             (long long)(took % 10000));
    return out + buf;
}

}  // namespace usbsim
