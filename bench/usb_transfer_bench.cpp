/*
 * What the USB model costs in real time: one bulk transfer through a driver above the
 * hub PDO (allocate the IRP, send it, complete it at its bus time, free it), by transfer
 * size, and a mebibyte moved through the modem's loopback. Virtual time is free; this is
 * the host CPU the model spends. OUT and IN are timed alike, the device's side included
 * (the sink taking the data, the device queuing it); the hub keeps a bounded log and the
 * sink only counts, so memory stays flat however long a benchmark runs.
 */
#include <benchmark/benchmark.h>

#include "bench_memory.h"

#include <ntmodel/model.h>
#include <ntmodel/pnp.h>
#include <usbmodel/handset.h>
#include <usbmodel/usbsim.h>

#include <usbdlib.h>
#include <usbioctl.h>

#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace {

/* A minimal function driver above the handset's PDO: passes everything down and sends
 * the benchmark's transfers from its device object. */
struct BenchClient {
    PDEVICE_OBJECT self = nullptr;
    PDEVICE_OBJECT lower = nullptr;
};
// The driver's only state: the dispatch routine, Send and Session all reach the stack through it,
// so it holds one device at a time. BenchAddDevice fills it and the remove request resets it.
BenchClient g_client;

// Forwards each request without a completion routine, reusing its own stack location so the driver
// below sees the same parameters.
NTSTATUS BenchDispatch(PDEVICE_OBJECT device, PIRP irp)
{
    PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(irp);
    if (sp->MajorFunction == IRP_MJ_POWER) {
        // Has to come before the skip, while this driver's stack location is still the current
        // one.
        PoStartNextPowerIrp(irp);
        IoSkipCurrentIrpStackLocation(irp);
        return PoCallDriver(g_client.lower, irp);
    }
    // Both values are copied now because the request may already be completed, and its stack
    // location gone, when IoCallDriver returns.
    bool pnp = sp->MajorFunction == IRP_MJ_PNP;
    UCHAR minor = sp->MinorFunction;
    // For these three, a function driver sets success before passing the request down; other PnP
    // requests keep the status they came with.
    if (pnp && (minor == IRP_MN_START_DEVICE || minor == IRP_MN_SURPRISE_REMOVAL || minor == IRP_MN_REMOVE_DEVICE))
        irp->IoStatus.Status = STATUS_SUCCESS;
    IoSkipCurrentIrpStackLocation(irp);
    NTSTATUS status = IoCallDriver(g_client.lower, irp);
    // Removal goes down first, since the lower device is needed for the call; then detach, then
    // delete. Clearing g_client afterwards lets the next Session tell from a null lower whether
    // its own device was added.
    if (pnp && minor == IRP_MN_REMOVE_DEVICE) {
        IoDetachDevice(g_client.lower);
        IoDeleteDevice(device);
        g_client = BenchClient();
    }
    return status;
}

NTSTATUS BenchAddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo)
{
    NTSTATUS status = IoCreateDevice(driver, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &g_client.self);
    if (!NT_SUCCESS(status))
        return status;
    g_client.lower = IoAttachDeviceToDeviceStack(g_client.self, pdo);
    g_client.self->Flags |= DO_POWER_PAGABLE;
    // Done last, once the device is attached: an AddDevice routine must clear this flag itself.
    g_client.self->Flags &= ~DO_DEVICE_INITIALIZING;
    return STATUS_SUCCESS;
}

NTSTATUS BenchEntry(PDRIVER_OBJECT driver, PUNICODE_STRING)
{
    for (auto &f : driver->MajorFunction)
        f = BenchDispatch;
    driver->DriverExtension->AddDevice = BenchAddDevice;
    return STATUS_SUCCESS;
}

// One reusable request slot. The IRP points at urb and the completion routine at the whole struct,
// so a Transfer must stay in place from Send until Finish. A null irp marks a slot with nothing
// outstanding.
struct Transfer {
    URB urb{};
    PIRP irp = nullptr;
    bool done = false;
    NTSTATUS status = STATUS_PENDING;
};

// Records the result and stops completion there, so the IRP stays with this program, which
// allocated it, and Finish can free it. The device argument goes unused; the slot arrives as
// context.
NTSTATUS TransferDone(PDEVICE_OBJECT, PIRP irp, PVOID context)
{
    auto *t = static_cast<Transfer *>(context);
    t->done = true;
    t->status = irp->IoStatus.Status;
    return STATUS_MORE_PROCESSING_REQUIRED;
}

void Send(Transfer &t)
{
    // Cleared before the call because the request may complete inside IoCallDriver; clearing it
    // later would lose that completion.
    t.done = false;
    // The lower device's stack size is enough, because the IRP starts at that device and this
    // driver takes no location of its own.
    t.irp = IoAllocateIrp(g_client.lower->StackSize, FALSE);
    PIO_STACK_LOCATION sp = IoGetNextIrpStackLocation(t.irp);
    sp->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    sp->Parameters.Others.Argument1 = &t.urb;
    sp->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
    IoSetCompletionRoutine(t.irp, TransferDone, &t, TRUE, TRUE, TRUE);
    IoCallDriver(g_client.lower, t.irp);
}

// Runs the model only if the transfer is still pending, checks its status, then frees the IRP and
// marks the slot empty. Each successful Send needs one Finish before the slot is used again.
void Finish(Transfer &t)
{
    if (!t.done && !ntm::RunUntil([&t] { return t.done; }))
        throw std::runtime_error("a transfer did not complete");
    if (t.status != STATUS_SUCCESS)
        throw std::runtime_error("a transfer failed");
    IoFreeIrp(t.irp);
    t.irp = nullptr;
}

void Bulk(Transfer &t, USBD_PIPE_HANDLE pipe, PVOID buffer, ULONG length, bool in)
{
    // A reused slot still holds the previous transfer's results, so the URB is rebuilt from zero.
    t.urb = URB();
    // A zero flag value means OUT. For IN, the short-transfer flag lets a read that ends with
    // fewer bytes than asked succeed; the count is then in TransferBufferLength.
    UsbBuildInterruptOrBulkTransferRequest(&t.urb, sizeof(struct _URB_BULK_OR_INTERRUPT_TRANSFER), pipe, buffer,
                                           nullptr, length, in ? USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK : 0,
                                           nullptr);
    Send(t);
}

/* A booted model with the handset plugged, enumerated and configured; its data pipes. */
class Session {
public:
    Session()
    {
        ntm::Boot();
        // The driver must be bound before the plug, so that enumeration finds it and calls
        // BenchAddDevice while the model runs until idle.
        ntm::pnp::BindDriver(u"USB\\VID_4D71&PID_0701", "benchclient", BenchEntry);
        usbsim::SetLogMode(usbsim::LogMode::Bounded);
        handset_ = usbsim::MakeHandset();
        usbsim::Plug(handset_);
        ntm::RunUntilIdle();
        if (g_client.lower == nullptr)
            throw std::runtime_error("the handset was not enumerated");
        Select();
    }
    ~Session()
    {
        usbsim::Stop();
        std::vector<std::string> left = ntm::Shutdown();
        if (!left.empty())
            fprintf(stderr, "left at shutdown: %s\n", left.front().c_str());
    }
    usbsim::Handset &Handset() { return *handset_; }
    USBD_PIPE_HANDLE Pipe(uint8_t endpoint) const
    {
        for (const auto &p : pipes_) {
            if (p.first == endpoint)
                return p.second;
        }
        throw std::runtime_error("no such pipe");
    }

private:
    // Builds a select-configuration request from the handset's own descriptors, sends it and keeps
    // the pipe handles that come back in the same buffer. The zeroed buffer leaves every alternate
    // setting number 0.
    void Select()
    {
        usbsim::Bytes cfg = handset_->ConfigurationDescriptor(0);
        std::vector<uint8_t> urb(1024, 0);
        /* One setting 0 per interface, each with its endpoints. */
        size_t size = offsetof(struct _URB_SELECT_CONFIGURATION, Interface);
        struct Setting {
            uint8_t number, pipes;
        };
        std::vector<Setting> settings;
        // Starts behind the configuration descriptor and steps by each descriptor's length byte.
        // With a 9-byte configuration descriptor, the interface at 9 has its type at 10, number at
        // 11, alternate setting at 12 and endpoint count at 13.
        for (size_t pos = cfg[0]; pos + 2 <= cfg.size(); pos += cfg[pos]) {
            if (cfg[pos + 1] == USB_INTERFACE_DESCRIPTOR_TYPE && cfg[pos + 3] == 0)
                settings.push_back(Setting{cfg[pos + 2], cfg[pos + 4]});
        }
        auto *u = reinterpret_cast<PURB>(urb.data());
        PUCHAR cursor = reinterpret_cast<PUCHAR>(&u->UrbSelectConfiguration.Interface);
        for (const Setting &s : settings) {
            auto *info = reinterpret_cast<PUSBD_INTERFACE_INFORMATION>(cursor);
            info->Length = (USHORT)GET_USBD_INTERFACE_SIZE(s.pipes);
            info->InterfaceNumber = s.number;
            info->NumberOfPipes = s.pipes;
            for (uint8_t p = 0; p < s.pipes; p++)
                info->Pipes[p].MaximumTransferSize = USBD_DEFAULT_MAXIMUM_TRANSFER_SIZE;
            // Entries vary in size with their pipe count and lie back to back, so Length is also
            // the step to the next one.
            cursor += info->Length;
            size += info->Length;
        }
        UsbBuildSelectConfigurationRequest(u, size, reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(cfg.data()));
        // Send submits a slot's own urb, but this request lives in the byte buffer, so the IRP is
        // built by hand. The slot only carries the completion state for TransferDone and Finish.
        auto t = std::make_unique<Transfer>();
        t->urb = URB();
        PIRP irp = IoAllocateIrp(g_client.lower->StackSize, FALSE);
        PIO_STACK_LOCATION sp = IoGetNextIrpStackLocation(irp);
        sp->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
        sp->Parameters.Others.Argument1 = u;
        sp->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
        IoSetCompletionRoutine(irp, TransferDone, t.get(), TRUE, TRUE, TRUE);
        t->irp = irp;
        IoCallDriver(g_client.lower, irp);
        Finish(*t);
        cursor = reinterpret_cast<PUCHAR>(&u->UrbSelectConfiguration.Interface);
        for (size_t i = 0; i < settings.size(); i++) {
            auto *info = reinterpret_cast<PUSBD_INTERFACE_INFORMATION>(cursor);
            // Keyed by endpoint address, which includes the direction bit, so an IN and an OUT
            // endpoint of the same number stay distinct for Pipe.
            for (ULONG p = 0; p < info->NumberOfPipes; p++)
                pipes_.emplace_back(info->Pipes[p].EndpointAddress, info->Pipes[p].PipeHandle);
            cursor += info->Length;
        }
    }

    std::shared_ptr<usbsim::Handset> handset_;
    std::vector<std::pair<uint8_t, USBD_PIPE_HANDLE>> pipes_;
};

/* One bulk OUT transfer of range(0) bytes to a sink, sent and completed at its bus time. */
void BM_BulkOutTransfer(benchmark::State &state)
{
    // Booting and configuring happen before the loop, so they are not timed.
    Session session;
    usbsim::DiagSerialFunction &diag = session.Handset().Diag();
    diag.Data().SetSink(0, false);
    USBD_PIPE_HANDLE out = session.Pipe(diag.DataOut());
    std::vector<uint8_t> buffer((size_t)state.range(0), 0x5A);
    Transfer t;
    for (auto _ : state) {
        Bulk(t, out, buffer.data(), (ULONG)buffer.size(), false);
        Finish(t);
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * state.range(0));
    qm71bench::ReportPeakMemory(state);
}
BENCHMARK(BM_BulkOutTransfer)->Arg(64)->Arg(4096)->Arg(65536)->Unit(benchmark::kMicrosecond);

/* One bulk IN transfer of range(0) bytes from a source that offers them just before. */
void BM_BulkInTransfer(benchmark::State &state)
{
    Session session;
    usbsim::DiagSerialFunction &diag = session.Handset().Diag();
    USBD_PIPE_HANDLE in = session.Pipe(diag.DataIn());
    std::vector<uint8_t> buffer((size_t)state.range(0));
    const usbsim::Bytes offered(buffer.size(), 0x33);
    Transfer t;
    for (auto _ : state) {
        // Offered anew each time because the transfer takes what the source has; the offer is
        // exactly as long as the buffer.
        diag.Data().SetSource(offered, usbsim::Terminate::None);
        Bulk(t, in, buffer.data(), (ULONG)buffer.size(), true);
        Finish(t);
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * state.range(0));
    qm71bench::ReportPeakMemory(state);
}
BENCHMARK(BM_BulkInTransfer)->Arg(64)->Arg(4096)->Arg(65536)->Unit(benchmark::kMicrosecond);

/* A mebibyte out and back through the modem's loopback, in 4 KiB transfers, two of each
 * direction outstanding. */
void BM_LoopbackMebibyte(benchmark::State &state)
{
    Session session;
    usbsim::CdcAcmModem &modem = session.Handset().Modem();
    modem.SetDataMode(true);
    USBD_PIPE_HANDLE in = session.Pipe(modem.DataIn());
    USBD_PIPE_HANDLE out = session.Pipe(modem.DataOut());
    // The total must be a multiple of the chunk, as whole chunks are always posted: here 256
    // transfers each way.
    const size_t total = 1 << 20, chunk = 4096;
    std::vector<uint8_t> source = usbsim::DataPump::Pattern(total);
    std::vector<uint8_t> sink(total);
    for (auto _ : state) {
        Transfer writes[2], reads[2];
        size_t sent = 0, received = 0;
        for (int i = 0; i < 2; i++) {
            Bulk(writes[i], out, &source[sent], chunk, false);
            sent += chunk;
            Bulk(reads[i], in, &sink[received + i * chunk], chunk, true);
        }
        // Counts bytes asked for, while received counts bytes that arrived. The first two reads
        // cover offsets 0 and 4096, so the next goes to 8192.
        size_t readsPosted = 2 * chunk;
        int w = 0, r = 0;
        while (received < total) {
            // r alternates between the slots, so this waits for the oldest read and its slot takes
            // the next offset.
            Finish(reads[r]);
            received += reads[r].urb.UrbBulkOrInterruptTransfer.TransferBufferLength;
            if (readsPosted < total) {
                Bulk(reads[r], in, &sink[readsPosted], chunk, true);
                readsPosted += chunk;
            }
            r ^= 1;
            // Writes are only polled here; the wait is on reads. w moves on only after a write was
            // finished, so it stays on the oldest. A null irp means that slot had nothing left to
            // send.
            if (writes[w].irp != nullptr && writes[w].done) {
                Finish(writes[w]);
                if (sent < total) {
                    Bulk(writes[w], out, &source[sent], chunk, false);
                    sent += chunk;
                }
                w ^= 1;
            }
        }
        // The last reads can finish before their writes are collected, and the slots go out of
        // scope with this iteration, so the outstanding writes are finished here.
        for (Transfer &t : writes) {
            if (t.irp != nullptr)
                Finish(t);
        }
        if (memcmp(sink.data(), source.data(), total) != 0)
            state.SkipWithError("the loopback data differs");
    }
    // Each mebibyte is counted once, although it crosses the bus twice.
    state.SetBytesProcessed(state.iterations() * (int64_t)total);
    qm71bench::ReportPeakMemory(state);
}
BENCHMARK(BM_LoopbackMebibyte)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
