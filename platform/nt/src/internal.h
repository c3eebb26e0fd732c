/*
 * What the model's own sources share: the verifier's entry points, IRQL checks,
 * the current context and its driver attribution, and string helpers.
 */
#pragma once

#include <ntmodel/model.h>

#include <cstdint>
#include <deque>
#include <string>
#include <unordered_map>
#include <utility>

namespace ntm {

/* Reports a verifier stop: records it, then unwinds the current context (in the
 * test's own context as a VerifierStop exception). Never returns. */
[[noreturn]] void Stop(Rule rule, const std::string &object, const std::string &detail);

/* Stops with IrqlTooHigh when the current IRQL is above max. */
void RequireIrqlAtMost(KIRQL max, const char *routine);
/* Stops with IrqlTooHigh unless the current IRQL is exactly level. */
void RequireIrqlExactly(KIRQL level, const char *routine);

/* Points a test can force a race at (force.cpp): a spin lock has just been released, a kernel
 * routine is being called (after its IRQL check). Either may run forced work beside the caller. */
void NoteSpinLockReleased(PKSPIN_LOCK lock);
void NoteRoutineCalled(const char *routine);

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

/* The last `capacity` addresses noted (freed blocks, freed IRPs), so that a second free or
 * completion is told from a stray pointer; older ones are forgotten, so memory stays bounded. */
class RecentAddresses {
public:
    explicit RecentAddresses(size_t capacity) : capacity_(capacity) {}
    void Note(const void *p)
    {
        seqOf_[p] = ++seq_;
        order_.emplace_back(p, seq_);
        if (order_.size() > capacity_) {
            auto oldest = seqOf_.find(order_.front().first);
            if (oldest != seqOf_.end() && oldest->second == order_.front().second)
                seqOf_.erase(oldest);
            order_.pop_front();
        }
    }
    void Forget(const void *p) { seqOf_.erase(p); }
    bool Contains(const void *p) const { return seqOf_.count(p) != 0; }
    void Clear()
    {
        seqOf_.clear();
        order_.clear();
    }

private:
    size_t capacity_;
    uint64_t seq_ = 0;
    std::unordered_map<const void *, uint64_t> seqOf_;
    std::deque<std::pair<const void *, uint64_t>> order_;
};

/* Called when pool is freed, so that each manager can check the block holds none of its
 * live objects (queued timers, DPCs, work items, IRPs). */
void CheckFreedRange(const void *begin, size_t size);

}  // namespace ntm
