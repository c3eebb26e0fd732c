/*
 * The application side of the modem port: the Win32 file and comm calls a terminal program or a
 * dialer makes, run from the simulator's own thread against the port driver.
 */
#include "port_application.h"

#include <setupapi.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

namespace qm71sim {

namespace {

/* The device interface class every port build registers. */
const GUID kPortInterfaceClass = {0x6BAFC5D1, 0xEDF0, 0x417E, {0x8E, 0x85, 0xEA, 0x89, 0xD1, 0x7F, 0x14, 0xCB}};
// The longest wait for each piece of an answer, not for the whole answer: every ReadSome call
// starts it afresh.
constexpr DWORD kAnswerWaitMs = 1000;
// Must stay a multiple of kDataChunk, because DataStep moves whole chunks only: 1048576 / 65536
// gives 16 rounds.
constexpr ULONG kDataBytes = 1 << 20;
constexpr ULONG kDataChunk = 64 * 1024;

std::string Milliseconds(double seconds)
{
    char buf[32];
    snprintf(buf, sizeof buf, "%.1f ms", seconds * 1000);
    return buf;
}

// Finds the device path of the first present interface of the class (index 0), with no regard to
// further ones. Returns an empty string when there is none or a call fails.
std::string InterfacePath()
{
    HDEVINFO set = SetupDiGetClassDevsA(&kPortInterfaceClass, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    if (set == INVALID_HANDLE_VALUE)
        return "";
    std::string path;
    SP_DEVICE_INTERFACE_DATA data{};
    data.cbSize = sizeof data;
    if (SetupDiEnumDeviceInterfaces(set, nullptr, &kPortInterfaceClass, 0, &data)) {
        DWORD need = 0;
        // This first call only asks for the size. It is expected to fail for lack of a buffer
        // while setting need, so its result is not looked at.
        SetupDiGetDeviceInterfaceDetailA(set, &data, nullptr, 0, &need, nullptr);
        // If no size came back, the buffer still holds the fixed structure, so that writing cbSize
        // stays within it; the second call then gets length 0 and the path stays empty.
        std::vector<char> buffer(need != 0 ? need : sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A));
        auto *detail = reinterpret_cast<PSP_DEVICE_INTERFACE_DETAIL_DATA_A>(buffer.data());
        // SetupAPI wants the size of the fixed structure here, not that of the buffer with the
        // path behind it.
        detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A);
        if (SetupDiGetDeviceInterfaceDetailA(set, &data, detail, need, nullptr, nullptr))
            path = detail->DevicePath;
    }
    SetupDiDestroyDeviceInfoList(set);
    return path;
}

// A write that times out can succeed with fewer bytes, so the count is compared as well.
bool Write(HANDLE port, const void *data, DWORD length)
{
    DWORD written = 0;
    return WriteFile(port, data, length, &written, nullptr) && written == length;
}

/* Reads what comes within the wait (at least one byte, or nothing). */
std::string ReadSome(HANDLE port, DWORD waitMs)
{
    // This combination makes ReadFile return at once with what is already buffered, or else wait
    // up to waitMs for the first byte and return with it. It holds for waitMs above 0 and below
    // MAXDWORD. The settings stay on the port after the call, so a caller that needs whole blocks
    // must set its own, as DataStep does.
    COMMTIMEOUTS t{};
    t.ReadIntervalTimeout = MAXDWORD;
    t.ReadTotalTimeoutMultiplier = MAXDWORD;
    t.ReadTotalTimeoutConstant = waitMs;
    SetCommTimeouts(port, &t);
    char buffer[512];
    DWORD n = 0;
    // A failed read and a wait that ran out look the same to the caller: an empty string.
    if (!ReadFile(port, buffer, sizeof buffer, &n, nullptr))
        return "";
    return std::string(buffer, n);
}

std::string Hex(uint32_t v, int digits)
{
    char buf[16];
    snprintf(buf, sizeof buf, "%0*X", digits, v);
    return buf;
}

}  // namespace

std::string Printable(const std::string &s)
{
    std::string out;
    for (char c : s)
        out += c == '\r' ? std::string("\\r") : c == '\n' ? std::string("\\n") : std::string(1, c);
    return out;
}

// Opens the port by its COM name if that name's link resolves, otherwise through its device
// interface. With neither, the path stays empty and no open is tried.
PortHandle OpenModemPort(const std::u16string &comName)
{
    PortHandle h;
    h.byComName = !comName.empty() && !ntm::LinkTarget(u"\\DosDevices\\" + comName).empty();
    h.path = h.byComName ? "\\\\.\\" + ntm::Narrow(comName) : InterfacePath();
    // Comm ports must be opened with share mode 0. Without FILE_FLAG_OVERLAPPED the handle is
    // synchronous, which is why the steps below pass a null OVERLAPPED and block.
    if (!h.path.empty())
        h.handle = CreateFileA(h.path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    return h;
}

bool SetLineStep(Run &run, HANDLE port, usbsim::CdcAcmModem &modem)
{
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    // The current state is read first so that the fields not set below keep the port's values.
    bool ok = GetCommState(port, &dcb) != FALSE;
    dcb.BaudRate = 115200;
    dcb.ByteSize = 8;
    dcb.Parity = NOPARITY;
    dcb.StopBits = ONESTOPBIT;
    dcb.fDtrControl = DTR_CONTROL_ENABLE;
    dcb.fRtsControl = RTS_CONTROL_ENABLE;
    ok = ok && SetCommState(port, &dcb);
    const usbsim::Bytes &coding = modem.LineCoding();
    std::string wire;
    for (uint8_t b : coding)
        wire += (wire.empty() ? "" : " ") + Hex(b, 2);
    // The line coding is the rate in four bytes, low byte first, then stop bits (0 for one),
    // parity (0 for none) and data bits. 115200 is 0x1C200, so the wire should show 00 C2 01 00 00
    // 00 08. The size is tested before the bytes are indexed.
    ok = ok && modem.BaudRate() == 115200 && coding.size() == 7 && coding[4] == 0 && coding[5] == 0 && coding[6] == 8 &&
         modem.Dtr() && modem.Rts();
    run.Step("line", ok ? "SetCommState(115200, 8N1, DTR and RTS on): the modem's line coding is " + wire +
                              ", its DTR and RTS are on"
                        : "SetCommState(115200, 8N1) did not reach the modem (line coding " + wire + ")",
             ok);
    return ok;
}

bool ControlLinesStep(Run &run, HANDLE port, usbsim::CdcAcmModem &modem)
{
    // Each row changes one line and states both, so a call that disturbs the other line is
    // noticed. The first row expects RTS still on, so SetLineStep must have run before; the last
    // row leaves both on again.
    const struct {
        DWORD function;
        const char *name;
        bool dtr, rts;
    } steps[] = {{CLRDTR, "CLRDTR", false, true}, {CLRRTS, "CLRRTS", false, false}, {SETDTR, "SETDTR", true, false},
                 {SETRTS, "SETRTS", true, true}};
    bool ok = true;
    std::string seen;
    for (const auto &s : steps) {
        const bool done = EscapeCommFunction(port, s.function) != FALSE;
        ok = ok && done && modem.Dtr() == s.dtr && modem.Rts() == s.rts;
        seen += std::string(seen.empty() ? "" : ", ") + s.name + " -> DTR " + (modem.Dtr() ? "on" : "off") + " RTS " +
                (modem.Rts() ? "on" : "off");
    }
    run.Step("lines", "EscapeCommFunction: " + seen, ok);
    return ok;
}

bool BreakStep(Run &run, HANDLE port, usbsim::CdcAcmModem &modem)
{
    // Breaks accumulate in the modem, so only those added after this count are judged.
    const size_t before = modem.Breaks().size();
    bool ok = SetCommBreak(port) && ClearCommBreak(port);
    const std::vector<uint16_t> &breaks = modem.Breaks();
    // In the CDC request 0xFFFF means a break that lasts until a request with 0 ends it. Exactly
    // two new entries are required, and the size test guards the indexing.
    ok = ok && breaks.size() == before + 2 && breaks[before] == 0xFFFF && breaks[before + 1] == 0;
    run.Step("break", ok ? "SetCommBreak and ClearCommBreak: the modem got SEND_BREAK 0xFFFF, then 0"
                         : "the break did not reach the modem as SEND_BREAK 0xFFFF and 0",
             ok);
    return ok;
}

// Sends the command with a carriage return and collects the answer until it ends in one of the
// result codes below. It gives up after an empty read or 16 reads; what had arrived is still
// returned, and final stays false.
std::string AtCommand(HANDLE port, const std::string &command, bool *final)
{
    *final = false;
    std::string line = command + "\r";
    if (!Write(port, line.data(), (DWORD)line.size()))
        return "";
    std::string answer;
    for (int i = 0; i < 16 && !*final; i++) {
        std::string part = ReadSome(port, kAnswerWaitMs);
        if (part.empty())
            break;
        answer += part;
        // The test looks at the end of the whole answer, since a code may be split over two reads,
        // such as "O" and then "K\r\n".
        for (const char *code : {"OK\r\n", "ERROR\r\n", "CONNECT\r\n"}) {
            size_t n = strlen(code);
            *final = *final || (answer.size() >= n && answer.compare(answer.size() - n, n, code) == 0);
        }
    }
    return answer;
}

// The escape is sent without a carriage return, unlike a command. OK is accepted anywhere in what
// comes back, and the first wait without data ends the attempt as failed.
bool LeaveDataMode(HANDLE port)
{
    if (!Write(port, "+++", 3))
        return false;
    std::string answer;
    for (std::string part = ReadSome(port, kAnswerWaitMs); !part.empty(); part = ReadSome(port, kAnswerWaitMs)) {
        answer += part;
        if (answer.find("OK\r\n") != std::string::npos)
            return true;
    }
    return false;
}

bool AtStep(Run &run, HANDLE port, usbsim::CdcAcmModem &modem)
{
    // The dial's reply has to be registered before the loop sends ATD*99#. The lambda is called on
    // the spot, so On receives the finished reply and not a function.
    modem.At().On("ATD*99#", [] {
        usbsim::AtReply r;
        r.result = "CONNECT";
        r.enterDataMode = true;
        return r;
    }());
    std::vector<std::string> lines;
    std::string failure;
    LONGLONG at = ntm::Now();
    for (const char *command : {"AT", "ATI", "AT+QM71", "ATD*99#"}) {
        bool final = false;
        std::string answer = AtCommand(port, command, &final);
        lines.push_back(std::string(command) + " -> " + Printable(answer));
        // Only the first failure is kept, while the remaining commands still run so that the
        // report shows every answer.
        if (!final && failure.empty())
            failure = std::string(command) + " got no final result code";
        at = ntm::Now();
    }
    // A CONNECT answer alone is not enough; the modem itself must also be in data mode.
    const bool ok = failure.empty() && modem.InDataMode();
    run.StepAt(at, "at", ok ? "WriteFile and ReadFile: the modem answered every command with a final result code"
                            : (failure.empty() ? std::string("the dial left the modem in command mode") : failure),
               ok);
    for (const std::string &l : lines)
        run.Line(l);
    return ok;
}

bool DataStep(Run &run, HANDLE port, usbsim::CdcAcmModem &modem)
{
    modem.Data().SetLoopback(usbsim::Terminate::ZeroLengthIfFull);
    // With the interval and multipliers at zero, each call has a fixed total of 10 s and a read
    // waits for its full length. This replaces what ReadSome left on the port, under which a read
    // could return with the first bytes and count as short.
    COMMTIMEOUTS t{};
    t.ReadTotalTimeoutConstant = 10000;
    t.WriteTotalTimeoutConstant = 10000;
    SetCommTimeouts(port, &t);
    std::vector<char> out(kDataChunk), back(kDataChunk);
    // The bytes run 3, 10, 17 and so on, modulo 256. As 7 is odd, all 256 values occur before the
    // pattern repeats, so lost or shifted bytes show up unless the shift is a multiple of 256.
    for (ULONG i = 0; i < kDataChunk; i++)
        out[i] = (char)(i * 7 + 3);
    LONGLONG outTime = 0, inTime = 0;
    // Two clocks run side by side: ntm::Now gives the model's virtual time for the transfer rates,
    // this one the real time the simulation took.
    auto r0 = std::chrono::steady_clock::now();
    bool intact = true;
    std::string failure;
    for (ULONG sent = 0; sent < kDataBytes && intact; sent += kDataChunk) {
        LONGLONG t0 = ntm::Now();
        DWORD written = 0, read = 0;
        intact = WriteFile(port, out.data(), kDataChunk, &written, nullptr) && written == kDataChunk;
        LONGLONG t1 = ntm::Now();
        // A failed write skips the read, so read stays 0 in the failure text.
        intact = intact && ReadFile(port, back.data(), kDataChunk, &read, nullptr) && read == kDataChunk;
        outTime += t1 - t0;
        inTime += ntm::Now() - t1;
        if (!intact)
            failure = "a write or read failed or came short (" + std::to_string(written) + " written, " +
                      std::to_string(read) + " read)";
        else if (back != out)
            failure = "the data came back CORRUPTED";
        // Compared only after the failure text is chosen, so that damaged data and a short
        // transfer are told apart. Either one ends the loop.
        intact = intact && back == out;
    }
    double real = std::chrono::duration<double>(std::chrono::steady_clock::now() - r0).count();
    // The rate is in decimal megabytes: 1048576 bytes in 0.05 s give about 21.0 MB/s. The test
    // avoids dividing by zero when virtual time did not advance.
    double outMBps = outTime > 0 ? kDataBytes / Seconds(outTime) / 1e6 : 0;
    double inMBps = inTime > 0 ? kDataBytes / Seconds(inTime) / 1e6 : 0;
    char text[240];
    if (intact)
        snprintf(text, sizeof text,
                 "1 MiB through the port to the modem's loopback and back intact: %s simulated (out %.1f MB/s, in "
                 "%.1f MB/s), %s real",
                 Milliseconds(Seconds(outTime + inTime)).c_str(), outMBps, inMBps, Milliseconds(real).c_str());
    else
        snprintf(text, sizeof text, "1 MiB through the port: %s", failure.c_str());
    run.Step("data", text, intact);
    run.Figure("bytes", kDataBytes);
    run.Figure("simulated_s", Seconds(outTime + inTime));
    run.Figure("real_s", real);
    run.Figure("out", {{"simulated_s", Seconds(outTime)}, {"wire_MBps", outMBps}});
    run.Figure("in", {{"simulated_s", Seconds(inTime)}, {"wire_MBps", inMBps}});
    return intact;
}

bool StatusStep(Run &run, HANDLE port, usbsim::CdcAcmModem &modem)
{
    // In SERIAL_STATE bit 0 is the carrier, bit 1 DSR and bit 3 ring. It has no bit for CTS, which
    // is expected on throughout. So 0x0003 should give modem status B0, and 0x0008, which also
    // drops carrier and DSR, 50.
    const struct {
        uint16_t bitmap;
        DWORD status;
    } changes[] = {{0x0003, MS_CTS_ON | MS_DSR_ON | MS_RLSD_ON}, {0x0008, MS_CTS_ON | MS_RING_ON}};
    // The mask has to be set before the first wait, since WaitCommEvent reports only events
    // enabled in it.
    bool ok = SetCommMask(port, EV_CTS | EV_DSR | EV_RLSD | EV_RING) != FALSE;
    std::string seen;
    for (const auto &c : changes) {
        const uint16_t bitmap = c.bitmap;
        // WaitCommEvent blocks this thread, so the modem's change is scheduled 10 ms of virtual
        // time ahead, to arrive during the wait. The bitmap is captured by value, the modem by
        // reference, so the modem must outlive the event.
        ntm::ScheduleDeviceEvent(ntm::Now() + 10 * ntm::kMillisecond, [&modem, bitmap] { modem.SendSerialState(bitmap); });
        DWORD events = 0, status = 0;
        const bool waited = WaitCommEvent(port, &events, nullptr) != FALSE;
        const bool read = GetCommModemStatus(port, &status) != FALSE;
        // Which events fired is only reported, as long as there was one; the modem status has to
        // match exactly.
        ok = ok && waited && read && events != 0 && status == c.status;
        seen += std::string(seen.empty() ? "" : "; ") + "SERIAL_STATE " + Hex(bitmap, 4) + " -> events " +
                Hex(events, 4) + ", modem status " + Hex(status, 2);
    }
    run.Step("status", "WaitCommEvent and GetCommModemStatus: " + seen, ok);
    return ok;
}

}  // namespace qm71sim
