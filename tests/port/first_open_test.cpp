/* The first open of a port runs the personality's data interface, reception and open in the order
 * the open-order flag gives, and undoes exactly what it did when a step fails; the last close
 * stops reception and closes the personality. */
#include "port_fixture.h"

namespace porttest {
namespace {

using FirstOpenTest = PortTest;

using Ops = std::vector<std::string>;

struct OpenCase {
    const char *name;
    ULONG wantClearFeatureFirst;   /* WantClearFeaturePriorToClassOpen: reception before the open */
    int failing;                   /* the operation that fails, or 0 */
    Ops operations;                /* what the personality saw, rollback included */
};

TEST_F(FirstOpenTest, TheFirstOpenRunsInTheOpenOrderAndAFailureUndoesWhatItDid)
{
    const OpenCase cases[] = {
        {"open first", 0, 0, {"open data interface", "open", "start receive"}},
        {"open first, the data interface fails", 0, TestPortOpenDataInterface, {"open data interface"}},
        {"open first, the open fails", 0, TestPortOpen, {"open data interface", "open", "stop receive"}},
        {"open first, reception fails", 0, TestPortStartReceive,
         {"open data interface", "open", "start receive", "stop receive", "close"}},
        {"reception first", 1, 0, {"open data interface", "start receive", "open"}},
        {"reception first, the data interface fails", 1, TestPortOpenDataInterface, {"open data interface"}},
        {"reception first, reception fails", 1, TestPortStartReceive,
         {"open data interface", "start receive", "stop receive"}},
        {"reception first, the open fails", 1, TestPortOpen,
         {"open data interface", "start receive", "open", "stop receive"}},
    };
    for (const OpenCase &c : cases) {
        SCOPED_TRACE(c.name);
        PDEVICE_OBJECT device = Plug(PortPlug().Dword(u"WantClearFeaturePriorToClassOpen", c.wantClearFeatureFirst));
        ASSERT_NE(device, nullptr);
        TakeOperations();
        TestPort.FailMask = c.failing != 0 ? 1u << c.failing : 0;
        TestPort.FailStatus = STATUS_DEVICE_DATA_ERROR;
        HANDLE h = Open(device);
        EXPECT_EQ(TakeOperations(), c.operations);
        if (c.failing != 0) {
            EXPECT_EQ(h, INVALID_HANDLE_VALUE);
            EXPECT_EQ(RtlGetLastNtStatus(), STATUS_NO_SUCH_DEVICE);
            EXPECT_EQ(Port(device)->PersonalityOpenCount, 0);
            EXPECT_EQ(Port(device)->UserOpenCount, 0u);
            EXPECT_EQ(Fdo(device)->OpenCount, 0u);
            TestPort.FailMask = 0;
            h = Open(device);
            EXPECT_EQ(TakeOperations().size(), 3u) << "a later open runs the whole sequence";
        }
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        EXPECT_EQ(Port(device)->PersonalityOpenCount, 1);
        EXPECT_EQ(Fdo(device)->OpenCount, 1u);
        ntm::AdvanceTime(10 * ntm::kMillisecond);
        EXPECT_TRUE(FirstInFollowsReset(device)) << "the first IN transfer after the open resets the pipe first";
        EXPECT_TRUE(CloseHandle(h));
        EXPECT_EQ(TakeOperations(), (Ops{"stop receive", "close"}));
        EXPECT_EQ(Port(device)->PersonalityOpenCount, 0);
        EXPECT_EQ(Fdo(device)->OpenCount, 0u);
        Unplug(device);
    }
}

}  // namespace
}  // namespace porttest
