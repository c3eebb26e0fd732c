/*
 * The one path of every request the hub PDO holds: rules give it a fault, a completion
 * mode and a delay; it is completed inside IoCallDriver, at its bus time by a device
 * event, when the test releases it, or never (until cancelled); IN transfers wait for
 * the device's data. Every completion runs at DISPATCH_LEVEL through Finish.
 */
#include "hub_internal.h"
#include "internal.h"

#include <ntmodel/model.h>

#include <algorithm>
#include <cstring>

namespace usbsim {

namespace {

/* The most an IN transfer's data buffer reserves before its packets come (larger ones grow). */
constexpr size_t kInReserveLimit = 1u << 20;

// An ioctl of 0 means a URB submission on both sides. In the other fields a negative rule value
// accepts everything: a rule with endpoint -1 matches a request on 0x81, but a rule for 0x81 does
// not match a request whose endpoint is -1.
bool Matches(const Match &rule, const Match &what)
{
    ULONG ruleIoctl = rule.ioctl == 0 ? IOCTL_INTERNAL_USB_SUBMIT_URB : rule.ioctl;
    ULONG whatIoctl = what.ioctl == 0 ? IOCTL_INTERNAL_USB_SUBMIT_URB : what.ioctl;
    if (ruleIoctl != whatIoctl)
        return false;
    auto field = [](int r, int w) { return r < 0 || r == w; };
    return field(rule.function, what.function) && field(rule.endpoint, what.endpoint) &&
           field(rule.request, what.request) && field(rule.descriptorType, what.descriptorType);
}

/* The length member that every transfer-type URB has at the same place. */
ULONG *TransferLengthField(PURB urb)
{
    switch (urb->UrbHeader.Function) {
    case URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER:
        return &urb->UrbBulkOrInterruptTransfer.TransferBufferLength;
    case URB_FUNCTION_CONTROL_TRANSFER:
    case URB_FUNCTION_CONTROL_TRANSFER_EX:
        return &urb->UrbControlTransfer.TransferBufferLength;
    case URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE:
    case URB_FUNCTION_GET_DESCRIPTOR_FROM_INTERFACE:
    case URB_FUNCTION_GET_DESCRIPTOR_FROM_ENDPOINT:
    case URB_FUNCTION_SET_DESCRIPTOR_TO_DEVICE:
    case URB_FUNCTION_SET_DESCRIPTOR_TO_INTERFACE:
    case URB_FUNCTION_SET_DESCRIPTOR_TO_ENDPOINT:
        return &urb->UrbControlDescriptorRequest.TransferBufferLength;
    case URB_FUNCTION_GET_STATUS_FROM_DEVICE:
    case URB_FUNCTION_GET_STATUS_FROM_INTERFACE:
    case URB_FUNCTION_GET_STATUS_FROM_ENDPOINT:
    case URB_FUNCTION_GET_STATUS_FROM_OTHER:
        return &urb->UrbControlGetStatusRequest.TransferBufferLength;
    case URB_FUNCTION_VENDOR_DEVICE:
    case URB_FUNCTION_VENDOR_INTERFACE:
    case URB_FUNCTION_VENDOR_ENDPOINT:
    case URB_FUNCTION_VENDOR_OTHER:
    case URB_FUNCTION_CLASS_DEVICE:
    case URB_FUNCTION_CLASS_INTERFACE:
    case URB_FUNCTION_CLASS_ENDPOINT:
    case URB_FUNCTION_CLASS_OTHER:
        return &urb->UrbControlVendorClassRequest.TransferBufferLength;
    case URB_FUNCTION_GET_CONFIGURATION:
        return &urb->UrbControlGetConfigurationRequest.TransferBufferLength;
    case URB_FUNCTION_GET_INTERFACE:
        return &urb->UrbControlGetInterfaceRequest.TransferBufferLength;
    default:
        // Finish then writes only the URB's status and leaves any length in it alone.
        return nullptr;
    }
}

// Takes the transfer off the port's list and off its pipe's queue. These may hold the last
// references besides the caller's, so the caller must own a shared pointer that is not an element
// of either list.
void RemoveOutstanding(Port::State *port, Transfer *t)
{
    auto &v = port->outstanding;
    v.erase(std::remove_if(v.begin(), v.end(), [t](const std::shared_ptr<Transfer> &p) { return p.get() == t; }),
            v.end());
    if (t->pipe != nullptr) {
        auto &w = t->pipe->waiting;
        w.erase(std::remove_if(w.begin(), w.end(), [t](const std::shared_ptr<Transfer> &p) { return p.get() == t; }),
                w.end());
    }
}

// Returns a shared pointer by value, which keeps the transfer alive while Finish removes it from
// the list.
std::shared_ptr<Transfer> FindByIrp(Port::State *port, PIRP irp)
{
    for (const auto &t : port->outstanding) {
        if (t->irp == irp)
            return t;
    }
    return nullptr;
}

/* Cancel routine of every held transfer: called with the cancel spin lock held. */
VOID CancelTransferRoutine(PDEVICE_OBJECT device, PIRP irp)
{
    IoReleaseCancelSpinLock(irp->CancelIrql);
    Port::State *port = PortOfPdo(device);
    std::shared_ptr<Transfer> t = port != nullptr ? FindByIrp(port, irp) : nullptr;
    if (!t) {
        ntm::Stop(ntm::Rule::InvalidParameter, "IRP@" + ntm::Hex(irp),
                  "the hub's cancel routine ran for a request it does not hold");
    }
    // The routine pointer is already cleared when a cancel routine runs. With pending still set,
    // Finish would take that as a sign that someone else owns the request and would leave it
    // uncompleted.
    t->pending = false;
    t->data.clear();
    t->actual = 0;
    FinishWith(t, STATUS_CANCELLED, USBD_STATUS_CANCELED);
}

// Puts the request into the held state, in which it can be cancelled. The request may already be
// finished on return, so a caller that goes on with it must check t->finished first.
NTSTATUS Pend(const std::shared_ptr<Transfer> &t)
{
    IoMarkIrpPending(t->irp);
    // These IRP fields belong to the driver that currently holds the request. Overwriting them
    // exposes a higher driver that expects its own values to survive there.
    for (PVOID &c : t->irp->Tail.Overlay.DriverContext)
        c = reinterpret_cast<PVOID>(kHeldIrpPoison);
    t->irp->Tail.Overlay.ListEntry.Flink = reinterpret_cast<PLIST_ENTRY>(kHeldIrpPoison);
    t->irp->Tail.Overlay.ListEntry.Blink = reinterpret_cast<PLIST_ENTRY>(kHeldIrpPoison);
    // Set before the cancel routine is installed, since Finish uses it to decide whether there is
    // a routine to take back.
    t->pending = true;
    IoSetCancelRoutine(t->irp, CancelTransferRoutine);
    // Covers a cancellation that came before the routine was set. Whoever gets the non-null
    // pointer back completes the request, so it ends exactly once.
    if (t->irp->Cancel && IoSetCancelRoutine(t->irp, nullptr) != nullptr) {
        t->pending = false;
        FinishWith(t, STATUS_CANCELLED, USBD_STATUS_CANCELED);
    }
    return STATUS_PENDING;
}

void Execute(const std::shared_ptr<Transfer> &t);

// The rules' delay is added to the bus time, and a moment already past becomes now. The event
// holds a shared pointer, so the transfer outlives a cancellation and Execute finds it finished.
void ScheduleAt(const std::shared_ptr<Transfer> &t, LONGLONG at)
{
    t->scheduled = true;
    ntm::ScheduleDeviceEvent(std::max(at + t->delay, ntm::Now()), [t] { Execute(t); });
}

/* When a request that goes on the wire or to the hub would end, from now. */
LONGLONG BusTime(const std::shared_ptr<Transfer> &t)
{
    Port::State *port = t->port;
    LONGLONG now = ntm::Now();
    switch (t->kind) {
    case Transfer::Kind::Control: {
        // A device that states no packet size for endpoint 0 is treated as having 8 bytes.
        size_t mps0 = port->device->Fields().maxPacketSize0 ? port->device->Fields().maxPacketSize0 : 8;
        // A control transfer is an 8-byte setup packet, the data stage if there is one, and an
        // empty status packet; without data the list is 8, 0.
        std::vector<size_t> packets{8};
        size_t dataLength = t->in ? t->requested : t->data.size();
        if (dataLength > 0) {
            for (size_t p : Bus::Packets(dataLength, mps0))
                packets.push_back(p);
        }
        packets.push_back(0);
        return port->bus.Reserve(now, packets);
    }
    case Transfer::Kind::Bulk:
        // An IN transfer reaches this only with a fault that spares it waiting for data, so its
        // data is empty. Other bulk IN transfers reserve their time in ScheduleInCompletion.
        return port->bus.Reserve(now, Bus::Packets(t->data.size(), t->pipe->maxPacket));
    case Transfer::Kind::Interrupt:
        return port->bus.NextPoll(now, t->pipe->interval);
    default:
        return now;
    }
}

void ApplyFault(const std::shared_ptr<Transfer> &t)
{
    const Fault &f = *t->fault;
    switch (f.kind) {
    case Fault::Kind::Stall:
        // A stall on a bulk or interrupt endpoint also halts it in the device, so later IN
        // transfers on that pipe stall too while the halt lasts. A control stall fails just the
        // one request.
        if ((t->kind == Transfer::Kind::Bulk || t->kind == Transfer::Kind::Interrupt) && t->port->device)
            t->port->device->Halt(t->endpoint);
        t->status = STATUS_UNSUCCESSFUL;
        t->usbd = USBD_STATUS_STALL_PID;
        break;
    case Fault::Kind::DeviceGone:
        t->status = StatusFromUsbd(USBD_STATUS_DEVICE_GONE);
        t->usbd = USBD_STATUS_DEVICE_GONE;
        break;
    case Fault::Kind::Status:
        t->status = f.status;
        t->usbd = f.usbdStatus;
        break;
    default:
        return;
    }
    t->data.clear();
    t->actual = 0;
}

/* The request reaches the device (its completion time has come). */
void Execute(const std::shared_ptr<Transfer> &t)
{
    // The event is not withdrawn when a transfer is cancelled, so it can arrive for one that has
    // already ended.
    if (t->finished)
        return;
    t->scheduled = false;
    Port::State *port = t->port;
    // Internal requests to the hub do not need the device and still run after it is unplugged.
    if (!port->connected && t->kind != Transfer::Kind::Ioctl) {
        FinishWith(t, StatusFromUsbd(USBD_STATUS_DEVICE_GONE), USBD_STATUS_DEVICE_GONE);
        return;
    }
    // These two kinds carry no final status. ShortPacket only limits the length in ServiceInPipes,
    // and NoAnswer works through Completion::Never, which ApplyRules sets.
    if (t->fault && t->fault->kind != Fault::Kind::ShortPacket && t->fault->kind != Fault::Kind::NoAnswer) {
        ApplyFault(t);
        Finish(t);
        return;
    }
    if (t->execute) {
        // The copy keeps the callable alive while it runs, even if it changes the transfer's own
        // member.
        std::function<void(Transfer &)> execute = t->execute;
        execute(*t);
    }
    // The callable may have finished the transfer itself, or turned it into one that stays
    // outstanding until cancelled.
    if (t->finished || t->completion == Completion::Never)
        return;
    Finish(t);
}

/* An IN transfer that has its data (or its stall) is given its completion. */
void ScheduleInCompletion(const std::shared_ptr<Transfer> &t)
{
    if (t->completion == Completion::Inline) {
        Execute(t);
        return;
    }
    LONGLONG at;
    Port::State *port = t->port;
    // A transfer that ended without a packet, for example by a stall, still takes one empty
    // packet's time on the bus.
    std::vector<size_t> packets = t->packets.empty() ? std::vector<size_t>{0} : t->packets;
    if (t->kind == Transfer::Kind::Interrupt) {
        at = ntm::Now();
        // An interrupt endpoint delivers one packet per poll, so a transfer of three packets ends
        // at the third poll from now.
        for (size_t i = 0; i < packets.size(); i++)
            at = port->bus.NextPoll(at, t->pipe->interval);
    } else {
        at = port->bus.Reserve(ntm::Now(), packets);
    }
    ScheduleAt(t, at);
}

}  // namespace

std::shared_ptr<Transfer> NewTransfer(Port::State *port, PIRP irp, PURB urb, Transfer::Kind kind, size_t log)
{
    auto t = std::make_shared<Transfer>();
    t->id = Hub().nextTransferId++;
    t->port = port;
    t->irp = irp;
    t->urb = urb;
    t->kind = kind;
    t->log = log;
    // Internal requests start out as completed within the call; ApplyRules can still change that
    // afterwards.
    if (kind == Transfer::Kind::Ioctl)
        t->completion = Completion::Inline;
    return t;
}

// All matching rules work together: delays add up, so 10 and 5 give 15, while the last rule that
// names a fault or a completion mode wins. This must run before Dispatch, which acts on the
// result.
void ApplyRules(Port::State *port, Transfer &t, const Match &what)
{
    for (Port::State::ActiveRule &r : port->rules) {
        if (!Matches(r.rule.match, what))
            continue;
        if (r.rule.count >= 0 && r.applied >= r.rule.count)
            continue;
        // Counts matches until the skip is used up. With skip 2 and count 1, only the third
        // matching request is affected. A rule that has used up its count was passed over above
        // and no longer counts.
        if (r.seen++ < r.rule.skip)
            continue;
        r.applied++;
        if (r.rule.fault)
            t.fault = r.rule.fault;
        if (r.rule.completion)
            t.completion = *r.rule.completion;
        t.delay += r.rule.delay;
    }
    // Placed after the loop so that a completion mode from another rule cannot bring an unanswered
    // request to its end.
    if (t.fault && t.fault->kind == Fault::Kind::NoAnswer)
        t.completion = Completion::Never;
}

namespace {

/* Whether a default-pipe request counts toward the control maximum: a URB of one of the control
 * request functions, not a raw control transfer nor the clear-stall a pipe reset makes, which a
 * serializer above passes on unserialized. */
bool CountsAsControlRequest(const Transfer &o)
{
    if (o.kind != Transfer::Kind::Control || o.urb == nullptr)
        return false;
    switch (o.urb->UrbHeader.Function) {
    case URB_FUNCTION_CONTROL_TRANSFER:
    case URB_FUNCTION_CONTROL_TRANSFER_EX:
    case URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL:
    case URB_FUNCTION_SYNC_CLEAR_STALL:
        return false;
    default:
        return true;
    }
}

/* Keeps the maxima of requests outstanding at once per pipe and on the default pipe. */
void NoteOutstanding(Port::State *port, const Transfer &t)
{
    // Dispatch has already put t on the list, so the counts include it. Transfers without a pipe
    // are left out of the per-pipe count.
    size_t onPipe = 0, control = 0;
    for (const auto &o : port->outstanding) {
        onPipe += o->pipe != nullptr && o->pipe == t.pipe ? 1 : 0;
        control += CountsAsControlRequest(*o) ? 1 : 0;
    }
    if (t.pipe != nullptr) {
        size_t &max = port->maxOutstanding[t.endpoint];
        max = std::max(max, onPipe);
    }
    port->maxControlOutstanding = std::max(port->maxControlOutstanding, control);
}

}  // namespace

// Takes over a prepared transfer and returns what the IRP's dispatch routine must return: the
// final status if it ended within the call, or STATUS_PENDING once Pend has marked it.
NTSTATUS Dispatch(const std::shared_ptr<Transfer> &t)
{
    Port::State *port = t->port;
    port->outstanding.push_back(t);
    NoteOutstanding(port, *t);
    // Only a bulk or interrupt IN transfer waits for packets. One with a fault other than
    // ShortPacket fails whatever the device sends, so it goes by time like an OUT transfer.
    bool waitsForData = t->in && (t->kind == Transfer::Kind::Bulk || t->kind == Transfer::Kind::Interrupt) &&
                        !(t->fault && t->fault->kind != Fault::Kind::ShortPacket);
    switch (t->completion) {
    case Completion::Held:
        t->held = true;
        return Pend(t);
    case Completion::Never:
        return Pend(t);
    case Completion::Inline:
        if (waitsForData) {
            t->pipe->waiting.push_back(t);
            ServiceInPipes(port);
            // Without enough data yet, the request becomes pending and a later ServiceInPipes
            // completes it. This also covers a call made while the pipes are being served, which
            // only asks for another round.
            if (!t->terminated)
                return Pend(t);
            NTSTATUS status;
            // ServiceInPipes leaves a terminated inline transfer that is not pending to this call,
            // so it is completed here, on the caller's stack, without being marked pending.
            Execute(t);
            status = t->status;
            return status;
        } else {
            Execute(t);
            // The transfer's own work can leave it open, in which case it is held like any other.
            if (!t->finished)
                return Pend(t);
            return t->status;
        }
    case Completion::Bus:
    default:
        break;
    }
    NTSTATUS result = Pend(t);
    // Pend has already completed the request if it was cancelled beforehand; queuing or scheduling
    // it now would bring back a finished transfer.
    if (t->finished)
        return result;
    if (waitsForData) {
        t->pipe->waiting.push_back(t);
        ServiceInPipes(port);
    } else {
        ScheduleAt(t, BusTime(t));
    }
    return result;
}

// Ends the transfer at most once, whichever of event, cancellation, removal or data gets here
// first. The URB, the IRP status and the log entry are all written before IoCompleteRequest,
// because afterwards the IRP and URB belong to the requester again.
void Finish(const std::shared_ptr<Transfer> &t)
{
    if (t->finished)
        return;
    PIRP irp = t->irp;
    if (t->pending) {
        if (IoSetCancelRoutine(irp, nullptr) == nullptr)
            return;   // its cancel routine owns it now
        t->pending = false;
    }
    // Marked and taken off the lists before completion, since the requester's completion routine
    // may submit the next request at once and must not meet this one there.
    t->finished = true;
    RemoveOutstanding(t->port, t.get());
    if (t->urb != nullptr) {
        t->urb->UrbHeader.Status = t->usbd;
        if (ULONG *length = TransferLengthField(t->urb))
            *length = t->actual;
    }
    irp->IoStatus.Status = t->status;
    if (t->urb != nullptr)
        irp->IoStatus.Information = 0;
    NoteCompletion(t->log, t->status, t->usbd, t->actual, t->in ? &t->data : nullptr);
    KIRQL old;
    // USB completions reach drivers at DISPATCH_LEVEL, so the level is raised even when the caller
    // runs lower, and restored afterwards.
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    KeLowerIrql(old);
}

void FinishWith(const std::shared_ptr<Transfer> &t, NTSTATUS status, LONG usbd)
{
    t->status = status;
    t->usbd = usbd;
    // A failed IN transfer reports no bytes; an OUT transfer keeps the count it has.
    if (!NT_SUCCESS(status) && t->in)
        t->actual = 0;
    Finish(t);
}

// For a request answered without a Transfer: it is on no list and has no cancel routine to take
// back. The URB's length and the IRP's Information stay as they are.
NTSTATUS CompleteNow(Port::State *port, PIRP irp, PURB urb, size_t log, NTSTATUS status, LONG usbd)
{
    (void)port;
    if (urb != nullptr)
        urb->UrbHeader.Status = usbd;
    irp->IoStatus.Status = status;
    NoteCompletion(log, status, usbd, 0, nullptr);
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    KeLowerIrql(old);
    return status;
}

// Moves the device's IN packets into the waiting transfers, pipe by pipe and in order of
// submission within a pipe. Called whenever data, a transfer or power may have arrived.
void ServiceInPipes(Port::State *port)
{
    // An inline completion inside the loop can submit a new transfer and come back here. Such a
    // nested call only sets the flag, and the outer call goes round again, so the queues are not
    // changed by two loops at once.
    if (port->servicing) {
        port->serviceAgain = true;
        return;
    }
    port->servicing = true;
    do {
        port->serviceAgain = false;
        // Waiting transfers stay queued while the device sleeps; ApplyDevicePower calls this again
        // on D0.
        if (!port->connected || port->device == nullptr || port->device->Suspended())
            break;
        Device &device = *port->device;
        for (size_t i = 0; i < port->pipes.size(); i++) {
            PipeRec *pipe = port->pipes[i].get();
            if (!pipe->open)
                continue;
            while (!pipe->waiting.empty()) {
                std::shared_ptr<Transfer> t = pipe->waiting.front();
                if (t->finished) {
                    pipe->waiting.pop_front();
                    continue;
                }
                if (!device.ActiveEndpoint(pipe->endpoint))
                    break;   // the device does not answer on an endpoint it does not have
                ULONG cap = t->requested;
                // A short-packet rule lowers the room: a request for 64 bytes with a rule length
                // of 10 is full after 10.
                if (t->fault && t->fault->kind == Fault::Kind::ShortPacket)
                    cap = std::min(cap, t->fault->length);
                if (device.Halted(pipe->endpoint)) {
                    t->data.clear();
                    // The stall is recorded as a fault so that Execute gives the final status
                    // through ApplyFault.
                    t->fault = Fault::Stall();
                    t->terminated = true;
                } else {
                    if (t->data.empty() && device.HasInPacket(pipe->endpoint))
                        t->data.reserve(std::min<size_t>(cap, kInReserveLimit));   /* one allocation for its packets */
                    while (!t->terminated && device.HasInPacket(pipe->endpoint)) {
                        const Bytes &packet = device.PeekInPacket(pipe->endpoint);
                        // With 64-byte packets and room for 100 bytes, the second full packet
                        // would make 128, so the transfer fails and its data is dropped.
                        if (packet.size() > pipe->maxPacket || t->data.size() + packet.size() > cap) {
                            /* More than the packet size or the buffer's room: babble. */
                            device.PopInPacket(pipe->endpoint);
                            t->data.clear();
                            t->fault = Fault::Fail(STATUS_UNSUCCESSFUL, USBD_STATUS_BABBLE_DETECTED);
                            t->terminated = true;
                            break;
                        }
                        desc::Append(t->data, packet);
                        t->packets.push_back(packet.size());
                        bool shortPacket = packet.size() < pipe->maxPacket;
                        device.PopInPacket(pipe->endpoint);
                        // A packet below the maximum size ends the transfer, an empty one
                        // included. With room for 128 and 64-byte packets, 64 and 10 end it at 74
                        // bytes, and 64 and 64 end it by filling it.
                        if (shortPacket || t->data.size() >= cap)
                            t->terminated = true;
                    }
                    // A request for no bytes ends even when the device has no packet ready.
                    if (!t->terminated && cap == 0)
                        t->terminated = true;
                }
                // The data gathered so far stays in the transfer for the next call. Those behind
                // it must wait, or packets would reach them out of order.
                if (!t->terminated)
                    break;
                pipe->waiting.pop_front();
                t->actual = (ULONG)t->data.size();
                // An inline transfer not yet pending still has its Dispatch call on the stack,
                // which completes it after this returns.
                if (!(t->completion == Completion::Inline && !t->pending))
                    ScheduleInCompletion(t);
            }
        }
    } while (port->serviceAgain);
    port->servicing = false;
}

void CancelPipeTransfers(Port::State *port, PipeRec *pipe, NTSTATUS status, LONG usbd)
{
    // Finishing a transfer removes it from port->outstanding, and completion routines may add new
    // ones, so the victims are collected first. Requests submitted meanwhile are not cancelled.
    std::vector<std::shared_ptr<Transfer>> victims;
    for (const auto &t : port->outstanding) {
        if (pipe == nullptr || t->pipe == pipe)
            victims.push_back(t);
    }
    for (const auto &t : victims)
        FinishWith(t, status, usbd);
}

void ReleaseHeldTransfers(Port::State *port)
{
    // Collected before any is released, in order of submission, so that the bus time is reserved
    // in that order too.
    std::vector<std::shared_ptr<Transfer>> held;
    for (const auto &t : port->outstanding) {
        if (t->held && !t->finished)
            held.push_back(t);
    }
    for (const auto &t : held) {
        t->held = false;
        // From here a released transfer runs like an ordinary one on the bus. It is already
        // pending, so only the waiting or scheduling half of Dispatch is repeated.
        t->completion = Completion::Bus;
        bool waitsForData = t->in && (t->kind == Transfer::Kind::Bulk || t->kind == Transfer::Kind::Interrupt) &&
                            !(t->fault && t->fault->kind != Fault::Kind::ShortPacket);
        if (waitsForData) {
            t->pipe->waiting.push_back(t);
        } else {
            ScheduleAt(t, BusTime(t));
        }
    }
    ServiceInPipes(port);
}

// The endpoint is ignored: every open pipe is looked at, and those without data are left as they
// are.
void Port::State::InReady(uint8_t) { ServiceInPipes(this); }

}  // namespace usbsim
