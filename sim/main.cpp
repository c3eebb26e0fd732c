/*
 * qm71sim: boots the kernel model and runs a scenario, printing each step as a Windows machine
 * would show it. Exit status: 0 when every step passed and nothing leaked, 1 when a step failed
 * or something was left over, 2 for bad options or an unusable registry fragment (nothing is
 * run), 3 for a verifier stop.
 */
#include "sim.h"

#include <cstdio>

using namespace qm71sim;

namespace {

void List(bool json)
{
    if (json) {
        Json list = Json::array();
        for (const Scenario &s : Scenarios())
            list.push_back({{"name", s.name}, {"summary", s.summary}});
        printf("%s\n", list.dump(2).c_str());
        return;
    }
    for (const Scenario &s : Scenarios())
        printf("%-10s %s\n", s.name, s.summary);
}

}  // namespace

int main(int argc, char **argv)
{
    setvbuf(stdout, nullptr, _IOLBF, 0);
    Options options;
    int parsed = ParseOptions(argc, argv, options);
    if (parsed >= 0)
        return parsed;
    if (options.list) {
        List(options.json);
        return 0;
    }
    const Scenario *scenario = nullptr;
    for (const Scenario &s : Scenarios())
        if (options.scenario == s.name)
            scenario = &s;
    if (scenario == nullptr) {
        fprintf(stderr, "qm71sim: no scenario named '%s' (see qm71sim --list)\n", options.scenario.c_str());
        return 2;
    }
    /* Every fragment is read and checked before anything runs. */
    std::vector<RegistryFragment> fragments;
    for (const std::string &file : options.registryFiles) {
        RegistryFragment f{file, {}};
        ntm::reg::LoadResult parsedFragment = ntm::reg::ParseRegFile(file, &f.fragment);
        if (!parsedFragment.ok) {
            fprintf(stderr, "qm71sim: %s\n", parsedFragment.error.c_str());
            return 2;
        }
        fragments.push_back(std::move(f));
    }

    Run run(options, std::move(fragments));
    int status = 0;
    try {
        ntm::BootOptions boot;
        boot.osVersionCode = options.osVersionCode;
        boot.seed = options.seed;
        ntm::Boot(boot);
        if (options.traceMask != 0)
            ntm::EnableTrace(options.traceMask, [](const std::string &line) { fprintf(stderr, "%s\n", line.c_str()); });
        scenario->run(run);
        run.SetLeftovers(ntm::Shutdown());
    } catch (const ntm::VerifierStop &stop) {
        run.SetStop(stop.what());
        ntm::Shutdown();
        status = 3;
    } catch (const std::exception &e) {
        fprintf(stderr, "qm71sim: %s\n", e.what());
        if (ntm::Booted())
            ntm::Shutdown();
        return 1;
    }
    run.Finish();
    if (status != 0)
        return status;
    return run.Failed() ? 1 : 0;
}
