/*
 * The framework's bulk transfer path: a framework driver (the simulator's stand-in driver,
 * built into this program) started on the simulated handset moves 1 MiB through
 * ORVAUSB_CallUSBD in 64 KiB URBs, out to the modem's data sink and in from its data source
 * (the modem in data mode, so no byte reaches its AT responder). Both directions are timed the
 * same way: the device's side (the sink taking the data, the source offering it) is inside
 * the timing. The hub keeps a bounded log and the sink only counts, so memory stays flat and
 * the cost per MiB does not depend on how long the benchmark runs. Reported: real time per
 * MiB, simulated high-speed wire time per MiB, their ratio, and the process's peak memory.
 */
#include <benchmark/benchmark.h>

#include "bench_memory.h"
#include "standin_handset.h"

#include <chrono>
#include <stdexcept>
#include <vector>

namespace {

constexpr size_t kMiB = 1 << 20;
constexpr ULONG kChunk = 64 * 1024;

/* Runs move (one MiB each call) for every iteration and reports its cost. */
template <typename Move>
void TimePerMebibyte(benchmark::State &state, Move move)
{
    LONGLONG wire = 0;
    double real = 0;
    for (auto _ : state) {
        LONGLONG start = ntm::Now();
        auto t0 = std::chrono::steady_clock::now();
        move();
        real += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        wire += ntm::Now() - start;
    }
    double wireSeconds = (double)wire / ntm::kSecond;
    state.counters["wire_ms_per_MiB"] = benchmark::Counter(wireSeconds * 1000.0 / state.iterations());
    state.counters["real_ms_per_MiB"] = benchmark::Counter(real * 1000.0 / state.iterations());
    state.counters["wire_to_real"] = benchmark::Counter(real > 0 ? wireSeconds / real : 0);
    state.SetBytesProcessed((int64_t)(state.iterations() * kMiB));
    qm71bench::ReportPeakMemory(state);
}

void BM_FrameworkBulkOutPerMiB(benchmark::State &state)
{
    qm71bench::StandInHandset h = qm71bench::StartStandInOnHandset();
    std::vector<UCHAR> data(kChunk, 0x5A);
    TimePerMebibyte(state, [&] {
        for (size_t sent = 0; sent < kMiB; sent += kChunk) {
            ULONG moved = 0;
            if (!NT_SUCCESS(qm71sim::BulkTransfer(h.device, h.out, false, data.data(), kChunk, &moved)) ||
                moved != kChunk)
                throw std::runtime_error("a bulk OUT transfer failed");
        }
    });
    if (h.handset->Modem().Data().SinkCount() != state.iterations() * kMiB)
        state.SkipWithError("the sink did not receive every byte");
    qm71bench::StopStandInOnHandset(h);
}
BENCHMARK(BM_FrameworkBulkOutPerMiB)->Unit(benchmark::kMillisecond);

void BM_FrameworkBulkInPerMiB(benchmark::State &state)
{
    qm71bench::StandInHandset h = qm71bench::StartStandInOnHandset();
    const usbsim::Bytes source = usbsim::DataPump::Pattern(kMiB);
    std::vector<UCHAR> buffer(kChunk);
    TimePerMebibyte(state, [&] {
        h.handset->Modem().Data().SetSource(source, usbsim::Terminate::None);
        for (size_t got = 0; got < kMiB;) {
            ULONG moved = 0;
            if (!NT_SUCCESS(qm71sim::BulkTransfer(h.device, h.in, true, buffer.data(), kChunk, &moved)) || moved == 0)
                throw std::runtime_error("a bulk IN transfer failed");
            got += moved;
        }
    });
    qm71bench::StopStandInOnHandset(h);
}
BENCHMARK(BM_FrameworkBulkInPerMiB)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
