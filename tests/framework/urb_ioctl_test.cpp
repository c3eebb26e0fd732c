/* Internal control codes, the port status and presence check, and the end of a receive stream. */
#include "framework_fixture.h"

#include <usbdlib.h>
#include <usbmodel/descriptors.h>

namespace fwtest {
namespace {

using UrbIoctlTest = FrameworkTest;
using usbsim::Bytes;
namespace desc = usbsim::desc;

constexpr ULONG kIrpTag = ntm::MakeTag("Irp ");
constexpr ULONG kStreamTag = ntm::MakeTag("smFW");

std::vector<usbsim::LogEntry> IoctlsOf(ULONG code)
{
    std::vector<usbsim::LogEntry> out;
    for (const usbsim::LogEntry &e : usbsim::Log()) {
        if (e.kind == usbsim::EntryKind::Ioctl && e.ioctl == code)
            out.push_back(e);
    }
    return out;
}

/* A port cycle goes down as it is given and comes back through the callback; after the removal
 * mark, or without pool, nothing goes down and the callback hears why. */
TEST_F(UrbIoctlTest, InternalControlCodesGoDownAsGiven)
{
    struct Case {
        const char *name;
        std::function<void(PDEVICE_OBJECT)> arrange;
        NTSTATUS status;
        bool sent;
    } cases[] = {
        {"sent", [](PDEVICE_OBJECT) {}, STATUS_SUCCESS, true},
        {"no pool for the request", [](PDEVICE_OBJECT) { ntm::FailPoolAllocation(1, kIrpTag); },
         STATUS_INSUFFICIENT_RESOURCES, false},
        {"the device is being removed", [this](PDEVICE_OBJECT d) { UnplugHoldingSurpriseRemoval(d); },
         STATUS_DEVICE_BUSY, false},
    };
    PDEVICE_OBJECT device = PlugStartedDevice(nullptr, {}, PlugOptions());
    ASSERT_NE(device, nullptr);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const size_t cycles = IoctlsOf(IOCTL_INTERNAL_USB_CYCLE_PORT).size();
        UrbOutcome outcome;
        c.arrange(device);
        NTSTATUS returned = AtPassive([&] {
            return ORVAUSB_SubmitInternalIoctl(device, IOCTL_INTERNAL_USB_CYCLE_PORT, nullptr, RecordUrbOutcome,
                                               &outcome);
        });
        ntm::ClearPoolFailures();
        ASSERT_TRUE(ntm::RunUntil([&] { return outcome.calls > 0; }, ntm::kSecond));
        ntm::RunUntilIdle();
        EXPECT_EQ(outcome.calls, 1);
        EXPECT_EQ(outcome.status, c.status);
        EXPECT_EQ(outcome.completed, c.sent ? TRUE : FALSE);
        if (!c.sent) {
            EXPECT_EQ(returned, c.status);
        }
        EXPECT_EQ(IoctlsOf(IOCTL_INTERNAL_USB_CYCLE_PORT).size(), cycles + (c.sent ? 1 : 0));
    }
}

/* The port status word of a plugged device, and of one that was pulled out; the presence check
 * reports a pulled-out device gone once. */
TEST_F(UrbIoctlTest, PortStatusAndThePresenceCheck)
{
    PDEVICE_OBJECT device = PlugStartedDevice();
    ASSERT_NE(device, nullptr);
    ULONG bits = 0;
    EXPECT_EQ(AtPassive([&] { return ORVAUSB_GetPortStatus(device, &bits); }), STATUS_SUCCESS);
    EXPECT_EQ(bits, PortOf(device)->PortStatus());
    EXPECT_EQ(bits & (USBD_PORT_ENABLED | USBD_PORT_CONNECTED), (ULONG)(USBD_PORT_ENABLED | USBD_PORT_CONNECTED));
    EXPECT_EQ(IoctlsOf(IOCTL_INTERNAL_USB_GET_PORT_STATUS).size(), 1u);

    static int s_gone;
    s_gone = 0;
    FdoExtension *fdo = Fdo(device);
    fdo->DeviceGoneRoutine = [](FdoExtension *) { s_gone++; };
    ntm::RunAtIrql(DISPATCH_LEVEL, [&] { ORVAUSB_ArmPassiveTimer(&fdo->WatchdogTimer, 100, TRUE); });
    ntm::AdvanceTime(ntm::kSecond);
    EXPECT_EQ(s_gone, 0) << "a connected device is present";

    usbsim::SurpriseUnplug(PortOf(device));
    ntm::AdvanceTime(ntm::kSecond);
    EXPECT_EQ(s_gone, 1) << "reported once, however often it is checked";
    EXPECT_TRUE(fdo->DeviceGoneReported);
    NTSTATUS status = AtPassive([&] { return ORVAUSB_GetPortStatus(device, &bits); });
    EXPECT_TRUE(!NT_SUCCESS(status) || (bits & USBD_PORT_CONNECTED) == 0);
}

/* A test-built receive stream: one bulk IN transfer outstanding on its pipe. */
struct StreamSetup {
    RxBulkStream *stream = nullptr;
    USBD_PIPE_INFORMATION pipe{};
    URB transfer{};
    UCHAR data[64] = {};
    UrbOutcome outcome;
};

VOID TransferDone(PDEVICE_OBJECT device, PURB urb, PVOID context, PIO_STATUS_BLOCK ioStatus, BOOLEAN completed)
{
    auto *setup = static_cast<StreamSetup *>(context);
    RecordUrbOutcome(device, urb, &setup->outcome, ioStatus, completed);
    setup->stream->Outstanding--;
    if (setup->stream->Outstanding == 0)
        KeSetEvent(&setup->stream->IdleEvent, IO_NO_INCREMENT, FALSE);
}

PVOID StreamBlock(size_t size)
{
    PVOID p = ExAllocatePoolWithTag(NonPagedPool, size, kStreamTag);
    RtlZeroMemory(p, size);
    return p;
}

RxBulkStream *BuildStream(PDEVICE_OBJECT device, PUSBD_PIPE_INFORMATION pipe, int slots)
{
    auto *stream = static_cast<RxBulkStream *>(StreamBlock(sizeof(RxBulkStream)));
    stream->DeviceObject = device;
    stream->Pipe = pipe;
    stream->Buffers[0] = StreamBlock(512);
    stream->Buffers[1] = StreamBlock(64);
    stream->Irp = IoAllocateIrp((CCHAR)(FdoOf(device)->LowerDevice->StackSize + 1), FALSE);
    stream->PipeUrb = static_cast<PURB>(StreamBlock(sizeof(URB)));
    KeInitializeEvent(&stream->IdleEvent, NotificationEvent, TRUE);
    KeInitializeEvent(&stream->AbortDoneEvent, NotificationEvent, FALSE);
    KeInitializeEvent(&stream->ShutdownEvent, NotificationEvent, TRUE);
    stream->Running = TRUE;
    stream->ShutdownFlag = TRUE;
    stream->SlotCount = (USHORT)slots;
    for (int i = 0; i < slots; i++) {
        auto *slot = static_cast<RxBulkSlot *>(StreamBlock(sizeof(RxBulkSlot)));
        for (PVOID &b : slot->Buffers)
            b = StreamBlock(64);
        stream->Slots[i] = slot;
    }
    return stream;
}

/* The stream's end: its pipe is aborted (again every 200 ms while the lower device answers busy)
 * with the abort's own completion routine, its outstanding transfer ends, and the stream goes
 * with everything it holds. A missing stream
 * or one of another device is refused and nothing is freed. */
TEST_F(UrbIoctlTest, AbortingAStreamsPipeAndFreeingIt)
{
    auto device = std::make_shared<usbsim::Device>();
    device->AddConfiguration(desc::Config().Interface(0, 0, 0xFF, 0, 0).Endpoint(0x81, desc::kBulk, 64).Build());
    PlugOptions options{true, device, nullptr, nullptr, nullptr};
    PDEVICE_OBJECT fdoDevice = PlugStartedDevice(nullptr, {}, options);
    ASSERT_NE(fdoDevice, nullptr);
    /* What each abort request carries for its way back, as the device below sees it. */
    std::vector<std::pair<PIO_COMPLETION_ROUTINE, PVOID>> abortCompletions;
    qm71test::ScriptedDevice *below = Lower(fdoDevice);
    below->handlers[IRP_MJ_INTERNAL_DEVICE_CONTROL] = [&abortCompletions, below](PDEVICE_OBJECT, PIRP irp) {
        PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
        auto *urb = static_cast<PURB>(stack->Parameters.Others.Argument1);
        if (stack->Parameters.DeviceIoControl.IoControlCode == IOCTL_INTERNAL_USB_SUBMIT_URB &&
            urb->UrbHeader.Function == URB_FUNCTION_ABORT_PIPE)
            abortCompletions.emplace_back(stack->CompletionRoutine, stack->Context);
        return qm71test::PassDown(below, irp);
    };
    PDEVICE_OBJECT other = PlugStartedDevice();
    ASSERT_NE(other, nullptr);

    /* Select the configuration to get the pipe. */
    Bytes configuration = device->ConfigurationDescriptor(0);
    const size_t size = FIELD_OFFSET(struct _URB_SELECT_CONFIGURATION, Interface) + sizeof(USBD_INTERFACE_INFORMATION);
    std::vector<ULONGLONG> space(size / sizeof(ULONGLONG) + 1, 0);
    auto *select = reinterpret_cast<PURB>(space.data());
    UsbBuildSelectConfigurationRequest(select, size, reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(configuration.data()));
    select->UrbSelectConfiguration.Interface.Length = sizeof(USBD_INTERFACE_INFORMATION);
    select->UrbSelectConfiguration.Interface.NumberOfPipes = 1;
    select->UrbSelectConfiguration.Interface.Pipes[0].MaximumTransferSize = 4096;
    ASSERT_EQ(AtPassive([&] { return ORVAUSB_CallUSBD(fdoDevice, select); }), STATUS_SUCCESS);

    StreamSetup s;
    s.pipe = select->UrbSelectConfiguration.Interface.Pipes[0];
    s.pipe.PipeFlags = USBD_PF_SHORT_PACKET_OPT;
    ASSERT_EQ(s.pipe.EndpointAddress, 0x81);

    /* Refused: no stream, and a stream that belongs to another device. */
    EXPECT_EQ(AtPassive([&] { return ORVAUSB_AbortPipeAndFreeStream(fdoDevice, nullptr); }), STATUS_INVALID_PARAMETER);
    RxBulkStream *foreign = BuildStream(other, &s.pipe, 1);
    const size_t blocks = ntm::PoolBlocksInUse(kStreamTag);
    EXPECT_EQ(AtPassive([&] { return ORVAUSB_AbortPipeAndFreeStream(fdoDevice, foreign); }), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(ntm::PoolBlocksInUse(kStreamTag), blocks) << "nothing freed";
    EXPECT_EQ(AtPassive([&] { return ORVAUSB_AbortPipeAndFreeStream(other, foreign); }), STATUS_SUCCESS)
        << "an idle stream is freed without an abort";
    EXPECT_TRUE(usbsim::UrbsOf(URB_FUNCTION_ABORT_PIPE).empty());
    EXPECT_EQ(ntm::PoolBlocksInUse(kStreamTag), 0u);

    /* One transfer outstanding; the pipe answers busy twice. */
    s.stream = BuildStream(fdoDevice, &s.pipe, 3);
    UsbBuildInterruptOrBulkTransferRequest(&s.transfer, sizeof(struct _URB_BULK_OR_INTERRUPT_TRANSFER),
                                           s.pipe.PipeHandle, s.data, nullptr, sizeof s.data,
                                           USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK, nullptr);
    s.stream->Outstanding = 1;
    KeClearEvent(&s.stream->IdleEvent);
    AtPassive([&] {
        ORVAUSB_SubmitUrb(fdoDevice, &s.transfer, TransferDone, &s, 0, nullptr);
        return STATUS_SUCCESS;
    });
    usbsim::Rule busy;
    busy.match = usbsim::Match::Urb(URB_FUNCTION_ABORT_PIPE);
    busy.count = 2;
    busy.fault = usbsim::Fault::Fail(STATUS_DEVICE_BUSY, USBD_STATUS_ERROR_BUSY);
    busy.completion = usbsim::Completion::Inline;
    PortOf(fdoDevice)->AddRule(busy);

    EXPECT_EQ(AtPassive([&] { return ORVAUSB_AbortPipeAndFreeStream(fdoDevice, s.stream); }), STATUS_SUCCESS);
    std::vector<usbsim::LogEntry> aborts = usbsim::UrbsOf(URB_FUNCTION_ABORT_PIPE);
    ASSERT_EQ(aborts.size(), 3u);
    for (size_t i = 0; i < aborts.size(); i++) {
        EXPECT_EQ(aborts[i].urbLength, sizeof(struct _URB_PIPE_REQUEST));
        EXPECT_EQ(aborts[i].pipeHandle, s.pipe.PipeHandle);
        if (i > 0) {
            EXPECT_GE(aborts[i].time - aborts[i - 1].time, 200 * ntm::kMillisecond);
        }
    }
    EXPECT_EQ(aborts[2].status, STATUS_SUCCESS);
    ASSERT_EQ(abortCompletions.size(), 3u);
    for (const auto &completion : abortCompletions) {
        EXPECT_EQ(completion.first, ORVAUSB_AbortPipeCompletion) << "the abort's own completion routine";
        EXPECT_EQ(completion.second, s.stream);
    }
    EXPECT_EQ(s.outcome.calls, 1);
    EXPECT_EQ(s.outcome.status, STATUS_CANCELLED) << "the outstanding transfer ends with the abort";
    EXPECT_EQ(ntm::PoolBlocksInUse(kStreamTag), 0u) << "the stream, its buffers, slots and URB are freed";
    EXPECT_EQ(s.pipe.PipeFlags, 0u);
}

}  // namespace
}  // namespace fwtest
