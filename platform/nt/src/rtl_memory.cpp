/* The memory copies drivers make: RtlCopyMemory and RtlMoveMemory, counted, and a point a test
 * can force a race at (a copy often runs outside a lock). Any IRQL. */
#include "internal.h"

#include <cstring>

namespace ntm {

namespace {
uint64_t g_copiedBytes = 0;
}  // namespace

uint64_t DriverCopiedBytes() { return g_copiedBytes; }

}  // namespace ntm

using namespace ntm;

VOID NtmRtlCopyMemory(VOID *Destination, const VOID *Source, SIZE_T Length)
{
    NoteRoutineCalled("RtlCopyMemory");
    g_copiedBytes += Length;
    if (Length != 0)
        memcpy(Destination, Source, Length);
}

VOID RtlMoveMemory(VOID *Destination, const VOID *Source, SIZE_T Length)
{
    NoteRoutineCalled("RtlMoveMemory");
    g_copiedBytes += Length;
    if (Length != 0)
        memmove(Destination, Source, Length);
}
