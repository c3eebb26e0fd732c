/* The host settings the bus device changes when the handset is added: the TCP receive window on
 * each OsVersionCode, the window override, the Media Center values in the machine and the user
 * hives, and the records of every change, read back as the uninstaller reads them. Whatever
 * write fails, restoring from the records gives the host back as it was. */
#include "bus_fixture.h"

#include <optional>

namespace bustest {
namespace {

using ntm::reg::Value;

// The host keys are written in full from "\Registry\" because a record is named by host key,
// backslash and value name, and SplitRecordName accepts only names that start that way.
const std::u16string kTcpip = u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\Tcpip\\Parameters";
const std::u16string kMstcp = u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\VxD\\MSTCP";
const std::u16string kMediaCenter = u"\\Registry\\Machine\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Media Center";
const std::u16string kMediaCenterService = kMediaCenter + u"\\Service";
const std::u16string kUsers = u"\\Registry\\User";
const std::u16string kUserCurrentVersion = u"\\Software\\Microsoft\\Windows\\CurrentVersion";
const std::u16string kUserMediaCenter = kUserCurrentVersion + u"\\Media Center";

// Lowest byte first, as a REG_DWORD is stored: 16384 is 0x4000 and gives 00 40 00 00, 65535 gives
// FF FF 00 00. The comparisons of type and data depend on this order.
Bytes DwordBytes(ULONG v) { return Bytes{(uint8_t)v, (uint8_t)(v >> 8), (uint8_t)(v >> 16), (uint8_t)(v >> 24)}; }

/* Wide characters as stored, without a terminator. */
Bytes TextBytes(const std::u16string &s)
{
    Bytes out;
    // Each character gives its low byte and then its high byte, so u"16384" becomes ten bytes that
    // begin 31 00 36 00. A caller that expects terminators has to put them in the string, as the
    // multi-string case does.
    for (char16_t c : s) {
        out.push_back((uint8_t)c);
        out.push_back((uint8_t)(c >> 8));
    }
    return out;
}

/* The number a host value holds, as the bus driver's reader makes it. */
std::optional<ULONG> NumberOf(const std::optional<Value> &v)
{
    // An absent value stays apart from a value that holds 0, so a comparison of two results also
    // catches a value that appeared or vanished.
    if (!v)
        return std::nullopt;
    ULONG n = 0;
    // A REG_DWORD with fewer than four bytes gets past this test and ends at the last return, with
    // no number.
    if (v->type == REG_DWORD && v->data.size() >= 4)
        return desc::Word(v->data, 0) | (ULONG)desc::Word(v->data, 2) << 16;
    // Up to four bytes are taken, lowest first, and the missing ones count as zero: {0x00, 0x40}
    // is 0x40 << 8, or 16384. Bytes after the fourth are ignored, and empty data gives 0.
    if (v->type == REG_BINARY) {
        for (size_t i = 0; i < v->data.size() && i < 4; i++)
            n |= (ULONG)v->data[i] << (8 * i);
        return n;
    }
    // Steps over whole two-byte characters, looks at the low byte of each and stops at the first
    // that is not a digit. Text without leading digits gives 0, not an absent number.
    if (v->type == REG_SZ) {
        for (size_t i = 0; i + 1 < v->data.size() && v->data[i] >= '0' && v->data[i] <= '9'; i += 2)
            n = n * 10 + (v->data[i] - '0');
        return n;
    }
    // Other types, such as REG_QWORD and REG_MULTI_SZ, have no number. Two such values compare
    // equal here whatever their data.
    return std::nullopt;
}

// The records lie in subkeys of the device's own driver key, so the port must already have its
// device when this is called.
std::u16string RecordKey(usbsim::Port *port, const char16_t *which)
{
    return ntm::pnp::DriverKeyPath(port->Pdo()) + u"\\" + which;
}

// The list is read from the registry at each call, so a call made after a change or a restore
// shows the state at that moment.
std::vector<Value> NewRecords(usbsim::Port *port) { return ntm::reg::ListValues(RecordKey(port, u"SystemUpdates_NewValues")); }
std::vector<Value> OriginalRecords(usbsim::Port *port)
{
    return ntm::reg::ListValues(RecordKey(port, u"SystemUpdates_OriginalValues"));
}

// The comparison is exact, case included. The new and the original record of one change carry the
// same name, and that name is what pairs them.
std::optional<Value> RecordOf(const std::vector<Value> &records, const std::u16string &name)
{
    for (const Value &v : records) {
        if (v.name == name)
            return v;
    }
    return std::nullopt;
}

bool SameTextNoCase(const std::u16string &a, const std::u16string &b)
{
    // Comparing the lengths first keeps the index within both strings in the loop below.
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); i++) {
        if (towlower(a[i]) != towlower(b[i]))
            return false;
    }
    return true;
}

/* A record name as the uninstaller reads it: "\Registry\", the hive word Machine or User, then a
 * key path and, after its last backslash, the value name. False for any other form. */
bool SplitRecordName(const std::u16string &name, std::u16string *key, std::u16string *value)
{
    // Take "\Registry\Machine\System\X\V": the prefix fills positions 0 to 9, the hive word starts
    // at 10 and hiveEnd is 17. The key becomes "\Registry\Machine\System\X" and the value "V". The
    // outputs are written only after every check has passed, so a false result leaves them
    // untouched.
    const std::u16string prefix = u"\\Registry\\";
    if (name.size() <= prefix.size() || !SameTextNoCase(name.substr(0, prefix.size()), prefix))
        return false;
    size_t hiveEnd = name.find(u'\\', prefix.size());
    if (hiveEnd == std::u16string::npos)
        return false;
    std::u16string hive = name.substr(prefix.size(), hiveEnd - prefix.size());
    if (!SameTextNoCase(hive, u"Machine") && !SameTextNoCase(hive, u"User"))
        return false;
    size_t last = name.rfind(u'\\');
    // The last backslash must come after the one that ends the hive word, so "\Registry\Machine\V"
    // is refused for having no key path. The second test refuses a name that ends in a backslash,
    // which would give an empty value name.
    if (last <= hiveEnd || last + 1 >= name.size())
        return false;
    *key = name.substr(0, last);
    *value = name.substr(last + 1);
    return true;
}

/* Restores the host from the records as the uninstaller does: for each new value, the original
 * goes back when the live value is still what was written, and a value without an original is
 * deleted. Records it cannot read fail the test. */
void RestoreAsUninstaller(usbsim::Port *port)
{
    // The loop is driven by the new-value records alone. An original record with no new record
    // beside it has no effect, so a change that stopped between the two records restores as no
    // change.
    std::vector<Value> originals = OriginalRecords(port);
    for (const Value &written : NewRecords(port)) {
        std::u16string key, value;
        if (!SplitRecordName(written.name, &key, &value)) {
            // This failure does not end the test, so the remaining records are still restored.
            ADD_FAILURE() << "a record the uninstaller cannot read: " << ntm::Narrow(written.name);
            continue;
        }
        // If the host key is gone there is nothing to put back, and the key is not made again for
        // the sake of an old value.
        if (!ntm::reg::KeyExists(key))
            continue;
        std::optional<Value> original = RecordOf(originals, written.name);
        if (!original) {
            // The delete does not look at the live value first, unlike the path below that has an
            // original.
            ntm::reg::DeleteValue(key, value);
            continue;
        }
        std::optional<Value> live = ntm::reg::GetValue(key, value);
        // Type and data must both match what was written. If 16384 was raised to 65535 and
        // something later set 70000, the 70000 stays. The original goes back with the type of its
        // record, which can differ from the type the host had.
        if (live && live->type == written.type && live->data == written.data)
            ntm::reg::SetValue(key, value, original->type, original->data.data(), original->data.size());
    }
}

/* ---- The receive window and the override on each OsVersionCode ---- */

struct HostValueCase {
    // Shown in failure messages through PrintTo. It has spaces and commas, so the test names are
    // made from the case index instead.
    const char *name;
    ULONG os;
    std::map<std::u16string, ULONG> values;      /* of the driver key */
    std::function<void()> host;                  /* the host before the plug */
    std::u16string key;                          /* the host value looked at */
    std::u16string value;
    std::optional<Value> after;                  /* none: the host value does not exist */
    // When true, after must hold a value as well, because the test compares the record with it.
    bool recorded;
    // None means that no original record may exist, which is the case when the host had no value
    // before. The type is not given here: the test expects the type of the change.
    std::optional<Bytes> original;               /* the original record's data */
};

// GoogleTest finds this by the argument's type and prints the case name where it would otherwise
// dump the bytes of the struct.
void PrintTo(const HostValueCase &c, std::ostream *os) { *os << c.name; }

// The name is left empty because the comparisons use only type and data.
Value Dword(ULONG v) { return Value{u"", REG_DWORD, DwordBytes(v)}; }
Value Digits(const std::u16string &s) { return Value{u"", REG_SZ, TextBytes(s)}; }

class HostValueTest : public BusTest, public testing::WithParamInterface<HostValueCase> {
public:
    // GoogleTest sets the parameter before it constructs the fixture, so GetParam can be used
    // here, and the code is in place before the test body plugs the handset.
    HostValueTest() { boot_.osVersionCode = GetParam().os; }
};

TEST_P(HostValueTest, TheHostValueIsChangedOnlyWhenAskedForAndEveryChangeIsRecorded)
{
    const HostValueCase &c = GetParam();
    for (const auto &v : c.values)
        values_[v.first] = v.second;
    // The case with two keys missing has no host function, and calling an empty std::function
    // would throw.
    if (c.host)
        c.host();
    // This has to be read before the plug, since the plug is what may change the value. The end of
    // the test compares against it.
    const std::optional<Value> before = ntm::reg::GetValue(c.key, c.value);
    usbsim::Port *port = PlugHandset();
    ASSERT_NE(Bus(port), nullptr);
    EXPECT_EQ(Bus(port)->NewValuesKey, nullptr) << "closed when the device-added hook ends";
    EXPECT_EQ(Bus(port)->OriginalValuesKey, nullptr);

    std::optional<Value> now = ntm::reg::GetValue(c.key, c.value);
    // An ASSERT because the lines below read through the optional. The later ASSERTs on the
    // records are there for the same reason.
    ASSERT_EQ(now.has_value(), c.after.has_value());
    if (c.after) {
        EXPECT_EQ(now->type, c.after->type);
        EXPECT_EQ(now->data, c.after->data);
    }
    const std::u16string name = c.key + u"\\" + c.value;
    std::optional<Value> written = RecordOf(NewRecords(port), name);
    std::optional<Value> original = RecordOf(OriginalRecords(port), name);
    ASSERT_EQ(written.has_value(), c.recorded);
    // Each case asks for at most one setting, so a second record would mean that the driver
    // changed something nobody asked for.
    EXPECT_EQ(NewRecords(port).size(), c.recorded ? 1u : 0u) << "no other record";
    ASSERT_EQ(original.has_value(), c.original.has_value());
    if (c.recorded) {
        EXPECT_EQ(written->type, c.after->type) << "the type of the change";
        EXPECT_EQ(written->data, c.after->data) << "what was written";
        std::u16string key, value;
        ASSERT_TRUE(SplitRecordName(written->name, &key, &value));
        EXPECT_EQ(key, c.key);
        EXPECT_EQ(value, c.value);
    }
    if (original) {
        // On code 2 the host's binary {0x00, 0x40} is recorded as the REG_SZ digits 16384, so the
        // original record follows the type written and not the type found.
        EXPECT_EQ(original->type, c.after->type) << "the same type as the change";
        EXPECT_EQ(original->data, *c.original);
    }

    RestoreAsUninstaller(port);
    std::optional<Value> restored = ntm::reg::GetValue(c.key, c.value);
    EXPECT_EQ(restored.has_value(), before.has_value());
    // Numbers are compared, not bytes: the binary 16384 of the code 2 case comes back as the text
    // "16384". Values left alone have no record, so restoring does not touch them.
    EXPECT_EQ(NumberOf(restored), NumberOf(before)) << "restoring gives the host back";
}

// The key is made even when no value is given. That sets up the case where the key exists and the
// value does not, which must leave no original record.
void HostTcpip(std::optional<Value> v)
{
    ntm::reg::CreateKey(kTcpip);
    if (v)
        ntm::reg::SetValue(kTcpip, u"GlobalMaxTcpWindowSize", v->type, v->data.data(), v->data.size());
}

void HostMstcp(std::optional<Value> v)
{
    ntm::reg::CreateKey(kMstcp);
    if (v)
        ntm::reg::SetValue(kMstcp, u"DefaultRcvWindow", v->type, v->data.data(), v->data.size());
}

const std::map<std::u16string, ULONG> kMinimum = {{u"ORVA_TCPWindowSizeFix_MinValue", 65535}};

// Codes 4 and 5 use GlobalMaxTcpWindowSize, code 3 DefaultRcvWindow as a DWORD, code 2 the same
// value as digits, and code 6 none. The minimum only raises: 16384 becomes 65535, while 70000
// stays. A missing Parameters key is made when Tcpip exists, but not when Tcpip is missing too.
// The override applies on codes 4 and 5. The lambda at the end names tests by index because test
// names may hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, HostValueTest,
    testing::Values(
        HostValueCase{"code 4, the same value: untouched", 4, kMinimum, [] { HostTcpip(Dword(65535)); }, kTcpip,
                      u"GlobalMaxTcpWindowSize", Dword(65535), false, std::nullopt},
        HostValueCase{"code 4, above the minimum: untouched", 4, kMinimum, [] { HostTcpip(Dword(70000)); }, kTcpip,
                      u"GlobalMaxTcpWindowSize", Dword(70000), false, std::nullopt},
        HostValueCase{"code 4, 16384 raised", 4, kMinimum, [] { HostTcpip(Dword(16384)); }, kTcpip,
                      u"GlobalMaxTcpWindowSize", Dword(65535), true, DwordBytes(16384)},
        HostValueCase{"code 5, 16384 raised", 5, kMinimum, [] { HostTcpip(Dword(16384)); }, kTcpip,
                      u"GlobalMaxTcpWindowSize", Dword(65535), true, DwordBytes(16384)},
        HostValueCase{"code 4, no host value: no original", 4, kMinimum, [] { HostTcpip(std::nullopt); }, kTcpip,
                      u"GlobalMaxTcpWindowSize", Dword(65535), true, std::nullopt},
        HostValueCase{"code 4, the last key missing: created", 4, kMinimum,
                      [] { ntm::reg::CreateKey(u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\Tcpip"); },
                      kTcpip, u"GlobalMaxTcpWindowSize", Dword(65535), true, std::nullopt},
        HostValueCase{"code 4, two keys missing: nothing", 4, kMinimum, nullptr, kTcpip, u"GlobalMaxTcpWindowSize",
                      std::nullopt, false, std::nullopt},
        HostValueCase{"code 3, DefaultRcvWindow as a DWORD", 3, kMinimum, [] { HostMstcp(Dword(16384)); }, kMstcp,
                      u"DefaultRcvWindow", Dword(65535), true, DwordBytes(16384)},
        HostValueCase{"code 2, DefaultRcvWindow as decimal digits", 2, kMinimum,
                      [] { ntm::reg::SetString(kMstcp, u"DefaultRcvWindow", u"16384"); }, kMstcp, u"DefaultRcvWindow",
                      Digits(u"65535"), true, TextBytes(u"16384")},
        HostValueCase{"code 2, a binary host value recorded as digits", 2, kMinimum,
                      [] { HostMstcp(Value{u"", REG_BINARY, {0x00, 0x40}}); }, kMstcp, u"DefaultRcvWindow",
                      Digits(u"65535"), true, TextBytes(u"16384")},
        HostValueCase{"code 6: no window to adjust", 6, kMinimum, [] { HostTcpip(Dword(16384)); }, kTcpip,
                      u"GlobalMaxTcpWindowSize", Dword(16384), false, std::nullopt},
        HostValueCase{"no minimum", 4, {}, [] { HostTcpip(Dword(16384)); }, kTcpip, u"GlobalMaxTcpWindowSize",
                      Dword(16384), false, std::nullopt},
        HostValueCase{"the override on code 4", 4, {{u"ORVA_TcpWindowSize_Override", 131072}},
                      [] { HostTcpip(std::nullopt); }, kTcpip, u"TcpWindowSize", Dword(131072), true, std::nullopt},
        HostValueCase{"the override on code 5 replaces a value", 5, {{u"ORVA_TcpWindowSize_Override", 131072}},
                      [] { ntm::reg::SetDword(kTcpip, u"TcpWindowSize", 8192); }, kTcpip, u"TcpWindowSize",
                      Dword(131072), true, DwordBytes(8192)},
        HostValueCase{"no override on code 3", 3, {{u"ORVA_TcpWindowSize_Override", 131072}},
                      [] { HostTcpip(std::nullopt); }, kTcpip, u"TcpWindowSize", std::nullopt, false, std::nullopt},
        HostValueCase{"a host value of another type is left alone", 4, kMinimum,
                      [] { HostTcpip(Value{u"", REG_QWORD, DwordBytes(16384)}); }, kTcpip, u"GlobalMaxTcpWindowSize",
                      Value{u"", REG_QWORD, DwordBytes(16384)}, false, std::nullopt},
        HostValueCase{"a host multi-string is left alone", 4, kMinimum,
                      [] { ntm::reg::SetMultiString(kTcpip, u"GlobalMaxTcpWindowSize", {u"16384"}); }, kTcpip,
                      u"GlobalMaxTcpWindowSize",
                      Value{u"", REG_MULTI_SZ, TextBytes(std::u16string(u"16384") + u'\0' + u'\0')}, false,
                      std::nullopt},
        HostValueCase{"a short DWORD is left alone", 4, kMinimum,
                      [] { HostTcpip(Value{u"", REG_DWORD, {0x00, 0x40}}); }, kTcpip, u"GlobalMaxTcpWindowSize",
                      Value{u"", REG_DWORD, {0x00, 0x40}}, false, std::nullopt}),
    [](const testing::TestParamInfo<HostValueCase> &info) { return "case" + std::to_string(info.index); });

/* ---- Failed writes ---- */

class HostValueFailureTest : public BusTest {
public:
    // Code 4 makes GlobalMaxTcpWindowSize the value at stake, which is the one the failures below
    // are aimed at.
    HostValueFailureTest() { boot_.osVersionCode = 4; }
};

struct WriteFailureCase {
    const char *name;
    // True starts the host at 16384, a value that would be raised and needs an original record.
    // False leaves the key without the value, where no original is due.
    bool hostBefore;
    std::function<void()> inject;
};

/* Whichever step of a change fails, the host value keeps what it had and no record claims a
 * change: restoring from the records gives the host back as it was. */
TEST_F(HostValueFailureTest, AFailedStepLeavesTheHostAndTheRecordsConsistent)
{
    // The failures cover the whole course of a change: making the two record keys, reading the
    // host value, recording the original, recording the new value and writing the host. The last
    // two are also tried with no host value before, where undoing the change means leaving the
    // value absent and not putting 16384 back.
    const WriteFailureCase cases[] = {
        {"the original-values key cannot be made", true,
         [] { ntm::reg::FailCall("ZwCreateKey", 1, STATUS_ACCESS_DENIED, u"SystemUpdates_OriginalValues"); }},
        {"the new-values key cannot be made", true,
         [] { ntm::reg::FailCall("ZwCreateKey", 1, STATUS_ACCESS_DENIED, u"SystemUpdates_NewValues"); }},
        {"the host value cannot be read", true,
         [] { ntm::reg::FailAllCalls("RtlQueryRegistryValues", STATUS_ACCESS_DENIED, u"GlobalMaxTcpWindowSize"); }},
        {"the original cannot be recorded", true,
         [] { ntm::reg::FailCall("ZwSetValueKey", 1, STATUS_INSUFFICIENT_RESOURCES, u"SystemUpdates_OriginalValues"); }},
        {"the new value cannot be recorded", true,
         [] { ntm::reg::FailCall("ZwSetValueKey", 1, STATUS_INSUFFICIENT_RESOURCES, u"SystemUpdates_NewValues"); }},
        {"the new value cannot be recorded, none before", false,
         [] { ntm::reg::FailCall("ZwSetValueKey", 1, STATUS_INSUFFICIENT_RESOURCES, u"SystemUpdates_NewValues"); }},
        {"the host value cannot be written", true,
         [] { ntm::reg::FailCall("RtlWriteRegistryValue", 1, STATUS_ACCESS_DENIED, u"GlobalMaxTcpWindowSize"); }},
        {"the host value cannot be written, none before", false,
         [] { ntm::reg::FailCall("RtlWriteRegistryValue", 1, STATUS_ACCESS_DENIED, u"GlobalMaxTcpWindowSize"); }},
    };
    values_[u"ORVA_TCPWindowSizeFix_MinValue"] = 65535;
    for (const WriteFailureCase &c : cases) {
        SCOPED_TRACE(c.name);
        // Each round starts from an empty key, so what one case left behind cannot decide the
        // next.
        ntm::reg::DeleteKeyTree(kTcpip);
        ntm::reg::CreateKey(kTcpip);
        if (c.hostBefore)
            ntm::reg::SetDword(kTcpip, u"GlobalMaxTcpWindowSize", 16384);
        // The failure is set up from the fixture's hook, which is replaced in every round. The
        // lambda holds c by reference, so it may run only while the cases array is alive.
        prepareKey_ = [&c](const std::u16string &) { c.inject(); };
        usbsim::Port *port = PlugHandset();
        // The failures must be gone before the checks and the restore, which use the registry
        // themselves.
        ntm::reg::ClearFailures();
        ASSERT_EQ(StateOf(port), ntm::pnp::NodeState::Started) << "the add never fails for a host setting";

        std::optional<ULONG> host = ntm::reg::GetDword(kTcpip, u"GlobalMaxTcpWindowSize");
        EXPECT_EQ(host, c.hostBefore ? std::optional<ULONG>(16384) : std::nullopt) << "the host value is unchanged";
        // Only the new-value records are checked. A left-over original would do no harm, since the
        // restore starts from the new ones.
        EXPECT_TRUE(NewRecords(port).empty()) << "no change is claimed";
        RestoreAsUninstaller(port);
        EXPECT_EQ(ntm::reg::GetDword(kTcpip, u"GlobalMaxTcpWindowSize"), host) << "restoring changes nothing";
        // The record keys must be closed on the failing paths too, not only after a change that
        // went through.
        EXPECT_EQ(Bus(port)->NewValuesKey, nullptr);
        EXPECT_EQ(Bus(port)->OriginalValuesKey, nullptr);
        // The next round needs a fresh add, and the checks above need the port while the device is
        // still there.
        Unplug(port);
    }
}

/* ---- Media Center ---- */

using MediaCenterTest = BusTest;

/* A user hive with its CurrentVersion key, where the Media Center key can be made. */
void UserHive(const std::u16string &name) { ntm::reg::CreateKey(kUsers + u"\\" + name + kUserCurrentVersion); }

struct MediaCenterCase {
    const char *name;
    // Bit 2 asks for the values in the user hives and bit 4 for the machine value, so 6 asks for
    // both and 0 for neither.
    ULONG fix;
    std::function<void()> host;
    // None means the value must not exist, which is not the same as a value of 0.
    std::optional<ULONG> useTelephony;           /* the machine value after the add */
    bool useTelephonyRecorded;
};

/* The Media Center values change only where Media Center is found; its probe takes any text
 * as present, a value that is not text as absent. */
TEST_F(MediaCenterTest, TheMachineValueChangesOnlyWithMediaCenterPresent)
{
    auto ident = [](const std::u16string &text) {
        // The text is captured by copy because the argument is a temporary that is gone before the
        // case runs.
        return [text] { ntm::reg::SetString(kMediaCenter, u"Ident", text); };
    };
    // With fix 6 the machine value depends on the user hives. If .DEFAULT is the only hive, it has
    // no CurrentVersion key, nothing is written there, and UseTelephony must stay absent. Adding
    // S-1-5-18 with that key is enough to bring the machine value to 0. With fix 4 no hive is
    // needed.
    const MediaCenterCase cases[] = {
        {"no Media Center", 6, [] { UserHive(u"S-1-5-18"); }, std::nullopt, false},
        {"a short Ident", 4, ident(u"5.0"), 0, true},
        {"an Ident longer than the probe's buffer", 4, ident(u"Media Center Edition 2005, update rollup 2"), 0,
         true},
        {"the key without Ident", 4, [] { ntm::reg::CreateKey(kMediaCenter); }, 0, true},
        {"an Ident that is no text", 4,
         [] {
             // There is plenty of data, so it is the REG_BINARY type and not an empty value that
             // makes the probe report Media Center as absent.
             Bytes raw(20, 0x35);
             ntm::reg::SetValue(kMediaCenter, u"Ident", REG_BINARY, raw.data(), raw.size());
         },
         std::nullopt, false},
        {"UseTelephony already 0", 4,
         [] {
             ntm::reg::SetString(kMediaCenter, u"Ident", u"5.0");
             // The value already is what the driver would write, so no change and no record is
             // expected.
             ntm::reg::SetDword(kMediaCenterService, u"UseTelephony", 0);
         },
         0, false},
        {"UseTelephony 1 before", 4,
         [] {
             ntm::reg::SetString(kMediaCenter, u"Ident", u"5.0");
             // Here the value goes from 1 to 0 with a record, and the restore must bring the 1
             // back.
             ntm::reg::SetDword(kMediaCenterService, u"UseTelephony", 1);
         },
         0, true},
        {"no user hive can be written: the machine value is not either", 6, ident(u"5.0"), std::nullopt, false},
        {"one user hive written is enough", 6,
         [] {
             ntm::reg::SetString(kMediaCenter, u"Ident", u"5.0");
             UserHive(u"S-1-5-18");
         },
         0, true},
        {"no fix asked for", 0, ident(u"5.0"), std::nullopt, false},
    };
    for (const MediaCenterCase &c : cases) {
        SCOPED_TRACE(c.name);
        // Service lies below this key, so UseTelephony from the round before goes with it.
        ntm::reg::DeleteKeyTree(kMediaCenter);
        for (const std::u16string &hive : ntm::reg::ListSubkeys(kUsers)) {
            // .DEFAULT is kept in every round. It has no CurrentVersion key, so it never counts as
            // a hive that can be written.
            if (hive != u".DEFAULT")
                ntm::reg::DeleteKeyTree(kUsers + u"\\" + hive);
        }
        c.host();
        const std::optional<ULONG> before = ntm::reg::GetDword(kMediaCenterService, u"UseTelephony");
        values_[u"ORVA_MCECIDFix"] = c.fix;
        usbsim::Port *port = PlugHandset();
        ASSERT_NE(Bus(port), nullptr);
        EXPECT_EQ(ntm::reg::GetDword(kMediaCenterService, u"UseTelephony"), c.useTelephony);
        const std::u16string name = kMediaCenterService + u"\\UseTelephony";
        EXPECT_EQ(RecordOf(NewRecords(port), name).has_value(), c.useTelephonyRecorded);
        // The second test asks whether a machine value is expected at all, not whether it is 0: an
        // optional that holds 0 counts as true. So the hives are checked when bit 2 is clear, and
        // when nothing may be changed, as with fix 6 and no Media Center.
        if ((c.fix & 2) == 0 || !c.useTelephony) {
            for (const std::u16string &hive : ntm::reg::ListSubkeys(kUsers))
                EXPECT_FALSE(ntm::reg::KeyExists(kUsers + u"\\" + hive + kUserMediaCenter)) << ntm::Narrow(hive);
        }
        RestoreAsUninstaller(port);
        EXPECT_EQ(ntm::reg::GetDword(kMediaCenterService, u"UseTelephony"), before);
        Unplug(port);
    }
}

/* Every user hive whose CurrentVersion key exists gets EnableTelephonyNotifications 0 in its
 * Media Center key; a hive whose record name would not fit whole is left alone; the walk ends
 * at a hive name longer than its buffer. */
TEST_F(MediaCenterTest, EachUserHiveGetsItsValueAndItsRecord)
{
    const std::u16string user = u"S-1-5-21-1004336348-1177238915-682003330-1001";
    // The hive name has 200 characters. The rest of the record name takes 99, which makes 299,
    // over the 255 that a record name may have. The ordinary user name above has 45 and gives 144.
    const std::u16string tooLongForARecord = u"S-1-5-21-" + std::u16string(191, u'7');
    // At 250 characters this is still a legal key name, but it is longer than the walk's buffer,
    // while the 200 characters above are only too long to record.
    const std::u16string tooLongToList = u"S-1-5-21-" + std::u16string(241, u'9');
    ntm::reg::SetString(kMediaCenter, u"Ident", u"5.0");
    UserHive(u"S-1-5-18");
    // This hive already holds 1, so it is the one that must produce an original record.
    ntm::reg::SetDword(kUsers + u"\\" + user + kUserMediaCenter, u"EnableTelephonyNotifications", 1);
    // A hive with no CurrentVersion key, which the walk must pass over without making one.
    ntm::reg::CreateKey(kUsers + u"\\" + user + u"_Classes");
    UserHive(tooLongForARecord);
    UserHive(tooLongToList);
    // The order of creation matters. This hive is made after the one that ends the walk and is
    // expected to stay unvisited, although by name it would sort before the S-1-5-21 hives.
    UserHive(u"S-1-5-20");
    values_[u"ORVA_MCECIDFix"] = 2;
    usbsim::Port *port = PlugHandset();
    ASSERT_NE(Bus(port), nullptr);

    auto valueOf = [&](const std::u16string &hive) {
        return ntm::reg::GetDword(kUsers + u"\\" + hive + kUserMediaCenter, u"EnableTelephonyNotifications");
    };
    EXPECT_EQ(valueOf(u".DEFAULT"), std::nullopt) << "no CurrentVersion key to make it in";
    EXPECT_EQ(valueOf(u"S-1-5-18"), 0u) << "its Media Center key made";
    EXPECT_EQ(valueOf(user), 0u);
    EXPECT_FALSE(ntm::reg::KeyExists(kUsers + u"\\" + user + u"_Classes" + kUserMediaCenter));
    EXPECT_EQ(valueOf(tooLongForARecord), std::nullopt) << "a change that cannot be recorded whole is not made";
    EXPECT_EQ(valueOf(u"S-1-5-20"), std::nullopt) << "the walk ended at the name its buffer cannot hold";
    EXPECT_FALSE(ntm::reg::KeyExists(kMediaCenterService)) << "the machine value was not asked for";

    std::vector<Value> written = NewRecords(port);
    // The lines below index both entries, so the test must stop here if the count differs.
    ASSERT_EQ(written.size(), 2u);
    EXPECT_EQ(written[0].name, kUsers + u"\\S-1-5-18" + kUserMediaCenter + u"\\EnableTelephonyNotifications");
    EXPECT_EQ(written[1].name, kUsers + u"\\" + user + kUserMediaCenter + u"\\EnableTelephonyNotifications");
    for (const Value &w : written) {
        EXPECT_EQ(w.type, (ULONG)REG_DWORD);
        EXPECT_EQ(w.data, DwordBytes(0));
        EXPECT_LE(w.name.size(), 255u);
    }
    std::vector<Value> originals = OriginalRecords(port);
    // S-1-5-18 had no value before, so only the ordinary user has an original, and its name must
    // equal that of its new record for the restore to pair them.
    ASSERT_EQ(originals.size(), 1u);
    EXPECT_EQ(originals[0].name, written[1].name);
    EXPECT_EQ(originals[0].data, DwordBytes(1));

    RestoreAsUninstaller(port);
    // Without an original the value is deleted, while the user's 1 is written back from its
    // record.
    EXPECT_EQ(valueOf(u"S-1-5-18"), std::nullopt);
    EXPECT_EQ(valueOf(user), 1u);
}

}  // namespace
}  // namespace bustest
