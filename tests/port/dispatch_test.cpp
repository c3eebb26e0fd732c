/* The device-control dispatch: which codes reach the SerialIoctlTable, what a removed port and a
 * port not started yet answer, and the error-abort gate. */
#include "port_fixture.h"

#include <winioctl.h>

namespace porttest {
namespace {

using DispatchTest = PortTest;

// Builds a control code from its four fields, so a test can vary one at a time. Serial(20) is
// 0x1B0050, the same value as IOCTL_SERIAL_GET_BAUD_RATE.
constexpr ULONG Serial(ULONG function, ULONG method = METHOD_BUFFERED, ULONG access = FILE_ANY_ACCESS)
{
    return CTL_CODE(FILE_DEVICE_SERIAL_PORT, function, method, access);
}

/* A serial code is function 1 to 36 of FILE_DEVICE_SERIAL_PORT with METHOD_BUFFERED and
 * FILE_ANY_ACCESS; anything else is unknown, and a table handler's STATUS_NOT_SUPPORTED stays. */
TEST_F(DispatchTest, ASerialCodeReachesItsSlotAndEveryOtherCodeIsAnInvalidRequest)
{
    struct RouteCase {
        const char *name;
        ULONG code;
        NTSTATUS status;
        ULONG information;
    };
    // The slot is the function less one, so function 20 lands in slot 19. Functions 0 and 37 lie
    // just outside the range, and 4095 is the largest the 12-bit field holds. The variants of
    // function 20 each change one other field, which shows that the whole code is compared.
    // STATUS_NOT_SUPPORTED marks a code that did reach a handler.
    const RouteCase cases[] = {
        {"GET_STATS, function 35, slot 34", IOCTL_SERIAL_GET_STATS, STATUS_SUCCESS, sizeof(SERIALPERF_STATS)},
        {"GET_BAUD_RATE, slot 19", IOCTL_SERIAL_GET_BAUD_RATE, STATUS_SUCCESS, sizeof(ULONG)},
        {"RESET_DEVICE", IOCTL_SERIAL_RESET_DEVICE, STATUS_SUCCESS, 0},
        {"GET_COMMCONFIG's handler", IOCTL_SERIAL_GET_COMMCONFIG, STATUS_NOT_SUPPORTED, 0},
        {"SET_COMMCONFIG's handler", IOCTL_SERIAL_SET_COMMCONFIG, STATUS_NOT_SUPPORTED, 0},
        {"function 37", Serial(37), STATUS_INVALID_DEVICE_REQUEST, 0},
        {"function 0", Serial(0), STATUS_INVALID_DEVICE_REQUEST, 0},
        {"function 4095", Serial(4095), STATUS_INVALID_DEVICE_REQUEST, 0},
        {"GET_BAUD_RATE with METHOD_NEITHER", Serial(20, METHOD_NEITHER), STATUS_INVALID_DEVICE_REQUEST, 0},
        {"GET_BAUD_RATE with METHOD_IN_DIRECT", Serial(20, METHOD_IN_DIRECT), STATUS_INVALID_DEVICE_REQUEST, 0},
        {"GET_BAUD_RATE with FILE_READ_ACCESS", Serial(20, METHOD_BUFFERED, FILE_READ_ACCESS),
         STATUS_INVALID_DEVICE_REQUEST, 0},
        {"another device type", CTL_CODE(FILE_DEVICE_UNKNOWN, 20, METHOD_BUFFERED, FILE_ANY_ACCESS),
         STATUS_INVALID_DEVICE_REQUEST, 0},
    };
    PDEVICE_OBJECT device = Plug();
    ASSERT_NE(device, nullptr);
    HANDLE h = Open(device);
    for (const RouteCase &c : cases) {
        SCOPED_TRACE(c.name);
        // The buffer is larger than any expected reply, so the information value shows what the
        // handler returned and not the size offered.
        uint8_t out[64] = {};
        Outcome o = Control(h, c.code, nullptr, 0, out, sizeof out);
        EXPECT_EQ(o.status, c.status) << StatusText(o.status);
        EXPECT_EQ(o.information, c.information);
    }
    EXPECT_TRUE(CloseHandle(h));
}

/* After surprise removal every serial code fails with STATUS_DELETE_PENDING, while the handle that
 * was open keeps the port until its close. */
TEST_F(DispatchTest, AfterSurpriseRemovalEverySerialCodeIsDeletePending)
{
    PDEVICE_OBJECT device = Plug();
    ASSERT_NE(device, nullptr);
    HANDLE h = Open(device);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    // The handle stays open across the removal, which is why the port's extension can still be
    // read on the next line.
    Unplug(device, true);
    EXPECT_TRUE(Port(device)->Removed);
    // The loop covers every slot, including codes that would otherwise succeed or be unsupported,
    // so the one expected status shows that removal is decided ahead of the individual handlers.
    for (ULONG function = 1; function <= SERIAL_IOCTL_SLOT_COUNT; function++) {
        SCOPED_TRACE("function " + std::to_string(function));
        uint8_t in[64] = {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1};
        uint8_t out[64] = {};
        Outcome o = Control(h, Serial(function), in, sizeof in, out, sizeof out);
        EXPECT_EQ(o.status, STATUS_DELETE_PENDING) << StatusText(o.status);
        EXPECT_EQ(o.information, 0u);
    }
    EXPECT_TRUE(CloseHandle(h));
    // Deletion may finish some time after the close, so the clock runs for up to ten seconds. A
    // driver that is gone altogether counts as well as one with no devices left. The device
    // pointer must not be used from here on.
    EXPECT_TRUE(ntm::RunUntil([] {
        PDRIVER_OBJECT driver = ntm::FindDriver(kPortService);
        return driver == nullptr || driver->DeviceObject == nullptr;
    }, 10 * ntm::kSecond)) << "the last close deletes the port";
}

/* A device control that arrives while the start is still held below finds no personality bound:
 * the generic table answers it, and what it set is the port's. */
TEST_F(DispatchTest, BeforeTheFirstStartTheGenericTableAnswers)
{
    PortPlug plug;
    // Holding the start keeps the port in the state between being added and being started, until
    // ReleaseStart below.
    plug.holdStart = true;
    PDEVICE_OBJECT device = Plug(plug);
    ASSERT_NE(device, nullptr);
    EXPECT_EQ(Port(device)->Personality, nullptr);
    std::vector<uint8_t> out;
    // The request goes straight to the device object, since no handle has been opened at this
    // point.
    Outcome o = SendKernelControl(device, IOCTL_SERIAL_GET_BAUD_RATE, false, nullptr, 0, sizeof(ULONG), &out);
    EXPECT_EQ(o.status, STATUS_SUCCESS);
    // This has to be an ASSERT, because the next line reads a whole ULONG from the returned bytes.
    ASSERT_EQ(o.information, sizeof(ULONG));
    EXPECT_EQ(*reinterpret_cast<ULONG *>(out.data()), 1200u);
    const SERIAL_BAUD_RATE rate{9600};
    EXPECT_EQ(SendKernelControl(device, IOCTL_SERIAL_SET_BAUD_RATE, false, &rate, sizeof rate, 0).status,
              STATUS_SUCCESS);
    EXPECT_TRUE(TakeOperations().empty()) << "the personality is not involved";

    ReleaseStart(device);
    EXPECT_EQ(Port(device)->Personality, &TestPortPersonality);
    HANDLE h = Open(device);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    ASSERT_TRUE(GetCommState(h, &dcb));
    // The rate set before the start is still there after the personality was bound and the port
    // opened, so neither step resets it to 1200.
    EXPECT_EQ(dcb.BaudRate, 9600u);
    EXPECT_TRUE(CloseHandle(h));
}

/* With SERIAL_ERROR_ABORT in the handflow and an error recorded, reads, writes, flushes, information
 * requests and every control code but GET_COMMSTATUS are cancelled until ClearCommError. */
TEST_F(DispatchTest, TheErrorAbortGateCancelsEverythingButGetCommStatusUntilTheErrorIsCleared)
{
    PDEVICE_OBJECT device = Plug();
    ASSERT_NE(device, nullptr);
    HANDLE h = Open(device);
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    ASSERT_TRUE(GetCommState(h, &dcb));
    dcb.fAbortOnError = TRUE;
    ASSERT_TRUE(SetCommState(h, &dcb));
    EXPECT_TRUE(Port(device)->Handflow.ControlHandShake & SERIAL_ERROR_ABORT);
    // The error is written straight into the port, which spares the test from provoking a real
    // overrun. The gate needs both this and the handflow flag set above.
    Port(device)->ErrorWord = SERIAL_ERROR_QUEUEOVERRUN;

    ULONG out = 0;
    EXPECT_EQ(Control(h, IOCTL_SERIAL_GET_BAUD_RATE, nullptr, 0, &out, sizeof out).status, STATUS_CANCELLED);
    // Without the gate this code would give STATUS_NOT_SUPPORTED and function 37 below
    // STATUS_INVALID_DEVICE_REQUEST. Getting STATUS_CANCELLED for both shows that the gate comes
    // before the code is looked up.
    EXPECT_EQ(Control(h, IOCTL_SERIAL_GET_COMMCONFIG, nullptr, 0, nullptr, 0).status, STATUS_CANCELLED);
    EXPECT_EQ(Control(h, Serial(37), nullptr, 0, nullptr, 0).status, STATUS_CANCELLED);
    const char data[4] = {'a', 'b', 'c', 'd'};
    OVERLAPPED write{};
    DWORD n = 0;
    EXPECT_FALSE(WriteFile(h, data, sizeof data, &n, &write));
    // WriteFile also returns FALSE for a request left pending, so only the NT status tells a
    // cancelled write from a queued one.
    EXPECT_EQ(RtlGetLastNtStatus(), STATUS_CANCELLED);
    char buffer[4];
    OVERLAPPED read{};
    EXPECT_FALSE(ReadFile(h, buffer, sizeof buffer, &n, &read));
    EXPECT_EQ(RtlGetLastNtStatus(), STATUS_CANCELLED);
    EXPECT_FALSE(FlushFileBuffers(h));
    EXPECT_EQ(RtlGetLastNtStatus(), STATUS_CANCELLED);
    for (UCHAR major : {IRP_MJ_QUERY_INFORMATION, IRP_MJ_SET_INFORMATION}) {
        // The status starts as STATUS_PENDING, so the check cannot pass unless the thread stored a
        // result. Join must come before the check, as the thread writes to this local by
        // reference.
        NTSTATUS status = STATUS_PENDING;
        ntm::StartThread("information", [&] {
            status = ntm::SendIrpSync(device, ntm::BuildIrp(device, major));
        }).Join();
        EXPECT_EQ(status, STATUS_CANCELLED) << "major " << (int)major;
    }

    DWORD errors = 0;
    COMSTAT stat{};
    // ClearCommError works through GET_COMMSTATUS, the one code the gate lets by, so it can still
    // report the overrun as CE_RXOVER and clear it.
    ASSERT_TRUE(ClearCommError(h, &errors, &stat));
    EXPECT_EQ(errors, (DWORD)CE_RXOVER);
    ASSERT_TRUE(ClearCommError(h, &errors, &stat));
    EXPECT_EQ(errors, 0u) << "the first call cleared the error word";
    // fAbortOnError is still set here; clearing the error word alone is enough to let requests
    // through again.
    EXPECT_EQ(Control(h, IOCTL_SERIAL_GET_BAUD_RATE, nullptr, 0, &out, sizeof out).status, STATUS_SUCCESS);
    EXPECT_TRUE(FlushFileBuffers(h));
    EXPECT_TRUE(CloseHandle(h));
}

}  // namespace
}  // namespace porttest
