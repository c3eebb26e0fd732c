/*
 * Handles, the last error of each application thread, and CloseHandle. Application threads
 * are model contexts, each an OS thread, so the last error is kept per thread.
 */
#include "handles.h"

#include "io_file.h"

#include <map>
#include <memory>

namespace w32 {

namespace {

constexpr uintptr_t kFirstHandle = 0x1000;
constexpr uintptr_t kHandleStride = 4;

struct Table {
    uint64_t generation = ~0ull;
    uintptr_t next = kFirstHandle;
    std::map<HANDLE, HandleEntry> entries;
    std::vector<std::unique_ptr<EventObject>> events;
};

Table g_table;
thread_local DWORD t_lastError = ERROR_SUCCESS;
thread_local NTSTATUS t_lastStatus = STATUS_SUCCESS;   // the status the last error was mapped from

/* The table of a previous boot is dropped: its objects went with that boot. */
Table &Current()
{
    uint64_t generation = ntm::io::BootGeneration();
    if (g_table.generation != generation) {
        g_table.entries.clear();
        g_table.events.clear();
        g_table.next = kFirstHandle;
        g_table.generation = generation;
    }
    return g_table;
}

void ReleaseEvent(EventObject *event)
{
    if (--event->handles > 0)
        return;
    auto &events = Current().events;
    for (auto it = events.begin(); it != events.end(); ++it) {
        if (it->get() == event) {
            events.erase(it);
            return;
        }
    }
}

}  // namespace

HANDLE AddHandle(const HandleEntry &entry)
{
    Table &t = Current();
    HANDLE h = reinterpret_cast<HANDLE>(t.next);
    t.next += kHandleStride;
    t.entries[h] = entry;
    if (entry.kind == HandleKind::Event) {
        bool known = false;
        for (const auto &e : t.events)
            known = known || e.get() == entry.event;
        if (!known)
            t.events.emplace_back(entry.event);
        entry.event->handles++;
    }
    return h;
}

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

bool RemoveHandle(HANDLE handle, HandleEntry *removed)
{
    Table &t = Current();
    auto it = t.entries.find(handle);
    if (it == t.entries.end())
        return false;
    *removed = it->second;
    t.entries.erase(it);
    return true;
}

EventObject *FindNamedEvent(const std::u16string &name)
{
    for (const auto &e : Current().events) {
        if (!name.empty() && e->name == name)
            return e.get();
    }
    return nullptr;
}

PFILE_OBJECT FileOf(HANDLE handle)
{
    HandleEntry *e = FindHandle(handle);
    if (e == nullptr)
        return nullptr;
    if (e->kind != HandleKind::File) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    return e->file;
}

PVOID WaitableOf(HANDLE handle)
{
    HandleEntry *e = FindHandle(handle);
    if (e == nullptr)
        return nullptr;
    return e->kind == HandleKind::Event ? static_cast<PVOID>(&e->event->event)
                                        : static_cast<PVOID>(ntm::io::FileEvent(e->file));
}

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
 * it held the last reference); an event goes with its last handle. */
BOOL WINAPI CloseHandle(HANDLE hObject)
{
    HandleEntry entry;
    if (!RemoveHandle(hObject, &entry)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (entry.kind == HandleKind::File)
        ntm::io::CloseFileHandle(entry.file);
    else
        ReleaseEvent(entry.event);
    return TRUE;
}

}  // extern "C"
