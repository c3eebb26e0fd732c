/*
 * The ORVAWH_ routines both support-driver stand-ins export: the version code is the model's
 * setting, and each lookup hands out the model's kernel routine of that name. Every routine
 * fails on demand (ntm::InjectFailure with its name); a routine the kernel model does not
 * provide is not found.
 */
#include <qm71support.h>

#include "faults.h"
#include "support_state.h"

/* Kernel routines that another manager of the model provides: resolved when it is there. */
#pragma weak PoRequestPowerIrp
#pragma weak IoOpenDeviceRegistryKey
#pragma weak IoRegisterDeviceInterface
#pragma weak IoSetDeviceInterfaceState

namespace {

/* Stores routine in *slot unless the call is to fail or the routine is missing. */
template <typename Routine>
NTSTATUS Find(const char *name, Routine **slot, Routine *routine)
{
    ntm::RequireIrqlAtMost(PASSIVE_LEVEL, name);
    if (slot == nullptr)
        ntm::Stop(ntm::Rule::InvalidParameter, name, "null routine slot");
    *slot = nullptr;
    NTSTATUS status;
    if (ntm::ShouldFailCall(name, &status))
        return status;
    if (routine == nullptr)
        return STATUS_NOT_FOUND;
    *slot = routine;
    return STATUS_SUCCESS;
}

}  // namespace

extern "C" {

NTSTATUS NTAPI ORVAWH_QuerySystemVersion(PULONG OsVersionCode)
{
    ntm::RequireIrqlAtMost(DISPATCH_LEVEL, "ORVAWH_QuerySystemVersion");
    if (OsVersionCode == nullptr)
        ntm::Stop(ntm::Rule::InvalidParameter, "ORVAWH_QuerySystemVersion", "null result pointer");
    NTSTATUS status;
    if (ntm::ShouldFailCall("ORVAWH_QuerySystemVersion", &status))
        return status;
    *OsVersionCode = ntm::OsVersionCode();
    return STATUS_SUCCESS;
}

NTSTATUS NTAPI ORVAWH_QuerySystem98Gold(void)
{
    NTSTATUS status;
    if (ntm::ShouldFailCall("ORVAWH_QuerySystem98Gold", &status))
        return status;
    return ntm::support::detail::System98GoldStatus();
}

NTSTATUS NTAPI ORVAWH_FindPoCallDriver(PoCallDriverRoutine **Routine)
{
    return Find("ORVAWH_FindPoCallDriver", Routine, &PoCallDriver);
}

NTSTATUS NTAPI ORVAWH_FindPoStartNextPowerIrp(PoStartNextPowerIrpRoutine **Routine)
{
    return Find("ORVAWH_FindPoStartNextPowerIrp", Routine, &PoStartNextPowerIrp);
}

NTSTATUS NTAPI ORVAWH_FindPoRequestPowerIrp(PoRequestPowerIrpRoutine **Routine)
{
    return Find("ORVAWH_FindPoRequestPowerIrp", Routine, &PoRequestPowerIrp);
}

NTSTATUS NTAPI ORVAWH_FindPoSetPowerState(PoSetPowerStateRoutine **Routine)
{
    return Find("ORVAWH_FindPoSetPowerState", Routine, &PoSetPowerState);
}

NTSTATUS NTAPI ORVAWH_FindIoOpenDeviceRegistryKey(IoOpenDeviceRegistryKeyRoutine **Routine)
{
    return Find("ORVAWH_FindIoOpenDeviceRegistryKey", Routine, &IoOpenDeviceRegistryKey);
}

NTSTATUS NTAPI ORVAWH_FindIoRegisterDeviceInterface(IoRegisterDeviceInterfaceRoutine **Routine)
{
    return Find("ORVAWH_FindIoRegisterDeviceInterface", Routine, &IoRegisterDeviceInterface);
}

NTSTATUS NTAPI ORVAWH_FindIoSetDeviceInterfaceState(IoSetDeviceInterfaceStateRoutine **Routine)
{
    return Find("ORVAWH_FindIoSetDeviceInterfaceState", Routine, &IoSetDeviceInterfaceState);
}

}  // extern "C"
