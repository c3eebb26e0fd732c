/*
 * What depends on the PnP manager: creating and removing the hub's root device, and
 * telling the system that the hub's children changed. With the PnP manager, the hub is
 * a root-enumerated device bound by its hardware id and its children are enumerated
 * from its BusRelations; without one, the hub stands alone and a child the hub no
 * longer reports gets its SURPRISE_REMOVAL and REMOVE here, as the PnP manager would
 * send them.
 */
#include "hub_internal.h"

#include <ntmodel/model.h>

#if __has_include(<ntmodel/pnp.h>)
#include <ntmodel/pnp.h>
#define QM71_USB_ENUMERATION_BY_PNP 1
#else
#define QM71_USB_ENUMERATION_BY_PNP 0
#endif

namespace usbsim {

namespace {

const char kHubService[] = "usbhub";

#if !QM71_USB_ENUMERATION_BY_PNP
/* SURPRISE_REMOVAL then REMOVE to the top of a child's stack, holding the PDO meanwhile. */
void DeliverRemoval(PDEVICE_OBJECT pdo)
{
    ObReferenceObject(pdo);
    ntm::SendIrpSync(pdo, ntm::BuildIrp(pdo, IRP_MJ_PNP, IRP_MN_SURPRISE_REMOVAL));
    ntm::SendIrpSync(pdo, ntm::BuildIrp(pdo, IRP_MJ_PNP, IRP_MN_REMOVE_DEVICE));
    ObDereferenceObject(pdo);
}
#endif

}  // namespace

bool PnpManagerPresent() { return QM71_USB_ENUMERATION_BY_PNP != 0; }

PDEVICE_OBJECT CreateRootDevice()
{
    HubState &hub = Hub();
#if QM71_USB_ENUMERATION_BY_PNP
    ntm::pnp::BindDriver(kHubHardwareId, kHubService, HubDriverEntry);
    hub.rootPdo = ntm::pnp::AddRootDevice(u"ROOT\\QM71USBHUB\\0000", {kHubHardwareId});
    ntm::RunUntilIdle();
    hub.driver = ntm::FindDriver(kHubService);
    return hub.rootPdo;
#else
    hub.driver = ntm::LoadDriver(kHubService, HubDriverEntry);
    if (hub.driver == nullptr)
        return nullptr;
    NTSTATUS status = HubAddDevice(hub.driver, nullptr);
    if (!NT_SUCCESS(status))
        return nullptr;
    ntm::SendIrpSync(hub.fdo, ntm::BuildIrp(hub.fdo, IRP_MJ_PNP, IRP_MN_START_DEVICE));
    return nullptr;
#endif
}

void RemoveRootDevice()
{
    HubState &hub = Hub();
#if QM71_USB_ENUMERATION_BY_PNP
    if (hub.rootPdo != nullptr) {
        ntm::pnp::RemoveRootDevice(hub.rootPdo);
        ntm::RunUntilIdle();
        hub.rootPdo = nullptr;
    }
#else
    if (hub.fdo != nullptr)
        ntm::SendIrpSync(hub.fdo, ntm::BuildIrp(hub.fdo, IRP_MJ_PNP, IRP_MN_REMOVE_DEVICE));
#endif
}

void ReportRelationsChanged(Port::State *port)
{
#if QM71_USB_ENUMERATION_BY_PNP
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
#else
    if (port->reported || port->pdo == nullptr)
        return;
    if (port->pdoRemoved && port->pdo->AttachedDevice == nullptr) {
        /* Its stack is gone already: the hub deletes the PDO it no longer reports. */
        PDEVICE_OBJECT pdo = port->pdo;
        static_cast<PdoExtension *>(pdo->DeviceExtension)->port = nullptr;
        port->pdo = nullptr;
        IoDeleteDevice(pdo);
        return;
    }
    DeliverRemoval(port->pdo);
#endif
}

}  // namespace usbsim
