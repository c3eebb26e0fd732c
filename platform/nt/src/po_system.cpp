/*
 * System power transitions and remote wake. Down: QUERY_POWER to every running stack, children
 * before their parent, then SET_POWER in the same order (a failed query is answered with
 * SET_POWER(S0) to the stacks already queried); up: SET_POWER(S0), parents first. Each system
 * IRP is sized for the top of its stack, preset to STATUS_NOT_SUPPORTED, delivered by the
 * DO_POWER_PAGABLE rule and waited for; the stack's policy owner turns it into device IRPs.
 * On OsVersionCode 1 the transition uses the legacy Plug and Play minor codes instead.
 * PASSIVE_LEVEL, on the Plug and Play manager's thread.
 */
#include "irp.h"
#include "pnp_internal.h"
#include "pool.h"
#include "power.h"
#include "scheduler.h"

#include <memory>

namespace ntm::pnp {

namespace {

SYSTEM_POWER_STATE g_systemState = PowerSystemWorking;
POWER_ACTION g_lastAction = PowerActionNone;

POWER_ACTION ActionFor(SYSTEM_POWER_STATE s)
{
    switch (s) {
    case PowerSystemSleeping1:
    case PowerSystemSleeping2:
    case PowerSystemSleeping3:
        return PowerActionSleep;
    case PowerSystemHibernate:
        return PowerActionHibernate;
    case PowerSystemShutdown:
        return PowerActionShutdownOff;
    default:
        return g_lastAction;
    }
}

/* The running stacks, children before their parent (post-order), or parents first. */
std::vector<DeviceNode *> RunningNodes(bool childrenFirst)
{
    std::vector<DeviceNode *> out;
    for (const NodeInfo &info : DeviceTree()) {
        DeviceNode *n = NodeOf(info.pdo);
        if (n != nullptr && IsStarted(n))
            out.push_back(n);
    }
    if (!childrenFirst)
        return out;
    std::vector<DeviceNode *> post;
    for (DeviceNode *n : AllNodes()) {
        if (n->parent != nullptr)
            continue;
        for (DeviceNode *m : SubtreeChildrenFirst(n)) {
            if (IsStarted(m))
                post.push_back(m);
        }
    }
    return post;
}

NTSTATUS SendSystemPower(DeviceNode *node, UCHAR minor, SYSTEM_POWER_STATE state)
{
    struct Done {
        KEVENT event;
        NTSTATUS status = STATUS_PENDING;
    };
    auto done = std::make_shared<Done>();
    KeInitializeEvent(&done->event, NotificationEvent, FALSE);
    PDEVICE_OBJECT top = IoGetAttachedDeviceReference(node->pdo);
    POWER_STATE ps;
    ps.SystemState = state;
    std::string name = std::string(minor == IRP_MN_SET_POWER ? "SET_POWER(" : "QUERY_POWER(") +
                       PowerStateName(SystemPowerState, ps) + ")";
    size_t index = AddRecord(node->pdo, IRP_MJ_POWER, minor, name, false);
    PIRP irp = AllocateIoManagerIrp(top->StackSize, [done, index](PIRP p) {
        done->status = p->IoStatus.Status;
        FinishRecord(index, p->IoStatus.Status, p->IoStatus.Information, StartNextPowerIrpDevices(p));
        FreeIoManagerIrp(p);
        KeSetEvent(&done->event, IO_NO_INCREMENT, FALSE);
    });
    if (irp == nullptr) {
        ObDereferenceObject(top);
        FinishRecord(index, STATUS_INSUFFICIENT_RESOURCES, 0, {});
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    PIO_STACK_LOCATION sp = PresetManagerIrp(irp, IRP_MJ_POWER, minor, STATUS_NOT_SUPPORTED);
    sp->Parameters.Power.SystemPowerStateContext.TargetSystemState = state;
    sp->Parameters.Power.SystemPowerStateContext.EffectiveSystemState = state;
    sp->Parameters.Power.SystemPowerStateContext.CurrentSystemState = g_systemState;
    sp->Parameters.Power.Type = SystemPowerState;
    sp->Parameters.Power.State = ps;
    sp->Parameters.Power.ShutdownType = ActionFor(state);
    DeliverPowerIrp(top, irp);
    KeWaitForSingleObject(&done->event, Executive, KernelMode, FALSE, nullptr);
    ObDereferenceObject(top);
    return done->status;
}

/* One legacy request: the two words (type, state) at the start of the parameters. */
NTSTATUS SendLegacyPower(DeviceNode *node, UCHAR minor, ULONG type, ULONG state)
{
    POWER_STATE ps;
    ps.SystemState = (SYSTEM_POWER_STATE)state;
    std::string name = std::string(minor == kLegacySetPowerMinor ? "LEGACY_SET_POWER(" : "LEGACY_DEVICE_POWER(") +
                       PowerStateName(type == 0 ? SystemPowerState : DevicePowerState, ps) + ")";
    return SendPnp(node, minor, name, [type, state](PIO_STACK_LOCATION sp) {
        auto *words = reinterpret_cast<ULONG *>(&sp->Parameters);
        words[0] = type;
        words[1] = state;
    }).status;
}

DEVICE_POWER_STATE LegacyDeviceStateFor(SYSTEM_POWER_STATE s)
{
    if (s == PowerSystemWorking)
        return PowerDeviceD0;
    if (s == PowerSystemSleeping1 || s == PowerSystemSleeping2)
        return PowerDeviceD2;
    return PowerDeviceD3;
}

NTSTATUS LegacyTransition(SYSTEM_POWER_STATE state)
{
    if (state == PowerSystemWorking) {
        for (DeviceNode *n : RunningNodes(false)) {
            SendLegacyPower(n, kLegacySetPowerMinor, SystemPowerState, PowerSystemWorking);
            SendLegacyPower(n, kLegacyDevicePowerMinor, DevicePowerState, PowerDeviceD0);
        }
        return STATUS_SUCCESS;
    }
    std::vector<DeviceNode *> nodes = RunningNodes(true);
    std::vector<DeviceNode *> agreed;
    for (DeviceNode *n : nodes) {
        NTSTATUS status = SendLegacyPower(n, kLegacySetPowerMinor, SystemPowerState, state);
        if (!NT_SUCCESS(status) && status != STATUS_NOT_SUPPORTED) {
            for (auto it = agreed.rbegin(); it != agreed.rend(); ++it)
                SendLegacyPower(*it, kLegacySetPowerMinor, SystemPowerState, PowerSystemWorking);
            return status;
        }
        agreed.push_back(n);
    }
    for (DeviceNode *n : nodes)
        SendLegacyPower(n, kLegacyDevicePowerMinor, DevicePowerState, LegacyDeviceStateFor(state));
    return STATUS_SUCCESS;
}

NTSTATUS Transition(SYSTEM_POWER_STATE state)
{
    if (state == PowerSystemWorking) {
        for (DeviceNode *n : RunningNodes(false))
            SendSystemPower(n, IRP_MN_SET_POWER, PowerSystemWorking);
        return STATUS_SUCCESS;
    }
    std::vector<DeviceNode *> nodes = RunningNodes(true);
    std::vector<DeviceNode *> queried;
    for (DeviceNode *n : nodes) {
        NTSTATUS status = SendSystemPower(n, IRP_MN_QUERY_POWER, state);
        queried.push_back(n);
        if (!NT_SUCCESS(status)) {
            for (auto it = queried.rbegin(); it != queried.rend(); ++it)
                SendSystemPower(*it, IRP_MN_SET_POWER, PowerSystemWorking);
            return status;
        }
    }
    for (DeviceNode *n : nodes)
        SendSystemPower(n, IRP_MN_SET_POWER, state);
    return STATUS_SUCCESS;
}

}  // namespace

NTSTATUS RunSystemTransition(SYSTEM_POWER_STATE state)
{
    if (state <= PowerSystemUnspecified || state >= PowerSystemMaximum)
        return STATUS_INVALID_PARAMETER;
    if (state == PowerSystemWorking) {
        if (g_systemState == PowerSystemWorking || g_systemState == PowerSystemShutdown)
            return g_systemState == PowerSystemWorking ? STATUS_SUCCESS : STATUS_INVALID_DEVICE_STATE;
    } else if (g_systemState != PowerSystemWorking) {
        return STATUS_INVALID_DEVICE_STATE;
    }
    NTSTATUS status = OsVersionCode() == 1 ? LegacyTransition(state) : Transition(state);
    if (NT_SUCCESS(status)) {
        if (state != PowerSystemWorking)
            g_lastAction = ActionFor(state);
        g_systemState = state;
    }
    return status;
}

void ResetSystemPower()
{
    g_systemState = PowerSystemWorking;
    g_lastAction = PowerActionNone;
}

NTSTATUS SetSystemPowerState(SYSTEM_POWER_STATE state)
{
    auto result = std::make_shared<NTSTATUS>(STATUS_SUCCESS);
    RunAction("a system power transition", [state, result] { *result = RunSystemTransition(state); }, true);
    return *result;
}

SYSTEM_POWER_STATE CurrentSystemPowerState() { return g_systemState; }

void RemoteWake(PDEVICE_OBJECT pdo)
{
    RequireIrqlAtMost(DISPATCH_LEVEL, "ntm::pnp::RemoteWake");
    DeviceNode *node = NodeOf(pdo);
    uint64_t id = node != nullptr ? node->id : 0;
    RunAction("a remote wake", [id] {
        if (g_systemState != PowerSystemWorking && g_systemState != PowerSystemShutdown)
            RunSystemTransition(PowerSystemWorking);
        DeviceNode *n = NodeById(id);
        if (n != nullptr && n->root)
            CompleteRootWaitWake(n, STATUS_SUCCESS);
    }, false);
}

}  // namespace ntm::pnp
