/*
 * The kernel32 file API over the I/O manager: CreateFile (a "\\.\" or "\\?\" name is looked up
 * in \??\, which leads through \DosDevices links and device interface links to a device;
 * "\\.\GLOBALROOT\Device\X" names a device directly), ReadFile, WriteFile, DeviceIoControl,
 * GetOverlappedResult, CancelIo and FlushFileBuffers, synchronous or overlapped. Paths of a file
 * system are not modelled and are not found. PASSIVE_LEVEL, from an application thread.
 */
#include "handles.h"

#include "io_file.h"

#include <ntmodel/model.h>

using namespace w32;

namespace {

/* FILE_ATTRIBUTE_VALID_FLAGS: the attribute bits passed to the create request. */
constexpr DWORD kValidAttributeFlags = 0x00007FA7;
/* Create dispositions io.h does not name. */
constexpr ULONG kFileOverwrite = 0x00000004;
constexpr ULONG kFileOverwriteIf = 0x00000005;

/* The native name a Win32 device path stands for; empty when it names no device. */
std::u16string NativeName(const std::u16string &path)
{
    static const std::u16string kGlobalRoot = u"GLOBALROOT\\";
    if (path.size() < 4 || path[0] != u'\\' || path[1] != u'\\' || (path[2] != u'.' && path[2] != u'?') ||
        path[3] != u'\\')
        return std::u16string();
    std::u16string rest = path.substr(4);
    if (rest.size() >= kGlobalRoot.size() && ntm::EqualNoCase(rest.substr(0, kGlobalRoot.size()), kGlobalRoot))
        return u"\\" + rest.substr(kGlobalRoot.size());
    return u"\\??\\" + rest;
}

bool DispositionOf(DWORD creation, ULONG *disposition)
{
    switch (creation) {
    case CREATE_NEW: *disposition = FILE_CREATE; return true;
    case CREATE_ALWAYS: *disposition = kFileOverwriteIf; return true;
    case OPEN_EXISTING: *disposition = FILE_OPEN; return true;
    case OPEN_ALWAYS: *disposition = FILE_OPEN_IF; return true;
    case TRUNCATE_EXISTING: *disposition = kFileOverwrite; return true;
    default: return false;
    }
}

HANDLE OpenPath(const std::u16string &path, DWORD access, DWORD share, DWORD creation, DWORD flags)
{
    ULONG disposition;
    if (!DispositionOf(creation, &disposition)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    std::u16string name = NativeName(path);
    if (name.empty()) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    ntm::io::OpenParameters p;
    p.desiredAccess = access | SYNCHRONIZE | FILE_READ_ATTRIBUTES;
    p.shareAccess = share;
    p.createOptions = FILE_NON_DIRECTORY_FILE | ((flags & FILE_FLAG_OVERLAPPED) ? 0 : FILE_SYNCHRONOUS_IO_NONALERT) |
                      ((flags & FILE_FLAG_WRITE_THROUGH) ? FILE_WRITE_THROUGH : 0);
    p.disposition = disposition;
    p.fileAttributes = (USHORT)(flags & kValidAttributeFlags);
    p.mode = UserMode;
    PFILE_OBJECT file = nullptr;
    NTSTATUS status = ntm::io::OpenFile(name, p, &file);
    if (!NT_SUCCESS(status)) {
        SetLastNtError(status);
        return INVALID_HANDLE_VALUE;
    }
    HandleEntry entry{};
    entry.kind = HandleKind::File;
    entry.file = file;
    HANDLE h = AddHandle(entry);
    SetLastError(creation == OPEN_ALWAYS || creation == CREATE_ALWAYS ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
    return h;
}

/* The event an OVERLAPPED names, or null; false when its handle is not an event. */
bool OverlappedEvent(LPOVERLAPPED overlapped, PKEVENT *event)
{
    *event = nullptr;
    if (overlapped == nullptr || overlapped->hEvent == nullptr)
        return true;
    HandleEntry *e = FindHandle(overlapped->hEvent);
    if (e == nullptr || e->kind != HandleKind::Event) {
        SetLastError(ERROR_INVALID_HANDLE);
        return false;
    }
    *event = &e->event->event;
    return true;
}

/* Issues one request as ReadFile, WriteFile and DeviceIoControl do: with an OVERLAPPED the
 * status block is its Internal/InternalHigh pair and a pending request returns ERROR_IO_PENDING;
 * without one, a pending request on an asynchronous handle is waited for on the handle. */
BOOL Transfer(HANDLE handle, ntm::io::Request request, LPOVERLAPPED overlapped, LPDWORD transferred)
{
    if (transferred != nullptr)
        *transferred = 0;
    PFILE_OBJECT file = FileOf(handle);
    if (file == nullptr)
        return FALSE;
    IO_STATUS_BLOCK local{};
    if (overlapped != nullptr) {
        if (!OverlappedEvent(overlapped, &request.event))
            return FALSE;
        overlapped->Internal = (ULONG_PTR)STATUS_PENDING;
        request.iosb = reinterpret_cast<PIO_STATUS_BLOCK>(&overlapped->Internal);
        request.hasByteOffset = true;
        request.byteOffset.LowPart = overlapped->Offset;
        request.byteOffset.HighPart = (LONG)overlapped->OffsetHigh;
    } else {
        request.iosb = &local;
    }
    NTSTATUS status = ntm::io::IssueRequest(file, request);
    if (status == STATUS_PENDING) {
        if (overlapped != nullptr) {
            SetLastError(ERROR_IO_PENDING);
            return FALSE;
        }
        KeWaitForSingleObject(ntm::io::FileEvent(file), UserRequest, UserMode, FALSE, nullptr);
        status = local.Status;
    }
    ULONG_PTR information = request.iosb->Information;
    if (NT_SUCCESS(status)) {
        if (transferred != nullptr)
            *transferred = (DWORD)information;
        return TRUE;
    }
    if (NT_WARNING(status) && transferred != nullptr)
        *transferred = (DWORD)information;
    SetLastNtError(status);
    return FALSE;
}

}  // namespace

extern "C" {

/* PASSIVE_LEVEL. IRP_MJ_CREATE is sent and waited for; without FILE_FLAG_OVERLAPPED the handle is
 * synchronous (its requests run one at a time and are waited for). */
HANDLE WINAPI CreateFileW(LPCWSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode, LPSECURITY_ATTRIBUTES,
                          DWORD dwCreationDisposition, DWORD dwFlagsAndAttributes, HANDLE)
{
    if (lpFileName == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    return OpenPath(ntm::U16(lpFileName), dwDesiredAccess, dwShareMode, dwCreationDisposition, dwFlagsAndAttributes);
}

HANDLE WINAPI CreateFileA(LPCSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode, LPSECURITY_ATTRIBUTES,
                          DWORD dwCreationDisposition, DWORD dwFlagsAndAttributes, HANDLE)
{
    if (lpFileName == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    std::u16string path;
    for (size_t i = 0; lpFileName[i] != 0; i++)
        path.push_back((char16_t)(unsigned char)lpFileName[i]);
    return OpenPath(path, dwDesiredAccess, dwShareMode, dwCreationDisposition, dwFlagsAndAttributes);
}

/* The read goes by the device's buffering flags; with an OVERLAPPED on an overlapped handle a
 * pending read returns FALSE with ERROR_IO_PENDING. */
BOOL WINAPI ReadFile(HANDLE hFile, LPVOID lpBuffer, DWORD nNumberOfBytesToRead, LPDWORD lpNumberOfBytesRead,
                     LPOVERLAPPED lpOverlapped)
{
    ntm::io::Request r;
    r.major = IRP_MJ_READ;
    r.outputBuffer = lpBuffer;
    r.outputLength = nNumberOfBytesToRead;
    return Transfer(hFile, r, lpOverlapped, lpNumberOfBytesRead);
}

BOOL WINAPI WriteFile(HANDLE hFile, LPCVOID lpBuffer, DWORD nNumberOfBytesToWrite, LPDWORD lpNumberOfBytesWritten,
                      LPOVERLAPPED lpOverlapped)
{
    ntm::io::Request r;
    r.major = IRP_MJ_WRITE;
    r.inputBuffer = const_cast<LPVOID>(lpBuffer);
    r.inputLength = nNumberOfBytesToWrite;
    return Transfer(hFile, r, lpOverlapped, lpNumberOfBytesWritten);
}

BOOL WINAPI DeviceIoControl(HANDLE hDevice, DWORD dwIoControlCode, LPVOID lpInBuffer, DWORD nInBufferSize,
                            LPVOID lpOutBuffer, DWORD nOutBufferSize, LPDWORD lpBytesReturned, LPOVERLAPPED lpOverlapped)
{
    ntm::io::Request r;
    r.major = IRP_MJ_DEVICE_CONTROL;
    r.ioControlCode = dwIoControlCode;
    r.inputBuffer = lpInBuffer;
    r.inputLength = nInBufferSize;
    r.outputBuffer = lpOutBuffer;
    r.outputLength = nOutBufferSize;
    return Transfer(hDevice, r, lpOverlapped, lpBytesReturned);
}

/* Waits (bWait) on the OVERLAPPED's event, or on the handle when it names none. */
BOOL WINAPI GetOverlappedResult(HANDLE hFile, LPOVERLAPPED lpOverlapped, LPDWORD lpNumberOfBytesTransferred, BOOL bWait)
{
    PFILE_OBJECT file = FileOf(hFile);
    if (file == nullptr)
        return FALSE;
    if (lpOverlapped->Internal == (ULONG_PTR)STATUS_PENDING) {
        if (!bWait) {
            SetLastError(ERROR_IO_INCOMPLETE);
            return FALSE;
        }
        PKEVENT event;
        if (!OverlappedEvent(lpOverlapped, &event))
            return FALSE;
        KeWaitForSingleObject(event != nullptr ? event : ntm::io::FileEvent(file), UserRequest, UserMode, FALSE, nullptr);
    }
    if (lpNumberOfBytesTransferred != nullptr)
        *lpNumberOfBytesTransferred = (DWORD)lpOverlapped->InternalHigh;
    NTSTATUS status = (NTSTATUS)lpOverlapped->Internal;
    if (NT_SUCCESS(status))
        return TRUE;
    SetLastNtError(status);
    return FALSE;
}

/* Cancels the requests the calling thread has outstanding on the handle; does not wait for them. */
BOOL WINAPI CancelIo(HANDLE hFile)
{
    PFILE_OBJECT file = FileOf(hFile);
    if (file == nullptr)
        return FALSE;
    ntm::io::CancelThreadRequests(file);
    return TRUE;
}

BOOL WINAPI FlushFileBuffers(HANDLE hFile)
{
    ntm::io::Request r;
    r.major = IRP_MJ_FLUSH_BUFFERS;
    return Transfer(hFile, r, nullptr, nullptr);
}

}  // extern "C"
