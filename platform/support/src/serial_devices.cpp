/*
 * qm71cm's serial-device registration, recorded for tests: a registration hands out an
 * opaque handle (or null, when a test asks for it); a handle is removed once, and only a
 * live handle may be used again.
 */
#include <qm71support.h>

#include "internal.h"
#include "support_state.h"

extern "C" {

SerialDeviceHandle NTAPI ORVACM_AddSerialDevice(PDEVICE_OBJECT DeviceObject, PDEVICE_OBJECT Pdo)
{
    ntm::RequireIrqlAtMost(PASSIVE_LEVEL, "ORVACM_AddSerialDevice");
    if (DeviceObject == nullptr || Pdo == nullptr)
        ntm::Stop(ntm::Rule::InvalidParameter, "ORVACM_AddSerialDevice", "null device object");
    return ntm::support::detail::AddSerial(ntm::CurrentDriverName(), DeviceObject, Pdo);
}

NTSTATUS NTAPI ORVACM_ReestablishSerialConnection(SerialDeviceHandle Handle)
{
    ntm::RequireIrqlAtMost(PASSIVE_LEVEL, "ORVACM_ReestablishSerialConnection");
    if (Handle != nullptr && !ntm::support::detail::IsLive(Handle))
        ntm::Stop(ntm::Rule::InvalidParameter, "ORVACM_ReestablishSerialConnection",
                  "a handle that was removed or never registered");
    return ntm::support::detail::Reestablish(ntm::CurrentDriverName(), Handle);
}

NTSTATUS NTAPI ORVACM_RemoveSerialDevice(SerialDeviceHandle Handle)
{
    ntm::RequireIrqlAtMost(PASSIVE_LEVEL, "ORVACM_RemoveSerialDevice");
    if (Handle == nullptr || !ntm::support::detail::IsLive(Handle))
        ntm::Stop(ntm::Rule::InvalidParameter, "ORVACM_RemoveSerialDevice",
                  Handle == nullptr ? "a null handle" : "a handle removed twice or never registered");
    ntm::support::detail::RemoveSerial(ntm::CurrentDriverName(), Handle);
    return STATUS_SUCCESS;
}

}  // extern "C"
