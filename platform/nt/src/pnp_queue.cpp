/*
 * The Plug and Play manager's thread: requests (device arrival and removal, relation and state
 * invalidations, system power transitions) run one at a time, each as one action on a system
 * worker, as the system's own Plug and Play thread serialises them. Drivers see their PnP
 * requests one at a time, at PASSIVE_LEVEL, in the context of a system thread.
 */
#include "pnp_internal.h"
#include "pool.h"
#include "scheduler.h"

#include <deque>
#include <exception>

namespace ntm::pnp {

namespace {

struct Action {
    std::string what;
    std::function<void()> run;
};

std::deque<Action> g_actions;
ManagerOptions g_options;
bool g_draining = false;            // a worker is running the queue
Context *g_managerContext = nullptr;

/* Runs queued actions until none is left; a verifier stop in an action unwinds the worker and
 * leaves the remaining actions for the next request. */
void Drain()
{
    struct Scope {
        ~Scope()
        {
            g_managerContext = nullptr;
            g_draining = false;
        }
    } scope;
    g_managerContext = Sched().Current();
    while (!g_actions.empty()) {
        Action action = std::move(g_actions.front());
        g_actions.pop_front();
        try {
            action.run();
        } catch (const std::exception &e) {
            if (dynamic_cast<const VerifierStop *>(&e) != nullptr)
                throw;
            Stop(Rule::InvalidParameter, "Plug and Play manager", action.what + ": " + e.what());
        }
        UnloadIdleDrivers();
    }
}

}  // namespace

bool OnManagerThread() { return g_managerContext != nullptr && g_managerContext == Sched().Current(); }

void RunAction(const char *what, std::function<void()> action, bool wait)
{
    if (OnManagerThread() && wait) {
        action();
        return;
    }
    g_actions.push_back(Action{what, std::move(action)});
    if (OnManagerThread())
        return;
    if (!g_draining) {
        g_draining = true;
        QueueModelWork(DelayedWorkQueue, Drain);
    }
    if (!wait)
        return;
    RequireIrqlAtMost(PASSIVE_LEVEL, what);
    WaitSpec spec;
    spec.condition = [] { return !g_draining && g_actions.empty(); };
    spec.what = std::string("the Plug and Play manager (") + what + ")";
    Sched().Block(std::move(spec));
}

void SetManagerOptions(const ManagerOptions &options) { g_options = options; }

bool Idle() { return !g_draining && g_actions.empty(); }

const ManagerOptions &Options() { return g_options; }

void ResetQueue()
{
    g_options = ManagerOptions();
    g_actions.clear();
    g_draining = false;
    g_managerContext = nullptr;
}

}  // namespace ntm::pnp
