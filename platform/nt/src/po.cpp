/*
 * The power manager's routines for drivers: PoCallDriver, PoStartNextPowerIrp (recorded per
 * IRP and per device for tests) and PoSetPowerState (recorded per device).
 */
#include "io_internal.h"
#include "power.h"
#include "scheduler.h"

#include <map>

using namespace ntm;

namespace {

std::map<PIRP, int> g_startNextByIrp;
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

void ForgetPowerIrp(PIRP irp) { g_startNextByIrp.erase(irp); }

void ResetPower()
{
    g_startNextByIrp.clear();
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
    int count = ++g_startNextByIrp[Irp];
    g_startNextByDevice[sp->DeviceObject]++;
    if (count > 1) {
        /* Each driver of a stack may call it once; a driver calling it twice is only logged. */
        g_powerLog.push_back("PoStartNextPowerIrp called " + std::to_string(count) + " times for IRP@" + Hex(Irp) +
                             " (by " + CurrentDriverName() + ")");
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

}  // extern "C"
