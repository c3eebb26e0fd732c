/* The error log and memory descriptor lists. */
#include "faults.h"
#include "io_internal.h"
#include "scheduler.h"

#include <qm71probe.h>

#include <cstdlib>
#include <cstring>
#include <set>

using namespace ntm;

namespace {

// Keeps the error-log packets that drivers write, and models memory descriptor lists through their
// flags and addresses. An error entry is allocated behind a hidden header, filled by the driver,
// then either written, which copies it into the log, or freed; both end its life. g_errorEntries
// holds the entries still out and g_errorLog the copies, until ResetErrorLog empties both. An MDL
// is allocated, locked, mapped, unlocked and freed, and tests of its flags stop a double lock, the
// mapping of unlocked pages and the freeing of locked ones.
constexpr ULONG kMdlTag = ' ldM';

std::vector<ErrorLogEntry> g_errorLog;
std::set<PVOID> g_errorEntries;

// An unnamed device is reported by its driver's name. An object that is not a known device is
// taken to be a driver object, so the caller must pass one or the other.
std::string SourceName(PVOID object)
{
    if (object == nullptr)
        return std::string();
    if (IsDeviceObject(object)) {
        auto device = static_cast<PDEVICE_OBJECT>(object);
        std::u16string name = RecOf(device)->name;
        return name.empty() ? Narrow(&device->DriverObject->DriverName) : Narrow(name);
    }
    return Narrow(&static_cast<PDRIVER_OBJECT>(object)->DriverName);
}

// Stands directly before the bytes the driver sees, so the block to free starts
// sizeof(EntryHeader) before the entry pointer.
struct EntryHeader {
    PVOID source;
    size_t size;
};

}  // namespace

namespace ntm {

const std::vector<ErrorLogEntry> &ErrorLog() { return g_errorLog; }

void ResetErrorLog()
{
    for (PVOID e : g_errorEntries)
        free(static_cast<char *>(e) - sizeof(EntryHeader));
    g_errorEntries.clear();
    g_errorLog.clear();
}

}  // namespace ntm

extern "C" {

PVOID IoAllocateErrorLogEntry(PVOID IoObject, UCHAR EntrySize)
{
    RequireIrqlAtMost(DISPATCH_LEVEL, "IoAllocateErrorLogEntry");
    if (IoObject == nullptr)
        Stop(Rule::InvalidParameter, "IoAllocateErrorLogEntry", "null I/O object");
    // The lower bound is the packet without its trailing ULONG of dump data; a size outside the
    // range gets null, not a stop.
    if (EntrySize > ERROR_LOG_MAXIMUM_SIZE || EntrySize < sizeof(IO_ERROR_LOG_PACKET) - sizeof(ULONG))
        return nullptr;
    if (ShouldFailCall("IoAllocateErrorLogEntry", nullptr))
        return nullptr;
    auto *raw = static_cast<char *>(calloc(1, sizeof(EntryHeader) + EntrySize));
    auto *header = reinterpret_cast<EntryHeader *>(raw);
    header->source = IoObject;
    header->size = EntrySize;
    PVOID entry = raw + sizeof(EntryHeader);
    g_errorEntries.insert(entry);
    return entry;
}

VOID IoWriteErrorLogEntry(PVOID ElEntry)
{
    RequireIrqlAtMost(DISPATCH_LEVEL, "IoWriteErrorLogEntry");
    if (!g_errorEntries.count(ElEntry))
        Stop(Rule::InvalidParameter, Hex(ElEntry), "IoWriteErrorLogEntry on something not from IoAllocateErrorLogEntry");
    auto *header = reinterpret_cast<EntryHeader *>(static_cast<char *>(ElEntry) - sizeof(EntryHeader));
    auto *packet = static_cast<PIO_ERROR_LOG_PACKET>(ElEntry);
    ErrorLogEntry e;
    e.source = SourceName(header->source);
    e.errorCode = packet->ErrorCode;
    e.finalStatus = packet->FinalStatus;
    e.uniqueErrorValue = packet->UniqueErrorValue;
    // The whole entry is copied, dump data included, because the block is freed below.
    e.packet.assign(static_cast<uint8_t *>(ElEntry), static_cast<uint8_t *>(ElEntry) + header->size);
    g_errorLog.push_back(e);
    // Once the address is forgotten, a second write or a free of the same entry is stopped by the
    // set lookup.
    g_errorEntries.erase(ElEntry);
    free(header);
}

VOID IoFreeErrorLogEntry(PVOID ElEntry)
{
    if (!g_errorEntries.count(ElEntry))
        Stop(Rule::InvalidParameter, Hex(ElEntry), "IoFreeErrorLogEntry on something not from IoAllocateErrorLogEntry");
    g_errorEntries.erase(ElEntry);
    free(static_cast<char *>(ElEntry) - sizeof(EntryHeader));
}

PMDL IoAllocateMdl(PVOID VirtualAddress, ULONG Length, BOOLEAN SecondaryBuffer, BOOLEAN, PIRP Irp)
{
    RequireIrqlAtMost(DISPATCH_LEVEL, "IoAllocateMdl");
    if (ShouldFailCall("IoAllocateMdl", nullptr))
        return nullptr;
    auto mdl = static_cast<PMDL>(ExAllocatePoolWithTag(NonPagedPool, sizeof(MDL), kMdlTag));
    if (mdl == nullptr)
        return nullptr;
    memset(mdl, 0, sizeof *mdl);
    ULONG_PTR va = (ULONG_PTR)VirtualAddress;
    mdl->Size = sizeof(MDL);
    // Splits the address at the page boundary, which needs a power-of-two PAGE_SIZE. With 4 KB
    // pages, 0x12345 gives StartVa 0x12000 and ByteOffset 0x345.
    mdl->StartVa = (PVOID)(va & ~(ULONG_PTR)(PAGE_SIZE - 1));
    mdl->ByteOffset = (ULONG)(va & (PAGE_SIZE - 1));
    mdl->ByteCount = Length;
    if (Irp != nullptr) {
        if (!SecondaryBuffer) {
            // A primary buffer replaces the IRP's pointer; a chain that was there is neither
            // linked behind the new MDL nor freed.
            Irp->MdlAddress = mdl;
        } else {
            // A secondary buffer goes to the end of the chain, or becomes its head when the IRP
            // has no MDL yet.
            PMDL last = Irp->MdlAddress;
            while (last != nullptr && last->Next != nullptr)
                last = last->Next;
            if (last != nullptr)
                last->Next = mdl;
            else
                Irp->MdlAddress = mdl;
        }
    }
    return mdl;
}

VOID IoFreeMdl(PMDL Mdl)
{
    if (Mdl->MdlFlags & MDL_PAGES_LOCKED)
        Stop(Rule::InvalidParameter, "MDL@" + Hex(Mdl), "IoFreeMdl on an MDL whose pages are still locked");
    ExFreePoolWithTag(Mdl, kMdlTag);
}

VOID MmBuildMdlForNonPagedPool(PMDL MemoryDescriptorList)
{
    // The buffer's own address serves as the system address, and the flag set below lets
    // MmMapLockedPagesSpecifyCache accept the MDL without a lock.
    MemoryDescriptorList->MappedSystemVa = MmGetMdlVirtualAddress(MemoryDescriptorList);
    MemoryDescriptorList->MdlFlags |= MDL_SOURCE_IS_NONPAGED_POOL;
}

VOID MmProbeAndLockPages(PMDL MemoryDescriptorList, KPROCESSOR_MODE, LOCK_OPERATION Operation)
{
    RequireIrqlAtMost(DISPATCH_LEVEL, "MmProbeAndLockPages");
    if (MemoryDescriptorList->MdlFlags & MDL_PAGES_LOCKED)
        Stop(Rule::InvalidParameter, "MDL@" + Hex(MemoryDescriptorList), "pages locked twice");
    MemoryDescriptorList->MdlFlags |= MDL_PAGES_LOCKED;
    // Write and modify access both mark the MDL; read access leaves the mark off.
    if (Operation != IoReadAccess)
        MemoryDescriptorList->MdlFlags |= MDL_WRITE_OPERATION;
}

/* The probe drivers call: the pages are locked as MmProbeAndLockPages locks them, unless a test
 * injected a failure of "MmProbeAndLockPages", whose status stands for the exception's code. */
NTSTATUS NTAPI QM71_ProbeAndLockPages(PMDL MemoryDescriptorList, KPROCESSOR_MODE AccessMode, LOCK_OPERATION Operation)
{
    RequireIrqlAtMost(DISPATCH_LEVEL, "MmProbeAndLockPages");
    NTSTATUS status = STATUS_SUCCESS;
    // Asked before the lock is taken, so after an injected failure the MDL is still unlocked and
    // must not be passed to MmUnlockPages.
    if (ShouldFailCall("MmProbeAndLockPages", &status))
        return status;
    MmProbeAndLockPages(MemoryDescriptorList, AccessMode, Operation);
    return STATUS_SUCCESS;
}

VOID MmUnlockPages(PMDL MemoryDescriptorList)
{
    if (!(MemoryDescriptorList->MdlFlags & MDL_PAGES_LOCKED))
        Stop(Rule::InvalidParameter, "MDL@" + Hex(MemoryDescriptorList), "MmUnlockPages on pages not locked");
    // Unlocking also ends the mapped state, while MappedSystemVa keeps its old value; the flag
    // tells whether it counts.
    MemoryDescriptorList->MdlFlags &= ~(MDL_PAGES_LOCKED | MDL_MAPPED_TO_SYSTEM_VA | MDL_WRITE_OPERATION);
}

PVOID MmMapLockedPagesSpecifyCache(PMDL MemoryDescriptorList, KPROCESSOR_MODE, MEMORY_CACHING_TYPE, PVOID, ULONG,
                                   ULONG)
{
    if (!(MemoryDescriptorList->MdlFlags & (MDL_PAGES_LOCKED | MDL_SOURCE_IS_NONPAGED_POOL)))
        Stop(Rule::InvalidParameter, "MDL@" + Hex(MemoryDescriptorList), "mapping pages that are not locked");
    MemoryDescriptorList->MappedSystemVa = MmGetMdlVirtualAddress(MemoryDescriptorList);
    MemoryDescriptorList->MdlFlags |= MDL_MAPPED_TO_SYSTEM_VA;
    return MemoryDescriptorList->MappedSystemVa;
}

VOID MmUnmapLockedPages(PVOID, PMDL MemoryDescriptorList)
{
    // The lock stays in place, so MmUnlockPages is still due before IoFreeMdl.
    MemoryDescriptorList->MdlFlags &= ~MDL_MAPPED_TO_SYSTEM_VA;
}


}  // extern "C"
