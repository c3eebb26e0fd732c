/*
 * The Win32 communications API, mapped to the serial control codes as kernel32 maps them. Every
 * call but WaitCommEvent is synchronous, also on an overlapped handle (it waits for its own
 * request), and fails with the mapped error of the first request that fails.
 *
 *   SetCommState      GET_BAUD_RATE, GET_LINE_CONTROL, GET_CHARS, GET_HANDFLOW (the current
 *                     settings, kept for what a DCB does not carry and for the way back), then
 *                     SET_BAUD_RATE, SET_LINE_CONTROL, SET_CHARS, SET_HANDFLOW; when one of these
 *                     fails, the four saved settings are set again and the call fails. Then the
 *                     lines follow the control modes: DTR_CONTROL_ENABLE sends SET_DTR,
 *                     DTR_CONTROL_DISABLE CLR_DTR, and RTS likewise (SET_RTS, CLR_RTS); the
 *                     handshake and toggle modes leave the line to the driver. A DCB whose
 *                     XonChar equals its XoffChar is refused (ERROR_INVALID_PARAMETER) first.
 *   GetCommState      GET_BAUD_RATE, GET_LINE_CONTROL, GET_CHARS, GET_HANDFLOW.
 *   Set/GetCommTimeouts  SET_TIMEOUTS / GET_TIMEOUTS (COMMTIMEOUTS is SERIAL_TIMEOUTS).
 *   Set/GetCommMask   SET_WAIT_MASK / GET_WAIT_MASK.
 *   WaitCommEvent     WAIT_ON_MASK, its 4-byte output the event mask; overlapped on an
 *                     overlapped handle.
 *   PurgeComm         PURGE with the flags (PURGE_* are SERIAL_PURGE_*).
 *   ClearCommError    GET_COMMSTATUS; SERIAL_ERROR_* become CE_*, the hold reasons COMSTAT bits.
 *   EscapeCommFunction SETXOFF SET_XOFF, SETXON SET_XON, SETRTS SET_RTS, CLRRTS CLR_RTS, SETDTR
 *                     SET_DTR, CLRDTR CLR_DTR, RESETDEV RESET_DEVICE, SETBREAK SET_BREAK_ON,
 *                     CLRBREAK SET_BREAK_OFF; any other function ERROR_INVALID_PARAMETER.
 *   GetCommModemStatus GET_MODEMSTATUS (the 4-byte status as the driver returns it).
 *   GetCommProperties GET_PROPERTIES with a COMMPROP-sized output (SERIAL_COMMPROP).
 *   SetupComm         SET_QUEUE_SIZE {InSize, OutSize}.
 *   TransmitCommChar  IMMEDIATE_CHAR with the one character.
 *   Set/ClearCommBreak SET_BREAK_ON / SET_BREAK_OFF.
 */
#include "handles.h"

#include "io_file.h"

#include <ntddser.h>

#include <cstring>

using namespace w32;

namespace {

/* One control request, waited for on a private event whatever the handle's mode. */
BOOL CommControl(HANDLE handle, ULONG code, const void *in, ULONG inLength, void *out, ULONG outLength,
                 ULONG_PTR *returned = nullptr)
{
    PFILE_OBJECT file = FileOf(handle);
    if (file == nullptr)
        return FALSE;
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    IO_STATUS_BLOCK iosb{};
    ntm::io::Request r;
    r.major = IRP_MJ_DEVICE_CONTROL;
    r.ioControlCode = code;
    r.inputBuffer = const_cast<void *>(in);
    r.inputLength = inLength;
    r.outputBuffer = out;
    r.outputLength = outLength;
    r.event = &event;
    r.iosb = &iosb;
    NTSTATUS status = ntm::io::IssueRequest(file, r);
    if (status == STATUS_PENDING) {
        KeWaitForSingleObject(&event, UserRequest, UserMode, FALSE, nullptr);
        status = iosb.Status;
    }
    if (!NT_SUCCESS(status)) {
        SetLastNtError(status);
        return FALSE;
    }
    if (returned != nullptr)
        *returned = iosb.Information;
    return TRUE;
}

BOOL CommCode(HANDLE handle, ULONG code) { return CommControl(handle, code, nullptr, 0, nullptr, 0); }

struct SerialSettings {
    SERIAL_BAUD_RATE baud{};
    SERIAL_LINE_CONTROL line{};
    SERIAL_CHARS chars{};
    SERIAL_HANDFLOW handflow{};
};

BOOL GetSettings(HANDLE h, SerialSettings *s)
{
    return CommControl(h, IOCTL_SERIAL_GET_BAUD_RATE, nullptr, 0, &s->baud, sizeof s->baud) &&
           CommControl(h, IOCTL_SERIAL_GET_LINE_CONTROL, nullptr, 0, &s->line, sizeof s->line) &&
           CommControl(h, IOCTL_SERIAL_GET_CHARS, nullptr, 0, &s->chars, sizeof s->chars) &&
           CommControl(h, IOCTL_SERIAL_GET_HANDFLOW, nullptr, 0, &s->handflow, sizeof s->handflow);
}

BOOL SetSettings(HANDLE h, const SerialSettings &s)
{
    return CommControl(h, IOCTL_SERIAL_SET_BAUD_RATE, &s.baud, sizeof s.baud, nullptr, 0) &&
           CommControl(h, IOCTL_SERIAL_SET_LINE_CONTROL, &s.line, sizeof s.line, nullptr, 0) &&
           CommControl(h, IOCTL_SERIAL_SET_CHARS, &s.chars, sizeof s.chars, nullptr, 0) &&
           CommControl(h, IOCTL_SERIAL_SET_HANDFLOW, &s.handflow, sizeof s.handflow, nullptr, 0);
}

/* The settings a DCB asks for; what a DCB does not carry is kept from the current ones. */
SerialSettings SettingsFromDcb(const DCB &dcb, const SerialSettings &current)
{
    SerialSettings s = current;
    s.baud.BaudRate = dcb.BaudRate;
    s.line.WordLength = dcb.ByteSize;
    s.line.Parity = dcb.Parity;
    s.line.StopBits = dcb.StopBits;
    s.chars.EofChar = (UCHAR)dcb.EofChar;
    s.chars.ErrorChar = (UCHAR)dcb.ErrorChar;
    s.chars.EventChar = (UCHAR)dcb.EvtChar;
    s.chars.XonChar = (UCHAR)dcb.XonChar;
    s.chars.XoffChar = (UCHAR)dcb.XoffChar;

    ULONG control = current.handflow.ControlHandShake &
                    ~(ULONG)(SERIAL_DTR_MASK | SERIAL_CTS_HANDSHAKE | SERIAL_DSR_HANDSHAKE | SERIAL_DSR_SENSITIVITY |
                             SERIAL_ERROR_ABORT);
    if (dcb.fDtrControl == DTR_CONTROL_ENABLE)
        control |= SERIAL_DTR_CONTROL;
    else if (dcb.fDtrControl == DTR_CONTROL_HANDSHAKE)
        control |= SERIAL_DTR_HANDSHAKE;
    if (dcb.fOutxCtsFlow)
        control |= SERIAL_CTS_HANDSHAKE;
    if (dcb.fOutxDsrFlow)
        control |= SERIAL_DSR_HANDSHAKE;
    if (dcb.fDsrSensitivity)
        control |= SERIAL_DSR_SENSITIVITY;
    if (dcb.fAbortOnError)
        control |= SERIAL_ERROR_ABORT;

    ULONG flow = current.handflow.FlowReplace & ~(ULONG)(SERIAL_AUTO_TRANSMIT | SERIAL_AUTO_RECEIVE | SERIAL_ERROR_CHAR |
                                                         SERIAL_NULL_STRIPPING | SERIAL_RTS_MASK | SERIAL_XOFF_CONTINUE);
    if (dcb.fOutX)
        flow |= SERIAL_AUTO_TRANSMIT;
    if (dcb.fInX)
        flow |= SERIAL_AUTO_RECEIVE;
    if (dcb.fErrorChar)
        flow |= SERIAL_ERROR_CHAR;
    if (dcb.fNull)
        flow |= SERIAL_NULL_STRIPPING;
    if (dcb.fTXContinueOnXoff)
        flow |= SERIAL_XOFF_CONTINUE;
    if (dcb.fRtsControl == RTS_CONTROL_ENABLE)
        flow |= SERIAL_RTS_CONTROL;
    else if (dcb.fRtsControl == RTS_CONTROL_HANDSHAKE)
        flow |= SERIAL_RTS_HANDSHAKE;
    else if (dcb.fRtsControl == RTS_CONTROL_TOGGLE)
        flow |= SERIAL_TRANSMIT_TOGGLE;

    s.handflow.ControlHandShake = control;
    s.handflow.FlowReplace = flow;
    s.handflow.XonLimit = dcb.XonLim;
    s.handflow.XoffLimit = dcb.XoffLim;
    return s;
}

void DcbFromSettings(const SerialSettings &s, DCB *dcb)
{
    memset(dcb, 0, sizeof *dcb);
    dcb->DCBlength = sizeof(DCB);
    dcb->BaudRate = s.baud.BaudRate;
    dcb->fBinary = TRUE;
    dcb->fParity = s.line.Parity != NO_PARITY;
    ULONG control = s.handflow.ControlHandShake, flow = s.handflow.FlowReplace;
    dcb->fOutxCtsFlow = (control & SERIAL_CTS_HANDSHAKE) != 0;
    dcb->fOutxDsrFlow = (control & SERIAL_DSR_HANDSHAKE) != 0;
    dcb->fDtrControl = (control & SERIAL_DTR_MASK) == SERIAL_DTR_CONTROL     ? DTR_CONTROL_ENABLE
                       : (control & SERIAL_DTR_MASK) == SERIAL_DTR_HANDSHAKE ? DTR_CONTROL_HANDSHAKE
                                                                             : DTR_CONTROL_DISABLE;
    dcb->fDsrSensitivity = (control & SERIAL_DSR_SENSITIVITY) != 0;
    dcb->fTXContinueOnXoff = (flow & SERIAL_XOFF_CONTINUE) != 0;
    dcb->fOutX = (flow & SERIAL_AUTO_TRANSMIT) != 0;
    dcb->fInX = (flow & SERIAL_AUTO_RECEIVE) != 0;
    dcb->fErrorChar = (flow & SERIAL_ERROR_CHAR) != 0;
    dcb->fNull = (flow & SERIAL_NULL_STRIPPING) != 0;
    switch (flow & SERIAL_RTS_MASK) {
    case SERIAL_RTS_CONTROL: dcb->fRtsControl = RTS_CONTROL_ENABLE; break;
    case SERIAL_RTS_HANDSHAKE: dcb->fRtsControl = RTS_CONTROL_HANDSHAKE; break;
    case SERIAL_TRANSMIT_TOGGLE: dcb->fRtsControl = RTS_CONTROL_TOGGLE; break;
    default: dcb->fRtsControl = RTS_CONTROL_DISABLE; break;
    }
    dcb->fAbortOnError = (control & SERIAL_ERROR_ABORT) != 0;
    dcb->XonLim = (WORD)s.handflow.XonLimit;
    dcb->XoffLim = (WORD)s.handflow.XoffLimit;
    dcb->ByteSize = s.line.WordLength;
    dcb->Parity = s.line.Parity;
    dcb->StopBits = s.line.StopBits;
    dcb->XonChar = (char)s.chars.XonChar;
    dcb->XoffChar = (char)s.chars.XoffChar;
    dcb->ErrorChar = (char)s.chars.ErrorChar;
    dcb->EofChar = (char)s.chars.EofChar;
    dcb->EvtChar = (char)s.chars.EventChar;
}

/* The SERIAL_STATUS error bits and the CE_* bits ClearCommError reports for them. */
const struct {
    ULONG serial;
    DWORD comm;
} kErrorBits[] = {
    {SERIAL_ERROR_QUEUEOVERRUN, CE_RXOVER},  // input buffer overflow
    {SERIAL_ERROR_OVERRUN, CE_OVERRUN},      // character-buffer overrun
    {SERIAL_ERROR_PARITY, CE_RXPARITY},      // parity error
    {SERIAL_ERROR_FRAMING, CE_FRAME},        // framing error
    {SERIAL_ERROR_BREAK, CE_BREAK},          // break condition
};

}  // namespace

extern "C" {

BOOL WINAPI SetCommState(HANDLE hFile, LPDCB lpDCB)
{
    if (lpDCB == nullptr || lpDCB->XonChar == lpDCB->XoffChar) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    SerialSettings saved;
    if (!GetSettings(hFile, &saved))
        return FALSE;
    if (!SetSettings(hFile, SettingsFromDcb(*lpDCB, saved))) {
        DWORD error = GetLastError();
        SetSettings(hFile, saved);
        SetLastError(error);
        return FALSE;
    }
    if (lpDCB->fDtrControl == DTR_CONTROL_ENABLE && !CommCode(hFile, IOCTL_SERIAL_SET_DTR))
        return FALSE;
    if (lpDCB->fDtrControl == DTR_CONTROL_DISABLE && !CommCode(hFile, IOCTL_SERIAL_CLR_DTR))
        return FALSE;
    if (lpDCB->fRtsControl == RTS_CONTROL_ENABLE && !CommCode(hFile, IOCTL_SERIAL_SET_RTS))
        return FALSE;
    if (lpDCB->fRtsControl == RTS_CONTROL_DISABLE && !CommCode(hFile, IOCTL_SERIAL_CLR_RTS))
        return FALSE;
    return TRUE;
}

BOOL WINAPI GetCommState(HANDLE hFile, LPDCB lpDCB)
{
    if (lpDCB == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    SerialSettings s;
    if (!GetSettings(hFile, &s))
        return FALSE;
    DcbFromSettings(s, lpDCB);
    return TRUE;
}

BOOL WINAPI SetCommTimeouts(HANDLE hFile, LPCOMMTIMEOUTS lpCommTimeouts)
{
    static_assert(sizeof(COMMTIMEOUTS) == sizeof(SERIAL_TIMEOUTS), "COMMTIMEOUTS is SERIAL_TIMEOUTS");
    return CommControl(hFile, IOCTL_SERIAL_SET_TIMEOUTS, lpCommTimeouts, sizeof(SERIAL_TIMEOUTS), nullptr, 0);
}

BOOL WINAPI GetCommTimeouts(HANDLE hFile, LPCOMMTIMEOUTS lpCommTimeouts)
{
    return CommControl(hFile, IOCTL_SERIAL_GET_TIMEOUTS, nullptr, 0, lpCommTimeouts, sizeof(SERIAL_TIMEOUTS));
}

BOOL WINAPI SetCommMask(HANDLE hFile, DWORD dwEvtMask)
{
    ULONG mask = dwEvtMask;
    return CommControl(hFile, IOCTL_SERIAL_SET_WAIT_MASK, &mask, sizeof mask, nullptr, 0);
}

BOOL WINAPI GetCommMask(HANDLE hFile, LPDWORD lpEvtMask)
{
    return CommControl(hFile, IOCTL_SERIAL_GET_WAIT_MASK, nullptr, 0, lpEvtMask, sizeof(ULONG));
}

BOOL WINAPI WaitCommEvent(HANDLE hFile, LPDWORD lpEvtMask, LPOVERLAPPED lpOverlapped)
{
    PFILE_OBJECT file = FileOf(hFile);
    if (file == nullptr)
        return FALSE;
    if (lpOverlapped == nullptr || ntm::io::IsSynchronous(file))
        return CommControl(hFile, IOCTL_SERIAL_WAIT_ON_MASK, nullptr, 0, lpEvtMask, sizeof(ULONG));
    return DeviceIoControl(hFile, IOCTL_SERIAL_WAIT_ON_MASK, nullptr, 0, lpEvtMask, sizeof(ULONG), nullptr,
                           lpOverlapped);
}

BOOL WINAPI PurgeComm(HANDLE hFile, DWORD dwFlags)
{
    ULONG flags = dwFlags;
    return CommControl(hFile, IOCTL_SERIAL_PURGE, &flags, sizeof flags, nullptr, 0);
}

BOOL WINAPI ClearCommError(HANDLE hFile, LPDWORD lpErrors, LPCOMSTAT lpStat)
{
    SERIAL_STATUS status{};
    if (!CommControl(hFile, IOCTL_SERIAL_GET_COMMSTATUS, nullptr, 0, &status, sizeof status))
        return FALSE;
    if (lpErrors != nullptr) {
        DWORD errors = 0;
        for (const auto &bit : kErrorBits)
            errors |= (status.Errors & bit.serial) ? bit.comm : 0;
        *lpErrors = errors;
    }
    if (lpStat != nullptr) {
        memset(lpStat, 0, sizeof *lpStat);
        lpStat->fCtsHold = (status.HoldReasons & SERIAL_TX_WAITING_FOR_CTS) != 0;
        lpStat->fDsrHold = (status.HoldReasons & SERIAL_TX_WAITING_FOR_DSR) != 0;
        lpStat->fRlsdHold = (status.HoldReasons & SERIAL_TX_WAITING_FOR_DCD) != 0;
        lpStat->fXoffHold = (status.HoldReasons & SERIAL_TX_WAITING_FOR_XON) != 0;
        lpStat->fXoffSent = (status.HoldReasons & SERIAL_TX_WAITING_XOFF_SENT) != 0;
        lpStat->fEof = status.EofReceived != 0;
        lpStat->fTxim = status.WaitForImmediate != 0;
        lpStat->cbInQue = status.AmountInInQueue;
        lpStat->cbOutQue = status.AmountInOutQueue;
    }
    return TRUE;
}

BOOL WINAPI EscapeCommFunction(HANDLE hFile, DWORD dwFunc)
{
    static const ULONG kCodes[] = {
        0,                              // 0: none
        IOCTL_SERIAL_SET_XOFF,          // SETXOFF
        IOCTL_SERIAL_SET_XON,           // SETXON
        IOCTL_SERIAL_SET_RTS,           // SETRTS
        IOCTL_SERIAL_CLR_RTS,           // CLRRTS
        IOCTL_SERIAL_SET_DTR,           // SETDTR
        IOCTL_SERIAL_CLR_DTR,           // CLRDTR
        IOCTL_SERIAL_RESET_DEVICE,      // RESETDEV
        IOCTL_SERIAL_SET_BREAK_ON,      // SETBREAK
        IOCTL_SERIAL_SET_BREAK_OFF,     // CLRBREAK
    };
    if (dwFunc == 0 || dwFunc >= sizeof kCodes / sizeof kCodes[0]) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    return CommCode(hFile, kCodes[dwFunc]);
}

BOOL WINAPI GetCommModemStatus(HANDLE hFile, LPDWORD lpModemStat)
{
    return CommControl(hFile, IOCTL_SERIAL_GET_MODEMSTATUS, nullptr, 0, lpModemStat, sizeof(ULONG));
}

BOOL WINAPI GetCommProperties(HANDLE hFile, LPCOMMPROP lpCommProp)
{
    static_assert(sizeof(COMMPROP) == sizeof(SERIAL_COMMPROP), "COMMPROP is SERIAL_COMMPROP");
    return CommControl(hFile, IOCTL_SERIAL_GET_PROPERTIES, nullptr, 0, lpCommProp, sizeof(COMMPROP));
}

BOOL WINAPI SetupComm(HANDLE hFile, DWORD dwInQueue, DWORD dwOutQueue)
{
    SERIAL_QUEUE_SIZE size{dwInQueue, dwOutQueue};
    return CommControl(hFile, IOCTL_SERIAL_SET_QUEUE_SIZE, &size, sizeof size, nullptr, 0);
}

BOOL WINAPI TransmitCommChar(HANDLE hFile, char cChar)
{
    UCHAR c = (UCHAR)cChar;
    return CommControl(hFile, IOCTL_SERIAL_IMMEDIATE_CHAR, &c, sizeof c, nullptr, 0);
}

BOOL WINAPI SetCommBreak(HANDLE hFile) { return CommCode(hFile, IOCTL_SERIAL_SET_BREAK_ON); }

BOOL WINAPI ClearCommBreak(HANDLE hFile) { return CommCode(hFile, IOCTL_SERIAL_SET_BREAK_OFF); }

}  // extern "C"
