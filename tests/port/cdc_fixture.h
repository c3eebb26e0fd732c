/*
 * The fixture of the CDC class library tests: a framework driver whose one binding row is
 * CdcMatchKey, bound by the Plug and Play manager to a simulated USB device on the hub model.
 * The framework's own start binds and starts the class object; the driver's start hook then
 * registers a recording notification client table in the object and starts notification
 * processing, as the port driver does; the framework's stop frees the object. Registry values
 * for the device's driver key, which client table (if any) and whether the start hook starts
 * the notifications are set before Plug.
 */
#pragma once

#include <cdc/cdc_class.h>
#include <ntmodel/model.h>
#include <ntmodel/pnp.h>
#include <usbmodel/cdc_modem.h>
#include <usbmodel/descriptors.h>
#include <usbmodel/usbsim.h>

#include "model_test.h"
#include "usb_driver_test.h"

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace cdctest {

using usbsim::Bytes;
namespace desc = usbsim::desc;

/* The vendor and product of every device the fixture plugs. */
constexpr uint16_t kVendorId = 0x7173;
constexpr uint16_t kProductId = 0x0CDC;

/* The notification endpoint and the data pipes of CdcConfiguration. */
constexpr uint8_t kNotifyEndpoint = 0x81;
constexpr uint8_t kDataIn = 0x82;
constexpr uint8_t kDataOut = 0x03;

/* The client table the start hook registers: every slot, the device slots (1 to 8 and 17)
 * only, or none. */
enum class Client { Full, DeviceSlots, None };

/* A device of the test's vendor and product with these configurations (index order). */
std::shared_ptr<usbsim::Device> MakeDevice(const std::vector<Bytes> &configurations);

/* One configuration: communication interface 0 of the subclass with these functional
 * descriptors and an interrupt IN endpoint (kNotifyEndpoint, packet size notifyPacket), then
 * data interface 1 with a bulk pair (kDataIn, kDataOut). With commLast the data interface comes
 * first and the communication interface's descriptors end the configuration (so that a read
 * past one of them leaves the copy). */
Bytes CdcConfiguration(uint8_t subClass, const std::vector<Bytes> &functional, uint16_t notifyPacket = 16,
                       bool commLast = false);
/* Header, ACM and a Union naming interface 1. */
std::vector<Bytes> AcmDescriptors();

/* A notification as it stands on the wire. */
Bytes Notification(uint8_t requestType, uint8_t code, uint16_t value, uint16_t index, const Bytes &data);

class CdcTest : public qm71test::ModelTest {
protected:
    void SetUp() override;
    void TearDown() override;

    /* ---- The test driver, set before Plug ---- */
    std::map<std::u16string, ULONG> values_;   /* written to the device's driver key */
    Client client_ = Client::Full;
    bool startNotifications_ = true;
    /* Runs right after the framework's AddDevice, before the start. */
    std::function<void()> afterAdd_;

    /* ---- Running it ---- */
    /* Plugs the device: the PnP manager loads the driver, AddDevice runs and START is sent;
     * beforeStart may add rules to the port first. Returns the framework device (none once a
     * failed start has removed it). */
    PDEVICE_OBJECT Plug(std::shared_ptr<usbsim::Device> device,
                        const std::function<void(usbsim::Port *)> &beforeStart = nullptr);
    /* Plugs a simulated CDC modem of these options (modem_). */
    PDEVICE_OBJECT PlugModem(const usbsim::CdcModemOptions &options = usbsim::CdcModemOptions(),
                             usbsim::Speed speed = usbsim::Speed::Full);
    void Unplug();
    /* Runs fn in a system thread at PASSIVE_LEVEL, as the port's own calls run, until it returns. */
    NTSTATUS AtPassive(const std::function<NTSTATUS()> &fn, LONGLONG timeout = 60 * ntm::kSecond);

    FdoExtension *Fdo() const { return FdoOf(device_); }
    CdcClassObject *Object() const;
    /* The URBs of a function the device received since the framework device was added (on one
     * endpoint when given). */
    std::vector<usbsim::LogEntry> Urbs(int function, int endpoint = -1) const;
    /* What the client routines were called with since the last call ("slot13 i0 v0x0003",
     * "slot14 i0 n4 01 02 03 04", "slot17 a1 7f i0 n0"), and forgets it. */
    std::vector<std::string> TakeCalls();
    /* Lets the notification pipe and its timers run for a while. */
    void Run(LONGLONG time) { ntm::AdvanceTime(time); }

    PDEVICE_OBJECT device_ = nullptr;
    usbsim::Port *port_ = nullptr;
    std::shared_ptr<usbsim::Device> plugged_;
    std::shared_ptr<usbsim::CdcAcmModem> modem_;
    NTSTATUS startStatus_ = STATUS_PENDING;         /* of the last START */
    NTSTATUS notificationStart_ = STATUS_PENDING;   /* of the start hook's notification start */
    std::vector<std::string> calls_;

private:
    friend struct FixtureAccess;
};

}  // namespace cdctest
