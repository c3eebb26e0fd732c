/* qm71wh's lookup of IoGetAttachedDeviceReference (the bus driver only). */
#include <qm71support.h>

#include "faults.h"

extern "C" NTSTATUS NTAPI ORVAWH_FindIoGetAttachedDeviceReference(IoGetAttachedDeviceReferenceRoutine **Routine)
{
    ntm::RequireIrqlAtMost(PASSIVE_LEVEL, "ORVAWH_FindIoGetAttachedDeviceReference");
    if (Routine == nullptr)
        ntm::Stop(ntm::Rule::InvalidParameter, "ORVAWH_FindIoGetAttachedDeviceReference", "null routine slot");
    *Routine = nullptr;
    NTSTATUS status;
    if (ntm::ShouldFailCall("ORVAWH_FindIoGetAttachedDeviceReference", &status))
        return status;
    *Routine = &IoGetAttachedDeviceReference;
    return STATUS_SUCCESS;
}
