/* The suspend tests' fixture: the children's driver keys, the bus device's suspend, and power
 * requests sent straight to a child. */
#include "suspend_fixture.h"

#include <windows.h>

#include <stdexcept>

namespace bustest {
namespace {

const char16_t *const kEnumRoot = u"\\Registry\\Machine\\System\\CurrentControlSet\\Enum\\";
const char16_t *const kClassRoot = u"\\Registry\\Machine\\System\\CurrentControlSet\\Control\\Class\\";
/* The default handset's children (modem, OBEX, diagnostic) and the driver keys the test gives them. */
const char16_t *const kChildInstances[] = {
    u"USB\\Vid_4d71&Pid_0701&Mi_00\\0123456789_00",
    u"USB\\Vid_4d71&Pid_0701&Mi_02\\0123456789_02",
    u"USB\\Vid_4d71&Pid_0701&Mi_04\\0123456789_04",
};
// Runs parallel to kChildInstances and kChildInterfaces: entry i of the three belongs to one
// child. A change of order or number has to be made in all three, and in the loop count of 3 in
// PlugSuspending.
const char16_t *const kChildDriverKeys[] = {
    u"{4d36e97e-e325-11ce-bfc1-08002be10318}\\0200",
    u"{4d36e97e-e325-11ce-bfc1-08002be10318}\\0201",
    u"{4d36e97e-e325-11ce-bfc1-08002be10318}\\0202",
};
const ULONG kChildInterfaces[] = {0, 2, 4};

}  // namespace

// A test that wants other values changes the maps before it calls PlugSuspending, which copies the
// child ones to the registry and then plugs the handset.
SuspendTest::SuspendTest()
{
    values_[u"EnableSelectiveSuspend"] = 1;
    values_[u"AllowRemoteWakeup"] = 1;
    childValues_[u"EnableSelectiveSuspend"] = 1;
    childValues_[u"AllowRemoteWakeup"] = 1;
    childValues_[u"ReadConfiguration"] = 1;
}

// The drivers are bound and the children's keys written before the plug, because the children come
// up during it. They are looked up afterwards, when they exist.
usbsim::Port *SuspendTest::PlugSuspending(const usbsim::HandsetOptions &options,
                                          const std::function<void(usbsim::Port *)> &beforeAdd)
{
    if (boundChildren_.size() == 3) {
        BindChildFunction();
    } else {
        // The number becomes a single character, so this works for 0 to 9: 2 gives an ID that ends
        // in Mi_02.
        for (ULONG number : boundChildren_)
            ntm::pnp::BindDriver(u"USB\\Vid_4d71&Pid_0701&Mi_0" + std::u16string(1, (char16_t)(u'0' + number)),
                                 "child_function");
    }
    for (size_t i = 0; i < 3; i++) {
        // The Driver value leads Windows from a device instance to its key under Class. The
        // instance paths contain the serial number 0123456789, so a handset with another serial
        // would not pick up these keys.
        ntm::reg::SetString(std::u16string(kEnumRoot) + kChildInstances[i], u"Driver", kChildDriverKeys[i]);
        const std::u16string key = std::u16string(kClassRoot) + kChildDriverKeys[i];
        ntm::reg::CreateKey(key);
        for (const auto &value : childValues_)
            ntm::reg::SetDword(key, value.first, value.second);
    }
    port_ = PlugHandset(options, beforeAdd);
    children_.clear();
    for (ULONG number : kChildInterfaces)
        children_.push_back(ChildAt(port_, number));
    return port_;
}

// Two views have to agree: the power state at the port and the driver's own suspend state. In the
// middle of a transition one can hold without the other.
bool SuspendTest::BusSuspended() const
{
    FdoExtension *fdo = Fdo(port_);
    return fdo != nullptr && port_->PowerState() == (DEVICE_POWER_STATE)fdo->SuspendDeviceState &&
           fdo->SelectiveSuspendState == SsSuspended;
}

bool SuspendTest::RunUntilBusSuspended(LONGLONG timeout)
{
    if (!ntm::RunUntil([this] { return BusSuspended(); }, timeout))
        return false;
    // RunUntil stops at the first moment the bus is suspended. Running the remaining work and
    // looking again rejects a suspend that is undone right away.
    ntm::RunUntilIdle();
    return BusSuspended();
}

void SuspendTest::ExpectAllInD0() { ExpectAllInD0Of(children_); }

void SuspendTest::ExpectAllInD0Of(const std::vector<PDEVICE_OBJECT> &children)
{
    // Work still queued could change the states, so it is run before they are read.
    ntm::RunUntilIdle();
    EXPECT_EQ(port_->PowerState(), PowerDeviceD0);
    EXPECT_EQ(Fdo(port_)->DevicePowerState, (ULONG)PowerDeviceD0);
    EXPECT_EQ(Bus(port_)->HeldPowerCount, 0);
    for (PDEVICE_OBJECT child : children) {
        EXPECT_EQ(FdoOf(child)->DevicePowerState, (ULONG)PowerDeviceD0);
        EXPECT_EQ(AboveFdo(child)->DevicePowerState, (ULONG)PowerDeviceD0);
        EXPECT_EQ(FunctionOf(child)->HeldSetPowerIrp, nullptr);
    }
}

int SuspendTest::BusIdleNotifications() const
{
    int n = 0;
    for (const usbsim::LogEntry &e : port_->Log()) {
        if (e.kind == usbsim::EntryKind::Ioctl && e.ioctl == IOCTL_INTERNAL_USB_SUBMIT_IDLE_NOTIFICATION)
            n++;
    }
    return n;
}

// One character per child, in the order of children_: "H--" means that the child of interface 0
// alone has its idle request held.
std::string SuspendTest::HeldIdle() const
{
    std::string out;
    for (PDEVICE_OBJECT child : children_)
        out += FunctionOf(child)->HeldIdleIrp != nullptr ? 'H' : '-';
    return out;
}

std::string SuspendTest::IdleStates() const
{
    std::string out;
    // Gives one digit per child, so states 1, 0 and 2 read "102"; a state above 9 would not come
    // out as a digit.
    for (PDEVICE_OBJECT child : children_)
        out += (char)('0' + FunctionOf(child)->IdleState);
    return out;
}

HANDLE SuspendTest::OpenChild(PDEVICE_OBJECT child)
{
    std::u16string link = ntm::U16(&AboveFdo(child)->LinkName);
    std::u16string path = u"\\\\.\\" + link.substr(12);
    return CreateFileW(reinterpret_cast<LPCWSTR>(path.c_str()), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                       OPEN_EXISTING, 0, nullptr);
}

std::shared_ptr<ChildIdleRequest> SuspendTest::Idle(PDEVICE_OBJECT child) { return Idle(child, ChildIdleOptions()); }

std::shared_ptr<ChildIdleRequest> SuspendTest::Idle(PDEVICE_OBJECT child, const ChildIdleOptions &options)
{
    // Kept in idle_ because the IRP refers to the request by raw pointers: the callback
    // information, the event and the status block are its members.
    idle_.push_back(ChildIdleRequest::Send(child, options));
    return idle_.back();
}

bool SuspendTest::SuspendThroughTestNotifications()
{
    for (PDEVICE_OBJECT child : children_)
        Idle(child);
    return RunUntilBusSuspended(30 * ntm::kSecond);
}

void SuspendTest::ExpectStartNextOnce()
{
    for (const std::string &line : ntm::PowerLog())
        ADD_FAILURE() << line;
}

/* ---- ChildIdleRequest ---- */

std::shared_ptr<ChildIdleRequest> ChildIdleRequest::Send(PDEVICE_OBJECT child, const ChildIdleOptions &options)
{
    auto r = std::make_shared<ChildIdleRequest>();
    r->child_ = child;
    r->toD2 = options.toD2;
    r->info_.IdleCallback = Callback;
    r->info_.IdleContext = r.get();
    KeInitializeEvent(&r->event_, NotificationEvent, FALSE);
    // The status block is filled in when the IRP completes, so STATUS_PENDING here marks a request
    // that is still outstanding.
    r->iosb_.Status = STATUS_PENDING;
    r->irp_ = IoBuildDeviceIoControlRequest(IOCTL_INTERNAL_USB_SUBMIT_IDLE_NOTIFICATION, child,
                                            options.withInfo ? &r->info_ : nullptr, options.length, nullptr, 0, TRUE,
                                            &r->event_, &r->iosb_);
    if (r->irp_ == nullptr)
        throw std::runtime_error("IoBuildDeviceIoControlRequest failed");
    // No driver has the IRP yet, so this just marks it, and the child receives a request that is
    // already cancelled.
    if (options.cancelFirst)
        IoCancelIrp(r->irp_);
    if (options.beforeSend)
        options.beforeSend(r->irp_);
    r->returned_ = IoCallDriver(child, r->irp_);
    ntm::RunUntilIdle();
    return r;
}

VOID ChildIdleRequest::Callback(PVOID context)
{
    auto *r = static_cast<ChildIdleRequest *>(context);
    r->calls++;
    r->callbackIrql = KeGetCurrentIrql();
    if (r->onCallback)
        r->onCallback();
    // Sent without running the queued work, as this callback is itself called in the midst of it.
    // The returned pointer can be dropped, since the power request keeps itself alive until it
    // completes.
    if (r->toD2)
        ChildPowerRequest::SetDeviceFromDriver(r->child_, PowerDeviceD2);
}

/* ---- ChildPowerRequest ---- */

std::shared_ptr<ChildPowerRequest> ChildPowerRequest::Send(PDEVICE_OBJECT child, UCHAR minor,
                                                           const std::function<void(PIO_STACK_LOCATION)> &fill,
                                                           bool cancelFirst, bool run)
{
    auto r = std::make_shared<ChildPowerRequest>();
    // The request owns itself until Completed runs, because the IRP holds a bare pointer to it and
    // the caller may let go of the result at once.
    r->self_ = r;
    r->irp_ = IoAllocateIrp(child->StackSize, FALSE);
    if (r->irp_ == nullptr)
        throw std::runtime_error("IoAllocateIrp failed");
    r->irp_->IoStatus.Status = STATUS_NOT_SUPPORTED;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(r->irp_);
    next->MajorFunction = IRP_MJ_POWER;
    next->MinorFunction = minor;
    fill(next);
    IoSetCompletionRoutine(r->irp_, Completed, r.get(), TRUE, TRUE, TRUE);
    if (cancelFirst)
        IoCancelIrp(r->irp_);
    r->returned_ = PoCallDriver(child, r->irp_);
    if (run)
        ntm::RunUntilIdle();
    return r;
}

NTSTATUS ChildPowerRequest::Completed(PDEVICE_OBJECT device, PIRP irp, PVOID context)
{
    UNREFERENCED_PARAMETER(device);
    auto *r = static_cast<ChildPowerRequest *>(context);
    r->status_ = irp->IoStatus.Status;
    // Read while the IRP still exists; it is freed three lines further down.
    r->startNext_ = ntm::StartNextPowerIrpCount(irp);
    r->done_ = true;
    r->irp_ = nullptr;
    IoFreeIrp(irp);
    // Ends the self-ownership but keeps the object until this function returns. If no caller holds
    // it, it is destroyed then, so r must not be used after that.
    std::shared_ptr<ChildPowerRequest> keep = std::move(r->self_);
    // The IRP is already freed, and this status stops the I/O manager from touching it again.
    return STATUS_MORE_PROCESSING_REQUIRED;
}

std::shared_ptr<ChildPowerRequest> ChildPowerRequest::SetDevice(PDEVICE_OBJECT child, DEVICE_POWER_STATE state)
{
    return Send(child, IRP_MN_SET_POWER, [state](PIO_STACK_LOCATION sp) {
        sp->Parameters.Power.Type = DevicePowerState;
        sp->Parameters.Power.State.DeviceState = state;
    }, false);
}

std::shared_ptr<ChildPowerRequest> ChildPowerRequest::SetDeviceFromDriver(PDEVICE_OBJECT child,
                                                                         DEVICE_POWER_STATE state)
{
    // The last argument turns off the run of queued work, so the call returns straight after
    // PoCallDriver and the request may still be pending.
    return Send(child, IRP_MN_SET_POWER, [state](PIO_STACK_LOCATION sp) {
        sp->Parameters.Power.Type = DevicePowerState;
        sp->Parameters.Power.State.DeviceState = state;
    }, false, false);
}

std::shared_ptr<ChildPowerRequest> ChildPowerRequest::WaitWakeFromDriver(PDEVICE_OBJECT child,
                                                                        SYSTEM_POWER_STATE state)
{
    return Send(child, IRP_MN_WAIT_WAKE, [state](PIO_STACK_LOCATION sp) { sp->Parameters.WaitWake.PowerState = state; },
                false, false);
}

std::shared_ptr<ChildPowerRequest> ChildPowerRequest::SetSystem(PDEVICE_OBJECT child, SYSTEM_POWER_STATE state)
{
    return Send(child, IRP_MN_SET_POWER, [state](PIO_STACK_LOCATION sp) {
        // Type tells the receiver which member of the State union to read, so the two have to be
        // set as a pair.
        sp->Parameters.Power.Type = SystemPowerState;
        sp->Parameters.Power.State.SystemState = state;
    }, false);
}

std::shared_ptr<ChildPowerRequest> ChildPowerRequest::Query(PDEVICE_OBJECT child, DEVICE_POWER_STATE state)
{
    return Send(child, IRP_MN_QUERY_POWER, [state](PIO_STACK_LOCATION sp) {
        sp->Parameters.Power.Type = DevicePowerState;
        sp->Parameters.Power.State.DeviceState = state;
    }, false);
}

std::shared_ptr<ChildPowerRequest> ChildPowerRequest::WaitWake(PDEVICE_OBJECT child, SYSTEM_POWER_STATE state,
                                                               bool cancelFirst)
{
    return Send(child, IRP_MN_WAIT_WAKE, [state](PIO_STACK_LOCATION sp) { sp->Parameters.WaitWake.PowerState = state; },
                cancelFirst);
}

}  // namespace bustest
