/*
 * The fixture of the OBEX and diagnostic-serial builds' tests: the qm71obex and qm71hsdp driver
 * images, installed as Ports-class drivers for single-function simulated devices (the OBEX
 * function or the diagnostic MDLM function alone, so no bus driver is involved), loaded, added,
 * started and removed by the Plug and Play manager, and driven as an application drives a COM port.
 * The driver key's values are the installation's, written before AddDevice.
 */
#pragma once

#include "device_control.h"
#include "model_test.h"

#include <ntmodel/pnp.h>
#include <ntmodel/registry.h>
#include <port/port.h>
#include <qm71support_control.h>
#include <usbmodel/functions.h>
#include <usbmodel/usbsim.h>

#include <windows.h>
#include <winternl.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace buildtest {

enum class Build { Obex, Hsdp };

/* The device interface class of every port of the package, {6BAFC5D1-EDF0-417E-8E85-EA89D17F14CB},
 * which the tests open the ports through. */
constexpr GUID kPortInterfaceClass = {0x6BAFC5D1, 0xEDF0, 0x417E, {0x8E, 0x85, 0xEA, 0x89, 0xD1, 0x7F, 0x14, 0xCB}};

/* The service (image) name of a build and the prefix of its names ("qm71obex"). */
const char *ServiceOf(Build build);
inline std::string NameOf(Build build) { return ServiceOf(build); }

/* How the next device is plugged. */
struct BuildPlug {
    Build build = Build::Obex;
    usbsim::Speed speed = usbsim::Speed::Full;
    usbsim::ObexOptions obex;          // for Build::Obex
    usbsim::DiagSerialOptions diag;    // for Build::Hsdp
    std::vector<std::pair<std::u16string, ULONG>> dwords;   // driver-key DWORD values

    BuildPlug &Dword(const char16_t *name, ULONG value)
    {
        dwords.emplace_back(name, value);
        return *this;
    }
};

/* A plugged single-function device and its port. */
struct BuiltPort {
    Build build = Build::Obex;
    usbsim::Port *usb = nullptr;
    PDEVICE_OBJECT pdo = nullptr;
    PDEVICE_OBJECT device = nullptr;   // the port's device object; null when none was added
    std::shared_ptr<usbsim::ObexFunction> obex;
    std::shared_ptr<usbsim::DiagSerialFunction> diag;
    HANDLE handle = INVALID_HANDLE_VALUE;
    bool unplugged = false;
    size_t firstEntry = 0;             // the hub log's first entry of this device

    /* The hub log's entries of this device (not of an earlier one on the same hub port). */
    std::vector<usbsim::LogEntry> Log() const;

    bool Started() const;
    PortExtension *Port() const { return PortOf(device); }
    usbsim::DataPump &Data() const { return obex ? obex->Data() : diag->Data(); }
    uint8_t DataIn() const { return obex ? obex->DataIn() : diag->DataIn(); }
    uint8_t DataOut() const { return obex ? obex->DataOut() : diag->DataOut(); }
    /* The interface whose settings the port selects: the OBEX data interface, or the MDLM one. */
    uint8_t DataInterface() const { return obex ? obex->DataInterface() : diag->Interface(); }
    usbsim::Device &Dev() const { return usb->Dev(); }
};

using Outcome = qm71test::Outcome;
using PendingRequest = qm71test::PendingRequest;

class BuildsTest : public qm71test::ModelTest {
protected:
    void SetUp() override;
    void TearDown() override;

    /* Plugs the device and lets the manager add and start its port; never null (device null when
     * no port was added). */
    BuiltPort *Plug(const BuildPlug &plug = BuildPlug());
    BuiltPort *Plug(Build build)
    {
        BuildPlug plug;
        plug.build = build;
        return Plug(plug);
    }
    /* Pulls the device out (surprise removal, then removal) and waits until its node is gone. */
    void Unplug(BuiltPort *p);

    /* CreateFileW on the port's first interface class (overlapped), as an application does; the
     * handle is also kept in p->handle. */
    HANDLE Open(BuiltPort *p);
    void Close(BuiltPort *p);

    /* A device control on an overlapped handle, waited for, or left pending. */
    static Outcome Control(HANDLE handle, ULONG code, const void *input, ULONG inputLength, void *output,
                           ULONG outputLength)
    {
        return qm71test::Control(handle, code, input, inputLength, output, outputLength);
    }
    static std::unique_ptr<PendingRequest> Start(HANDLE handle, ULONG code, const void *input, ULONG inputLength,
                                                 ULONG outputLength)
    {
        return qm71test::StartControl(handle, code, input, inputLength, outputLength);
    }
    /* SetCommState with 8 data bits, no parity, one stop bit (the port starts with 7 data bits). */
    static void SetEightDataBits(HANDLE handle);
    /* WriteFile and ReadFile of exactly this much, waited for (the read's time-outs all 0). */
    static Outcome Write(HANDLE handle, const usbsim::Bytes &data);
    static usbsim::Bytes Read(HANDLE handle, size_t length);

    /* What the port's device saw: every class or vendor request on its default pipe, every
     * transfer on an endpoint (pipe requests included when asked), and the interface selections
     * as "SELECT_INTERFACE <number> <setting>". */
    static std::vector<usbsim::LogEntry> ClassOrVendorRequests(const BuiltPort *p);
    static std::vector<usbsim::LogEntry> Transfers(const BuiltPort *p, uint8_t endpoint, bool pipeRequests = false);
    static std::vector<std::string> Selections(const BuiltPort *p);
    /* The port's first IN transfer since log entry From follows a reset of the IN pipe. */
    static bool InTransfersStartWithReset(const BuiltPort *p, size_t from = 0);

    std::vector<std::unique_ptr<BuiltPort>> ports_;

private:
    int plugs_ = 0;
};

using qm71test::StatusText;

}  // namespace buildtest
