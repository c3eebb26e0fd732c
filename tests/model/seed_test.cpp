/*
 * The boot's seed: 0 keeps the canonical order; other seeds reorder what Windows leaves
 * unordered (which ready context runs first, due timers against due device events at one
 * instant), each seed the same way in every run.
 */
#include <model_test.h>

#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <vector>

namespace {

/* Boots with a seed, runs what a case sets up, and returns the order the work ran in. */
std::string OrderUnderSeed(uint64_t seed, const std::function<void(std::string &)> &setUp)
{
    ntm::BootOptions options;
    options.seed = seed;
    ntm::Boot(options);
    std::string order;
    setUp(order);
    ntm::RunUntilIdle(ntm::kSecond);
    std::vector<std::string> left = ntm::Shutdown();
    EXPECT_TRUE(left.empty()) << left.front();
    return order;
}

/* Three application threads made ready together. */
void ThreeThreads(std::string &order)
{
    for (const char *name : {"a", "b", "c"})
        ntm::StartThread(name, [&order, name] { order += name; });
}

/* A timer and a device event due at the same instant. */
KTIMER g_timer;
KDPC g_dpc;
void TimerAndDeviceEvent(std::string &order)
{
    KeInitializeTimer(&g_timer);
    KeInitializeDpc(&g_dpc, [](PKDPC, PVOID context, PVOID, PVOID) { *static_cast<std::string *>(context) += "T"; },
                    &order);
    const LONGLONG due = 156250;   // one clock tick (15.625 ms) after boot: the timer expires then too
    LARGE_INTEGER when;
    when.QuadPart = -due;
    KeSetTimer(&g_timer, when, &g_dpc);
    ntm::ScheduleDeviceEvent(ntm::Now() + due, [&order] { order += "E"; });
}

struct Case {
    const char *what;
    void (*setUp)(std::string &);
    const char *canonical;
};

TEST(SeedTest, ZeroKeepsTheCanonicalOrderAndOtherSeedsReorderReproducibly)
{
    const Case cases[] = {
        {"ready threads", ThreeThreads, "abc"},
        {"a timer and a device event due together", TimerAndDeviceEvent, "TE"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(OrderUnderSeed(0, c.setUp), c.canonical);
        std::set<std::string> seen;
        for (uint64_t seed = 1; seed <= 20; seed++) {
            std::string order = OrderUnderSeed(seed, c.setUp);
            EXPECT_EQ(OrderUnderSeed(seed, c.setUp), order) << "seed " << seed << " ran differently twice";
            EXPECT_EQ(std::multiset<char>(order.begin(), order.end()),
                      std::multiset<char>(c.canonical, c.canonical + strlen(c.canonical)))
                << "seed " << seed << " lost or repeated work";
            seen.insert(order);
        }
        EXPECT_GT(seen.size(), 1u) << "no seed of 1 to 20 changed the order";
    }
}

}  // namespace
