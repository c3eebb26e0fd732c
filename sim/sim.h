/* The simulator's options, its step-by-step report and the scenarios it can run. */
#pragma once

#include <ntmodel/model.h>
#include <ntmodel/registry.h>
#include <qm71setup/setup_program.h>
#include <w32model/w32sim.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <string>
#include <vector>

namespace qm71sim {

using Json = nlohmann::ordered_json;

constexpr ULONG kMinOsVersionCode = 1;
constexpr ULONG kMaxOsVersionCode = 255;

struct Options {
    std::string scenario = "default";
    ULONG osVersionCode = 12;
    unsigned traceMask = 0;
    std::vector<std::string> registryFiles;  // .reg fragments, applied in order after the scenario's own settings
    bool highSpeed = true;
    uint64_t seed = 0;                       // 0: the canonical order
    bool json = false;
    bool list = false;
};

/* Parses the command line into options. Returns -1 to run, otherwise the exit status (0 after
 * --help, 2 for a bad option, with one line on stderr saying what is wrong). */
int ParseOptions(int argc, char **argv, Options &options);

/* The trace categories of a mask, by name ("irp", "urb", "pnp", "power"). */
std::vector<std::string> TraceCategoryNames(unsigned mask);

/* A registry fragment named on the command line, parsed before the run. */
struct RegistryFragment {
    std::string file;
    ntm::reg::Fragment fragment;
};

struct StepRecord {
    std::string name;
    bool ok = true;
    LONGLONG time = 0;           // virtual time of the event the step reports
    std::vector<std::string> lines;
    Json figures = Json::object();
};

/* A run of one scenario: steps with their lines, printed as they happen (unless the report
 * is JSON), the registry values the fragments set, and the leak report at the end. */
class Run {
public:
    Run(const Options &options, std::vector<RegistryFragment> fragments);
    const Options &options() const { return options_; }

    /* Records a step at the current virtual time, or at the given one (the time of the event
     * it reports); false marks it failed (the scenario decides whether to go on). */
    bool Step(const std::string &name, const std::string &text, bool ok = true);
    bool StepAt(LONGLONG time, const std::string &name, const std::string &text, bool ok = true);
    /* A further line of the last step (tables, device trees). */
    void Line(const std::string &text);
    /* A figure of the last step for the JSON report (bytes, times in seconds, rates). */
    void Figure(const std::string &name, const Json &value);

    /* Applies the command line's registry fragments (after the scenario's own settings, so a
     * fragment always wins) and reports each value they set or delete as a step. */
    void ApplyRegistryFragments();
    bool HasRegistryFragments() const { return !fragments_.empty(); }

    /* The real time the scenario's enumeration took (from the plug to the driver's start). */
    void SetEnumerationRealTime(double seconds) { enumerationReal_ = seconds; }

    bool Failed() const;
    void SetLeftovers(std::vector<std::string> leftovers) { leftovers_ = std::move(leftovers); }
    void SetStop(const std::string &stop) { stop_ = stop; }
    /* The summary (human) or the whole report (JSON). */
    void Finish() const;

private:
    Options options_;
    std::vector<RegistryFragment> fragments_;
    Json registryReport_ = Json::array();
    std::vector<StepRecord> steps_;
    std::vector<std::string> leftovers_;
    std::string stop_;
    double enumerationReal_ = 0;
    std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
};

struct Scenario {
    const char *name;
    const char *summary;
    void (*run)(Run &run);
};

const std::vector<Scenario> &Scenarios();
/* The mobile-broadband scenario (scenario_mbn.cpp). */
extern const Scenario MbnScenario;

/* The converter scenarios: the modem build on a KLSI converter, and on a UART bridge. */
void RunKlsi(Run &run);
void RunBridge(Run &run);

/* The installer front end opens a scenario: its window as the user sees it, the user's Agree and
 * the start of its settings file's command line, as steps; false when one failed. */
bool RunFrontEnd(Run &run);

/* The product as the setup program installed it, and the machine before it came. */
struct Installation {
    w32::MachineSnapshot clean;
    qm71setup::SetupReport setup;
};

/* On the front end's machine: what the machine already has, its snapshot, then the setup
 * program's run (its INFs carrying the drivers' selective-suspend setting), as a step. */
Installation InstallProduct(Run &run, bool selectiveSuspend);
/* The handset's first arrival: its devices are installed from the stored INFs (their driver and
 * device keys written), and it is unplugged again, as a step. */
void FirstArrival(Run &run);
/* The uninstaller run quietly, then the next start, and what the machine then differs by from
 * before installing, which must be only what a removal leaves on purpose, as a step. */
void UninstallProduct(Run &run, const Installation &installation);

/* "REG_DWORD", "REG_SZ", ... */
const char *RegTypeName(ULONG type);

/* Virtual time in seconds, for reports. */
inline double Seconds(LONGLONG t) { return (double)t / ntm::kSecond; }

}  // namespace qm71sim
