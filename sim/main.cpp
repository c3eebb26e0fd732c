/*
 * qm71sim: boots the kernel model and runs a scenario, printing each step as a Windows machine
 * would show it. Exit status: 0 when every step passed and nothing leaked, 1 when a step failed
 * or something was left over, 2 for bad options, 3 for a verifier stop.
 */
#include "sim.h"

#include <ntmodel/registry.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

using namespace qm71sim;

namespace {

void Usage(FILE *out)
{
    fprintf(out,
            "usage: qm71sim [options]\n"
            "  --scenario NAME   run scenario NAME (default: default)\n"
            "  --list            list the scenarios\n"
            "  --os CODE         the OsVersionCode the support drivers report (default 12)\n"
            "  --trace CATS      trace requests on stderr, one line each: irp,urb,pnp,power (or all)\n"
            "  --registry FILE   load a registry fragment (.reg text) before the scenario\n"
            "  --speed full|high the handset's bus speed (default high)\n"
            "  --seed N          seed for anything random (default 1)\n"
            "  --json            print a machine-readable report instead of the steps\n"
            "  --help            show this text\n");
}

bool ParseNumber(const char *text, unsigned long long *value)
{
    char *end = nullptr;
    *value = strtoull(text, &end, 0);
    return end != text && *end == 0;
}

/* Returns 0 to run, or the exit status. */
int ParseOptions(int argc, char **argv, Options &o, bool &list)
{
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        auto value = [&](const char *what) -> const char * {
            if (i + 1 >= argc) {
                fprintf(stderr, "qm71sim: %s needs %s\n", a.c_str(), what);
                return nullptr;
            }
            return argv[++i];
        };
        unsigned long long n;
        if (a == "--help" || a == "-h") {
            Usage(stdout);
            return -1;
        } else if (a == "--list") {
            list = true;
        } else if (a == "--json") {
            o.json = true;
        } else if (a == "--scenario") {
            const char *v = value("a name");
            if (v == nullptr)
                return 2;
            o.scenario = v;
        } else if (a == "--os") {
            const char *v = value("a number");
            if (v == nullptr || !ParseNumber(v, &n) || n < 1 || n > 255) {
                fprintf(stderr, "qm71sim: --os takes an OsVersionCode from 1 to 255\n");
                return 2;
            }
            o.osVersionCode = (ULONG)n;
        } else if (a == "--seed") {
            const char *v = value("a number");
            if (v == nullptr || !ParseNumber(v, &n)) {
                fprintf(stderr, "qm71sim: --seed takes a number\n");
                return 2;
            }
            o.seed = n;
        } else if (a == "--speed") {
            const char *v = value("full or high");
            if (v == nullptr || (strcmp(v, "full") != 0 && strcmp(v, "high") != 0)) {
                fprintf(stderr, "qm71sim: --speed takes full or high\n");
                return 2;
            }
            o.highSpeed = strcmp(v, "high") == 0;
        } else if (a == "--registry") {
            const char *v = value("a file");
            if (v == nullptr)
                return 2;
            o.registryFile = v;
        } else if (a == "--trace") {
            const char *v = value("categories");
            if (v == nullptr)
                return 2;
            std::stringstream cats(v);
            std::string cat;
            while (std::getline(cats, cat, ',')) {
                if (cat == "irp")
                    o.traceMask |= ntm::kTraceIrp;
                else if (cat == "urb")
                    o.traceMask |= ntm::kTraceUrb;
                else if (cat == "pnp")
                    o.traceMask |= ntm::kTracePnp;
                else if (cat == "power")
                    o.traceMask |= ntm::kTracePower;
                else if (cat == "all")
                    o.traceMask |= ntm::kTraceIrp | ntm::kTraceUrb | ntm::kTracePnp | ntm::kTracePower;
                else {
                    fprintf(stderr, "qm71sim: unknown trace category '%s' (irp, urb, pnp, power, all)\n", cat.c_str());
                    return 2;
                }
            }
        } else {
            fprintf(stderr, "qm71sim: unknown option '%s'\n", a.c_str());
            Usage(stderr);
            return 2;
        }
    }
    return 0;
}

}  // namespace

int main(int argc, char **argv)
{
    setvbuf(stdout, nullptr, _IOLBF, 0);
    Options options;
    bool list = false;
    int parsed = ParseOptions(argc, argv, options, list);
    if (parsed != 0)
        return parsed < 0 ? 0 : parsed;
    if (list) {
        for (const Scenario &s : Scenarios())
            printf("%-10s %s\n", s.name, s.summary);
        return 0;
    }
    const Scenario *scenario = nullptr;
    for (const Scenario &s : Scenarios())
        if (options.scenario == s.name)
            scenario = &s;
    if (scenario == nullptr) {
        fprintf(stderr, "qm71sim: no scenario named '%s' (see --list)\n", options.scenario.c_str());
        return 2;
    }

    Run run(options);
    int status = 0;
    try {
        ntm::BootOptions boot;
        boot.osVersionCode = options.osVersionCode;
        boot.seed = options.seed;
        ntm::Boot(boot);
        if (options.traceMask != 0)
            ntm::EnableTrace(options.traceMask, [](const std::string &line) { fprintf(stderr, "%s\n", line.c_str()); });
        if (!options.registryFile.empty()) {
            ntm::reg::LoadResult loaded = ntm::reg::LoadRegFile(options.registryFile);
            if (!loaded.ok) {
                ntm::Shutdown();
                fprintf(stderr, "qm71sim: %s: %s\n", options.registryFile.c_str(), loaded.error.c_str());
                return 2;
            }
        }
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
