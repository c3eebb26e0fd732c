/*
 * The scenarios. The default one shows what a Windows machine would show as far as the system
 * is built: boot, the devices and their drivers, names and links, then removal, unload and the
 * leak report.
 */
#include "sim.h"

#include <ntmodel/pnp.h>
#include <ntmodel/registry.h>
#include <usbmodel/handset.h>
#include <usbmodel/usbsim.h>

namespace qm71sim {

namespace {

void ListTree(Run &run)
{
    for (const ntm::pnp::NodeInfo &node : ntm::pnp::DeviceTree()) {
        std::string stack;
        for (auto it = node.stack.rbegin(); it != node.stack.rend(); ++it) {
            std::string name = ntm::Narrow(ntm::DeviceName(*it));
            stack += (stack.empty() ? "" : " > ") + ntm::Narrow(&(*it)->DriverObject->DriverName) +
                     (name.empty() ? "" : " (" + name + ")");
        }
        run.Line(ntm::Narrow(node.instancePath) + "  [" + ntm::pnp::NodeStateName(node.state) + "]  " +
                 (node.service.empty() ? "no driver" : "driver " + node.service));
        if (!stack.empty())
            run.Line("  stack: " + stack);
    }
}

/* The handset is plugged into the simulated hub; until the bus and port drivers exist, the
 * minimal test driver stands in on the handset's composite device, and the scenario says so. */
void RunDefault(Run &run)
{
    run.Step("boot", "kernel model up: one processor, virtual clock at 0, OsVersionCode " +
                         std::to_string(ntm::OsVersionCode()));
    ntm::pnp::BindDriver(u"USB\\VID_4D71&PID_0701", "minimal");
    usbsim::HandsetOptions handset;
    handset.speed = run.options().highSpeed ? usbsim::Speed::High : usbsim::Speed::Full;
    usbsim::Port *port = usbsim::PlugHandset(handset);
    ntm::RunUntilIdle();
    PDEVICE_OBJECT pdo = port->Pdo();
    run.Step("plug", std::string("handset plugged into port ") + std::to_string(port->Number()) + " at " +
                         (run.options().highSpeed ? "high" : "full") + " speed: modem, OBEX and diagnostic functions");
    auto node = pdo != nullptr ? ntm::pnp::FindNode(pdo) : std::nullopt;
    bool started = node && node->state == ntm::pnp::NodeState::Started;
    run.Step("enum", node ? "enumerated as " + ntm::Narrow(node->instancePath) : "not enumerated", node.has_value());
    run.Step("start", "the minimal test driver stands in on the composite device (no bus or port driver yet)",
             started);
    run.Step("devices", "device tree:");
    ListTree(run);
    NTSTATUS sleep = ntm::pnp::SetSystemPowerState(PowerSystemSleeping3);
    ntm::RunUntilIdle();
    run.Step("sleep", "system to S3 -> " + StatusText(sleep), NT_SUCCESS(sleep));
    NTSTATUS wake = ntm::pnp::SetSystemPowerState(PowerSystemWorking);
    ntm::RunUntilIdle();
    run.Step("wake", "system back to S0 -> " + StatusText(wake), NT_SUCCESS(wake));

    usbsim::Unplug(port);
    ntm::RunUntilIdle();
    run.Step("unplug", "handset unplugged; its stack removed",
             pdo == nullptr || !ntm::pnp::FindNode(pdo) ||
                 ntm::pnp::FindNode(pdo)->state == ntm::pnp::NodeState::Removed);
    usbsim::Stop();
    ntm::RunUntilIdle();
    bool unloaded = ntm::FindDriver("minimal") == nullptr;
    run.Step("unload", unloaded ? "\\Driver\\minimal and the hub driver unloaded" : "\\Driver\\minimal still loaded",
             unloaded);
}

}  // namespace

const std::vector<Scenario> &Scenarios()
{
    static const std::vector<Scenario> scenarios = {
        {"default", "boot, load the drivers that exist on their devices, list them, remove and unload", RunDefault},
    };
    return scenarios;
}

}  // namespace qm71sim
