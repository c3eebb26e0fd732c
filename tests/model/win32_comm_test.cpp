/* The Win32 communications API reaches a serial test driver as the serial control codes
 * kernel32 maps each call to, with the buffers each code carries. */
#include "pnp_test_drivers.h"

#include <windows.h>
#include <ntddser.h>

#include <cstring>
#include <functional>
#include <string>

using namespace pnptest;

namespace {

struct Request {
    ULONG code;
    std::vector<uint8_t> input;
    ULONG outputLength;
};

template <typename T>
std::vector<uint8_t> BytesOf(const T &v)
{
    std::vector<uint8_t> out(sizeof v);
    memcpy(out.data(), &v, sizeof v);
    return out;
}

/* The serial device's settings, which GET codes answer and SET codes change. */
struct SerialState {
    SERIAL_BAUD_RATE baud{9600};
    SERIAL_LINE_CONTROL line{STOP_BIT_1, NO_PARITY, 8};
    SERIAL_CHARS chars{0x1A, 0, 0x55, 0, 0x11, 0x13};
    SERIAL_HANDFLOW handflow{SERIAL_DTR_CONTROL | SERIAL_DCD_HANDSHAKE, SERIAL_RTS_CONTROL | SERIAL_BREAK_CHAR, 10, 20};
    SERIAL_TIMEOUTS timeouts{};
    ULONG waitMask = 0;
    ULONG modemStatus = 0x33;
    SERIAL_STATUS status{};
};

/* A COM port whose driver records every control request and answers from SerialState. */
class Win32CommTest : public PnpTest {
protected:
    void SetUp() override
    {
        PnpTest::SetUp();
        ntm::pnp::BindDriver(u"TestPort", "testfunc", FunctionEntry);
        Drivers().nextFunction.deviceName = L"\\Device\\TestSerial0";
        Drivers().nextFunction.dosName = L"\\DosDevices\\COM5";
        pdo_ = ntm::pnp::AddRootDevice(u"ROOT\\TESTPORT\\0000", {u"TestPort"});
        port_ = FunctionAbove(pdo_);
        ASSERT_NE(port_, nullptr);
        port_->handlers[IRP_MJ_DEVICE_CONTROL] = [this](PDEVICE_OBJECT, PIRP irp) { return Control(irp); };
    }

    NTSTATUS Control(PIRP irp)
    {
        PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(irp);
        ULONG code = sp->Parameters.DeviceIoControl.IoControlCode;
        ULONG in = sp->Parameters.DeviceIoControl.InputBufferLength;
        auto *buffer = static_cast<uint8_t *>(irp->AssociatedIrp.SystemBuffer);
        requests_.push_back(Request{code, std::vector<uint8_t>(buffer, buffer + (buffer ? in : 0)),
                                    sp->Parameters.DeviceIoControl.OutputBufferLength});
        if (refuse_ == code)
            return Complete(irp, STATUS_INVALID_PARAMETER);
        auto answer = [&](const auto &value) { memcpy(buffer, &value, sizeof value); return Complete(irp, STATUS_SUCCESS, sizeof value); };
        auto take = [&](auto *value) { memcpy(value, buffer, sizeof *value); return Complete(irp, STATUS_SUCCESS); };
        switch (code) {
        case IOCTL_SERIAL_GET_BAUD_RATE: return answer(state_.baud);
        case IOCTL_SERIAL_GET_LINE_CONTROL: return answer(state_.line);
        case IOCTL_SERIAL_GET_CHARS: return answer(state_.chars);
        case IOCTL_SERIAL_GET_HANDFLOW: return answer(state_.handflow);
        case IOCTL_SERIAL_GET_TIMEOUTS: return answer(state_.timeouts);
        case IOCTL_SERIAL_GET_WAIT_MASK: return answer(state_.waitMask);
        case IOCTL_SERIAL_GET_MODEMSTATUS: return answer(state_.modemStatus);
        case IOCTL_SERIAL_GET_COMMSTATUS: return answer(state_.status);
        case IOCTL_SERIAL_SET_BAUD_RATE: return take(&state_.baud);
        case IOCTL_SERIAL_SET_LINE_CONTROL: return take(&state_.line);
        case IOCTL_SERIAL_SET_CHARS: return take(&state_.chars);
        case IOCTL_SERIAL_SET_HANDFLOW: return take(&state_.handflow);
        case IOCTL_SERIAL_SET_TIMEOUTS: return take(&state_.timeouts);
        case IOCTL_SERIAL_SET_WAIT_MASK: return take(&state_.waitMask);
        case IOCTL_SERIAL_GET_PROPERTIES: {
            auto *p = reinterpret_cast<SERIAL_COMMPROP *>(buffer);
            memset(p, 0, sizeof *p);
            p->PacketLength = sizeof *p;
            p->ServiceMask = SERIAL_SP_SERIALCOMM;
            p->MaxBaud = SERIAL_BAUD_USER;
            return Complete(irp, STATUS_SUCCESS, sizeof *p);
        }
        case IOCTL_SERIAL_WAIT_ON_MASK:
            IoMarkIrpPending(irp);
            ntm::ScheduleDeviceEvent(ntm::Now() + 5 * ntm::kMillisecond, [irp] {
                ULONG events = SERIAL_EV_CTS;
                memcpy(irp->AssociatedIrp.SystemBuffer, &events, sizeof events);
                Complete(irp, STATUS_SUCCESS, sizeof events);
            });
            return STATUS_PENDING;
        default:
            return Complete(irp, STATUS_SUCCESS);
        }
    }

    std::vector<ULONG> Codes() const
    {
        std::vector<ULONG> out;
        for (const Request &r : requests_)
            out.push_back(r.code);
        return out;
    }

    const Request *Find(ULONG code) const
    {
        for (const Request &r : requests_) {
            if (r.code == code)
                return &r;
        }
        return nullptr;
    }

    HANDLE Open(DWORD flags = 0)
    {
        return CreateFileW(L"\\\\.\\COM5", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, flags, nullptr);
    }

    PDEVICE_OBJECT pdo_ = nullptr;
    FunctionDevice *port_ = nullptr;
    SerialState state_;
    std::vector<Request> requests_;
    ULONG refuse_ = 0;
};

const std::vector<ULONG> kGetSettings = {IOCTL_SERIAL_GET_BAUD_RATE, IOCTL_SERIAL_GET_LINE_CONTROL,
                                         IOCTL_SERIAL_GET_CHARS, IOCTL_SERIAL_GET_HANDFLOW};

std::vector<ULONG> Concat(std::vector<ULONG> a, const std::vector<ULONG> &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

}  // namespace

TEST_F(Win32CommTest, SetCommStateReachesBaudLineCharactersAndHandflowThenTheLines)
{
    HANDLE h = Open();
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    dcb.BaudRate = CBR_115200;
    dcb.ByteSize = 7;
    dcb.Parity = EVENPARITY;
    dcb.StopBits = TWOSTOPBITS;
    dcb.fBinary = TRUE;
    dcb.fDtrControl = DTR_CONTROL_ENABLE;
    dcb.fRtsControl = RTS_CONTROL_HANDSHAKE;
    dcb.fOutxCtsFlow = TRUE;
    dcb.fOutX = TRUE;
    dcb.fInX = TRUE;
    dcb.fNull = TRUE;
    dcb.fAbortOnError = TRUE;
    dcb.XonChar = 0x11;
    dcb.XoffChar = 0x13;
    dcb.ErrorChar = '?';
    dcb.EofChar = 0x1A;
    dcb.EvtChar = '\n';
    dcb.XonLim = 100;
    dcb.XoffLim = 200;
    ASSERT_TRUE(SetCommState(h, &dcb));
    EXPECT_EQ(Codes(), Concat(kGetSettings, {IOCTL_SERIAL_SET_BAUD_RATE, IOCTL_SERIAL_SET_LINE_CONTROL,
                                             IOCTL_SERIAL_SET_CHARS, IOCTL_SERIAL_SET_HANDFLOW, IOCTL_SERIAL_SET_DTR}));
    EXPECT_EQ(Find(IOCTL_SERIAL_SET_BAUD_RATE)->input, BytesOf(SERIAL_BAUD_RATE{115200}));
    EXPECT_EQ(Find(IOCTL_SERIAL_SET_LINE_CONTROL)->input, BytesOf(SERIAL_LINE_CONTROL{STOP_BITS_2, EVEN_PARITY, 7}));
    EXPECT_EQ(Find(IOCTL_SERIAL_SET_CHARS)->input, BytesOf(SERIAL_CHARS{0x1A, '?', 0x55, '\n', 0x11, 0x13}))
        << "the break character, which a DCB does not carry, is kept";
    SERIAL_HANDFLOW flow{SERIAL_DTR_CONTROL | SERIAL_CTS_HANDSHAKE | SERIAL_ERROR_ABORT | SERIAL_DCD_HANDSHAKE,
                         SERIAL_AUTO_TRANSMIT | SERIAL_AUTO_RECEIVE | SERIAL_NULL_STRIPPING | SERIAL_RTS_HANDSHAKE |
                             SERIAL_BREAK_CHAR,
                         100, 200};
    EXPECT_EQ(Find(IOCTL_SERIAL_SET_HANDFLOW)->input, BytesOf(flow));
    EXPECT_TRUE(CloseHandle(h));
}

TEST_F(Win32CommTest, GetCommStateBuildsTheDcbFromTheDriversSettings)
{
    state_.baud.BaudRate = 57600;
    state_.line = SERIAL_LINE_CONTROL{STOP_BITS_1_5, ODD_PARITY, 6};
    state_.chars = SERIAL_CHARS{0x04, '#', 0, '!', 0x21, 0x23};
    state_.handflow = SERIAL_HANDFLOW{SERIAL_DTR_HANDSHAKE | SERIAL_DSR_HANDSHAKE | SERIAL_DSR_SENSITIVITY,
                                      SERIAL_TRANSMIT_TOGGLE | SERIAL_ERROR_CHAR | SERIAL_XOFF_CONTINUE, 7, 9};
    HANDLE h = Open();
    DCB dcb;
    memset(&dcb, 0xFF, sizeof dcb);
    ASSERT_TRUE(GetCommState(h, &dcb));
    EXPECT_EQ(Codes(), kGetSettings);
    EXPECT_EQ(dcb.DCBlength, sizeof(DCB));
    EXPECT_EQ(dcb.BaudRate, 57600u);
    EXPECT_EQ(dcb.ByteSize, 6);
    EXPECT_EQ(dcb.Parity, ODDPARITY);
    EXPECT_EQ(dcb.StopBits, ONE5STOPBITS);
    EXPECT_TRUE(dcb.fBinary);
    EXPECT_TRUE(dcb.fParity);
    EXPECT_EQ(dcb.fDtrControl, (DWORD)DTR_CONTROL_HANDSHAKE);
    EXPECT_EQ(dcb.fRtsControl, (DWORD)RTS_CONTROL_TOGGLE);
    EXPECT_TRUE(dcb.fOutxDsrFlow);
    EXPECT_FALSE(dcb.fOutxCtsFlow);
    EXPECT_TRUE(dcb.fDsrSensitivity);
    EXPECT_TRUE(dcb.fErrorChar);
    EXPECT_TRUE(dcb.fTXContinueOnXoff);
    EXPECT_FALSE(dcb.fOutX);
    EXPECT_EQ(dcb.XonLim, 7);
    EXPECT_EQ(dcb.XoffLim, 9);
    EXPECT_EQ(dcb.XonChar, 0x21);
    EXPECT_EQ(dcb.XoffChar, 0x23);
    EXPECT_EQ(dcb.ErrorChar, '#');
    EXPECT_EQ(dcb.EofChar, 0x04);
    EXPECT_EQ(dcb.EvtChar, '!');
    EXPECT_TRUE(CloseHandle(h));
}

TEST_F(Win32CommTest, AFailedSetCommStatePutsTheOldSettingsBackAndAnEqualXonXoffIsRefused)
{
    HANDLE h = Open();
    DCB dcb{};
    ASSERT_TRUE(GetCommState(h, &dcb));
    requests_.clear();
    SERIAL_LINE_CONTROL oldLine = state_.line;
    dcb.BaudRate = 300;
    dcb.ByteSize = 9;
    refuse_ = IOCTL_SERIAL_SET_LINE_CONTROL;
    EXPECT_FALSE(SetCommState(h, &dcb));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(Codes(), Concat(kGetSettings, {IOCTL_SERIAL_SET_BAUD_RATE, IOCTL_SERIAL_SET_LINE_CONTROL,
                                             IOCTL_SERIAL_SET_BAUD_RATE, IOCTL_SERIAL_SET_LINE_CONTROL}))
        << "the restore stops where the device refuses again";
    EXPECT_EQ(state_.baud.BaudRate, 9600u);
    EXPECT_EQ(memcmp(&state_.line, &oldLine, sizeof oldLine), 0);

    refuse_ = 0;
    requests_.clear();
    dcb.XonChar = dcb.XoffChar = 0x11;
    EXPECT_FALSE(SetCommState(h, &dcb));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_TRUE(requests_.empty());
    EXPECT_TRUE(CloseHandle(h));
}

TEST_F(Win32CommTest, EachCommFunctionSendsItsCodeWithItsBuffer)
{
    COMMTIMEOUTS timeouts{1, 2, 3, 4, 5};
    struct Case {
        const char *name;
        std::function<BOOL(HANDLE)> call;
        std::vector<ULONG> codes;
        std::vector<uint8_t> input;   // of the last request
        ULONG outputLength;           // of the last request
    };
    DWORD dword = 0;
    COMMTIMEOUTS gotTimeouts{};
    COMMPROP props{};
    const Case cases[] = {
        {"SetCommTimeouts", [&](HANDLE h) { return SetCommTimeouts(h, &timeouts); }, {IOCTL_SERIAL_SET_TIMEOUTS},
         BytesOf(SERIAL_TIMEOUTS{1, 2, 3, 4, 5}), 0},
        {"GetCommTimeouts", [&](HANDLE h) { return GetCommTimeouts(h, &gotTimeouts); }, {IOCTL_SERIAL_GET_TIMEOUTS}, {},
         sizeof(SERIAL_TIMEOUTS)},
        {"SetCommMask", [](HANDLE h) { return SetCommMask(h, EV_RXCHAR | EV_CTS); }, {IOCTL_SERIAL_SET_WAIT_MASK},
         BytesOf((ULONG)(SERIAL_EV_RXCHAR | SERIAL_EV_CTS)), 0},
        {"GetCommMask", [&](HANDLE h) { return GetCommMask(h, &dword); }, {IOCTL_SERIAL_GET_WAIT_MASK}, {}, 4},
        {"PurgeComm", [](HANDLE h) { return PurgeComm(h, PURGE_RXABORT | PURGE_RXCLEAR); }, {IOCTL_SERIAL_PURGE},
         BytesOf((ULONG)(SERIAL_PURGE_RXABORT | SERIAL_PURGE_RXCLEAR)), 0},
        {"GetCommModemStatus", [&](HANDLE h) { return GetCommModemStatus(h, &dword); }, {IOCTL_SERIAL_GET_MODEMSTATUS},
         {}, 4},
        {"GetCommProperties", [&](HANDLE h) { return GetCommProperties(h, &props); }, {IOCTL_SERIAL_GET_PROPERTIES}, {},
         sizeof(SERIAL_COMMPROP)},
        {"SetupComm", [](HANDLE h) { return SetupComm(h, 4096, 2048); }, {IOCTL_SERIAL_SET_QUEUE_SIZE},
         BytesOf(SERIAL_QUEUE_SIZE{4096, 2048}), 0},
        {"TransmitCommChar", [](HANDLE h) { return TransmitCommChar(h, 'X'); }, {IOCTL_SERIAL_IMMEDIATE_CHAR},
         std::vector<uint8_t>{'X'}, 0},
        {"SetCommBreak", [](HANDLE h) { return SetCommBreak(h); }, {IOCTL_SERIAL_SET_BREAK_ON}, {}, 0},
        {"ClearCommBreak", [](HANDLE h) { return ClearCommBreak(h); }, {IOCTL_SERIAL_SET_BREAK_OFF}, {}, 0},
        {"ClearCommError", [](HANDLE h) { return ClearCommError(h, nullptr, nullptr); }, {IOCTL_SERIAL_GET_COMMSTATUS},
         {}, sizeof(SERIAL_STATUS)},
        {"EscapeCommFunction SETXOFF", [](HANDLE h) { return EscapeCommFunction(h, SETXOFF); }, {IOCTL_SERIAL_SET_XOFF}, {}, 0},
        {"EscapeCommFunction SETXON", [](HANDLE h) { return EscapeCommFunction(h, SETXON); }, {IOCTL_SERIAL_SET_XON}, {}, 0},
        {"EscapeCommFunction SETRTS", [](HANDLE h) { return EscapeCommFunction(h, SETRTS); }, {IOCTL_SERIAL_SET_RTS}, {}, 0},
        {"EscapeCommFunction CLRRTS", [](HANDLE h) { return EscapeCommFunction(h, CLRRTS); }, {IOCTL_SERIAL_CLR_RTS}, {}, 0},
        {"EscapeCommFunction SETDTR", [](HANDLE h) { return EscapeCommFunction(h, SETDTR); }, {IOCTL_SERIAL_SET_DTR}, {}, 0},
        {"EscapeCommFunction CLRDTR", [](HANDLE h) { return EscapeCommFunction(h, CLRDTR); }, {IOCTL_SERIAL_CLR_DTR}, {}, 0},
        {"EscapeCommFunction RESETDEV", [](HANDLE h) { return EscapeCommFunction(h, RESETDEV); },
         {IOCTL_SERIAL_RESET_DEVICE}, {}, 0},
        {"EscapeCommFunction SETBREAK", [](HANDLE h) { return EscapeCommFunction(h, SETBREAK); },
         {IOCTL_SERIAL_SET_BREAK_ON}, {}, 0},
        {"EscapeCommFunction CLRBREAK", [](HANDLE h) { return EscapeCommFunction(h, CLRBREAK); },
         {IOCTL_SERIAL_SET_BREAK_OFF}, {}, 0},
    };
    HANDLE h = Open();
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        requests_.clear();
        EXPECT_TRUE(c.call(h));
        EXPECT_EQ(Codes(), c.codes);
        ASSERT_FALSE(requests_.empty());
        EXPECT_EQ(requests_.back().input, c.input);
        EXPECT_EQ(requests_.back().outputLength, c.outputLength);
    }
    EXPECT_EQ(memcmp(&gotTimeouts, &timeouts, sizeof timeouts), 0) << "the driver's time-outs come back";
    EXPECT_EQ(props.dwServiceMask, SP_SERIALCOMM);

    requests_.clear();
    for (DWORD bad : {0u, 10u}) {
        EXPECT_FALSE(EscapeCommFunction(h, bad));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    }
    EXPECT_TRUE(requests_.empty());
    EXPECT_TRUE(CloseHandle(h));
}

TEST_F(Win32CommTest, ClearCommErrorMapsTheSerialStatus)
{
    state_.status.Errors = SERIAL_ERROR_OVERRUN | SERIAL_ERROR_QUEUEOVERRUN | SERIAL_ERROR_FRAMING | SERIAL_ERROR_PARITY |
                           SERIAL_ERROR_BREAK;
    state_.status.HoldReasons = SERIAL_TX_WAITING_FOR_CTS | SERIAL_TX_WAITING_FOR_XON | SERIAL_TX_WAITING_XOFF_SENT;
    state_.status.AmountInInQueue = 12;
    state_.status.AmountInOutQueue = 3;
    state_.status.EofReceived = TRUE;
    HANDLE h = Open();
    DWORD errors = 0;
    COMSTAT stat;
    memset(&stat, 0xFF, sizeof stat);
    ASSERT_TRUE(ClearCommError(h, &errors, &stat));
    EXPECT_EQ(errors, (DWORD)(CE_OVERRUN | CE_RXOVER | CE_FRAME | CE_RXPARITY | CE_BREAK));
    EXPECT_TRUE(stat.fCtsHold);
    EXPECT_FALSE(stat.fDsrHold);
    EXPECT_FALSE(stat.fRlsdHold);
    EXPECT_TRUE(stat.fXoffHold);
    EXPECT_TRUE(stat.fXoffSent);
    EXPECT_TRUE(stat.fEof);
    EXPECT_FALSE(stat.fTxim);
    EXPECT_EQ(stat.cbInQue, 12u);
    EXPECT_EQ(stat.cbOutQue, 3u);
    EXPECT_TRUE(CloseHandle(h));
}

TEST_F(Win32CommTest, WaitCommEventWaitsOrPendsByTheHandleAndOtherCallsAlwaysWait)
{
    HANDLE sync = Open();
    DWORD mask = 0;
    EXPECT_TRUE(WaitCommEvent(sync, &mask, nullptr));
    EXPECT_EQ(mask, (DWORD)EV_CTS);
    EXPECT_TRUE(CloseHandle(sync));

    HANDLE async = Open(FILE_FLAG_OVERLAPPED);
    ASSERT_NE(async, INVALID_HANDLE_VALUE);
    OVERLAPPED ov{};
    ov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    mask = 0;
    EXPECT_FALSE(WaitCommEvent(async, &mask, &ov));
    EXPECT_EQ(GetLastError(), ERROR_IO_PENDING);
    DWORD n = 0;
    EXPECT_TRUE(GetOverlappedResult(async, &ov, &n, TRUE));
    EXPECT_EQ(n, 4u);
    EXPECT_EQ(mask, (DWORD)EV_CTS);

    /* SetCommMask on the overlapped handle is synchronous even when the driver pends it. */
    port_->handlers[IRP_MJ_DEVICE_CONTROL] = [this](PDEVICE_OBJECT, PIRP irp) {
        IoMarkIrpPending(irp);
        ntm::ScheduleDeviceEvent(ntm::Now() + 10 * ntm::kMillisecond, [this, irp] { Control(irp); });
        return STATUS_PENDING;
    };
    EXPECT_TRUE(SetCommMask(async, EV_RXFLAG));
    EXPECT_EQ(state_.waitMask, (ULONG)SERIAL_EV_RXFLAG);
    CloseHandle(ov.hEvent);
    EXPECT_TRUE(CloseHandle(async));
}
