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
#include "standin_driver.h"

#include <ntmodel/model.h>
#include <ntmodel/pnp.h>
#include <usbmodel/handset.h>
#include <usbmodel/usbsim.h>

#include <chrono>
#include <stdexcept>
#include <vector>

namespace {

constexpr size_t kMiB = 1 << 20;
constexpr ULONG kChunk = 64 * 1024;

/* A booted model with the stand-in started on the handset and the modem in data mode. */
class FrameworkSession {
public:
    FrameworkSession()
    {
        ntm::Boot();
        ntm::pnp::BindDriver(u"USB\\VID_4D71&PID_0701", "qm71bench", qm71sim::StandInDriverEntry);
        usbsim::SetLogMode(usbsim::LogMode::Bounded);
        port_ = usbsim::PlugHandset();
        handset_ = static_cast<usbsim::Handset *>(&port_->Dev());
        ntm::RunUntil([this] {
            auto n = ntm::pnp::FindNode(port_->Pdo());
            return n && n->state == ntm::pnp::NodeState::Started;
        }, 10 * ntm::kSecond);
        auto node = ntm::pnp::FindNode(port_->Pdo());
        if (!node || node->state != ntm::pnp::NodeState::Started)
            throw std::runtime_error(std::string("the framework driver did not start on the handset: ") +
                                     (node ? ntm::pnp::NodeStateName(node->state) : "no device node"));
        device_ = node->stack.back();
        pipes_ = qm71sim::FindModemPipes(device_);
        if (pipes_.in == nullptr || pipes_.out == nullptr)
            throw std::runtime_error("the modem's bulk pipes were not selected");
        handset_->Modem().SetDataMode(true);
        handset_->Modem().Data().SetSink(0, false);
    }
    ~FrameworkSession()
    {
        usbsim::Unplug(port_);
        usbsim::Stop();
        ntm::RunUntilIdle();
        ntm::Shutdown();
    }
    usbsim::CdcAcmModem &Modem() { return handset_->Modem(); }
    PDEVICE_OBJECT Device() const { return device_; }
    const qm71sim::ModemPipes &Pipes() const { return pipes_; }

private:
    usbsim::Port *port_ = nullptr;
    usbsim::Handset *handset_ = nullptr;
    PDEVICE_OBJECT device_ = nullptr;
    qm71sim::ModemPipes pipes_;
};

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
    FrameworkSession session;
    std::vector<UCHAR> data(kChunk, 0x5A);
    TimePerMebibyte(state, [&] {
        for (size_t sent = 0; sent < kMiB; sent += kChunk) {
            ULONG moved = 0;
            if (!NT_SUCCESS(qm71sim::BulkTransfer(session.Device(), session.Pipes().out, false, data.data(), kChunk,
                                                  &moved)) ||
                moved != kChunk)
                throw std::runtime_error("a bulk OUT transfer failed");
        }
    });
    if (session.Modem().Data().SinkCount() != state.iterations() * kMiB)
        state.SkipWithError("the sink did not receive every byte");
}
BENCHMARK(BM_FrameworkBulkOutPerMiB)->Unit(benchmark::kMillisecond);

void BM_FrameworkBulkInPerMiB(benchmark::State &state)
{
    FrameworkSession session;
    const usbsim::Bytes source = usbsim::DataPump::Pattern(kMiB);
    std::vector<UCHAR> buffer(kChunk);
    TimePerMebibyte(state, [&] {
        session.Modem().Data().SetSource(source, usbsim::Terminate::None);
        for (size_t got = 0; got < kMiB;) {
            ULONG moved = 0;
            if (!NT_SUCCESS(qm71sim::BulkTransfer(session.Device(), session.Pipes().in, true, buffer.data(), kChunk,
                                                  &moved)) ||
                moved == 0)
                throw std::runtime_error("a bulk IN transfer failed");
            got += moved;
        }
    });
}
BENCHMARK(BM_FrameworkBulkInPerMiB)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
