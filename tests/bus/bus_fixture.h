/*
 * The fixture of the bus tests: qm71bus, as its library's driver entry, bound by the Plug and
 * Play manager to the default handset and to test devices on the hub model. The values a test
 * gives are in the device's driver key before AddDevice reads it (the device key names that
 * driver key ahead of the binding). Requests go to the bus device through the managers or are
 * sent by the test as an application thread or a driver above would.
 */
#pragma once

#include <bus.h>
#include <ntmodel/model.h>
#include <ntmodel/pnp.h>
#include <ntmodel/registry.h>
#include <qm71support_control.h>
#include <usbmodel/handset.h>
#include <usbmodel/usbsim.h>

#include "model_test.h"

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace bustest {

using usbsim::Bytes;
namespace desc = usbsim::desc;

/* The vendor and product of the test devices, which qm71bus is bound to as well. */
constexpr uint16_t kVendorId = 0x1234;
constexpr uint16_t kProductId = 0x5678;

/* A test device with these configurations (index order) and a serial number of its own, so
 * that its instance path is known before it is plugged. */
std::shared_ptr<usbsim::Device> MakeDevice(const std::vector<Bytes> &configurations);

/* The function list as text: per function "<interfaces>:k<kind>" with members after "+" ("0+1"),
 * nested ones in brackets ("0+[1+2]"), "!" after a disabled record, "M<link>.<mode>" on an MCPC
 * entry and "*" on the MCPC interface's own record; functions separated by ", ". */
std::string ListText(const FunctionRecord *root);
/* The bytes of a configuration descriptor (wTotalLength of them). */
Bytes BytesOf(const USB_CONFIGURATION_DESCRIPTOR *configuration);

class BusTest : public qm71test::ModelTest {
protected:
    void SetUp() override;
    void TearDown() override;

    /* ---- Set before Plug ---- */
    /* DWORD values of the next device's driver key. */
    std::map<std::u16string, ULONG> values_;
    /* Anything else for that key (subkeys, other types), given the key's path. */
    std::function<void(const std::u16string &key)> prepareKey_;
    /* The driver key name the next device's key names ("" : one of the fixture's own). */
    std::u16string driverKeyName_;

    /* Binds the test function driver child_function to every child of class 2 (all three of the
     * default handset's), or of the class identifier given, before Plug. */
    static void BindChildFunction(const std::u16string &id = u"USB\\Class_02");

    /* ---- Running it ---- */
    /* Plugs the device; beforeAdd runs once its port exists, before AddDevice. Returns once the
     * Plug and Play manager has added (or failed to add) and started (or failed to start) it and
     * has nothing left to do (its children are up too). */
    usbsim::Port *Plug(std::shared_ptr<usbsim::Device> device,
                       const std::function<void(usbsim::Port *)> &beforeAdd = nullptr);
    usbsim::Port *PlugHandset(const usbsim::HandsetOptions &options = usbsim::HandsetOptions(),
                              const std::function<void(usbsim::Port *)> &beforeAdd = nullptr);
    void Unplug(usbsim::Port *port);
    /* Runs fn in a system thread at PASSIVE_LEVEL, as a driver call from the start path does. */
    NTSTATUS AtPassive(const std::function<NTSTATUS()> &fn);

    /* The bus device above a port's PDO (none when qm71bus has none there), its records. */
    static PDEVICE_OBJECT BusDevice(usbsim::Port *port);
    static BusExtension *Bus(usbsim::Port *port);
    static FdoExtension *Fdo(usbsim::Port *port);
    /* The child of the function whose first interface is number (the nth such), or none. */
    static PDEVICE_OBJECT ChildAt(usbsim::Port *port, ULONG number, ULONG nth = 0);
    /* The children the Plug and Play manager has of a port's device, in the order reported. */
    static std::vector<PDEVICE_OBJECT> Children(usbsim::Port *port);
    /* The state the Plug and Play manager has the port's device in. */
    static ntm::pnp::NodeState StateOf(usbsim::Port *port);
    /* The driver key path a plugged device got, and the one named by driverKeyName_. */
    static std::u16string DriverKeyOf(usbsim::Port *port);
    /* The URBs of one function the hub received from a port since it was plugged. */
    static std::vector<usbsim::LogEntry> Urbs(usbsim::Port *port, int function);

    /* A request of the test's own straight to a child, as the driver above it would send it;
     * waits for it. */
    static NTSTATUS SendToChild(PDEVICE_OBJECT child, UCHAR major, UCHAR minor,
                                const std::function<void(PIO_STACK_LOCATION)> &fill = nullptr,
                                ULONG_PTR *information = nullptr);
    /* Sends a request of its own to the top of the bus device's stack and waits for it. */
    NTSTATUS SendToBus(usbsim::Port *port, UCHAR major, UCHAR minor,
                       const std::function<void(PIO_STACK_LOCATION)> &fill = nullptr, ULONG_PTR *information = nullptr);

private:
    int nextDriverKey_ = 0;
};

}  // namespace bustest
