/*
 * The fixture of the power and selective-suspend tests: a framework driver whose Power and Pnp
 * hooks are the framework's handlers, bound by the Plug and Play manager to a simulated USB
 * device straight on a hub port (one bulk interface, bound through the vendor class), started
 * by the framework's own start path. Applications open, read and close the device; the power
 * manager sleeps and wakes the system; the hub port scripts the device power answers and the
 * idle notification. The driver's power hooks are recorded in order.
 */
#pragma once

#include <framework/framework.h>
#include <ntmodel/model.h>
#include <ntmodel/pnp.h>
#include <qm71support_control.h>
#include <usbmodel/usbsim.h>

#include "model_test.h"

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace pwrtest {

/* A request sent from its own application thread; done once it has completed. */
struct Request {
    PIRP irp = nullptr;
    NTSTATUS status = STATUS_PENDING;
    bool done = false;
};

/* Names of states in the recorded events. */
std::string StateName(DEVICE_POWER_STATE state);
std::string SystemName(SYSTEM_POWER_STATE state);

class PowerTest : public qm71test::ModelTest {
protected:
    void SetUp() override;
    void TearDown() override;

    /* ---- Set before Plug ---- */
    ULONG os_ = 12;                          /* the OsVersionCode of the run */
    std::map<std::u16string, ULONG> values_; /* written to the device's driver key before AddDevice */
    bool remoteWakeup_ = false;              /* the configuration offers remote wakeup */
    /* Hooks of the descriptor; each is set only when its std::function is. */
    std::function<NTSTATUS(SYSTEM_POWER_STATE, DEVICE_POWER_STATE)> queryDevicePower_;
    bool devicePowerChanged_ = false;
    bool devicePowerNotify_ = false;
    std::function<void(PIRP)> afterSetPower_;
    bool powerIrpCompleted_ = false;
    /* Runs once the port exists, before the device is added (scripts of its answers). */
    std::function<void(usbsim::Port *)> beforeAdd_;

    /* ---- Running it ---- */
    /* Plugs the device: the manager loads the driver, adds and starts the device. */
    PDEVICE_OBJECT Plug();
    /* Unplugs it and waits until the manager has removed the stack. */
    void Unplug();
    /* A create, read or close from an application thread; everything runs until nothing can
     * (the clock moving at most 10 ms). */
    std::shared_ptr<Request> Send(UCHAR major, UCHAR minor = 0, const std::function<void(PIRP)> &prepare = nullptr);
    void Open();
    void Close();
    std::shared_ptr<Request> Read() { return Send(IRP_MJ_READ); }
    /* A system power transition through the power manager, then the same settling. */
    NTSTATUS SetSystemPower(SYSTEM_POWER_STATE state);
    /* Runs fn in a system thread at PASSIVE_LEVEL, as a driver's call from its own paths, until
     * it returns. */
    NTSTATUS AtPassive(const std::function<NTSTATUS()> &fn);
    /* Lets the clock run; the test's context waits meanwhile. */
    void Advance(LONGLONG delta) { ntm::AdvanceTime(delta); }

    FdoExtension *Fdo() const { return FdoOf(device_); }
    /* The power requests the managers sent to the device's stack, by name, in order. */
    std::vector<std::string> PowerRequests() const;
    /* The power requests (from the log) that this device did not start exactly once. */
    std::vector<std::string> StartNextNotOnce() const;
    /* The device power states the hub's PDO went through since plug (D0 first). */
    std::vector<DEVICE_POWER_STATE> PdoStates() const { return port_->PowerStates(); }

    PDEVICE_OBJECT device_ = nullptr;
    usbsim::Port *port_ = nullptr;
    std::shared_ptr<usbsim::Device> usb_;
    /* "QueryDevicePower(S3,D2)", "DevicePowerChanged(D2)", "DevicePowerNotify(D0,busy)",
     * "AfterSetPower(S3)", "PowerIrpCompleted(0xC0000001)", "Read", in order. */
    std::vector<std::string> events_;
    int reads_ = 0;

private:
    friend struct PowerFixtureAccess;
    DriverDescriptor descriptor_{};
};

/* Events of one kind (their prefix before the parenthesis). */
std::vector<std::string> EventsOf(const std::vector<std::string> &events, const std::string &kind);

}  // namespace pwrtest
