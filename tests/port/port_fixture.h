/*
 * The fixture of the port tests: the test port driver (the modem build's descriptor with a row for
 * a CDC data interface and the recording personality) bound to simulated CDC modems plugged into
 * the hub, added, started and removed by the Plug and Play manager, and driven as an application
 * drives a COM port: CreateFile on the port's device interface, DeviceIoControl and the comm API.
 * The driver key of each device is written before its AddDevice runs, as an installation would.
 */
#pragma once

#include "device_control.h"
#include "model_test.h"
#include "scripted_driver.h"
#include "test_port.h"

#include <ntmodel/registry.h>
#include <qm71support_control.h>
#include <usbmodel/cdc_modem.h>
#include <usbmodel/usbsim.h>

#include <windows.h>
#include <winternl.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace porttest {

/* How the next port is plugged. */
struct PortPlug {
    /* Driver-key values, written before AddDevice. */
    std::vector<ntm::reg::Value> values;
    /* Device-key values ("Device Parameters", where the Ports class installer puts PortName). */
    std::vector<ntm::reg::Value> deviceValues;
    /* The modem's serial number (empty: a new one per plug); the same one brings the same device
     * instance back, with its device and driver keys. */
    std::u16string serial;
    /* A device between the hub PDO and the port that holds the start until ReleaseStart. */
    bool holdStart = false;
    /* Run right before and right after the port's device-added hook (ORVAMODEM_CreatePort), with
     * the port's device object. */
    std::function<void(PDEVICE_OBJECT)> beforeCreate;
    std::function<void(PDEVICE_OBJECT)> afterCreate;
    /* The simulated modem: its speed and options, and what to do with it (and its hub port) right
     * after it is plugged, before the manager starts it. */
    usbsim::Speed speed = usbsim::Speed::Full;
    usbsim::CdcModemOptions modem;
    std::function<void(usbsim::Port &, usbsim::CdcAcmModem &)> plugged;

    PortPlug &Dword(const char16_t *name, ULONG value);
    PortPlug &String(const char16_t *name, const std::u16string &value);
    PortPlug &Binary(const char16_t *name, const std::vector<uint8_t> &bytes) { return Raw(name, REG_BINARY, bytes); }
    PortPlug &Raw(const char16_t *name, ULONG type, const std::vector<uint8_t> &bytes);
    PortPlug &DeviceString(const char16_t *name, const std::u16string &value);
    PortPlug &DeviceRaw(const char16_t *name, ULONG type, const std::vector<uint8_t> &bytes);
};

using Outcome = qm71test::Outcome;
using PendingRequest = qm71test::PendingRequest;

class PortTest : public qm71test::ModelTest {
protected:
    void SetUp() override;
    void TearDown() override;

    /* Plugs a simulated CDC modem and lets the manager add (and start) the port: the port's device
     * object, or null when AddDevice failed (addStatus_ says why; the modem is unplugged again). */
    PDEVICE_OBJECT Plug(const PortPlug &plug = PortPlug());
    /* Unplugs the port's modem: surprise removal, then removal. A port still open stays until its
     * last close (open: do not wait for it to go). */
    void Unplug(PDEVICE_OBJECT device, bool open = false);
    /* Lets a start held below (PortPlug::holdStart) go on. */
    void ReleaseStart(PDEVICE_OBJECT device);

    /* Opens the port through its device interface as an application does (overlapped handle). */
    HANDLE Open(PDEVICE_OBJECT device, DWORD flags = FILE_FLAG_OVERLAPPED);
    /* A device control on an overlapped handle, waited for: its NTSTATUS and Information. */
    static Outcome Control(HANDLE handle, ULONG code, const void *input, ULONG inputLength, void *output,
                           ULONG outputLength)
    {
        return qm71test::Control(handle, code, input, inputLength, output, outputLength);
    }
    /* The same, left pending when the driver pends it. */
    static std::unique_ptr<PendingRequest> Start(HANDLE handle, ULONG code, const void *input, ULONG inputLength,
                                                 ULONG outputLength)
    {
        return qm71test::StartControl(handle, code, input, inputLength, outputLength);
    }
    /* A request of another major function sent from the kernel side to the top of the port's stack. */
    Outcome SendKernelControl(PDEVICE_OBJECT device, ULONG code, bool internal, const void *input, ULONG inputLength,
                              ULONG outputLength, std::vector<uint8_t> *output = nullptr);

    static PortExtension *Port(PDEVICE_OBJECT device) { return PortOf(device); }
    static FdoExtension *Fdo(PDEVICE_OBJECT device) { return FdoOf(device); }
    usbsim::Port *UsbPortOf(PDEVICE_OBJECT device);
    usbsim::CdcAcmModem &ModemOf(PDEVICE_OBJECT device);
    /* The port's last transfer on the modem's data IN endpoint followed a reset of that pipe. */
    bool FirstInFollowsReset(PDEVICE_OBJECT device);
    /* The operations the recording personality noted since the last call, by name; forgets them. */
    std::vector<std::string> TakeOperations();

    /* The result of the last AddDevice the fixture ran. */
    NTSTATUS addStatus_ = STATUS_PENDING;

    friend struct PortFixtureAccess;

private:
    struct Plugged {
        usbsim::Port *port;
        PDEVICE_OBJECT device;
        qm71test::ScriptedDevice *lower;
        bool unplugged;
        std::shared_ptr<usbsim::CdcAcmModem> modem;
    };
    Plugged *Find(PDEVICE_OBJECT device);

    PortPlug next_;
    PDEVICE_OBJECT lastAdded_ = nullptr;
    qm71test::ScriptedDevice *lastLower_ = nullptr;
    PIRP heldStart_ = nullptr;
    PDRIVER_OBJECT lowerDriver_ = nullptr;
    std::vector<Plugged> plugged_;
    std::vector<qm71test::ScriptedDevice *> scripted_;
    int plugs_ = 0;
};

/* The service name of the test port driver and the pool tags a test checks. */
extern const char *const kPortService;
constexpr ULONG kPortTag = PORT_POOL_TAG;
constexpr ULONG kPollIrpTag = PORT_POLL_IRP_TAG;

using qm71test::StatusText;

}  // namespace porttest
