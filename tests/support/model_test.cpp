/*
 * Boots the model for each test and fails the test for each leftover that shutdown lists.
 * RunAtPassive moves a driver call onto a model thread and runs the model until it returns.
 */
#include "model_test.h"

#include <stdexcept>

namespace qm71test {

void ModelTest::SetUp() { ntm::Boot(boot_); }

void ModelTest::TearDown()
{
    if (!ntm::Booted())
        return;
    // Read before Shutdown; after a stop the leftovers are not reported.
    bool stopped = !ntm::Stops().empty();
    std::vector<std::string> leftovers = ntm::Shutdown();
    if (!stopped) {
        for (const std::string &line : leftovers)
            ADD_FAILURE() << "left at shutdown: " << line;
    }
}

NTSTATUS RunAtPassive(const std::function<NTSTATUS()> &fn)
{
    NTSTATUS status = STATUS_PENDING;
    bool done = false;
    ntm::StartThread("driver call", [&] {
        status = fn();
        done = true;
    });
    if (!ntm::RunUntil([&] { return done; }))
        throw std::runtime_error("the driver call did not return");
    return status;
}

}  // namespace qm71test
