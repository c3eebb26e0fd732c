/* The pool's and the managers' internal entry points for accounting and resets. */
#pragma once

#include "internal.h"

#include <string>
#include <vector>

namespace ntm {

/* Leaked pool of one driver (or of every allocator), one line per tag. */
std::vector<std::string> PoolLeaks(PDRIVER_OBJECT driver, bool anyDriver);
void ResetPool();
bool IsPoolBlock(const void *p, size_t *size);
/* The driver whose code allocated a pool block (null: the model's, or no block). */
PDRIVER_OBJECT PoolBlockDriver(const void *p);
void SetPoolBlockDriver(const void *p, PDRIVER_OBJECT driver);

/* Each manager's check that a freed block holds none of its live objects. */
void CheckFreedTimersAndDpcs(const char *begin, size_t size);
void CheckFreedWorkItems(const char *begin, size_t size);
void CheckFreedIrps(const char *begin, size_t size);

void ResetTimersAndDpcs();
void ResetWorkQueues(int initialWorkers);

/* Forced work (force.cpp): a set timer expires now (the clock moved on to its due time) and its
 * DPC runs at once; a queued DPC runs at once; the first item of a work queue (-1: of any) runs
 * in the calling context. Each does nothing when there is nothing of the kind. */
void ExpireTimerNow(PKTIMER timer);
void RunDpcNow(PKDPC dpc);
void RunWorkItemNow(int queue);

/* Queues model work (not a driver's) on a system work queue. */
void QueueModelWork(WORK_QUEUE_TYPE type, std::function<void()> run);

}  // namespace ntm
