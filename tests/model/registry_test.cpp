/*
 * The registry manager as drivers and the model use it: key handles and the Zw routines,
 * RtlQueryRegistryValues and the other Rtl registry helpers, failure injection, the write
 * log, and .reg fragments.
 */
#include <model_test.h>
#include <ntmodel/registry.h>

#include <cstring>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>


namespace {

using qm71test::ModelTest;
namespace reg = ntm::reg;

const std::u16string kServices = u"\\Registry\\Machine\\System\\CurrentControlSet\\Services";
const std::u16string kDriverKey = kServices + u"\\qm71test";
const std::u16string kParams = kDriverKey + u"\\Parameters";

/* "\\k" repeated: a .reg key path n levels below where it is appended. */
std::string Nested(size_t n)
{
    std::string out;
    for (size_t i = 0; i < n; ++i)
        out += "\\k";
    return out;
}

/* A counted, terminated copy of a name for the routines to take. */
struct Name {
    explicit Name(const std::u16string &s) : chars(s.begin(), s.end())
    {
        chars.push_back(0);
        us.Buffer = chars.data();
        us.Length = (USHORT)(s.size() * sizeof(WCHAR));
        us.MaximumLength = (USHORT)(us.Length + sizeof(WCHAR));
    }
    PWSTR z() { return chars.data(); }
    std::vector<WCHAR> chars;
    UNICODE_STRING us;
};

std::vector<uint8_t> Sz(const std::u16string &s)
{
    std::vector<uint8_t> out;
    for (char16_t c : s) {
        out.push_back((uint8_t)(c & 0xFF));
        out.push_back((uint8_t)(c >> 8));
    }
    out.push_back(0);
    out.push_back(0);
    return out;
}

std::vector<uint8_t> Multi(std::initializer_list<std::u16string> strings)
{
    std::vector<uint8_t> out;
    for (const std::u16string &s : strings) {
        std::vector<uint8_t> one = Sz(s);
        out.insert(out.end(), one.begin(), one.end());
    }
    out.push_back(0);
    out.push_back(0);
    return out;
}

std::vector<uint8_t> Dw(ULONG v) { return std::vector<uint8_t>((uint8_t *)&v, (uint8_t *)&v + sizeof v); }

ULONG U32At(const uint8_t *p, size_t offset)
{
    ULONG v;
    std::memcpy(&v, p + offset, sizeof v);
    return v;
}

std::u16string NameAt(const uint8_t *p, size_t offset, size_t bytes)
{
    std::u16string s;
    for (size_t i = 0; i < bytes; i += 2)
        s += (char16_t)(p[offset + i] | p[offset + i + 1] << 8);
    return s;
}

NTSTATUS Open(const std::u16string &path, ACCESS_MASK access, HANDLE *h, HANDLE root = nullptr)
{
    Name n(path);
    OBJECT_ATTRIBUTES oa;
    InitializeObjectAttributes(&oa, &n.us, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, root, nullptr);
    return ZwOpenKey(h, access, &oa);
}

NTSTATUS Create(const std::u16string &path, ACCESS_MASK access, HANDLE *h, ULONG *disposition = nullptr,
                HANDLE root = nullptr, PUNICODE_STRING keyClass = nullptr)
{
    Name n(path);
    OBJECT_ATTRIBUTES oa;
    InitializeObjectAttributes(&oa, &n.us, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, root, nullptr);
    return ZwCreateKey(h, access, &oa, 0, keyClass, REG_OPTION_NON_VOLATILE, disposition);
}

NTSTATUS SetValue(HANDLE h, const std::u16string &name, ULONG type, std::vector<uint8_t> data)
{
    Name n(name);
    return ZwSetValueKey(h, &n.us, 0, type, data.empty() ? nullptr : data.data(), (ULONG)data.size());
}

NTSTATUS QueryPartial(HANDLE h, const std::u16string &name, std::vector<uint8_t> *data = nullptr)
{
    Name n(name);
    alignas(8) uint8_t buf[256];
    ULONG got = 0;
    NTSTATUS status = ZwQueryValueKey(h, &n.us, KeyValuePartialInformation, buf, sizeof buf, &got);
    if (NT_SUCCESS(status) && data != nullptr)
        data->assign(buf + 12, buf + 12 + U32At(buf, 8));
    return status;
}

/* The fixture most cases use: the driver key of a test service with a few values. */
class RegistryTest : public ModelTest {
protected:
    void SetUp() override
    {
        ModelTest::SetUp();
        reg::SetDword(kParams, u"Dword", 42);
        reg::SetString(kParams, u"Sz", u"hello");
        reg::SetString(kParams, u"Expand", u"%SystemRoot%\\System32", REG_EXPAND_SZ);
        reg::SetMultiString(kParams, u"Multi", {u"one", u"two"});
        const uint8_t bin[] = {1, 2, 3, 4, 5, 6};
        reg::SetValue(kParams, u"Bin", REG_BINARY, bin, sizeof bin);
        const uint8_t small[] = {0xAA, 0xBB};
        reg::SetValue(kParams, u"Small", REG_BINARY, small, sizeof small);
        ULONGLONG q = 0x1122334455667788ull;
        reg::SetValue(kParams, u"Qword", REG_QWORD, &q, sizeof q);
        reg::ClearWriteLog();
    }

    HANDLE OpenOk(const std::u16string &path, ACCESS_MASK access)
    {
        HANDLE h = nullptr;
        EXPECT_EQ(Open(path, access, &h), STATUS_SUCCESS) << ntm::Narrow(path);
        return h;
    }
};

/* ---- The tree ---- */

TEST_F(RegistryTest, BootCreatesTheStandardKeysOnly)
{
    const char16_t *standard[] = {
        u"\\Registry\\Machine\\System\\CurrentControlSet\\Services",
        u"\\Registry\\Machine\\System\\CurrentControlSet\\Control",
        u"\\Registry\\Machine\\System\\CurrentControlSet\\Enum",
        u"\\Registry\\Machine\\Software\\Microsoft\\Windows NT\\CurrentVersion",
        u"\\Registry\\Machine\\Hardware\\DeviceMap",
        u"\\Registry\\User\\.DEFAULT",
    };
    HANDLE h = OpenOk(kParams, KEY_READ);
    reg::FailAllCalls("ZwOpenKey", STATUS_UNSUCCESSFUL);
    reg::Reset();
    for (const char16_t *path : standard)
        EXPECT_TRUE(reg::KeyExists(path)) << ntm::Narrow(path);
    EXPECT_FALSE(reg::KeyExists(kDriverKey));
    EXPECT_EQ(reg::OpenHandleCount(), 0u);
    EXPECT_EQ(ZwClose(h), STATUS_INVALID_HANDLE);
    HANDLE services = OpenOk(kServices, KEY_READ);  // the failure went with the reset
    EXPECT_EQ(ZwClose(services), STATUS_SUCCESS);
}

TEST_F(RegistryTest, NamesCompareWithoutCaseAndKeepTheirCase)
{
    HANDLE h;
    ASSERT_EQ(Create(kDriverKey + u"\\\u00c4rger", KEY_ALL_ACCESS, &h), STATUS_SUCCESS);  // Ä
    ASSERT_EQ(SetValue(h, u"PortName", REG_SZ, Sz(u"COM3")), STATUS_SUCCESS);
    ASSERT_EQ(ZwClose(h), STATUS_SUCCESS);

    h = OpenOk(u"\\REGISTRY\\machine\\SYSTEM\\currentcontrolset\\services\\QM71TEST\\\u00e4RGER", KEY_READ);
    std::vector<uint8_t> data;
    EXPECT_EQ(QueryPartial(h, u"portname", &data), STATUS_SUCCESS);
    EXPECT_EQ(data, Sz(u"COM3"));
    alignas(8) uint8_t buf[128];
    ULONG got;
    ASSERT_EQ(ZwEnumerateValueKey(h, 0, KeyValueBasicInformation, buf, sizeof buf, &got), STATUS_SUCCESS);
    EXPECT_EQ(NameAt(buf, 12, U32At(buf, 8)), u"PortName");
    EXPECT_EQ(ZwClose(h), STATUS_SUCCESS);

    EXPECT_EQ(reg::ListSubkeys(kDriverKey), (std::vector<std::u16string>{u"Parameters", u"\u00c4rger"}));
    EXPECT_EQ(reg::GetString(kDriverKey + u"\\\u00e4rger", u"PORTNAME"), std::u16string(u"COM3"));
}

TEST_F(RegistryTest, OpenAndCreateResolveNames)
{
    HANDLE driverKey = OpenOk(kDriverKey, KEY_ALL_ACCESS);
    struct Case {
        const char *label;
        bool relative, create;
        std::u16string name;
        NTSTATUS status;
    } cases[] = {
        {"absolute", false, false, kParams, STATUS_SUCCESS},
        {"relative", true, false, u"Parameters", STATUS_SUCCESS},
        {"relative, empty: the root itself", true, false, u"", STATUS_SUCCESS},
        {"trailing backslash", false, false, kParams + u"\\", STATUS_SUCCESS},
        {"missing", false, false, kParams + u"\\Missing", STATUS_OBJECT_NAME_NOT_FOUND},
        {"create without its parent", false, true, kDriverKey + u"\\Missing\\Child", STATUS_OBJECT_NAME_NOT_FOUND},
        {"relative name with a leading backslash", true, false, u"\\Parameters", STATUS_OBJECT_PATH_SYNTAX_BAD},
        {"absolute name without one", false, false, u"Registry\\Machine", STATUS_OBJECT_PATH_SYNTAX_BAD},
        {"empty name inside", false, false, kDriverKey + u"\\\\Parameters", STATUS_OBJECT_NAME_INVALID},
        {"outside \\Registry", false, false, u"\\Device\\Serial0", STATUS_OBJECT_NAME_NOT_FOUND},
    };
    for (const Case &c : cases) {
        HANDLE h = nullptr;
        NTSTATUS status = c.create ? Create(c.name, KEY_READ, &h, nullptr, c.relative ? driverKey : nullptr)
                                   : Open(c.name, KEY_READ, &h, c.relative ? driverKey : nullptr);
        EXPECT_EQ(status, c.status) << c.label;
        if (NT_SUCCESS(status)) {
            EXPECT_EQ(ZwClose(h), STATUS_SUCCESS) << c.label;
        }
    }
    EXPECT_FALSE(reg::KeyExists(kDriverKey + u"\\Missing"));

    ULONG disposition = 0;
    HANDLE h;
    ASSERT_EQ(Create(u"Device Parameters", KEY_ALL_ACCESS, &h, &disposition, driverKey), STATUS_SUCCESS);
    EXPECT_EQ(disposition, (ULONG)REG_CREATED_NEW_KEY);
    EXPECT_EQ(reg::HandlePath(h), kDriverKey + u"\\Device Parameters");
    EXPECT_EQ(ZwClose(h), STATUS_SUCCESS);
    ASSERT_EQ(Create(kDriverKey + u"\\DEVICE PARAMETERS", KEY_READ, &h, &disposition), STATUS_SUCCESS);
    EXPECT_EQ(disposition, (ULONG)REG_OPENED_EXISTING_KEY);
    EXPECT_EQ(ZwClose(h), STATUS_SUCCESS);
    EXPECT_EQ(ZwClose(driverKey), STATUS_SUCCESS);
}

TEST_F(RegistryTest, HandleAccessIsChecked)
{
    enum Op { Query, Set, DeleteValue, EnumerateKeys, EnumerateValues, QueryKey, DeleteKey };
    struct Case {
        const char *label;
        ACCESS_MASK access;
        Op op;
        NTSTATUS status;
    } cases[] = {
        {"KEY_READ queries", KEY_READ, Query, STATUS_SUCCESS},
        {"KEY_READ cannot set", KEY_READ, Set, STATUS_ACCESS_DENIED},
        {"KEY_READ cannot delete a value", KEY_READ, DeleteValue, STATUS_ACCESS_DENIED},
        {"KEY_READ enumerates", KEY_READ, EnumerateKeys, STATUS_SUCCESS},
        {"KEY_READ cannot delete the key", KEY_READ, DeleteKey, STATUS_ACCESS_DENIED},
        {"KEY_SET_VALUE cannot query", KEY_SET_VALUE, Query, STATUS_ACCESS_DENIED},
        {"KEY_SET_VALUE sets", KEY_SET_VALUE, Set, STATUS_SUCCESS},
        {"KEY_QUERY_VALUE cannot enumerate subkeys", KEY_QUERY_VALUE, EnumerateKeys, STATUS_ACCESS_DENIED},
        {"KEY_QUERY_VALUE enumerates values", KEY_QUERY_VALUE, EnumerateValues, STATUS_SUCCESS},
        {"KEY_ENUMERATE_SUB_KEYS cannot query the key", KEY_ENUMERATE_SUB_KEYS, QueryKey, STATUS_ACCESS_DENIED},
        {"GENERIC_READ is KEY_READ", GENERIC_READ, Query, STATUS_SUCCESS},
        {"GENERIC_READ cannot set", GENERIC_READ, Set, STATUS_ACCESS_DENIED},
        {"GENERIC_WRITE sets", GENERIC_WRITE, Set, STATUS_SUCCESS},
        {"KEY_WRITE cannot delete the key", KEY_WRITE, DeleteKey, STATUS_ACCESS_DENIED},
        {"DELETE deletes the key", DELETE, DeleteKey, STATUS_SUCCESS},
    };
    reg::CreateKey(kParams + u"\\Child");
    for (const Case &c : cases) {
        const std::u16string target = c.op == DeleteKey ? kParams + u"\\Leaf" : kParams;
        reg::CreateKey(target);
        HANDLE h = OpenOk(target, c.access);
        alignas(8) uint8_t buf[256];
        ULONG got;
        Name dword(u"Dword");
        NTSTATUS status = STATUS_UNSUCCESSFUL;
        switch (c.op) {
        case Query: status = QueryPartial(h, u"Dword"); break;
        case Set: status = SetValue(h, u"New", REG_DWORD, Dw(1)); break;
        case DeleteValue: status = ZwDeleteValueKey(h, &dword.us); break;
        case EnumerateKeys: status = ZwEnumerateKey(h, 0, KeyBasicInformation, buf, sizeof buf, &got); break;
        case EnumerateValues:
            status = ZwEnumerateValueKey(h, 0, KeyValueBasicInformation, buf, sizeof buf, &got);
            break;
        case QueryKey: status = ZwQueryKey(h, KeyFullInformation, buf, sizeof buf, &got); break;
        case DeleteKey: status = ZwDeleteKey(h); break;
        }
        EXPECT_EQ(status, c.status) << c.label;
        EXPECT_EQ(ZwClose(h), STATUS_SUCCESS) << c.label;
    }
    EXPECT_TRUE(reg::ValueExists(kParams, u"Dword"));
}

TEST_F(RegistryTest, HandlesAreCountedAndLeaksReported)
{
    EXPECT_EQ(reg::OpenHandleCount(), 0u);
    HANDLE a = OpenOk(kParams, KEY_READ);
    HANDLE b = OpenOk(kParams, KEY_READ);
    EXPECT_NE(a, b);
    EXPECT_EQ(reg::OpenHandleCount(), 2u);
    std::vector<std::string> leaks = reg::LeakReport();
    ASSERT_EQ(leaks.size(), 2u);
    EXPECT_NE(leaks[0].find("\\Registry\\Machine\\System\\CurrentControlSet\\Services\\qm71test\\Parameters"),
              std::string::npos)
        << leaks[0];

    EXPECT_EQ(ZwClose(a), STATUS_SUCCESS);
    EXPECT_EQ(ZwClose(a), STATUS_INVALID_HANDLE);
    EXPECT_EQ(ZwClose(nullptr), STATUS_INVALID_HANDLE);
    EXPECT_EQ(ZwClose((HANDLE)(uintptr_t)0x1234), STATUS_INVALID_HANDLE);
    EXPECT_EQ(QueryPartial(a, u"Dword"), STATUS_INVALID_HANDLE);
    EXPECT_EQ(reg::OpenHandleCount(), 1u);
    EXPECT_EQ(ZwClose(b), STATUS_SUCCESS);
    EXPECT_TRUE(reg::LeakReport().empty());

    HANDLE pnp;
    EXPECT_EQ(reg::OpenKeyHandle(kServices + u"\\new\\deep", KEY_READ, false, &pnp), STATUS_OBJECT_NAME_NOT_FOUND);
    ASSERT_EQ(reg::OpenKeyHandle(kServices + u"\\new\\deep", KEY_ALL_ACCESS, true, &pnp), STATUS_SUCCESS);
    EXPECT_EQ(reg::HandlePath(pnp), kServices + u"\\new\\deep");
    EXPECT_EQ(SetValue(pnp, u"Start", REG_DWORD, Dw(3)), STATUS_SUCCESS);
    EXPECT_EQ(reg::OpenHandleCount(), 1u);
    EXPECT_EQ(ZwClose(pnp), STATUS_SUCCESS);
}

/* ---- Value information classes ---- */

TEST_F(RegistryTest, ValueInformationClassesReportExactSizes)
{
    const uint8_t speed[] = {1, 2, 3, 4, 5};
    reg::SetValue(kParams, u"Speed", REG_BINARY, speed, sizeof speed);
    HANDLE h = OpenOk(kParams, KEY_READ);
    Name name(u"Speed");
    struct Case {
        const char *label;
        KEY_VALUE_INFORMATION_CLASS cls;
        ULONG fixed, total;
    } cases[] = {
        {"basic", KeyValueBasicInformation, 12, 22},
        {"full", KeyValueFullInformation, 20, 37},  // name 20..30, data at 32
        {"partial", KeyValuePartialInformation, 12, 17},
        {"full align64", KeyValueFullInformationAlign64, 20, 37},
        {"partial align64", KeyValuePartialInformationAlign64, 8, 13},
    };
    for (const Case &c : cases) {
        alignas(8) uint8_t whole[64];
        ULONG got = 0;
        ASSERT_EQ(ZwQueryValueKey(h, &name.us, c.cls, whole, sizeof whole, &got), STATUS_SUCCESS) << c.label;
        EXPECT_EQ(got, c.total) << c.label;
        for (ULONG length : {0u, c.fixed - 1, c.fixed, c.total - 1, c.total}) {
            alignas(8) uint8_t buf[64];
            std::memset(buf, 0xCC, sizeof buf);
            got = 0;
            NTSTATUS status = ZwQueryValueKey(h, &name.us, c.cls, length == 0 ? nullptr : buf, length, &got);
            NTSTATUS expected = length < c.fixed ? STATUS_BUFFER_TOO_SMALL
                                : length < c.total ? STATUS_BUFFER_OVERFLOW
                                                   : STATUS_SUCCESS;
            EXPECT_EQ(status, expected) << c.label << " length " << length;
            EXPECT_EQ(got, c.total) << c.label << " length " << length;
            size_t filled = length < c.fixed ? 0 : length;
            EXPECT_EQ(std::memcmp(buf, whole, filled), 0) << c.label << " length " << length;
            for (size_t i = filled; i < sizeof buf; ++i)
                ASSERT_EQ(buf[i], 0xCC) << c.label << " length " << length << ": byte " << i << " written";
        }
        if (c.cls == KeyValueBasicInformation) {
            EXPECT_EQ(U32At(whole, 4), (ULONG)REG_BINARY);
            EXPECT_EQ(U32At(whole, 8), 10u);
            EXPECT_EQ(NameAt(whole, 12, 10), u"Speed");
        } else if (c.cls == KeyValueFullInformation || c.cls == KeyValueFullInformationAlign64) {
            EXPECT_EQ(U32At(whole, 4), (ULONG)REG_BINARY);
            EXPECT_EQ(U32At(whole, 8), 32u) << "DataOffset";
            EXPECT_EQ(U32At(whole, 12), 5u) << "DataLength";
            EXPECT_EQ(U32At(whole, 16), 10u) << "NameLength";
            EXPECT_EQ(NameAt(whole, 20, 10), u"Speed");
            EXPECT_EQ(std::memcmp(whole + 32, speed, 5), 0);
        } else if (c.cls == KeyValuePartialInformation) {
            EXPECT_EQ(U32At(whole, 4), (ULONG)REG_BINARY);
            EXPECT_EQ(U32At(whole, 8), 5u);
            EXPECT_EQ(std::memcmp(whole + 12, speed, 5), 0);
        } else {
            EXPECT_EQ(U32At(whole, 0), (ULONG)REG_BINARY);
            EXPECT_EQ(U32At(whole, 4), 5u);
            EXPECT_EQ(std::memcmp(whole + 8, speed, 5), 0);
        }
    }

    alignas(8) uint8_t buf[72];
    ULONG got;
    EXPECT_EQ(ZwQueryValueKey(h, &name.us, KeyValueFullInformationAlign64, buf + 4, 64, &got),
              STATUS_DATATYPE_MISALIGNMENT);
    EXPECT_EQ(ZwQueryValueKey(h, &name.us, KeyValuePartialInformationAlign64, buf + 4, 64, &got),
              STATUS_DATATYPE_MISALIGNMENT);
    EXPECT_EQ(ZwQueryValueKey(h, &name.us, MaxKeyValueInfoClass, buf, 64, &got), STATUS_INVALID_PARAMETER);
    Name missing(u"Missing");
    EXPECT_EQ(ZwQueryValueKey(h, &missing.us, KeyValuePartialInformation, buf, 64, &got), STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(ZwClose(h), STATUS_SUCCESS);
}

TEST_F(RegistryTest, FullInformationPlacesDataOnAnEightByteBoundary)
{
    struct Case {
        const char16_t *name;
        ULONG dataOffset;
    } cases[] = {{u"", 24}, {u"A", 24}, {u"Abc", 32}, {u"Abcdef", 32}, {u"Abcdefg", 40}};
    HANDLE h = OpenOk(kParams, KEY_ALL_ACCESS);
    for (const Case &c : cases) {
        ASSERT_EQ(SetValue(h, c.name, REG_DWORD, Dw(9)), STATUS_SUCCESS);
        Name n(c.name);
        alignas(8) uint8_t buf[64];
        ULONG got;
        ASSERT_EQ(ZwQueryValueKey(h, &n.us, KeyValueFullInformation, buf, sizeof buf, &got), STATUS_SUCCESS);
        EXPECT_EQ(U32At(buf, 8), c.dataOffset) << ntm::Narrow(c.name);
        EXPECT_EQ(got, c.dataOffset + 4) << ntm::Narrow(c.name);
        EXPECT_EQ(U32At(buf, c.dataOffset), 9u);
    }
    EXPECT_EQ(ZwClose(h), STATUS_SUCCESS);
}

TEST_F(RegistryTest, ValuesEnumerateInCreationOrder)
{
    HANDLE h;
    ASSERT_EQ(Create(kDriverKey + u"\\Order", KEY_ALL_ACCESS, &h), STATUS_SUCCESS);
    for (const char16_t *name : {u"Zeta", u"Alpha", u"Mid"})
        ASSERT_EQ(SetValue(h, name, REG_DWORD, Dw(1)), STATUS_SUCCESS);
    ASSERT_EQ(SetValue(h, u"ZETA", REG_SZ, Sz(u"replaced")), STATUS_SUCCESS);  // keeps its place and name
    auto names = [&] {
        std::vector<std::u16string> out;
        alignas(8) uint8_t buf[128];
        ULONG got;
        for (ULONG i = 0; ZwEnumerateValueKey(h, i, KeyValueBasicInformation, buf, sizeof buf, &got) == STATUS_SUCCESS;
             ++i)
            out.push_back(NameAt(buf, 12, U32At(buf, 8)));
        return out;
    };
    EXPECT_EQ(names(), (std::vector<std::u16string>{u"Zeta", u"Alpha", u"Mid"}));
    EXPECT_EQ(reg::GetString(kDriverKey + u"\\Order", u"Zeta"), std::u16string(u"replaced"));
    Name alpha(u"alpha");
    EXPECT_EQ(ZwDeleteValueKey(h, &alpha.us), STATUS_SUCCESS);
    EXPECT_EQ(ZwDeleteValueKey(h, &alpha.us), STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(names(), (std::vector<std::u16string>{u"Zeta", u"Mid"}));
    alignas(8) uint8_t buf[64];
    ULONG got;
    EXPECT_EQ(ZwEnumerateValueKey(h, 2, KeyValueBasicInformation, buf, sizeof buf, &got), STATUS_NO_MORE_ENTRIES);
    EXPECT_EQ(ZwClose(h), STATUS_SUCCESS);
}

TEST_F(RegistryTest, KeyInformationClasses)
{
    HANDLE parent;
    ASSERT_EQ(Create(kDriverKey + u"\\Bus", KEY_ALL_ACCESS, &parent), STATUS_SUCCESS);
    HANDLE h;
    Name ports(u"Ports");
    ASSERT_EQ(Create(u"Modem", KEY_READ, &h, nullptr, parent, &ports.us), STATUS_SUCCESS);
    ASSERT_EQ(ZwClose(h), STATUS_SUCCESS);
    ASSERT_EQ(Create(u"Obex", KEY_READ, &h, nullptr, parent), STATUS_SUCCESS);
    ASSERT_EQ(ZwClose(h), STATUS_SUCCESS);
    ASSERT_EQ(SetValue(parent, u"Count", REG_DWORD, Dw(2)), STATUS_SUCCESS);
    ASSERT_EQ(SetValue(parent, u"LongerName", REG_BINARY, std::vector<uint8_t>(7, 1)), STATUS_SUCCESS);

    alignas(8) uint8_t buf[256];
    ULONG got;
    ASSERT_EQ(ZwEnumerateKey(parent, 0, KeyBasicInformation, buf, sizeof buf, &got), STATUS_SUCCESS);
    EXPECT_EQ(got, 16u + 10u);
    EXPECT_EQ(NameAt(buf, 16, U32At(buf, 12)), u"Modem");
    EXPECT_NE(reinterpret_cast<KEY_BASIC_INFORMATION *>(buf)->LastWriteTime.QuadPart, 0);

    ASSERT_EQ(ZwEnumerateKey(parent, 0, KeyNodeInformation, buf, sizeof buf, &got), STATUS_SUCCESS);
    EXPECT_EQ(got, 24u + 10u + 10u);
    EXPECT_EQ(U32At(buf, 12), 34u) << "ClassOffset: right after the name";
    EXPECT_EQ(U32At(buf, 16), 10u) << "ClassLength";
    EXPECT_EQ(NameAt(buf, 34, 10), u"Ports");
    ASSERT_EQ(ZwEnumerateKey(parent, 1, KeyNodeInformation, buf, sizeof buf, &got), STATUS_SUCCESS);
    EXPECT_EQ(got, 24u + 8u);
    EXPECT_EQ(U32At(buf, 12), 0xFFFFFFFFu) << "no class";
    EXPECT_EQ(U32At(buf, 16), 0u);
    EXPECT_EQ(ZwEnumerateKey(parent, 2, KeyBasicInformation, buf, sizeof buf, &got), STATUS_NO_MORE_ENTRIES);
    EXPECT_EQ(ZwEnumerateKey(parent, 0, KeyBasicInformation, buf, 8, &got), STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(got, 26u);
    EXPECT_EQ(ZwEnumerateKey(parent, 0, KeyBasicInformation, buf, 20, &got), STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(got, 26u);

    ASSERT_EQ(ZwQueryKey(parent, KeyFullInformation, buf, sizeof buf, &got), STATUS_SUCCESS);
    const KEY_FULL_INFORMATION *full = reinterpret_cast<KEY_FULL_INFORMATION *>(buf);
    EXPECT_EQ(got, 44u);
    EXPECT_EQ(full->SubKeys, 2u);
    EXPECT_EQ(full->MaxNameLen, 10u);
    EXPECT_EQ(full->MaxClassLen, 10u);
    EXPECT_EQ(full->Values, 2u);
    EXPECT_EQ(full->MaxValueNameLen, 20u);
    EXPECT_EQ(full->MaxValueDataLen, 7u);

    ASSERT_EQ(ZwQueryKey(parent, KeyNameInformation, buf, sizeof buf, &got), STATUS_SUCCESS);
    EXPECT_EQ(NameAt(buf, 4, U32At(buf, 0)), kDriverKey + u"\\Bus");
    EXPECT_EQ(ZwQueryKey(parent, KeyCachedInformation, buf, sizeof buf, &got), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(ZwFlushKey(parent), STATUS_SUCCESS);
    EXPECT_EQ(ZwClose(parent), STATUS_SUCCESS);
}

TEST_F(RegistryTest, DeleteKeyRules)
{
    HANDLE parent = OpenOk(kDriverKey, KEY_ALL_ACCESS);
    HANDLE params = OpenOk(kParams, KEY_ALL_ACCESS);
    HANDLE other = OpenOk(kParams, KEY_READ);
    EXPECT_EQ(ZwDeleteKey(parent), STATUS_CANNOT_DELETE) << "it has a subkey";
    EXPECT_EQ(ZwDeleteKey(params), STATUS_SUCCESS);
    EXPECT_FALSE(reg::KeyExists(kParams));
    EXPECT_EQ(QueryPartial(other, u"Dword"), STATUS_KEY_DELETED) << "every handle to it becomes invalid";
    EXPECT_EQ(ZwDeleteKey(params), STATUS_KEY_DELETED);
    EXPECT_EQ(reg::OpenHandleCount(), 3u) << "the handles stay until closed";
    EXPECT_EQ(ZwClose(params), STATUS_SUCCESS);
    EXPECT_EQ(ZwClose(other), STATUS_SUCCESS);
    EXPECT_EQ(ZwDeleteKey(parent), STATUS_SUCCESS) << "now it is a leaf";
    EXPECT_EQ(ZwClose(parent), STATUS_SUCCESS);

}

/* ---- Verifier ---- */

struct IrqlCase {
    const char *name;
    std::function<void()> call;
};

void PrintTo(const IrqlCase &c, std::ostream *os) { *os << c.name; }

class RegistryIrqlTest : public ModelTest, public ::testing::WithParamInterface<IrqlCase> {};

TEST_P(RegistryIrqlTest, StopsAbovePassiveLevel)
{
    EXPECT_VERIFIER_STOP(ntm::Rule::IrqlTooHigh, ntm::RunAtIrql(DISPATCH_LEVEL, GetParam().call));
}

HANDLE Bogus() { return (HANDLE)(uintptr_t)0x1234; }

INSTANTIATE_TEST_SUITE_P(
    Routines, RegistryIrqlTest,
    ::testing::Values(
        IrqlCase{"ZwOpenKey", [] { HANDLE h; Open(kParams, KEY_READ, &h); }},
        IrqlCase{"ZwQueryValueKey", [] { QueryPartial(Bogus(), u"Dword"); }},
        IrqlCase{"ZwSetValueKey", [] { SetValue(Bogus(), u"X", REG_DWORD, Dw(1)); }},
        IrqlCase{"ZwClose", [] { ZwClose(Bogus()); }},
        IrqlCase{"RtlQueryRegistryValues",
                 [] {
                     RTL_QUERY_REGISTRY_TABLE table[2] = {};
                     RtlQueryRegistryValues(RTL_REGISTRY_SERVICES, L"qm71test", table, nullptr, nullptr);
                 }},
        IrqlCase{"RtlWriteRegistryValue",
                 [] {
                     ULONG v = 1;
                     RtlWriteRegistryValue(RTL_REGISTRY_SERVICES, L"qm71test", L"X", REG_DWORD, &v, sizeof v);
                 }}),
    [](const ::testing::TestParamInfo<IrqlCase> &info) { return std::string(info.param.name); });

TEST_F(RegistryTest, MissingResultLengthIsAVerifierStop)
{
    Name n(u"Dword");
    uint8_t buf[32];
    EXPECT_VERIFIER_STOP(ntm::Rule::InvalidParameter,
                         ZwQueryValueKey(Bogus(), &n.us, KeyValuePartialInformation, buf, sizeof buf, nullptr));
}

/* ---- RtlQueryRegistryValues ---- */

struct Call {
    std::u16string name;
    ULONG type;
    std::vector<uint8_t> data;
    bool nullData = false;
    bool operator==(const Call &o) const
    {
        return name == o.name && type == o.type && data == o.data && nullData == o.nullData;
    }
};

void PrintTo(const Call &c, std::ostream *os)
{
    *os << "{" << ntm::Narrow(c.name) << ", type " << c.type << ", " << c.data.size() << " bytes"
        << (c.nullData ? ", null data" : "") << "}";
}

/* Context of RecordCall: what the QueryRoutine saw, and which call to fail. */
struct Recorder {
    std::vector<Call> calls;
    size_t failCall = 0;  // 1-based; 0 = never
    NTSTATUS failStatus = STATUS_SUCCESS;
};

NTSTATUS RecordCall(PWSTR ValueName, ULONG ValueType, PVOID ValueData, ULONG ValueLength, PVOID Context,
                    PVOID EntryContext)
{
    UNREFERENCED_PARAMETER(EntryContext);
    Recorder *r = static_cast<Recorder *>(Context);
    const uint8_t *p = static_cast<const uint8_t *>(ValueData);
    r->calls.push_back(Call{ValueName != nullptr ? ntm::U16(ValueName) : u"", ValueType,
                            p != nullptr ? std::vector<uint8_t>(p, p + ValueLength) : std::vector<uint8_t>(),
                            ValueData == nullptr});
    return r->calls.size() == r->failCall ? r->failStatus : STATUS_SUCCESS;
}

const ULONG kSeven = 7;
const WCHAR kDefaultSz[] = L"fallback";
const WCHAR kDefaultMulti[] = L"a\0b\0";
const WCHAR kDefaultExpand[] = L"%SystemRoot%";

struct QueryCase {
    const char *label;
    ULONG flags;
    PCWSTR name;
    ULONG defaultType;
    const void *defaultData;
    ULONG defaultLength;
    NTSTATUS status;
    std::vector<Call> calls;
};

void PrintTo(const QueryCase &c, std::ostream *os) { *os << c.label; }

class RtlQueryCaseTest : public RegistryTest, public ::testing::WithParamInterface<QueryCase> {};

TEST_P(RtlQueryCaseTest, OneEntry)
{
    const QueryCase &c = GetParam();
    RTL_QUERY_REGISTRY_TABLE table[2] = {};
    table[0] = {RecordCall, c.flags, const_cast<PWSTR>(c.name), nullptr,
                c.defaultType, const_cast<void *>(c.defaultData), c.defaultLength};
    Recorder r;
    EXPECT_EQ(RtlQueryRegistryValues(RTL_REGISTRY_SERVICES, L"qm71test\\Parameters", table, &r, nullptr), c.status);
    EXPECT_EQ(r.calls, c.calls);
}

std::vector<QueryCase> QueryCases()
{
    const ULONG expectSz = (ULONG)REG_SZ << RTL_QUERY_REGISTRY_TYPECHECK_SHIFT;
    const ULONG expectDword = (ULONG)REG_DWORD << RTL_QUERY_REGISTRY_TYPECHECK_SHIFT;
    return {
        {"Dword", 0, L"Dword", REG_NONE, nullptr, 0, STATUS_SUCCESS, {{u"Dword", REG_DWORD, Dw(42)}}},
        {"MultiSzSplitIntoStrings", 0, L"Multi", REG_NONE, nullptr, 0, STATUS_SUCCESS,
         {{u"Multi", REG_SZ, Sz(u"one")}, {u"Multi", REG_SZ, Sz(u"two")}}},
        {"MultiSzNoExpandWhole", RTL_QUERY_REGISTRY_NOEXPAND, L"Multi", REG_NONE, nullptr, 0, STATUS_SUCCESS,
         {{u"Multi", REG_MULTI_SZ, Multi({u"one", u"two"})}}},
        {"ExpandSzExpanded", 0, L"Expand", REG_NONE, nullptr, 0, STATUS_SUCCESS,
         {{u"Expand", REG_SZ, Sz(u"C:\\Windows\\System32")}}},
        {"ExpandSzNoExpandRaw", RTL_QUERY_REGISTRY_NOEXPAND, L"Expand", REG_NONE, nullptr, 0, STATUS_SUCCESS,
         {{u"Expand", REG_EXPAND_SZ, Sz(u"%SystemRoot%\\System32")}}},
        {"NameIsCaseInsensitive", 0, L"DWORD", REG_NONE, nullptr, 0, STATUS_SUCCESS, {{u"DWORD", REG_DWORD, Dw(42)}}},
        {"MissingUsesDefault", 0, L"Missing", REG_DWORD, &kSeven, sizeof kSeven, STATUS_SUCCESS,
         {{u"Missing", REG_DWORD, Dw(7)}}},
        {"MissingWithoutDefaultIsSkipped", 0, L"Missing", REG_NONE, &kSeven, sizeof kSeven, STATUS_SUCCESS, {}},
        {"MissingRequiredFails", RTL_QUERY_REGISTRY_REQUIRED, L"Missing", REG_DWORD, &kSeven, sizeof kSeven,
         STATUS_OBJECT_NAME_NOT_FOUND, {}},
        {"PresentRequired", RTL_QUERY_REGISTRY_REQUIRED, L"Dword", REG_NONE, nullptr, 0, STATUS_SUCCESS,
         {{u"Dword", REG_DWORD, Dw(42)}}},
        {"DefaultStringLengthComputed", 0, L"Missing", REG_SZ, kDefaultSz, 0, STATUS_SUCCESS,
         {{u"Missing", REG_SZ, Sz(u"fallback")}}},
        {"DefaultMultiSzSplit", 0, L"Missing", REG_MULTI_SZ, kDefaultMulti, 0, STATUS_SUCCESS,
         {{u"Missing", REG_SZ, Sz(u"a")}, {u"Missing", REG_SZ, Sz(u"b")}}},
        {"DefaultExpandSzExpanded", 0, L"Missing", REG_EXPAND_SZ, kDefaultExpand, 0, STATUS_SUCCESS,
         {{u"Missing", REG_SZ, Sz(u"C:\\Windows")}}},
        {"DefaultTypeIsTheLowByte", RTL_QUERY_REGISTRY_TYPECHECK, L"Missing", expectDword | REG_DWORD, &kSeven,
         sizeof kSeven, STATUS_SUCCESS, {{u"Missing", REG_DWORD, Dw(7)}}},
        {"NullNameReadsEveryValue", 0, nullptr, REG_NONE, nullptr, 0, STATUS_SUCCESS,
         {{u"Dword", REG_DWORD, Dw(42)},
          {u"Sz", REG_SZ, Sz(u"hello")},
          {u"Expand", REG_SZ, Sz(u"C:\\Windows\\System32")},
          {u"Multi", REG_SZ, Sz(u"one")},
          {u"Multi", REG_SZ, Sz(u"two")},
          {u"Bin", REG_BINARY, {1, 2, 3, 4, 5, 6}},
          {u"Small", REG_BINARY, {0xAA, 0xBB}},
          {u"Qword", REG_QWORD, {0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11}}}},
        {"NoValueIsACallbackOnly", RTL_QUERY_REGISTRY_NOVALUE, L"Sz", REG_NONE, nullptr, 0, STATUS_SUCCESS,
         {{u"Sz", REG_NONE, {}, true}}},
        {"TypeCheckMismatch", RTL_QUERY_REGISTRY_TYPECHECK, L"Dword", expectSz, nullptr, 0, STATUS_OBJECT_TYPE_MISMATCH,
         {}},
        {"TypeCheckMatch", RTL_QUERY_REGISTRY_TYPECHECK, L"Dword", expectDword, nullptr, 0, STATUS_SUCCESS,
         {{u"Dword", REG_DWORD, Dw(42)}}},
    };
}

INSTANTIATE_TEST_SUITE_P(Entries, RtlQueryCaseTest, ::testing::ValuesIn(QueryCases()),
                         [](const ::testing::TestParamInfo<QueryCase> &info) { return std::string(info.param.label); });

TEST_F(RegistryTest, QueryRoutineFailureEndsTheQuery)
{
    RTL_QUERY_REGISTRY_TABLE table[3] = {};
    table[0] = {RecordCall, 0, const_cast<PWSTR>(L"Multi"), nullptr, REG_NONE, nullptr, 0};
    table[1] = {RecordCall, 0, const_cast<PWSTR>(L"Dword"), nullptr, REG_NONE, nullptr, 0};
    Recorder failing;
    failing.failCall = 1;
    failing.failStatus = STATUS_INVALID_DEVICE_STATE;
    EXPECT_EQ(RtlQueryRegistryValues(RTL_REGISTRY_SERVICES, L"qm71test\\Parameters", table, &failing, nullptr),
              STATUS_INVALID_DEVICE_STATE);
    EXPECT_EQ(failing.calls.size(), 1u) << "neither the second string nor the next entry";

    Recorder tooSmall;
    tooSmall.failCall = 1;
    tooSmall.failStatus = STATUS_BUFFER_TOO_SMALL;
    EXPECT_EQ(RtlQueryRegistryValues(RTL_REGISTRY_SERVICES, L"qm71test\\Parameters", table, &tooSmall, nullptr),
              STATUS_SUCCESS);
    EXPECT_EQ(tooSmall.calls.size(), 3u) << "STATUS_BUFFER_TOO_SMALL from the routine is ignored";
}

TEST_F(RegistryTest, QueryEntriesThatCannotWorkAreInvalid)
{
    ULONG out = 0;
    struct Case {
        const char *label;
        RTL_QUERY_REGISTRY_TABLE entry;
    } cases[] = {
        {"DIRECT with NOVALUE",
         {nullptr, RTL_QUERY_REGISTRY_DIRECT | RTL_QUERY_REGISTRY_NOVALUE, const_cast<PWSTR>(L"Dword"), &out, 0,
          nullptr, 0}},
        {"neither a routine nor DIRECT",
         {nullptr, RTL_QUERY_REGISTRY_REQUIRED, const_cast<PWSTR>(L"Dword"), nullptr, 0, nullptr, 0}},
        {"SUBKEY without a name", {RecordCall, RTL_QUERY_REGISTRY_SUBKEY, nullptr, nullptr, 0, nullptr, 0}},
    };
    for (const Case &c : cases) {
        RTL_QUERY_REGISTRY_TABLE table[2] = {c.entry, {}};
        Recorder r;
        EXPECT_EQ(RtlQueryRegistryValues(RTL_REGISTRY_SERVICES, L"qm71test\\Parameters", table, &r, nullptr),
                  STATUS_INVALID_PARAMETER)
            << c.label;
    }
}

TEST_F(RegistryTest, QueryRelativeRoots)
{
    struct Case {
        ULONG relativeTo;
        PCWSTR path;
        std::u16string key;
        NTSTATUS status;
    } cases[] = {
        {RTL_REGISTRY_ABSOLUTE, L"\\Registry\\Machine\\Software\\qm71", u"\\Registry\\Machine\\Software\\qm71",
         STATUS_SUCCESS},
        {RTL_REGISTRY_SERVICES, L"qm71", kServices + u"\\qm71", STATUS_SUCCESS},
        {RTL_REGISTRY_CONTROL, L"qm71", u"\\Registry\\Machine\\System\\CurrentControlSet\\Control\\qm71",
         STATUS_SUCCESS},
        {RTL_REGISTRY_WINDOWS_NT, L"qm71",
         u"\\Registry\\Machine\\Software\\Microsoft\\Windows NT\\CurrentVersion\\qm71", STATUS_SUCCESS},
        {RTL_REGISTRY_DEVICEMAP, L"SERIALCOMM", u"\\Registry\\Machine\\Hardware\\DeviceMap\\SERIALCOMM",
         STATUS_SUCCESS},
        {RTL_REGISTRY_USER, L"qm71", u"\\Registry\\User\\.DEFAULT\\qm71", STATUS_SUCCESS},
        {RTL_REGISTRY_SERVICES, L"qm71\\Deeper\\Still", kServices + u"\\qm71\\Deeper\\Still", STATUS_SUCCESS},
        {RTL_REGISTRY_DEVICEMAP, nullptr, u"\\Registry\\Machine\\Hardware\\DeviceMap", STATUS_SUCCESS},
        {RTL_REGISTRY_ABSOLUTE, L"Registry\\Machine", u"", STATUS_OBJECT_PATH_SYNTAX_BAD},
        {RTL_REGISTRY_MAXIMUM, L"qm71", u"", STATUS_INVALID_PARAMETER},
    };
    for (const Case &c : cases) {
        if (!c.key.empty())
            reg::SetDword(c.key, u"Probe", 5);
        ULONG probe = 0;
        RTL_QUERY_REGISTRY_TABLE table[2] = {};
        const ULONG flags = RTL_QUERY_REGISTRY_DIRECT | RTL_QUERY_REGISTRY_REQUIRED;
        table[0] = {nullptr, flags, const_cast<PWSTR>(L"Probe"), &probe, REG_NONE, nullptr, 0};
        EXPECT_EQ(RtlQueryRegistryValues(c.relativeTo, c.path, table, nullptr, nullptr), c.status)
            << ntm::Narrow(c.key);
        EXPECT_EQ(probe, NT_SUCCESS(c.status) ? 5u : 0u) << ntm::Narrow(c.key);
    }

    RTL_QUERY_REGISTRY_TABLE table[2] = {};
    Recorder r;
    table[0] = {RecordCall, 0, nullptr, nullptr, REG_NONE, nullptr, 0};
    EXPECT_EQ(RtlQueryRegistryValues(RTL_REGISTRY_SERVICES, L"absent", table, &r, nullptr),
              STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(RtlQueryRegistryValues(RTL_REGISTRY_SERVICES | RTL_REGISTRY_OPTIONAL, L"absent", table, &r, nullptr),
              STATUS_SUCCESS);
    EXPECT_TRUE(r.calls.empty());

    HANDLE h = OpenOk(kParams, KEY_READ);
    ULONG dword = 0;
    table[0] = {nullptr, RTL_QUERY_REGISTRY_DIRECT, const_cast<PWSTR>(L"Dword"), &dword, REG_NONE, nullptr, 0};
    EXPECT_EQ(RtlQueryRegistryValues(RTL_REGISTRY_HANDLE, (PCWSTR)h, table, nullptr, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(dword, 42u);
    EXPECT_EQ(reg::OpenHandleCount(), 1u) << "the caller's handle stays open";
    EXPECT_EQ(ZwClose(h), STATUS_SUCCESS);
    EXPECT_EQ(RtlQueryRegistryValues(RTL_REGISTRY_HANDLE, (PCWSTR)h, table, nullptr, nullptr), STATUS_INVALID_HANDLE);
}

TEST_F(RegistryTest, QuerySubkeysAndTopKey)
{
    reg::SetDword(kParams + u"\\Deep\\Er", u"Leaf", 11);
    reg::SetDword(kDriverKey, u"TopValue", 22);
    reg::CreateKey(kDriverKey + u"\\Empty");
    ULONG leaf = 0, top = 0, fallback = 0;
    const ULONG kDefault = 99;
    RTL_QUERY_REGISTRY_TABLE table[] = {
        {nullptr, RTL_QUERY_REGISTRY_SUBKEY, const_cast<PWSTR>(L"Parameters\\Deep\\Er"), nullptr, 0, nullptr, 0},
        {nullptr, RTL_QUERY_REGISTRY_DIRECT, const_cast<PWSTR>(L"Leaf"), &leaf, REG_NONE, nullptr, 0},
        {nullptr, RTL_QUERY_REGISTRY_TOPKEY, nullptr, nullptr, 0, nullptr, 0},
        {nullptr, RTL_QUERY_REGISTRY_DIRECT, const_cast<PWSTR>(L"TopValue"), &top, REG_NONE, nullptr, 0},
        {nullptr, RTL_QUERY_REGISTRY_SUBKEY, const_cast<PWSTR>(L"Absent"), nullptr, 0, nullptr, 0},
        {nullptr, RTL_QUERY_REGISTRY_DIRECT, const_cast<PWSTR>(L"TopValue"), &fallback, REG_DWORD,
         const_cast<ULONG *>(&kDefault), sizeof kDefault},
        {},
    };
    EXPECT_EQ(RtlQueryRegistryValues(RTL_REGISTRY_SERVICES, L"qm71test", table, nullptr, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(leaf, 11u);
    EXPECT_EQ(top, 22u);
    EXPECT_EQ(fallback, 99u) << "entries after an absent subkey see no values";

    table[4].Flags |= RTL_QUERY_REGISTRY_REQUIRED;
    EXPECT_EQ(RtlQueryRegistryValues(RTL_REGISTRY_SERVICES, L"qm71test", table, nullptr, nullptr),
              STATUS_OBJECT_NAME_NOT_FOUND);

    HANDLE h = OpenOk(kParams, KEY_READ);
    leaf = 0;
    RTL_QUERY_REGISTRY_TABLE relative[] = {
        {nullptr, RTL_QUERY_REGISTRY_SUBKEY, const_cast<PWSTR>(L"Deep\\Er"), nullptr, 0, nullptr, 0},
        {nullptr, RTL_QUERY_REGISTRY_DIRECT | RTL_QUERY_REGISTRY_REQUIRED, const_cast<PWSTR>(L"Leaf"), &leaf, REG_NONE,
         nullptr, 0},
        {},
    };
    EXPECT_EQ(RtlQueryRegistryValues(RTL_REGISTRY_HANDLE, (PCWSTR)h, relative, nullptr, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(leaf, 11u);
    EXPECT_EQ(ZwClose(h), STATUS_SUCCESS);

    Recorder r;
    RTL_QUERY_REGISTRY_TABLE all[] = {
        {nullptr, RTL_QUERY_REGISTRY_SUBKEY, const_cast<PWSTR>(L"Empty"), nullptr, 0, nullptr, 0},
        {RecordCall, RTL_QUERY_REGISTRY_REQUIRED, nullptr, nullptr, REG_NONE, nullptr, 0},
        {},
    };
    EXPECT_EQ(RtlQueryRegistryValues(RTL_REGISTRY_SERVICES, L"qm71test", all, &r, nullptr),
              STATUS_OBJECT_NAME_NOT_FOUND)
        << "REQUIRED with a null Name fails on a key without values";
    all[1].Flags = 0;
    EXPECT_EQ(RtlQueryRegistryValues(RTL_REGISTRY_SERVICES, L"qm71test", all, &r, nullptr), STATUS_SUCCESS);
    EXPECT_TRUE(r.calls.empty());
}

TEST_F(RegistryTest, DirectStoresDwordsAndStrings)
{
    ULONG dword = 0;
    UNICODE_STRING allocated = {0, 0, nullptr};
    UNICODE_STRING expanded = {0, 0, nullptr};
    WCHAR multiChars[16];
    UNICODE_STRING multi = {0, sizeof multiChars, multiChars};
    RTL_QUERY_REGISTRY_TABLE table[] = {
        {nullptr, RTL_QUERY_REGISTRY_DIRECT, const_cast<PWSTR>(L"Dword"), &dword, REG_NONE, nullptr, 0},
        {nullptr, RTL_QUERY_REGISTRY_DIRECT, const_cast<PWSTR>(L"Sz"), &allocated, REG_NONE, nullptr, 0},
        {nullptr, RTL_QUERY_REGISTRY_DIRECT, const_cast<PWSTR>(L"Expand"), &expanded, REG_NONE, nullptr, 0},
        {nullptr, RTL_QUERY_REGISTRY_DIRECT | RTL_QUERY_REGISTRY_NOEXPAND, const_cast<PWSTR>(L"Multi"), &multi,
         REG_NONE, nullptr, 0},
        {},
    };
    ASSERT_EQ(RtlQueryRegistryValues(RTL_REGISTRY_SERVICES, L"qm71test\\Parameters", table, nullptr, nullptr),
              STATUS_SUCCESS);
    EXPECT_EQ(dword, 42u);
    EXPECT_EQ(ntm::U16(&allocated), u"hello");
    EXPECT_EQ(allocated.MaximumLength, 12);
    EXPECT_EQ(allocated.Buffer[5], 0);
    EXPECT_EQ(ntm::U16(&expanded), u"C:\\Windows\\System32");
    EXPECT_EQ(ntm::U16(&multi), std::u16string(u"one\0two\0", 8)) << "the strings with their terminators";
    EXPECT_EQ(multi.Buffer[8], 0);
    EXPECT_EQ(ntm::PoolBlocksInUse(ntm::MakeTag("RtlS")), 2u);
    RtlFreeUnicodeString(&allocated);
    RtlFreeUnicodeString(&expanded);
    EXPECT_EQ(ntm::PoolBlocksInUse(ntm::MakeTag("RtlS")), 0u);
}

TEST_F(RegistryTest, DirectStringIntoTheCallersBuffer)
{
    struct Case {
        USHORT maximumLength;
        NTSTATUS status;
        const char16_t *result;
    } cases[] = {
        {12, STATUS_SUCCESS, u"hello"},           // the string and its terminator
        {10, STATUS_BUFFER_TOO_SMALL, u"old"},    // no room for the terminator: left as it was
        {4, STATUS_BUFFER_TOO_SMALL, u"old"},
    };
    for (const Case &c : cases) {
        WCHAR chars[8] = {L'o', L'l', L'd', 0x7E7E, 0x7E7E, 0x7E7E, 0x7E7E, 0x7E7E};
        UNICODE_STRING s = {6, c.maximumLength, chars};
        ULONG after = 0;
        RTL_QUERY_REGISTRY_TABLE table[] = {
            {nullptr, RTL_QUERY_REGISTRY_DIRECT, const_cast<PWSTR>(L"Sz"), &s, REG_NONE, nullptr, 0},
            {nullptr, RTL_QUERY_REGISTRY_DIRECT, const_cast<PWSTR>(L"Dword"), &after, REG_NONE, nullptr, 0},
            {},
        };
        EXPECT_EQ(RtlQueryRegistryValues(RTL_REGISTRY_SERVICES, L"qm71test\\Parameters", table, nullptr, nullptr),
                  c.status)
            << c.maximumLength;
        EXPECT_EQ(ntm::U16(&s), std::u16string(c.result)) << c.maximumLength;
        EXPECT_EQ(s.MaximumLength, c.maximumLength);
        EXPECT_EQ(after, NT_SUCCESS(c.status) ? 42u : 0u) << "a failing entry ends the query";
    }

    UNICODE_STRING split = {0, 0, nullptr};
    RTL_QUERY_REGISTRY_TABLE table[] = {
        {nullptr, RTL_QUERY_REGISTRY_DIRECT, const_cast<PWSTR>(L"Multi"), &split, REG_NONE, nullptr, 0},
        {},
    };
    EXPECT_EQ(RtlQueryRegistryValues(RTL_REGISTRY_SERVICES, L"qm71test\\Parameters", table, nullptr, nullptr),
              STATUS_INVALID_PARAMETER)
        << "REG_MULTI_SZ into DIRECT needs NOEXPAND";
    EXPECT_EQ(split.Buffer, nullptr);
}

TEST_F(RegistryTest, DirectNonStringDataForms)
{
    struct Case {
        const char *label;
        const wchar_t *name;
        LONG header;
        NTSTATUS status;
        std::vector<uint8_t> stored;  // the first bytes at EntryContext afterwards
    } cases[] = {
        {"up to four bytes go to EntryContext", L"Small", 0x11111111, STATUS_SUCCESS, {0xAA, 0xBB, 0x11, 0x11}},
        {"negative size: data only", L"Bin", -8, STATUS_SUCCESS, {1, 2, 3, 4, 5, 6}},
        {"positive size: length, type, data", L"Bin", 16, STATUS_SUCCESS, {6, 0, 0, 0, 3, 0, 0, 0, 1, 2, 3, 4, 5, 6}},
        {"negative size too small", L"Bin", -5, STATUS_BUFFER_TOO_SMALL, {0xFB, 0xFF, 0xFF, 0xFF}},
        {"positive size too small", L"Bin", 13, STATUS_BUFFER_TOO_SMALL, {13, 0, 0, 0}},
        {"a REG_QWORD is longer than a ULONG", L"Qword", 16, STATUS_SUCCESS,
         {8, 0, 0, 0, 11, 0, 0, 0, 0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11}},
    };
    for (const Case &c : cases) {
        alignas(8) uint8_t buf[32];
        std::memset(buf, 0, sizeof buf);
        std::memcpy(buf, &c.header, sizeof c.header);
        RTL_QUERY_REGISTRY_TABLE table[] = {
            {nullptr, RTL_QUERY_REGISTRY_DIRECT, const_cast<PWSTR>(c.name), buf, REG_NONE, nullptr, 0},
            {},
        };
        EXPECT_EQ(RtlQueryRegistryValues(RTL_REGISTRY_SERVICES, L"qm71test\\Parameters", table, nullptr, nullptr),
                  c.status)
            << c.label;
        EXPECT_EQ(std::vector<uint8_t>(buf, buf + c.stored.size()), c.stored) << c.label;
    }
}

TEST_F(RegistryTest, QueryDeleteRemovesWhatWasRead)
{
    Recorder r;
    RTL_QUERY_REGISTRY_TABLE table[] = {
        {RecordCall, RTL_QUERY_REGISTRY_DELETE, const_cast<PWSTR>(L"SZ"), nullptr, REG_NONE, nullptr, 0},
        {},
    };
    EXPECT_EQ(RtlQueryRegistryValues(RTL_REGISTRY_SERVICES, L"qm71test\\Parameters", table, &r, nullptr),
              STATUS_SUCCESS);
    EXPECT_EQ(r.calls.size(), 1u);
    EXPECT_FALSE(reg::ValueExists(kParams, u"Sz"));
    ASSERT_EQ(reg::WriteLog().size(), 1u);
    EXPECT_EQ(reg::WriteLog()[0].kind, reg::WriteKind::DeleteValue);
    EXPECT_EQ(reg::WriteLog()[0].routine, "RtlQueryRegistryValues");
    EXPECT_EQ(reg::WriteLog()[0].valueName, u"Sz");
}

/* ---- The other Rtl registry helpers ---- */

TEST_F(RegistryTest, RtlWriteCreateCheckAndDelete)
{
    ULONG v = 3;
    EXPECT_EQ(RtlWriteRegistryValue(RTL_REGISTRY_SERVICES, L"qm71test\\Parameters", L"Start", REG_DWORD, &v, sizeof v),
              STATUS_SUCCESS);
    EXPECT_EQ(reg::GetDword(kParams, u"Start"), std::optional<ULONG>(3));
    EXPECT_EQ(RtlWriteRegistryValue(RTL_REGISTRY_SERVICES, L"qm71test\\NewKey", L"Start", REG_DWORD, &v, sizeof v),
              STATUS_SUCCESS)
        << "a missing last key is created";
    EXPECT_EQ(RtlWriteRegistryValue(RTL_REGISTRY_SERVICES, L"qm71test\\No\\Such", L"Start", REG_DWORD, &v, sizeof v),
              STATUS_OBJECT_NAME_NOT_FOUND)
        << "but not the keys above it";
    EXPECT_FALSE(reg::KeyExists(kDriverKey + u"\\No"));

    EXPECT_EQ(RtlCreateRegistryKey(RTL_REGISTRY_SERVICES, const_cast<PWSTR>(L"qm71test\\A\\B")),
              STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(RtlCreateRegistryKey(RTL_REGISTRY_SERVICES, const_cast<PWSTR>(L"qm71test\\A")), STATUS_SUCCESS);
    EXPECT_EQ(RtlCreateRegistryKey(RTL_REGISTRY_SERVICES, const_cast<PWSTR>(L"qm71test\\A\\B")), STATUS_SUCCESS);
    EXPECT_EQ(RtlCreateRegistryKey(RTL_REGISTRY_SERVICES, const_cast<PWSTR>(L"qm71test\\A\\B")), STATUS_SUCCESS);
    EXPECT_EQ(RtlCheckRegistryKey(RTL_REGISTRY_SERVICES, const_cast<PWSTR>(L"qm71test\\A\\B")), STATUS_SUCCESS);
    EXPECT_EQ(RtlCheckRegistryKey(RTL_REGISTRY_SERVICES, const_cast<PWSTR>(L"qm71test\\A\\C")),
              STATUS_OBJECT_NAME_NOT_FOUND);

    Name params(kParams);
    EXPECT_EQ(RtlDeleteRegistryValue(RTL_REGISTRY_ABSOLUTE, params.z(), L"Start"), STATUS_SUCCESS);
    EXPECT_EQ(RtlDeleteRegistryValue(RTL_REGISTRY_ABSOLUTE, params.z(), L"Start"), STATUS_OBJECT_NAME_NOT_FOUND);

    HANDLE readOnly = OpenOk(kParams, KEY_READ);
    EXPECT_EQ(RtlWriteRegistryValue(RTL_REGISTRY_HANDLE, (PCWSTR)readOnly, L"X", REG_DWORD, &v, sizeof v),
              STATUS_ACCESS_DENIED);
    EXPECT_EQ(RtlCheckRegistryKey(RTL_REGISTRY_HANDLE, (PWSTR)readOnly), STATUS_SUCCESS);
    EXPECT_EQ(reg::OpenHandleCount(), 0u) << "RtlCheckRegistryKey closes a handle it is given";
    EXPECT_EQ(ZwClose(readOnly), STATUS_INVALID_HANDLE);
}

/* ---- Failure injection and the write log ---- */

struct InjectionCase {
    const char *routine;
    std::function<NTSTATUS(HANDLE)> call;  // given a KEY_ALL_ACCESS handle to Parameters
};

void PrintTo(const InjectionCase &c, std::ostream *os) { *os << c.routine; }

class RegistryInjectionTest : public RegistryTest, public ::testing::WithParamInterface<InjectionCase> {};

TEST_P(RegistryInjectionTest, FailsTheNthCallOnly)
{
    HANDLE params = OpenOk(kParams, KEY_ALL_ACCESS);
    reg::FailCall(GetParam().routine, 2, STATUS_DEVICE_DATA_ERROR);
    EXPECT_EQ(GetParam().call(params), STATUS_SUCCESS) << "first call";
    EXPECT_EQ(GetParam().call(params), STATUS_DEVICE_DATA_ERROR) << "second call";
    EXPECT_EQ(GetParam().call(params), STATUS_SUCCESS) << "third call";
    EXPECT_EQ(ZwClose(params), STATUS_SUCCESS);
}

NTSTATUS OpenAndClose(bool create)
{
    HANDLE h;
    NTSTATUS status = create ? Create(kParams + u"\\Made", KEY_READ, &h) : Open(kParams, KEY_READ, &h);
    if (NT_SUCCESS(status))
        ZwClose(h);
    return status;
}

NTSTATUS Direct(PCWSTR name)
{
    ULONG v;
    RTL_QUERY_REGISTRY_TABLE table[] = {
        {nullptr, RTL_QUERY_REGISTRY_DIRECT, const_cast<PWSTR>(name), &v, REG_NONE, nullptr, 0},
        {},
    };
    return RtlQueryRegistryValues(RTL_REGISTRY_SERVICES, L"qm71test\\Parameters", table, nullptr, nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    Routines, RegistryInjectionTest,
    ::testing::Values(InjectionCase{"ZwOpenKey", [](HANDLE) { return OpenAndClose(false); }},
                      InjectionCase{"ZwCreateKey", [](HANDLE) { return OpenAndClose(true); }},
                      InjectionCase{"ZwQueryValueKey", [](HANDLE h) { return QueryPartial(h, u"Dword"); }},
                      InjectionCase{"ZwSetValueKey", [](HANDLE h) { return SetValue(h, u"Set", REG_DWORD, Dw(1)); }},
                      InjectionCase{"ZwDeleteValueKey",
                                    [](HANDLE h) {
                                        reg::SetDword(kParams, u"Temp", 1);
                                        Name n(u"Temp");
                                        return ZwDeleteValueKey(h, &n.us);
                                    }},
                      InjectionCase{"ZwEnumerateKey",
                                    [](HANDLE h) {
                                        reg::CreateKey(kParams + u"\\Child");
                                        uint8_t buf[64];
                                        ULONG got;
                                        return ZwEnumerateKey(h, 0, KeyBasicInformation, buf, sizeof buf, &got);
                                    }},
                      InjectionCase{"ZwEnumerateValueKey",
                                    [](HANDLE h) {
                                        uint8_t buf[64];
                                        ULONG got;
                                        return ZwEnumerateValueKey(h, 0, KeyValueBasicInformation, buf, sizeof buf,
                                                                   &got);
                                    }},
                      InjectionCase{"RtlQueryRegistryValues", [](HANDLE) { return Direct(L"Dword"); }},
                      InjectionCase{"RtlWriteRegistryValue",
                                    [](HANDLE) {
                                        ULONG v = 1;
                                        return RtlWriteRegistryValue(RTL_REGISTRY_SERVICES, L"qm71test", L"W",
                                                                     REG_DWORD, &v, sizeof v);
                                    }},
                      InjectionCase{"RtlDeleteRegistryValue",
                                    [](HANDLE) {
                                        reg::SetDword(kDriverKey, u"Temp", 1);
                                        return RtlDeleteRegistryValue(RTL_REGISTRY_SERVICES, L"qm71test", L"Temp");
                                    }},
                      InjectionCase{"RtlCreateRegistryKey",
                                    [](HANDLE) {
                                        return RtlCreateRegistryKey(RTL_REGISTRY_SERVICES,
                                                                    const_cast<PWSTR>(L"qm71test\\K"));
                                    }},
                      InjectionCase{"OpenKeyHandle",
                                    [](HANDLE) {
                                        HANDLE h;
                                        NTSTATUS status = reg::OpenKeyHandle(kParams, KEY_READ, false, &h);
                                        if (NT_SUCCESS(status))
                                            ZwClose(h);
                                        return status;
                                    }}),
    [](const ::testing::TestParamInfo<InjectionCase> &info) { return std::string(info.param.routine); });

TEST_F(RegistryTest, InjectionMatchesPathsAndValueNames)
{
    reg::SetDword(kServices + u"\\qm71mdm\\Parameters", u"Dword", 1);
    reg::FailCall("RtlQueryRegistryValues", 1, STATUS_ACCESS_DENIED, u"QM71MDM");
    EXPECT_EQ(Direct(L"Dword"), STATUS_SUCCESS) << "another key does not count";
    ULONG v;
    RTL_QUERY_REGISTRY_TABLE table[] = {
        {nullptr, RTL_QUERY_REGISTRY_DIRECT, const_cast<PWSTR>(L"Dword"), &v, REG_NONE, nullptr, 0},
        {},
    };
    EXPECT_EQ(RtlQueryRegistryValues(RTL_REGISTRY_SERVICES, L"qm71mdm\\Parameters", table, nullptr, nullptr),
              STATUS_ACCESS_DENIED);
    EXPECT_EQ(RtlQueryRegistryValues(RTL_REGISTRY_SERVICES, L"qm71mdm\\Parameters", table, nullptr, nullptr),
              STATUS_SUCCESS);

    HANDLE h = OpenOk(kParams, KEY_READ);
    reg::FailAllCalls("ZwQueryValueKey", STATUS_IO_DEVICE_ERROR, u"sz");
    EXPECT_EQ(QueryPartial(h, u"Dword"), STATUS_SUCCESS);
    EXPECT_EQ(QueryPartial(h, u"Sz"), STATUS_IO_DEVICE_ERROR);
    EXPECT_EQ(QueryPartial(h, u"Sz"), STATUS_IO_DEVICE_ERROR);
    reg::ClearFailures();
    EXPECT_EQ(QueryPartial(h, u"Sz"), STATUS_SUCCESS);
    EXPECT_EQ(ZwClose(h), STATUS_SUCCESS);

    EXPECT_THROW(reg::FailCall("ZwFrobnicateKey", 1, STATUS_UNSUCCESSFUL), std::invalid_argument);
}

TEST_F(RegistryTest, WriteLogRecordsChangesInOrder)
{
    HANDLE h;
    ASSERT_EQ(Create(kDriverKey + u"\\Log", KEY_ALL_ACCESS, &h), STATUS_SUCCESS);
    ASSERT_EQ(SetValue(h, u"PortName", REG_SZ, Sz(u"COM5")), STATUS_SUCCESS);
    Name portName(u"PortName");
    ASSERT_EQ(ZwDeleteValueKey(h, &portName.us), STATUS_SUCCESS);
    ULONG v = 7;
    ASSERT_EQ(RtlWriteRegistryValue(RTL_REGISTRY_SERVICES, L"qm71test\\Log", L"Count", REG_DWORD, &v, sizeof v),
              STATUS_SUCCESS);
    ASSERT_EQ(ZwDeleteKey(h), STATUS_SUCCESS);
    ASSERT_EQ(ZwClose(h), STATUS_SUCCESS);
    reg::SetDword(kParams, u"FromTest", 1);

    const std::u16string log = kDriverKey + u"\\Log";
    struct Expected {
        reg::WriteKind kind;
        const char *routine;
        std::u16string path, name;
        ULONG type;
        std::vector<uint8_t> data;
    } expected[] = {
        {reg::WriteKind::CreateKey, "ZwCreateKey", log, u"", REG_NONE, {}},
        {reg::WriteKind::SetValue, "ZwSetValueKey", log, u"PortName", REG_SZ, Sz(u"COM5")},
        {reg::WriteKind::DeleteValue, "ZwDeleteValueKey", log, u"PortName", REG_NONE, {}},
        {reg::WriteKind::SetValue, "RtlWriteRegistryValue", log, u"Count", REG_DWORD, Dw(7)},
        {reg::WriteKind::DeleteKey, "ZwDeleteKey", log, u"", REG_NONE, {}},
        {reg::WriteKind::SetValue, "ntm::reg", kParams, u"FromTest", REG_DWORD, Dw(1)},
    };
    const std::vector<reg::WriteRecord> &records = reg::WriteLog();
    ASSERT_EQ(records.size(), std::size(expected));
    for (size_t i = 0; i < records.size(); ++i) {
        EXPECT_EQ(records[i].kind, expected[i].kind) << i;
        EXPECT_EQ(records[i].routine, expected[i].routine) << i;
        EXPECT_EQ(records[i].keyPath, expected[i].path) << i;
        EXPECT_EQ(records[i].valueName, expected[i].name) << i;
        EXPECT_EQ(records[i].type, expected[i].type) << i;
        EXPECT_EQ(records[i].data, expected[i].data) << i;
    }
    reg::ClearWriteLog();
    EXPECT_TRUE(reg::WriteLog().empty());
}

/* ---- .reg fragments ---- */

TEST_F(RegistryTest, LoadsARegistryFragment)
{
    reg::SetDword(kServices + u"\\Old", u"Gone", 1);
    const std::string text =
        "Windows Registry Editor Version 5.00\r\n"
        "\r\n"
        "; the port driver's service key\r\n"
        "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\qm71mdm]\r\n"
        "\"Start\"=dword:00000003\r\n"
        "@=\"default \\\"quoted\\\" C:\\\\path\"\r\n"
        "\"ImagePath\"=hex(2):25,00,53,00,79,00,73,00,74,00,65,00,6d,00,52,00,6f,00,6f,00,74,00,25,00,\\\r\n"
        "  00,00\r\n"
        "\"Names\"=hex(7):61,00,00,00,62,00,00,00,00,00\r\n"
        "\"Blob\"=hex:de,ad,be,ef\r\n"
        "\"Empty\"=hex:\r\n"
        "\"Big\"=hex(b):01,00,00,00,00,00,00,00\r\n"
        "\"Sz\"=\"hello\"\r\n"
        "\"Sz\"=-\r\n"
        "\r\n"
        "[HKEY_CURRENT_USER\\Software\\qm71]\r\n"
        "\"User\"=\"yes\"\r\n"
        "[HKEY_USERS\\.DEFAULT\\Software\\qm71\\Sub]\r\n"
        "[-HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\Old]\r\n";
    reg::LoadResult r = reg::LoadRegText(text);
    ASSERT_TRUE(r.ok) << r.error;
    const std::u16string mdm = kServices + u"\\qm71mdm";
    EXPECT_EQ(reg::GetDword(mdm, u"Start"), std::optional<ULONG>(3));
    EXPECT_EQ(reg::GetString(mdm, u""), std::u16string(u"default \"quoted\" C:\\path"));
    std::optional<reg::Value> image = reg::GetValue(mdm, u"ImagePath");
    ASSERT_TRUE(image);
    EXPECT_EQ(image->type, (ULONG)REG_EXPAND_SZ);
    EXPECT_EQ(image->data, Sz(u"%SystemRoot%"));
    std::optional<std::vector<std::u16string>> names = reg::GetMultiString(mdm, u"Names");
    ASSERT_TRUE(names);
    EXPECT_EQ(*names, (std::vector<std::u16string>{u"a", u"b"}));
    EXPECT_EQ(reg::GetValue(mdm, u"Blob")->data, (std::vector<uint8_t>{0xde, 0xad, 0xbe, 0xef}));
    EXPECT_TRUE(reg::GetValue(mdm, u"Empty")->data.empty());
    EXPECT_EQ(reg::GetValue(mdm, u"Big")->type, (ULONG)REG_QWORD);
    EXPECT_FALSE(reg::ValueExists(mdm, u"Sz"));
    EXPECT_EQ(reg::GetString(u"\\Registry\\User\\.DEFAULT\\Software\\qm71", u"User"), std::u16string(u"yes"));
    EXPECT_TRUE(reg::KeyExists(u"\\Registry\\User\\.DEFAULT\\Software\\qm71\\Sub"));
    EXPECT_FALSE(reg::KeyExists(kServices + u"\\Old"));
}

TEST_F(RegistryTest, LoadsRegedit4AndUtf16Text)
{
    ASSERT_TRUE(reg::LoadRegText("REGEDIT4\n\n[HKLM\\Software\\qm71]\n\"Path\"=hex(2):25,53,79,73,00\n").ok);
    EXPECT_EQ(reg::GetValue(u"\\Registry\\Machine\\Software\\qm71", u"Path")->data, Sz(u"%Sys"))
        << "REGEDIT4 writes expandable strings in single bytes";

    std::string utf16 = "\xFF\xFE";
    for (char c : std::string(
             "Windows Registry Editor Version 5.00\r\n[HKEY_LOCAL_MACHINE\\Software\\qm71]\r\n\"W\"=\"\xE9\"\r\n")) {
        utf16 += c;
        utf16 += '\0';
    }
    reg::LoadResult r = reg::LoadRegText(utf16);
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(reg::GetString(u"\\Registry\\Machine\\Software\\qm71", u"W"), std::u16string(u"\u00e9"));
}

TEST_F(RegistryTest, BadFragmentsNameTheLineAndChangeNothing)
{
    struct Case {
        std::string text;
        std::string error;
    } cases[] = {
        {"[HKEY_LOCAL_MACHINE\\Software\\x]\n", "line 1: not registry text: expected REGEDIT4"},
        {"\n\nREGEDIT5\n", "line 3: not registry text: expected REGEDIT4"},
        {"\n \n", "not registry text: the file is empty"},
        {"\xC3\x28", "not registry text: neither UTF-8 nor UTF-16LE"},
        {"REGEDIT4\n[HKLM\\Software\\x]\n\"A\"=hex:01,\\\n", "line 3: the line ends in '\\' but no line continues it"},
        {"REGEDIT4\n[HKLM\\Software\\x]\n\"A\"=hex:01,\\", "line 3: the line ends in '\\' but no line continues it"},
        {"REGEDIT4\n[HKLM\\Software\\x]\n\"A\"=hex:01,\\\n\n\"B\"=dword:1\n",
         "line 3: the line ends in '\\' but no line continues it"},
        {"REGEDIT4\n[HKLM\\Software\\x]\n[HKLM\\Software" + Nested(reg::kMaxKeyDepth) + "]\n",
         "line 3: the key is 513 levels deep; the registry allows at most 512"},
        {"REGEDIT4\n\"Orphan\"=dword:1\n", "line 2: a value line outside a [key] section"},
        {"REGEDIT4\n[HKEY_NOWHERE\\x]\n", "line 2: unknown root key"},
        {"REGEDIT4\n[HKEY_LOCAL_MACHINE\\Software\\x\n", "line 2: a key line must end with ']'"},
        {"REGEDIT4\n[HKLM\\Software\\x]\n\"A\"=dword:123456789\n", "line 3: dword: needs 1 to 8 hex digits"},
        {"REGEDIT4\n[HKLM\\Software\\x]\n\"A\"=dword:xyz\n", "line 3: dword:"},
        {"REGEDIT4\n[HKLM\\Software\\x]\n\"A\"=\"unterminated\n", "line 3: bad string data"},
        {"REGEDIT4\n[HKLM\\Software\\x]\n\"A\"=hex:01,\\\n  2g\n", "line 3: bad byte '2g'"},
        {"REGEDIT4\n[HKLM\\Software\\x]\n\"A\"=hex(z):01\n", "line 3: hex(N): needs a hex type number"},
        {"REGEDIT4\n[HKLM\\Software\\x]\n\"A\" dword:1\n", "line 3: expected '='"},
        {"REGEDIT4\n[HKLM\\Software\\x]\n\"A\"=word:1\n", "line 3: unknown value data"},
        {"REGEDIT4\n[HKLM\\Software\\x]\nStart=dword:1\n", "line 3: neither a [key] nor a \"value\"= line"},
        {"REGEDIT4\n[-HKLM\\Software\\x]\n\"A\"=dword:1\n", "line 3: a value line outside a [key] section"},
    };
    for (const Case &c : cases) {
        reg::LoadResult r = reg::LoadRegText(c.text);
        EXPECT_FALSE(r.ok) << c.text;
        EXPECT_EQ(r.error.rfind(c.error, 0), 0u) << "got: " << r.error;
        EXPECT_FALSE(reg::KeyExists(u"\\Registry\\Machine\\Software\\x")) << c.text;
    }
}

TEST_F(RegistryTest, KeysNestUpToTheRegistrysDepthLimit)
{
    /* 511 levels below Software are 512 below HKLM: the deepest key allowed. */
    const std::string text = "REGEDIT4\n[HKLM\\Software" + Nested(reg::kMaxKeyDepth - 1) + "]\n\"V\"=dword:7\n";
    reg::LoadResult r = reg::LoadRegText(text);
    ASSERT_TRUE(r.ok) << r.error;
    std::u16string deepest = u"\\Registry\\Machine\\Software";
    for (size_t i = 0; i < reg::kMaxKeyDepth - 1; ++i)
        deepest += u"\\k";
    EXPECT_EQ(reg::GetDword(deepest, u"V"), std::optional<ULONG>(7));
    /* A far deeper key is refused by its line, whatever its depth, before anything is created. */
    r = reg::LoadRegText("REGEDIT4\n[HKLM\\Software\\x" + Nested(200000) + "]\n");
    EXPECT_EQ(r.error, "line 2: the key is 200002 levels deep; the registry allows at most 512");
    EXPECT_FALSE(reg::KeyExists(u"\\Registry\\Machine\\Software\\x"));
}

TEST_F(RegistryTest, DumpReadsBackAsTheSameTree)
{
    const std::u16string root = kServices + u"\\qm71dump";
    reg::SetDword(root, u"Start", 3);
    reg::SetString(root, u"", u"quote \" and \\ backslash");
    reg::SetString(root + u"\\Sub", u"Expand", u"%SystemRoot%\\x", REG_EXPAND_SZ);
    reg::SetMultiString(root + u"\\Sub", u"Multi", {u"a", u"b"});
    std::vector<uint8_t> longBinary(60);
    for (size_t i = 0; i < longBinary.size(); ++i)
        longBinary[i] = (uint8_t)i;
    reg::SetValue(root + u"\\Sub", u"Long", REG_BINARY, longBinary.data(), longBinary.size());
    reg::SetValue(root + u"\\Sub", u"Unterminated", REG_SZ, "a\0b", 3);
    reg::SetString(root + u"\\Sub", u"TwoLines", u"first\nsecond");
    reg::CreateKey(root + u"\\Sub\\Leaf");

    std::string dump = reg::DumpRegText(root);
    EXPECT_NE(
        dump.find("[HKEY_LOCAL_MACHINE\\System\\CurrentControlSet\\Services\\qm71dump]\n\"Start\"=dword:00000003\n"),
        std::string::npos)
        << dump;
    EXPECT_NE(dump.find("@=\"quote \\\" and \\\\ backslash\"\n"), std::string::npos) << dump;

    auto snapshot = [&] {
        std::vector<std::pair<std::u16string, std::vector<reg::Value>>> keys;
        for (const std::u16string &k : {root, root + u"\\Sub", root + u"\\Sub\\Leaf"})
            keys.emplace_back(k, reg::ListValues(k));
        return keys;
    };
    auto before = snapshot();
    ASSERT_TRUE(reg::DeleteKeyTree(root));
    reg::LoadResult r = reg::LoadRegText(dump);
    ASSERT_TRUE(r.ok) << r.error << "\n" << dump;
    auto after = snapshot();
    ASSERT_EQ(after.size(), before.size());
    for (size_t i = 0; i < before.size(); ++i) {
        ASSERT_EQ(after[i].second.size(), before[i].second.size()) << ntm::Narrow(before[i].first);
        for (size_t j = 0; j < before[i].second.size(); ++j) {
            EXPECT_EQ(after[i].second[j].name, before[i].second[j].name);
            EXPECT_EQ(after[i].second[j].type, before[i].second[j].type) << ntm::Narrow(before[i].second[j].name);
            EXPECT_EQ(after[i].second[j].data, before[i].second[j].data) << ntm::Narrow(before[i].second[j].name);
        }
    }
    EXPECT_TRUE(reg::DumpRegText(kServices + u"\\absent").empty());
}

}  // namespace
