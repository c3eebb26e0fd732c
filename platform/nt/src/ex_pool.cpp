/*
 * Executive pool. Every block is accounted in a side table (tag, size, the driver
 * whose code allocated it), so AddressSanitizer and the verifier see the same memory;
 * freed blocks are poisoned; double and wrong-tag frees stop; failures can be injected; a block
 * above the pool's per-block limit is refused.
 */
#include "pool.h"
#include "scheduler.h"

#include <cstdlib>
#include <cstring>
#include <map>
#ifdef __GLIBC__
#include <malloc.h>
#endif
#include <unordered_map>

using namespace ntm;

namespace {

struct Block {
    size_t size;
    ULONG tag;
    POOL_TYPE type;
    PDRIVER_OBJECT driver;
    uint64_t seq;
};

struct FailRule {
    int remaining;   // fail when it reaches zero; -1 = every matching allocation
    ULONG tag;
};

std::unordered_map<void *, Block> g_blocks;
constexpr size_t kRecentlyFreedBound = 65536;
/* The largest block glibc lets the heap serve instead of a mapping of its own. */
constexpr int kLargestHeapBlock = 32 << 20;
RecentAddresses g_recentlyFreed(kRecentlyFreedBound);
std::vector<FailRule> g_failRules;
uint64_t g_seq = 0;

bool ShouldFail(ULONG tag)
{
    for (size_t i = 0; i < g_failRules.size(); i++) {
        FailRule &r = g_failRules[i];
        if (r.tag != 0 && r.tag != tag)
            continue;
        if (r.remaining < 0)
            return true;
        if (--r.remaining == 0) {
            g_failRules.erase(g_failRules.begin() + (long)i);
            return true;
        }
    }
    return false;
}

}  // namespace

namespace ntm {

std::string TagText(ULONG tag)
{
    std::string s;
    for (int i = 0; i < 4; i++) {
        char c = (char)((tag >> (8 * i)) & 0xFF);
        s.push_back(c >= 0x20 && c < 0x7F ? c : '.');
    }
    return "'" + s + "'";
}

std::vector<PoolBlockInfo> PoolBlocks()
{
    std::map<uint64_t, PoolBlockInfo> ordered;
    for (const auto &b : g_blocks)
        ordered[b.second.seq] =
            PoolBlockInfo{b.second.tag, b.second.size, b.second.driver ? Narrow(&b.second.driver->DriverName) : ""};
    std::vector<PoolBlockInfo> out;
    for (const auto &o : ordered)
        out.push_back(o.second);
    return out;
}

size_t PoolBytesInUse(ULONG tag)
{
    size_t n = 0;
    for (const auto &b : g_blocks)
        if (b.second.tag == tag)
            n += b.second.size;
    return n;
}

size_t PoolBlocksInUse(ULONG tag)
{
    size_t n = 0;
    for (const auto &b : g_blocks)
        if (b.second.tag == tag)
            n++;
    return n;
}

void FailPoolAllocation(int nth, ULONG tag) { g_failRules.push_back(FailRule{nth < 1 ? 1 : nth, tag}); }
void FailAllPoolAllocations(ULONG tag) { g_failRules.push_back(FailRule{-1, tag}); }
void ClearPoolFailures() { g_failRules.clear(); }

std::vector<std::string> PoolLeaks(PDRIVER_OBJECT driver, bool anyDriver)
{
    std::map<std::pair<std::string, ULONG>, std::pair<size_t, size_t>> byTag;
    for (const auto &b : g_blocks) {
        if (!anyDriver && b.second.driver != driver)
            continue;
        std::string who = b.second.driver ? Narrow(&b.second.driver->DriverName) : "the model";
        auto &e = byTag[{who, b.second.tag}];
        e.first++;
        e.second += b.second.size;
    }
    std::vector<std::string> out;
    for (const auto &e : byTag)
        out.push_back("pool tag " + TagText(e.first.second) + " of " + e.first.first + ": " +
                      std::to_string(e.second.first) + " block(s), " + std::to_string(e.second.second) + " bytes");
    return out;
}

/* Large blocks come from the process heap, not from fresh mappings: glibc maps every block of
 * 128 KiB and more by default, so each large request (a megabyte's buffered read, say) would cost
 * its page faults and the clearing of new pages. Nothing the drivers see changes. */
void KeepLargeBlocksInTheHeap()
{
#ifdef __GLIBC__
    static bool done = false;
    if (!done) {
        mallopt(M_MMAP_THRESHOLD, kLargestHeapBlock);
        mallopt(M_TRIM_THRESHOLD, 8 * kLargestHeapBlock);
        done = true;
    }
#endif
}

void ResetPool()
{
    KeepLargeBlocksInTheHeap();
    for (auto &b : g_blocks)
        free(b.first);
    g_blocks.clear();
    g_recentlyFreed.Clear();
    g_failRules.clear();
    g_seq = 0;
}

bool IsPoolBlock(const void *p, size_t *size)
{
    auto it = g_blocks.find(const_cast<void *>(p));
    if (it == g_blocks.end())
        return false;
    if (size != nullptr)
        *size = it->second.size;
    return true;
}

PDRIVER_OBJECT PoolBlockDriver(const void *p)
{
    auto it = g_blocks.find(const_cast<void *>(p));
    return it != g_blocks.end() ? it->second.driver : nullptr;
}

void CheckFreedRange(const void *begin, size_t size)
{
    const char *b = static_cast<const char *>(begin);
    CheckFreedTimersAndDpcs(b, size);
    CheckFreedWorkItems(b, size);
    CheckFreedIrps(b, size);
}

void SetPoolBlockDriver(const void *p, PDRIVER_OBJECT driver)
{
    auto it = g_blocks.find(const_cast<void *>(p));
    if (it != g_blocks.end())
        it->second.driver = driver;
}

}  // namespace ntm

extern "C" {

PVOID ExAllocatePoolWithTag(POOL_TYPE PoolType, SIZE_T NumberOfBytes, ULONG Tag)
{
    bool paged = (PoolType & 1) != 0 && PoolType != NonPagedPoolNx;
    RequireIrqlAtMost(paged ? APC_LEVEL : DISPATCH_LEVEL, "ExAllocatePoolWithTag");
    if (ShouldFail(Tag) || NumberOfBytes > kPoolBlockLimit)
        return nullptr;
    void *p = malloc(NumberOfBytes == 0 ? 1 : NumberOfBytes);
    if (p == nullptr)
        return nullptr;
    memset(p, 0xCC, NumberOfBytes);   /* pool is not zeroed */
    g_blocks[p] = Block{NumberOfBytes, Tag, PoolType, CurrentDriver(), g_seq++};
    g_recentlyFreed.Forget(p);
    return p;
}

PVOID ExAllocatePool(POOL_TYPE PoolType, SIZE_T NumberOfBytes)
{
    return ExAllocatePoolWithTag(PoolType, NumberOfBytes, 'enoN');
}

static void FreeBlock(PVOID P, ULONG Tag, bool checkTag)
{
    RequireIrqlAtMost(DISPATCH_LEVEL, "ExFreePool");
    if (P == nullptr)
        Stop(Rule::InvalidParameter, "ExFreePool", "free of a null pointer");
    auto it = g_blocks.find(P);
    if (it == g_blocks.end()) {
        if (g_recentlyFreed.Contains(P))
            Stop(Rule::PoolDoubleFree, Hex(P), "pool block freed twice");
        Stop(Rule::InvalidParameter, Hex(P), "free of an address that is not a pool block");
    }
    if (checkTag && it->second.tag != Tag)
        Stop(Rule::PoolWrongTag, Hex(P),
             "freed with tag " + TagText(Tag) + ", allocated with " + TagText(it->second.tag));
    size_t size = it->second.size;
    CheckFreedRange(P, size);
    memset(P, 0xDD, size);
    g_blocks.erase(it);
    g_recentlyFreed.Note(P);
    free(P);
}

VOID ExFreePoolWithTag(PVOID P, ULONG Tag) { FreeBlock(P, Tag, true); }

VOID ExFreePool(PVOID P) { FreeBlock(P, 0, false); }

}  // extern "C"
