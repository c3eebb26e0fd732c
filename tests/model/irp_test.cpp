/* The I/O manager's IRP engine: stack locations, completion routines, pending, cancel, deletion. */
#include "model_test.h"
#include "scripted_driver.h"

#include <string>
#include <vector>

using namespace qm71test;

namespace {

// The routines of one test append to the same list, so a single comparison checks both which of
// them ran and in what order.
struct Log {
    std::vector<std::string> lines;
};

// Tests fill the first three members and read the last two after the send. The context is passed
// by address to the completion routine, so it has to outlive the IRP that carries it.
struct RoutineContext {
    Log *log;
    std::string name;
    NTSTATUS result;
    PDEVICE_OBJECT seenDevice = nullptr;
    bool sawPendingReturned = false;
};

// Records what it was called with, then returns the result chosen by the test: STATUS_SUCCESS lets
// completion go on to the driver above, STATUS_MORE_PROCESSING_REQUIRED stops it here.
NTSTATUS LoggingCompletion(PDEVICE_OBJECT device, PIRP irp, PVOID context)
{
    auto *c = static_cast<RoutineContext *>(context);
    c->seenDevice = device;
    c->sawPendingReturned = irp->PendingReturned != 0;
    c->log->lines.push_back(c->name);
    // A routine that lets completion go on carries the pending mark into its own driver's
    // location; without this the routine above would see PendingReturned clear. When it stops
    // completion the driver keeps the IRP, and its dispatch routine has already marked it.
    if (c->result != STATUS_MORE_PROCESSING_REQUIRED && irp->PendingReturned)
        IoMarkIrpPending(irp);
    return c->result;
}

/* Three stacked devices: top -> middle -> bottom. */
class IrpTest : public ModelTest {
protected:
    // Built from the bottom up, because each device is created on top of one that must already
    // exist. Only the top one gets a name, which the namespace and error log tests look up.
    void SetUp() override
    {
        ModelTest::SetUp();
        driver_ = LoadScriptedDriver("stack");
        bottom_ = CreateScriptedDevice(driver_);
        middle_ = CreateScriptedDevice(driver_, bottom_->self);
        top_ = CreateScriptedDevice(driver_, middle_->self, L"\\Device\\TestTop");
    }
    void TearDown() override
    {
        // After a recorded stop the model is not asked to delete devices or unload the driver;
        // only the test's own ScriptedDevice objects are freed. Otherwise the stack is taken apart
        // from the top down, and the unload must succeed, which it would not with a device left.
        if (ntm::Stops().empty()) {
            DeleteScriptedDevice(top_);
            DeleteScriptedDevice(middle_);
            DeleteScriptedDevice(bottom_);
            EXPECT_TRUE(ntm::UnloadDriver(driver_));
        } else {
            delete top_;
            delete middle_;
            delete bottom_;
        }
        ModelTest::TearDown();
    }

    /* Each upper device sets a completion routine with the given flags before passing down. */
    void InstallRoutines(RoutineContext &forTop, BOOLEAN s1, BOOLEAN e1, BOOLEAN c1, RoutineContext &forMiddle,
                         BOOLEAN s2, BOOLEAN e2, BOOLEAN c2)
    {
        // The flags are captured by value because they are parameters that end with
        // InstallRoutines, while the contexts are captured by reference and belong to the caller.
        // A later assignment to the same handler replaces this one, which a test can use to change
        // one layer.
        top_->handlers[IRP_MJ_DEVICE_CONTROL] = [&, s1, e1, c1](PDEVICE_OBJECT, PIRP irp) {
            // The copy comes first: it clears the control flags of the next location, where
            // IoSetCompletionRoutine then stores the routine and its invoke flags. In the other
            // order the routine would be lost.
            IoCopyCurrentIrpStackLocationToNext(irp);
            IoSetCompletionRoutine(irp, LoggingCompletion, &forTop, s1, e1, c1);
            return IoCallDriver(top_->lower, irp);
        };
        middle_->handlers[IRP_MJ_DEVICE_CONTROL] = [&, s2, e2, c2](PDEVICE_OBJECT, PIRP irp) {
            IoCopyCurrentIrpStackLocationToNext(irp);
            IoSetCompletionRoutine(irp, LoggingCompletion, &forMiddle, s2, e2, c2);
            return IoCallDriver(middle_->lower, irp);
        };
    }

    PDRIVER_OBJECT driver_ = nullptr;
    ScriptedDevice *bottom_ = nullptr, *middle_ = nullptr, *top_ = nullptr;
};

}  // namespace

TEST_F(IrpTest, StackLocationsAreNumberedAsOnWindows)
{
    // Each device needs one location more than the device below it: 1 for the bottom, 2 for the
    // middle, 3 for the top.
    EXPECT_EQ(top_->self->StackSize, 3);
    std::vector<int> seen;
    auto record = [&](ScriptedDevice *d) {
        // The device pointer is copied into the handler since it is a parameter of record and is
        // gone by the time an IRP arrives; the list lives as long as the test.
        d->handlers[IRP_MJ_READ] = [&, d](PDEVICE_OBJECT device, PIRP irp) {
            seen.push_back(irp->CurrentLocation);
            EXPECT_EQ(IoGetCurrentIrpStackLocation(irp)->DeviceObject, device);
            if (d->lower == nullptr)
                return Complete(irp, STATUS_SUCCESS);
            IoCopyCurrentIrpStackLocationToNext(irp);
            return IoCallDriver(d->lower, irp);
        };
    };
    record(top_);
    record(middle_);
    record(bottom_);
    PIRP irp = ntm::BuildIrp(top_->self, IRP_MJ_READ);
    EXPECT_EQ(irp->StackCount, 3);
    // A new IRP stands one past its last location, so that no driver owns a location yet. Each
    // IoCallDriver steps down by one before the handler runs: 4 becomes 3 at the top, then 2, then
    // 1.
    EXPECT_EQ(irp->CurrentLocation, 4);
    EXPECT_EQ(ntm::SendIrpSync(top_->self, irp), STATUS_SUCCESS);
    EXPECT_EQ(seen, (std::vector<int>{3, 2, 1}));

    /* A skipped location is reused by the driver below. */
    seen.clear();
    // The top runs at 3, and skipping moves the IRP back up to 4, so the call brings the middle in
    // at 3 again. The middle still copies, which puts the bottom at 2 and leaves location 1
    // unused.
    top_->handlers[IRP_MJ_READ] = [&](PDEVICE_OBJECT, PIRP irp) {
        seen.push_back(irp->CurrentLocation);
        return PassDown(top_, irp);
    };
    EXPECT_EQ(ntm::SendIrpSync(top_->self, ntm::BuildIrp(top_->self, IRP_MJ_READ)), STATUS_SUCCESS);
    EXPECT_EQ(seen, (std::vector<int>{3, 3, 2}));
}

TEST_F(IrpTest, CompletionRoutinesRunBottomUpAsTheirInvokeFlagsSay)
{
    struct Case {
        NTSTATUS status;
        // The value the bottom handler puts in irp->Cancel. It is separate from the status because
        // the cancel flag of a routine is judged by irp->Cancel: with STATUS_CANCELLED and Cancel
        // clear, a routine set for cancel alone does not run.
        bool cancel;
        // The invoke flags for success, error and cancel, for the top and then the middle. In the
        // fourth case the status is an error, the middle asks only for success and the top only
        // for errors, so just "top" is logged.
        BOOLEAN topS, topE, topC, midS, midE, midC;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {STATUS_SUCCESS, false, TRUE, TRUE, TRUE, TRUE, TRUE, TRUE, {"middle", "top"}},
        {STATUS_SUCCESS, false, FALSE, TRUE, TRUE, TRUE, FALSE, FALSE, {"middle"}},
        {STATUS_UNSUCCESSFUL, false, TRUE, FALSE, FALSE, FALSE, TRUE, FALSE, {"middle"}},
        {STATUS_UNSUCCESSFUL, false, FALSE, TRUE, FALSE, TRUE, FALSE, FALSE, {"top"}},
        {STATUS_CANCELLED, true, FALSE, FALSE, TRUE, FALSE, FALSE, TRUE, {"middle", "top"}},
        {STATUS_CANCELLED, false, FALSE, FALSE, TRUE, FALSE, FALSE, TRUE, {}},
        {STATUS_TIMEOUT, false, TRUE, FALSE, FALSE, FALSE, TRUE, FALSE, {"top"}},   // a success code
    };
    for (const Case &c : cases) {
        Log log;
        RoutineContext forTop{&log, "top", STATUS_SUCCESS};
        RoutineContext forMiddle{&log, "middle", STATUS_SUCCESS};
        InstallRoutines(forTop, c.topS, c.topE, c.topC, forMiddle, c.midS, c.midE, c.midC);
        bottom_->handlers[IRP_MJ_DEVICE_CONTROL] = [&](PDEVICE_OBJECT, PIRP irp) {
            // Set directly, not through IoCancelIrp, so that the flag alone is tested and no
            // cancel routine comes into play.
            irp->Cancel = c.cancel;
            return Complete(irp, c.status);
        };
        PIRP irp = ntm::BuildIrp(top_->self, IRP_MJ_DEVICE_CONTROL);
        EXPECT_EQ(ntm::SendIrpSync(top_->self, irp), c.status);
        EXPECT_EQ(log.lines, c.expected) << "status " << std::hex << c.status;
        // The device is checked only for a routine that was expected to run, since the other
        // context still holds its initial null. Each routine must get the device of the driver
        // that set it, not of the one that completed the IRP.
        if (!c.expected.empty() && c.expected[0] == "middle") {
            EXPECT_EQ(forMiddle.seenDevice, middle_->self);
        }
        if (!c.expected.empty() && c.expected.back() == "top") {
            EXPECT_EQ(forTop.seenDevice, top_->self);
        }
    }
}

TEST_F(IrpTest, MoreProcessingRequiredStopsCompletionAndALaterCompletionResumesIt)
{
    Log log;
    RoutineContext forTop{&log, "top", STATUS_SUCCESS};
    RoutineContext forMiddle{&log, "middle", STATUS_MORE_PROCESSING_REQUIRED};
    InstallRoutines(forTop, TRUE, TRUE, TRUE, forMiddle, TRUE, TRUE, TRUE);
    PIRP held = nullptr;
    bottom_->handlers[IRP_MJ_DEVICE_CONTROL] = [&](PDEVICE_OBJECT, PIRP irp) { return Complete(irp, STATUS_SUCCESS); };
    /* The middle driver takes the IRP back and finishes it from a thread later. */
    middle_->handlers[IRP_MJ_DEVICE_CONTROL] = [&](PDEVICE_OBJECT, PIRP irp) {
        // Kept for the finisher thread, which completes the IRP after the middle's routine has
        // stopped the first completion.
        held = irp;
        // The handler returns STATUS_PENDING whatever the lower driver returned, so the location
        // must be marked pending, and marked before the IRP is passed down.
        IoMarkIrpPending(irp);
        IoCopyCurrentIrpStackLocationToNext(irp);
        IoSetCompletionRoutine(irp, LoggingCompletion, &forMiddle, TRUE, TRUE, TRUE);
        IoCallDriver(middle_->lower, irp);
        return STATUS_PENDING;
    };
    ntm::StartThread("finisher", [&] {
        LARGE_INTEGER t;
        // A negative time is relative to now. The delay of 10 ms lets the send reach the middle
        // driver first, so that held is set when the thread uses it.
        t.QuadPart = -10 * ntm::kMillisecond;
        KeDelayExecutionThread(KernelMode, FALSE, &t);
        log.lines.push_back("resume");
        // Replaces the success the bottom driver stored, so the sender's STATUS_DEVICE_BUSY proves
        // that the second completion decided the result.
        held->IoStatus.Status = STATUS_DEVICE_BUSY;
        // Completion resumes above the middle's location, so its routine is not run again:
        // "middle" is logged once, before "resume".
        IoCompleteRequest(held, IO_NO_INCREMENT);
    });
    PIRP irp = ntm::BuildIrp(top_->self, IRP_MJ_DEVICE_CONTROL);
    EXPECT_EQ(ntm::SendIrpSync(top_->self, irp), STATUS_DEVICE_BUSY);
    EXPECT_EQ(log.lines, (std::vector<std::string>{"middle", "resume", "top"}));
    EXPECT_TRUE(forTop.sawPendingReturned);
}

TEST_F(IrpTest, PendingReturnedPropagatesToTheUpperRoutine)
{
    Log log;
    RoutineContext forTop{&log, "top", STATUS_SUCCESS};
    RoutineContext forMiddle{&log, "middle", STATUS_SUCCESS};
    InstallRoutines(forTop, TRUE, TRUE, TRUE, forMiddle, TRUE, TRUE, TRUE);
    PIRP pending = nullptr;
    bottom_->handlers[IRP_MJ_DEVICE_CONTROL] = [&](PDEVICE_OBJECT, PIRP irp) {
        IoMarkIrpPending(irp);
        pending = irp;
        return STATUS_PENDING;
    };
    PIRP irp = ntm::BuildIrp(top_->self, IRP_MJ_DEVICE_CONTROL);
    // Started before the send, but it must not run until the bottom handler has stored the IRP. It
    // gets its turn when the test's context waits inside SendIrpSync.
    ntm::StartThread("completer", [&] { Complete(pending, STATUS_SUCCESS, 7); });
    ULONG_PTR info = 0;
    EXPECT_EQ(ntm::SendIrpSync(top_->self, irp, &info), STATUS_SUCCESS);
    EXPECT_EQ(info, 7u);
    EXPECT_TRUE(forMiddle.sawPendingReturned);
    // The mark climbs one location at a time: the bottom's mark is seen by the middle's routine,
    // which marks its own location, and that one is seen by the top's.
    EXPECT_TRUE(forTop.sawPendingReturned);
}

TEST_F(IrpTest, DriverAllocatedIrpSeesNoDeviceInItsRoutineAndIsFreedThere)
{
    Log log;
    bottom_->handlers[IRP_MJ_INTERNAL_DEVICE_CONTROL] = [&](PDEVICE_OBJECT, PIRP irp) {
        return Complete(irp, STATUS_SUCCESS, 3);
    };
    struct Own {
        // Starts as a value that is not null, so that a null afterwards shows the routine ran and
        // was given no device.
        PDEVICE_OBJECT device = reinterpret_cast<PDEVICE_OBJECT>(1);
        ULONG_PTR info = 0;
    } own;
    // Sized for the middle device and those below it, with no location for the allocator. That is
    // why the routine has no device to be given.
    PIRP irp = IoAllocateIrp(middle_->self->StackSize, FALSE);
    // The IRP has no current location yet, so the request is written straight into the next one,
    // which becomes the middle device's when it is called.
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    IoSetCompletionRoutine(
        irp,
        [](PDEVICE_OBJECT device, PIRP p, PVOID context) -> NTSTATUS {
            auto *o = static_cast<Own *>(context);
            o->device = device;
            o->info = p->IoStatus.Information;
            // Once the IRP is freed the routine must return STATUS_MORE_PROCESSING_REQUIRED, or
            // the I/O manager would go on with freed memory. The sender likewise reads only the
            // copies in own after the call.
            IoFreeIrp(p);
            return STATUS_MORE_PROCESSING_REQUIRED;
        },
        &own, TRUE, TRUE, TRUE);
    EXPECT_EQ(IoCallDriver(middle_->self, irp), STATUS_SUCCESS);
    EXPECT_EQ(own.device, nullptr);
    EXPECT_EQ(own.info, 3u);
}

// The read the bottom driver holds, or null. It is read and changed only under the cancel spin
// lock, so that a cancel and a completion cannot both take it.
PIRP s_held;

// Entered with the cancel spin lock held. It forgets the IRP before releasing the lock, so a
// completer that gets the lock next finds nothing, and completes only afterwards, since completion
// runs other drivers' routines.
VOID CancelHeldRead(PDEVICE_OBJECT, PIRP irp)
{
    s_held = nullptr;
    IoReleaseCancelSpinLock(irp->CancelIrql);
    Complete(irp, STATUS_CANCELLED);
}

// Cancels the IRP while it is being completed and stores whether a cancel routine was found.
// IoCancelIrp returns TRUE only when it called one.
NTSTATUS CancelInsideCompletion(PDEVICE_OBJECT, PIRP irp, PVOID context)
{
    /* The cancel routine was cleared before completing, so the cancel finds none. */
    *static_cast<bool *>(context) = IoCancelIrp(irp) != 0;
    if (irp->PendingReturned)
        IoMarkIrpPending(irp);
    return STATUS_SUCCESS;
}

TEST_F(IrpTest, CancelBeforeAndAfterCompletion)
{
    /* The bottom driver holds reads with a cancel routine; completion and cancel race. */
    bottom_->handlers[IRP_MJ_READ] = [&](PDEVICE_OBJECT, PIRP irp) {
        KIRQL irql;
        IoAcquireCancelSpinLock(&irql);
        // Marking, setting the cancel routine and storing the pointer all happen under the lock.
        // Once it is released, another context may complete the IRP, so the handler does not touch
        // it again.
        IoMarkIrpPending(irp);
        IoSetCancelRoutine(irp, CancelHeldRead);
        s_held = irp;
        IoReleaseCancelSpinLock(irql);
        return STATUS_PENDING;
    };
    auto completeHeld = [] {
        KIRQL irql;
        IoAcquireCancelSpinLock(&irql);
        PIRP irp = s_held;
        // Whoever takes the cancel routine out owns the completion. A non-null result means the
        // cancel has not started and can no longer call the routine; null means the cancel side
        // has it, and the IRP must be left alone.
        if (irp != nullptr && IoSetCancelRoutine(irp, NULL) != nullptr) {
            s_held = nullptr;
            IoReleaseCancelSpinLock(irql);
            Complete(irp, STATUS_SUCCESS, 1);
            return true;
        }
        IoReleaseCancelSpinLock(irql);
        return false;
    };

    /* Cancel first: the routine completes it; the completer then finds nothing. */
    {
        PIRP irp = ntm::BuildIrp(top_->self, IRP_MJ_READ);
        NTSTATUS final = STATUS_PENDING;
        ntm::Thread app = ntm::StartThread("app", [&] { final = ntm::SendIrpSync(top_->self, irp); });
        // Lets the app thread run until it waits on its read, so that the bottom driver holds the
        // IRP before the cancel.
        ntm::RunUntilIdle();
        EXPECT_TRUE(IoCancelIrp(irp));
        EXPECT_FALSE(completeHeld());
        app.Join();
        EXPECT_EQ(final, STATUS_CANCELLED);
    }
    /* Completion first: a cancel of the finished request finds no routine. */
    {
        PIRP irp = ntm::BuildIrp(top_->self, IRP_MJ_READ);
        NTSTATUS final = STATUS_PENDING;
        PIRP keep = irp;
        // Starts as true, so the final check passes only if the routine ran and its cancel found
        // nothing.
        bool cancelled = true;
        top_->handlers[IRP_MJ_READ] = [&](PDEVICE_OBJECT, PIRP p) {
            IoCopyCurrentIrpStackLocationToNext(p);
            IoSetCompletionRoutine(p, CancelInsideCompletion, &cancelled, TRUE, TRUE, TRUE);
            return IoCallDriver(top_->lower, p);
        };
        ntm::Thread app = ntm::StartThread("app", [&] { final = ntm::SendIrpSync(top_->self, keep); });
        ntm::RunUntilIdle();
        EXPECT_TRUE(completeHeld());
        app.Join();
        EXPECT_EQ(final, STATUS_SUCCESS);
        EXPECT_FALSE(cancelled);
    }
}

TEST_F(IrpTest, DeletionIsDeferredWhileTheDeviceIsReferenced)
{
    PDRIVER_OBJECT other = LoadScriptedDriver("other");
    ScriptedDevice *d = CreateScriptedDevice(other, nullptr, L"\\Device\\Deferred");
    PDEVICE_OBJECT device = d->self;
    // The extra reference keeps the device object alive after its deletion. Its pointer was saved
    // beforehand because d is not to be used once deleted.
    ObReferenceObject(device);
    DeleteScriptedDevice(d);
    EXPECT_EQ(ntm::LookupDevice(u"\\Device\\Deferred"), nullptr);   // the name goes at once
    EXPECT_FALSE(ntm::UnloadDriver(other));                          // the object does not
    EXPECT_EQ(other->DeviceObject, device);
    // Dropping the last reference finishes the deletion: the device leaves the driver's list, and
    // the unload that was refused above now succeeds.
    ObDereferenceObject(device);
    EXPECT_EQ(other->DeviceObject, nullptr);
    EXPECT_TRUE(ntm::UnloadDriver(other));
}

TEST_F(IrpTest, NamesAndLinksResolveThroughTheDosDevicesNamespace)
{
    UNICODE_STRING link, target;
    RtlInitUnicodeString(&link, L"\\DosDevices\\COM7");
    RtlInitUnicodeString(&target, L"\\Device\\TestTop");
    EXPECT_EQ(IoCreateUnprotectedSymbolicLink(&link, &target), STATUS_SUCCESS);
    EXPECT_EQ(IoCreateSymbolicLink(&link, &target), STATUS_OBJECT_NAME_COLLISION);
    // The link was made under \DosDevices, yet it is found through both other prefixes, and in
    // lower case too.
    EXPECT_EQ(ntm::LookupDevice(u"\\??\\com7"), top_->self);
    EXPECT_EQ(ntm::LookupDevice(u"\\GLOBAL??\\COM7"), top_->self);
    EXPECT_EQ(ntm::Narrow(ntm::LinkTarget(u"\\DosDevices\\COM7")), "\\Device\\TestTop");
    EXPECT_EQ(IoDeleteSymbolicLink(&link), STATUS_SUCCESS);
    EXPECT_EQ(IoDeleteSymbolicLink(&link), STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(ntm::LookupDevice(u"\\??\\COM7"), nullptr);

    PDEVICE_OBJECT dup;
    UNICODE_STRING same;
    // Differs from the top device's name only in case, so the collision shows that device names
    // are compared without regard to case.
    RtlInitUnicodeString(&same, L"\\Device\\testtop");
    EXPECT_EQ(IoCreateDevice(driver_, 0, &same, FILE_DEVICE_UNKNOWN, 0, FALSE, &dup), STATUS_OBJECT_NAME_COLLISION);
}

TEST_F(IrpTest, ErrorLogEntriesAreRecordedWithTheirSource)
{
    auto *entry = static_cast<PIO_ERROR_LOG_PACKET>(IoAllocateErrorLogEntry(top_->self, sizeof(IO_ERROR_LOG_PACKET)));
    ASSERT_NE(entry, nullptr);
    entry->ErrorCode = (NTSTATUS)0xC0100002;
    entry->FinalStatus = STATUS_IO_TIMEOUT;
    // The write gives the entry up, so the checks that follow read the model's log and not the
    // packet.
    IoWriteErrorLogEntry(entry);
    ASSERT_EQ(ntm::ErrorLog().size(), 1u);
    EXPECT_EQ(ntm::ErrorLog()[0].source, "\\Device\\TestTop");
    EXPECT_EQ((ULONG)ntm::ErrorLog()[0].errorCode, 0xC0100002u);
    EXPECT_EQ(IoAllocateErrorLogEntry(top_->self, ERROR_LOG_MAXIMUM_SIZE + 1), nullptr);
    ntm::InjectFailure("IoAllocateErrorLogEntry", 1, STATUS_INSUFFICIENT_RESOURCES);
    // The same size was granted at the start of the test, so this null comes from the injected
    // failure and not from the size limit.
    EXPECT_EQ(IoAllocateErrorLogEntry(top_->self, sizeof(IO_ERROR_LOG_PACKET)), nullptr);
}

// The inner IoCompleteRequest carries completion on through the locations above and may finish the
// IRP. After it the routine touches nothing and returns STATUS_MORE_PROCESSING_REQUIRED, so the
// outer completion stops and does not walk the same locations again.
NTSTATUS CompleteAgainFromTheRoutine(PDEVICE_OBJECT, PIRP irp, PVOID context)
{
    *static_cast<int *>(context) += 1;
    irp->IoStatus.Status = STATUS_DEVICE_BUSY;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// The counterpart that breaks the rule: its STATUS_SUCCESS tells the outer completion to go on
// with an IRP the inner one has already completed.
NTSTATUS CompleteAgainAndGoOn(PDEVICE_OBJECT, PIRP irp, PVOID)
{
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return STATUS_SUCCESS;
}

TEST_F(IrpTest, ACompletionRoutineMayGoOnCompletingItsIrpWhenItReturnsMoreProcessingRequired)
{
    int calls = 0;
    // Captured by reference, so clearing it between the two sends switches the routine without
    // installing a new handler.
    bool again = true;
    /* Its routine changes the status after the lower driver returned: the middle driver cannot
     * return what IoCallDriver gave it, so it pends the request. */
    middle_->handlers[IRP_MJ_WRITE] = [&](PDEVICE_OBJECT, PIRP irp) {
        IoMarkIrpPending(irp);
        IoCopyCurrentIrpStackLocationToNext(irp);
        IoSetCompletionRoutine(irp, again ? CompleteAgainFromTheRoutine : CompleteAgainAndGoOn, &calls, TRUE, TRUE,
                               TRUE);
        IoCallDriver(middle_->lower, irp);
        return STATUS_PENDING;
    };
    EXPECT_EQ(ntm::SendIrpSync(top_->self, ntm::BuildIrp(top_->self, IRP_MJ_WRITE)), STATUS_DEVICE_BUSY);
    EXPECT_EQ(calls, 1);
    again = false;
    EXPECT_VERIFIER_STOP(ntm::Rule::IrpCompletedTwice,
                         ntm::SendIrpSync(top_->self, ntm::BuildIrp(top_->self, IRP_MJ_WRITE)));
}

/* The middle routine completes the IRP again, which runs the top's routine inside it; the top's
 * routine goes on as usual, and only the middle one answers for the second completion. */
TEST_F(IrpTest, AnUpperRoutineRunByALowerRoutinesSecondCompletionMayGoOn)
{
    int calls = 0;
    Log log;
    RoutineContext forTop{&log, "top", STATUS_SUCCESS};
    top_->handlers[IRP_MJ_WRITE] = [&](PDEVICE_OBJECT, PIRP irp) {
        IoCopyCurrentIrpStackLocationToNext(irp);
        IoSetCompletionRoutine(irp, LoggingCompletion, &forTop, TRUE, TRUE, TRUE);
        // Returns the STATUS_PENDING that came from the middle driver, and the top's routine marks
        // the location to match.
        return IoCallDriver(top_->lower, irp);
    };
    middle_->handlers[IRP_MJ_WRITE] = [&](PDEVICE_OBJECT, PIRP irp) {
        IoMarkIrpPending(irp);
        IoCopyCurrentIrpStackLocationToNext(irp);
        IoSetCompletionRoutine(irp, CompleteAgainFromTheRoutine, &calls, TRUE, TRUE, TRUE);
        IoCallDriver(middle_->lower, irp);
        return STATUS_PENDING;
    };
    EXPECT_EQ(ntm::SendIrpSync(top_->self, ntm::BuildIrp(top_->self, IRP_MJ_WRITE)), STATUS_DEVICE_BUSY);
    EXPECT_TRUE(ntm::Stops().empty());
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(log.lines, std::vector<std::string>{"top"});
    EXPECT_TRUE(forTop.sawPendingReturned);
}

struct Parked {
    PIRP irp = nullptr;
    // Not null at first, so that the null the test expects can only have been written by the
    // cancel routine.
    PDEVICE_OBJECT seenDevice = reinterpret_cast<PDEVICE_OBJECT>(1);
    std::string poolOwner;
};
Parked s_parked;

// Does not complete the IRP, unlike CancelHeldRead, so the test can still inspect it after the
// cancel and must free it itself.
VOID CancelParked(PDEVICE_OBJECT device, PIRP irp)
{
    IoReleaseCancelSpinLock(irp->CancelIrql);
    s_parked.seenDevice = device;
    /* What the routine does is the allocator's: its pool is. */
    PVOID probe = ExAllocatePoolWithTag(NonPagedPool, 8, 'borP');
    // The probe block has to be still allocated during the search, since its owner is read from
    // the list of pool blocks; it is freed after the loop.
    for (const ntm::PoolBlockInfo &b : ntm::PoolBlocks()) {
        if (b.tag == 'borP')
            s_parked.poolOwner = b.driver;
    }
    ExFreePoolWithTag(probe, 'borP');
}

TEST_F(IrpTest, CancellingAnIrpItsAllocatorHoldsAtItsOwnLocationPassesNoDevice)
{
    /* The top driver allocates an IRP, takes its first location for itself and parks it there
     * with a cancel routine. */
    top_->handlers[IRP_MJ_DEVICE_CONTROL] = [](PDEVICE_OBJECT, PIRP irp) {
        PIRP own = IoAllocateIrp(2, FALSE);
        // Makes the first location current without any driver being called, so no device is
        // recorded there for the cancel routine to be given.
        IoSetNextIrpStackLocation(own);
        KIRQL irql;
        IoAcquireCancelSpinLock(&irql);
        IoSetCancelRoutine(own, CancelParked);
        IoReleaseCancelSpinLock(irql);
        s_parked.irp = own;
        return Complete(irp, STATUS_SUCCESS);
    };
    ASSERT_EQ(ntm::SendIrpSync(top_->self, ntm::BuildIrp(top_->self, IRP_MJ_DEVICE_CONTROL)), STATUS_SUCCESS);
    ASSERT_NE(s_parked.irp, nullptr);
    EXPECT_TRUE(IoCancelIrp(s_parked.irp));
    EXPECT_EQ(s_parked.seenDevice, nullptr);
    // The cancel comes from the test's own context, yet the pool allocated in the routine is
    // charged to the driver that allocated the IRP.
    EXPECT_EQ(s_parked.poolOwner, "\\Driver\\stack");
    EXPECT_TRUE(s_parked.irp->Cancel);
    IoFreeIrp(s_parked.irp);
}

TEST_F(IrpTest, ABuiltDeviceControlRequestBelongsToTheCallingThread)
{
    PETHREAD seen = nullptr;
    bottom_->handlers[IRP_MJ_INTERNAL_DEVICE_CONTROL] = [&](PDEVICE_OBJECT, PIRP irp) {
        seen = irp->Tail.Overlay.Thread;
        return Complete(irp, STATUS_SUCCESS);
    };
    // The first pass builds the request in the test's own context, the second in a thread of the
    // model; the IRP must name the right thread in both.
    for (int fromThread = 0; fromThread < 2; fromThread++) {
        PETHREAD builder = nullptr;
        auto build = [&] {
            builder = KeGetCurrentThread();
            KEVENT done;
            KeInitializeEvent(&done, NotificationEvent, FALSE);
            IO_STATUS_BLOCK iosb;
            // The TRUE asks for an internal device control, which is why the bottom's handler is
            // set for that major function. The I/O manager frees this IRP when it completes, so it
            // is not freed here.
            PIRP irp = IoBuildDeviceIoControlRequest(0x220003, top_->self, nullptr, 0, nullptr, 0, TRUE, &done, &iosb);
            ASSERT_NE(irp, nullptr);
            EXPECT_EQ(irp->Tail.Overlay.Thread, builder);
            IoCallDriver(top_->self, irp);
            // The event and the status block are locals of this lambda, so it must not return
            // before the request has finished with them.
            KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
            EXPECT_EQ(iosb.Status, STATUS_SUCCESS);
        };
        if (fromThread)
            ntm::StartThread("app", build).Join();
        else
            build();
        // Without this check the comparison below would also pass if both pointers were null.
        EXPECT_NE(builder, nullptr);
        EXPECT_EQ(seen, builder);
    }
}
