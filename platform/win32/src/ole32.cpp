/*
 * The part of ole32 the programs use: COM initialisation counted per thread (the first
 * CoInitialize of a thread answers S_OK, every further one S_FALSE, and each needs its
 * CoUninitialize; a thread that ends initialised is something its process left open), creation
 * of in-process objects of the classes the model knows (the network configuration object), and
 * the task allocator. Every call is logged for the tests.
 */
#include "w32internal.h"

#include <objbase.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace w32 {

namespace {

struct ComState {
    std::vector<std::string> calls;
    std::map<LPVOID, size_t> allocations;   // CoTaskMemAlloc blocks and their sizes
};

ComState &State() { return BootState<ComState>(); }

thread_local int t_initialisations = 0;
thread_local uint64_t t_generation = 0;

/* The calling thread's count of initialisations (a thread of an earlier boot counts none). */
int &Initialisations()
{
    if (t_generation != CurrentBootGeneration()) {
        t_generation = CurrentBootGeneration();
        t_initialisations = 0;
    }
    return t_initialisations;
}

const int kComToken = 0;   // what the process holds while its thread is initialised

HRESULT Initialise()
{
    if (Initialisations()++ != 0)
        return S_FALSE;
    Track("COM initialisation", &kComToken, "CoInitialize without CoUninitialize", [] {});
    return S_OK;
}

}  // namespace

std::string HresultText(HRESULT hr)
{
    char text[16];
    snprintf(text, sizeof text, "0x%08X", (unsigned)hr);
    return hr == S_OK ? "S_OK" : hr == S_FALSE ? "S_FALSE" : text;
}

void LogComCall(const std::string &call) { State().calls.push_back(call); }

const std::vector<std::string> &ComCalls() { return State().calls; }

bool ComInitialised() { return Initialisations() > 0; }

LPWSTR CoTaskCopy(const std::u16string &text)
{
    auto *copy = static_cast<LPWSTR>(CoTaskMemAlloc((text.size() + 1) * sizeof(WCHAR)));
    if (copy != nullptr)
        CopyOutWide(text, copy, text.size() + 1);
    return copy;
}

}  // namespace w32

using namespace w32;

extern "C" {

HRESULT WINAPI CoInitialize(LPVOID pvReserved)
{
    HRESULT hr = pvReserved != nullptr ? E_INVALIDARG : Initialise();
    LogComCall("CoInitialize -> " + HresultText(hr));
    return hr;
}

HRESULT WINAPI CoInitializeEx(LPVOID pvReserved, DWORD dwCoInit)
{
    HRESULT hr = pvReserved != nullptr || (dwCoInit & ~(DWORD)COINIT_APARTMENTTHREADED) != 0 ? E_INVALIDARG
                                                                                            : Initialise();
    LogComCall("CoInitializeEx -> " + HresultText(hr));
    return hr;
}

/* A call without an initialisation left does nothing. */
void WINAPI CoUninitialize(void)
{
    LogComCall("CoUninitialize");
    int &count = Initialisations();
    if (count == 0)
        return;
    if (--count == 0)
        Untrack("COM initialisation", &kComToken);
}

/* Only in-process objects of the classes the model serves; the thread must be initialised. */
HRESULT WINAPI CoCreateInstance(REFCLSID rclsid, LPUNKNOWN pUnkOuter, DWORD dwClsContext, REFIID riid, LPVOID *ppv)
{
    HRESULT hr;
    if (ppv == nullptr)
        hr = E_POINTER;
    else if ((*ppv = nullptr), !ComInitialised())
        hr = CO_E_NOTINITIALIZED;
    else if (pUnkOuter != nullptr)
        hr = CLASS_E_NOAGGREGATION;
    else if (!(dwClsContext & CLSCTX_INPROC_SERVER))
        hr = REGDB_E_CLASSNOTREG;
    else
        hr = CreateNetCfgObject(rclsid, riid, ppv);
    LogComCall("CoCreateInstance -> " + HresultText(hr));
    return hr;
}

LPVOID WINAPI CoTaskMemAlloc(SIZE_T cb)
{
    LPVOID block = malloc(cb == 0 ? 1 : cb);
    if (block == nullptr)
        return nullptr;
    State().allocations[block] = cb;
    Track("task memory", block, std::to_string(cb) + " bytes", [block] { CoTaskMemFree(block); });
    return block;
}

/* A null block is allowed; a block the allocator did not hand out is a problem of the run. */
void WINAPI CoTaskMemFree(LPVOID pv)
{
    if (pv == nullptr)
        return;
    auto it = State().allocations.find(pv);
    if (it == State().allocations.end()) {
        ReportProblem("CoTaskMemFree of a block CoTaskMemAlloc did not hand out");
        return;
    }
    State().allocations.erase(it);
    Untrack("task memory", pv);
    free(pv);
}

}  // extern "C"
