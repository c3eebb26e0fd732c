/*
 * The fixture of the descriptor, configuration and binding tests: a framework driver bound by
 * the PnP manager to a simulated USB device on the hub model. Its AddDevice and its Plug and
 * Play handling are the framework's: a start chooses the configuration and starts the bound
 * class unless a test gives its own configuration step, a stop frees, unbinds and deselects, a
 * removal deletes the device. A recording interface class and row callbacks log what the
 * framework asked of them.
 */
#pragma once

#include <framework/framework.h>
#include <ntmodel/model.h>
#include <ntmodel/pnp.h>
#include <ntmodel/registry.h>
#include <usbmodel/descriptors.h>
#include <usbmodel/usbsim.h>

#include "model_test.h"

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace cfgtest {

using usbsim::Bytes;
namespace desc = usbsim::desc;

/* The vendor and product of every device the fixture plugs. */
constexpr uint16_t kVendorId = 0x1234;
constexpr uint16_t kProductId = 0x5678;

/* A device of the test's vendor and product with these configurations (index order). */
std::shared_ptr<usbsim::Device> MakeDevice(const std::vector<Bytes> &configurations);

/* "i<number>a<setting>" of a setting node. */
std::string NameOf(const AlternateSettingNode *setting);
/* The tree as text: per configuration "#<index> v<value>:", then per interface
 * " i<number>[...]" ("*" after the number for a filler), per setting "a<n>(<endpoints>)". */
std::string ShapeOf(const ConfigurationTree *tree);
/* The bytes of a configuration copy (wTotalLength of them). */
Bytes BytesOf(const USB_CONFIGURATION_DESCRIPTOR *configuration);

class ConfigTest : public qm71test::ModelTest {
public:
    /* One row of the test driver's binding table; the callbacks are set when given. */
    struct Row {
        Row(const InterfaceMatchKey *k = nullptr, std::function<NTSTATUS(AlternateSettingNode *)> m = nullptr)
            : key(k), match(std::move(m))
        {
        }
        const InterfaceMatchKey *key = nullptr;
        std::function<NTSTATUS(AlternateSettingNode *)> match;
        std::function<NTSTATUS(AlternateSettingNode *)> bind;
        bool unbind = false;
    };

protected:
    void SetUp() override;
    void TearDown() override;

    /* ---- The test driver, set before Plug ---- */
    std::vector<Row> rows_;
    /* Values written to the device's driver key before AddDevice reads it. */
    std::map<std::u16string, ULONG> values_;
    /* What the driver's device-added hook sets (the bus driver's FakeMissingInterfaces). */
    bool fakeMissingInterfaces_ = false;
    /* When set, the descriptor's choose-configuration hook. */
    std::function<NTSTATUS(FdoExtension *)> chooseHook_;
    /* When set, the descriptor's ConfigureDevice hook: what the start does instead of the
     * framework's choice of configuration (the class it binds is then started). */
    std::function<NTSTATUS(PDEVICE_OBJECT)> start_;
    /* When set, the descriptor's StartDevice hook. */
    std::function<NTSTATUS(PDEVICE_OBJECT)> startHook_;
    /* When set, runs after the framework has handled each Plug and Play request (with its minor
     * function), while the device still exists. */
    std::function<void(PDEVICE_OBJECT, UCHAR)> afterPnp_;

    /* ---- The recording interface class ---- */
    /* A key of the recording class (alive until the device is gone): create allocates a small object (unless createResult_
     * refuses the setting), free frees it and clears the device's link unless freeLeaves_. */
    const InterfaceMatchKey *RecordingKey(ULONG interfaceClass, SHORT subClass = INTERFACE_MATCH_ANY,
                                          SHORT protocol = INTERFACE_MATCH_ANY);
    std::function<NTSTATUS(AlternateSettingNode *)> createResult_;
    bool freeLeaves_ = false;
    NTSTATUS classStartResult_ = STATUS_SUCCESS;
    /* "create i0a0", "bind row1 i0a0", "match row0 i0a0", "start", "free", "unbind row1", in order. */
    std::vector<std::string> events_;

    /* ---- Running it ---- */
    /* Plugs the device: the PnP manager loads the driver, AddDevice runs and START is sent;
     * beforeStart may add rules to the port first. Returns the framework device (none once a
     * failed start has removed it). */
    PDEVICE_OBJECT Plug(std::shared_ptr<usbsim::Device> device,
                        const std::function<void(usbsim::Port *)> &beforeStart = nullptr);
    void Unplug();
    /* Runs fn in a system thread at PASSIVE_LEVEL, as a driver call from the start path does,
     * until it returns. */
    NTSTATUS AtPassive(const std::function<NTSTATUS()> &fn);
    FdoExtension *Fdo() const { return FdoOf(device_); }
    /* The URBs the device received since the framework device was added. */
    std::vector<usbsim::LogEntry> Urbs(int function) const;
    /* The lengths asked for by the GET_DESCRIPTOR requests of one type, in order. */
    std::vector<ULONG> DescriptorReads(UCHAR type) const;

    PDEVICE_OBJECT device_ = nullptr;
    usbsim::Port *port_ = nullptr;
    std::shared_ptr<usbsim::Device> plugged_;
    /* The result of the last START and how many there were. */
    NTSTATUS startStatus_ = STATUS_PENDING;
    int starts_ = 0;

private:
    friend struct FixtureAccess;
    DriverDescriptor descriptor_{};
    std::deque<InterfaceMatchKey> keys_;
    std::vector<InterfaceBinding> table_;
};

}  // namespace cfgtest
