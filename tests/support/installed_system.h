/*
 * A machine the product was installed on and used, for the uninstaller's tests: a clean machine of
 * a profile and its snapshot; the setup program stand-in; the handset plugged, so that the Plug and
 * Play manager installs and binds the bus driver and the port builds from the INFs the stand-in
 * stored; the drivers started (names, interfaces, the host values the bus driver's switches ask
 * for and its records of them); an application's open and close of each started port; and the
 * handset unplugged (every driver unloaded) unless the test keeps it. Every key, name and record a
 * test compares comes from that run; none is written here.
 */
#pragma once

#include <ntmodel/pnp.h>
#include <ntmodel/registry.h>
#include <qm71setup/setup_program.h>
#include <usbmodel/usbsim.h>
#include <w32model/w32sim.h>

#include <string>
#include <vector>

namespace installedsystem {

/* The services the product's INFs install, bus first. */
constexpr char kBusService[] = "qm71bus";
constexpr char kModemService[] = "qm71mdm";
constexpr char kObexService[] = "qm71obex";
constexpr char kDiagService[] = "qm71hsdp";

struct InstallOptions {
    qm71setup::SetupOptions setup;
    bool keepHandset = false;   // the handset stays plugged (its drivers loaded)
};

/* One device node of the handset as the installation left it. */
struct InstalledDevice {
    std::u16string instancePath;
    std::u16string deviceKey;        // native paths
    std::u16string driverKey;
    std::string service;
    ntm::pnp::NodeState state = ntm::pnp::NodeState::Initialized;
    NTSTATUS problemStatus = STATUS_SUCCESS;
    std::string portName;            // a port's COM name (Device Parameters\PortName), or empty
    bool opened = false;             // an application opened and closed the port (by its COM
                                     // name, or on 9x by its interface)
    std::vector<std::u16string> interfaces;       // its enabled interfaces of the product class
    std::vector<std::u16string> interfacePaths;   // the same as an application opens them
};

class InstalledSystem {
public:
    /* Installs on the machine in use (call after w32::UseMachine). Failures are test failures. */
    explicit InstalledSystem(const InstallOptions &options = InstallOptions());
    /* Stops the hub (unplugging a kept handset). */
    ~InstalledSystem();
    InstalledSystem(const InstalledSystem &) = delete;
    InstalledSystem &operator=(const InstalledSystem &) = delete;

    const w32::MachineSnapshot &Clean() const { return clean_; }
    const qm71setup::SetupReport &Setup() const { return setup_; }
    /* The handset's node first, then its children in the order the bus reported them. */
    const std::vector<InstalledDevice> &Devices() const { return devices_; }
    /* The device a service was bound to; null when none was. */
    const InstalledDevice *DeviceOf(const std::string &service) const;
    bool Started(const std::string &service) const;
    /* Why a row that needs the service started cannot run in this build; empty when it started. */
    std::string MissingBuild(const std::string &service) const;

    /* The bus driver's records as it wrote them (value names are record names). */
    const std::vector<ntm::reg::Value> &NewValueRecords() const { return newRecords_; }
    const std::vector<ntm::reg::Value> &OriginalValueRecords() const { return originalRecords_; }

    /* The kept handset's port; null once unplugged. */
    usbsim::Port *HandsetPort() const { return port_; }
    /* Unplugs the handset and checks that every driver of the product unloaded. */
    void Unplug();

    /* The services the INFs installed whose key is gone while their driver is still loaded (a
     * driver must be unloaded before its key goes). */
    std::vector<std::string> LoadedWithoutKey() const;

    /* The next start, then the difference from the clean machine, each line cut before a file's
     * attributes and content. */
    std::vector<std::string> RestartAndCompare(w32::RestartReport *report = nullptr) const;

private:
    w32::MachineSnapshot clean_;
    qm71setup::SetupReport setup_;
    std::vector<InstalledDevice> devices_;
    std::vector<ntm::reg::Value> newRecords_, originalRecords_;
    usbsim::Port *port_ = nullptr;
};

}  // namespace installedsystem
