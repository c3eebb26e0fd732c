/*
 * Events, waits and time for application threads. A Win32 event is a kernel event; a wait is a
 * model wait at PASSIVE_LEVEL (application threads are model contexts), so the virtual clock
 * and every other context move while a thread waits. A file handle is signalled when a request
 * on it that named no event of its own completes.
 */
#include "handles.h"

#include <ntmodel/model.h>

#include <vector>

using namespace w32;

namespace {

std::u16string WideName(LPCWSTR name)
{
    std::u16string out;
    for (size_t i = 0; name != nullptr && name[i] != 0; i++)
        out.push_back((char16_t)name[i]);
    return out;
}

std::u16string NarrowName(LPCSTR name)
{
    std::u16string out;
    for (size_t i = 0; name != nullptr && name[i] != 0; i++)
        out.push_back((char16_t)(unsigned char)name[i]);
    return out;
}

HANDLE CreateEventNamed(BOOL manualReset, BOOL initialState, const std::u16string &name)
{
    EventObject *existing = FindNamedEvent(name);
    if (existing != nullptr) {
        HandleEntry entry{HandleKind::Event, existing, nullptr};
        HANDLE h = AddHandle(entry);
        SetLastError(ERROR_ALREADY_EXISTS);
        return h;
    }
    auto *event = new EventObject();
    event->name = name;
    KeInitializeEvent(&event->event, manualReset ? NotificationEvent : SynchronizationEvent, initialState ? TRUE : FALSE);
    HANDLE h = AddHandle(HandleEntry{HandleKind::Event, event, nullptr});
    SetLastError(ERROR_SUCCESS);
    return h;
}

/* A wait time-out in milliseconds as a relative kernel time-out; null for INFINITE. */
PLARGE_INTEGER TimeoutOf(DWORD milliseconds, LARGE_INTEGER *storage)
{
    if (milliseconds == INFINITE)
        return nullptr;
    storage->QuadPart = -(LONGLONG)milliseconds * ntm::kMillisecond;
    return storage;
}

DWORD WaitResult(NTSTATUS status, DWORD count)
{
    if (status == STATUS_TIMEOUT)
        return WAIT_TIMEOUT;
    if (status >= STATUS_WAIT_0 && (DWORD)status < STATUS_WAIT_0 + count)
        return WAIT_OBJECT_0 + (DWORD)status;
    SetLastNtError(status);
    return WAIT_FAILED;
}

}  // namespace

extern "C" {

HANDLE WINAPI CreateEventW(LPSECURITY_ATTRIBUTES, BOOL bManualReset, BOOL bInitialState, LPCWSTR lpName)
{
    return CreateEventNamed(bManualReset, bInitialState, WideName(lpName));
}

HANDLE WINAPI CreateEventA(LPSECURITY_ATTRIBUTES, BOOL bManualReset, BOOL bInitialState, LPCSTR lpName)
{
    return CreateEventNamed(bManualReset, bInitialState, NarrowName(lpName));
}

BOOL WINAPI SetEvent(HANDLE hEvent)
{
    HandleEntry *e = FindHandle(hEvent);
    if (e == nullptr || e->kind != HandleKind::Event) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    KeSetEvent(&e->event->event, IO_NO_INCREMENT, FALSE);
    return TRUE;
}

BOOL WINAPI ResetEvent(HANDLE hEvent)
{
    HandleEntry *e = FindHandle(hEvent);
    if (e == nullptr || e->kind != HandleKind::Event) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    KeClearEvent(&e->event->event);
    return TRUE;
}

/* PASSIVE_LEVEL: the calling context waits in the model. */
DWORD WINAPI WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds)
{
    PVOID object = WaitableOf(hHandle);
    if (object == nullptr)
        return WAIT_FAILED;
    LARGE_INTEGER t;
    return WaitResult(KeWaitForSingleObject(object, UserRequest, UserMode, FALSE, TimeoutOf(dwMilliseconds, &t)), 1);
}

DWORD WINAPI WaitForMultipleObjects(DWORD nCount, const HANDLE *lpHandles, BOOL bWaitAll, DWORD dwMilliseconds)
{
    if (nCount == 0 || nCount > MAXIMUM_WAIT_OBJECTS || lpHandles == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return WAIT_FAILED;
    }
    std::vector<PVOID> objects;
    for (DWORD i = 0; i < nCount; i++) {
        PVOID object = WaitableOf(lpHandles[i]);
        if (object == nullptr)
            return WAIT_FAILED;
        objects.push_back(object);
    }
    std::vector<KWAIT_BLOCK> blocks(nCount);
    LARGE_INTEGER t;
    NTSTATUS status = KeWaitForMultipleObjects(nCount, objects.data(), bWaitAll ? WaitAll : WaitAny, UserRequest,
                                               UserMode, FALSE, TimeoutOf(dwMilliseconds, &t), blocks.data());
    return bWaitAll && status == STATUS_SUCCESS ? WAIT_OBJECT_0 : WaitResult(status, nCount);
}

void WINAPI Sleep(DWORD dwMilliseconds)
{
    LARGE_INTEGER t;
    t.QuadPart = -(LONGLONG)dwMilliseconds * ntm::kMillisecond;
    KeDelayExecutionThread(UserMode, FALSE, &t);
}

DWORD WINAPI GetTickCount(void) { return (DWORD)(KeQueryInterruptTime() / (ULONGLONG)ntm::kMillisecond); }

}  // extern "C"
