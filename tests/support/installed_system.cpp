/*
 * Plays an install, first use and unplug of the product on the simulated machine and keeps what
 * each stage left behind. The constructor does nearly all the work: it takes the clean snapshot,
 * runs setup, plugs the handset, waits for its nodes to settle, then describes them, opens their
 * ports and copies the registry records. The device and record queries answer from that stored
 * data, while the checks for loaded drivers and the restart act on the live model. The snapshot
 * taken before setup is the baseline for the final comparison.
 */
#include "installed_system.h"

#include <gtest/gtest.h>
#include <ntmodel/model.h>
#include <qm71setup/host_machine.h>
#include <usbmodel/handset.h>

#include <windows.h>

namespace installedsystem {

namespace {

/* {17164E14-E08E-4801-8468-6F251B600881}: the product class every driver of the product registers. */
const GUID kProductInterfaceClass = {0x17164E14, 0xE08E, 0x4801, {0x84, 0x68, 0x6F, 0x25, 0x1B, 0x60, 0x08, 0x81}};
const char *const kServices[] = {kBusService, kModemService, kObexService, kDiagService};
constexpr LONGLONG kEnumerationTimeout = 30 * ntm::kSecond;

/* What each port build is, for a row that cannot run without it. */
std::string BuildName(const std::string &service)
{
    if (service == kModemService)
        return "the modem build's CDC modem personality (qm71mdm)";
    if (service == kObexService)
        return "the OBEX port build (qm71obex)";
    if (service == kDiagService)
        return "the diagnostic-serial port build (qm71hsdp)";
    // Reached by any name not matched above, so an unknown service is reported as the bus driver
    // too.
    return "the bus driver (qm71bus)";
}

std::u16string ServiceKey(const std::string &service)
{
    return u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\" + ntm::U16(service.c_str());
}

/* Every node of the handset's subtree has its driver (or has failed to get one). */
bool Settled(PDEVICE_OBJECT pdo)
{
    if (!ntm::pnp::Idle())
        return false;
    auto node = ntm::pnp::FindNode(pdo);
    // A handset without a node yet counts as unsettled, so the wait goes on until the node appears
    // or time runs out.
    if (!node)
        return false;
    // Any state other than these two counts as settled, which lets a node that failed end the wait
    // as well as one that started.
    auto pending = [](ntm::pnp::NodeState s) {
        return s == ntm::pnp::NodeState::Initialized || s == ntm::pnp::NodeState::Added;
    };
    if (pending(node->state))
        return false;
    for (PDEVICE_OBJECT child : node->children) {
        auto c = ntm::pnp::FindNode(child);
        if (c && pending(c->state))
            return false;
    }
    return true;
}

// Interfaces and the opened flag keep their defaults here; the constructor fills them in
// afterwards.
InstalledDevice Describe(const ntm::pnp::NodeInfo &node)
{
    InstalledDevice d;
    d.instancePath = node.instancePath;
    d.deviceKey = ntm::pnp::DeviceKeyPath(node.pdo);
    d.driverKey = ntm::pnp::DriverKeyPath(node.pdo);
    d.service = node.service;
    d.state = node.state;
    d.problemStatus = node.problemStatus;
    // Without a PortName value portName stays empty, and the constructor then makes no attempt to
    // open the node.
    if (auto name = ntm::reg::GetString(d.deviceKey + u"\\Device Parameters", u"PortName"))
        d.portName = ntm::Narrow(*name);
    return d;
}

/* An application opens the port and closes it again: by its COM name where the port publishes
 * one as a DOS name, else (on 9x) by its device interface. */
bool OpenAndClose(const InstalledDevice &port)
{
    std::string path;
    // With portName "COM5", a link at \DosDevices\COM5 leads to opening \\.\COM5; without that
    // link the first interface path is used.
    if (!ntm::LinkTarget(u"\\DosDevices\\" + ntm::U16(port.portName.c_str())).empty())
        path = "\\\\.\\" + port.portName;
    else if (!port.interfacePaths.empty())
        path = ntm::Narrow(port.interfacePaths.front());
    else
        return false;
    bool opened = false;
    w32::ProcessOptions options;
    options.modulePath = "C:\\Program Files\\Terminal\\terminal.exe";
    // Exit code 1 means the open failed and 2 that only the close failed, so opened can be true
    // although the exit code check below fails.
    w32::RunResult run = w32::RunProcess(options, [&] {
        HANDLE h = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        if (h == INVALID_HANDLE_VALUE)
            return 1;
        opened = true;
        return CloseHandle(h) ? 0 : 2;
    });
    EXPECT_EQ(run.exitCode, 0) << "an application's open and close of " << path;
    EXPECT_TRUE(run.leftOpen.empty());
    return opened;
}

}  // namespace

InstalledSystem::InstalledSystem(const InstallOptions &options)
{
    qm71setup::PrepareHost();
    usbsim::Start();
    // Must precede the setup program, or its changes would be part of the baseline. Host
    // preparation and the hub's start come earlier, so their effects do not show up as
    // differences.
    clean_ = w32::TakeSnapshot();
    setup_ = qm71setup::RunSetupProgram(options.setup);

    port_ = usbsim::PlugHandset();
    PDEVICE_OBJECT pdo = port_->Pdo();
    EXPECT_TRUE(ntm::RunUntil([&] { return Settled(pdo); }, kEnumerationTimeout)) << "the handset did not settle";
    auto bus = ntm::pnp::FindNode(pdo);
    if (!bus) {
        ADD_FAILURE() << "the handset was not enumerated";
        // devices_ stays empty on this path, so DeviceOf returns null and Started returns false
        // for every service.
        return;
    }
    // The handset's own node has to go in first, because the record lists below are read through
    // devices_.front().
    devices_.push_back(Describe(*bus));
    for (PDEVICE_OBJECT child : bus->children) {
        if (auto node = ntm::pnp::FindNode(child))
            devices_.push_back(Describe(*node));
    }
    for (InstalledDevice &d : devices_) {
        for (const ntm::pnp::InterfaceInfo &i : ntm::pnp::DeviceInterfaces(kProductInterfaceClass)) {
            if (i.instancePath == d.instancePath) {
                d.interfaces.push_back(i.symbolicLink);
                d.interfacePaths.push_back(i.path);
            }
        }
        // Runs after the interface loop because OpenAndClose may fall back on interfacePaths.
        if (d.state == ntm::pnp::NodeState::Started && !d.portName.empty())
            d.opened = OpenAndClose(d);
    }
    newRecords_ = ntm::reg::ListValues(devices_.front().driverKey + u"\\SystemUpdates_NewValues");
    originalRecords_ = ntm::reg::ListValues(devices_.front().driverKey + u"\\SystemUpdates_OriginalValues");
    if (!options.keepHandset)
        Unplug();
}

InstalledSystem::~InstalledSystem()
{
    if (ntm::Booted() && usbsim::Started())
        usbsim::Stop();
}

const InstalledDevice *InstalledSystem::DeviceOf(const std::string &service) const
{
    for (const InstalledDevice &d : devices_) {
        // The pointer leads into devices_, which only the constructor fills, so it stays valid as
        // long as this object does.
        if (d.service == service)
            return &d;
    }
    return nullptr;
}

bool InstalledSystem::Started(const std::string &service) const
{
    const InstalledDevice *d = DeviceOf(service);
    return d != nullptr && d->state == ntm::pnp::NodeState::Started;
}

std::string InstalledSystem::MissingBuild(const std::string &service) const
{
    if (Started(service))
        return std::string();
    if (!ntm::DriverImageExists(service))
        return BuildName(service) + " is not built yet";
    return BuildName(service) + " does not start on its function yet";
}

void InstalledSystem::Unplug()
{
    if (port_ == nullptr)
        return;
    usbsim::Unplug(port_);
    // Clearing the pointer makes a second Unplug return at once.
    port_ = nullptr;
    // Plug and Play must be idle before the loop below, otherwise a driver still on its way out
    // could be reported as loaded.
    EXPECT_TRUE(ntm::RunUntil([] { return ntm::pnp::Idle(); }, kEnumerationTimeout));
    for (const char *service : kServices)
        EXPECT_EQ(ntm::FindDriver(service), nullptr) << service << " is still loaded after the unplug";
}

std::vector<std::string> InstalledSystem::LoadedWithoutKey() const
{
    std::vector<std::string> out;
    for (const char *service : kServices) {
        if (ntm::FindDriver(service) != nullptr && !ntm::reg::KeyExists(ServiceKey(service)))
            out.push_back(service);
    }
    return out;
}

std::vector<std::string> InstalledSystem::RestartAndCompare(w32::RestartReport *report) const
{
    // Although the method is const, this restarts the machine in use. It comes before the second
    // snapshot so that whatever the restart changes is part of the comparison.
    w32::RestartReport restart = w32::Restart();
    if (report != nullptr)
        *report = restart;
    std::vector<std::string> out;
    for (const std::string &line : w32::Difference(clean_, w32::TakeSnapshot()))
        out.push_back(qm71setup::CutLine(line));
    return out;
}

}  // namespace installedsystem
