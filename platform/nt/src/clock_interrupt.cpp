/* The test-facing clock interrupt: timers expire at the current time even while the caller
 * runs at DISPATCH_LEVEL (their DPCs then wait for the IRQL to drop). */
#include "scheduler.h"

#include <ntmodel/model.h>

namespace ntm {

void ClockInterrupt() { ExpireTimers(); }

}  // namespace ntm
