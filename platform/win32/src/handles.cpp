/*
 * Handles, the last error of each application thread, and CloseHandle. Application threads
 * are model contexts, each an OS thread, so the last error is kept per thread. A handle a
 * process opens is tracked as the process's, so that the launcher can report and close what
 * it left open.
 */
#include "handles.h"

#include "io_file.h"
#include "w32internal.h"

#include <map>
#include <memory>

namespace w32 {

namespace {

// Maps handle values to the objects they name and decides how long events and mutexes live.
// AddHandle numbers an entry, takes its event or mutex into the table and tracks the handle;
// FindHandle serves the lookups, with FileOf and WaitableOf narrowing the result by kind.
// CloseHandle takes the entry out through RemoveHandle and then gives up what it named. The table
// is shared by the threads, while the last error and last status are separate for each.
constexpr uintptr_t kFirstHandle = 0x1000;
constexpr uintptr_t kHandleStride = 4;

// The two vectors own the events and mutexes; entries only point at them, and several entries may
// point at the same one.
struct Table {
    uintptr_t next = kFirstHandle;
    std::map<HANDLE, HandleEntry> entries;
    std::vector<std::unique_ptr<EventObject>> events;
    std::vector<std::unique_ptr<MutexObject>> mutexes;
};

thread_local DWORD t_lastError = ERROR_SUCCESS;
thread_local NTSTATUS t_lastStatus = STATUS_SUCCESS;   // the status the last error was mapped from

Table &Current() { return BootState<Table>(); }

// Gives up one handle's share of the object and destroys it when none is left. With two handles
// open, the first close takes the count from 2 to 1 and returns; the second reaches 0 and erases
// the owning pointer.
template <class T>
void Release(std::vector<std::unique_ptr<T>> &objects, T *object)
{
    if (--object->handles > 0)
        return;
    for (auto it = objects.begin(); it != objects.end(); ++it) {
        if (it->get() == object) {
            objects.erase(it);
            return;
        }
    }
}

// Takes ownership with the object's first handle; a later handle to the same object only raises
// the count. Without the search, a second unique_ptr would own the object and delete it twice. The
// caller must therefore pass an object made with new and not delete it.
template <class T>
void Adopt(std::vector<std::unique_ptr<T>> &objects, T *object)
{
    bool known = false;
    for (const auto &o : objects)
        known = known || o.get() == object;
    if (!known)
        objects.emplace_back(object);
    object->handles++;
}

std::string DescribeHandle(const HandleEntry &entry)
{
    switch (entry.kind) {
    case HandleKind::Event:
        return entry.event->name.empty() ? "event" : "event " + Utf8(entry.event->name);
    case HandleKind::Mutex:
        return entry.mutex->name.empty() ? "mutex" : "mutex " + Utf8(entry.mutex->name);
    case HandleKind::Token:
        return "access token";
    case HandleKind::File:
        return "file";
    case HandleKind::Process:
        return "process " + entry.process->module;
    case HandleKind::Thread:
        return "thread of " + entry.process->module;
    }
    return "handle";
}

}  // namespace

uint64_t CurrentBootGeneration() { return ntm::io::BootGeneration(); }

HANDLE AddHandle(const HandleEntry &entry)
{
    Table &t = Current();
    HANDLE h = reinterpret_cast<HANDLE>(t.next);
    t.next += kHandleStride;
    t.entries[h] = entry;
    if (entry.kind == HandleKind::Event)
        Adopt(t.events, entry.event);
    if (entry.kind == HandleKind::Mutex)
        Adopt(t.mutexes, entry.mutex);
    // The cleanup goes through CloseHandle, so a handle left open is given up in the same way as
    // one the program closes itself.
    Track("handle", h, DescribeHandle(entry), [h] { CloseHandle(h); });
    return h;
}

// The pointer stays valid while other handles come and go, as a map does not move its entries, but
// not past the removal of this handle.
HandleEntry *FindHandle(HANDLE handle)
{
    Table &t = Current();
    auto it = t.entries.find(handle);
    if (it == t.entries.end()) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    return &it->second;
}

// Hands the entry to the caller before erasing it. The object's handle count is not touched here,
// so the caller has to release an event or mutex itself, as CloseHandle does.
bool RemoveHandle(HANDLE handle, HandleEntry *removed)
{
    Table &t = Current();
    auto it = t.entries.find(handle);
    if (it == t.entries.end())
        return false;
    *removed = it->second;
    t.entries.erase(it);
    Untrack("handle", handle);
    return true;
}

// An empty name finds nothing, or else a request without a name would get some unnamed event. The
// count is not raised; that happens when the result is passed to AddHandle.
EventObject *FindNamedEvent(const std::u16string &name)
{
    for (const auto &e : Current().events) {
        if (!name.empty() && e->name == name)
            return e.get();
    }
    return nullptr;
}

MutexObject *FindNamedMutex(const std::u16string &name)
{
    for (const auto &m : Current().mutexes) {
        if (!name.empty() && m->name == name)
            return m.get();
    }
    return nullptr;
}

PFILE_OBJECT FileOf(HANDLE handle)
{
    HandleEntry *e = FindHandle(handle);
    if (e == nullptr)
        return nullptr;
    // FindHandle has set the error for an unknown handle; this covers an open handle of another
    // kind.
    if (e->kind != HandleKind::File) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    return e->file;
}

// The result points into the object, so a handle to it must stay open while the pointer is used. A
// process handle and its thread's handle both give the process's ended event; a token cannot be
// waited on.
PVOID WaitableOf(HANDLE handle)
{
    HandleEntry *e = FindHandle(handle);
    if (e == nullptr)
        return nullptr;
    switch (e->kind) {
    case HandleKind::Event: return &e->event->event;
    case HandleKind::Mutex: return &e->mutex->mutex;
    case HandleKind::File: return ntm::io::FileEvent(e->file);
    case HandleKind::Process:
    case HandleKind::Thread: return &e->process->ended;
    case HandleKind::Token: break;
    }
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
}

// Only this function changes the stored status. A plain SetLastError leaves it alone, so
// RtlGetLastNtStatus may report an earlier failure than GetLastError.
void SetLastNtError(NTSTATUS status)
{
    t_lastStatus = status;
    SetLastError(Win32ErrorOf(status));
}

}  // namespace w32

using namespace w32;

extern "C" {

DWORD WINAPI GetLastError(void) { return t_lastError; }

void WINAPI SetLastError(DWORD dwErrCode) { t_lastError = dwErrCode; }

NTSTATUS NTAPI RtlGetLastNtStatus(void) { return t_lastStatus; }

/* PASSIVE_LEVEL. A file handle's close sends the cleanup request (and the close request when
 * it held the last reference); an event or mutex goes with its last handle. */
BOOL WINAPI CloseHandle(HANDLE hObject)
{
    LogCall("CloseHandle", Hex(hObject));
    HandleEntry entry;
    if (!RemoveHandle(hObject, &entry)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    switch (entry.kind) {
    case HandleKind::File: ntm::io::CloseFileHandle(entry.file); break;
    case HandleKind::Event: Release(Current().events, entry.event); break;
    case HandleKind::Mutex: Release(Current().mutexes, entry.mutex); break;
    // Nothing to release by hand: a token's reference goes with the local entry on return, and the
    // process object outlives its handles.
    case HandleKind::Token:
    case HandleKind::Process:
    case HandleKind::Thread: break;
    }
    return TRUE;
}

}  // extern "C"
