/* The request queues, driven through a slot of the personality's table that queues its request on
 * the write queue, where a test start routine holds it with its holders: processing, the cancel
 * routine and a timer, each let go through ORVAMODEM_CompleteCurrentIrp as the read and write
 * paths do. */
#include "port_fixture.h"

namespace porttest {
namespace {

constexpr ULONG kHoldingCode = IOCTL_SERIAL_XOFF_COUNTER;
constexpr ULONG kHoldingSlot = 27;
constexpr LONGLONG kHeldTimeout = 100 * ntm::kMillisecond;

struct Holders {
    KTIMER timer;
    KDPC dpc;
    bool armTimer = false;
    int timerFired = 0;
};
Holders *g_holders = nullptr;
std::vector<int> g_completions;

NTSTATUS HoldStart(PortExtension *port);

VOID CompleteHeld(PortExtension *port, KIRQL irql, NTSTATUS status, ULONG bit, PKTIMER timer)
{
    ORVAMODEM_CompleteCurrentIrp(port, nullptr, irql, status, &port->CurrentWrite, &port->WriteQueue, nullptr, timer,
                                 HoldStart, ORVAMODEM_NextWrite, bit);
}

VOID CancelHeld(PDEVICE_OBJECT device, PIRP irp)
{
    CompleteHeld(PortOf(device), irp->CancelIrql, STATUS_CANCELLED, SERIAL_REF_CANCEL, &g_holders->timer);
}

VOID HeldTimerDpc(PKDPC, PVOID context, PVOID, PVOID)
{
    g_holders->timerFired++;
    KIRQL irql;
    IoAcquireCancelSpinLock(&irql);
    CompleteHeld(static_cast<PortExtension *>(context), irql, STATUS_TIMEOUT, SERIAL_REF_TOTAL_TIMER, nullptr);
}

/* The write queue's start routine here: a held request is pended with its holders, a write goes
 * the write path's way. */
NTSTATUS HoldStart(PortExtension *port)
{
    PIRP irp = port->CurrentWrite;
    if (IoGetCurrentIrpStackLocation(irp)->MajorFunction != IRP_MJ_DEVICE_CONTROL)
        return ORVAMODEM_StartWrite(port);
    IoMarkIrpPending(irp);
    KIRQL irql;
    KeAcquireSpinLock(&port->MainLock, &irql);
    ORVAMODEM_SetReferenceWord(irp, SERIAL_REF_PROCESSING | SERIAL_REF_CANCEL |
                                        (g_holders->armTimer ? SERIAL_REF_TOTAL_TIMER : 0));
    KeReleaseSpinLock(&port->MainLock, irql);
    IoAcquireCancelSpinLock(&irql);
    IoSetCancelRoutine(irp, CancelHeld);
    IoReleaseCancelSpinLock(irql);
    if (g_holders->armTimer) {
        KeInitializeDpc(&g_holders->dpc, HeldTimerDpc, port);
        LARGE_INTEGER due;
        due.QuadPart = -kHeldTimeout;
        KeSetTimer(&g_holders->timer, due, &g_holders->dpc);
    }
    return STATUS_PENDING;
}

/* The slot: the request goes to the write queue. */
NTSTATUS HoldOnWriteQueue(PDEVICE_OBJECT device, PIRP irp, PUCHAR complete)
{
    PortExtension *port = PortOf(device);
    *complete = 0;
    return ORVAMODEM_StartOrQueue(port, irp, &port->WriteQueue, &port->CurrentWrite, HoldStart);
}

NTSTATUS RecordCompletion(PDEVICE_OBJECT, PIRP, PVOID context)
{
    g_completions.push_back((int)(intptr_t)context);
    return STATUS_SUCCESS;   /* completion goes on */
}

/* A request of the holding code sent from a system thread, noting its completion in order. */
struct KernelRequest {
    PIRP irp = nullptr;
    bool done = false;
    NTSTATUS status = STATUS_PENDING;
};

class QueueTest : public PortTest {
protected:
    void SetUp() override
    {
        PortTest::SetUp();
        g_holders = &holders_;
        g_completions.clear();
        KeInitializeTimer(&holders_.timer);
        TestPort.IoctlTable[kHoldingSlot] = HoldOnWriteQueue;
        device_ = Plug();
        ASSERT_NE(device_, nullptr);
        port_ = Port(device_);
        handle_ = Open(device_);
        ASSERT_NE(handle_, INVALID_HANDLE_VALUE);
    }
    void TearDown() override
    {
        if (ntm::Booted()) {
            KeCancelTimer(&holders_.timer);
            if (handle_ != INVALID_HANDLE_VALUE && ntm::Stops().empty())
                CloseHandle(handle_);
        }
        g_holders = nullptr;
        PortTest::TearDown();
    }

    std::shared_ptr<KernelRequest> SendHeld(int id)
    {
        auto request = std::make_shared<KernelRequest>();
        PDEVICE_OBJECT top = ntm::TopOfStack(device_);
        ntm::StartThread("held request", [request, top, id] {
            KEVENT event;
            KeInitializeEvent(&event, NotificationEvent, FALSE);
            IO_STATUS_BLOCK iosb{};
            SERIAL_XOFF_COUNTER counter{};
            counter.Counter = 1;
            PIRP irp = IoBuildDeviceIoControlRequest(kHoldingCode, top, &counter, sizeof counter, nullptr, 0, FALSE,
                                                     &event, &iosb);
            IoSetCompletionRoutine(irp, RecordCompletion, (PVOID)(intptr_t)id, TRUE, TRUE, TRUE);
            request->irp = irp;
            NTSTATUS status = IoCallDriver(top, irp);
            if (status == STATUS_PENDING) {
                KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
                status = iosb.Status;
            }
            request->status = status;
            request->done = true;
        });
        ntm::RunUntilIdle();
        return request;
    }

    /* The processing holder lets go with status. */
    void Release(NTSTATUS status)
    {
        KIRQL irql;
        IoAcquireCancelSpinLock(&irql);
        CompleteHeld(port_, irql, status, SERIAL_REF_PROCESSING, &holders_.timer);
        ntm::RunUntilIdle();
    }

    ULONG OutQueue()
    {
        DWORD errors = 0;
        COMSTAT stat{};
        EXPECT_TRUE(ClearCommError(handle_, &errors, &stat));
        return stat.cbOutQue;
    }

    Holders holders_;
    PDEVICE_OBJECT device_ = nullptr;
    PortExtension *port_ = nullptr;
    HANDLE handle_ = INVALID_HANDLE_VALUE;
};

/* Whichever holder lets go last completes the request, once: the processing one while the timer
 * is still armed (the timer is cancelled), the processing one after the timer fired, and the
 * processing one after a cancel that took the cancel routine and the timer back. */
TEST_F(QueueTest, TheLastOfTwoHoldersCompletesTheRequestOnce)
{
    holders_.armTimer = true;
    {
        SCOPED_TRACE("release while the timer is armed");
        auto held = SendHeld(1);
        ASSERT_FALSE(held->done);
        EXPECT_EQ(ORVAMODEM_ReferenceWord(held->irp), (ULONG_PTR)(SERIAL_REF_PROCESSING | SERIAL_REF_CANCEL |
                                                                 SERIAL_REF_TOTAL_TIMER));
        Release(STATUS_SUCCESS);
        EXPECT_TRUE(held->done);
        EXPECT_EQ(held->status, STATUS_SUCCESS);
        ntm::AdvanceTime(2 * kHeldTimeout);
        EXPECT_EQ(holders_.timerFired, 0);
    }
    {
        SCOPED_TRACE("the timer fires first");
        auto held = SendHeld(2);
        ntm::AdvanceTime(2 * kHeldTimeout);
        EXPECT_EQ(holders_.timerFired, 1);
        EXPECT_FALSE(held->done) << "processing still holds it";
        Release(STATUS_SUCCESS);
        EXPECT_TRUE(held->done);
        EXPECT_EQ(held->status, STATUS_SUCCESS) << "the last holder's status";
    }
    {
        SCOPED_TRACE("cancelled while the timer is armed");
        holders_.timerFired = 0;
        auto held = SendHeld(3);
        EXPECT_TRUE(IoCancelIrp(held->irp));
        ntm::RunUntilIdle();
        EXPECT_FALSE(held->done) << "processing still holds it";
        EXPECT_EQ(port_->CurrentWrite, held->irp);
        Release(STATUS_CANCELLED);
        EXPECT_TRUE(held->done);
        EXPECT_EQ(held->status, STATUS_CANCELLED);
        ntm::AdvanceTime(2 * kHeldTimeout);
        EXPECT_EQ(holders_.timerFired, 0) << "the cancel took the timer back";
    }
    EXPECT_EQ(g_completions, (std::vector<int>{1, 2, 3}));
}

/* A request waiting behind the current one is cancelled alone by CancelIo, and a write's share
 * leaves the queued output count with it. */
TEST_F(QueueTest, CancelIoOfAQueuedRequestCancelsItAndItsShareOfTheOutputCount)
{
    auto held = SendHeld(1);
    ASSERT_FALSE(held->done);
    EXPECT_EQ(OutQueue(), 0u);
    const char data[10] = {};
    OVERLAPPED write{};
    DWORD n = 0;
    EXPECT_FALSE(WriteFile(handle_, data, sizeof data, &n, &write));
    ASSERT_EQ(GetLastError(), (DWORD)ERROR_IO_PENDING);
    SERIAL_XOFF_COUNTER counter{};
    counter.Counter = 1;
    auto queued = Start(handle_, kHoldingCode, &counter, sizeof counter, 0);
    EXPECT_FALSE(queued->Done());
    EXPECT_EQ(OutQueue(), sizeof data);

    ASSERT_TRUE(CancelIo(handle_));
    ntm::RunUntilIdle();
    EXPECT_EQ((NTSTATUS)write.Internal, STATUS_CANCELLED);
    EXPECT_EQ(write.InternalHigh, 0u);
    EXPECT_EQ(queued->Status(), STATUS_CANCELLED);
    EXPECT_EQ(OutQueue(), 0u) << "the cancelled write left the count where it was";
    EXPECT_FALSE(held->done) << "the current request stays";

    /* A write that becomes current later leaves the count once it has been sent. */
    OVERLAPPED second{};
    EXPECT_FALSE(WriteFile(handle_, data, 4, &n, &second));
    EXPECT_EQ(OutQueue(), 4u);
    Release(STATUS_SUCCESS);
    EXPECT_EQ(held->status, STATUS_SUCCESS);
    ntm::AdvanceTime(10 * ntm::kMillisecond);
    EXPECT_EQ((NTSTATUS)second.Internal, STATUS_SUCCESS);
    EXPECT_EQ(second.InternalHigh, 4u);
    EXPECT_EQ(OutQueue(), 0u);
    EXPECT_EQ(port_->CurrentWrite, nullptr);
}

/* A purge of the writes cancels the waiting requests last first, then the current one, whose
 * processing holder completes it. */
TEST_F(QueueTest, CancellingAQueueGoesLastFirstThenTheCurrentRequest)
{
    auto held = SendHeld(0);
    auto first = SendHeld(1);
    auto second = SendHeld(2);
    auto third = SendHeld(3);
    ASSERT_FALSE(third->done);
    ASSERT_TRUE(PurgeComm(handle_, PURGE_TXABORT));
    ntm::RunUntilIdle();
    EXPECT_EQ(g_completions, (std::vector<int>{3, 2, 1}));
    for (const auto &r : {first, second, third})
        EXPECT_EQ(r->status, STATUS_CANCELLED);
    EXPECT_FALSE(held->done);
    EXPECT_TRUE(held->irp->Cancel);
    Release(STATUS_CANCELLED);
    EXPECT_EQ(g_completions, (std::vector<int>{3, 2, 1, 0}));
    EXPECT_EQ(held->status, STATUS_CANCELLED);
}

/* A flush completes at once on an idle write queue; behind a held request it waits for it and
 * for the writes queued before it. */
TEST_F(QueueTest, AFlushCompletesAtOnceWhenIdleElseAfterWhatWasQueuedBeforeIt)
{
    EXPECT_TRUE(FlushFileBuffers(handle_));

    auto held = SendHeld(1);
    const char data[8] = {};
    OVERLAPPED writes[2]{};
    DWORD n = 0;
    for (OVERLAPPED &w : writes) {
        /* Each write signals an event of its own: the flush waits on the handle's. */
        w.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        EXPECT_FALSE(WriteFile(handle_, data, sizeof data, &n, &w));
    }
    bool flushed = false;
    BOOL flushResult = FALSE;
    HANDLE h = handle_;
    ntm::StartThread("flush", [h, &flushed, &flushResult] {
        flushResult = FlushFileBuffers(h);
        flushed = true;
    });
    ntm::RunUntilIdle();
    EXPECT_FALSE(flushed);
    Release(STATUS_SUCCESS);
    ntm::AdvanceTime(10 * ntm::kMillisecond);
    EXPECT_TRUE(flushed);
    EXPECT_TRUE(flushResult);
    for (OVERLAPPED &w : writes) {
        EXPECT_NE((NTSTATUS)w.Internal, STATUS_PENDING) << "the writes before the flush are done";
        CloseHandle(w.hEvent);
    }
    EXPECT_TRUE(held->done);
    EXPECT_EQ(port_->CurrentWrite, nullptr);
}

}  // namespace
}  // namespace porttest
