#include "model_test.h"

namespace qm71test {

void ModelTest::SetUp() { ntm::Boot(boot_); }

void ModelTest::TearDown()
{
    if (!ntm::Booted())
        return;
    bool stopped = !ntm::Stops().empty();
    std::vector<std::string> leftovers = ntm::Shutdown();
    if (!stopped) {
        for (const std::string &line : leftovers)
            ADD_FAILURE() << "left at shutdown: " << line;
    }
}

}  // namespace qm71test
