/*
 * The framework's bulk transfer path: a framework driver (the simulator's stand-in driver,
 * built into this program) started on the simulated handset sends 1 MiB to the modem's bulk OUT
 * pipe in 64 KiB URBs through ORVAUSB_CallUSBD. Reported: real time per MiB, and the ratio of
 * the simulated USB wire time (high speed) to the real time it took.
 */
#include <benchmark/benchmark.h>

#include "standin_handset.h"

#include <chrono>
#include <stdexcept>
#include <vector>

namespace {

constexpr size_t kMiB = 1 << 20;
constexpr ULONG kChunk = 64 * 1024;

void BM_FrameworkBulkOutPerMiB(benchmark::State &state)
{
    qm71bench::StandInHandset h = qm71bench::StartStandInOnHandset();
    std::vector<UCHAR> data(kChunk, 0x5A);
    LONGLONG wire = 0;
    double real = 0;
    for (auto _ : state) {
        LONGLONG start = ntm::Now();
        auto t0 = std::chrono::steady_clock::now();
        for (size_t sent = 0; sent < kMiB; sent += kChunk) {
            if (!NT_SUCCESS(qm71sim::BulkTransfer(h.device, h.out, false, data.data(), kChunk, nullptr)))
                throw std::runtime_error("a bulk transfer failed");
        }
        real += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        wire += ntm::Now() - start;
    }
    double wireSeconds = (double)wire / ntm::kSecond;
    state.counters["wire_ms_per_MiB"] = benchmark::Counter(wireSeconds * 1000.0 / state.iterations());
    state.counters["real_ms_per_MiB"] = benchmark::Counter(real * 1000.0 / state.iterations());
    state.counters["wire_to_real"] = benchmark::Counter(real > 0 ? wireSeconds / real : 0);
    state.SetBytesProcessed((int64_t)(state.iterations() * kMiB));
    qm71bench::StopStandInOnHandset(h);
}
BENCHMARK(BM_FrameworkBulkOutPerMiB)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
