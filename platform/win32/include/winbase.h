/*
 * The kernel32 part of the Win32 model: handles, events and waits, files and devices
 * (CreateFile, ReadFile, WriteFile, DeviceIoControl, overlapped I/O, CancelIo) and the serial
 * communications API. Base types come from the kernel model's ntdef.h, so that a test can
 * include this and wdm.h together. x64 layouts, as the model runs.
 */
#pragma once

#include <ntdef.h>

#include "windef.h"
#include "winerror.h"

// These pointer aliases are plain typedefs, so a `const LPVOID` is a constant pointer, not a
// pointer to constant data. That is why the read-only buffers need a separate alias such as
// LPCVOID.
typedef void *LPVOID;
typedef const void *LPCVOID;
typedef DWORD *PDWORD, *LPDWORD;
typedef BOOL *PBOOL, *LPBOOL;
typedef BYTE *PBYTE, *LPBYTE;
typedef WORD *PWORD, *LPWORD;
typedef LONG *LPLONG;
typedef UINT *PUINT, *LPUINT;
#ifdef UNICODE
// TCHAR and the unsuffixed names defined further down hang on the same UNICODE switch. Every
// source sharing TCHAR data must be built with the same setting, or the two sides disagree on the
// character width.
typedef WCHAR TCHAR;
#else
typedef char TCHAR;
#endif
typedef TCHAR *LPTSTR;
typedef const TCHAR *LPCTSTR;

// CreateFile and FindFirstFile report failure with this value, while CreateEvent and CreateMutex
// report it with NULL, so each result needs its own test. Going through LONG_PTR makes -1
// pointer-wide before it becomes a handle, giving 64 one bits on x64.
#define INVALID_HANDLE_VALUE ((HANDLE)(LONG_PTR)-1)
#define INFINITE 0xFFFFFFFF
#define MAXDWORD 0xffffffff

/* ---- Waits ---- */

#define WAIT_OBJECT_0 0x00000000L
// A wait on several handles adds the handle's index to the base code: with three handles, a signal
// on the third returns WAIT_OBJECT_0 + 2, and an abandoned mutex at index 1 returns 0x81. An
// abandoned mutex still passes to the waiter, but the data it guards may be half updated.
#define WAIT_ABANDONED 0x00000080L
#define WAIT_ABANDONED_0 0x00000080L
#define WAIT_IO_COMPLETION 0x000000C0L
// Same bits as INFINITE, but this one is a return value and INFINITE is a timeout argument. The
// reason for the failure comes from GetLastError.
#define WAIT_FAILED ((DWORD)0xFFFFFFFF)

/* ---- Files and devices ---- */

#ifndef FILE_READ_DATA
#define FILE_READ_DATA 0x0001
#endif
#ifndef FILE_WRITE_DATA
// The guards keep a definition that an earlier header has already made, so the kernel headers can
// come first without a macro redefinition.
#define FILE_WRITE_DATA 0x0002
#endif
#ifndef FILE_APPEND_DATA
#define FILE_APPEND_DATA 0x0004
#endif
#ifndef FILE_READ_ATTRIBUTES
#define FILE_READ_ATTRIBUTES 0x0080
#endif
#ifndef FILE_WRITE_ATTRIBUTES
#define FILE_WRITE_ATTRIBUTES 0x0100
#endif
#ifndef FILE_SHARE_READ
// Share bits say what other opens of the same file may do while this handle is open. Zero shares
// nothing, which is the usual mode for a serial port.
#define FILE_SHARE_READ 0x00000001
#endif
#ifndef FILE_SHARE_WRITE
#define FILE_SHARE_WRITE 0x00000002
#endif
#ifndef FILE_SHARE_DELETE
#define FILE_SHARE_DELETE 0x00000004
#endif

// Dispositions are alternatives, not flags, and must not be combined with OR: CREATE_NEW |
// CREATE_ALWAYS would be 3, which is OPEN_EXISTING. Devices are opened with OPEN_EXISTING, since
// opening cannot create them.
#define CREATE_NEW 1
#define CREATE_ALWAYS 2
#define OPEN_EXISTING 3
#define OPEN_ALWAYS 4
#define TRUNCATE_EXISTING 5

#define FILE_ATTRIBUTE_READONLY 0x00000001
#define FILE_ATTRIBUTE_HIDDEN 0x00000002
#define FILE_ATTRIBUTE_SYSTEM 0x00000004
#define FILE_ATTRIBUTE_DIRECTORY 0x00000010
#define FILE_ATTRIBUTE_ARCHIVE 0x00000020
// Means that no other attribute is set, so it has meaning only on its own.
#define FILE_ATTRIBUTE_NORMAL 0x00000080

// These flags share CreateFile's dwFlagsAndAttributes with the attributes above. They occupy the
// high bits and the attributes the low ones, so both fit in one value: FILE_FLAG_OVERLAPPED |
// FILE_ATTRIBUTE_NORMAL is 0x40000080.
#define FILE_FLAG_WRITE_THROUGH 0x80000000
#define FILE_FLAG_OVERLAPPED 0x40000000
#define FILE_FLAG_NO_BUFFERING 0x20000000
#define FILE_FLAG_RANDOM_ACCESS 0x10000000
#define FILE_FLAG_SEQUENTIAL_SCAN 0x08000000
#define FILE_FLAG_DELETE_ON_CLOSE 0x04000000
#define FILE_FLAG_BACKUP_SEMANTICS 0x02000000

// The caller sets nLength to the size of the structure, 24 bytes on x64 with padding after nLength
// and after bInheritHandle. bInheritHandle decides whether a child process can inherit the new
// handle.
typedef struct _SECURITY_ATTRIBUTES {
    DWORD nLength;
    LPVOID lpSecurityDescriptor;
    BOOL bInheritHandle;
} SECURITY_ATTRIBUTES, *PSECURITY_ATTRIBUTES, *LPSECURITY_ATTRIBUTES;

/* Internal holds the request's NTSTATUS (STATUS_PENDING while it runs), InternalHigh the bytes
 * transferred: together the I/O status block the I/O manager writes at completion. */
typedef struct _OVERLAPPED {
    ULONG_PTR Internal;
    ULONG_PTR InternalHigh;
    // The two DWORDs form one 64-bit file position: byte 0x100000010 is Offset 0x10 with
    // OffsetHigh 1. Pointer overlays the same eight bytes, so writing one form overwrites the
    // other.
    union {
        struct {
            DWORD Offset;
            DWORD OffsetHigh;
        };
        PVOID Pointer;
    };
    // Signalled when the request completes. Requests running at the same time each need their own
    // OVERLAPPED, and normally their own event, or a waiter cannot tell which one finished. The
    // structure must stay in place until completion, because the status and byte count are written
    // into it.
    HANDLE hEvent;
} OVERLAPPED, *LPOVERLAPPED;
static_assert(sizeof(OVERLAPPED) == 32, "OVERLAPPED x64 size");

/* ---- Communications ---- */

#define NOPARITY 0
// Parity codes go into DCB.Parity as plain numbers. The PARITY_ bits further down describe
// capabilities in COMMPROP and are not interchangeable with them.
#define ODDPARITY 1
#define EVENPARITY 2
#define MARKPARITY 3
#define SPACEPARITY 4

// These are codes, not counts: one stop bit is 0, and the value 1 selects one and a half.
#define ONESTOPBIT 0
#define ONE5STOPBITS 1
#define TWOSTOPBITS 2

// The values fill the two-bit fDtrControl and fRtsControl fields of the DCB. RTS_CONTROL_TOGGLE,
// 3, is the largest that fits; a larger value would lose its upper bits.
#define DTR_CONTROL_DISABLE 0x00
#define DTR_CONTROL_ENABLE 0x01
#define DTR_CONTROL_HANDSHAKE 0x02
#define RTS_CONTROL_DISABLE 0x00
#define RTS_CONTROL_ENABLE 0x01
#define RTS_CONTROL_HANDSHAKE 0x02
#define RTS_CONTROL_TOGGLE 0x03

// Each constant equals the rate itself, so DCB.BaudRate can also hold a rate that has no name
// here.
#define CBR_110 110
#define CBR_300 300
#define CBR_600 600
#define CBR_1200 1200
#define CBR_2400 2400
#define CBR_4800 4800
#define CBR_9600 9600
#define CBR_14400 14400
#define CBR_19200 19200
#define CBR_38400 38400
#define CBR_56000 56000
#define CBR_57600 57600
#define CBR_115200 115200
#define CBR_128000 128000
#define CBR_256000 256000

// Event bits serve in both directions: SetCommMask takes the set to watch, and WaitCommEvent
// returns those that occurred. Several can arrive together, for instance EV_CTS | EV_DSR as
// 0x0018, so test bits instead of comparing the whole mask.
#define EV_RXCHAR 0x0001
#define EV_RXFLAG 0x0002
#define EV_TXEMPTY 0x0004
#define EV_CTS 0x0008
#define EV_DSR 0x0010
#define EV_RLSD 0x0020
#define EV_BREAK 0x0040
#define EV_ERR 0x0080
#define EV_RING 0x0100
#define EV_PERR 0x0200
#define EV_RX80FULL 0x0400
#define EV_EVENT1 0x0800
#define EV_EVENT2 0x1000

// The ABORT bits end outstanding reads or writes, and the CLEAR bits discard what the driver has
// buffered. A complete reset of both directions needs all four, 0x000F.
#define PURGE_TXABORT 0x0001
#define PURGE_RXABORT 0x0002
#define PURGE_TXCLEAR 0x0004
#define PURGE_RXCLEAR 0x0008

// Line errors as ClearCommError reports them. They combine as bits, so a framing error together
// with a parity error reads as 0x000C.
#define CE_RXOVER 0x0001
#define CE_OVERRUN 0x0002
#define CE_RXPARITY 0x0004
#define CE_FRAME 0x0008
#define CE_BREAK 0x0010
#define CE_TXFULL 0x0100
#define CE_PTO 0x0200
#define CE_IOE 0x0400
#define CE_DNS 0x0800
#define CE_OOP 0x1000
#define CE_MODE 0x8000

// Levels of the modem input lines at the moment of the call, unlike the EV_ bits, which report
// changes. A status of 0x0030 means that CTS and DSR are both on.
#define MS_CTS_ON ((DWORD)0x0010)
#define MS_DSR_ON ((DWORD)0x0020)
#define MS_RING_ON ((DWORD)0x0040)
#define MS_RLSD_ON ((DWORD)0x0080)

/* EscapeCommFunction */
#define SETXOFF 1
// EscapeCommFunction codes run in sequence and select one action per call, so they cannot be
// combined: SETXOFF | SETXON would be 3, which is SETRTS.
#define SETXON 2
#define SETRTS 3
#define CLRRTS 4
#define SETDTR 5
#define CLRDTR 6
#define RESETDEV 7
#define SETBREAK 8
#define CLRBREAK 9

/* COMMPROP values */
#define SP_SERIALCOMM ((DWORD)0x00000001)
#define PST_UNSPECIFIED ((DWORD)0x00000000)
#define PST_RS232 ((DWORD)0x00000001)
#define PST_MODEM ((DWORD)0x00000006)
// PCF_ bits say what the provider can do, for dwProvCapabilities. The SP_ bits below them,
// SP_PARITY onward, say which settings may be changed, for dwSettableParams.
#define PCF_DTRDSR ((DWORD)0x0001)
#define PCF_RTSCTS ((DWORD)0x0002)
#define PCF_RLSD ((DWORD)0x0004)
#define PCF_PARITY_CHECK ((DWORD)0x0008)
#define PCF_XONXOFF ((DWORD)0x0010)
#define PCF_SETXCHAR ((DWORD)0x0020)
#define PCF_TOTALTIMEOUTS ((DWORD)0x0040)
#define PCF_INTTIMEOUTS ((DWORD)0x0080)
#define PCF_SPECIALCHARS ((DWORD)0x0100)
#define PCF_16BITMODE ((DWORD)0x0200)
#define SP_PARITY ((DWORD)0x0001)
#define SP_BAUD ((DWORD)0x0002)
#define SP_DATABITS ((DWORD)0x0004)
#define SP_STOPBITS ((DWORD)0x0008)
#define SP_HANDSHAKING ((DWORD)0x0010)
#define SP_PARITY_CHECK ((DWORD)0x0020)
#define SP_RLSD ((DWORD)0x0040)
// Unlike the CBR_ rates, these are one-bit flags for dwMaxBaud and dwSettableBaud. Their order
// does not follow the speed: BAUD_57600 is a higher bit than BAUD_115200, so comparing two of them
// as numbers gives the wrong answer.
#define BAUD_075 ((DWORD)0x00000001)
#define BAUD_110 ((DWORD)0x00000002)
#define BAUD_9600 ((DWORD)0x00000800)
#define BAUD_19200 ((DWORD)0x00002000)
#define BAUD_38400 ((DWORD)0x00004000)
#define BAUD_57600 ((DWORD)0x00040000)
#define BAUD_115200 ((DWORD)0x00020000)
#define BAUD_USER ((DWORD)0x10000000)
#define DATABITS_5 ((WORD)0x0001)
#define DATABITS_6 ((WORD)0x0002)
#define DATABITS_7 ((WORD)0x0004)
#define DATABITS_8 ((WORD)0x0008)
// Stop-bit flags use the low byte and parity flags the high byte, because both share
// wSettableStopParity. One stop bit with no parity or even parity is 0x0501.
#define STOPBITS_10 ((WORD)0x0001)
#define STOPBITS_15 ((WORD)0x0002)
#define STOPBITS_20 ((WORD)0x0004)
#define PARITY_NONE ((WORD)0x0100)
#define PARITY_ODD ((WORD)0x0200)
#define PARITY_EVEN ((WORD)0x0400)
#define PARITY_MARK ((WORD)0x0800)
#define PARITY_SPACE ((WORD)0x1000)

// Line settings for SetCommState. The flags from fBinary to fDummy2 add up to exactly 32 bits, and
// the whole comes to 28 bytes, as the assertion below checks. Changing a width or the order would
// move every later setting.
typedef struct _DCB {
    // Set to sizeof(DCB) by the caller before the structure is passed on.
    DWORD DCBlength;
    DWORD BaudRate;
    // Win32 supports only binary mode, so this bit has to be 1.
    DWORD fBinary : 1;
    DWORD fParity : 1;
    DWORD fOutxCtsFlow : 1;
    DWORD fOutxDsrFlow : 1;
    DWORD fDtrControl : 2;
    DWORD fDsrSensitivity : 1;
    DWORD fTXContinueOnXoff : 1;
    DWORD fOutX : 1;
    DWORD fInX : 1;
    DWORD fErrorChar : 1;
    DWORD fNull : 1;
    DWORD fRtsControl : 2;
    DWORD fAbortOnError : 1;
    DWORD fDummy2 : 17;
    WORD wReserved;
    // XonLim and XoffLim are not measured from the same end: XonLim is a count of bytes in the
    // input buffer, while XoffLim is the free space left in it.
    WORD XonLim;
    WORD XoffLim;
    BYTE ByteSize;
    BYTE Parity;
    BYTE StopBits;
    char XonChar;
    char XoffChar;
    char ErrorChar;
    char EofChar;
    char EvtChar;
    WORD wReserved1;
} DCB, *LPDCB;
static_assert(sizeof(DCB) == 28, "DCB size");

// All times are in milliseconds. The total for a read is the multiplier times the bytes requested
// plus the constant: multiplier 2, constant 100 and 50 bytes give 200 ms. Writes use their own
// pair in the same way, and a pair of zeros means no total limit.
typedef struct _COMMTIMEOUTS {
    // Longest gap allowed between two received bytes; zero turns the check off. MAXDWORD with both
    // read totals at zero makes a read return at once with whatever is already buffered, even
    // nothing.
    DWORD ReadIntervalTimeout;
    DWORD ReadTotalTimeoutMultiplier;
    DWORD ReadTotalTimeoutConstant;
    DWORD WriteTotalTimeoutMultiplier;
    DWORD WriteTotalTimeoutConstant;
} COMMTIMEOUTS, *LPCOMMTIMEOUTS;

// Snapshot filled by ClearCommError. The hold bits tell why transmission is waiting, and fCtsHold
// to fReserved fill one 32-bit word ahead of the two queue counts.
typedef struct _COMSTAT {
    DWORD fCtsHold : 1;
    DWORD fDsrHold : 1;
    DWORD fRlsdHold : 1;
    DWORD fXoffHold : 1;
    DWORD fXoffSent : 1;
    DWORD fEof : 1;
    DWORD fTxim : 1;
    DWORD fReserved : 25;
    // Bytes received but not yet read. Reading this many gets what is already there without
    // waiting for more.
    DWORD cbInQue;
    DWORD cbOutQue;
} COMSTAT, *LPCOMSTAT;

typedef struct _COMMPROP {
    WORD wPacketLength;
    WORD wPacketVersion;
    DWORD dwServiceMask;
    DWORD dwReserved1;
    DWORD dwMaxTxQueue;
    DWORD dwMaxRxQueue;
    DWORD dwMaxBaud;
    DWORD dwProvSubType;
    DWORD dwProvCapabilities;
    DWORD dwSettableParams;
    DWORD dwSettableBaud;
    WORD wSettableData;
    WORD wSettableStopParity;
    DWORD dwCurrentTxQueue;
    DWORD dwCurrentRxQueue;
    DWORD dwProvSpec1;
    DWORD dwProvSpec2;
    // Start of a provider-specific tail that can run past the declared structure, in which case
    // wPacketLength gives the real size. The fields end at byte 62 and padding brings the total to
    // the asserted 64.
    WCHAR wcProvChar[1];
} COMMPROP, *LPCOMMPROP;
static_assert(sizeof(COMMPROP) == 64, "COMMPROP size");

extern "C" {

/* Errors and handles */
WINBASEAPI DWORD WINAPI GetLastError(void);
// The last error belongs to the calling thread. Read it straight after the failing call, since
// later calls may replace it and a successful one need not clear it.
WINBASEAPI void WINAPI SetLastError(DWORD dwErrCode);
WINBASEAPI BOOL WINAPI CloseHandle(HANDLE hObject);

/* Events, waits and time (an application thread is a model context: a wait is a model wait) */
WINBASEAPI HANDLE WINAPI CreateEventW(LPSECURITY_ATTRIBUTES lpEventAttributes, BOOL bManualReset, BOOL bInitialState,
                                      LPCWSTR lpName);
WINBASEAPI HANDLE WINAPI CreateEventA(LPSECURITY_ATTRIBUTES lpEventAttributes, BOOL bManualReset, BOOL bInitialState,
                                      LPCSTR lpName);
// A manual-reset event stays signalled and releases every waiter until ResetEvent. An auto-reset
// event releases one waiter and then resets itself.
WINBASEAPI BOOL WINAPI SetEvent(HANDLE hEvent);
WINBASEAPI BOOL WINAPI ResetEvent(HANDLE hEvent);
// A timeout of zero tests the object and returns at once; INFINITE removes the limit.
WINBASEAPI DWORD WINAPI WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds);
// With bWaitAll FALSE the result gives the lowest index among the signalled handles, so a busy
// handle early in the array can hide later ones.
WINBASEAPI DWORD WINAPI WaitForMultipleObjects(DWORD nCount, const HANDLE *lpHandles, BOOL bWaitAll,
                                               DWORD dwMilliseconds);
WINBASEAPI void WINAPI Sleep(DWORD dwMilliseconds);
// Milliseconds in 32 bits, wrapping after about 49.7 days. Subtract unsigned values instead of
// comparing them: from 0xFFFFFFF0 to 0x00000010 the difference is still 0x20.
WINBASEAPI DWORD WINAPI GetTickCount(void);

/* Files and devices */
WINBASEAPI HANDLE WINAPI CreateFileW(LPCWSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                                     LPSECURITY_ATTRIBUTES lpSecurityAttributes, DWORD dwCreationDisposition,
                                     DWORD dwFlagsAndAttributes, HANDLE hTemplateFile);
WINBASEAPI HANDLE WINAPI CreateFileA(LPCSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                                     LPSECURITY_ATTRIBUTES lpSecurityAttributes, DWORD dwCreationDisposition,
                                     DWORD dwFlagsAndAttributes, HANDLE hTemplateFile);
// On an overlapped handle, FALSE with ERROR_IO_PENDING means the request has started, not failed.
// The buffer and the OVERLAPPED then belong to the request until it completes. On a serial port a
// timeout gives TRUE with fewer bytes than requested, possibly zero.
WINBASEAPI BOOL WINAPI ReadFile(HANDLE hFile, LPVOID lpBuffer, DWORD nNumberOfBytesToRead,
                                LPDWORD lpNumberOfBytesRead, LPOVERLAPPED lpOverlapped);
WINBASEAPI BOOL WINAPI WriteFile(HANDLE hFile, LPCVOID lpBuffer, DWORD nNumberOfBytesToWrite,
                                 LPDWORD lpNumberOfBytesWritten, LPOVERLAPPED lpOverlapped);
// The control code fixes the meaning of both buffers and how they are passed to the driver.
// Completion follows the same pending rule as ReadFile.
WINBASEAPI BOOL WINAPI DeviceIoControl(HANDLE hDevice, DWORD dwIoControlCode, LPVOID lpInBuffer, DWORD nInBufferSize,
                                       LPVOID lpOutBuffer, DWORD nOutBufferSize, LPDWORD lpBytesReturned,
                                       LPOVERLAPPED lpOverlapped);
// Collects the outcome of a pending request. With bWait FALSE and the request still running it
// returns FALSE with ERROR_IO_INCOMPLETE, which is a reason to ask again, not a failure.
WINBASEAPI BOOL WINAPI GetOverlappedResult(HANDLE hFile, LPOVERLAPPED lpOverlapped,
                                           LPDWORD lpNumberOfBytesTransferred, BOOL bWait);
// Asks for the calling thread's outstanding requests on this handle to be cancelled. Wait for each
// to complete before releasing its OVERLAPPED or buffer, because completion still writes to them.
WINBASEAPI BOOL WINAPI CancelIo(HANDLE hFile);
WINBASEAPI BOOL WINAPI FlushFileBuffers(HANDLE hFile);

/* Communications */
WINBASEAPI BOOL WINAPI SetCommState(HANDLE hFile, LPDCB lpDCB);
// Usual first step of a change: read the current DCB, alter the wanted fields and pass it to
// SetCommState, so that the other settings keep their values.
WINBASEAPI BOOL WINAPI GetCommState(HANDLE hFile, LPDCB lpDCB);
WINBASEAPI BOOL WINAPI SetCommTimeouts(HANDLE hFile, LPCOMMTIMEOUTS lpCommTimeouts);
WINBASEAPI BOOL WINAPI GetCommTimeouts(HANDLE hFile, LPCOMMTIMEOUTS lpCommTimeouts);
WINBASEAPI BOOL WINAPI SetCommMask(HANDLE hFile, DWORD dwEvtMask);
WINBASEAPI BOOL WINAPI GetCommMask(HANDLE hFile, LPDWORD lpEvtMask);
// Waits for an event chosen with SetCommMask, so the mask must be set first. Setting a new mask
// while a wait is pending ends that wait with an event mask of zero, which callers must treat as
// no event.
WINBASEAPI BOOL WINAPI WaitCommEvent(HANDLE hFile, LPDWORD lpEvtMask, LPOVERLAPPED lpOverlapped);
WINBASEAPI BOOL WINAPI PurgeComm(HANDLE hFile, DWORD dwFlags);
// Returns the accumulated errors and clears them, so a second call does not see them again. lpStat
// may be NULL when only the errors matter.
WINBASEAPI BOOL WINAPI ClearCommError(HANDLE hFile, LPDWORD lpErrors, LPCOMSTAT lpStat);
WINBASEAPI BOOL WINAPI EscapeCommFunction(HANDLE hFile, DWORD dwFunc);
WINBASEAPI BOOL WINAPI GetCommModemStatus(HANDLE hFile, LPDWORD lpModemStat);
WINBASEAPI BOOL WINAPI GetCommProperties(HANDLE hFile, LPCOMMPROP lpCommProp);
// Queue sizes are recommendations to the driver, in bytes.
WINBASEAPI BOOL WINAPI SetupComm(HANDLE hFile, DWORD dwInQueue, DWORD dwOutQueue);
// The character goes ahead of any data waiting in the output buffer.
WINBASEAPI BOOL WINAPI TransmitCommChar(HANDLE hFile, char cChar);
WINBASEAPI BOOL WINAPI SetCommBreak(HANDLE hFile);
WINBASEAPI BOOL WINAPI ClearCommBreak(HANDLE hFile);

}  // extern "C"

#ifdef UNICODE
// Only names with a variant by character width need a mapping. Code that must not depend on
// UNICODE calls the A or W form directly.
#define CreateFile CreateFileW
#define CreateEvent CreateEventW
#else
#define CreateFile CreateFileA
#define CreateEvent CreateEventA
#endif

/* ---- Memory ---- */

#define LMEM_FIXED 0x0000
// LMEM_FIXED is zero, so it cannot be tested as a bit, and LPTR has the value 0x0040. HeapAlloc
// has its own zeroing flag, HEAP_ZERO_MEMORY, with a different value.
#define LMEM_ZEROINIT 0x0040
#define LPTR (LMEM_FIXED | LMEM_ZEROINIT)
#define HEAP_ZERO_MEMORY 0x00000008

/* ---- Versions and the system ---- */

typedef struct _OSVERSIONINFOA {
    // The caller sets this before GetVersionEx, which uses it to tell the layouts apart: 148
    // selects the basic narrow form and 156 the extended one.
    DWORD dwOSVersionInfoSize;
    DWORD dwMajorVersion;
    DWORD dwMinorVersion;
    DWORD dwBuildNumber;
    DWORD dwPlatformId;
    CHAR szCSDVersion[128];
} OSVERSIONINFOA, *POSVERSIONINFOA, *LPOSVERSIONINFOA;
static_assert(sizeof(OSVERSIONINFOA) == 148, "OSVERSIONINFOA size");

// Starts with the same fields as OSVERSIONINFOA, so its address can be cast and passed to
// GetVersionExA. The service pack and product fields add 8 bytes, 148 + 8 = 156.
typedef struct _OSVERSIONINFOEXA {
    DWORD dwOSVersionInfoSize;
    DWORD dwMajorVersion;
    DWORD dwMinorVersion;
    DWORD dwBuildNumber;
    DWORD dwPlatformId;
    CHAR szCSDVersion[128];
    WORD wServicePackMajor;
    WORD wServicePackMinor;
    WORD wSuiteMask;
    BYTE wProductType;
    BYTE wReserved;
} OSVERSIONINFOEXA, *POSVERSIONINFOEXA, *LPOSVERSIONINFOEXA;
static_assert(sizeof(OSVERSIONINFOEXA) == 156, "OSVERSIONINFOEXA size");

// The wide text doubles the last array to 256 bytes: 20 + 256 = 276.
typedef struct _OSVERSIONINFOW {
    DWORD dwOSVersionInfoSize;
    DWORD dwMajorVersion;
    DWORD dwMinorVersion;
    DWORD dwBuildNumber;
    DWORD dwPlatformId;
    WCHAR szCSDVersion[128];
} OSVERSIONINFOW, *POSVERSIONINFOW, *LPOSVERSIONINFOW;
static_assert(sizeof(OSVERSIONINFOW) == 276, "OSVERSIONINFOW size");

typedef struct _SYSTEM_INFO {
    union {
        DWORD dwOemId;
        struct {
            WORD wProcessorArchitecture;
            WORD wReserved;
        };
    };
    DWORD dwPageSize;
    LPVOID lpMinimumApplicationAddress;
    LPVOID lpMaximumApplicationAddress;
    DWORD_PTR dwActiveProcessorMask;
    DWORD dwNumberOfProcessors;
    DWORD dwProcessorType;
    // Reserved address ranges start at multiples of this, which can be larger than dwPageSize.
    DWORD dwAllocationGranularity;
    WORD wProcessorLevel;
    WORD wProcessorRevision;
} SYSTEM_INFO, *LPSYSTEM_INFO;
static_assert(sizeof(SYSTEM_INFO) == 48, "SYSTEM_INFO x64 size");

/* ---- Files ---- */

#define INVALID_FILE_ATTRIBUTES ((DWORD)-1)

/* ---- Processes ---- */

#define STARTF_USESHOWWINDOW 0x00000001
#define CREATE_SUSPENDED 0x00000004
#define CREATE_NEW_CONSOLE 0x00000010
#define CREATE_UNICODE_ENVIRONMENT 0x00000400

// The caller zeroes the structure and sets cb to its size. Padding after cb and after cbReserved2
// aligns the pointers that follow and is part of the asserted 104 bytes.
typedef struct _STARTUPINFOW {
    DWORD cb;
    LPWSTR lpReserved;
    LPWSTR lpDesktop;
    LPWSTR lpTitle;
    DWORD dwX;
    DWORD dwY;
    DWORD dwXSize;
    DWORD dwYSize;
    DWORD dwXCountChars;
    DWORD dwYCountChars;
    DWORD dwFillAttribute;
    DWORD dwFlags;
    // Read only when dwFlags contains STARTF_USESHOWWINDOW.
    WORD wShowWindow;
    WORD cbReserved2;
    LPBYTE lpReserved2;
    HANDLE hStdInput;
    HANDLE hStdOutput;
    HANDLE hStdError;
} STARTUPINFOW, *LPSTARTUPINFOW;
static_assert(sizeof(STARTUPINFOW) == 104, "STARTUPINFOW x64 size");

// CreateProcess hands over two open handles, and the caller must close both. Closing them does not
// end the process.
typedef struct _PROCESS_INFORMATION {
    HANDLE hProcess;
    HANDLE hThread;
    DWORD dwProcessId;
    DWORD dwThreadId;
} PROCESS_INFORMATION, *PPROCESS_INFORMATION, *LPPROCESS_INFORMATION;
#define MOVEFILE_REPLACE_EXISTING 0x00000001
#define MOVEFILE_COPY_ALLOWED 0x00000002
#define MOVEFILE_DELAY_UNTIL_REBOOT 0x00000004
#define MOVEFILE_WRITE_THROUGH 0x00000008

typedef struct _WIN32_FIND_DATAA {
    DWORD dwFileAttributes;
    FILETIME ftCreationTime;
    FILETIME ftLastAccessTime;
    FILETIME ftLastWriteTime;
    // The high half comes first: size = nFileSizeHigh * 2^32 + nFileSizeLow, so high 1 and low 5
    // mean 4294967301 bytes.
    DWORD nFileSizeHigh;
    DWORD nFileSizeLow;
    DWORD dwReserved0;
    DWORD dwReserved1;
    CHAR cFileName[MAX_PATH];
    CHAR cAlternateFileName[14];
} WIN32_FIND_DATAA, *PWIN32_FIND_DATAA, *LPWIN32_FIND_DATAA;
static_assert(sizeof(WIN32_FIND_DATAA) == 320, "WIN32_FIND_DATAA size");

/* ---- Resources ---- */

#define MAKEINTRESOURCEA(i) ((LPSTR)((ULONG_PTR)((WORD)(i))))
// Carries a 16-bit id in the pointer argument where a name would go. The WORD cast keeps only the
// low 16 bits, so 0x10001 becomes id 1. The result must never be dereferenced.
#define MAKEINTRESOURCEW(i) ((LPWSTR)((ULONG_PTR)((WORD)(i))))
// True when everything above the low 16 bits is zero: 24 is an id, while 0x10000 is taken as a
// string address. NULL also passes the test.
#define IS_INTRESOURCE(r) ((((ULONG_PTR)(r)) >> 16) == 0)
// MAKEINTRESOURCE is defined only at the end of the header. That works because a macro body is
// expanded where it is used, not where it is written.
#define RT_CURSOR MAKEINTRESOURCE(1)
#define RT_BITMAP MAKEINTRESOURCE(2)
#define RT_ICON MAKEINTRESOURCE(3)
#define RT_MENU MAKEINTRESOURCE(4)
#define RT_DIALOG MAKEINTRESOURCE(5)
#define RT_STRING MAKEINTRESOURCE(6)
#define RT_RCDATA MAKEINTRESOURCE(10)
#define RT_GROUP_ICON MAKEINTRESOURCE(14)
#define RT_VERSION MAKEINTRESOURCE(16)
#define RT_MANIFEST MAKEINTRESOURCE(24)
#define CREATEPROCESS_MANIFEST_RESOURCE_ID 1

extern "C" {

/* The entries of a program (the launcher calls the one its image exports) */
int WINAPI WinMain(HINSTANCE hInstance, HINSTANCE hPrevInstance, LPSTR lpCmdLine, int nShowCmd);
int WINAPI wWinMain(HINSTANCE hInstance, HINSTANCE hPrevInstance, LPWSTR lpCmdLine, int nShowCmd);

/* Memory (heap.cpp) */
WINBASEAPI HLOCAL WINAPI LocalAlloc(UINT uFlags, SIZE_T uBytes);
// Returns NULL on success and the handle itself on failure, the reverse of most calls here.
WINBASEAPI HLOCAL WINAPI LocalFree(HLOCAL hMem);
WINBASEAPI HANDLE WINAPI GetProcessHeap(void);
WINBASEAPI LPVOID WINAPI HeapAlloc(HANDLE hHeap, DWORD dwFlags, SIZE_T dwBytes);
// Takes the same heap the block was allocated from. HeapAlloc and LocalAlloc blocks must each go
// back through their own free function.
WINBASEAPI BOOL WINAPI HeapFree(HANDLE hHeap, DWORD dwFlags, LPVOID lpMem);

/* Processes and the command line (process.cpp) */
WINBASEAPI HANDLE WINAPI GetCurrentProcess(void);
WINBASEAPI DWORD WINAPI GetCurrentProcessId(void);
WINBASEAPI LPSTR WINAPI GetCommandLineA(void);
WINBASEAPI LPWSTR WINAPI GetCommandLineW(void);
// lpCommandLine is not const because the wide call may modify the text, so pass a writable buffer
// and not a string literal.
WINBASEAPI BOOL WINAPI CreateProcessW(LPCWSTR lpApplicationName, LPWSTR lpCommandLine,
                                      LPSECURITY_ATTRIBUTES lpProcessAttributes,
                                      LPSECURITY_ATTRIBUTES lpThreadAttributes, BOOL bInheritHandles,
                                      DWORD dwCreationFlags, LPVOID lpEnvironment, LPCWSTR lpCurrentDirectory,
                                      LPSTARTUPINFOW lpStartupInfo, LPPROCESS_INFORMATION lpProcessInformation);
WINBASEAPI void WINAPI OutputDebugStringW(LPCWSTR lpOutputString);

/* Profile files (profile.cpp) */
WINBASEAPI DWORD WINAPI GetPrivateProfileStringW(LPCWSTR lpAppName, LPCWSTR lpKeyName, LPCWSTR lpDefault,
                                                 LPWSTR lpReturnedString, DWORD nSize, LPCWSTR lpFileName);

/* Mutexes (sync.cpp) */
WINBASEAPI HANDLE WINAPI CreateMutexA(LPSECURITY_ATTRIBUTES lpMutexAttributes, BOOL bInitialOwner, LPCSTR lpName);
// If the name already exists, the call still succeeds with a handle to that mutex and sets
// ERROR_ALREADY_EXISTS; bInitialOwner is then ignored.
WINBASEAPI HANDLE WINAPI CreateMutexW(LPSECURITY_ATTRIBUTES lpMutexAttributes, BOOL bInitialOwner, LPCWSTR lpName);
// Only the owning thread can release, once for each successful wait or initial ownership.
WINBASEAPI BOOL WINAPI ReleaseMutex(HANDLE hMutex);

/* Versions and the system (sysinfo.cpp) */
WINBASEAPI BOOL WINAPI GetVersionExA(LPOSVERSIONINFOA lpVersionInformation);
WINBASEAPI BOOL WINAPI GetVersionExW(LPOSVERSIONINFOW lpVersionInformation);
WINBASEAPI void WINAPI GetSystemInfo(LPSYSTEM_INFO lpSystemInfo);
/* Exported only by systems that have it: programs find it with GetProcAddress. */
WINBASEAPI void WINAPI GetNativeSystemInfo(LPSYSTEM_INFO lpSystemInfo);
WINBASEAPI BOOL WINAPI IsWow64Process(HANDLE hProcess, PBOOL Wow64Process);
// Returns the length without the terminator if the text fits, otherwise the size needed with it. A
// 19-character path returns 19 with a 20-character buffer and 20 with a smaller one.
WINBASEAPI UINT WINAPI GetSystemDirectoryA(LPSTR lpBuffer, UINT uSize);
WINBASEAPI UINT WINAPI GetSystemDirectoryW(LPWSTR lpBuffer, UINT uSize);
WINBASEAPI UINT WINAPI GetWindowsDirectoryA(LPSTR lpBuffer, UINT uSize);
WINBASEAPI UINT WINAPI GetWindowsDirectoryW(LPWSTR lpBuffer, UINT uSize);

/* Modules and resources (module.cpp) */
WINBASEAPI HMODULE WINAPI GetModuleHandleA(LPCSTR lpModuleName);
// Does not add a reference, so the result must not be given to FreeLibrary. NULL asks for the
// program's own module.
WINBASEAPI HMODULE WINAPI GetModuleHandleW(LPCWSTR lpModuleName);
WINBASEAPI HMODULE WINAPI LoadLibraryA(LPCSTR lpLibFileName);
WINBASEAPI HMODULE WINAPI LoadLibraryW(LPCWSTR lpLibFileName);
// Balances one LoadLibrary; function pointers obtained from the module are unusable once it is
// unloaded.
WINBASEAPI BOOL WINAPI FreeLibrary(HMODULE hLibModule);
// Export names are narrow, so there is no W form. An ordinal can be passed in the low 16 bits
// instead of a name.
WINBASEAPI FARPROC WINAPI GetProcAddress(HMODULE hModule, LPCSTR lpProcName);
WINBASEAPI DWORD WINAPI GetModuleFileNameA(HMODULE hModule, LPSTR lpFilename, DWORD nSize);
WINBASEAPI DWORD WINAPI GetModuleFileNameW(HMODULE hModule, LPWSTR lpFilename, DWORD nSize);
WINBASEAPI HRSRC WINAPI FindResourceA(HMODULE hModule, LPCSTR lpName, LPCSTR lpType);
WINBASEAPI HRSRC WINAPI FindResourceW(HMODULE hModule, LPCWSTR lpName, LPCWSTR lpType);
// Type comes before name here, the opposite of FindResource. Both have the same pointer type, so
// the compiler does not catch a swap.
WINBASEAPI HRSRC WINAPI FindResourceExA(HMODULE hModule, LPCSTR lpType, LPCSTR lpName, WORD wLanguage);
WINBASEAPI HRSRC WINAPI FindResourceExW(HMODULE hModule, LPCWSTR lpType, LPCWSTR lpName, WORD wLanguage);
WINBASEAPI HGLOBAL WINAPI LoadResource(HMODULE hModule, HRSRC hResInfo);
// Last step of FindResource, LoadResource, LockResource. The size comes from SizeofResource, which
// takes the HRSRC and not the loaded handle.
WINBASEAPI LPVOID WINAPI LockResource(HGLOBAL hResData);
WINBASEAPI DWORD WINAPI SizeofResource(HMODULE hModule, HRSRC hResInfo);
WINBASEAPI BOOL WINAPI FreeResource(HGLOBAL hResData);

/* Files of the model's file system (filesystem.cpp) */
WINBASEAPI DWORD WINAPI GetFileAttributesA(LPCSTR lpFileName);
// Compare with INVALID_FILE_ATTRIBUTES before testing bits: that value has every bit set, so a
// missing file would otherwise look like a directory.
WINBASEAPI DWORD WINAPI GetFileAttributesW(LPCWSTR lpFileName);
WINBASEAPI BOOL WINAPI SetFileAttributesA(LPCSTR lpFileName, DWORD dwFileAttributes);
WINBASEAPI BOOL WINAPI SetFileAttributesW(LPCWSTR lpFileName, DWORD dwFileAttributes);
WINBASEAPI BOOL WINAPI DeleteFileA(LPCSTR lpFileName);
WINBASEAPI BOOL WINAPI RemoveDirectoryA(LPCSTR lpPathName);
WINBASEAPI BOOL WINAPI CreateDirectoryA(LPCSTR lpPathName, LPSECURITY_ATTRIBUTES lpSecurityAttributes);
// Already delivers the first match, so loops process the data before calling FindNextFileA.
WINBASEAPI HANDLE WINAPI FindFirstFileA(LPCSTR lpFileName, LPWIN32_FIND_DATAA lpFindFileData);
WINBASEAPI BOOL WINAPI FindNextFileA(HANDLE hFindFile, LPWIN32_FIND_DATAA lpFindFileData);
// Search handles are closed here, not with CloseHandle.
WINBASEAPI BOOL WINAPI FindClose(HANDLE hFindFile);
WINBASEAPI DWORD WINAPI GetShortPathNameA(LPCSTR lpszLongPath, LPSTR lpszShortPath, DWORD cchBuffer);
WINBASEAPI BOOL WINAPI MoveFileExA(LPCSTR lpExistingFileName, LPCSTR lpNewFileName, DWORD dwFlags);

/* Profile files (profile.cpp) */
WINBASEAPI DWORD WINAPI GetPrivateProfileSectionA(LPCSTR lpAppName, LPSTR lpReturnedString, DWORD nSize,
                                                  LPCSTR lpFileName);
// lpString holds key=value strings, each ended by a null, with one more null after the last. They
// replace the section's previous contents.
WINBASEAPI BOOL WINAPI WritePrivateProfileSectionA(LPCSTR lpAppName, LPCSTR lpString, LPCSTR lpFileName);
// A NULL lpString deletes the key, and a NULL lpKeyName deletes the whole section.
WINBASEAPI BOOL WINAPI WritePrivateProfileStringA(LPCSTR lpAppName, LPCSTR lpKeyName, LPCSTR lpString,
                                                  LPCSTR lpFileName);

/* Security identifiers, lists and descriptors (security.cpp) */
WINADVAPI BOOL WINAPI AllocateAndInitializeSid(PSID_IDENTIFIER_AUTHORITY pIdentifierAuthority, BYTE nSubAuthorityCount,
                                               DWORD nSubAuthority0, DWORD nSubAuthority1, DWORD nSubAuthority2,
                                               DWORD nSubAuthority3, DWORD nSubAuthority4, DWORD nSubAuthority5,
                                               DWORD nSubAuthority6, DWORD nSubAuthority7, PSID *pSid);
// Releases a SID made by AllocateAndInitializeSid and returns NULL on success.
WINADVAPI PVOID WINAPI FreeSid(PSID pSid);
WINADVAPI DWORD WINAPI GetLengthSid(PSID pSid);
WINADVAPI BOOL WINAPI IsValidSid(PSID pSid);
WINADVAPI BOOL WINAPI EqualSid(PSID pSid1, PSID pSid2);
// nAclLength must cover the header and every entry added later, since the list does not grow.
WINADVAPI BOOL WINAPI InitializeAcl(PACL pAcl, DWORD nAclLength, DWORD dwAclRevision);
// Entries are appended and later evaluated in order, so deny entries normally have to be added
// before allow entries.
WINADVAPI BOOL WINAPI AddAccessAllowedAce(PACL pAcl, DWORD dwAceRevision, DWORD AccessMask, PSID pSid);
WINADVAPI BOOL WINAPI AddAccessDeniedAce(PACL pAcl, DWORD dwAceRevision, DWORD AccessMask, PSID pSid);
WINADVAPI BOOL WINAPI GetAce(PACL pAcl, DWORD dwAceIndex, LPVOID *pAce);
WINADVAPI BOOL WINAPI InitializeSecurityDescriptor(PSECURITY_DESCRIPTOR pSecurityDescriptor, DWORD dwRevision);
WINADVAPI BOOL WINAPI IsValidSecurityDescriptor(PSECURITY_DESCRIPTOR pSecurityDescriptor);
WINADVAPI DWORD WINAPI GetSecurityDescriptorLength(PSECURITY_DESCRIPTOR pSecurityDescriptor);
// A present but NULL DACL grants everyone full access, while an empty one grants nobody access.
WINADVAPI BOOL WINAPI SetSecurityDescriptorDacl(PSECURITY_DESCRIPTOR pSecurityDescriptor, BOOL bDaclPresent,
                                                PACL pDacl, BOOL bDaclDefaulted);
WINADVAPI BOOL WINAPI GetSecurityDescriptorDacl(PSECURITY_DESCRIPTOR pSecurityDescriptor, LPBOOL lpbDaclPresent,
                                                PACL *pDacl, LPBOOL lpbDaclDefaulted);
WINADVAPI BOOL WINAPI SetSecurityDescriptorOwner(PSECURITY_DESCRIPTOR pSecurityDescriptor, PSID pOwner,
                                                 BOOL bOwnerDefaulted);
WINADVAPI BOOL WINAPI GetSecurityDescriptorOwner(PSECURITY_DESCRIPTOR pSecurityDescriptor, PSID *pOwner,
                                                 LPBOOL lpbOwnerDefaulted);

/* Access tokens (token.cpp) */
WINADVAPI BOOL WINAPI OpenProcessToken(HANDLE ProcessHandle, DWORD DesiredAccess, PHANDLE TokenHandle);
// Commonly called twice: first with no buffer to learn the size through ReturnLength, then with a
// buffer that large.
WINADVAPI BOOL WINAPI GetTokenInformation(HANDLE TokenHandle, TOKEN_INFORMATION_CLASS TokenInformationClass,
                                          LPVOID TokenInformation, DWORD TokenInformationLength, PDWORD ReturnLength);
WINADVAPI BOOL WINAPI LookupPrivilegeValueA(LPCSTR lpSystemName, LPCSTR lpName, PLUID lpLuid);
WINADVAPI BOOL WINAPI LookupPrivilegeValueW(LPCWSTR lpSystemName, LPCWSTR lpName, PLUID lpLuid);
// TRUE does not prove that every privilege was changed. GetLastError returns
// ERROR_NOT_ALL_ASSIGNED when the token lacks some of them.
WINADVAPI BOOL WINAPI AdjustTokenPrivileges(HANDLE TokenHandle, BOOL DisableAllPrivileges, PTOKEN_PRIVILEGES NewState,
                                            DWORD BufferLength, PTOKEN_PRIVILEGES PreviousState, PDWORD ReturnLength);

}  // extern "C"

#ifdef UNICODE
#define CreateMutex CreateMutexW
#define GetModuleHandle GetModuleHandleW
#define LoadLibrary LoadLibraryW
#define GetModuleFileName GetModuleFileNameW
#define FindResource FindResourceW
#define MAKEINTRESOURCE MAKEINTRESOURCEW
// CreateProcess, OutputDebugString, GetPrivateProfileString and STARTUPINFO are mapped only in
// this branch, because the header declares just their wide forms.
#define GetCommandLine GetCommandLineW
#define CreateProcess CreateProcessW
#define OutputDebugString OutputDebugStringW
#define GetPrivateProfileString GetPrivateProfileStringW
#define STARTUPINFO STARTUPINFOW
#else
#define CreateMutex CreateMutexA
#define GetModuleHandle GetModuleHandleA
#define LoadLibrary LoadLibraryA
#define GetModuleFileName GetModuleFileNameA
#define FindResource FindResourceA
#define MAKEINTRESOURCE MAKEINTRESOURCEA
#define GetCommandLine GetCommandLineA
#endif
