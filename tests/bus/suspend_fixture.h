/*
 * The fixture of the suspend tests: the default handset with its three children under the
 * child_function driver, selective suspend and remote wakeup on in the bus device's driver key
 * and in the children's (written ahead through their device keys' Driver value), so that the
 * framework's own selective suspend above each child sends idle notifications, D2 and D0
 * requests and WAIT_WAKE through the children. Everything runs on the virtual clock.
 */
#pragma once

#include "bus_fixture.h"

#include <usbioctl.h>

namespace bustest {

class ChildIdleRequest;
struct ChildIdleOptions;

class SuspendTest : public BusTest {
protected:
    SuspendTest();

    /* Values of every child's driver key, before Plug (ReadConfiguration is added for remote
     * wakeup, which needs the configuration's attribute). */
    std::map<std::u16string, ULONG> childValues_;
    /* The children child_function is bound to (the interface numbers of their functions). */
    std::vector<ULONG> boundChildren_ = {0, 2, 4};

    /* Plugs the default handset with the children bound; the three children in children_. */
    usbsim::Port *PlugSuspending(const usbsim::HandsetOptions &options = usbsim::HandsetOptions(),
                                 const std::function<void(usbsim::Port *)> &beforeAdd = nullptr);

    /* The function driver's device above a child, and its FdoExtension. */
    static PDEVICE_OBJECT Above(PDEVICE_OBJECT child) { return child->AttachedDevice; }
    static FdoExtension *AboveFdo(PDEVICE_OBJECT child) { return FdoOf(child->AttachedDevice); }
    static FunctionRecord *FunctionOf(PDEVICE_OBJECT child)
    {
        return static_cast<FunctionRecord *>(FdoOf(child)->DriverExtension);
    }

    /* The bus device is suspended: the hub's PDO at its suspend state and SelectiveSuspendState 3. */
    bool BusSuspended() const;
    /* Runs until the bus device is suspended (within timeout); then runs until quiet. */
    bool RunUntilBusSuspended(LONGLONG timeout = 120 * ntm::kSecond);
    /* Everything back in D0 and quiet: the bus device, its PDO and every child and driver above. */
    void ExpectAllInD0();
    /* The same for the bus device and the children named. */
    void ExpectAllInD0Of(const std::vector<PDEVICE_OBJECT> &children);
    /* The bus device's own idle notifications the hub received. */
    int BusIdleNotifications() const;
    /* The children's held notifications: for each child, whether its function holds one. */
    std::string HeldIdle() const;
    /* Each child's idle state, as digits. */
    std::string IdleStates() const;
    /* An application's handle on the driver above a child (closed with CloseHandle). */
    static HANDLE OpenChild(PDEVICE_OBJECT child);
    /* Every power request the children completed got PoStartNextPowerIrp once. */
    void ExpectStartNextOnce();

    /* The children's driver keys without selective suspend or remote wakeup: only the test's own
     * requests reach them. */
    void QuietChildren() { childValues_.clear(); }
    /* The test's own notification to a child, kept alive until the fixture ends. */
    std::shared_ptr<ChildIdleRequest> Idle(PDEVICE_OBJECT child);
    std::shared_ptr<ChildIdleRequest> Idle(PDEVICE_OBJECT child, const ChildIdleOptions &options);
    /* With QuietChildren: the test's notifications on all three children, then the bus device's
     * idle timer sends its own and the hub's callback suspends it. */
    bool SuspendThroughTestNotifications();

    usbsim::Port *port_ = nullptr;
    std::vector<PDEVICE_OBJECT> children_;
    std::vector<std::shared_ptr<ChildIdleRequest>> idle_;
};

/* An idle notification of the test's own sent straight to a child at PASSIVE_LEVEL, as the
 * driver above it would. Its callback (PASSIVE_LEVEL, from the bus device's) counts the call,
 * runs onCallback and, unless told otherwise, sets the child to D2 as a port driver's would. */
struct ChildIdleOptions {
    ULONG length = sizeof(USB_IDLE_CALLBACK_INFO);
    bool withInfo = true;
    bool cancelFirst = false;
    bool toD2 = true;
    /* Runs with the built request just before it is sent. */
    std::function<void(PIRP)> beforeSend;
};

class ChildIdleRequest {
public:
    static std::shared_ptr<ChildIdleRequest> Send(PDEVICE_OBJECT child, const ChildIdleOptions &options);
    bool Done() const { return KeReadStateEvent(const_cast<PKEVENT>(&event_)) != 0; }
    NTSTATUS Status() const { return iosb_.Status; }
    NTSTATUS Returned() const { return returned_; }
    BOOLEAN Cancel() { return Done() ? FALSE : IoCancelIrp(irp_); }
    int calls = 0;
    KIRQL callbackIrql = HIGH_LEVEL;   /* the IRQL its callback ran at (no spin lock held: PASSIVE_LEVEL) */
    bool toD2 = true;
    std::function<void()> onCallback;

private:
    static VOID Callback(PVOID context);
    PDEVICE_OBJECT child_ = nullptr;
    USB_IDLE_CALLBACK_INFO info_{};
    KEVENT event_;
    IO_STATUS_BLOCK iosb_{};
    PIRP irp_ = nullptr;
    NTSTATUS returned_ = STATUS_PENDING;
};
using ChildIdleRequestPtr = std::shared_ptr<ChildIdleRequest>;

/* A power request of the test's own sent straight to a child as a driver above would; it stays
 * alive until it completes. */
class ChildPowerRequest {
public:
    static std::shared_ptr<ChildPowerRequest> SetDevice(PDEVICE_OBJECT child, DEVICE_POWER_STATE state);
    static std::shared_ptr<ChildPowerRequest> SetSystem(PDEVICE_OBJECT child, SYSTEM_POWER_STATE state);
    static std::shared_ptr<ChildPowerRequest> Query(PDEVICE_OBJECT child, DEVICE_POWER_STATE state);
    static std::shared_ptr<ChildPowerRequest> WaitWake(PDEVICE_OBJECT child, SYSTEM_POWER_STATE state,
                                                       bool cancelFirst = false);
    /* Sent from a model context (an idle callback, a forced point): nothing is run after the call. */
    static std::shared_ptr<ChildPowerRequest> SetDeviceFromDriver(PDEVICE_OBJECT child, DEVICE_POWER_STATE state);
    static std::shared_ptr<ChildPowerRequest> WaitWakeFromDriver(PDEVICE_OBJECT child, SYSTEM_POWER_STATE state);
    bool Done() const { return done_; }
    NTSTATUS Status() const { return status_; }
    NTSTATUS Returned() const { return returned_; }
    BOOLEAN Cancel() { return IoCancelIrp(irp_); }
    PIRP Irp() const { return irp_; }
    /* PoStartNextPowerIrp calls for this request (read at its completion). */
    int StartNextCalls() const { return startNext_; }

private:
    static std::shared_ptr<ChildPowerRequest> Send(PDEVICE_OBJECT child, UCHAR minor,
                                                   const std::function<void(PIO_STACK_LOCATION)> &fill,
                                                   bool cancelFirst, bool run = true);
    static NTSTATUS Completed(PDEVICE_OBJECT device, PIRP irp, PVOID context);
    PIRP irp_ = nullptr;
    bool done_ = false;
    NTSTATUS status_ = STATUS_PENDING;
    NTSTATUS returned_ = STATUS_PENDING;
    int startNext_ = 0;
    std::shared_ptr<ChildPowerRequest> self_;
};
using ChildPowerRequestPtr = std::shared_ptr<ChildPowerRequest>;

}  // namespace bustest
