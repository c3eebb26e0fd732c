/*
 * A whole session on each plain port as an application has it, from the start to the close: the
 * line settings, the control lines, breaks, a wait for an event, purges and data both ways stay
 * local and on the data pipes (no class or vendor request, no read of an interrupt endpoint), CTS
 * and DSR stay on from the start until the device is pulled out; and a mebibyte each way arrives
 * intact at full and at high speed.
 */
#include "builds_fixture.h"

#include "usb_driver_test.h"

namespace buildtest {
namespace {

using ExchangeTest = BuildsTest;

/* The transfers on interrupt IN endpoints the device's descriptors name, other than Data. */
size_t InterruptInReads(const BuiltPort *p)
{
    size_t n = 0;
    for (const usbsim::LogEntry &e : p->Log()) {
        if (e.kind != usbsim::EntryKind::Urb || e.function != URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER ||
            !(e.endpoint & 0x80) || e.endpoint == p->DataIn())
            continue;
        n++;
    }
    return n;
}

TEST_F(ExchangeTest, AWholeSessionSendsNoClassRequestAndReadsNoNotification)
{
    for (Build build : {Build::Obex, Build::Hsdp}) {
        SCOPED_TRACE(ServiceOf(build));
        BuildPlug plug;
        plug.build = build;
        plug.obex.notification = true;
        BuiltPort *p = Plug(plug);
        ASSERT_TRUE(p->Started());
        EXPECT_EQ(p->Port()->ReportedModemStatus & 0x30, 0x30u) << "CTS and DSR from the start";
        HANDLE h = Open(p);
        ASSERT_NE(h, INVALID_HANDLE_VALUE);

        DCB dcb{};
        dcb.DCBlength = sizeof dcb;
        ASSERT_TRUE(GetCommState(h, &dcb));
        dcb.BaudRate = 921600;
        dcb.ByteSize = 8;
        dcb.Parity = NOPARITY;
        dcb.StopBits = ONESTOPBIT;
        dcb.fOutxCtsFlow = TRUE;
        dcb.fRtsControl = RTS_CONTROL_HANDSHAKE;
        dcb.fDtrControl = DTR_CONTROL_ENABLE;
        EXPECT_TRUE(SetCommState(h, &dcb));
        dcb.fRtsControl = RTS_CONTROL_ENABLE;
        EXPECT_TRUE(SetCommState(h, &dcb));
        for (DWORD f : {CLRDTR, SETDTR, CLRRTS, SETRTS, SETXOFF, SETXON})
            EXPECT_TRUE(EscapeCommFunction(h, f)) << f;
        EXPECT_TRUE(SetCommBreak(h));
        EXPECT_TRUE(ClearCommBreak(h));
        DWORD lines = 0;
        EXPECT_TRUE(GetCommModemStatus(h, &lines));
        EXPECT_EQ(lines & 0xF0, (DWORD)(MS_CTS_ON | MS_DSR_ON));
        EXPECT_EQ(lines, 0x33u) << "DTR and RTS come back in the change bits' place";

        EXPECT_TRUE(SetCommMask(h, EV_RXCHAR));
        OVERLAPPED overlapped{};
        DWORD events = 0;
        EXPECT_FALSE(WaitCommEvent(h, &events, &overlapped));
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_IO_PENDING);
        const usbsim::Bytes in = {'r', 'x', '\r', '\n'};
        p->Dev().Send(p->DataIn(), in, usbsim::Terminate::None);
        DWORD done = 0;
        EXPECT_TRUE(GetOverlappedResult(h, &overlapped, &done, TRUE));
        EXPECT_EQ(events, (DWORD)EV_RXCHAR);
        EXPECT_TRUE(PurgeComm(h, PURGE_RXCLEAR | PURGE_TXCLEAR | PURGE_RXABORT | PURGE_TXABORT));
        COMSTAT stat{};
        DWORD errors = 0;
        EXPECT_TRUE(ClearCommError(h, &errors, &stat));
        EXPECT_EQ(stat.cbInQue, 0u) << "purged";

        p->Data().SetSink();
        const usbsim::Bytes out = usbsim::DataPump::Pattern(5000, 1);
        EXPECT_EQ(Write(h, out).status, STATUS_SUCCESS);
        EXPECT_EQ(p->Data().SinkData(), out);
        p->Dev().Send(p->DataIn(), out, usbsim::Terminate::None);
        EXPECT_EQ(Read(h, out.size()), out);
        Close(p);

        EXPECT_TRUE(ClassOrVendorRequests(p).empty());
        EXPECT_EQ(InterruptInReads(p), 0u);
        EXPECT_EQ(p->Port()->ReportedModemStatus & 0x30, 0x30u) << "CTS and DSR after the close";

        /* Until the device is pulled out (the open port stays until its last close). */
        ASSERT_NE(Open(p), INVALID_HANDLE_VALUE);
        PortExtension *port = p->Port();
        PDEVICE_OBJECT pdo = p->pdo;
        p->unplugged = true;
        usbsim::Unplug(p->usb);
        ASSERT_TRUE(ntm::RunUntil([port] { return port->Removed != FALSE; }, 10 * ntm::kSecond));
        ntm::RunUntilIdle();
        EXPECT_EQ(port->ModemStatus & 0x30, 0) << "the lines drop";
        EXPECT_EQ(port->ReportedModemStatus & 0x30, 0u);
        Close(p);
        EXPECT_TRUE(ntm::RunUntil([pdo] { return !ntm::pnp::FindNode(pdo); }, 10 * ntm::kSecond));
        ntm::RunUntilIdle();
    }
}

/* After the last close the port has no OUT pipe: an immediate character from the kernel side is
 * cancelled with nothing sent. */
TEST_F(ExchangeTest, AnImmediateCharacterWithoutAnOutPipeIsCancelled)
{
    BuiltPort *p = Plug(Build::Obex);
    ASSERT_TRUE(p->Started());
    ASSERT_NE(Open(p), INVALID_HANDLE_VALUE);
    Close(p);
    ASSERT_EQ(p->Port()->OutPipe, nullptr);
    PDEVICE_OBJECT top = ntm::TopOfStack(p->device);
    bool returned = false;
    NTSTATUS status = qm71test::RunAtPassive([top] {
        const UCHAR c = 'X';
        KEVENT event;
        KeInitializeEvent(&event, NotificationEvent, FALSE);
        IO_STATUS_BLOCK iosb{};
        PIRP irp = IoBuildDeviceIoControlRequest(IOCTL_SERIAL_IMMEDIATE_CHAR, top, const_cast<UCHAR *>(&c), 1, nullptr,
                                                 0, FALSE, &event, &iosb);
        NTSTATUS s = IoCallDriver(top, irp);
        if (s == STATUS_PENDING) {
            KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
            s = iosb.Status;
        }
        return s;
    }, ntm::kSecond, &returned);
    ASSERT_TRUE(returned);
    EXPECT_EQ(status, STATUS_CANCELLED) << StatusText(status);
    EXPECT_TRUE(Transfers(p, p->DataOut()).empty());
}

struct MebibyteCase {
    Build build;
    usbsim::Speed speed;
};

TEST_F(ExchangeTest, AMebibyteEachWayArrivesIntact)
{
    constexpr size_t kMiB = 1 << 20;
    const MebibyteCase cases[] = {{Build::Obex, usbsim::Speed::Full}, {Build::Obex, usbsim::Speed::High},
                                  {Build::Hsdp, usbsim::Speed::Full}, {Build::Hsdp, usbsim::Speed::High}};
    usbsim::SetLogMode(usbsim::LogMode::Bounded);
    for (const MebibyteCase &c : cases) {
        SCOPED_TRACE(std::string(ServiceOf(c.build)) + (c.speed == usbsim::Speed::High ? " at high speed" : " at full speed"));
        BuildPlug plug;
        plug.build = c.build;
        plug.speed = c.speed;
        BuiltPort *p = Plug(plug);
        ASSERT_TRUE(p->Started());
        ASSERT_NE(Open(p), INVALID_HANDLE_VALUE);
        SetEightDataBits(p->handle);
        const usbsim::Bytes data = usbsim::DataPump::Pattern(kMiB, 7);
        p->Data().SetSink(kMiB, false);
        Outcome written = Write(p->handle, data);
        EXPECT_EQ(written.status, STATUS_SUCCESS);
        EXPECT_EQ(written.information, kMiB);
        EXPECT_EQ(p->Data().SinkCount(), kMiB);
        EXPECT_EQ(p->Data().SinkDigest(), usbsim::DataDigest::Of(data));
        p->Data().SetSource(kMiB, 7);
        usbsim::Bytes read = Read(p->handle, kMiB);
        EXPECT_EQ(read.size(), kMiB);
        EXPECT_TRUE(read == data) << "the mebibyte read is the one sent";
        Close(p);
        Unplug(p);
    }
}

}  // namespace
}  // namespace buildtest
