/*
 * The fixture of the framework tests: drivers built from a test DriverDescriptor whose hooks
 * are lambdas, framework devices made by the framework's own AddDevice when a simulated USB
 * device is plugged into the hub and the Plug and Play manager binds the test driver to it,
 * started and removed by the framework's own Plug and Play handling, and requests sent from
 * application threads. By default a scripted device sits between the hub PDO and the framework
 * device (as a lower filter would), so that a test can script what lies below, or have it hold
 * a Plug and Play request (the start, say) until the test lets it go on.
 */
#pragma once

#include <framework/framework.h>
#include <qm71support_control.h>
#include <usbmodel/usbsim.h>

#include "model_test.h"
#include "scripted_driver.h"

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace fwtest {

using Hook = std::function<NTSTATUS(PDEVICE_OBJECT, PIRP)>;

/* The per-major hooks a test descriptor can set, by major function code. */
enum class HookSlot {
    Create, Close, Cleanup, DeviceControl, InternalDeviceControl, LegacyPnp, Read, Write, QueryInformation,
    SetInformation, LegacyPower, Power, Pnp, SystemControl, FlushBuffers
};
constexpr int kHookSlots = 15;
UCHAR MajorOf(HookSlot slot);

/* A request sent from its own application thread; done once it has completed. */
struct Request {
    PIRP irp = nullptr;
    NTSTATUS status = STATUS_PENDING;
    ULONG_PTR information = 0;
    bool done = false;
};

/* What a hook saw: the major function and the request, in call order. */
struct HookCall {
    UCHAR major;
    PIRP irp;
};

/* How the next framework device is plugged. */
struct PlugOptions {
    /* A scripted device between the hub PDO and the framework device (Lower() reaches it). */
    bool scriptedLower = true;
    /* The simulated USB device; a plain one by default. Its vendor and product id are set to
     * the ones the test driver is bound to. */
    std::shared_ptr<usbsim::Device> device;
    /* Runs once the port exists, before the Plug and Play manager adds the device. */
    std::function<void(usbsim::Port *)> beforeAdd;
    /* Run by the driver's AddDevice routine right before and right after ORVAUSB_AddDevice. */
    std::function<void()> atAdd;
    std::function<void()> afterAdd;
    /* The scripted device below holds the start (the device stays not started, its I/O held)
     * until ReleaseBelow; needs scriptedLower. */
    bool holdStart = false;
};

class FrameworkTestAccess;

class FrameworkTest : public qm71test::ModelTest {
    friend class FrameworkTestAccess;

protected:
    void SetUp() override;
    void TearDown() override;

    /* A descriptor with the given per-major hooks set to trampolines into hooks_, the fixture's
     * AddDevice routine, which calls ORVAUSB_AddDevice, and a ConfigureDevice hook that
     * configures nothing. Its Pnp and LegacyPnp hooks are the framework's handlers unless slots
     * name either; a Pnp trampoline without a hook in hooks_ also runs the framework's handler. */
    DriverDescriptor Descriptor(std::initializer_list<HookSlot> slots);
    /* Loads a driver whose DriverEntry is ORVAUSB_DriverEntry with this descriptor; a descriptor
     * without name templates gets "\Device\fwtestN_###" and "\DosDevices\fwtestN_###". */
    PDRIVER_OBJECT LoadFramework(const DriverDescriptor &descriptor, NTSTATUS *status = nullptr);
    /* Plugs a USB device bound to driver and lets the Plug and Play manager add (and start) its
     * stack: the framework device, or null when AddDevice failed (addStatus_ says why; the USB
     * device is then unplugged again). Every
     * device gets a serial number of its own, so each plug is a new device instance with a
     * new driver key. */
    PDEVICE_OBJECT PlugFrameworkDevice(PDRIVER_OBJECT driver, const PlugOptions &options = PlugOptions());
    /* Unplugs the device's USB device (a request held below is let go first): the Plug and Play
     * manager surprise-removes and removes its stack. A device still open stays until its last
     * close. */
    void RemoveFrameworkDevice(PDEVICE_OBJECT device);
    /* Unplugs the device's USB device and holds its surprise removal below: the framework has
     * failed I/O and marked the device removed, the removal waits for ReleaseBelow. */
    void UnplugHoldingSurpriseRemoval(PDEVICE_OBJECT device);
    /* The scripted device below holds the next Plug and Play request of this minor function
     * (pending) until ReleaseBelow passes it on. */
    void HoldNextBelow(PDEVICE_OBJECT device, UCHAR minor);
    /* Whether the scripted device below holds a request now. */
    bool HeldBelow(PDEVICE_OBJECT device);
    /* What the scripted device below does with a Plug and Play request: holds it when asked to,
     * else passes it on (and leaves the stack at the removal). A test's own handler ends here. */
    static NTSTATUS LowerPnp(qm71test::ScriptedDevice *lower, PIRP irp);
    /* Passes the held request on (or, given a failure, completes it with that status) and lets
     * everything run. */
    void ReleaseBelow(PDEVICE_OBJECT device, NTSTATUS failure = STATUS_SUCCESS);
    /* The deletion alone, for a hook that deletes its own device. */
    void DeleteFrameworkDevice(PDEVICE_OBJECT device);
    /* Whether the device object still exists among its driver's devices. */
    static bool Exists(PDRIVER_OBJECT driver, PDEVICE_OBJECT device);

    /* A registry key whose values are copied into the driver key of the next device's PDO
     * before its AddDevice runs (as an installation would have written them). */
    std::u16string NextDriverKey() const;

    /* Sends a request of major/minor to the top of device's stack from an application thread and
     * lets everything run until nothing can; prepare may fill the request and its first location
     * (IoGetNextIrpStackLocation) before it is sent. */
    std::shared_ptr<Request> Send(PDEVICE_OBJECT device, UCHAR major, UCHAR minor = 0,
                                  const std::function<void(PIRP)> &prepare = nullptr, CCHAR stackSize = 0);

    static FdoExtension *Fdo(PDEVICE_OBJECT device) { return FdoOf(device); }
    /* The scripted device below a framework device plugged with scriptedLower. */
    qm71test::ScriptedDevice *Lower(PDEVICE_OBJECT device);
    /* The hub port of a framework device. */
    usbsim::Port *PortOf(PDEVICE_OBJECT device);

    /* A driver of the given hooks and one of its devices plugged (straight onto a hub PDO by
     * default) and started. */
    PDEVICE_OBJECT PlugStartedDevice(PDRIVER_OBJECT *driver = nullptr, std::initializer_list<HookSlot> slots = {},
                                     const PlugOptions &options = PlugOptions{false, nullptr, nullptr, nullptr,
                                                                              nullptr});

    /* Runs fn in a system thread at PASSIVE_LEVEL (as a driver's call from its own paths) until
     * it returns; fails the test when it does not. */
    NTSTATUS AtPassive(const std::function<NTSTATUS()> &fn, LONGLONG timeout = 600 * ntm::kSecond);

    /* Hooks by major function; the default completes the request with success. */
    Hook hooks_[IRP_MJ_MAXIMUM_FUNCTION + 1];
    std::vector<HookCall> calls_;
    /* The result of the last AddDevice the fixture's routine ran. */
    NTSTATUS addStatus_ = STATUS_PENDING;

private:
    struct Plugged {
        PDRIVER_OBJECT driver;
        PDEVICE_OBJECT device;     // the framework device; null when AddDevice failed
        usbsim::Port *port;
        qm71test::ScriptedDevice *lower;
        bool unplugged;
    };
    /* What the scripted device below a framework device holds back. */
    struct LowerHold {
        int minor = -1;            // the minor function to hold next; -1: none
        PIRP irp = nullptr;        // the request it holds
    };
    const DriverDescriptor *DescriptorOf(PDRIVER_OBJECT driver) const;
    int DriverIndex(PDRIVER_OBJECT driver) const;
    Plugged *Find(PDEVICE_OBJECT device);

    std::deque<DriverDescriptor> descriptors_;
    std::deque<std::u16string> templates_;
    std::vector<PDRIVER_OBJECT> drivers_;
    std::vector<Plugged> plugged_;
    std::vector<qm71test::ScriptedDevice *> scripted_;
    PDRIVER_OBJECT lowerDriver_ = nullptr;
    PlugOptions nextPlug_;
    PDEVICE_OBJECT lastAdded_ = nullptr;
    int plugs_ = 0;
    qm71test::ScriptedDevice *lastLower_ = nullptr;
    std::map<qm71test::ScriptedDevice *, LowerHold> holds_;
};

/* Completes a request with status and information (no priority boost). */
NTSTATUS CompleteIrp(PIRP irp, NTSTATUS status, ULONG_PTR information = 0);

/* What an UrbDoneCallback was told; RecordUrbOutcome takes one as its context. */
struct UrbOutcome {
    int calls = 0;
    NTSTATUS status = STATUS_PENDING;
    ULONG_PTR information = 0;
    BOOLEAN completed = 0xFF;
    KIRQL irql = 0xFF;
    LONGLONG at = -1;
    LONG urbStatus = 0;       // the URB header's USBD status when the callback ran
};
VOID RecordUrbOutcome(PDEVICE_OBJECT device, PURB urb, PVOID context, PIO_STATUS_BLOCK ioStatus, BOOLEAN completed);

/* A GET_DESCRIPTOR request for the device descriptor, with its buffer. */
struct DescriptorUrb {
    DescriptorUrb();
    URB urb;
    UCHAR buffer[18];
};

/* The vendor id of the devices the fixture plugs; the product id is the driver's index + 1. */
constexpr uint16_t kTestVendorId = 0x7171;

}  // namespace fwtest
