/*
 * The verifier: always on. A stop names the rule, the driver whose code ran and the
 * object concerned; it unwinds the context it happened in and surfaces in the test's
 * own context as a VerifierStop exception.
 */
#include "scheduler.h"

#include <cstdarg>
#include <cstdio>
#include <sstream>

namespace ntm {

namespace {
std::vector<StopReport> g_stops;
}

const char *RuleName(Rule rule)
{
    switch (rule) {
    case Rule::IrqlTooHigh: return "IrqlTooHigh";
    case Rule::IrqlNotLowered: return "IrqlNotLowered";
    case Rule::IrpCompletedTwice: return "IrpCompletedTwice";
    case Rule::IrpCompletedWithCancelRoutine: return "IrpCompletedWithCancelRoutine";
    case Rule::IrpCompletedWithPendingStatus: return "IrpCompletedWithPendingStatus";
    case Rule::IrpPendingNotMarked: return "IrpPendingNotMarked";
    case Rule::IrpMarkedNotPending: return "IrpMarkedNotPending";
    case Rule::IrpStackOverrun: return "IrpStackOverrun";
    case Rule::IrpFreedInUse: return "IrpFreedInUse";
    case Rule::IrpDriverCompletedToTop: return "IrpDriverCompletedToTop";
    case Rule::IrpReturnedWrongStatus: return "IrpReturnedWrongStatus";
    case Rule::IrpCalledWithCancelRoutine: return "IrpCalledWithCancelRoutine";
    case Rule::SpinLockNotOwner: return "SpinLockNotOwner";
    case Rule::SpinLockWrongIrql: return "SpinLockWrongIrql";
    case Rule::SpinLockRecursive: return "SpinLockRecursive";
    case Rule::SpinLockHeldAcrossWait: return "SpinLockHeldAcrossWait";
    case Rule::WaitAtDispatchWithTimeout: return "WaitAtDispatchWithTimeout";
    case Rule::MutexNotOwner: return "MutexNotOwner";
    case Rule::PoolDoubleFree: return "PoolDoubleFree";
    case Rule::PoolWrongTag: return "PoolWrongTag";
    case Rule::PoolLeak: return "PoolLeak";
    case Rule::PoolFreeWithActiveObject: return "PoolFreeWithActiveObject";
    case Rule::DeviceObjectLeak: return "DeviceObjectLeak";
    case Rule::DeleteAttachedDevice: return "DeleteAttachedDevice";
    case Rule::WorkItemQueuedTwice: return "WorkItemQueuedTwice";
    case Rule::ObjectReferenceUnderflow: return "ObjectReferenceUnderflow";
    case Rule::InvalidParameter: return "InvalidParameter";
    case Rule::DriverBreak: return "DriverBreak";
    case Rule::Deadlock: return "Deadlock";
    case Rule::Livelock: return "Livelock";
    }
    return "?";
}

std::string StopReport::Text() const
{
    std::ostringstream out;
    out << "verifier stop " << RuleName(rule);
    if (!driver.empty())
        out << " in driver " << driver;
    if (!object.empty())
        out << " on " << object;
    if (!detail.empty())
        out << ": " << detail;
    return out.str();
}

const std::vector<StopReport> &Stops() { return g_stops; }

void ClearStops() { g_stops.clear(); }

void Stop(Rule rule, const std::string &object, const std::string &detail)
{
    StopReport report{rule, CurrentDriverName(), object, detail};
    g_stops.push_back(report);
    Scheduler &s = Sched();
    Context *self = s.Current();
    if (self == nullptr || self == s.Main()) {
        if (self != nullptr)
            self->state = ContextState::Running;
        throw VerifierStop(report);
    }
    s.NoteStopInOtherContext();
    throw ContextAbort();
}

void RecoverAfterStop()
{
    Context *self = Sched().Current();
    if (self == nullptr)
        return;
    self->irql = PASSIVE_LEVEL;
    for (PKSPIN_LOCK lock : self->heldLocks)
        *lock = 0;
    self->heldLocks.clear();
    self->drivers.clear();
    self->stallAtDispatch = 0;
}

void RequireIrqlAtMost(KIRQL max, const char *routine)
{
    KIRQL irql = KeGetCurrentIrql();
    if (irql > max)
        Stop(Rule::IrqlTooHigh, routine,
             "called at IRQL " + std::to_string(irql) + ", allowed up to " + std::to_string(max));
    NoteRoutineCalled(routine);
}

void RequireIrqlExactly(KIRQL level, const char *routine)
{
    KIRQL irql = KeGetCurrentIrql();
    if (irql != level)
        Stop(irql > level ? Rule::IrqlTooHigh : Rule::InvalidParameter, routine,
             "called at IRQL " + std::to_string(irql) + ", must be " + std::to_string(level));
    NoteRoutineCalled(routine);
}

/* ---- Driver attribution ---- */

PDRIVER_OBJECT CurrentDriver()
{
    Context *self = Sched().Current();
    if (self == nullptr || self->drivers.empty())
        return nullptr;
    return self->drivers.back();
}

std::string CurrentDriverName()
{
    PDRIVER_OBJECT d = CurrentDriver();
    return d == nullptr ? std::string() : Narrow(&d->DriverName);
}

DriverScope::DriverScope(PDRIVER_OBJECT driver)
{
    Context *self = Sched().Current();
    if (self != nullptr)
        self->drivers.push_back(driver);
}

DriverScope::~DriverScope()
{
    Context *self = Sched().Current();
    if (self != nullptr && !self->drivers.empty())
        self->drivers.pop_back();
}

/* ---- Strings ---- */

std::string Hex(const void *p)
{
    char buf[32];
    snprintf(buf, sizeof buf, "%p", p);
    return buf;
}

std::string Hex(uint64_t v, int width)
{
    char buf[32];
    snprintf(buf, sizeof buf, "0x%0*llx", width, (unsigned long long)v);
    return buf;
}

static char16_t UpperChar(char16_t c)
{
    if (c >= u'a' && c <= u'z')
        return (char16_t)(c - u'a' + u'A');
    return c;
}

bool EqualNoCase(const std::u16string &a, const std::u16string &b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); i++) {
        if (UpperChar(a[i]) != UpperChar(b[i]))
            return false;
    }
    return true;
}

std::u16string UpperAscii(const std::u16string &s)
{
    std::u16string out(s);
    for (char16_t &c : out)
        c = UpperChar(c);
    return out;
}

std::u16string U16(const char *ascii)
{
    std::u16string out;
    for (const char *p = ascii; p != nullptr && *p != 0; p++)
        out.push_back((char16_t)(uint8_t)*p);
    return out;
}

std::u16string U16(PCUNICODE_STRING s)
{
    if (s == nullptr || s->Buffer == nullptr)
        return std::u16string();
    return std::u16string(reinterpret_cast<const char16_t *>(s->Buffer), s->Length / sizeof(WCHAR));
}

std::u16string U16(PCWSTR s)
{
    std::u16string out;
    for (const WCHAR *p = s; p != nullptr && *p != 0; p++)
        out.push_back((char16_t)*p);
    return out;
}

std::string Narrow(const std::u16string &s)
{
    std::string out;
    for (char16_t c : s) {
        if (c < 0x80) {
            out.push_back((char)c);
        } else if (c < 0x800) {
            out.push_back((char)(0xC0 | (c >> 6)));
            out.push_back((char)(0x80 | (c & 0x3F)));
        } else {
            out.push_back((char)(0xE0 | (c >> 12)));
            out.push_back((char)(0x80 | ((c >> 6) & 0x3F)));
            out.push_back((char)(0x80 | (c & 0x3F)));
        }
    }
    return out;
}

std::string Narrow(PCUNICODE_STRING s) { return Narrow(U16(s)); }
std::string Narrow(PCWSTR s) { return Narrow(U16(s)); }

}  // namespace ntm

using namespace ntm;

extern "C" {

VOID DbgBreakPoint(void) { Stop(Rule::DriverBreak, "", "DbgBreakPoint"); }

ULONG DbgPrint(PCSTR, ...) { return 0; }

VOID KeBugCheckEx(ULONG code, ULONG_PTR p1, ULONG_PTR p2, ULONG_PTR p3, ULONG_PTR p4)
{
    Stop(Rule::DriverBreak, "", "KeBugCheckEx " + Hex(code) + " (" + Hex(p1, 1) + ", " + Hex(p2, 1) + ", " +
                                    Hex(p3, 1) + ", " + Hex(p4, 1) + ")");
}

}  // extern "C"
