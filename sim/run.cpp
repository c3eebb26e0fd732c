/* The step-by-step report of a scenario, for people (one or two lines a step) or as JSON. */
#include "sim.h"

#include <cstdio>

namespace qm71sim {

namespace {

std::string Clock(LONGLONG t)
{
    char buf[32];
    snprintf(buf, sizeof buf, "%4lld.%06lld", t / ntm::kSecond, (t % ntm::kSecond) / 10);
    return buf;
}

std::string JsonString(const std::string &s)
{
    std::string out = "\"";
    for (char c : s) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\t': out += "\\t"; break;
        default:
            if ((unsigned char)c < 0x20) {
                char buf[8];
                snprintf(buf, sizeof buf, "\\u%04x", c);
                out += buf;
            } else {
                out += c;
            }
        }
    }
    return out + "\"";
}

}  // namespace

std::string StatusText(NTSTATUS status)
{
    switch (status) {
    case STATUS_SUCCESS: return "STATUS_SUCCESS";
    case STATUS_PENDING: return "STATUS_PENDING";
    case STATUS_UNSUCCESSFUL: return "STATUS_UNSUCCESSFUL";
    case STATUS_NOT_SUPPORTED: return "STATUS_NOT_SUPPORTED";
    case STATUS_INVALID_PARAMETER: return "STATUS_INVALID_PARAMETER";
    case STATUS_DEVICE_BUSY: return "STATUS_DEVICE_BUSY";
    default: {
        char buf[32];
        snprintf(buf, sizeof buf, "0x%08x", (unsigned)status);
        return buf;
    }
    }
}

bool Run::Step(const std::string &name, const std::string &text, bool ok)
{
    StepRecord s;
    s.name = name;
    s.ok = ok;
    s.time = ntm::Booted() ? ntm::Now() : 0;
    s.lines.push_back(text);
    steps_.push_back(s);
    if (!options_.json)
        printf("[%s] %-8s %s%s\n", Clock(s.time).c_str(), name.c_str(), ok ? "" : "FAILED: ", text.c_str());
    return ok;
}

void Run::Line(const std::string &text)
{
    if (steps_.empty())
        return;
    steps_.back().lines.push_back(text);
    if (!options_.json)
        printf("    %s\n", text.c_str());
}

bool Run::Failed() const
{
    for (const StepRecord &s : steps_)
        if (!s.ok)
            return true;
    return !leftovers_.empty() || !stop_.empty();
}

void Run::Finish() const
{
    size_t passed = 0;
    for (const StepRecord &s : steps_)
        passed += s.ok ? 1 : 0;
    if (!options_.json) {
        printf("summary: %zu of %zu steps passed; leaks: %s%s\n", passed, steps_.size(),
               leftovers_.empty() ? "none" : std::to_string(leftovers_.size()).c_str(),
               stop_.empty() ? "" : "; stopped by the verifier");
        for (const std::string &l : leftovers_)
            printf("  left: %s\n", l.c_str());
        if (!stop_.empty())
            printf("  %s\n", stop_.c_str());
        return;
    }
    printf("{\n  \"scenario\": %s,\n  \"osVersionCode\": %u,\n  \"steps\": [\n", JsonString(options_.scenario).c_str(),
           (unsigned)options_.osVersionCode);
    for (size_t i = 0; i < steps_.size(); i++) {
        const StepRecord &s = steps_[i];
        printf("    {\"name\": %s, \"ok\": %s, \"time\": %lld, \"lines\": [", JsonString(s.name).c_str(),
               s.ok ? "true" : "false", (long long)s.time);
        for (size_t j = 0; j < s.lines.size(); j++)
            printf("%s%s", j ? ", " : "", JsonString(s.lines[j]).c_str());
        printf("]}%s\n", i + 1 < steps_.size() ? "," : "");
    }
    printf("  ],\n  \"passed\": %zu,\n  \"failed\": %zu,\n  \"leaks\": [", passed, steps_.size() - passed);
    for (size_t i = 0; i < leftovers_.size(); i++)
        printf("%s%s", i ? ", " : "", JsonString(leftovers_[i]).c_str());
    printf("],\n  \"verifierStop\": %s\n}\n", stop_.empty() ? "null" : JsonString(stop_).c_str());
}

}  // namespace qm71sim
