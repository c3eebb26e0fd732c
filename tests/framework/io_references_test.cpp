/* I/O references: the counts, their events, and the wait of a removal for requests in progress. */
#include "framework_fixture.h"

#include <ntmodel/registry.h>

namespace fwtest {
namespace {

using ReferenceTest = FrameworkTest;

enum class Op { Acquire, AcquirePower, Release, ReleasePower };

struct Step {
    Op op;
    LONG ioCount;
    LONG powerIoCount;
    bool quiet;       // IoQuietEvent signalled
    bool drained;     // PowerDrainEvent signalled
    bool removed;     // RemoveEvent signalled
};

void Apply(PDEVICE_OBJECT device, Op op)
{
    switch (op) {
    case Op::Acquire: ORVAUSB_AcquireIo(device, nullptr); break;
    case Op::AcquirePower: ORVAUSB_AcquirePowerIo(device, nullptr); break;
    case Op::Release: ORVAUSB_ReleaseIo(device, nullptr); break;
    case Op::ReleasePower: ORVAUSB_ReleasePowerIo(device, nullptr); break;
    }
}

void RunSteps(FdoExtension *fdo, const std::vector<Step> &steps)
{
    for (size_t i = 0; i < steps.size(); i++) {
        const Step &s = steps[i];
        SCOPED_TRACE("step " + std::to_string(i));
        Apply(fdo->DeviceObject, s.op);
        EXPECT_EQ(fdo->IoCount, s.ioCount);
        EXPECT_EQ(fdo->PowerIoCount, s.powerIoCount);
        EXPECT_EQ(KeReadStateEvent(&fdo->IoQuietEvent) != 0, s.quiet);
        EXPECT_EQ(KeReadStateEvent(&fdo->PowerDrainEvent) != 0, s.drained);
        EXPECT_EQ(KeReadStateEvent(&fdo->RemoveEvent) != 0, s.removed);
    }
}

TEST_F(ReferenceTest, CountsAndEventsFollowEachAcquireAndRelease)
{
    PDEVICE_OBJECT device = PlugFrameworkDevice(LoadFramework(Descriptor({})));
    FdoExtension *fdo = Fdo(device);
    RunSteps(fdo, {
                 /* op                 io pw quiet drained removed */
                 {Op::Acquire,         1, 0, true,  false, false},
                 {Op::Acquire,         2, 0, false, false, false},
                 {Op::AcquirePower,    3, 1, false, false, false},
                 {Op::Release,         2, 1, false, false, false},
                 {Op::Release,         1, 1, true,  true,  false},
                 {Op::ReleasePower,    0, 0, true,  true,  false},
                 {Op::Release,         0, 0, true,  true,  false}, /* never below zero */
                 {Op::AcquirePower,    1, 1, true,  true,  false},
             });
    /* While removing, the release that leaves no reference signals the removal. */
    fdo->PnpState = PnpRemoving;
    RunSteps(fdo, {
                 {Op::Acquire,         2, 1, false, false, false},
                 {Op::ReleasePower,    1, 0, true,  false, false},
                 {Op::Release,         0, 0, true,  true,  true},
             });
}

struct RemovalCase {
    const char *name;
    int requestsInside;      // reads blocked inside their hook when the removal starts
    int removeDelayMs;       // RemoveDelayInMsec in the driver key, or -1 for none
    LONGLONG expectedDelayMs;
};

/* The removal drops its own reference, waits until every request inside the dispatchers has
 * left, and then sleeps RemoveDelayInMsec. */
TEST_F(ReferenceTest, RemovalWaitsForRequestsInsideThenTheConfiguredDelay)
{
    const RemovalCase cases[] = {
        {"no request, default delay", 0, -1, 50},
        {"no request, configured delay", 0, 200, 200},
        {"two requests inside", 2, 120, 120},
    };
    PDRIVER_OBJECT driver = LoadFramework(Descriptor({HookSlot::Read}));
    KEVENT release;
    KeInitializeEvent(&release, NotificationEvent, FALSE);
    hooks_[IRP_MJ_READ] = [&release](PDEVICE_OBJECT, PIRP irp) {
        KeWaitForSingleObject(&release, Executive, KernelMode, FALSE, nullptr);
        return CompleteIrp(irp, STATUS_SUCCESS);
    };
    for (const RemovalCase &c : cases) {
        SCOPED_TRACE(c.name);
        KeClearEvent(&release);
        if (c.removeDelayMs >= 0)
            ntm::reg::SetDword(NextDriverKey(), u"RemoveDelayInMsec", (ULONG)c.removeDelayMs);
        PDEVICE_OBJECT device = PlugFrameworkDevice(driver);
        std::vector<std::shared_ptr<Request>> reads;
        for (int i = 0; i < c.requestsInside; i++)
            reads.push_back(Send(device, IRP_MJ_READ));
        FdoExtension *fdo = Fdo(device);
        ASSERT_EQ(fdo->IoCount, c.requestsInside);

        /* The removal's own reference, as its dispatcher holds it. */
        ORVAUSB_AcquireIo(device, nullptr);
        fdo->PnpState = PnpRemoving;
        bool returned = false;
        LONGLONG startedAt = 0, returnedAt = 0;
        ntm::StartThread("removal", [&] {
            startedAt = ntm::Now();
            ORVAUSB_ReleaseIoAndWaitForRemove(device, nullptr);
            returned = true;
            returnedAt = ntm::Now();
        });
        LONGLONG waitEndsAt = 0;
        if (c.requestsInside > 0) {
            ntm::AdvanceTime(500 * ntm::kMillisecond);
            EXPECT_FALSE(returned);
            waitEndsAt = ntm::Now();
            KeSetEvent(&release, IO_NO_INCREMENT, FALSE);
        }
        ASSERT_TRUE(ntm::RunUntil([&] { return returned; }));
        if (c.requestsInside == 0)
            waitEndsAt = startedAt;
        /* The sleep ends on the first clock tick at or after the delay. */
        LONGLONG slept = returnedAt - waitEndsAt;
        EXPECT_GE(slept, c.expectedDelayMs * ntm::kMillisecond);
        EXPECT_LT(slept, c.expectedDelayMs * ntm::kMillisecond + 16 * ntm::kMillisecond);
        EXPECT_EQ(fdo->IoCount, 0);
        for (auto &r : reads)
            EXPECT_EQ(r->status, STATUS_SUCCESS);
        RemoveFrameworkDevice(device);
    }
}

}  // namespace
}  // namespace fwtest
