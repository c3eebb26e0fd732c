/* What the benchmarks report about memory: the process's peak resident size so far. */
#pragma once

#include <benchmark/benchmark.h>

#include <sys/resource.h>

namespace qm71bench {

/* The peak resident set of the process in MiB (every benchmark of a program so far). */
inline double PeakMebibytes()
{
    struct rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    return (double)usage.ru_maxrss / 1024.0;
}

/* Adds the peak as the counter "peak_MiB". */
inline void ReportPeakMemory(benchmark::State &state)
{
    state.counters["peak_MiB"] = benchmark::Counter(PeakMebibytes());
}

}  // namespace qm71bench
