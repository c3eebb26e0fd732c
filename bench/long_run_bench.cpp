/*
 * Cost that stays flat in a long run: in one boot, a framework driver (the simulator's stand-in
 * driver, built into this program) started on the simulated handset sends 40 000 small bulk
 * transfers through ORVAUSB_CallUSBD, each a framework request with its own time-out. Reported:
 * the real time per request of the first and of the last thousand, and their ratio (near 1 when
 * no cost grows with what the run has done before).
 */
#include <benchmark/benchmark.h>

#include "standin_handset.h"

#include <chrono>
#include <stdexcept>
#include <vector>

namespace {

constexpr int kRequests = 40000;
constexpr int kWindow = 1000;
constexpr ULONG kTransferBytes = 64;

void BM_TimedRequestsInOneBoot(benchmark::State &state)
{
    for (auto _ : state) {
        qm71bench::StandInHandset h = qm71bench::StartStandInOnHandset();
        std::vector<UCHAR> data(kTransferBytes, 0x5A);
        double first = 0, last = 0;
        auto windowStart = std::chrono::steady_clock::now();
        for (int i = 1; i <= kRequests; i++) {
            if (!NT_SUCCESS(qm71sim::BulkTransfer(h.device, h.out, false, data.data(), kTransferBytes, nullptr)))
                throw std::runtime_error("a bulk transfer failed");
            if (i % kWindow == 0) {
                auto now = std::chrono::steady_clock::now();
                double seconds = std::chrono::duration<double>(now - windowStart).count();
                if (i == kWindow)
                    first = seconds;
                if (i == kRequests)
                    last = seconds;
                windowStart = now;
            }
        }
        state.counters["first_1000_us_per_request"] = first * 1e6 / kWindow;
        state.counters["last_1000_us_per_request"] = last * 1e6 / kWindow;
        state.counters["last_to_first"] = first > 0 ? last / first : 0;
        qm71bench::StopStandInOnHandset(h);
    }
}
BENCHMARK(BM_TimedRequestsInOneBoot)->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
