/*
 * The power manager's routines for drivers: PoCallDriver, PoStartNextPowerIrp (recorded per
 * IRP and per device for tests), PoSetPowerState (recorded per device) and PoRequestPowerIrp
 * (an IRP for the top of the target's stack, its pointer stored before it is sent, the
 * callback after completion, then the IRP freed; one WAIT_WAKE per stack at a time). A requested
 * IRP is sent from a system worker once the caller has gone on: the PowerCompletion contract
 * allows the callback before or after PoRequestPowerIrp returns, and a policy owner that asks
 * from a completion routine has returned STATUS_MORE_PROCESSING_REQUIRED before its callback
 * completes the system IRP.
 */
#include "faults.h"
#include "io_internal.h"
#include "irp.h"
#include "pnp_internal.h"
#include "pool.h"
#include "power.h"
#include "scheduler.h"

#include <algorithm>
#include <map>

using namespace ntm;

namespace {

std::map<PIRP, int> g_startNextByIrp;
std::map<PIRP, std::vector<PDEVICE_OBJECT>> g_startNextDevices;
std::map<PDEVICE_OBJECT, PIRP> g_pendingWaitWake;   // by the PDO at the bottom of the stack
std::map<PDEVICE_OBJECT, int> g_startNextByDevice;
std::map<PDEVICE_OBJECT, std::vector<POWER_STATE>> g_powerStates;
std::vector<std::string> g_powerLog;

}  // namespace

namespace ntm {

int StartNextPowerIrpCount(PIRP irp)
{
    auto it = g_startNextByIrp.find(irp);
    return it == g_startNextByIrp.end() ? 0 : it->second;
}

int StartNextPowerIrpCount(PDEVICE_OBJECT device)
{
    auto it = g_startNextByDevice.find(device);
    return it == g_startNextByDevice.end() ? 0 : it->second;
}

std::vector<DEVICE_POWER_STATE> DevicePowerStatesSet(PDEVICE_OBJECT device)
{
    std::vector<DEVICE_POWER_STATE> out;
    for (const POWER_STATE &s : g_powerStates[device])
        out.push_back(s.DeviceState);
    return out;
}

const std::vector<std::string> &PowerLog() { return g_powerLog; }

void ForgetPowerIrp(PIRP irp)
{
    g_startNextByIrp.erase(irp);
    g_startNextDevices.erase(irp);
}

std::vector<PDEVICE_OBJECT> StartNextPowerIrpDevices(PIRP irp)
{
    auto it = g_startNextDevices.find(irp);
    return it == g_startNextDevices.end() ? std::vector<PDEVICE_OBJECT>() : it->second;
}

NTSTATUS DeliverPowerIrp(PDEVICE_OBJECT top, PIRP irp)
{
    if (top->Flags & DO_POWER_PAGABLE) {
        if (KeGetCurrentIrql() == PASSIVE_LEVEL)
            return IoCallDriver(top, irp);
        QueueModelWork(DelayedWorkQueue, [top, irp] { IoCallDriver(top, irp); });
        return STATUS_PENDING;
    }
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    NTSTATUS status = IoCallDriver(top, irp);
    KeLowerIrql(old);
    return status;
}

namespace pnp {

PIRP PendingWaitWake(PDEVICE_OBJECT pdo)
{
    auto it = g_pendingWaitWake.find(pdo);
    return it == g_pendingWaitWake.end() ? nullptr : it->second;
}

}  // namespace pnp

void ResetPower()
{
    g_startNextByIrp.clear();
    g_startNextDevices.clear();
    g_pendingWaitWake.clear();
    g_startNextByDevice.clear();
    g_powerStates.clear();
    g_powerLog.clear();
}

}  // namespace ntm

extern "C" {

NTSTATUS PoCallDriver(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    RequireIrqlAtMost(DISPATCH_LEVEL, "PoCallDriver");
    return IofCallDriver(DeviceObject, Irp);
}

VOID PoStartNextPowerIrp(PIRP Irp)
{
    RequireIrqlAtMost(DISPATCH_LEVEL, "PoStartNextPowerIrp");
    PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(Irp);
    if (Irp->CurrentLocation < 1 || Irp->CurrentLocation > Irp->StackCount || sp->MajorFunction != IRP_MJ_POWER)
        Stop(Rule::InvalidParameter, "IRP@" + Hex(Irp), "PoStartNextPowerIrp on an IRP that is not a power IRP in a driver");
    ++g_startNextByIrp[Irp];
    g_startNextByDevice[sp->DeviceObject]++;
    std::vector<PDEVICE_OBJECT> &callers = g_startNextDevices[Irp];
    long already = std::count(callers.begin(), callers.end(), sp->DeviceObject);
    callers.push_back(sp->DeviceObject);
    if (already > 0) {
        /* Each driver of a stack may call it once for an IRP; a driver calling it again is only logged. */
        g_powerLog.push_back("PoStartNextPowerIrp called " + std::to_string(already + 1) + " times for IRP@" +
                             Hex(Irp) + " at device " + Hex(sp->DeviceObject) + " (by " + CurrentDriverName() + ")");
    }
}

POWER_STATE PoSetPowerState(PDEVICE_OBJECT DeviceObject, POWER_STATE_TYPE Type, POWER_STATE State)
{
    RequireIrqlAtMost(DISPATCH_LEVEL, "PoSetPowerState");
    auto &states = g_powerStates[DeviceObject];
    POWER_STATE previous;
    previous.DeviceState = PowerDeviceD0;
    if (Type == DevicePowerState) {
        for (auto it = states.rbegin(); it != states.rend(); ++it) {
            previous = *it;
            break;
        }
        states.push_back(State);
    } else {
        previous.SystemState = PowerSystemWorking;
    }
    return previous;
}

/* Up to DISPATCH_LEVEL. The IRP is the power manager's: its callback runs after completion, at
 * PASSIVE_LEVEL or DISPATCH_LEVEL, and the IRP is freed when the callback returns. */
NTSTATUS PoRequestPowerIrp(PDEVICE_OBJECT DeviceObject, UCHAR MinorFunction, POWER_STATE PowerState,
                           PREQUEST_POWER_COMPLETE CompletionFunction, PVOID Context, PIRP *Irp)
{
    RequireIrqlAtMost(DISPATCH_LEVEL, "PoRequestPowerIrp");
    if (DeviceObject == nullptr)
        Stop(Rule::InvalidParameter, "PoRequestPowerIrp", "null device object");
    if (MinorFunction != IRP_MN_SET_POWER && MinorFunction != IRP_MN_QUERY_POWER && MinorFunction != IRP_MN_WAIT_WAKE)
        return STATUS_INVALID_PARAMETER_2;
    PDEVICE_OBJECT pdo = pnp::BottomOfStack(DeviceObject);
    NTSTATUS injected;
    if (ShouldFailCall("PoRequestPowerIrp", &injected, DeviceName(pdo)))
        return injected;
    if (MinorFunction == IRP_MN_WAIT_WAKE && g_pendingWaitWake.count(pdo))
        return STATUS_DEVICE_BUSY;
    PDEVICE_OBJECT top = IoGetAttachedDeviceReference(DeviceObject);
    PDRIVER_OBJECT requester = CurrentDriver();
    auto record = std::make_shared<size_t>(0);
    PIRP irp = AllocateIoManagerIrp(top->StackSize, [=](PIRP p) {
        IO_STATUS_BLOCK status = p->IoStatus;
        pnp::FinishRecord(*record, status.Status, status.Information, StartNextPowerIrpDevices(p));
        auto wake = g_pendingWaitWake.find(pdo);
        if (wake != g_pendingWaitWake.end() && wake->second == p)
            g_pendingWaitWake.erase(wake);
        if (CompletionFunction != nullptr) {
            DriverScope scope(requester);
            CompletionFunction(DeviceObject, MinorFunction, PowerState, Context, &p->IoStatus);
        }
        FreeIoManagerIrp(p);
        ObDereferenceObject(top);
    });
    if (irp == nullptr) {
        ObDereferenceObject(top);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    PIO_STACK_LOCATION sp = PresetManagerIrp(irp, IRP_MJ_POWER, MinorFunction, STATUS_NOT_SUPPORTED);
    std::string name;
    if (MinorFunction == IRP_MN_WAIT_WAKE) {
        sp->Parameters.WaitWake.PowerState = PowerState.SystemState;
        name = "WAIT_WAKE(" + pnp::PowerStateName(SystemPowerState, PowerState) + ")";
        g_pendingWaitWake[pdo] = irp;
    } else {
        sp->Parameters.Power.Type = DevicePowerState;
        sp->Parameters.Power.State = PowerState;
        sp->Parameters.Power.ShutdownType = PowerActionNone;
        name = std::string(MinorFunction == IRP_MN_SET_POWER ? "SET_POWER(" : "QUERY_POWER(") +
               pnp::PowerStateName(DevicePowerState, PowerState) + ")";
    }
    *record = pnp::AddRecord(pdo, IRP_MJ_POWER, MinorFunction, name, true);
    if (Irp != nullptr)
        *Irp = irp;
    QueueModelWork(DelayedWorkQueue, [top, irp] { DeliverPowerIrp(top, irp); });
    return STATUS_PENDING;
}

}  // extern "C"
