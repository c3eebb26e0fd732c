/*
 * What the model's own sources share: the verifier's entry points, IRQL checks,
 * the current context and its driver attribution, and string helpers.
 */
#pragma once

#include <ntmodel/model.h>

#include <string>

namespace ntm {

/* Reports a verifier stop: records it, then unwinds the current context (in the
 * test's own context as a VerifierStop exception). Never returns. */
[[noreturn]] void Stop(Rule rule, const std::string &object, const std::string &detail);

/* Stops with IrqlTooHigh when the current IRQL is above max. */
void RequireIrqlAtMost(KIRQL max, const char *routine);
/* Stops with IrqlTooHigh unless the current IRQL is exactly level. */
void RequireIrqlExactly(KIRQL level, const char *routine);

/* The name of the driver whose code the current context runs, or "" for model/test code. */
std::string CurrentDriverName();
PDRIVER_OBJECT CurrentDriver();

/* Brackets a call into driver code so that pool, stops and logs name that driver. */
class DriverScope {
public:
    explicit DriverScope(PDRIVER_OBJECT driver);
    ~DriverScope();
    DriverScope(const DriverScope &) = delete;
    DriverScope &operator=(const DriverScope &) = delete;
};

std::string Hex(const void *p);
std::string Hex(uint64_t v, int width = 8);

/* Case-insensitive comparison for the ASCII range, as object and registry names compare. */
bool EqualNoCase(const std::u16string &a, const std::u16string &b);
std::u16string UpperAscii(const std::u16string &s);

/* The upcase mapping RtlUpcaseUnicodeChar uses, without its IRQL check, and the pool
 * allocation that Rtl-allocated string buffers come from (rtl_string.cpp). */
WCHAR UpcaseUnicodeChar(WCHAR c);
PWSTR AllocateRtlStringBuffer(SIZE_T bytes);

/* Called when pool is freed, so that each manager can check the block holds none of its
 * live objects (queued timers, DPCs, work items, IRPs). */
void CheckFreedRange(const void *begin, size_t size);

}  // namespace ntm
