/*
 * Test-facing controls of the kernel model: boot and shut down, run and advance
 * the virtual clock, start application contexts, inject faults, read the logs,
 * and catch verifier stops. Model, simulator and test code only; drivers never
 * include it.
 */
#pragma once

#include <wdm.h>

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace ntm {

/* ---- Verifier ---- */

enum class Rule {
    IrqlTooHigh,              // a routine called above its documented IRQL
    IrqlNotLowered,           // IRQL left raised at the end of a callback or dispatch
    IrpCompletedTwice,
    IrpCompletedWithCancelRoutine,
    IrpCompletedWithPendingStatus,
    IrpPendingNotMarked,      // STATUS_PENDING returned without IoMarkIrpPending
    IrpMarkedNotPending,      // IoMarkIrpPending, then a status other than STATUS_PENDING returned
    IrpStackOverrun,          // no stack location left for IoCallDriver
    IrpFreedInUse,            // an IRP freed while a driver still owns it, or freed the wrong way
    IrpDriverCompletedToTop,  // a driver-allocated IRP completed past its last location
    IrpReturnedWrongStatus,   // a dispatch routine returned a status other than the one it completed with
    IrpCalledWithCancelRoutine, // IoCallDriver of an IRP whose cancel routine is still set
    SpinLockNotOwner,
    SpinLockWrongIrql,
    SpinLockRecursive,
    SpinLockHeldAcrossWait,
    WaitAtDispatchWithTimeout,
    MutexNotOwner,
    PoolDoubleFree,
    PoolWrongTag,
    PoolLeak,
    PoolFreeWithActiveObject, // freed pool holds a queued timer, DPC or work item
    DeviceObjectLeak,
    DeleteAttachedDevice,     // IoDeleteDevice before IoDetachDevice
    WorkItemQueuedTwice,
    ObjectReferenceUnderflow,
    InvalidParameter,         // a null or malformed argument a routine documents as required
    DriverBreak,              // DbgBreakPoint or KeBugCheckEx
    Deadlock,
    Livelock,
};

const char *RuleName(Rule rule);

/* What a verifier stop reports. */
struct StopReport {
    Rule rule;
    std::string driver;  // the driver whose code was running, or empty
    std::string object;  // the object concerned (address, tag, name)
    std::string detail;
    std::string Text() const;
};

/* Thrown in the test's own context when a verifier stop happens (in any context). */
class VerifierStop : public std::runtime_error {
public:
    explicit VerifierStop(const StopReport &report) : std::runtime_error(report.Text()), report_(report) {}
    const StopReport &Report() const { return report_; }

private:
    StopReport report_;
};

/* Every stop of this boot, in order. */
const std::vector<StopReport> &Stops();

/* After catching a stop in the test's context: resets its IRQL, spin locks and driver
 * attribution so that the test can go on (the stopped context stays stopped). */
void RecoverAfterStop();

/* ---- Boot and shutdown ---- */

struct BootOptions {
    ULONG osVersionCode = 12;      // what the support-driver stand-ins report
    /* 0: the canonical order. N >= 1 perturbs, reproducibly, what Windows leaves unordered:
     * which ready context runs first, whether due timers or due device events go first at one
     * instant, and where within its (micro)frame a bus completion lands. */
    uint64_t seed = 0;
    int workersPerQueue = 2;       // initial worker contexts per work queue
};

/* Boots a fresh model in the calling thread, which becomes the test's own context. */
void Boot(const BootOptions &options = BootOptions());

/* Ends the boot: aborts the remaining contexts and frees what the model holds.
 * Returns what was left over (pool by tag, device objects), empty when clean. */
std::vector<std::string> Shutdown();

bool Booted();

/* The boot's seed (BootOptions.seed). */
uint64_t Seed();
/* For the managers and device models, where Windows leaves an order open: a choice in [0, n)
 * from the boot's seed, the same in every run with that seed; always 0, the canonical choice,
 * with seed 0 (or n below 2, which uses up nothing). */
uint64_t PerturbedChoice(uint64_t n);

/* The OsVersionCode the support-driver stand-ins report and the managers follow. */
ULONG OsVersionCode();
void SetOsVersionCode(ULONG code);

/* ---- Injected failures ---- */

/* Makes the nth call from now (1 = the next) of a kernel routine fail with status; match, when
 * not empty, limits it to calls whose subject (a name, path or link) contains that text. The
 * routines that take part: IoCreateDevice, IoAttachDeviceToDeviceStack, IoCreateSymbolicLink
 * (both forms), IoAllocateIrp, IoAllocateMdl, IoAllocateErrorLogEntry, IoAllocateDriverObjectExtension,
 * IoGetDriverObjectExtension (a miss: null whatever exists, the status unused), ObReferenceObjectByPointer,
 * MmProbeAndLockPages (through QM71_ProbeAndLockPages, which returns the status as the exception's
 * code, the pages left unlocked), and those the other managers name in their headers. */
void InjectFailure(const std::string &routine, int nth, NTSTATUS status, const std::u16string &match = u"");
/* The same for every matching call from now until cleared. */
void InjectFailureAlways(const std::string &routine, NTSTATUS status, const std::u16string &match = u"");
void ClearInjectedFailures();

/* ---- Clock and running ---- */

/* Virtual time in 100-ns units since boot. */
LONGLONG Now();

constexpr LONGLONG kMillisecond = 10000;
constexpr LONGLONG kSecond = 10000000;

/* Lets every other context, DPC, timer and device event run until nothing can,
 * advancing the clock through timers that fall within horizon from now. */
void RunUntilIdle(LONGLONG horizon = 0);

/* Lets everything run while the clock advances by delta (the test's context waits). */
void AdvanceTime(LONGLONG delta);

/* Runs until pred() holds, at most for timeout of virtual time; returns pred(). */
bool RunUntil(const std::function<bool()> &pred, LONGLONG timeout = 60 * kSecond);

/* ---- Contexts ---- */

class Thread {
public:
    Thread() = default;
    bool Done() const;
    /* Waits (as a model wait) until the thread has returned. */
    void Join();
    void *Handle() const { return ctx_; }

private:
    friend Thread StartThread(const std::string &, std::function<void()>);
    void *ctx_ = nullptr;
};

/* Starts a passive-level context (an application thread); it runs when the caller waits. */
Thread StartThread(const std::string &name, std::function<void()> body);

/* Schedules fn to run at DISPATCH_LEVEL at virtual time `at` (absolute, since boot), as a
 * device interrupt followed by its DPC would. */
void ScheduleDeviceEvent(LONGLONG at, std::function<void()> fn);

/* Runs fn at the given IRQL in the calling context, then lowers back. */
void RunAtIrql(KIRQL irql, const std::function<void()> &fn);

/* A clock interrupt at the current virtual time: the timers due by now expire. Their DPCs run
 * at once below DISPATCH_LEVEL, otherwise when the IRQL drops; after a stall at DISPATCH_LEVEL
 * this lets a timer fire while the caller's DPC-level code runs, as on another processor. */
void ClockInterrupt();

/* ---- Memory copies ---- */

/* Bytes copied through RtlCopyMemory and RtlMoveMemory since the process started (drivers copy
 * with them; the model's own copies, the I/O manager's buffered copies included, do not). */
uint64_t DriverCopiedBytes();

/* ---- Pool ---- */

/* The largest block the pool hands out: a request for more gets null, as a real non-paged pool
 * refuses a block it could never hold (the driver sees an ordinary allocation failure). */
constexpr size_t kPoolBlockLimit = 64u << 20;

struct PoolBlockInfo {
    ULONG tag;
    size_t size;
    std::string driver;
};

/* Live pool blocks. */
std::vector<PoolBlockInfo> PoolBlocks();
size_t PoolBytesInUse(ULONG tag);
size_t PoolBlocksInUse(ULONG tag);

/* Fails the nth allocation from now (1 = the next one) that matches tag (0 = any tag). */
void FailPoolAllocation(int nth, ULONG tag = 0);
/* Fails every matching allocation from now until cleared. */
void FailAllPoolAllocations(ULONG tag = 0);
void ClearPoolFailures();

std::string TagText(ULONG tag);
constexpr ULONG MakeTag(const char (&s)[5])
{
    return (ULONG)(uint8_t)s[0] | (ULONG)(uint8_t)s[1] << 8 | (ULONG)(uint8_t)s[2] << 16 | (ULONG)(uint8_t)s[3] << 24;
}

/* ---- Object references ---- */

/* Makes the nth ObReferenceObjectByPointer from now fail (1 = the next one). */
void FailObjectReference(int nth, NTSTATUS status = STATUS_INVALID_PARAMETER);
/* The references a device object holds (its creation's, then every ObReferenceObject and
 * ObReferenceObjectByPointer not yet dropped); 0 once it is deleted and released. */
LONG_PTR DeviceReferenceCount(PDEVICE_OBJECT device);

/* ---- Drivers ---- */

/* Loads a driver object and calls DriverEntry in the caller's context.
 * On failure of DriverEntry the object is released and null is returned. */
PDRIVER_OBJECT LoadDriver(const std::string &name, PDRIVER_INITIALIZE entry, NTSTATUS *status = nullptr);

/* Loads a driver image (a shared object under the build's drivers folder). */
PDRIVER_OBJECT LoadDriverImage(const std::string &name, NTSTATUS *status = nullptr);

/* Calls DriverUnload when the driver object has no device left, then checks that the
 * driver left no pool or device object. Returns false when a device remains. */
bool UnloadDriver(PDRIVER_OBJECT driver);

PDRIVER_OBJECT FindDriver(const std::string &name);

/* ---- I/O requests a test sends directly ---- */

/* Builds an IRP for the top of device's stack as the I/O manager builds one: status preset
 * (STATUS_NOT_SUPPORTED for PnP), Information 0, the first location filled with major and minor. */
PIRP BuildIrp(PDEVICE_OBJECT device, UCHAR major, UCHAR minor = 0, CCHAR stackSize = 0);

/* Sends irp to the top of device's stack and waits (a model wait) until it has completed,
 * returning its final status; the IRP is freed afterwards. */
NTSTATUS SendIrpSync(PDEVICE_OBJECT device, PIRP irp, ULONG_PTR *information = nullptr);
/* The same, sent to device itself rather than to the top of its stack, as the driver above it
 * would send it. */
NTSTATUS SendIrpSyncTo(PDEVICE_OBJECT device, PIRP irp, ULONG_PTR *information = nullptr);

/* The top of the stack that device belongs to. */
PDEVICE_OBJECT TopOfStack(PDEVICE_OBJECT device);

/* Opens a native name ("\DosDevices\COM7\Tsp": links are followed, the rest of the path goes in
 * the file object's FileName) as an application's NtCreateFile does, asynchronous, with create
 * options that no Win32 call sets (FILE_DIRECTORY_FILE). Returns the create's status; on success
 * *file is the handle's file object, for CloseFile. PASSIVE_LEVEL. */
NTSTATUS OpenFile(const std::u16string &name, ACCESS_MASK access, ULONG createOptions, PFILE_OBJECT *file);
/* Closes that handle: cleanup, then the close at the last reference. */
void CloseFile(PFILE_OBJECT file);

/* ---- Power ---- */

/* How often PoStartNextPowerIrp was called for a live IRP, and for a device's IRPs in all. */
int StartNextPowerIrpCount(PIRP irp);
int StartNextPowerIrpCount(PDEVICE_OBJECT device);
/* The device power states a device reported through PoSetPowerState, in order. */
std::vector<DEVICE_POWER_STATE> DevicePowerStatesSet(PDEVICE_OBJECT device);
/* Notes of the power manager (such as a repeated PoStartNextPowerIrp). */
const std::vector<std::string> &PowerLog();

/* ---- Names ---- */

/* Resolves a name in the object namespace (following links); null if absent. */
PDEVICE_OBJECT LookupDevice(const std::u16string &name);
/* The target of a symbolic link, empty if there is none. */
std::u16string LinkTarget(const std::u16string &link);
std::vector<std::u16string> ListNames(const std::u16string &directory);
std::u16string DeviceName(PDEVICE_OBJECT device);

/* ---- Event log ---- */

struct ErrorLogEntry {
    std::string source;  // the device or driver name
    NTSTATUS errorCode;
    NTSTATUS finalStatus;
    ULONG uniqueErrorValue;
    std::vector<uint8_t> packet;
};
const std::vector<ErrorLogEntry> &ErrorLog();

/* ---- Trace ---- */

constexpr unsigned kTraceIrp = 1, kTraceUrb = 2, kTracePnp = 4, kTracePower = 8;
/* Sends a line per traced request of the given categories to sink (nothing when mask is 0). */
void EnableTrace(unsigned categories, std::function<void(const std::string &)> sink);
bool Tracing(unsigned category);
/* Used by the managers: one line, prefixed with the virtual time and the category. */
void Trace(unsigned category, const std::string &text);

/* Names for the trace and reports ("IRP_MJ_PNP", "IRP_MN_QUERY_ID", "IOCTL_INTERNAL_USB_SUBMIT_URB",
 * "STATUS_NOT_SUPPORTED"); a code without a name in hex. The minor name is empty for a major
 * function without minor codes. */
std::string MajorFunctionName(UCHAR major);
std::string MinorFunctionName(UCHAR major, UCHAR minor);
std::string ControlCodeName(ULONG code);
std::string StatusName(NTSTATUS status);
std::string UsbdStatusName(LONG status);

/* ---- Strings for tests (WCHAR is 16 bits) ---- */

std::u16string U16(const char *ascii);
std::u16string U16(PCUNICODE_STRING s);
std::u16string U16(PCWSTR s);
std::string Narrow(const std::u16string &s);
std::string Narrow(PCUNICODE_STRING s);
std::string Narrow(PCWSTR s);

}  // namespace ntm

/* Expects body to trigger a verifier stop of the given rule. */
#define EXPECT_VERIFIER_STOP(rule_, body_)                                         \
    do {                                                                           \
        bool stopped_ = false;                                                     \
        try {                                                                      \
            body_;                                                                 \
        } catch (const ::ntm::VerifierStop &stop_) {                               \
            stopped_ = true;                                                       \
            EXPECT_EQ(::ntm::RuleName(stop_.Report().rule), ::ntm::RuleName(rule_)) \
                << stop_.what();                                                   \
            ::ntm::RecoverAfterStop();                                             \
        }                                                                          \
        EXPECT_TRUE(stopped_) << "expected a verifier stop: " << ::ntm::RuleName(rule_); \
    } while (0)

#include "force.h"
#include "pnp.h"
