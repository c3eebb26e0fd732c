/*
 * What the hub asks of the PnP manager: its root-enumerated device (bound by the hub's
 * hardware id), re-enumeration when its children change, and waking the system when a
 * device signals remote wake.
 */
#include "hub_internal.h"

#include <ntmodel/model.h>
#include <ntmodel/pnp.h>

namespace usbsim {

namespace {
const char kHubService[] = "usbhub";
const char16_t kHubInstancePath[] = u"ROOT\\QM71USBHUB\\0000";
}  // namespace

PDEVICE_OBJECT CreateRootDevice()
{
    HubState &hub = Hub();
    ntm::pnp::BindDriver(kHubHardwareId, kHubService, HubDriverEntry);
    hub.rootPdo = ntm::pnp::AddRootDevice(kHubInstancePath, {kHubHardwareId});
    ntm::RunUntilIdle();
    hub.driver = ntm::FindDriver(kHubService);
    return hub.rootPdo;
}

void RemoveRootDevice()
{
    HubState &hub = Hub();
    if (hub.rootPdo == nullptr)
        return;
    ntm::pnp::RemoveRootDevice(hub.rootPdo);
    ntm::RunUntilIdle();
    hub.rootPdo = nullptr;
}

void ReportRelationsChanged(Port::State *port)
{
    HubState &hub = Hub();
    if (!port->reported && !port->enumerated && port->pdo != nullptr) {
        /* Gone before the PnP manager ever saw it: nobody else knows the PDO. */
        PDEVICE_OBJECT pdo = port->pdo;
        static_cast<PdoExtension *>(pdo->DeviceExtension)->port = nullptr;
        port->pdo = nullptr;
        IoDeleteDevice(pdo);
    }
    if (hub.rootPdo != nullptr)
        IoInvalidateDeviceRelations(hub.rootPdo, BusRelations);
}

void SignalSystemWake(PDEVICE_OBJECT pdo)
{
    if (pdo != nullptr)
        ntm::pnp::RemoteWake(pdo);
}

}  // namespace usbsim
