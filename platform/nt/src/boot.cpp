/* Boot and shutdown of the whole model: every manager starts clean and is checked at the end. */
#include <ntmodel/registry.h>

#include "io_file.h"
#include "io_internal.h"
#include "irp.h"
#include "pnp_internal.h"
#include "pool.h"
#include "power.h"
#include "scheduler.h"

namespace ntm {

void ClearStops();
void ResetErrorLog();

namespace {
bool g_booted = false;
ULONG g_osVersionCode = 12;
}  // namespace

bool Booted() { return g_booted; }
ULONG OsVersionCode() { return g_osVersionCode; }
void SetOsVersionCode(ULONG code) { g_osVersionCode = code; }

void Boot(const BootOptions &options)
{
    if (g_booted)
        throw std::logic_error("the model is already booted");
    ClearStops();
    g_osVersionCode = options.osVersionCode;
    Sched().Boot(options.workersPerQueue);
    ResetPool();
    ResetTimersAndDpcs();
    ResetWorkQueues(options.workersPerQueue);
    ResetObjects();
    ResetIrps();
    ResetErrorLog();
    ResetPower();
    pnp::ResetPnp();
    io::ResetFiles();
    reg::Reset();
    ClearInjectedFailures();
    ClearForcing();
    g_booted = true;
}

std::vector<std::string> Shutdown()
{
    if (!g_booted)
        return {};
    std::vector<std::string> leftovers = ObjectLeaks();
    for (const std::string &line : pnp::PnpLeaks())
        leftovers.push_back(line);
    for (const std::string &line : io::FileLeaks())
        leftovers.push_back(line);
    for (const std::string &line : IrpLeaks())
        leftovers.push_back(line);
    for (const std::string &line : reg::LeakReport())
        leftovers.push_back(line);
    for (const std::string &line : PoolLeaks(nullptr, true))
        leftovers.push_back(line);
    Sched().Shutdown();
    ResetTimersAndDpcs();
    ResetWorkQueues(1);
    ResetIrps();
    ResetObjects();
    ResetErrorLog();
    ResetPower();
    pnp::ResetPnp();
    io::ResetFiles();
    ResetPool();
    ClearInjectedFailures();
    ClearForcing();
    g_booted = false;
    return leftovers;
}

}  // namespace ntm
