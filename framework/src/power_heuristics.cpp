/*
 * PowerHeuristics: a registry value that deepens the system-to-device table of the
 * capabilities and moves the wake pair. It is applied to a copy; any violation leaves the
 * capabilities as the stack answered them.
 */
#include <framework/power.h>

namespace {

/* Mode 0: the wake value is a system state; mode 1: a device state. */
constexpr ULONG kWakeIsSystemState = 0;
constexpr ULONG kWakeIsDeviceState = 1;
constexpr ULONG kLastSystemWakeValue = PowerSystemHibernate;  /* mode 0 takes S0 to hibernate */
constexpr ULONG kLastDeviceState = PowerDeviceD3;

BOOLEAN AnyStateNibble(ULONG Heuristics)
{
    for (int s = PowerSystemWorking; s <= PowerSystemHibernate; s++) {
        if (POWER_HEURISTICS_STATE(Heuristics, s) != 0)
            return TRUE;
    }
    return FALSE;
}

BOOLEAN WakeValueAllowed(ULONG Mode, ULONG Wake, const DEVICE_CAPABILITIES &Caps)
{
    if (Mode == kWakeIsSystemState)
        return Wake <= kLastSystemWakeValue && Caps.DeviceState[Wake] != PowerDeviceUnspecified;
    if (Mode == kWakeIsDeviceState) {
        if (Wake > kLastDeviceState)
            return FALSE;
        if (Wake == PowerDeviceD1 && !Caps.DeviceD1)
            return FALSE;
        if (Wake == PowerDeviceD2 && !Caps.DeviceD2)
            return FALSE;
        return TRUE;
    }
    return FALSE;
}

/* SystemWake := the deepest system state from From down to working whose device state is
 * specified and not deeper than DeviceWake; FALSE when there is none. */
BOOLEAN RecomputeSystemWake(DEVICE_CAPABILITIES *Caps, ULONG From)
{
    for (ULONG s = From; s >= PowerSystemWorking && s < PowerSystemMaximum; s--) {
        const DEVICE_POWER_STATE d = Caps->DeviceState[s];
        if (d != PowerDeviceUnspecified && d <= Caps->DeviceWake) {
            Caps->SystemWake = (SYSTEM_POWER_STATE)s;
            return TRUE;
        }
    }
    return FALSE;
}

}  // namespace

extern "C" {

BOOLEAN ORVAUSB_RemapDeviceStates(ULONG PowerHeuristics, PDEVICE_CAPABILITIES Copy)
{
    for (int s = PowerSystemWorking; s <= PowerSystemHibernate; s++) {
        const ULONG nibble = POWER_HEURISTICS_STATE(PowerHeuristics, s);
        if (nibble == 0 || Copy->DeviceState[s] == PowerDeviceUnspecified)
            continue;
        if (nibble < (ULONG)Copy->DeviceState[s])
            return FALSE;
        Copy->DeviceState[s] = (DEVICE_POWER_STATE)nibble;
    }
    ULONG deepest = PowerDeviceUnspecified;
    for (int s = PowerSystemWorking; s <= PowerSystemHibernate; s++) {
        const ULONG d = Copy->DeviceState[s];
        if (d == PowerDeviceUnspecified)
            continue;
        if (d < deepest)
            return FALSE;
        deepest = d;
    }
    return TRUE;
}

NTSTATUS ORVAUSB_CheckPowerHeuristics(ULONG PowerHeuristics, PDEVICE_CAPABILITIES Capabilities)
{
    if (PowerHeuristics == 0 || Capabilities == NULL)
        return STATUS_SUCCESS;
    DEVICE_CAPABILITIES copy = *Capabilities;
    const ULONG mode = POWER_HEURISTICS_MODE(PowerHeuristics);
    const ULONG wake = POWER_HEURISTICS_WAKE(PowerHeuristics);
    if (wake != 0 && !WakeValueAllowed(mode, wake, copy))
        return STATUS_INVALID_PARAMETER;
    for (int s = PowerSystemWorking; s <= PowerSystemHibernate; s++) {
        if (POWER_HEURISTICS_STATE(PowerHeuristics, s) > kLastDeviceState)
            return STATUS_INVALID_PARAMETER;
    }
    if (!ORVAUSB_RemapDeviceStates(PowerHeuristics, &copy))
        return STATUS_INVALID_PARAMETER;
    const ULONG oldSystemWake = copy.SystemWake;
    if (wake != 0 && mode == kWakeIsSystemState) {
        if (wake > (ULONG)copy.SystemWake)
            return STATUS_INVALID_PARAMETER;
        copy.SystemWake = (SYSTEM_POWER_STATE)wake;
        copy.DeviceWake = copy.DeviceState[wake];
    } else if (wake != 0) {
        if (wake > (ULONG)copy.DeviceWake)
            return STATUS_INVALID_PARAMETER;
        copy.DeviceWake = (DEVICE_POWER_STATE)wake;
        if (!RecomputeSystemWake(&copy, oldSystemWake))
            return STATUS_INVALID_PARAMETER;
    } else if (AnyStateNibble(PowerHeuristics)) {
        if (!RecomputeSystemWake(&copy, oldSystemWake))
            return STATUS_INVALID_PARAMETER;
    }
    *Capabilities = copy;
    return STATUS_SUCCESS;
}

}  /* extern "C" */
