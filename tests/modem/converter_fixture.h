/*
 * The fixture of the modem build's converter tests: the qm71mdm driver (linked in) bound to
 * simulated devices with one converter function, a KLSI converter or a UART bridge, added, started
 * and removed by the Plug and Play manager and driven as an application drives a COM port: the
 * port's device interface opened with CreateFile, DeviceIoControl and the comm API. The driver key
 * of each device is written before its AddDevice runs, as an installation would.
 */
#pragma once

#include "model_test.h"
#include "qm71mdm.h"
#include "converters.h"

#include <ntmodel/pnp.h>
#include <ntmodel/registry.h>
#include <usbmodel/converters.h>
#include <usbmodel/usbsim.h>

#include <windows.h>
#include <winternl.h>

#include <memory>
#include <vector>

namespace modemtest {

/* The vendor ids of the simulated converters: an ordinary device, and the bridge's special one. */
constexpr uint16_t kConverterVendor = 0x7176;
constexpr uint16_t kSpecialVendor = BRIDGE_SPECIAL_VENDOR;
constexpr uint16_t kConverterProduct = 0x0023;

/* How the next converter is plugged. */
struct ConverterPlug {
    std::vector<ntm::reg::Value> values;   /* driver-key values, written before AddDevice */
    uint16_t vendorId = kConverterVendor;
    uint16_t bcdDevice = 0x0200;

    ConverterPlug &Dword(const char16_t *name, ULONG value);
};

/* The final status and information of one request. */
struct Outcome {
    NTSTATUS status = STATUS_PENDING;
    ULONG information = 0;
};

class ConverterTest : public qm71test::ModelTest {
protected:
    void SetUp() override;
    void TearDown() override;

    /* Plugs a device with the function and lets the manager add and start it: the started port's
     * device object, or null (lastState_ says how far it came; the device is unplugged again). */
    PDEVICE_OBJECT Plug(std::shared_ptr<usbsim::Function> function, const ConverterPlug &plug = ConverterPlug());
    void Unplug(PDEVICE_OBJECT device);
    /* Unplugs the device while its port is open: the removal waits for the last close. */
    void UnplugOpen(PDEVICE_OBJECT device);
    /* The port's device interface opened as an application does (overlapped handle). */
    HANDLE Open(PDEVICE_OBJECT device);
    /* A device control on an overlapped handle, waited for. */
    Outcome Control(HANDLE handle, ULONG code, const void *input, ULONG inputLength, void *output = nullptr,
                    ULONG outputLength = 0);
    /* WriteFile and ReadFile on the overlapped handle, waited for: the bytes written or read. */
    DWORD Write(HANDLE handle, const usbsim::Bytes &data);
    DWORD Read(HANDLE handle, void *buffer, DWORD length);
    template <typename T>
    Outcome Set(HANDLE handle, ULONG code, const T &value)
    {
        return Control(handle, code, &value, sizeof value);
    }

    static PortExtension *Port(PDEVICE_OBJECT device) { return PortOf(device); }

    std::shared_ptr<usbsim::Function> lastFunction_;
    usbsim::Port *lastPort_ = nullptr;
    PDEVICE_OBJECT lastPdo_ = nullptr;
    ntm::pnp::NodeState lastState_ = ntm::pnp::NodeState::Initialized;

private:
    struct Plugged {
        usbsim::Port *port;
        PDEVICE_OBJECT device;
        bool unplugged;
    };
    std::vector<Plugged> plugged_;
};

/* The service of the modem build and the pool tags a test checks. */
extern const char *const kModemService;

}  // namespace modemtest
