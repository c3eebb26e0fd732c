/*
 * Test-facing controls of the USB model: start and stop the hub, plug, unplug and
 * surprise-unplug simulated devices, inject faults and choose completion modes per
 * request, script the hub PDO's Plug and Play and power answers, drive idle
 * notification and remote wake, and read the ordered log of every URB and internal
 * request. Model, simulator and test code only; drivers never include it.
 */
#pragma once

#include <usbmodel/device.h>

#include <wdm.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace usbsim {

/* ---- The hub ---- */

/* The binding-table identifier of the hub's root-enumerated device. */
extern const char16_t *const kHubHardwareId;   // u"ROOT\\QM71USBHUB"

struct HubOptions {
    int ports = 8;
};

/* Creates the hub: a root-enumerated device the PnP manager binds to the hub driver by
 * kHubHardwareId and starts; Plug starts it when it is not yet started. */
void Start(const HubOptions &options = HubOptions());
/* Unplugs every device, removes the hub and unloads its driver (before ntm::Shutdown). */
void Stop();
/* Forgets the hub without talking to the kernel model: after a verifier stop, when the
 * model is shut down as it stands. */
void Abandon();
bool Started();
PDRIVER_OBJECT HubDriver();
PDEVICE_OBJECT HubFdo();

/* ---- Requests: matching, faults and completion modes ---- */

/* When a request completes: at its bus time on the virtual clock (the default), inside
 * IoCallDriver, held until the test releases it, or never (until cancelled). Every pending
 * request can be cancelled; completions run at DISPATCH_LEVEL. While the hub holds a request,
 * its Tail.Overlay.DriverContext and ListEntry hold kHeldIrpPoison, as the USB stack may use
 * them, so a driver that keeps state there is caught. */
enum class Completion { Bus, Inline, Held, Never };
constexpr ULONG_PTR kHeldIrpPoison = 0xB0B0F00DB0B0F00DULL;

/* Which requests a rule applies to; -1 matches anything (the code 0 names SUBMIT_URB). */
struct Match {
    ULONG ioctl = 0;          // internal control code; 0: IOCTL_INTERNAL_USB_SUBMIT_URB
    int function = -1;        // URB function
    int endpoint = -1;        // endpoint address of the pipe (transfers and pipe requests)
    int request = -1;         // bRequest of a control request
    int descriptorType = -1;  // descriptor type of a GET_DESCRIPTOR request

    static Match Any() { return Match(); }
    static Match Urb(int function)
    {
        Match m;
        m.function = function;
        return m;
    }
    static Match Pipe(uint8_t endpointAddress)
    {
        Match m;
        m.endpoint = endpointAddress;
        return m;
    }
    static Match Request(uint8_t bRequest)
    {
        Match m;
        m.request = bRequest;
        return m;
    }
    static Match Ioctl(ULONG code)
    {
        Match m;
        m.ioctl = code;
        return m;
    }
};

struct Fault {
    enum class Kind { Stall, NoAnswer, ShortPacket, DeviceGone, Status };
    Kind kind = Kind::Stall;
    NTSTATUS status = STATUS_UNSUCCESSFUL;   // Status: the IRP's status
    LONG usbdStatus = 0;                     // Status: the URB header's status
    ULONG length = 0;                        // ShortPacket: bytes transferred

    static Fault Stall() { return Fault{Kind::Stall}; }
    static Fault NoAnswer() { return Fault{Kind::NoAnswer}; }
    static Fault Short(ULONG length) { return Fault{Kind::ShortPacket, STATUS_SUCCESS, 0, length}; }
    static Fault Gone() { return Fault{Kind::DeviceGone}; }
    static Fault Fail(NTSTATUS status, LONG usbdStatus) { return Fault{Kind::Status, status, usbdStatus}; }
};

struct Rule {
    Match match;
    int skip = 0;      // matching requests to let pass first
    int count = 1;     // requests it applies to; -1: all from then on
    std::optional<Fault> fault;
    std::optional<Completion> completion;
    LONGLONG delay = 0;   // extra virtual time before a Bus completion
};

/* ---- The log ---- */

enum class EntryKind { Urb, Ioctl, Pnp, Power };

/* One interface entry of a select-configuration request, as the caller filled it. */
struct SelectedInterface {
    uint8_t number = 0;
    uint8_t alternate = 0;
    USHORT length = 0;        // the entry's Length
    ULONG pipes = 0;          // its NumberOfPipes
};

/* One request the hub PDO received, with what it carried at submission and how it ended. */
struct LogEntry {
    size_t sequence = 0;
    int port = 0;
    EntryKind kind = EntryKind::Urb;
    LONGLONG time = 0;        // virtual time at submission
    KIRQL irql = 0;           // IRQL at submission
    UCHAR major = 0;
    UCHAR minor = 0;
    ULONG ioctl = 0;
    USHORT function = 0;      // URB function
    USHORT urbLength = 0;     // URB header Length
    uint8_t endpoint = 0;     // pipe's endpoint address; 0 for the default pipe
    PVOID pipeHandle = nullptr;
    ULONG transferFlags = 0;
    ULONG requestedLength = 0;
    PVOID buffer = nullptr;   // a transfer's data buffer (TransferBuffer, or what its MDL maps)
    bool hasSetup = false;    // a control transfer: the setup packet as on the wire
    SetupPacket setup;
    USHORT featureSelector = 0;
    ULONG detail = 0;         // QUERY_ID type, relation type, power type, and the like
    ULONG powerState = 0;     // power entries: the requested state
    Bytes outData;
    Bytes inData;
    Bytes configuration;      // SELECT_CONFIGURATION: the configuration descriptor it carried
    std::vector<SelectedInterface> interfaces;   // and its interface entries, in order
    PVOID configurationHandle = nullptr;   // SELECT_INTERFACE: the configuration handle it carried
    bool completed = false;
    LONGLONG completedAt = 0;
    NTSTATUS status = STATUS_PENDING;
    LONG usbdStatus = 0;
    ULONG actualLength = 0;

    std::string Text() const;
};

/* Every entry of every port since Start (or ClearLog), in submission order. In the bounded
 * mode only the latest entries (at least kBoundedLogEntries) and none of their data. */
const std::vector<LogEntry> &Log();
void ClearLog();

/* What the log keeps: every entry with copies of its data (the default), or, for long runs,
 * the latest entries without data while LogTotals counts and digests all of it; the bounded
 * mode also turns the plugged devices' OUT capture (Device::Received) off. */
enum class LogMode { Full, Bounded };
constexpr size_t kBoundedLogEntries = 1024;
/* Applies to the hub from now on (starting it when it is not yet started). */
void SetLogMode(LogMode mode);

/* Every request since Start (or ClearLog), in either mode: how many, and the bytes that went
 * out to the devices and came in from them, with their digests (DataDigest). */
struct LogTotals {
    uint64_t entries = 0;
    uint64_t bytesOut = 0;
    uint64_t bytesIn = 0;
    uint64_t digestOut = 0;
    uint64_t digestIn = 0;
};
LogTotals Totals();
/* The entries of kind Urb whose function is f. */
std::vector<LogEntry> UrbsOf(int function, int port = 0);

/* ---- Scripts of the hub PDO's own answers ---- */

/* A Plug and Play request the PDO answers otherwise: with status (and no change of the
 * carried information), after a delay (pending meanwhile). idType limits QUERY_ID; skip lets
 * that many matching requests pass first. */
struct PnpScript {
    UCHAR minor = IRP_MN_START_DEVICE;
    int idType = -1;
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    bool overrideStatus = true;
    LONGLONG delay = 0;
    int count = 1;
    int skip = 0;
};

/* A device SET_POWER request: its state (PowerDeviceUnspecified: any), the status it gets
 * and the virtual time it takes. */
struct PowerScript {
    DEVICE_POWER_STATE state = PowerDeviceUnspecified;
    NTSTATUS status = STATUS_SUCCESS;
    LONGLONG delay = 0;
    int count = 1;
};

/* When the hub calls a held idle notification's callback: at once (from a worker, right
 * after submission, the default), or when the test calls TriggerIdle. */
enum class IdleMode { Immediate, OnTrigger };

/* What IOCTL_INTERNAL_USB_CYCLE_PORT does besides being recorded. */
enum class CycleMode { Record, Reenumerate };

/* A plugged device as the hub sees it: its port, PDO and the scripts of its answers. A Port
 * stays valid (and keeps its log and state) after its device is unplugged, until the next Start. */
class Port {
public:
    int Number() const;
    Device &Dev() const;
    std::shared_ptr<Device> DevicePtr() const;
    PDEVICE_OBJECT Pdo() const;
    bool Connected() const;
    /* USBD_PORT_* bits as IOCTL_INTERNAL_USB_GET_PORT_STATUS reports them. */
    ULONG PortStatus() const;
    std::u16string InstanceId() const;

    /* Faults and completion modes. */
    Port &AddRule(const Rule &rule);
    Port &Inject(const Match &match, const Fault &fault, int count = 1);
    Port &SetCompletion(const Match &match, Completion completion, int count = -1);
    void ClearRules();
    /* Completes the held requests (as they would have completed when released). */
    size_t ReleaseHeld();
    size_t HeldCount() const;
    /* Requests the hub holds for this port (pending transfers, held or never-completing ones). */
    size_t OutstandingCount() const;
    /* The most transfers ever outstanding at once on one pipe, and the most default-pipe
     * requests other than raw control transfers and the clear-stall of a pipe reset (a
     * serializer above should keep that at 1). */
    size_t MaxOutstanding(uint8_t endpoint) const;
    size_t MaxControlOutstanding() const;
    /* The log entries of this port. */
    std::vector<LogEntry> Log() const;

    /* The PDO's capabilities answer (defaults from the device: wake from D2 when it can
     * wake remotely); a failure status makes QUERY_CAPABILITIES fail. */
    DEVICE_CAPABILITIES &Capabilities();
    void FailCapabilities(NTSTATUS status);
    void ScriptPnp(const PnpScript &script);
    /* Identifiers answered instead of the ones formed from the descriptors. */
    void SetIds(BUS_QUERY_ID_TYPE type, const std::vector<std::u16string> &ids);
    void ScriptPower(const PowerScript &script);
    /* The device power states the PDO went through, in order (D0 at plug). */
    std::vector<DEVICE_POWER_STATE> PowerStates() const;
    DEVICE_POWER_STATE PowerState() const;

    /* Idle notification. */
    void SetIdleMode(IdleMode mode);
    bool IdleNotificationHeld() const;
    int IdleCallbacks() const;
    void TriggerIdle();
    /* Completes the held idle notification with a scripted status. */
    bool CompleteIdleNotification(NTSTATUS status);
    /* The status a held idle notification gets when the device is unplugged
     * (STATUS_DEVICE_NOT_CONNECTED unless set). */
    void SetIdleDisconnectStatus(NTSTATUS status);

    /* Wait-wake and remote wake. */
    bool WaitWakeHeld() const;
    void RemoteWake();

    void SetCycleMode(CycleMode mode);
    /* Whether a select-configuration naming interfaces the device does not have (fillers)
     * succeeds with those interfaces left without pipes (the default) or fails. */
    void SetAcceptUnknownInterfaces(bool accept);
    /* The MaximumTransferSize the hub answers for an endpoint's pipe at the next selection: at
     * most cap (0: the caller's value, the default); longer transfers on it are refused. */
    void CapMaximumTransferSize(uint8_t endpoint, ULONG cap);

    struct State;
    State *state() const { return state_; }

private:
    friend struct State;
    explicit Port(State *state) : state_(state) {}
    State *state_;
};

/* Plugs a device into a free port (or portNumber, 1-based); the hub creates its PDO and,
 * through the PnP manager when there is one, reports it. */
Port *Plug(std::shared_ptr<Device> device, int portNumber = 0);
/* The device is pulled out: outstanding transfers fail with DEVICE_GONE, the port status
 * clears, a held idle notification completes, then the hub drops the PDO from its relations
 * and the stack above it is removed. */
void Unplug(Port *port);
/* Only the electrical disconnect: the same failures, and every later request fails with
 * DEVICE_GONE, but the PDO stays reported until Unplug. */
void SurpriseUnplug(Port *port);
std::vector<Port *> Ports();
Port *PortOf(PDEVICE_OBJECT pdo);

/* Bus timing of a device speed: the length of a (micro)frame and the bulk packets of the
 * largest size that fit in one. */
LONGLONG FrameTime(Speed speed);
int MaxBulkPacketsPerFrame(Speed speed);

}  // namespace usbsim
