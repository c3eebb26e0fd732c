/*
 * Forcing a race. The model runs one context at a time, so a window that only another processor
 * could enter (between a driver's release of a lock and its next step, say) is never entered by a
 * plain run. A test arms a point in the code under test and names the work another processor
 * would do there; when the point is reached, the context that reached it is held where it is
 * (its IRQL, its locks, its place in a DPC or a dispatch routine) while the work runs in a context
 * of its own, "the other processor", and goes on as soon as that work returns or waits. The work
 * may take the locks the held context does not hold; a lock it does hold is spun on until the
 * held context lets it go. Model and test code only.
 *
 *   // Cancel the request in the window after the driver queued it and dropped its lock:
 *   ntm::Forcing f = ntm::ForceAtSpinLockRelease(&ext->QueueLock, ntm::forced::Cancel(irp));
 *   ...
 *   EXPECT_TRUE(f.Ran());
 */
#pragma once

#include <wdm.h>

#include <functional>
#include <memory>
#include <string>

namespace ntm {

/* The work another processor runs at a forced point. */
struct ForcedWork {
    enum class Kind { TimerExpiry, Dpc, DeviceEvent, Cancel, WorkItem, Call };
    Kind kind = Kind::Call;
    PVOID object = nullptr;          // the timer, DPC or IRP
    int queue = -1;                  // WorkItem: the WORK_QUEUE_TYPE, -1 for the first item of any
    std::function<void()> call;      // Call
    std::string What() const;
};

namespace forced {

/* The timer expires now, the clock moved on to its due time if that is later: its waiters are
 * released and its DPC runs (at DISPATCH_LEVEL). Nothing when the timer is not set. */
ForcedWork TimerExpiry(PKTIMER timer);
/* The queued DPC runs now (at DISPATCH_LEVEL) instead of in its turn. Nothing when not queued. */
ForcedWork Dpc(PKDPC dpc);
/* The next device event happens now, the clock moved on to its time: a USB completion at its
 * bus time, a device's answer (at DISPATCH_LEVEL). Nothing when none is scheduled. */
ForcedWork DeviceEvent();
/* IoCancelIrp of the IRP (at PASSIVE_LEVEL, as from an application's thread). */
ForcedWork Cancel(PIRP irp);
/* The first item queued on a work queue (any queue, critical first, when queue is -1) runs now
 * (at PASSIVE_LEVEL), as a worker of that queue would run it. Nothing when none is queued. */
ForcedWork WorkItem(int queue = -1);
/* A test callback (at PASSIVE_LEVEL; it may raise the IRQL, take locks and wait). */
ForcedWork Call(std::function<void()> fn);

}  // namespace forced

/* An armed point. Ran() tells whether its work has run (it runs at most once). */
class Forcing {
public:
    struct State {
        bool ran = false;
    };
    Forcing() = default;
    explicit Forcing(std::shared_ptr<State> state) : state_(std::move(state)) {}
    bool Ran() const { return state_ && state_->ran; }

private:
    std::shared_ptr<State> state_;
};

/* Runs work right after the nth release from now (1 = the next) of lock, by any context and any
 * of the release routines: the lock is free, and the releasing context has not gone on (nor has
 * KeReleaseSpinLock lowered its IRQL yet). */
Forcing ForceAtSpinLockRelease(PKSPIN_LOCK lock, ForcedWork work, int nth = 1);

/* Runs work at the nth call from now (1 = the next) of a kernel routine, after its IRQL check and
 * before it does anything else. Routines go by the names the verifier reports: every routine
 * with an IRQL rule ("IoCompleteRequest", "IoCallDriver", "KeSetTimer", "KeSetEvent",
 * "KeAcquireSpinLock", "ExQueueWorkItem", "ExFreePool", ...), and "KeInsertQueueDpc",
 * "KeRemoveQueueDpc", "KeAcquireSpinLockAtDpcLevel", "IoAcquireCancelSpinLock",
 * "KeWaitForSingleObject", "KeWaitForMultipleObjects", and the copies "RtlCopyMemory" and
 * "RtlMoveMemory" (before they copy). Calls the model makes itself count too. */
Forcing ForceAtCall(const std::string &routine, ForcedWork work, int nth = 1);

/* Disarms every point that has not been reached (Boot and Shutdown do too). */
void ClearForcing();

/* The I/O manager's cancel spin lock, for ForceAtSpinLockRelease. */
PKSPIN_LOCK CancelSpinLock();

}  // namespace ntm
