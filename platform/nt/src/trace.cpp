/* A readable trace of requests, one line each with virtual time, for the simulator's --trace. */
#include "internal.h"

#include <cstdio>

namespace ntm {

namespace {
unsigned g_traceMask = 0;
std::function<void(const std::string &)> g_traceSink;
}  // namespace

void EnableTrace(unsigned categories, std::function<void(const std::string &)> sink)
{
    g_traceMask = categories;
    g_traceSink = std::move(sink);
}

bool Tracing(unsigned category) { return (g_traceMask & category) != 0 && g_traceSink; }

void Trace(unsigned category, const std::string &text)
{
    if (!Tracing(category))
        return;
    const char *name = category == kTraceIrp     ? "irp"
                       : category == kTraceUrb   ? "urb"
                       : category == kTracePnp   ? "pnp"
                       : category == kTracePower ? "power"
                                                 : "?";
    LONGLONG now = Now();
    char head[48];
    snprintf(head, sizeof head, "[%4lld.%06lld] %-5s ", now / kSecond, (now % kSecond) / 10, name);
    g_traceSink(head + text);
}

}  // namespace ntm
