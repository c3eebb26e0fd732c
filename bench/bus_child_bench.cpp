/*
 * The bus driver's child filter on the data path: 1 MiB of bulk OUT transfers (64 KiB URBs, one
 * at a time) to the default handset's modem, sent through the modem's child and sent straight
 * to the hub PDO, both in one run, the modem's sink keeping no data and the hub its bounded log.
 * Reported: real time per MiB each way and the ratio of the child's to the hub's (what the
 * filter costs on top of the stack below it).
 */
#include <benchmark/benchmark.h>

#include "bench_memory.h"

#include <bus.h>
#include <ntmodel/model.h>
#include <ntmodel/pnp.h>
#include <usbdlib.h>
#include <usbmodel/handset.h>
#include <usbmodel/usbsim.h>

#include <chrono>
#include <stdexcept>
#include <vector>

namespace {

constexpr size_t kMiB = 1 << 20;
constexpr ULONG kChunk = 64 * 1024;

/* Sends one URB to Target as the driver above would and runs the model until it completes. */
NTSTATUS SendUrb(PDEVICE_OBJECT target, PURB urb)
{
    KEVENT event;
    IO_STATUS_BLOCK iosb{};
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    PIRP irp = IoBuildDeviceIoControlRequest(IOCTL_INTERNAL_USB_SUBMIT_URB, target, nullptr, 0, nullptr, 0, TRUE,
                                             &event, &iosb);
    if (irp == nullptr)
        throw std::runtime_error("no request");
    IoGetNextIrpStackLocation(irp)->Parameters.Others.Argument1 = urb;
    IoCallDriver(target, irp);
    if (!ntm::RunUntil([&] { return KeReadStateEvent(&event) != 0; }, 60 * ntm::kSecond))
        throw std::runtime_error("a request did not complete");
    return iosb.Status;
}

struct Setting {
    usbsim::Port *port = nullptr;
    PDEVICE_OBJECT modem = nullptr;
    USBD_PIPE_HANDLE out = nullptr;
};

/* qm71bus on the handset; the modem's configuration selected through its child. */
Setting Start()
{
    ntm::Boot();
    usbsim::Start();
    usbsim::SetLogMode(usbsim::LogMode::Bounded);
    ntm::pnp::BindDriver(u"USB\\VID_4D71&PID_0701", "qm71bus", ORVACDCBUS_DriverEntry);
    Setting s;
    s.port = usbsim::PlugHandset();
    PDEVICE_OBJECT pdo = s.port->Pdo();
    ntm::RunUntil([pdo] {
        auto node = ntm::pnp::FindNode(pdo);
        return node && node->state == ntm::pnp::NodeState::Started;
    }, 10 * ntm::kSecond);
    ntm::RunUntil([] { return ntm::pnp::Idle(); }, 10 * ntm::kSecond);
    BusExtension *bus = BusOf(pdo->AttachedDevice);
    FdoExtension *fdo = FdoOf(pdo->AttachedDevice);
    if (bus == nullptr || bus->FunctionList == nullptr)
        throw std::runtime_error("the bus device did not start");
    s.modem = bus->FunctionList->FirstChild->ChildDevice;

    /* Both interfaces of the modem, as its driver would select them. */
    const size_t size = FIELD_OFFSET(struct _URB_SELECT_CONFIGURATION, Interface) + GET_USBD_INTERFACE_SIZE(1) +
                        GET_USBD_INTERFACE_SIZE(2);
    std::vector<uint8_t> bytes(size, 0);
    auto *urb = reinterpret_cast<PURB>(bytes.data());
    urb->UrbHeader.Length = (USHORT)size;
    urb->UrbHeader.Function = URB_FUNCTION_SELECT_CONFIGURATION;
    urb->UrbSelectConfiguration.ConfigurationDescriptor = fdo->Tree->SelectedConfiguration->Descriptor;
    PUSBD_INTERFACE_INFORMATION entry = &urb->UrbSelectConfiguration.Interface;
    entry->Length = (USHORT)GET_USBD_INTERFACE_SIZE(1);
    entry->InterfaceNumber = 0;
    entry->NumberOfPipes = 1;
    entry = reinterpret_cast<PUSBD_INTERFACE_INFORMATION>(reinterpret_cast<uint8_t *>(entry) + entry->Length);
    entry->Length = (USHORT)GET_USBD_INTERFACE_SIZE(2);
    entry->InterfaceNumber = 1;
    entry->NumberOfPipes = 2;
    if (SendUrb(s.modem, urb) != STATUS_SUCCESS)
        throw std::runtime_error("the modem's selection failed");
    for (ULONG p = 0; p < entry->NumberOfPipes; p++) {
        if (!USB_ENDPOINT_DIRECTION_IN(entry->Pipes[p].EndpointAddress))
            s.out = entry->Pipes[p].PipeHandle;
    }
    usbsim::CdcAcmModem &modem = static_cast<usbsim::Handset &>(s.port->Dev()).Modem();
    modem.SetDataMode(true);
    modem.Data().SetSink(0, false);
    return s;
}

void Stop(Setting &s)
{
    usbsim::Unplug(s.port);
    usbsim::Stop();
    ntm::Shutdown();
}

/* 1 MiB in bulk OUT URBs to Target; the real time it took in seconds. */
double Write(PDEVICE_OBJECT target, USBD_PIPE_HANDLE pipe, std::vector<uint8_t> &data)
{
    const auto t0 = std::chrono::steady_clock::now();
    for (size_t pos = 0; pos < data.size(); pos += kChunk) {
        struct _URB_BULK_OR_INTERRUPT_TRANSFER urb {};
        urb.Hdr.Length = sizeof urb;
        urb.Hdr.Function = URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER;
        urb.PipeHandle = pipe;
        urb.TransferFlags = USBD_TRANSFER_DIRECTION_OUT;
        urb.TransferBuffer = data.data() + pos;
        urb.TransferBufferLength = kChunk;
        if (SendUrb(target, reinterpret_cast<PURB>(&urb)) != STATUS_SUCCESS)
            throw std::runtime_error("a bulk transfer failed");
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void BM_ChildFilterBulk1MiB(benchmark::State &state)
{
    Setting s = Start();
    std::vector<uint8_t> data(kMiB, 0x5A);
    double child = 0, hub = 0;
    for (auto _ : state) {
        child += Write(s.modem, s.out, data);
        hub += Write(s.port->Pdo(), s.out, data);
    }
    const double mib = (double)state.iterations();
    state.counters["child_ms_per_MiB"] = benchmark::Counter(child * 1000.0 / mib);
    state.counters["hub_ms_per_MiB"] = benchmark::Counter(hub * 1000.0 / mib);
    state.counters["child_to_hub"] = benchmark::Counter(hub > 0 ? child / hub : 0);
    state.SetBytesProcessed((int64_t)(state.iterations() * 2 * kMiB));
    qm71bench::ReportPeakMemory(state);
    Stop(s);
}

BENCHMARK(BM_ChildFilterBulk1MiB)->Unit(benchmark::kMillisecond)->Iterations(200);

}  // namespace

BENCHMARK_MAIN();
