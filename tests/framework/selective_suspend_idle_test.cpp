/*
 * The framework's default is-idle check: idle only with selective suspend on, none of the
 * bits that keep a device busy, no open handle and at most one create since the previous
 * check; the first check after the idle timer (re)started only clears its bit and keeps the
 * count of creates.
 */
#include <framework/framework.h>

#include <gtest/gtest.h>

#include <memory>

namespace {

struct IdleCase {
    const char *name;
    ULONG flags;
    ULONG openCount;
    LONG activity;
    bool idle;
    ULONG flagsAfter;
    LONG activityAfter;
};

class DefaultIsIdle : public ::testing::TestWithParam<IdleCase> {};

TEST_P(DefaultIsIdle, DecidesAndResetsTheCount)
{
    const IdleCase &c = GetParam();
    auto fdo = std::make_unique<FdoExtension>();
    fdo->SsActiveFlags = c.flags;
    fdo->OpenCount = c.openCount;
    fdo->SsActivityCount = c.activity;
    EXPECT_EQ(c.idle, ORVAUSB_DefaultIsIdle(fdo.get()) != FALSE);
    EXPECT_EQ(c.flagsAfter, fdo->SsActiveFlags);
    EXPECT_EQ(c.activityAfter, fdo->SsActivityCount);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DefaultIsIdle,
    ::testing::Values(IdleCase{"Off", 0, 0, 0, false, 0, 0},
                      IdleCase{"QuietAndClosed", 0x3, 0, 0, true, 0x3, 0},
                      IdleCase{"OneCreateSinceTheLastCheck", 0x3, 0, 1, true, 0x3, 0},
                      IdleCase{"TwoCreatesSinceTheLastCheck", 0x3, 0, 2, false, 0x3, 0},
                      IdleCase{"AnOpenHandle", 0x3, 1, 0, false, 0x3, 0},
                      IdleCase{"FirstCheckAfterTheTimerStartedKeepsTheCount", 0x83, 0, 1, false, 0x3, 1},
                      IdleCase{"RequestInProgress", 0x13, 0, 0, false, 0x13, 0},
                      IdleCase{"Stopping", 0x103, 0, 0, false, 0x103, 0},
                      IdleCase{"Removing", 0x203, 0, 0, false, 0x203, 0},
                      IdleCase{"PowerUpInFlight", 0x403, 0, 0, false, 0x403, 0},
                      IdleCase{"APowerRequestEndsTheSuspension", 0x803, 0, 0, false, 0x803, 0}),
    [](const ::testing::TestParamInfo<IdleCase> &info) { return std::string(info.param.name); });

}  // namespace
