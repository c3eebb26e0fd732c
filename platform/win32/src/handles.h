/*
 * The Win32 model's handle table and per-thread last error, shared by its sources. A handle
 * names an event, a mutex, an open file object of the kernel model, an access token or a process
 * or its thread; the
 * table starts empty at every boot of the model. Events and mutexes share one namespace.
 */
#pragma once

#include <windows.h>
#include <wdm.h>

#include <memory>
#include <string>

namespace w32 {

struct Token;

struct EventObject {
    KEVENT event;
    std::u16string name;   // empty for an unnamed event
    int handles = 0;
};

struct MutexObject {
    KMUTEX mutex;
    std::u16string name;   // empty for an unnamed mutex
    int handles = 0;
};

/* A process CreateProcess started: its handles are signalled when it has ended. */
struct ProcessObject {
    KEVENT ended;
    DWORD id = 0;
    std::string module;
};

enum class HandleKind { Event, File, Mutex, Token, Process, Thread };

struct HandleEntry {
    HandleKind kind;
    EventObject *event = nullptr;
    PFILE_OBJECT file = nullptr;
    MutexObject *mutex = nullptr;
    ProcessObject *process = nullptr;      // a process or its (only) thread
    std::shared_ptr<Token> token;
    ACCESS_MASK access = 0;          // a token handle's granted access
};

HANDLE AddHandle(const HandleEntry &entry);
/* The entry of a handle, or null (the last error is then ERROR_INVALID_HANDLE). */
HandleEntry *FindHandle(HANDLE handle);
bool RemoveHandle(HANDLE handle, HandleEntry *removed);
/* A named event or mutex already open, or null. */
EventObject *FindNamedEvent(const std::u16string &name);
MutexObject *FindNamedMutex(const std::u16string &name);

/* The file object of a file handle, or null with ERROR_INVALID_HANDLE set. */
PFILE_OBJECT FileOf(HANDLE handle);
/* The dispatcher object a wait on handle waits for, or null with ERROR_INVALID_HANDLE set. */
PVOID WaitableOf(HANDLE handle);

/* The documented NTSTATUS to Win32 error mapping (status_to_error.cpp). */
DWORD Win32ErrorOf(NTSTATUS status);
void SetLastNtError(NTSTATUS status);

}  // namespace w32
