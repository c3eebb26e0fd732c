/*
 * The fixture of the framework tests: drivers built from a test DriverDescriptor whose hooks
 * are lambdas, framework devices on scripted PDOs, and requests sent from application
 * threads. Until device creation and the Plug and Play state machine exist, AddFrameworkDevice
 * stands in for AddDevice (it creates DriverGlobals, installs the routing entries and makes the
 * device and its FdoExtension as AddDevice will) and OpenIo/FailIo for the start and removal.
 */
#pragma once

#include <framework/framework.h>
#include <qm71support_control.h>

#include "model_test.h"
#include "scripted_driver.h"

#include <deque>
#include <functional>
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

class FrameworkTestAccess;

class FrameworkTest : public qm71test::ModelTest {
    friend class FrameworkTestAccess;

protected:
    void SetUp() override;
    void TearDown() override;

    /* A descriptor with the given per-major hooks set to trampolines into hooks_. */
    DriverDescriptor Descriptor(std::initializer_list<HookSlot> slots);
    /* Loads a driver whose DriverEntry is ORVAUSB_DriverEntry with this descriptor. */
    PDRIVER_OBJECT LoadFramework(const DriverDescriptor &descriptor, NTSTATUS *status = nullptr);
    /* A framework device of driver on a new scripted PDO; framework values from its driver key. */
    PDEVICE_OBJECT AddFrameworkDevice(PDRIVER_OBJECT driver);
    /* Opens I/O as a start does (acceptance pass, held requests re-dispatched). */
    void OpenIo(PDEVICE_OBJECT device);
    /* Fails I/O as a removal does (acceptance fail, held requests failed). */
    void FailIo(PDEVICE_OBJECT device);
    /* Fails I/O, then deletes the device as deletion will (routing entries restored after the last). */
    void RemoveFrameworkDevice(PDEVICE_OBJECT device);
    /* The deletion alone, for a hook that deletes its own device. */
    void DeleteFrameworkDevice(PDEVICE_OBJECT device);

    /* The registry key that stands for the driver key of the next device's PDO. */
    std::u16string NextDriverKey() const;

    /* Sends a request of major/minor to the top of device's stack from an application thread and
     * lets everything run until nothing can; prepare may fill the request and its first location
     * (IoGetNextIrpStackLocation) before it is sent. */
    std::shared_ptr<Request> Send(PDEVICE_OBJECT device, UCHAR major, UCHAR minor = 0,
                                  const std::function<void(PIRP)> &prepare = nullptr, CCHAR stackSize = 0);

    static FdoExtension *Fdo(PDEVICE_OBJECT device) { return FdoOf(device); }
    qm71test::ScriptedDevice *Pdo(PDEVICE_OBJECT device);

    /* Hooks by major function; the default completes the request with success. */
    Hook hooks_[IRP_MJ_MAXIMUM_FUNCTION + 1];
    std::vector<HookCall> calls_;

private:
    std::deque<DriverDescriptor> descriptors_;
    std::vector<PDRIVER_OBJECT> drivers_;
    std::vector<PDEVICE_OBJECT> devices_;
    PDRIVER_OBJECT pdoDriver_ = nullptr;
    std::vector<qm71test::ScriptedDevice *> pdos_;
    int keys_ = 0;
};

/* Completes a request with status and information (no priority boost). */
NTSTATUS CompleteIrp(PIRP irp, NTSTATUS status, ULONG_PTR information = 0);

}  // namespace fwtest
