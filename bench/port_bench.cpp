/*
 * The port driver's data path: 16 MiB through the test port on a high-speed simulated CDC modem,
 * WriteFile -> the modem's loopback -> ReadFile with a writer and a reader thread (requests of
 * 1 MiB), and each direction alone (writes into the modem's sink, reads of what its source sends),
 * with the default 0xE000-byte ring and no MaximumTransferSize cap; and the same on a qm71hsdp port
 * (the driver image) on a high-speed diagnostic-serial function. Reported, both
 * from one run: real time per MiB, and the ratio of the simulated high-speed wire time (the run's
 * virtual time) to the real time it took. The hub keeps its bounded log and the sink no data.
 */
#include <benchmark/benchmark.h>

#include "bench_memory.h"
#include "test_port.h"
#include "test_port_plug.h"

#include <ntmodel/model.h>
#include <ntmodel/pnp.h>
#include <usbmodel/data_pump.h>
#include <usbmodel/functions.h>

#include <chrono>
#include <stdexcept>
#include <vector>

namespace {

constexpr size_t kMiB = 1 << 20;
constexpr size_t kTotal = 16 * kMiB;
constexpr DWORD kChunk = 1 << 20;   /* each WriteFile and ReadFile */

enum class Direction { Loopback, Out, In };

struct Setting {
    usbsim::Port *port = nullptr;
    usbsim::DataPump *data = nullptr;
    HANDLE handle = INVALID_HANDLE_VALUE;
};

/* The started port opened with 8 data bits. */
void OpenPort(Setting &s, PDEVICE_OBJECT device)
{
    s.handle = testport::Open(device);
    if (s.handle == INVALID_HANDLE_VALUE)
        throw std::runtime_error("the port did not open");
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    GetCommState(s.handle, &dcb);
    dcb.ByteSize = 8;
    SetCommState(s.handle, &dcb);
}

/* The test port on a CDC modem in data mode. */
Setting StartModemPort()
{
    ntm::Boot();
    TestPortReset();
    usbsim::Start();
    usbsim::SetLogMode(usbsim::LogMode::Bounded);
    testport::Bind();
    auto modem = std::make_shared<usbsim::CdcAcmModem>();
    Setting s;
    s.data = &modem->Data();
    PDEVICE_OBJECT device = testport::Plug(modem, usbsim::Speed::High, &s.port);
    if (device == nullptr)
        throw std::runtime_error("the test port did not start");
    modem->SetDataMode(true);
    OpenPort(s, device);
    return s;
}

/* The qm71hsdp image on a device of the diagnostic-serial function alone. */
Setting StartDiagnosticPort()
{
    constexpr uint16_t kVendorId = 0x4D71, kProductId = 0x0B0A;
    ntm::Boot();
    usbsim::Start();
    usbsim::SetLogMode(usbsim::LogMode::Bounded);
    ntm::pnp::BindDriver(u"USB\\VID_4D71&PID_0B0A", "qm71hsdp");
    auto diag = std::make_shared<usbsim::DiagSerialFunction>();
    Setting s;
    s.data = &diag->Data();
    s.port = usbsim::Plug(usbsim::MakeSingleFunctionDevice(diag, kVendorId, kProductId, usbsim::Speed::High));
    PDEVICE_OBJECT pdo = s.port->Pdo();
    auto started = [pdo] {
        auto node = ntm::pnp::FindNode(pdo);
        return node && node->state == ntm::pnp::NodeState::Started;
    };
    if (!ntm::RunUntil(started, 10 * ntm::kSecond))
        throw std::runtime_error("the qm71hsdp port did not start");
    ntm::RunUntilIdle();
    OpenPort(s, IoGetAttachedDevice(pdo));
    return s;
}

void Stop(Setting &s)
{
    CloseHandle(s.handle);
    testport::Unplug(s.port);
    usbsim::Stop();
    ntm::Shutdown();
}

/* A thread that writes or reads Total bytes in chunks on the overlapped handle; *done at the end. */
void Transfer(HANDLE handle, bool write, std::vector<uint8_t> *data, bool *done)
{
    ntm::StartThread(write ? "writer" : "reader", [handle, write, data, done] {
        OVERLAPPED o{};
        o.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        size_t pos = 0;
        while (pos < data->size()) {
            DWORD length = (DWORD)std::min<size_t>(kChunk, data->size() - pos);
            DWORD n = 0;
            BOOL ok = write ? WriteFile(handle, data->data() + pos, length, &n, &o)
                            : ReadFile(handle, data->data() + pos, length, &n, &o);
            if (!ok && !GetOverlappedResult(handle, &o, &n, TRUE))
                break;
            pos += n;
        }
        CloseHandle(o.hEvent);
        *done = true;
    });
}

void Run(benchmark::State &state, Direction direction, Setting (*start)())
{
    Setting s = start();
    std::vector<uint8_t> out = usbsim::DataPump::Pattern(kTotal), in(kTotal);
    LONGLONG wire = 0;
    double real = 0;
    for (auto _ : state) {
        if (direction == Direction::Loopback)
            s.data->SetLoopback(usbsim::Terminate::ZeroLengthIfFull);   /* each write ends its burst */
        else if (direction == Direction::Out)
            s.data->SetSink(0, false);
        else
            s.data->SetSource(kTotal);
        bool wrote = direction == Direction::In, read = direction == Direction::Out;
        const LONGLONG start = ntm::Now();
        const auto t0 = std::chrono::steady_clock::now();
        if (!wrote)
            Transfer(s.handle, true, &out, &wrote);
        if (!read)
            Transfer(s.handle, false, &in, &read);
        if (!ntm::RunUntil([&] { return wrote && read; }, 600 * ntm::kSecond))
            throw std::runtime_error("the transfer did not finish");
        real += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        wire += ntm::Now() - start;
        if (direction == Direction::Loopback && in != out)
            throw std::runtime_error("the loopback changed the data");
    }
    const double wireSeconds = (double)wire / ntm::kSecond;
    const double mib = (double)(state.iterations() * kTotal) / kMiB;
    state.counters["real_ms_per_MiB"] = benchmark::Counter(real * 1000.0 / mib);
    state.counters["wire_ms_per_MiB"] = benchmark::Counter(wireSeconds * 1000.0 / mib);
    state.counters["wire_to_real"] = benchmark::Counter(real > 0 ? wireSeconds / real : 0);
    state.SetBytesProcessed((int64_t)(state.iterations() * kTotal));
    qm71bench::ReportPeakMemory(state);
    Stop(s);
}

void BM_PortLoopback16MiB(benchmark::State &state) { Run(state, Direction::Loopback, StartModemPort); }
void BM_PortWrite16MiBToSink(benchmark::State &state) { Run(state, Direction::Out, StartModemPort); }
void BM_PortRead16MiBFromSource(benchmark::State &state) { Run(state, Direction::In, StartModemPort); }
void BM_HsdpLoopback16MiB(benchmark::State &state) { Run(state, Direction::Loopback, StartDiagnosticPort); }
void BM_HsdpWrite16MiBToSink(benchmark::State &state) { Run(state, Direction::Out, StartDiagnosticPort); }
void BM_HsdpRead16MiBFromSource(benchmark::State &state) { Run(state, Direction::In, StartDiagnosticPort); }

BENCHMARK(BM_PortLoopback16MiB)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_PortWrite16MiBToSink)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_PortRead16MiBFromSource)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_HsdpLoopback16MiB)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_HsdpWrite16MiBToSink)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_HsdpRead16MiBFromSource)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
