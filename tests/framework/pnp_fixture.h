/*
 * The fixture of the Plug and Play tests: a driver that is nothing but a descriptor with a
 * recording hook set, on the framework fixture's devices. Every driver hook the framework calls
 * notes itself in log_ ("StopNotify(1)", "class start", ...) and answers what the test set in
 * results_; its binding row and interface class take a vendor interface with a bulk pair (the
 * class start selects the configuration); its create and close hooks keep OpenCount, and the
 * last close after a deferred removal deletes the device from a work item, as a driver's close
 * path does; its read hook can be made to wait inside the driver, and its device-control hook
 * (hooks_) is the test's.
 */
#pragma once

#include "framework_fixture.h"

#include <windows.h>

#include <map>
#include <string>
#include <vector>

namespace fwtest {

class PnpTest : public FrameworkTest {
public:
    /* The optional hooks whose absence selects a default of the framework. */
    enum Optional { QueryStopHook = 1, QueryRemoveHook = 2, SurpriseRemovalHook = 4, PowerHooks = 8 };

protected:
    void SetUp() override;
    void TearDown() override;

    /* The recording driver's descriptor with the optional hooks named in `optional`. */
    DriverDescriptor RecordingDescriptor(unsigned optional = 0);
    /* Loads the recording driver and plugs a vendor-interface device for it. */
    PDEVICE_OBJECT PlugRecordingDevice(unsigned optional = 0, const PlugOptions &options = PlugOptions());
    /* A device with one vendor interface (bulk IN 0x81, bulk OUT 0x02). */
    static std::shared_ptr<usbsim::Device> VendorDevice();

    /* What the hooks noted since the last call, and forgets it. */
    std::vector<std::string> TakeLog();

    /* Opens the device by its link as an application does (the create hook counts the open);
     * INVALID_HANDLE_VALUE when it is refused. */
    HANDLE Open(PDEVICE_OBJECT device);

    /* Runs a Plug and Play manager request (RequestDeviceRemoval, Rebalance, ...) in a thread of
     * its own, so that the test can act while it waits below. */
    struct ManagerCall {
        bool done = false;
        NTSTATUS status = STATUS_PENDING;
        LONGLONG endedAt = 0;
    };
    std::shared_ptr<ManagerCall> StartManagerCall(const std::function<NTSTATUS()> &call);

    /* Reads wait inside the read hook while this is set; clearing it lets them finish. */
    void BlockReads(bool block);

    std::vector<std::string> log_;
    /* Runs after a hook has noted itself (with its log entry), before it returns. */
    std::function<void(const std::string &)> onHook_;
    /* What a hook answers, by its name in the log ("StartDevice", "QueryStop", "class start", ...). */
    std::map<std::string, NTSTATUS> results_;
    /* The virtual time the DeviceDeleted hook ran at (0: not yet). */
    LONGLONG deletedAt_ = 0;

private:
    friend struct RecordingHooks;
    NTSTATUS Result(const std::string &hook) const;
    KEVENT readsGo_;
    InterfaceMatchKey key_{};
    InterfaceBinding table_[2]{};
};

/* The pool tag of the recording driver's per-device record and class object. */
constexpr ULONG kRecordingTag = ntm::MakeTag("rpFW");

}  // namespace fwtest
