/*
 * Sends device-control requests through an OVERLAPPED and reports the NTSTATUS and byte count from
 * its Internal and InternalHigh fields, not a Win32 error. One path waits for completion; the
 * other returns a request that callers can poll while it is pending.
 */
#include "device_control.h"

#include <ntmodel/model.h>

#include <cstdio>

namespace qm71test {

Outcome Control(HANDLE handle, ULONG code, const void *input, ULONG inputLength, void *output, ULONG outputLength)
{
    OVERLAPPED overlapped{};
    DWORD returned = 0;
    if (DeviceIoControl(handle, code, const_cast<void *>(input), inputLength, output, outputLength, &returned,
                        &overlapped))
        return Outcome{(NTSTATUS)overlapped.Internal, (ULONG)overlapped.InternalHigh};
    if (GetLastError() != ERROR_IO_PENDING)
        return Outcome{RtlGetLastNtStatus(), returned};   /* failed at once: no status block written */
    // This wait cannot be skipped: overlapped lives on this stack frame and must stay valid until
    // the request completes.
    GetOverlappedResult(handle, &overlapped, &returned, TRUE);
    return Outcome{(NTSTATUS)overlapped.Internal, (ULONG)overlapped.InternalHigh};
}

std::unique_ptr<PendingRequest> StartControl(HANDLE handle, ULONG code, const void *input, ULONG inputLength,
                                             ULONG outputLength)
{
    // Held on the heap so that the OVERLAPPED and the output bytes keep their addresses while the
    // request is pending; output must not be resized before Done().
    auto request = std::make_unique<PendingRequest>();
    request->output.assign(outputLength, 0);
    DWORD returned = 0;
    if (!DeviceIoControl(handle, code, const_cast<void *>(input), inputLength,
                         outputLength != 0 ? request->output.data() : nullptr, outputLength, &returned,
                         &request->overlapped) &&
        GetLastError() != ERROR_IO_PENDING) {
        /* Failed at once: no status block was written. */
        request->overlapped.Internal = (ULONG_PTR)RtlGetLastNtStatus();
        request->overlapped.InternalHigh = 0;
    }
    ntm::RunUntilIdle();
    return request;
}

std::string StatusText(NTSTATUS status)
{
    char text[16];
    snprintf(text, sizeof text, "0x%08X", (unsigned)status);
    return text;
}

}  // namespace qm71test
