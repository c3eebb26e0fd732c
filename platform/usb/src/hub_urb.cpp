/*
 * IOCTL_INTERNAL_USB_SUBMIT_URB at the hub PDO: each URB function is validated as the
 * USB stack validates it (failures complete inside IoCallDriver with the IRP status and
 * the USBD status in the URB header), turned into its setup packet or pipe transfer, and
 * played against the device at its completion time. Configuration and interface
 * selection fill the interface and pipe records from the descriptor the caller passed.
 */
#include "urb_handlers.h"
#include "internal.h"

#include <ntmodel/model.h>

#include <algorithm>
#include <cstring>

namespace usbsim {

namespace {

// These are bRequest values for the setup packets built below. kGetDescriptor is also compared in
// DispatchControl to decide whether wValue carries a descriptor type.
constexpr uint8_t kSetConfiguration = 0x09;
constexpr uint8_t kSetInterface = 0x0B;
constexpr uint8_t kGetDescriptor = 0x06;
constexpr uint8_t kSetDescriptor = 0x07;
constexpr uint8_t kClearFeature = 0x01;
constexpr uint8_t kSetFeature = 0x03;
constexpr uint8_t kGetStatus = 0x00;
constexpr uint8_t kGetConfiguration = 0x08;
constexpr uint8_t kGetInterface = 0x0A;
constexpr USHORT kEndpointHalt = 0;
// UrbPipeRequest demands the full structure size, except when ntm::OsVersionCode() is 1, where the
// shorter length of 32 is enough.
constexpr USHORT kPipeRequestLength = sizeof(struct _URB_PIPE_REQUEST);
constexpr USHORT kLegacyPipeRequestLength = 32;
// The characters are packed lowest byte first, so the value reads as the quoted text in
// little-endian memory: 0x43 'C', 0x4F 'O', 0x4E 'N', 0x46 'F'.
constexpr ULONG kConfMagic = 0x464E4F43;   // "CONF"
constexpr ULONG kXfacMagic = 0x43414658;   // "XFAC"

// The IRP status is derived from the USBD code, so a caller names one reason and the two results
// cannot drift apart. The request completes at once and no transfer is created for it.
NTSTATUS Refuse(Port::State *port, PIRP irp, PURB urb, size_t log, LONG usbd)
{
    return CompleteNow(port, irp, urb, log, StatusFromUsbd(usbd), usbd);
}

/* The data buffer of a transfer-type URB: its TransferBuffer, or what its MDL maps. */
PUCHAR BufferOf(PVOID buffer, PMDL mdl)
{
    // A direct buffer wins when both are given; the MDL is consulted only when TransferBuffer is
    // null.
    if (buffer != nullptr)
        return static_cast<PUCHAR>(buffer);
    // The mapping can itself yield null, so callers test the returned pointer and not the MDL.
    if (mdl != nullptr)
        return static_cast<PUCHAR>(MmGetSystemAddressForMdlSafe(mdl, NormalPagePriority));
    // Null is acceptable for a transfer without data. Callers with a variable length refuse it
    // only when the length is above zero, while those that need a fixed one or two bytes refuse it
    // outright.
    return nullptr;
}

// The result is ORed into the low bits of bmRequestType by the handlers. Each recipient's
// functions must be listed here, because anything unlisted, including the functions addressed to
// OTHER, falls through to kRecipientOther.
uint8_t RecipientOf(USHORT function)
{
    switch (function) {
    case URB_FUNCTION_SET_FEATURE_TO_DEVICE:
    case URB_FUNCTION_CLEAR_FEATURE_TO_DEVICE:
    case URB_FUNCTION_GET_STATUS_FROM_DEVICE:
    case URB_FUNCTION_VENDOR_DEVICE:
    case URB_FUNCTION_CLASS_DEVICE:
    case URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE:
    case URB_FUNCTION_SET_DESCRIPTOR_TO_DEVICE:
        return kRecipientDevice;
    case URB_FUNCTION_SET_FEATURE_TO_INTERFACE:
    case URB_FUNCTION_CLEAR_FEATURE_TO_INTERFACE:
    case URB_FUNCTION_GET_STATUS_FROM_INTERFACE:
    case URB_FUNCTION_VENDOR_INTERFACE:
    case URB_FUNCTION_CLASS_INTERFACE:
    case URB_FUNCTION_GET_DESCRIPTOR_FROM_INTERFACE:
    case URB_FUNCTION_SET_DESCRIPTOR_TO_INTERFACE:
        return kRecipientInterface;
    case URB_FUNCTION_SET_FEATURE_TO_ENDPOINT:
    case URB_FUNCTION_CLEAR_FEATURE_TO_ENDPOINT:
    case URB_FUNCTION_GET_STATUS_FROM_ENDPOINT:
    case URB_FUNCTION_VENDOR_ENDPOINT:
    case URB_FUNCTION_CLASS_ENDPOINT:
    case URB_FUNCTION_GET_DESCRIPTOR_FROM_ENDPOINT:
    case URB_FUNCTION_SET_DESCRIPTOR_TO_ENDPOINT:
        return kRecipientEndpoint;
    default:
        return kRecipientOther;
    }
}

/* Plays a control request against the device: IN data goes to the buffer, a stall
 * fails it, no answer leaves it outstanding. */
void RunControl(Transfer &t)
{
    Device &device = *t.port->device;
    // cap bounds the data stage in both directions. With 64 bytes requested and a short-packet
    // fault of 8, cap is 8; a fault length of 100 leaves it at 64.
    ULONG cap = t.requested;
    if (t.fault && t.fault->kind == Fault::Kind::ShortPacket)
        cap = std::min(cap, t.fault->length);
    // The payload is cut in a copy, so t.data still holds everything the caller sent after the
    // device has seen only the shortened part.
    Bytes out = t.data;
    if (!t.in && out.size() > cap)
        out.resize(cap);
    ControlAnswer answer = device.HandleControl(t.setup, out);
    switch (answer.kind) {
    case ControlAnswer::Kind::Stall:
        // The failing status also keeps the follow-up step of DispatchControl from running, so a
        // stalled selection leaves the port's pipes and configuration as they were.
        t.status = STATUS_UNSUCCESSFUL;
        t.usbd = USBD_STATUS_STALL_PID;
        t.actual = 0;
        t.data.clear();
        return;
    case ControlAnswer::Kind::NoAnswer:
        // Status, USBD code and length are left untouched here, so DispatchControl has to look at
        // completion before it trusts the status.
        t.completion = Completion::Never;
        return;
    case ControlAnswer::Kind::Ack:
        break;
    }
    if (t.in) {
        // An answer longer than the request is truncated and a shorter one is still a success. An
        // 18-byte descriptor read with a length of 8 gives n = 8; read with 255 it gives 18.
        size_t n = std::min<size_t>(answer.data.size(), cap);
        t.data.assign(answer.data.begin(), answer.data.begin() + (long)n);
        if (n > 0 && t.buffer != nullptr)
            memcpy(t.buffer, t.data.data(), n);
        t.actual = (ULONG)n;
    } else {
        // For OUT this counts the bytes handed to the device, after any cut by the fault.
        t.actual = (ULONG)out.size();
    }
    t.status = STATUS_SUCCESS;
    t.usbd = USBD_STATUS_SUCCESS;
}

/* A control request of a URB: logged with its setup packet, ruled, dispatched. */
NTSTATUS DispatchControl(Port::State *port, PIRP irp, PURB urb, size_t log, const SetupPacket &setup, PUCHAR buffer,
                         ULONG length, std::function<void(Transfer &)> after = nullptr)
{
    // The handlers that send a setup packet end here. They have checked the buffer by now, so a
    // nonzero length comes with a usable pointer.
    auto t = NewTransfer(port, irp, urb, Transfer::Kind::Control, log);
    t->hasSetup = true;
    t->setup = setup;
    t->in = setup.DeviceToHost();
    t->buffer = buffer;
    t->requested = length;
    // OUT data is copied at submission because the request is played later; changes the caller
    // makes to its buffer in the meantime do not reach the device.
    if (!t->in && buffer != nullptr && length > 0)
        t->data.assign(buffer, buffer + length);
    LogEntry &e = LogAt(log);
    e.hasSetup = true;
    e.setup = setup;
    e.requestedLength = length;
    e.buffer = buffer;
    if (!t->in)
        NoteOutData(e, t->data);
    // The follow-up applies the request's effect on the port, and only once the device has
    // acknowledged it. Closing old pipes or opening new ones therefore belongs in after, not in
    // the handler body.
    t->execute = [after](Transfer &x) {
        RunControl(x);
        if (after && x.completion != Completion::Never && NT_SUCCESS(x.status))
            after(x);
    };
    Match what;
    what.function = urb->UrbHeader.Function;
    what.request = setup.bRequest;
    // For endpoint requests the low byte of wIndex is the endpoint address with its direction bit,
    // so 0x0081 matches endpoint 0x81. Other recipients use -1, since their wIndex does not name
    // an endpoint.
    what.endpoint = setup.Recipient() == kRecipientEndpoint ? (setup.wIndex & 0xFF) : -1;
    // The type sits in the high byte of wValue: 0x0302 gives 3. Vendor and class requests may
    // reuse the same bRequest with another meaning, so they are left out.
    if (setup.bRequest == kGetDescriptor && setup.Type() == kRequestTypeStandard)
        what.descriptorType = setup.wValue >> 8;
    // Rules see a completely filled transfer and must be applied before Dispatch takes it over.
    ApplyRules(port, *t, what);
    return Dispatch(t);
}

NTSTATUS DispatchHost(Port::State *port, PIRP irp, PURB urb, size_t log, PipeRec *pipeForMatch,
                      std::function<void(Transfer &)> execute)
{
    auto t = NewTransfer(port, irp, urb, Transfer::Kind::Host, log);
    t->execute = std::move(execute);
    Match what;
    what.function = urb->UrbHeader.Function;
    if (pipeForMatch != nullptr)
        what.endpoint = pipeForMatch->endpoint;
    ApplyRules(port, *t, what);
    return Dispatch(t);
}

PipeRec *FindPipe(Port::State *port, PVOID handle)
{
    // The handle is only compared with the addresses of known records and never dereferenced, so a
    // garbage value simply yields null. Closing a pipe clears open but keeps its record in the
    // list, which is why a match on the address alone is not enough.
    for (const auto &p : port->pipes) {
        if (p.get() == handle && p->open)
            return p.get();
    }
    return nullptr;
}

/* The interface descriptor (number, alternate) inside cfg, or -1; its endpoints follow. */
long FindInterface(const Bytes &cfg, uint8_t number, uint8_t alternate)
{
    // The walk is bounded by the smaller of the bytes present and the total length stated in the
    // header. An empty cfg gives 0, so the loop never starts and the result is -1.
    size_t total = std::min<size_t>(cfg.size(), desc::Word(cfg, 2));
    // The walk starts behind the configuration descriptor, whose own length is its first byte.
    // Requiring pos + 2 <= total keeps the length and type bytes readable.
    for (size_t pos = cfg.empty() ? 0 : cfg[0]; pos + 2 <= total;) {
        uint8_t length = cfg[pos];
        // A length of 0 would keep the loop at the same place forever, and one that runs past
        // total would let later reads leave the descriptor.
        if (length < 2 || pos + length > total)
            break;
        // The minimum of 9 bytes lets callers read the endpoint count and the class bytes at pos +
        // 4 to pos + 7 without checking again.
        if (cfg[pos + 1] == desc::kInterface && length >= 9 && cfg[pos + 2] == number && cfg[pos + 3] == alternate)
            return (long)pos;
        pos += length;
    }
    return -1;
}

/* The endpoint descriptors of the interface descriptor at pos, up to its bNumEndpoints. */
std::vector<EndpointInfo> InterfaceEndpoints(const Bytes &cfg, size_t pos)
{
    // pos must be a successful result of FindInterface, because the fields of the interface
    // descriptor are read without a bounds check.
    std::vector<EndpointInfo> out;
    uint8_t count = cfg[pos + 4];
    size_t total = std::min<size_t>(cfg.size(), desc::Word(cfg, 2));
    for (size_t p = pos + cfg[pos]; p + 2 <= total && out.size() < count;) {
        uint8_t length = cfg[p];
        // The next interface descriptor ends the list even if fewer endpoints were found than
        // announced, so the returned size, not bNumEndpoints, is the count to use.
        if (length < 2 || p + length > total || cfg[p + 1] == desc::kInterface)
            break;
        // Other descriptors between the endpoints, such as class-specific ones, are stepped over
        // and do not use up the count.
        if (cfg[p + 1] == desc::kEndpoint && length >= 7) {
            EndpointInfo e;
            e.address = cfg[p + 2];
            e.attributes = cfg[p + 3];
            // Only the low 11 bits are the packet size; the bits above them are dropped. A raw
            // value of 0x1400 gives 0x400, which is 1024.
            e.maxPacketSize = (uint16_t)((cfg[p + 4] | cfg[p + 5] << 8) & 0x7FF);
            e.interval = cfg[p + 6];
            e.interfaceNumber = cfg[pos + 2];
            e.alternate = cfg[pos + 3];
            out.push_back(e);
        }
        p += length;
    }
    return out;
}

// Matching is by interface number alone, so pipes of whichever alternate setting is open are
// closed. Outstanding transfers are cancelled before the pipe is marked closed.
void CloseInterfacePipes(Port::State *port, uint8_t number)
{
    for (const auto &p : port->pipes) {
        if (p->open && p->interfaceNumber == number) {
            CancelPipeTransfers(port, p.get(), STATUS_CANCELLED, USBD_STATUS_CANCELED);
            p->open = false;
        }
    }
    for (const auto &i : port->interfaces) {
        if (i->number == number)
            i->open = false;
    }
}

/* Fills one interface record from the selected descriptor and opens its pipes. */
void OpenInterface(Port::State *port, const Bytes &cfg, PUSBD_INTERFACE_INFORMATION info)
{
    // The interface and alternate must exist in cfg, since pos is used as an index right away. The
    // selecting handlers look the pair up before they dispatch.
    long pos = FindInterface(cfg, info->InterfaceNumber, info->AlternateSetting);
    auto rec = std::make_unique<InterfaceRec>();
    rec->number = info->InterfaceNumber;
    rec->alternate = info->AlternateSetting;
    info->Class = cfg[pos + 5];
    info->SubClass = cfg[pos + 6];
    info->Protocol = cfg[pos + 7];
    // The handle is the address of the heap record. Moving the unique_ptr into port->interfaces
    // below does not move the record, so the handle stays valid.
    info->InterfaceHandle = rec.get();
    std::vector<EndpointInfo> endpoints = InterfaceEndpoints(cfg, (size_t)pos);
    // The caller's count is overwritten with the number found in the descriptor. The record must
    // have room for that many Pipes entries, which the handlers check through its Length.
    info->NumberOfPipes = (ULONG)endpoints.size();
    for (size_t i = 0; i < endpoints.size(); i++) {
        const EndpointInfo &e = endpoints[i];
        auto pipe = std::make_unique<PipeRec>();
        pipe->endpoint = e.address;
        pipe->type = e.Type();
        pipe->maxPacket = e.maxPacketSize;
        pipe->interval = e.interval;
        pipe->interfaceNumber = e.interfaceNumber;
        pipe->alternate = e.alternate;
        USBD_PIPE_INFORMATION &p = info->Pipes[i];
        // MaximumTransferSize is an input here and is only ever lowered. With a cap of 4096, a
        // caller's 65536 becomes 4096 and 1024 stays; a missing or zero cap changes nothing.
        // UrbBulkOrInterrupt later enforces the resulting value.
        auto cap = port->transferCaps.find(e.address);
        if (cap != port->transferCaps.end() && cap->second != 0 && p.MaximumTransferSize > cap->second)
            p.MaximumTransferSize = cap->second;
        pipe->maxTransfer = p.MaximumTransferSize;
        p.MaximumPacketSize = e.maxPacketSize;
        p.EndpointAddress = e.address;
        p.Interval = e.interval;
        p.PipeType = (USBD_PIPE_TYPE)e.Type();
        // FindPipe recognises this address when the caller sends it back in a later URB.
        p.PipeHandle = pipe.get();
        port->pipes.push_back(std::move(pipe));
    }
    // There is one entry per interface number, so a later selection replaces the earlier
    // alternate.
    port->alternates[rec->number] = rec->alternate;
    port->interfaces.push_back(std::move(rec));
}

// The assignment destroys the previous record, so a port has one configuration handle at a time.
// words[2] carries the address of xfac, which links the two tagged blocks.
ConfigHandleRec *NewConfigHandle(Port::State *port)
{
    port->configHandle = std::make_unique<ConfigHandleRec>();
    ConfigHandleRec *h = port->configHandle.get();
    h->words[0] = kConfMagic;
    h->words[2] = (uint64_t)(uintptr_t)h->xfac;
    h->xfac[0] = kXfacMagic;
    reinterpret_cast<uint8_t *>(h->xfac)[12] = 1;
    return h;
}

}  // namespace

// Closes everything on the port but leaves configuration, configurationValue and configHandle
// alone; a caller that unconfigures the device has to reset those itself.
void ClosePipes(Port::State *port)
{
    for (const auto &p : port->pipes) {
        if (p->open) {
            CancelPipeTransfers(port, p.get(), STATUS_CANCELLED, USBD_STATUS_CANCELED);
            p->open = false;
        }
    }
    for (const auto &i : port->interfaces)
        i->open = false;
    port->alternates.clear();
}

NTSTATUS SubmitUrb(Port::State *port, PIRP irp, PURB urb)
{
    // The entry is made before any check, so refused and null URBs appear in the log too.
    size_t log = AddLog(port, EntryKind::Urb, irp);
    if (urb == nullptr)
        return CompleteNow(port, irp, nullptr, log, STATUS_INVALID_PARAMETER, 0);
    LogEntry &e = LogAt(log);
    e.function = urb->UrbHeader.Function;
    e.urbLength = urb->UrbHeader.Length;
    // The lookup comes before the device state checks so that the IRQL requirement is enforced
    // even when the device is gone. A null entry is refused only further down, so a missing device
    // takes precedence over an unknown function.
    const UrbFunctionEntry *entry = FindUrbFunction(urb->UrbHeader.Function);
    if (entry != nullptr && entry->passiveOnly)
        ntm::RequireIrqlAtMost(PASSIVE_LEVEL, entry->name);
    // This IRP status is given explicitly, while a device that is merely disconnected gets the one
    // derived from the same USBD code.
    if (port->pdoRemoved)
        return CompleteNow(port, irp, urb, log, STATUS_NO_SUCH_DEVICE, USBD_STATUS_DEVICE_GONE);
    if (!port->connected)
        return Refuse(port, irp, urb, log, USBD_STATUS_DEVICE_GONE);
    if (entry == nullptr)
        return Refuse(port, irp, urb, log, USBD_STATUS_INVALID_URB_FUNCTION);
    // This covers the fixed part of the URB, so handlers may read those fields. Those with
    // variable parts, such as interface lists, check the rest themselves.
    if (urb->UrbHeader.Length < entry->minimumLength)
        return Refuse(port, irp, urb, log, USBD_STATUS_INVALID_PARAMETER);
    // The header reads as pending from here until completion; a handler that refuses the URB
    // replaces the value at once.
    urb->UrbHeader.Status = USBD_STATUS_PENDING;
    return entry->handler(port, irp, urb, log);
}

// A function listed in the table with this handler reports NOT_SUPPORTED, whereas one absent from
// the table gets INVALID_URB_FUNCTION in SubmitUrb.
NTSTATUS UrbNotSupported(Port::State *port, PIRP irp, PURB urb, size_t log)
{
    return Refuse(port, irp, urb, log, USBD_STATUS_NOT_SUPPORTED);
}

// Works in two phases: the whole interface list is validated at submission, and port state changes
// only in the callback after the device accepts the request. A refusal halfway through the list
// therefore leaves the current configuration intact.
NTSTATUS UrbSelectConfiguration(Port::State *port, PIRP irp, PURB urb, size_t log)
{
    struct _URB_SELECT_CONFIGURATION &sc = urb->UrbSelectConfiguration;
    // A null descriptor means unconfigure: configuration value 0 is sent, and on success pipes,
    // stored configuration and handle are all dropped.
    if (sc.ConfigurationDescriptor == nullptr) {
        SetupPacket setup{0x00, kSetConfiguration, 0, 0, 0};
        return DispatchControl(port, irp, urb, log, setup, nullptr, 0, [](Transfer &t) {
            ClosePipes(t.port);
            t.port->configurationValue = 0;
            t.port->configuration.clear();
            t.port->configHandle.reset();
            t.urb->UrbSelectConfiguration.ConfigurationHandle = nullptr;
        });
    }
    const uint8_t *raw = reinterpret_cast<const uint8_t *>(sc.ConfigurationDescriptor);
    // The total length is little-endian: bytes 0x20 0x00 give 32. Requiring at least 9 makes
    // cfg[4] and cfg[5] readable below.
    USHORT total = (USHORT)(raw[2] | raw[3] << 8);
    if (raw[0] < 9 || raw[1] != desc::kConfiguration || total < 9)
        return Refuse(port, irp, urb, log, USBD_STATUS_INAVLID_CONFIGURATION_DESCRIPTOR);
    // The copy spans the total length stated in the header, so the caller must supply that many
    // bytes. The callback uses the copy and does not depend on the caller's descriptor staying
    // around.
    Bytes cfg(raw, raw + total);
    LogAt(log).configuration = cfg;
    // real is the device's own descriptor with the same configuration value. If none matches it
    // stays empty, and each interface lookup in it then fails unless acceptUnknownInterfaces is
    // set.
    Bytes real;
    for (size_t i = 0; i < port->device->ConfigurationCount(); i++) {
        Bytes c = port->device->ConfigurationDescriptor(i);
        if (c.size() > 5 && c[5] == cfg[5])
            real = c;
    }
    PUCHAR end = reinterpret_cast<PUCHAR>(urb) + urb->UrbHeader.Length;
    PUCHAR cursor = reinterpret_cast<PUCHAR>(&sc.Interface);
    // One record is expected per interface announced in cfg[4]. Records vary in size, so the
    // cursor moves by each record's own Length.
    for (uint8_t i = 0; i < cfg[4]; i++) {
        auto *info = reinterpret_cast<PUSBD_INTERFACE_INFORMATION>(cursor);
        // The order of the tests matters: the fixed part must lie inside the URB before Length is
        // read, and Length must cover the fixed part before it is used to find the record's end.
        if (cursor + offsetof(USBD_INTERFACE_INFORMATION, Pipes) > end || info->Length < offsetof(USBD_INTERFACE_INFORMATION, Pipes) ||
            cursor + info->Length > end)
            return Refuse(port, irp, urb, log, USBD_STATUS_INVALID_PARAMETER);
        LogAt(log).interfaces.push_back(
            SelectedInterface{info->InterfaceNumber, info->AlternateSetting, info->Length, info->NumberOfPipes});
        long pos = FindInterface(cfg, info->InterfaceNumber, info->AlternateSetting);
        if (pos < 0)
            return Refuse(port, irp, urb, log, USBD_STATUS_INTERFACE_NOT_FOUND);
        if (!port->acceptUnknownInterfaces && FindInterface(real, info->InterfaceNumber, info->AlternateSetting) < 0)
            return Refuse(port, irp, urb, log, USBD_STATUS_INTERFACE_NOT_FOUND);
        // OpenInterface writes one Pipes entry per endpoint, so the record must be large enough
        // for the number in the descriptor, not for the number the caller claims.
        if (info->Length < GET_USBD_INTERFACE_SIZE(InterfaceEndpoints(cfg, (size_t)pos).size()))
            return Refuse(port, irp, urb, log, USBD_STATUS_BUFFER_TOO_SMALL);
        cursor += info->Length;
    }
    SetupPacket setup{0x00, kSetConfiguration, cfg[5], 0, 0};
    return DispatchControl(port, irp, urb, log, setup, nullptr, 0, [cfg](Transfer &t) {
        Port::State *p = t.port;
        // Old pipes go first. ClosePipes closes every open pipe, so running it after OpenInterface
        // would close the new ones as well.
        ClosePipes(p);
        p->configuration = cfg;
        p->configurationValue = cfg[5];
        struct _URB_SELECT_CONFIGURATION &s = t.urb->UrbSelectConfiguration;
        PUCHAR c = reinterpret_cast<PUCHAR>(&s.Interface);
        for (uint8_t i = 0; i < cfg[4]; i++) {
            auto *info = reinterpret_cast<PUSBD_INTERFACE_INFORMATION>(c);
            // Alternate 0 is in effect after SET_CONFIGURATION, so only other settings need a
            // SET_INTERFACE. It goes straight to the device and has no transfer of its own.
            if (info->AlternateSetting != 0) {
                SetupPacket select{0x01, kSetInterface, info->AlternateSetting, info->InterfaceNumber, 0};
                p->device->HandleControl(select, Bytes());
            }
            OpenInterface(p, cfg, info);
            c += info->Length;
        }
        s.ConfigurationHandle = NewConfigHandle(p);
    });
}

NTSTATUS UrbSelectInterface(Port::State *port, PIRP irp, PURB urb, size_t log)
{
    struct _URB_SELECT_INTERFACE &si = urb->UrbSelectInterface;
    LogAt(log).configurationHandle = si.ConfigurationHandle;
    // A configuration must be selected, and the handle must be the current one; after
    // unconfiguring there is none, so each request is refused.
    if (port->configHandle == nullptr || si.ConfigurationHandle != port->configHandle.get())
        return Refuse(port, irp, urb, log, USBD_STATUS_INVALID_PARAMETER);
    long pos = FindInterface(port->configuration, si.Interface.InterfaceNumber, si.Interface.AlternateSetting);
    if (pos < 0)
        return Refuse(port, irp, urb, log, USBD_STATUS_INTERFACE_NOT_FOUND);
    size_t pipes = InterfaceEndpoints(port->configuration, (size_t)pos).size();
    // Both lengths must cover the pipe entries: the record's own Length and the URB that encloses
    // it.
    if (si.Interface.Length < GET_USBD_INTERFACE_SIZE(pipes) ||
        urb->UrbHeader.Length < offsetof(struct _URB_SELECT_INTERFACE, Interface) + GET_USBD_INTERFACE_SIZE(pipes))
        return Refuse(port, irp, urb, log, USBD_STATUS_BUFFER_TOO_SMALL);
    SetupPacket setup{0x01, kSetInterface, si.Interface.AlternateSetting, si.Interface.InterfaceNumber, 0};
    return DispatchControl(port, irp, urb, log, setup, nullptr, 0, [](Transfer &t) {
        PUSBD_INTERFACE_INFORMATION info = &t.urb->UrbSelectInterface.Interface;
        // Closing must precede opening, because it matches by interface number and would otherwise
        // catch the new pipes too. Other interfaces and the configuration handle are unaffected.
        CloseInterfacePipes(t.port, info->InterfaceNumber);
        OpenInterface(t.port, t.port->configuration, info);
    });
}

NTSTATUS UrbPipeRequest(Port::State *port, PIRP irp, PURB urb, size_t log)
{
    USHORT function = urb->UrbHeader.Function;
    USHORT minimum = ntm::OsVersionCode() == 1 ? kLegacyPipeRequestLength : kPipeRequestLength;
    if (urb->UrbHeader.Length < minimum)
        return Refuse(port, irp, urb, log, USBD_STATUS_INVALID_PARAMETER);
    PipeRec *pipe = FindPipe(port, urb->UrbPipeRequest.PipeHandle);
    LogEntry &e = LogAt(log);
    e.pipeHandle = urb->UrbPipeRequest.PipeHandle;
    if (pipe == nullptr)
        return Refuse(port, irp, urb, log, USBD_STATUS_INVALID_PIPE_HANDLE);
    e.endpoint = pipe->endpoint;
    switch (function) {
    case URB_FUNCTION_ABORT_PIPE:
        // The abort completes successfully itself; it is the pipe's outstanding transfers that end
        // as cancelled. The pipe stays open for new ones.
        return DispatchHost(port, irp, urb, log, pipe, [pipe](Transfer &t) {
            CancelPipeTransfers(t.port, pipe, STATUS_CANCELLED, USBD_STATUS_CANCELED);
            t.status = STATUS_SUCCESS;
            t.usbd = USBD_STATUS_SUCCESS;
        });
    // Nothing is sent to the device here, so a halt on its endpoint is not cleared by this
    // function.
    case URB_FUNCTION_SYNC_RESET_PIPE:
        return DispatchHost(port, irp, urb, log, pipe, [](Transfer &t) {
            t.status = STATUS_SUCCESS;
            t.usbd = USBD_STATUS_SUCCESS;
        });
    // The remaining pipe functions clear the endpoint halt on the device with a real control
    // request, so rules and stalls apply to it as to any other.
    default: {
        SetupPacket setup{0x02, kClearFeature, kEndpointHalt, pipe->endpoint, 0};
        return DispatchControl(port, irp, urb, log, setup, nullptr, 0,
                               [](Transfer &t) { ServiceInPipes(t.port); });
    }
    }
}

NTSTATUS UrbControlTransfer(Port::State *port, PIRP irp, PURB urb, size_t log)
{
    struct _URB_CONTROL_TRANSFER &ct = urb->UrbControlTransfer;
    // Only the default control pipe is served, chosen by a null handle or by the flag. With the
    // flag set, the handle value is ignored.
    bool defaultPipe = ct.PipeHandle == nullptr || (ct.TransferFlags & USBD_DEFAULT_PIPE_TRANSFER);
    if (!defaultPipe)
        return Refuse(port, irp, urb, log, USBD_STATUS_INVALID_PIPE_HANDLE);
    SetupPacket setup;
    setup.bmRequestType = ct.SetupPacket[0];
    setup.bRequest = ct.SetupPacket[1];
    // The 16-bit setup fields are little-endian: bytes 0x00 0x01 give 0x0100.
    setup.wValue = (uint16_t)(ct.SetupPacket[2] | ct.SetupPacket[3] << 8);
    setup.wIndex = (uint16_t)(ct.SetupPacket[4] | ct.SetupPacket[5] << 8);
    setup.wLength = (uint16_t)(ct.SetupPacket[6] | ct.SetupPacket[7] << 8);
    PUCHAR buffer = BufferOf(ct.TransferBuffer, ct.TransferBufferMDL);
    // The data stage is limited by both lengths: a 255-byte buffer with wLength 18 transfers at
    // most 18. Direction is later taken from bmRequestType, not from TransferFlags.
    ULONG length = std::min<ULONG>(ct.TransferBufferLength, setup.wLength);
    if (length > 0 && buffer == nullptr)
        return Refuse(port, irp, urb, log, USBD_STATUS_INVALID_PARAMETER);
    LogAt(log).transferFlags = ct.TransferFlags;
    return DispatchControl(port, irp, urb, log, setup, buffer, length);
}

NTSTATUS UrbBulkOrInterrupt(Port::State *port, PIRP irp, PURB urb, size_t log)
{
    struct _URB_BULK_OR_INTERRUPT_TRANSFER &bt = urb->UrbBulkOrInterruptTransfer;
    LogEntry &e = LogAt(log);
    e.pipeHandle = bt.PipeHandle;
    e.transferFlags = bt.TransferFlags;
    e.requestedLength = bt.TransferBufferLength;
    PipeRec *pipe = FindPipe(port, bt.PipeHandle);
    if (pipe == nullptr)
        return Refuse(port, irp, urb, log, USBD_STATUS_INVALID_PIPE_HANDLE);
    e.endpoint = pipe->endpoint;
    if (pipe->type != desc::kBulk && pipe->type != desc::kInterrupt)
        return Refuse(port, irp, urb, log, USBD_STATUS_INVALID_PIPE_HANDLE);
    PUCHAR buffer = BufferOf(bt.TransferBuffer, bt.TransferBufferMDL);
    ULONG length = bt.TransferBufferLength;
    e.buffer = buffer;
    // A maxTransfer of 0 or USBD_DEFAULT_MAXIMUM_TRANSFER_SIZE means no limit. Otherwise a length
    // equal to the limit passes and one byte more is refused.
    if ((length > 0 && buffer == nullptr) ||
        (pipe->maxTransfer != USBD_DEFAULT_MAXIMUM_TRANSFER_SIZE && pipe->maxTransfer != 0 && length > pipe->maxTransfer))
        return Refuse(port, irp, urb, log, USBD_STATUS_INVALID_PARAMETER);
    auto t = NewTransfer(port, irp, urb, pipe->type == desc::kBulk ? Transfer::Kind::Bulk : Transfer::Kind::Interrupt, log);
    t->pipe = pipe;
    t->endpoint = pipe->endpoint;
    // Bit 7 of the endpoint address decides the direction, so 0x81 is IN and 0x01 is OUT;
    // TransferFlags is only logged.
    t->in = (pipe->endpoint & 0x80) != 0;
    t->buffer = buffer;
    t->requested = length;
    if (!t->in) {
        t->data.assign(buffer, buffer + length);
        NoteOutData(e, t->data);
        t->execute = [](Transfer &x) {
            Device &device = *x.port->device;
            /* A short-packet fault delivers only its length; otherwise the data as it was sent. */
            const bool cut = x.fault && x.fault->kind == Fault::Kind::ShortPacket && x.data.size() > x.fault->length;
            Bytes shortened;
            if (cut)
                shortened.assign(x.data.begin(), x.data.begin() + x.fault->length);
            const Bytes &out = cut ? shortened : x.data;
            // An endpoint that is not active reports no response, while an active one that rejects
            // the data reports a stall. Both finish with an actual length of 0.
            if (!device.ActiveEndpoint(x.endpoint)) {
                x.status = StatusFromUsbd(USBD_STATUS_DEV_NOT_RESPONDING);
                x.usbd = USBD_STATUS_DEV_NOT_RESPONDING;
                x.actual = 0;
                return;
            }
            if (!device.DeliverOut(x.endpoint, out)) {
                x.status = STATUS_UNSUCCESSFUL;
                x.usbd = USBD_STATUS_STALL_PID;
                x.actual = 0;
                return;
            }
            x.status = STATUS_SUCCESS;
            x.usbd = USBD_STATUS_SUCCESS;
            x.actual = (ULONG)out.size();
        };
    } else {
        // x.data must already hold the received bytes when this runs. The copy uses its full size,
        // so whatever fills it has to stay within x.requested.
        t->execute = [](Transfer &x) {
            if (!x.data.empty() && x.buffer != nullptr)
                memcpy(x.buffer, x.data.data(), x.data.size());
            x.actual = (ULONG)x.data.size();
            x.status = STATUS_SUCCESS;
            x.usbd = USBD_STATUS_SUCCESS;
        };
    }
    Match what;
    what.function = URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER;
    what.endpoint = pipe->endpoint;
    ApplyRules(port, *t, what);
    return Dispatch(t);
}

NTSTATUS UrbDescriptor(Port::State *port, PIRP irp, PURB urb, size_t log)
{
    struct _URB_CONTROL_DESCRIPTOR_REQUEST &dr = urb->UrbControlDescriptorRequest;
    USHORT function = urb->UrbHeader.Function;
    bool get = function == URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE ||
               function == URB_FUNCTION_GET_DESCRIPTOR_FROM_INTERFACE ||
               function == URB_FUNCTION_GET_DESCRIPTOR_FROM_ENDPOINT;
    PUCHAR buffer = BufferOf(dr.TransferBuffer, dr.TransferBufferMDL);
    if (dr.TransferBufferLength > 0 && buffer == nullptr)
        return Refuse(port, irp, urb, log, USBD_STATUS_INVALID_PARAMETER);
    SetupPacket setup;
    setup.bmRequestType = (uint8_t)((get ? 0x80 : 0x00) | RecipientOf(function));
    setup.bRequest = get ? kGetDescriptor : kSetDescriptor;
    // Type goes in the high byte and index in the low one: type 3 with index 2 gives 0x0302.
    setup.wValue = (uint16_t)(dr.DescriptorType << 8 | dr.Index);
    setup.wIndex = dr.LanguageId;
    // wLength has 16 bits, so 70000 is clamped to 65535. The clamped value is also passed as the
    // transfer length, which keeps the two in agreement.
    setup.wLength = (uint16_t)std::min<ULONG>(dr.TransferBufferLength, 0xFFFF);
    return DispatchControl(port, irp, urb, log, setup, buffer, setup.wLength);
}

NTSTATUS UrbFeature(Port::State *port, PIRP irp, PURB urb, size_t log)
{
    struct _URB_CONTROL_FEATURE_REQUEST &fr = urb->UrbControlFeatureRequest;
    USHORT function = urb->UrbHeader.Function;
    bool set = function == URB_FUNCTION_SET_FEATURE_TO_DEVICE || function == URB_FUNCTION_SET_FEATURE_TO_INTERFACE ||
               function == URB_FUNCTION_SET_FEATURE_TO_ENDPOINT || function == URB_FUNCTION_SET_FEATURE_TO_OTHER;
    SetupPacket setup{RecipientOf(function), set ? kSetFeature : kClearFeature, fr.FeatureSelector, fr.Index, 0};
    LogEntry &e = LogAt(log);
    e.featureSelector = fr.FeatureSelector;
    if (setup.Recipient() == kRecipientEndpoint)
        e.endpoint = (uint8_t)fr.Index;
    // Setting and clearing share this follow-up, since either can change an endpoint's halt state
    // on the device.
    return DispatchControl(port, irp, urb, log, setup, nullptr, 0, [](Transfer &t) { ServiceInPipes(t.port); });
}

NTSTATUS UrbGetStatus(Port::State *port, PIRP irp, PURB urb, size_t log)
{
    struct _URB_CONTROL_GET_STATUS_REQUEST &gs = urb->UrbControlGetStatusRequest;
    PUCHAR buffer = BufferOf(gs.TransferBuffer, gs.TransferBufferMDL);
    // The status answer is two bytes. A larger buffer is accepted, but exactly 2 are requested.
    if (gs.TransferBufferLength < 2 || buffer == nullptr)
        return Refuse(port, irp, urb, log, USBD_STATUS_INVALID_PARAMETER);
    SetupPacket setup{(uint8_t)(0x80 | RecipientOf(urb->UrbHeader.Function)), kGetStatus, 0, gs.Index, 2};
    return DispatchControl(port, irp, urb, log, setup, buffer, 2);
}

NTSTATUS UrbVendorOrClass(Port::State *port, PIRP irp, PURB urb, size_t log)
{
    struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST &vr = urb->UrbControlVendorClassRequest;
    USHORT function = urb->UrbHeader.Function;
    bool vendor = function == URB_FUNCTION_VENDOR_DEVICE || function == URB_FUNCTION_VENDOR_INTERFACE ||
                  function == URB_FUNCTION_VENDOR_ENDPOINT || function == URB_FUNCTION_VENDOR_OTHER;
    // The function code does not tell the direction of a vendor or class request, so it comes from
    // the flags.
    bool in = (vr.TransferFlags & USBD_TRANSFER_DIRECTION_IN) != 0;
    PUCHAR buffer = BufferOf(vr.TransferBuffer, vr.TransferBufferMDL);
    if (vr.TransferBufferLength > 0 && buffer == nullptr)
        return Refuse(port, irp, urb, log, USBD_STATUS_INVALID_PARAMETER);
    SetupPacket setup;
    // The request type occupies bits 5 and 6: a vendor IN request to the device gives 0x80 | 0x40
    // | 0 = 0xC0, and a class OUT request to an interface gives 0x20 | 1 = 0x21.
    setup.bmRequestType = (uint8_t)((in ? 0x80 : 0x00) | (vendor ? kRequestTypeVendor : kRequestTypeClass) << 5 |
                                    RecipientOf(function));
    setup.bRequest = vr.Request;
    setup.wValue = vr.Value;
    setup.wIndex = vr.Index;
    setup.wLength = (uint16_t)std::min<ULONG>(vr.TransferBufferLength, 0xFFFF);
    LogAt(log).transferFlags = vr.TransferFlags;
    return DispatchControl(port, irp, urb, log, setup, buffer, setup.wLength);
}

NTSTATUS UrbGetConfiguration(Port::State *port, PIRP irp, PURB urb, size_t log)
{
    struct _URB_CONTROL_GET_CONFIGURATION_REQUEST &gc = urb->UrbControlGetConfigurationRequest;
    PUCHAR buffer = BufferOf(gc.TransferBuffer, gc.TransferBufferMDL);
    if (gc.TransferBufferLength < 1 || buffer == nullptr)
        return Refuse(port, irp, urb, log, USBD_STATUS_INVALID_PARAMETER);
    // The device is asked for the value; the port's own configurationValue is not consulted, so
    // rules and device behaviour can affect the answer.
    SetupPacket setup{0x80, kGetConfiguration, 0, 0, 1};
    return DispatchControl(port, irp, urb, log, setup, buffer, 1);
}

NTSTATUS UrbGetInterface(Port::State *port, PIRP irp, PURB urb, size_t log)
{
    struct _URB_CONTROL_GET_INTERFACE_REQUEST &gi = urb->UrbControlGetInterfaceRequest;
    PUCHAR buffer = BufferOf(gi.TransferBuffer, gi.TransferBufferMDL);
    if (gi.TransferBufferLength < 1 || buffer == nullptr)
        return Refuse(port, irp, urb, log, USBD_STATUS_INVALID_PARAMETER);
    // As with the configuration, the alternate setting comes from the device and not from
    // port->alternates.
    SetupPacket setup{0x81, kGetInterface, 0, gi.Interface, 1};
    return DispatchControl(port, irp, urb, log, setup, buffer, 1);
}

NTSTATUS UrbFrameNumber(Port::State *port, PIRP irp, PURB urb, size_t log)
{
    return DispatchHost(port, irp, urb, log, nullptr, [](Transfer &t) {
        // The clock is read when the transfer is played, not when it is submitted. One frame
        // counts as one millisecond, so a delayed request reports the later frame.
        t.urb->UrbGetCurrentFrameNumber.FrameNumber = (ULONG)(ntm::Now() / ntm::kMillisecond);
        t.status = STATUS_SUCCESS;
        t.usbd = USBD_STATUS_SUCCESS;
    });
}

}  // namespace usbsim
