/*
 * The scenarios. The default one shows what a Windows machine would show as far as the system
 * is built: boot, the devices and their drivers, names and links, then removal, unload and the
 * leak report.
 */
#include "sim.h"

#include <ntmodel/pnp.h>
#include <ntmodel/registry.h>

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

/* Until the handset and its drivers exist: the minimal test driver on a root-enumerated device. */
void RunDefault(Run &run)
{
    run.Step("boot", "kernel model up: one processor, virtual clock at 0, OsVersionCode " +
                         std::to_string(ntm::OsVersionCode()));
    ntm::pnp::BindDriver(u"ROOT\\QM71MINIMAL", "minimal");
    PDEVICE_OBJECT pdo = ntm::pnp::AddRootDevice(u"ROOT\\QM71MINIMAL\\0000", {u"ROOT\\QM71MINIMAL"});
    ntm::RunUntilIdle();
    auto node = ntm::pnp::FindNode(pdo);
    bool started = node && node->state == ntm::pnp::NodeState::Started;
    run.Step("start", "root device ROOT\\QM71MINIMAL\\0000 bound to the minimal test driver (no handset model yet)",
             started);
    run.Step("devices", "device tree:");
    ListTree(run);
    NTSTATUS status = ntm::pnp::RemoveRootDevice(pdo);
    ntm::RunUntilIdle();
    run.Step("remove", "query-remove and remove -> " + StatusText(status), NT_SUCCESS(status));
    bool unloaded = ntm::FindDriver("minimal") == nullptr;
    run.Step("unload", unloaded ? "\\Driver\\minimal unloaded" : "\\Driver\\minimal still loaded", unloaded);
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
