/* The simulator's options, its step-by-step report and the scenarios it can run. */
#pragma once

#include <ntmodel/model.h>

#include <functional>
#include <string>
#include <vector>

namespace qm71sim {

struct Options {
    std::string scenario = "default";
    ULONG osVersionCode = 12;
    unsigned traceMask = 0;
    std::string registryFile;
    bool highSpeed = true;
    uint64_t seed = 1;
    bool json = false;
};

struct StepRecord {
    std::string name;
    bool ok = true;
    LONGLONG time = 0;           // virtual time at the end of the step
    std::vector<std::string> lines;
};

/* A run of one scenario: steps with their lines, printed as they happen (unless the report
 * is JSON), and the leak report at the end. */
class Run {
public:
    explicit Run(const Options &options) : options_(options) {}
    const Options &options() const { return options_; }

    /* Records a step; false marks it failed (the scenario decides whether to go on). */
    bool Step(const std::string &name, const std::string &text, bool ok = true);
    /* A further line of the last step (tables, device trees). */
    void Line(const std::string &text);

    bool Failed() const;
    void SetLeftovers(std::vector<std::string> leftovers) { leftovers_ = std::move(leftovers); }
    void SetStop(const std::string &stop) { stop_ = stop; }
    /* The summary (human) or the whole report (JSON). */
    void Finish() const;

private:
    Options options_;
    std::vector<StepRecord> steps_;
    std::vector<std::string> leftovers_;
    std::string stop_;
};

struct Scenario {
    const char *name;
    const char *summary;
    void (*run)(Run &run);
};

const std::vector<Scenario> &Scenarios();

std::string StatusText(NTSTATUS status);

}  // namespace qm71sim
