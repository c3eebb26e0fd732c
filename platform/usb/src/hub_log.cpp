/* The ordered log of every request the hub PDOs receive, its text form, and the URB trace
 * (one line per URB or internal request as it completes). */
#include "hub_internal.h"

#include <ntmodel/model.h>

#include <cstdio>

namespace usbsim {

namespace {

const char *KindName(EntryKind kind)
{
    switch (kind) {
    case EntryKind::Urb:
        return "URB";
    case EntryKind::Ioctl:
        return "IOCTL";
    case EntryKind::Pnp:
        return "PNP";
    case EntryKind::Power:
        return "POWER";
    }
    return "?";
}

}  // namespace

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
    hub.log.push_back(e);
    return e.sequence;
}

LogEntry &LogAt(size_t sequence) { return Hub().log.at(sequence - Hub().logBase); }

void NoteCompletion(size_t sequence, NTSTATUS status, LONG usbd, ULONG actual, const Bytes *in)
{
    if (!HubExists() || sequence < Hub().logBase || sequence - Hub().logBase >= Hub().log.size())
        return;
    LogEntry &e = Hub().log[sequence - Hub().logBase];
    e.completed = true;
    e.completedAt = ntm::Now();
    e.status = status;
    e.usbdStatus = usbd;
    e.actualLength = actual;
    if (in != nullptr)
        e.inData = *in;
    if ((e.kind == EntryKind::Urb || e.kind == EntryKind::Ioctl) && ntm::Tracing(ntm::kTraceUrb))
        ntm::Trace(ntm::kTraceUrb, e.Text());
}

std::string LogEntry::Text() const
{
    char buf[320];
    int n = snprintf(buf, sizeof buf, "#%zu t=%lld.%04lldms port%d irql%d %s", sequence, (long long)(time / 10000),
                     (long long)(time % 10000), port, irql, KindName(kind));
    std::string out(buf, (size_t)n);
    switch (kind) {
    case EntryKind::Urb:
        n = snprintf(buf, sizeof buf, " fn=0x%02x len=%u ep=0x%02x flags=0x%x req=%u", function, urbLength, endpoint,
                     transferFlags, requestedLength);
        out.append(buf, (size_t)n);
        if (hasSetup) {
            n = snprintf(buf, sizeof buf, " setup=%02x %02x %04x %04x %04x", setup.bmRequestType, setup.bRequest,
                         setup.wValue, setup.wIndex, setup.wLength);
            out.append(buf, (size_t)n);
        }
        break;
    case EntryKind::Ioctl:
        n = snprintf(buf, sizeof buf, " code=0x%08x", ioctl);
        out.append(buf, (size_t)n);
        break;
    case EntryKind::Pnp:
    case EntryKind::Power:
        n = snprintf(buf, sizeof buf, " minor=0x%02x detail=%u state=%u", minor, detail, powerState);
        out.append(buf, (size_t)n);
        break;
    }
    if (completed) {
        n = snprintf(buf, sizeof buf, " -> 0x%08x usbd=0x%08x n=%u at %lld.%04lldms", (unsigned)status,
                     (unsigned)usbdStatus, actualLength, (long long)(completedAt / 10000),
                     (long long)(completedAt % 10000));
        out.append(buf, (size_t)n);
    } else {
        out += " (outstanding)";
    }
    return out;
}

}  // namespace usbsim
