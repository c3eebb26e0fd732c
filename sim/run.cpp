/*
 * The step-by-step report of a scenario, for people (one or two lines a step) or as JSON
 * (times in seconds, figures as fields), and the registry fragments it applies.
 */
#include "sim.h"

#include <cstdio>

namespace qm71sim {

namespace {

// The remainder of a second is divided by 10, which turns 100 ns ticks into the six microsecond
// digits: 12,345,678 ticks print as "   1.234567".
std::string Clock(LONGLONG t)
{
    char buf[32];
    snprintf(buf, sizeof buf, "%4lld.%06lld", t / ntm::kSecond, (t % ntm::kSecond) / 10);
    return buf;
}

// Both tests matter, because DwordOf reads four bytes without checking the size itself. A
// REG_DWORD of another length is shown as hex bytes instead.
bool IsDword(const ntm::reg::FragmentOperation &op) { return op.type == REG_DWORD && op.data.size() == sizeof(ULONG); }

// Registry data is little-endian, so the bytes 01 02 00 00 give 513. Call it only after IsDword
// has accepted the operation.
ULONG DwordOf(const ntm::reg::FragmentOperation &op)
{
    return (ULONG)op.data[0] | (ULONG)op.data[1] << 8 | (ULONG)op.data[2] << 16 | (ULONG)op.data[3] << 24;
}

/* A value's data as a report shows it: a DWORD as a number, a string as text, else bytes in hex. */
std::string DataText(const ntm::reg::FragmentOperation &op)
{
    if (IsDword(op))
        return std::to_string(DwordOf(op));
    if (op.type == REG_SZ || op.type == REG_EXPAND_SZ) {
        std::u16string s;
        // Reads UTF-16LE units up to the first zero unit or the end of the data. An odd last byte
        // is ignored, so 43 00 4F 00 00 00 gives "CO" with or without one more byte after it.
        for (size_t i = 0; i + 1 < op.data.size() && (op.data[i] | op.data[i + 1]) != 0; i += 2)
            s += (char16_t)(op.data[i] | op.data[i + 1] << 8);
        return "\"" + ntm::Narrow(s) + "\"";
    }
    std::string hex;
    char buf[4];
    // The comma goes before each byte but the first, so 01 FF becomes "01,ff". The buffer just
    // holds a comma, two digits and the terminator.
    for (uint8_t b : op.data) {
        snprintf(buf, sizeof buf, "%s%02x", hex.empty() ? "" : ",", b);
        hex += buf;
    }
    return hex.empty() ? "(empty)" : hex;
}

}  // namespace

// The names are literals, so the pointer stays valid. A type without a case of its own is also
// reported as REG_NONE.
const char *RegTypeName(ULONG type)
{
    switch (type) {
    case REG_SZ: return "REG_SZ";
    case REG_EXPAND_SZ: return "REG_EXPAND_SZ";
    case REG_BINARY: return "REG_BINARY";
    case REG_DWORD: return "REG_DWORD";
    case REG_MULTI_SZ: return "REG_MULTI_SZ";
    case REG_QWORD: return "REG_QWORD";
    default: return "REG_NONE";
    }
}

Run::Run(const Options &options, std::vector<RegistryFragment> fragments)
    : options_(options), fragments_(std::move(fragments))
{
}

bool Run::Step(const std::string &name, const std::string &text, bool ok)
{
    // The virtual clock is read only once the kernel model is up; a step recorded earlier gets
    // time 0.
    return StepAt(ntm::Booted() ? ntm::Now() : 0, name, text, ok);
}

// The text becomes the first of the step's lines, which Finish relies on when it takes
// lines.front(). Returning ok lets a caller record a step and branch on it in one expression. In
// JSON mode nothing is printed here, so that the output stays a single document.
bool Run::StepAt(LONGLONG time, const std::string &name, const std::string &text, bool ok)
{
    StepRecord s;
    s.name = name;
    s.ok = ok;
    s.time = time;
    s.lines.push_back(text);
    steps_.push_back(s);
    if (!options_.json)
        printf("[%s] %-8s %s%s\n", Clock(s.time).c_str(), name.c_str(), ok ? "" : "FAILED: ", text.c_str());
    return ok;
}

void Run::Line(const std::string &text)
{
    // A line belongs to the latest step, so callers record the step first and its details after.
    // Without a step the text is dropped.
    if (steps_.empty())
        return;
    steps_.back().lines.push_back(text);
    if (!options_.json)
        printf("    %s\n", text.c_str());
}

// Figures appear in the JSON report only. A second figure of the same name in one step replaces
// the first.
void Run::Figure(const std::string &name, const Json &value)
{
    if (!steps_.empty())
        steps_.back().figures[name] = value;
}

void Run::ApplyRegistryFragments()
{
    for (const RegistryFragment &f : fragments_) {
        // The whole fragment takes effect here; the loop below only reports its operations and
        // changes nothing in the registry.
        ntm::reg::ApplyFragment(f.fragment);
        Step("registry", "applied " + f.file + " after the scenario's settings:");
        for (const ntm::reg::FragmentOperation &op : f.fragment.operations) {
            Json entry = {{"file", f.file}, {"line", op.line}, {"key", ntm::Narrow(op.path)}};
            std::string where = ntm::Narrow(op.path);
            switch (op.kind) {
            // The continue belongs to the for loop, so it also passes the push_back after the
            // switch and the key line gets no entry in the JSON report.
            case ntm::reg::FragmentOperation::CreateKey:
                continue;  // a key line only names where the values below it go
            case ntm::reg::FragmentOperation::DeleteKey:
                entry["action"] = "delete key";
                Line("deleted key " + where);
                break;
            case ntm::reg::FragmentOperation::SetValue:
                entry["action"] = "set";
                entry["value"] = ntm::Narrow(op.name);
                entry["type"] = RegTypeName(op.type);
                // JSON keeps a DWORD as a number, so that a reader need not parse it; other data
                // goes in as the text that people see.
                entry["data"] = IsDword(op) ? Json(DwordOf(op)) : Json(DataText(op));
                Line((op.name.empty() ? std::string("(default)") : ntm::Narrow(op.name)) + " = " + RegTypeName(op.type) +
                     " " + DataText(op) + " in " + where);
                break;
            case ntm::reg::FragmentOperation::DeleteValue:
                entry["action"] = "delete value";
                entry["value"] = ntm::Narrow(op.name);
                Line("deleted " + ntm::Narrow(op.name) + " in " + where);
                break;
            }
            registryReport_.push_back(entry);
        }
    }
}

bool Run::Failed() const
{
    for (const StepRecord &s : steps_)
        if (!s.ok)
            return true;
    // Leaks and a verifier stop fail the run even when every step passed.
    return !leftovers_.empty() || !stop_.empty();
}

void Run::Finish() const
{
    size_t passed = 0;
    for (const StepRecord &s : steps_)
        passed += s.ok ? 1 : 0;
    // This is wall-clock time, unlike the virtual times of the steps.
    double real = std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
    if (!options_.json) {
        printf("summary: %zu of %zu steps passed; leaks: %s%s; the run took %.1f ms real, its enumeration %.1f ms real\n", passed,
               steps_.size(), leftovers_.empty() ? "none" : std::to_string(leftovers_.size()).c_str(),
               stop_.empty() ? "" : "; stopped by the verifier", real * 1000, enumerationReal_ * 1000);
        for (const std::string &l : leftovers_)
            printf("  left: %s\n", l.c_str());
        if (!stop_.empty())
            printf("  %s\n", stop_.c_str());
        // The steps were already printed as they happened, so the text form needs only this
        // summary.
        return;
    }
    Json report;
    report["scenario"] = options_.scenario;
    report["options"] = {
        {"osVersionCode", options_.osVersionCode},
        {"speed", options_.highSpeed ? "high" : "full"},
        {"seed", options_.seed},
        {"trace", TraceCategoryNames(options_.traceMask)},
        {"registry", options_.registryFiles},
    };
    report["registry"] = registryReport_;
    Json steps = Json::array();
    for (const StepRecord &s : steps_) {
        Json step = {{"name", s.name}, {"ok", s.ok}, {"virtual_time_s", Seconds(s.time)}, {"text", s.lines.front()}};
        step["lines"] = Json(std::vector<std::string>(s.lines.begin() + 1, s.lines.end()));
        // Figures become fields beside the step's own. They are copied last, so a figure called
        // "ok" or "text" would replace that field.
        for (const auto &figure : s.figures.items())
            step[figure.key()] = figure.value();
        steps.push_back(step);
    }
    report["steps"] = steps;
    report["passed"] = passed;
    // Counts failed steps only; leaks and a verifier stop have their own fields, so this can be 0
    // for a run that Failed() reports as failed.
    report["failed"] = steps_.size() - passed;
    report["leaks"] = leftovers_;
    // Null when the verifier did not stop the run.
    report["verifierStop"] = stop_.empty() ? Json() : Json(stop_);
    report["enumeration_real_s"] = enumerationReal_;
    report["run_real_s"] = real;
    printf("%s\n", report.dump(2).c_str());
}

}  // namespace qm71sim
