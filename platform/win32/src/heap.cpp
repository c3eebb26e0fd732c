/*
 * Memory a program allocates: LocalAlloc (fixed blocks, zero-filled with LMEM_ZEROINIT) and the
 * process heap. A process's blocks are tracked, so that the launcher reports the ones it never
 * freed; freeing a block that was not allocated here is a problem of the run.
 */
#include "w32internal.h"

#include <cstdlib>

namespace w32 {

namespace {

/* The process heap's pseudo-handle. */
const HANDLE kProcessHeap = reinterpret_cast<HANDLE>(0x00150000);

void *Allocate(const char *kind, SIZE_T bytes, bool zero)
{
    DWORD error;
    if (InjectedFailure("LocalAlloc", &error)) {
        SetLastError(error);
        return nullptr;
    }
    void *p = zero ? calloc(1, bytes == 0 ? 1 : bytes) : malloc(bytes == 0 ? 1 : bytes);
    if (p == nullptr) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    Track(kind, p, std::to_string(bytes) + " bytes", [p] { free(p); });
    return p;
}

bool Free(const char *kind, void *p)
{
    if (!Untrack(kind, p)) {
        ReportProblem(std::string("a block freed that was not allocated as a ") + kind);
        return false;
    }
    free(p);
    return true;
}

}  // namespace

}  // namespace w32

using namespace w32;

extern "C" {

HLOCAL WINAPI LocalAlloc(UINT uFlags, SIZE_T uBytes) { return Allocate("local block", uBytes, (uFlags & LMEM_ZEROINIT) != 0); }

/* Null for success; the block itself when it cannot be freed. */
HLOCAL WINAPI LocalFree(HLOCAL hMem)
{
    if (hMem == nullptr || Free("local block", hMem))
        return nullptr;
    SetLastError(ERROR_INVALID_HANDLE);
    return hMem;
}

HANDLE WINAPI GetProcessHeap(void) { return kProcessHeap; }

LPVOID WINAPI HeapAlloc(HANDLE hHeap, DWORD dwFlags, SIZE_T dwBytes)
{
    if (hHeap != kProcessHeap) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    return Allocate("heap block", dwBytes, (dwFlags & HEAP_ZERO_MEMORY) != 0);
}

BOOL WINAPI HeapFree(HANDLE hHeap, DWORD, LPVOID lpMem)
{
    if (hHeap != kProcessHeap) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    return lpMem == nullptr || Free("heap block", lpMem) ? TRUE : FALSE;
}

}  // extern "C"
