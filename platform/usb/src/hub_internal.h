/*
 * The hub model's records, shared by its sources: the hub (its FDO and ports), each
 * port's state (the device, its PDO, the selected configuration, pipes and handles,
 * outstanding requests, scripts), and the transfer record that every request the PDO
 * holds goes through from submission to completion.
 */
#pragma once

#include <usbmodel/data_pump.h>
#include <usbmodel/usbsim.h>

#include <usb.h>
#include <usbdlib.h>
#include <usbioctl.h>

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace usbsim {

/* ---- Bus time ---- */

/* One port's share of the bus: (micro)frames of a fixed byte budget, filled in order. */
class Bus {
public:
    explicit Bus(Speed speed = Speed::Full) : speed_(speed) {}
    void SetSpeed(Speed speed) { speed_ = speed; }
    Speed speed() const { return speed_; }
    /* Reserves packets of the given sizes from `now` on; returns the virtual time at the end
     * of the (micro)frame that carries the last of them, or, with the boot's seed, a time
     * within that (micro)frame after its last packet (never before an earlier completion). */
    LONGLONG Reserve(LONGLONG now, const std::vector<size_t> &packetSizes);
    /* The packets of a transfer of `length` bytes with packets of at most maxPacket. */
    static std::vector<size_t> Packets(size_t length, size_t maxPacket);
    /* The end of the next period boundary for an interrupt endpoint polled every bInterval. */
    LONGLONG NextPoll(LONGLONG now, uint8_t interval) const;

private:
    Speed speed_;
    LONGLONG frame_ = -1;   // the (micro)frame being filled
    LONGLONG used_ = 0;     // its budget used
    LONGLONG lastCompletion_ = 0;
};

/* ---- Requests ---- */

struct PipeRec;

struct Transfer {
    enum class Kind { Control, Bulk, Interrupt, Host, Ioctl };

    uint64_t id = 0;
    PIRP irp = nullptr;
    PURB urb = nullptr;          // null for internal control requests other than SUBMIT_URB
    Port::State *port = nullptr;
    size_t log = 0;              // index into the hub's log
    Kind kind = Kind::Host;
    PipeRec *pipe = nullptr;     // bulk and interrupt transfers
    uint8_t endpoint = 0;
    bool in = false;
    ULONG requested = 0;         // bytes asked for
    PUCHAR buffer = nullptr;     // the request's data buffer (TransferBuffer or its MDL)
    bool hasSetup = false;
    SetupPacket setup;
    Bytes data;                  // OUT data, or IN data taken from the device
    std::vector<size_t> packets; // IN: the packets it took, as the bus carried them
    bool terminated = false;     // IN: a short packet ended it, or it is full

    /* How it ends. */
    std::optional<Fault> fault;
    Completion completion = Completion::Bus;
    LONGLONG delay = 0;
    NTSTATUS status = STATUS_SUCCESS;
    LONG usbd = USBD_STATUS_SUCCESS;
    ULONG actual = 0;

    bool pending = false;        // STATUS_PENDING returned, cancel routine set
    bool scheduled = false;      // a completion event is queued
    bool held = false;
    bool finished = false;

    /* Runs when the request reaches the device at its completion time (the wire part and
     * the host-side effects); it sets status, usbd and actual. */
    std::function<void(Transfer &)> execute;
};

/* ---- Pipes, interfaces and the configuration handle ---- */

struct PipeRec {
    uint8_t endpoint = 0;
    uint8_t type = 0;
    uint16_t maxPacket = 0;
    uint8_t interval = 0;
    uint8_t interfaceNumber = 0;
    uint8_t alternate = 0;
    ULONG maxTransfer = USBD_DEFAULT_MAXIMUM_TRANSFER_SIZE;
    bool open = true;
    std::deque<std::shared_ptr<Transfer>> waiting;   // IN transfers not yet given data
};

struct InterfaceRec {
    uint8_t number = 0;
    uint8_t alternate = 0;
    bool open = true;
};

/* The configuration handle points at this record. Its first words give it the layout
 * an old system's handle has: "CONF", then the third word pointing at an "XFAC" record
 * whose byte 12 is set. */
struct ConfigHandleRec {
    uint64_t words[4] = {};
    uint64_t xfac[4] = {};
};

/* ---- A port ---- */

struct Port::State : DeviceLink {
    explicit State(int number) : handle(this), number(number) {}
    ~State() override;

    Port handle;
    int number;
    std::shared_ptr<Device> device;
    PDEVICE_OBJECT pdo = nullptr;

    bool connected = false;       // on the wire
    bool reported = false;        // in the hub's bus relations
    bool enumerated = false;      // the PnP manager has received it in a BusRelations answer
    bool pdoStarted = false;
    bool pdoRemoved = false;      // REMOVE_DEVICE seen since the last START
    std::u16string instanceId;

    /* Configuration as selected through the PDO. */
    Bytes configuration;          // the descriptor passed with the selection
    uint8_t configurationValue = 0;
    std::unique_ptr<ConfigHandleRec> configHandle;
    std::vector<std::unique_ptr<PipeRec>> pipes;           // every pipe ever opened (handles stay valid memory)
    std::vector<std::unique_ptr<InterfaceRec>> interfaces;
    std::map<uint8_t, uint8_t> alternates;

    /* Requests. */
    std::vector<std::shared_ptr<Transfer>> outstanding;
    struct ActiveRule {
        Rule rule;
        int seen = 0;
        int applied = 0;
    };
    std::vector<ActiveRule> rules;
    Bus bus;
    std::map<uint8_t, size_t> maxOutstanding;   // by endpoint
    size_t maxControlOutstanding = 0;
    bool servicing = false;       // ServiceInPipes is running for this port
    bool serviceAgain = false;

    /* Plug and Play and power. */
    DEVICE_CAPABILITIES capabilities{};
    NTSTATUS capabilitiesStatus = STATUS_SUCCESS;
    struct ActivePnpScript {
        PnpScript script;
        int applied = 0;
        int passed = 0;     // matching requests let pass before it applies
    };
    std::vector<ActivePnpScript> pnpScripts;
    std::map<int, std::vector<std::u16string>> idOverrides;
    struct ActivePowerScript {
        PowerScript script;
        int applied = 0;
    };
    std::vector<ActivePowerScript> powerScripts;
    std::vector<DEVICE_POWER_STATE> powerStates;
    DEVICE_POWER_STATE power = PowerDeviceD0;

    /* Idle notification and wait-wake. */
    IdleMode idleMode = IdleMode::Immediate;
    NTSTATUS idleDisconnectStatus = STATUS_DEVICE_NOT_CONNECTED;
    PIRP idleIrp = nullptr;
    size_t idleLog = 0;
    USB_IDLE_CALLBACK_INFO idleInfo{};
    bool idleCallbackDue = false;     // the hub has decided; the worker is queued
    bool idleCallbackCalled = false;  // for the held notification
    int idleCallbacks = 0;
    PIRP waitWakeIrp = nullptr;
    size_t waitWakeLog = 0;

    CycleMode cycleMode = CycleMode::Record;
    bool acceptUnknownInterfaces = true;
    std::map<uint8_t, ULONG> transferCaps;   // MaximumTransferSize answered, by endpoint

    /* DeviceLink */
    void InReady(uint8_t endpoint) override;
    void WakeSignal() override;
};

/* ---- The hub ---- */

struct HubState {
    PDRIVER_OBJECT driver = nullptr;
    PDEVICE_OBJECT fdo = nullptr;
    PDEVICE_OBJECT lower = nullptr;       // what the FDO is attached to (the root device's stack)
    PDEVICE_OBJECT rootPdo = nullptr;
    int portCount = 8;
    std::vector<std::unique_ptr<Port::State>> ports;   // every port record since Start
    std::vector<LogEntry> log;
    size_t logBase = 0;                   // the sequence number of log[0] (ClearLog moves it)
    LogMode logMode = LogMode::Full;
    uint64_t logEntries = 0;              // since Start or ClearLog, dropped ones included
    DataDigest logOut, logIn;
    uint64_t nextTransferId = 1;
};

HubState &Hub();
bool HubExists();

/* Device extensions of the hub's device objects. */
constexpr ULONG kFdoMagic = 0x46627548;   // "HubF"
constexpr ULONG kPdoMagic = 0x50627548;   // "HubP"
constexpr ULONG kHubPoolTag = 0x62755548; // "HUub"

struct HubExtension {
    ULONG magic;
    HubState *hub;
};

struct PdoExtension {
    ULONG magic;
    Port::State *port;
};

Port::State *PortOfPdo(PDEVICE_OBJECT device);

/* hub_driver.cpp */
NTSTATUS HubDriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath);
NTSTATUS HubAddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo);
NTSTATUS CreatePortPdo(Port::State *port);
/* The hub's answer to a QUERY_DEVICE_RELATIONS(BusRelations): the reported PDOs, referenced. */
PDEVICE_RELATIONS BuildBusRelations(PDEVICE_RELATIONS existing);

/* hub_pdo.cpp */
NTSTATUS PdoPnp(Port::State *port, PIRP irp);
NTSTATUS PdoPower(Port::State *port, PIRP irp);
/* Fails the requests the PDO holds when the device leaves: transfers with DEVICE_GONE,
 * the idle notification with idleStatus. */
void FailOutstanding(Port::State *port, NTSTATUS status, LONG usbd, NTSTATUS idleStatus);
void FillDefaultCapabilities(Port::State *port);

/* hub_ioctl.cpp */
NTSTATUS PdoInternalIoctl(Port::State *port, PIRP irp);
void CompleteIdleNotification(Port::State *port, NTSTATUS status);
void CompleteWaitWake(Port::State *port, NTSTATUS status);
/* The hub decides the port may suspend: the held notification's callback runs from a worker. */
void ScheduleIdleCallback(Port::State *port);

/* hub_urb.cpp */
NTSTATUS SubmitUrb(Port::State *port, PIRP irp, PURB urb);
void ClosePipes(Port::State *port);

/* hub_transfer.cpp: the one path every held request takes. */
std::shared_ptr<Transfer> NewTransfer(Port::State *port, PIRP irp, PURB urb, Transfer::Kind kind, size_t log);
/* Applies the port's rules to a new request (fault, completion mode, delay). */
void ApplyRules(Port::State *port, Transfer &t, const Match &what);
/* Runs a request according to its completion mode; returns what the dispatch routine returns. */
NTSTATUS Dispatch(const std::shared_ptr<Transfer> &t);
/* Completes a request now (at DISPATCH_LEVEL) with the status, USBD status and length set. */
void Finish(const std::shared_ptr<Transfer> &t);
void FinishWith(const std::shared_ptr<Transfer> &t, NTSTATUS status, LONG usbd);
/* Completes a request that is not held (validation failures) inside the dispatch routine. */
NTSTATUS CompleteNow(Port::State *port, PIRP irp, PURB urb, size_t log, NTSTATUS status, LONG usbd);
/* Gives waiting IN transfers of the port the device's data. */
void ServiceInPipes(Port::State *port);
void CancelPipeTransfers(Port::State *port, PipeRec *pipe, NTSTATUS status, LONG usbd);
void ReleaseHeldTransfers(Port::State *port);

/* urb_status.cpp */
NTSTATUS StatusFromUsbd(LONG usbd);

/* identifiers.cpp */
std::vector<std::u16string> DeviceIds(Port::State *port, BUS_QUERY_ID_TYPE type);
std::u16string DeviceText(Port::State *port, DEVICE_TEXT_TYPE type);
std::u16string GeneratedInstanceId(int port);
std::u16string InstanceIdFor(const Device &device, int port);
bool IsComposite(const Device &device);

/* hub_log.cpp: entries are named by their sequence number, which stays valid across ClearLog. */
size_t AddLog(Port::State *port, EntryKind kind, PIRP irp);
LogEntry &LogAt(size_t sequence);
/* The data a request carries to the device: counted and digested, copied in the full mode. */
void NoteOutData(LogEntry &entry, const Bytes &data);
void NoteCompletion(size_t sequence, NTSTATUS status, LONG usbd, ULONG actual, const Bytes *in);

/* usbsim.cpp */
void CyclePort(Port::State *port);

/* hub_enumeration.cpp: what the hub asks of the PnP manager. */
PDEVICE_OBJECT CreateRootDevice();
void RemoveRootDevice();
/* The hub's relations changed: the PnP manager re-queries them and removes a child that is
 * no longer reported. */
void ReportRelationsChanged(Port::State *port);
/* A device signalled remote wake: the system wakes first when it sleeps. */
void SignalSystemWake(PDEVICE_OBJECT pdo);

}  // namespace usbsim
