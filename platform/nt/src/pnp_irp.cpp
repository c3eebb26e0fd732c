/*
 * The Plug and Play requests the manager builds, as Windows builds them: an IRP sized for the
 * top of the node's stack, IoStatus preset to STATUS_NOT_SUPPORTED with Information 0, the first
 * location filled, sent at PASSIVE_LEVEL and waited for. Every request the PnP and power
 * managers send is logged with its final status.
 */
#include "irp.h"
#include "pnp_internal.h"
#include "pool.h"
#include "scheduler.h"

#include <memory>

namespace ntm::pnp {

namespace {

std::vector<IrpRecord> g_log;

const char *const kSystemStateNames[] = {"Unspecified", "S0", "S1", "S2", "S3", "S4", "S5", "Maximum"};
const char *const kDeviceStateNames[] = {"Unspecified", "D0", "D1", "D2", "D3", "Maximum"};

}  // namespace

std::string PowerStateName(POWER_STATE_TYPE type, POWER_STATE state)
{
    if (type == SystemPowerState)
        return (unsigned)state.SystemState < 8 ? kSystemStateNames[state.SystemState] : "S?";
    return (unsigned)state.DeviceState < 6 ? kDeviceStateNames[state.DeviceState] : "D?";
}

size_t AddRecord(PDEVICE_OBJECT pdo, UCHAR major, UCHAR minor, const std::string &name, bool byDriver)
{
    IrpRecord r;
    r.pdo = pdo;
    DeviceNode *node = NodeOf(pdo);
    if (node != nullptr)
        r.instancePath = node->instancePath;
    /* Before the identifier queries have named the node, the PDO's driver and name. */
    r.target = !r.instancePath.empty() ? Narrow(r.instancePath) : pdo != nullptr ? DeviceLabel(pdo) : std::string();
    r.major = major;
    r.minor = minor;
    r.name = name;
    r.requestedByDriver = byDriver;
    unsigned category = major == IRP_MJ_POWER ? kTracePower : kTracePnp;
    if (Tracing(category))
        Trace(category, "send " + name + " to " + r.target + (byDriver ? " (requested by a driver)" : ""));
    g_log.push_back(std::move(r));
    return g_log.size() - 1;
}

void FinishRecord(size_t index, NTSTATUS status, ULONG_PTR information, const std::vector<PDEVICE_OBJECT> &startNextBy)
{
    if (index >= g_log.size())
        return;
    g_log[index].status = status;
    g_log[index].information = information;
    unsigned category = g_log[index].major == IRP_MJ_POWER ? kTracePower : kTracePnp;
    if (Tracing(category))
        Trace(category, "done " + g_log[index].name + " for " + g_log[index].target + " -> " + StatusName(status));
    g_log[index].startNextBy = startNextBy;
}

PnpResult SendPnp(DeviceNode *node, UCHAR minor, const std::string &name,
                  const std::function<void(PIO_STACK_LOCATION)> &setup)
{
    RequireIrqlAtMost(PASSIVE_LEVEL, "the Plug and Play manager");
    struct Done {
        KEVENT event;
        IO_STATUS_BLOCK iosb{};
    };
    auto done = std::make_shared<Done>();
    KeInitializeEvent(&done->event, NotificationEvent, FALSE);
    PDEVICE_OBJECT top = IoGetAttachedDeviceReference(node->pdo);
    PIRP irp = AllocateIoManagerIrp(top->StackSize, [done](PIRP p) {
        done->iosb = p->IoStatus;
        FreeIoManagerIrp(p);
        KeSetEvent(&done->event, IO_NO_INCREMENT, FALSE);
    });
    size_t index = AddRecord(node->pdo, IRP_MJ_PNP, minor, name, false);
    if (irp == nullptr) {
        ObDereferenceObject(top);
        FinishRecord(index, STATUS_INSUFFICIENT_RESOURCES, 0, {});
        return PnpResult{STATUS_INSUFFICIENT_RESOURCES, 0};
    }
    PIO_STACK_LOCATION sp = PresetManagerIrp(irp, IRP_MJ_PNP, minor, STATUS_NOT_SUPPORTED);
    if (setup)
        setup(sp);
    /* What the stack may return for it is checked as for every IoCallDriver. */
    IoCallDriver(top, irp);
    KeWaitForSingleObject(&done->event, Executive, KernelMode, FALSE, nullptr);
    ObDereferenceObject(top);
    FinishRecord(index, done->iosb.Status, done->iosb.Information, {});
    return PnpResult{done->iosb.Status, done->iosb.Information};
}

const std::vector<IrpRecord> &IrpLog() { return g_log; }

std::vector<std::string> IrpNames(PDEVICE_OBJECT pdo, UCHAR major)
{
    std::vector<std::string> out;
    for (const IrpRecord &r : g_log) {
        if (r.pdo == pdo && (major == 0xFF || r.major == major))
            out.push_back(r.name);
    }
    return out;
}

void ClearIrpLog() { g_log.clear(); }

void ResetIrpLog() { g_log.clear(); }

}  // namespace ntm::pnp
