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
uint64_t g_seed = 0;
uint64_t g_perturbation = 0;   // the state of the seed's stream of choices
}  // namespace

bool Booted() { return g_booted; }

uint64_t Seed() { return g_seed; }

uint64_t PerturbedChoice(uint64_t n)
{
    if (g_seed == 0 || n < 2)
        return 0;
    /* splitmix64: a fixed, well-mixed sequence for each seed. */
    uint64_t z = (g_perturbation += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return (z ^ (z >> 31)) % n;
}
ULONG OsVersionCode() { return g_osVersionCode; }
void SetOsVersionCode(ULONG code) { g_osVersionCode = code; }

void Boot(const BootOptions &options)
{
    if (g_booted)
        throw std::logic_error("the model is already booted");
    ClearStops();
    g_osVersionCode = options.osVersionCode;
    g_seed = options.seed;
    g_perturbation = options.seed;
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
