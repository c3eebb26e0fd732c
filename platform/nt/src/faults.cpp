/*
 * Injected failures of named kernel routines: the nth call from now of a routine
 * (optionally only for a subject naming a given text) fails with a chosen status.
 */
#include "faults.h"

#include <vector>

namespace ntm {

namespace {

struct Injected {
    std::string routine;
    int remaining;      // fail when it reaches zero; -1 = every matching call
    NTSTATUS status;
    std::u16string match;
};

std::vector<Injected> g_injected;

bool Contains(const std::u16string &subject, const std::u16string &match)
{
    if (match.empty())
        return true;
    return UpperAscii(subject).find(UpperAscii(match)) != std::u16string::npos;
}

}  // namespace

void InjectFailure(const std::string &routine, int nth, NTSTATUS status, const std::u16string &match)
{
    g_injected.push_back(Injected{routine, nth < 1 ? 1 : nth, status, match});
}

void InjectFailureAlways(const std::string &routine, NTSTATUS status, const std::u16string &match)
{
    g_injected.push_back(Injected{routine, -1, status, match});
}

void ClearInjectedFailures() { g_injected.clear(); }

bool ShouldFailCall(const char *routine, NTSTATUS *status, const std::u16string &subject)
{
    return ShouldFailCall(routine, status, std::vector<std::u16string>{subject});
}

void ClearInjectedFailures(const std::vector<std::string> &routines)
{
    for (size_t i = g_injected.size(); i-- > 0;) {
        for (const std::string &r : routines) {
            if (g_injected[i].routine == r) {
                g_injected.erase(g_injected.begin() + (long)i);
                break;
            }
        }
    }
}

bool ShouldFailCall(const char *routine, NTSTATUS *status, const std::vector<std::u16string> &subjects)
{
    for (size_t i = 0; i < g_injected.size(); i++) {
        Injected &f = g_injected[i];
        bool fits = f.match.empty();
        for (const std::u16string &subject : subjects)
            fits = fits || Contains(subject, f.match);
        if (f.routine != routine || !fits)
            continue;
        if (status != nullptr)
            *status = f.status;
        if (f.remaining < 0)
            return true;
        if (--f.remaining == 0) {
            g_injected.erase(g_injected.begin() + (long)i);
            return true;
        }
    }
    return false;
}

}  // namespace ntm
