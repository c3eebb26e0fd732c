/*
 * The test-facing controls of the USB model: the hub's life cycle, plugging and
 * unplugging devices, and each port's scripts, rules and log. Called from the test's
 * context (or a model worker) at PASSIVE_LEVEL.
 */
#include "hub_internal.h"
#include "internal.h"

#include <ntmodel/model.h>

#include <stdexcept>

namespace usbsim {

const char16_t *const kHubHardwareId = u"ROOT\\QM71USBHUB";

namespace {

std::unique_ptr<HubState> g_hub;
bool g_started = false;

Port::State *FreePort(int wanted)
{
    HubState &hub = Hub();
    auto inUse = [&hub](int n) {
        for (const auto &p : hub.ports) {
            if (p->number == n && (p->connected || p->pdo != nullptr))
                return true;
        }
        return false;
    };
    int number = wanted;
    if (number <= 0) {
        for (number = 1; number <= hub.portCount && inUse(number); number++) {
        }
    }
    if (number < 1 || number > hub.portCount || inUse(number))
        return nullptr;
    hub.ports.push_back(std::make_unique<Port::State>(number));
    return hub.ports.back().get();
}

}  // namespace

HubState &Hub()
{
    if (!g_hub)
        throw std::logic_error("usbsim: the hub has not been started");
    return *g_hub;
}

bool HubExists() { return g_hub != nullptr; }

Port::State::~State()
{
    if (connected && device != nullptr)
        device->Detach();
}

/* ---- The hub ---- */

void Start(const HubOptions &options)
{
    if (g_started)
        throw std::logic_error("usbsim::Start: the hub is already started");
    g_hub = std::make_unique<HubState>();
    g_hub->portCount = options.ports;
    g_started = true;
    CreateRootDevice();
    if (g_hub->driver == nullptr || g_hub->fdo == nullptr) {
        g_started = false;
        throw std::runtime_error("usbsim::Start: the hub driver did not start");
    }
}

void Stop()
{
    if (!g_started)
        return;
    HubState &hub = Hub();
    for (size_t i = 0; i < hub.ports.size(); i++) {
        Port::State *port = hub.ports[i].get();
        if (port->connected || port->pdo != nullptr)
            Unplug(&port->handle);
    }
    RemoveRootDevice();
    if (hub.driver != nullptr && ntm::FindDriver("usbhub") == hub.driver) {
        if (!ntm::UnloadDriver(hub.driver))
            throw std::logic_error("usbsim::Stop: a hub device object remains");
    }
    hub.driver = nullptr;
    g_started = false;
}

void Abandon()
{
    g_hub.reset();
    g_started = false;
}

bool Started() { return g_started; }
PDRIVER_OBJECT HubDriver() { return g_started ? Hub().driver : nullptr; }
PDEVICE_OBJECT HubFdo() { return g_started ? Hub().fdo : nullptr; }

/* ---- Plugging ---- */

Port *Plug(std::shared_ptr<Device> device, int portNumber)
{
    if (!g_started)
        Start();
    if (device == nullptr)
        throw std::invalid_argument("usbsim::Plug: no device");
    if (device->Plugged())
        throw std::logic_error("usbsim::Plug: the device is plugged in already");
    Port::State *port = FreePort(portNumber);
    if (port == nullptr)
        throw std::runtime_error("usbsim::Plug: no free port");
    port->device = device;
    port->bus.SetSpeed(device->speed);
    device->Reset();
    device->SetCaptureOut(Hub().logMode == LogMode::Full);
    device->Attach(port);
    port->connected = true;
    port->reported = true;
    port->instanceId = InstanceIdFor(*device, port->number);
    FillDefaultCapabilities(port);
    port->powerStates.push_back(PowerDeviceD0);
    NTSTATUS status = CreatePortPdo(port);
    if (!NT_SUCCESS(status)) {
        device->Detach();
        port->connected = false;
        port->reported = false;
        throw std::runtime_error("usbsim::Plug: the hub could not create the PDO");
    }
    ReportRelationsChanged(port);
    return &port->handle;
}

void SurpriseUnplug(Port *handle)
{
    Port::State *port = handle->state();
    if (!port->connected)
        return;
    port->connected = false;
    FailOutstanding(port, StatusFromUsbd(USBD_STATUS_DEVICE_GONE), USBD_STATUS_DEVICE_GONE, port->idleDisconnectStatus);
    port->device->Detach();
}

void Unplug(Port *handle)
{
    Port::State *port = handle->state();
    SurpriseUnplug(handle);
    if (!port->reported && port->pdo == nullptr)
        return;
    port->reported = false;
    ReportRelationsChanged(port);
}

void CyclePort(Port::State *port)
{
    std::shared_ptr<Device> device = port->device;
    Unplug(&port->handle);
    Plug(device, 0);
}

std::vector<Port *> Ports()
{
    std::vector<Port *> out;
    if (!g_hub)
        return out;
    for (const auto &p : g_hub->ports)
        out.push_back(&p->handle);
    return out;
}

Port *PortOf(PDEVICE_OBJECT pdo)
{
    if (!g_hub)
        return nullptr;
    for (const auto &p : g_hub->ports) {
        if (p->pdo == pdo)
            return &p->handle;
    }
    return nullptr;
}

/* ---- The log ---- */

const std::vector<LogEntry> &Log()
{
    static const std::vector<LogEntry> none;
    return g_hub ? g_hub->log : none;
}

void ClearLog()
{
    if (g_hub) {
        g_hub->logBase += g_hub->log.size();
        g_hub->log.clear();
        g_hub->logEntries = 0;
        g_hub->logOut = DataDigest();
        g_hub->logIn = DataDigest();
    }
}

void SetLogMode(LogMode mode)
{
    if (!g_started)
        Start();
    g_hub->logMode = mode;
    for (const auto &port : g_hub->ports)
        if (port->device != nullptr)
            port->device->SetCaptureOut(mode == LogMode::Full);
    if (mode == LogMode::Bounded) {
        for (LogEntry &e : g_hub->log) {
            e.outData = Bytes();
            e.inData = Bytes();
        }
    }
}

LogTotals Totals()
{
    LogTotals t;
    if (g_hub) {
        t.entries = g_hub->logEntries;
        t.bytesOut = g_hub->logOut.Length();
        t.bytesIn = g_hub->logIn.Length();
        t.digestOut = g_hub->logOut.Value();
        t.digestIn = g_hub->logIn.Value();
    }
    return t;
}

std::vector<LogEntry> UrbsOf(int function, int port)
{
    std::vector<LogEntry> out;
    for (const LogEntry &e : Log()) {
        if (e.kind == EntryKind::Urb && e.function == function && (port == 0 || e.port == port))
            out.push_back(e);
    }
    return out;
}

/* ---- Port ---- */

int Port::Number() const { return state_->number; }
Device &Port::Dev() const { return *state_->device; }
std::shared_ptr<Device> Port::DevicePtr() const { return state_->device; }
PDEVICE_OBJECT Port::Pdo() const { return state_->pdo; }
bool Port::Connected() const { return state_->connected; }
ULONG Port::PortStatus() const { return state_->connected ? USBD_PORT_ENABLED | USBD_PORT_CONNECTED : 0; }
std::u16string Port::InstanceId() const { return state_->instanceId; }

Port &Port::AddRule(const Rule &rule)
{
    state_->rules.push_back(State::ActiveRule{rule, 0, 0});
    return *this;
}

Port &Port::Inject(const Match &match, const Fault &fault, int count)
{
    Rule rule;
    rule.match = match;
    rule.fault = fault;
    rule.count = count;
    return AddRule(rule);
}

Port &Port::SetCompletion(const Match &match, Completion completion, int count)
{
    Rule rule;
    rule.match = match;
    rule.completion = completion;
    rule.count = count;
    return AddRule(rule);
}

void Port::ClearRules() { state_->rules.clear(); }

size_t Port::ReleaseHeld()
{
    size_t n = HeldCount();
    ReleaseHeldTransfers(state_);
    return n;
}

size_t Port::HeldCount() const
{
    size_t n = 0;
    for (const auto &t : state_->outstanding)
        n += t->held ? 1 : 0;
    return n;
}

size_t Port::OutstandingCount() const
{
    return state_->outstanding.size() + (state_->idleIrp != nullptr ? 1 : 0) + (state_->waitWakeIrp != nullptr ? 1 : 0);
}

size_t Port::MaxOutstanding(uint8_t endpoint) const
{
    auto it = state_->maxOutstanding.find(endpoint);
    return it == state_->maxOutstanding.end() ? 0 : it->second;
}

size_t Port::MaxControlOutstanding() const { return state_->maxControlOutstanding; }

std::vector<LogEntry> Port::Log() const
{
    std::vector<LogEntry> out;
    for (const LogEntry &e : usbsim::Log()) {
        if (e.port == state_->number)
            out.push_back(e);
    }
    return out;
}

DEVICE_CAPABILITIES &Port::Capabilities() { return state_->capabilities; }
void Port::FailCapabilities(NTSTATUS status) { state_->capabilitiesStatus = status; }
void Port::ScriptPnp(const PnpScript &script) { state_->pnpScripts.push_back(State::ActivePnpScript{script, 0}); }

void Port::SetIds(BUS_QUERY_ID_TYPE type, const std::vector<std::u16string> &ids)
{
    state_->idOverrides[(int)type] = ids;
    if (type == BusQueryInstanceID && !ids.empty())
        state_->instanceId = ids.front();
}

void Port::ScriptPower(const PowerScript &script) { state_->powerScripts.push_back(State::ActivePowerScript{script, 0}); }
std::vector<DEVICE_POWER_STATE> Port::PowerStates() const { return state_->powerStates; }
DEVICE_POWER_STATE Port::PowerState() const { return state_->power; }
void Port::SetIdleMode(IdleMode mode) { state_->idleMode = mode; }
bool Port::IdleNotificationHeld() const { return state_->idleIrp != nullptr; }
int Port::IdleCallbacks() const { return state_->idleCallbacks; }
void Port::TriggerIdle() { ScheduleIdleCallback(state_); }

bool Port::CompleteIdleNotification(NTSTATUS status)
{
    if (state_->idleIrp == nullptr)
        return false;
    usbsim::CompleteIdleNotification(state_, status);
    return true;
}

void Port::SetIdleDisconnectStatus(NTSTATUS status) { state_->idleDisconnectStatus = status; }

bool Port::WaitWakeHeld() const { return state_->waitWakeIrp != nullptr; }
void Port::RemoteWake() { state_->device->RemoteWake(); }
void Port::SetCycleMode(CycleMode mode) { state_->cycleMode = mode; }
void Port::SetAcceptUnknownInterfaces(bool accept) { state_->acceptUnknownInterfaces = accept; }
void Port::CapMaximumTransferSize(uint8_t endpoint, ULONG cap) { state_->transferCaps[endpoint] = cap; }

}  // namespace usbsim
