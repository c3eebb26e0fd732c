/*
 * Fuzz target: URBs of any function, header length, entry and chain sent to qm71bus's children as
 * the driver above would send them. Each input gets a fresh boot of the model with qm71bus started
 * on the default handset, shut down after it (libFuzzer's leak check stays on): a set of URBs sent
 * at once to the children, each at PASSIVE_LEVEL or DISPATCH_LEVEL; every request must complete
 * (one still waiting after a while once cancelled), with never more than one default-pipe request
 * at the hub. The URBs whose requests reach the default pipe without the serializer are sent
 * after the others, one at a time: those a child passes on untouched (those it does not take, and
 * pipe resets) and the selections it makes itself at PASSIVE_LEVEL.
 *
 * Input: a count byte (1 to 8 URBs), then per URB a piece: a function byte, a 2-byte header length
 * (at most the URB buffer's 320 bytes), a link byte (0xFF: none, else the index of another URB of
 * the set), a form byte (bits 0-1: the child, modem, OBEX or diagnostic; bit 2: DISPATCH_LEVEL;
 * bits 3-4: the buffer as none, a buffer, a locked MDL or an MDL of non-paged pool; bits 5-6: the
 * pipe or configuration the URB names), a 2-byte transfer length (a buffer of exactly that many
 * bytes), then the URB's bytes after its header up to a 2-byte count. Pointers in the URB are set
 * by the target (a caller's own buffers, the bus device's pipes and configuration): the length
 * fields, entries and pipes counts stay as given. A caller sends the URB functions that must
 * reach the hub at PASSIVE_LEVEL (the selections, aborts and resets) at that level only, unless it
 * is a SELECT_INTERFACE long enough for the child to take, which moves it to PASSIVE_LEVEL itself.
 */
#include <bus.h>
#include <ntmodel/model.h>
#include <ntmodel/pnp.h>
#include <usbmodel/handset.h>
#include <usbmodel/usbsim.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

namespace {

constexpr size_t kUrbBytes = 320;
constexpr size_t kMaxUrbs = 8;
constexpr uint8_t kNoLink = 0xFF;

struct Input {
    const uint8_t *data;
    size_t size;
    size_t at = 0;
    uint8_t Byte() { return at < size ? data[at++] : 0; }
    USHORT Word()
    {
        USHORT w = Byte();
        return (USHORT)(w | (Byte() << 8));
    }
};

struct Booted {
    usbsim::Port *port = nullptr;
    PDEVICE_OBJECT busDevice = nullptr;
    PDEVICE_OBJECT children[3] = {};
};

Booted g_booted;

/* Unplugs the handset and shuts the model down; a finding when anything is left or stopped. */
void ShutDownModel()
{
    PDEVICE_OBJECT pdo = g_booted.port->Pdo();
    usbsim::Unplug(g_booted.port);
    ntm::RunUntil([pdo] { return !ntm::pnp::FindNode(pdo); }, 10 * ntm::kSecond);
    usbsim::Stop();
    ntm::RunUntilIdle();
    PDRIVER_OBJECT driver = ntm::FindDriver("qm71bus");
    if (driver != nullptr && !ntm::UnloadDriver(driver))
        __builtin_trap();
    bool stopped = !ntm::Stops().empty();
    if (!ntm::Shutdown().empty() || stopped)
        __builtin_trap();
}

/* The model with qm71bus on the default handset, booted for one input. */
Booted &Model()
{
    Booted &booted = g_booted;
    booted = Booted();
    ntm::Boot(ntm::BootOptions());
    usbsim::Start();
    ntm::pnp::BindDriver(u"USB\\VID_4D71&PID_0701", "qm71bus", ORVACDCBUS_DriverEntry);
    booted.port = usbsim::PlugHandset();
    PDEVICE_OBJECT pdo = booted.port->Pdo();
    ntm::RunUntil([pdo] {
        auto node = ntm::pnp::FindNode(pdo);
        return node && node->state == ntm::pnp::NodeState::Started;
    }, 10 * ntm::kSecond);
    /* The children's enumeration (with the bus device's own string reads) ends first. */
    ntm::RunUntil([] { return ntm::pnp::Idle(); }, 10 * ntm::kSecond);
    ntm::RunUntilIdle();
    booted.busDevice = pdo->AttachedDevice;
    BusExtension *bus = BusOf(booted.busDevice);
    if (bus == nullptr)
        __builtin_trap();
    /* The modem's, OBEX's and the diagnostic function's children, in the ring's order. */
    FunctionRecord *first = bus->FunctionList != nullptr ? bus->FunctionList->FirstChild : nullptr;
    int found = 0;
    for (FunctionRecord *f = first; f != nullptr && found < 3; f = f->RingNext != first ? f->RingNext : nullptr) {
        if (f->ChildDevice != nullptr)
            booted.children[found++] = f->ChildDevice;
    }
    if (found != 3)
        __builtin_trap();
    return booted;
}

/* A pipe handle of the bus device's selected settings (choice 0: none). */
USBD_PIPE_HANDLE PipeOf(PDEVICE_OBJECT busDevice, unsigned choice)
{
    if (choice == 0)
        return nullptr;
    ConfigurationNode *c = FdoOf(busDevice)->Tree->SelectedConfiguration;
    std::vector<USBD_PIPE_HANDLE> pipes;
    for (InterfaceNode *i = c->Interfaces; i != nullptr; i = NextTreeNode(c->Interfaces, i)) {
        AlternateSettingNode *s = i->CurrentSetting;
        for (EndpointNode *e = s != nullptr ? s->Endpoints : nullptr; e != nullptr; e = NextTreeNode(s->Endpoints, e)) {
            if (e->PipeInformation != nullptr)
                pipes.push_back(e->PipeInformation->PipeHandle);
        }
    }
    return pipes.empty() ? nullptr : pipes[choice % pipes.size()];
}

/* One URB of the set, with what it points to. */
struct Sent {
    std::vector<uint8_t> urb = std::vector<uint8_t>(kUrbBytes, 0);
    std::unique_ptr<uint8_t[]> buffer;
    std::vector<uint8_t> configuration;
    PMDL mdl = nullptr;
    bool mdlLocked = false;
    KIRQL irql = PASSIVE_LEVEL;
    PDEVICE_OBJECT child = nullptr;
    uint8_t link = kNoLink;
    KEVENT event;
    IO_STATUS_BLOCK iosb{};
    PIRP irp = nullptr;
    bool Done() { return KeReadStateEvent(&event) != 0; }
    PURB Urb() { return reinterpret_cast<PURB>(urb.data()); }
};

/* Whether the caller must send the URB at PASSIVE_LEVEL: a function that must reach the hub
 * there, unless it is a SELECT_INTERFACE the child takes (long enough for its entry). */
bool PassiveOnly(USHORT function, USHORT length)
{
    if (function >= CHILD_URB_FUNCTION_COUNT || (ChildUrbTable[function].Flags & CHILD_URB_PASSIVE) == 0)
        return false;
    return function != URB_FUNCTION_SELECT_INTERFACE || length < ChildUrbTable[function].MinimumLength;
}

/* Fills the URB's pointer fields for its form: a transfer's buffer, MDL and pipe, a selection's
 * descriptor and handle. */
void PointAt(Sent &s, Booted &b, uint8_t form, USHORT transferLength)
{
    PURB urb = s.Urb();
    const USHORT function = urb->UrbHeader.Function;
    const unsigned choice = (form >> 5) & 3;
    urb->UrbHeader.UsbdDeviceHandle = nullptr;
    if (function == URB_FUNCTION_SELECT_CONFIGURATION) {
        PUSB_CONFIGURATION_DESCRIPTOR c = FdoOf(b.busDevice)->Tree->SelectedConfiguration->Descriptor;
        s.configuration.assign(reinterpret_cast<uint8_t *>(c), reinterpret_cast<uint8_t *>(c) + c->wTotalLength);
        if (choice == 2)
            s.configuration[5] ^= 0x40;
        urb->UrbSelectConfiguration.ConfigurationDescriptor =
            choice == 0 ? nullptr : reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(s.configuration.data());
        urb->UrbSelectConfiguration.ConfigurationHandle = nullptr;
        return;
    }
    if (function == URB_FUNCTION_SELECT_INTERFACE) {
        urb->UrbSelectInterface.ConfigurationHandle = choice == 0 ? nullptr : FdoOf(b.busDevice)->ConfigurationHandle;
        return;
    }
    if (function == URB_FUNCTION_ABORT_PIPE || function == URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL) {
        urb->UrbPipeRequest.PipeHandle = PipeOf(b.busDevice, choice);
        return;
    }
    if (function < URB_FUNCTION_CONTROL_TRANSFER || function >= 0x30)
        return;
    /* The transfer forms share their head with the control transfer. */
    struct _URB_CONTROL_TRANSFER &t = urb->UrbControlTransfer;
    t.PipeHandle = function == URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER || function == URB_FUNCTION_CONTROL_TRANSFER
                       ? PipeOf(b.busDevice, choice)
                       : nullptr;
    t.UrbLink = nullptr;
    t.hca = {};
    t.TransferBufferLength = transferLength;
    t.TransferBuffer = nullptr;
    t.TransferBufferMDL = nullptr;
    const unsigned buffer = (form >> 3) & 3;
    if (buffer == 0) {
        t.TransferBufferLength = 0;
        return;
    }
    s.buffer.reset(new uint8_t[transferLength != 0 ? transferLength : 1]);
    memset(s.buffer.get(), 0xA5, transferLength);
    if (buffer == 1) {
        t.TransferBuffer = s.buffer.get();
        return;
    }
    s.mdl = IoAllocateMdl(s.buffer.get(), transferLength, FALSE, FALSE, nullptr);
    if (s.mdl == nullptr)
        __builtin_trap();
    if (buffer == 2) {
        MmProbeAndLockPages(s.mdl, KernelMode, IoWriteAccess);
        s.mdlLocked = true;
    } else {
        MmBuildMdlForNonPagedPool(s.mdl);
    }
    t.TransferBufferMDL = s.mdl;
}

void Send(Sent &s)
{
    KeInitializeEvent(&s.event, NotificationEvent, FALSE);
    s.iosb.Status = STATUS_PENDING;
    PIRP irp = IoBuildDeviceIoControlRequest(IOCTL_INTERNAL_USB_SUBMIT_URB, s.child, nullptr, 0, nullptr, 0, TRUE,
                                             &s.event, &s.iosb);
    if (irp == nullptr)
        __builtin_trap();
    IoGetNextIrpStackLocation(irp)->Parameters.Others.Argument1 = s.Urb();
    s.irp = irp;
    if (s.irql == PASSIVE_LEVEL)
        IoCallDriver(s.child, irp);
    else
        ntm::RunAtIrql(s.irql, [&] { IoCallDriver(s.child, irp); });
}

/* Runs the model until the chosen requests of the set have completed; a transfer still waiting
 * after a while for data the device never sends is cancelled, as its caller would. */
template <typename Chosen>
bool Finish(std::vector<std::unique_ptr<Sent>> &set, Chosen chosen)
{
    auto allDone = [&] {
        for (auto &s : set) {
            if (chosen(*s) && !s->Done())
                return false;
        }
        return true;
    };
    if (ntm::RunUntil(allDone, 5 * ntm::kSecond))
        return true;
    for (auto &s : set) {
        if (chosen(*s) && !s->Done())
            IoCancelIrp(s->irp);
    }
    return ntm::RunUntil(allDone, 120 * ntm::kSecond);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    Booted &b = Model();
    Input in{data, size};
    const size_t count = 1 + in.Byte() % kMaxUrbs;
    std::vector<std::unique_ptr<Sent>> set;
    for (size_t i = 0; i < count; i++) {
        auto s = std::make_unique<Sent>();
        const USHORT function = in.Byte() % 0x30;
        const USHORT length = (USHORT)(in.Word() % (kUrbBytes + 1));
        s->link = in.Byte();
        const uint8_t form = in.Byte();
        const USHORT transferLength = in.Word() % 4097;
        const USHORT bodyLength = in.Word();
        for (size_t k = sizeof(struct _URB_HEADER); k < sizeof(struct _URB_HEADER) + bodyLength && k < kUrbBytes; k++)
            s->urb[k] = in.Byte();
        s->Urb()->UrbHeader.Length = length;
        s->Urb()->UrbHeader.Function = function;
        s->Urb()->UrbHeader.Status = 0;
        s->child = b.children[(form & 3) % 3];
        s->irql = (form & 4) != 0 && !PassiveOnly(function, length) ? DISPATCH_LEVEL : PASSIVE_LEVEL;
        PointAt(*s, b, form, transferLength);
        set.push_back(std::move(s));
    }
    /* Links as indexes into the set, written where the transfer forms keep them. */
    for (auto &s : set) {
        if (s->link != kNoLink && s->Urb()->UrbHeader.Function >= URB_FUNCTION_CONTROL_TRANSFER)
            s->Urb()->UrbControlTransfer.UrbLink = set[s->link % set.size()]->Urb();
    }
    /* Phase 1 at once: the URBs the child takes, but pipe resets and its own selections. */
    auto taken = [](Sent &s) {
        const USHORT function = s.Urb()->UrbHeader.Function;
        const USHORT length = s.Urb()->UrbHeader.Length;
        const bool selection = function == URB_FUNCTION_SELECT_CONFIGURATION ||
                               (function == URB_FUNCTION_SELECT_INTERFACE && s.irql == PASSIVE_LEVEL);
        return function < CHILD_URB_FUNCTION_COUNT && function != URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL &&
               !selection && length >= sizeof(struct _URB_HEADER) && length >= ChildUrbTable[function].MinimumLength;
    };
    for (auto &s : set) {
        if (taken(*s))
            Send(*s);
    }
    if (!Finish(set, taken))
        __builtin_trap();
    for (auto &s : set) {
        if (!taken(*s)) {
            Send(*s);
            if (!Finish(set, [&](Sent &o) { return &o == s.get(); }))
                __builtin_trap();
        }
    }
    if (b.port->MaxControlOutstanding() > 1)
        __builtin_trap();
    if (!ntm::Stops().empty())
        __builtin_trap();
    for (auto &s : set) {
        if (s->mdl != nullptr) {
            if (s->mdlLocked)
                MmUnlockPages(s->mdl);
            IoFreeMdl(s->mdl);
        }
    }
    set.clear();
    ShutDownModel();
    return 0;
}
