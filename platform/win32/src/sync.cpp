/*
 * Events, mutexes, waits and time for application threads. A Win32 event is a kernel event and a
 * Win32 mutex a kernel mutex; named ones share one namespace across the processes of a boot. A
 * wait is a model wait at PASSIVE_LEVEL (application threads are model contexts), so the virtual
 * clock and every other context move while a thread waits. A file handle is signalled when a
 * request on it that named no event of its own completes.
 */
#include "handles.h"
#include "w32internal.h"

#include <ntmodel/model.h>

#include <vector>

using namespace w32;

namespace {



HANDLE CreateEventNamed(BOOL manualReset, BOOL initialState, const std::u16string &name)
{
    if (FindNamedMutex(name) != nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    EventObject *existing = FindNamedEvent(name);
    if (existing != nullptr) {
        HandleEntry entry{};
        entry.kind = HandleKind::Event;
        entry.event = existing;
        HANDLE h = AddHandle(entry);
        SetLastError(ERROR_ALREADY_EXISTS);
        return h;
    }
    auto *event = new EventObject();
    event->name = name;
    KeInitializeEvent(&event->event, manualReset ? NotificationEvent : SynchronizationEvent, initialState ? TRUE : FALSE);
    HandleEntry entry{};
    entry.kind = HandleKind::Event;
    entry.event = event;
    HANDLE h = AddHandle(entry);
    SetLastError(ERROR_SUCCESS);
    return h;
}

/* A mutex of that name: the existing one (ERROR_ALREADY_EXISTS, ownership not taken), or a new one
 * owned by the calling thread when initialOwner is set. A name an event holds is refused. */
HANDLE CreateMutexNamed(const char *routine, BOOL initialOwner, const std::u16string &name)
{
    DWORD error;
    if (InjectedFailure(routine, &error, {name})) {
        LogCall(routine, Utf8(name) + " -> 0");
        SetLastError(error);
        return nullptr;
    }
    if (FindNamedEvent(name) != nullptr) {
        LogCall(routine, Utf8(name) + " -> 0");
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    if (MutexObject *existing = FindNamedMutex(name)) {
        HandleEntry entry{};
        entry.kind = HandleKind::Mutex;
        entry.mutex = existing;
        HANDLE h = AddHandle(entry);
        LogCall(routine, Utf8(name) + " -> " + Hex(h) + ", already exists");
        SetLastError(ERROR_ALREADY_EXISTS);
        return h;
    }
    auto *mutex = new MutexObject();
    mutex->name = name;
    KeInitializeMutex(&mutex->mutex, 0);
    HandleEntry entry{};
    entry.kind = HandleKind::Mutex;
    entry.mutex = mutex;
    HANDLE h = AddHandle(entry);
    if (initialOwner)
        KeWaitForSingleObject(&mutex->mutex, UserRequest, UserMode, FALSE, nullptr);
    LogCall(routine, Utf8(name) + (initialOwner ? " owned" : "") + " -> " + Hex(h));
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
    return CreateEventNamed(bManualReset, bInitialState, FromWideZ(lpName));
}

HANDLE WINAPI CreateEventA(LPSECURITY_ATTRIBUTES, BOOL bManualReset, BOOL bInitialState, LPCSTR lpName)
{
    return CreateEventNamed(bManualReset, bInitialState, FromAnsiZ(lpName));
}

HANDLE WINAPI CreateMutexA(LPSECURITY_ATTRIBUTES, BOOL bInitialOwner, LPCSTR lpName)
{
    return CreateMutexNamed("CreateMutexA", bInitialOwner, FromAnsiZ(lpName));
}

HANDLE WINAPI CreateMutexW(LPSECURITY_ATTRIBUTES, BOOL bInitialOwner, LPCWSTR lpName)
{
    return CreateMutexNamed("CreateMutexW", bInitialOwner, FromWideZ(lpName));
}

/* Only the owning thread may release; ERROR_NOT_OWNER otherwise. */
BOOL WINAPI ReleaseMutex(HANDLE hMutex)
{
    HandleEntry *e = FindHandle(hMutex);
    if (e == nullptr || e->kind != HandleKind::Mutex) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (e->mutex->mutex.OwnerThread != KeGetCurrentThread()) {
        LogCall("ReleaseMutex", Hex(hMutex) + " -> 0");
        SetLastError(ERROR_NOT_OWNER);
        return FALSE;
    }
    KeReleaseMutex(&e->mutex->mutex, FALSE);
    LogCall("ReleaseMutex", Hex(hMutex) + " -> 1");
    return TRUE;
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
