/*
 * An application's device-control requests on an overlapped handle of the Win32 model, as the
 * port fixtures issue them: waited for, or left pending with their buffers.
 */
#pragma once

#include <ntstatus.h>
#include <windows.h>
#include <winternl.h>

#include <memory>
#include <string>
#include <vector>

namespace qm71test {

/* The final status and information of one request. */
struct Outcome {
    NTSTATUS status = STATUS_PENDING;
    ULONG information = 0;
};

/* A request left pending (overlapped): its OVERLAPPED and buffers live with it. */
struct PendingRequest {
    OVERLAPPED overlapped{};
    std::vector<uint8_t> output;
    bool Done() const { return overlapped.Internal != (ULONG_PTR)STATUS_PENDING; }
    NTSTATUS Status() const { return (NTSTATUS)overlapped.Internal; }
    ULONG Information() const { return (ULONG)overlapped.InternalHigh; }
};

/* DeviceIoControl, waited for: its NTSTATUS and Information (a request failed at once has no
 * status block: the thread's last status). */
Outcome Control(HANDLE handle, ULONG code, const void *input, ULONG inputLength, void *output, ULONG outputLength);
/* The same, left pending when the driver pends it; the model has run until idle. */
std::unique_ptr<PendingRequest> StartControl(HANDLE handle, ULONG code, const void *input, ULONG inputLength,
                                             ULONG outputLength);

/* Narrow text of an NTSTATUS ("0xC0000001") for failure messages. */
std::string StatusText(NTSTATUS status);

}  // namespace qm71test
