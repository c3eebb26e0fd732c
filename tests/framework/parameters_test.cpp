/* Registry parameters: the DWORD and string readers over value types, and the table reader. */
#include "framework_fixture.h"

#include <ntmodel/pnp.h>
#include <ntmodel/registry.h>

#include <optional>

namespace fwtest {
namespace {

const std::u16string kKey = u"\\Registry\\Machine\\System\\CurrentControlSet\\Control\\Class\\{QM71PARAMS}\\0000";

class ParameterTest : public FrameworkTest {
protected:
    HANDLE OpenKey()
    {
        HANDLE key = nullptr;
        EXPECT_EQ(ntm::reg::OpenKeyHandle(kKey, KEY_READ, true, &key), STATUS_SUCCESS);
        return key;
    }
    void Set(const char16_t *name, ULONG type, std::vector<uint8_t> data)
    {
        ntm::reg::SetValue(kKey, name, type, data.data(), data.size());
    }
};

struct DwordCase {
    const char *name;
    ULONG type;
    std::vector<uint8_t> data;
    NTSTATUS status;
    ULONG value;
};

TEST_F(ParameterTest, DwordReaderTakesDwordsAndShortBinaries)
{
    const DwordCase cases[] = {
        {"dword", REG_DWORD, {0x78, 0x56, 0x34, 0x12}, STATUS_SUCCESS, 0x12345678},
        {"dword with more data", REG_DWORD, {1, 0, 0, 0, 9, 9, 9, 9}, STATUS_SUCCESS, 1},
        {"short dword", REG_DWORD, {1, 0}, STATUS_UNSUCCESSFUL, 0},
        {"binary of one byte", REG_BINARY, {0x7F}, STATUS_SUCCESS, 0x7F},
        {"binary of two bytes", REG_BINARY, {0x01, 0x00}, STATUS_SUCCESS, 1},
        {"binary of three bytes", REG_BINARY, {0x01, 0x02, 0x03}, STATUS_SUCCESS, 0x030201},
        {"binary of six bytes", REG_BINARY, {1, 2, 3, 4, 5, 6}, STATUS_SUCCESS, 0x04030201},
        {"empty binary", REG_BINARY, {}, STATUS_UNSUCCESSFUL, 0},
        {"string", REG_SZ, {'1', 0, 0, 0}, STATUS_UNSUCCESSFUL, 0},
        {"multi-string", REG_MULTI_SZ, {0, 0}, STATUS_UNSUCCESSFUL, 0},
        {"qword", REG_QWORD, {1, 0, 0, 0, 0, 0, 0, 0}, STATUS_UNSUCCESSFUL, 0},
        {"dword too long for the query buffer", REG_DWORD, std::vector<uint8_t>(200, 1), STATUS_BUFFER_OVERFLOW, 0},
    };
    HANDLE key = OpenKey();
    for (const DwordCase &c : cases) {
        SCOPED_TRACE(c.name);
        Set(u"Value", c.type, c.data);
        ULONG value = 0xDEADBEEF;
        EXPECT_EQ(ORVAUSB_ReadKeyValueDword(key, L"Value", &value), c.status);
        EXPECT_EQ(value, NT_SUCCESS(c.status) ? c.value : 0xDEADBEEF);
    }
    ULONG value = 0;
    EXPECT_EQ(ORVAUSB_ReadKeyValueDword(key, L"Missing", &value), STATUS_OBJECT_NAME_NOT_FOUND);
    ZwClose(key);
}

/* The framework's table over values of every kind: present ones read, missing ones default. */
TEST_F(ParameterTest, TheFrameworkTableReadsPresentValuesAndDefaultsTheRest)
{
    Set(u"Configuration", REG_BINARY, {0x01, 0x00});
    Set(u"SSIdleDetectionInterval", REG_DWORD, {0xF4, 0x01, 0, 0});  // 500
    Set(u"CUSBDTimeoutInMsec", REG_BINARY, {0x10, 0x27, 0, 0, 0xFF});
    Set(u"EnableAssert", REG_DWORD, {0, 0, 0, 0});
    HANDLE key = OpenKey();
    ParameterValue *values = nullptr;
    ASSERT_EQ(ORVAUSB_ReadParameterTable(&values, FrameworkParameterTable, FrameworkParameterCount, key),
              STATUS_SUCCESS);
    ZwClose(key);
    for (int i = 0; i < FrameworkParameterCount; i++) {
        SCOPED_TRACE(ntm::Narrow(FrameworkParameterTable[i].Name));
        EXPECT_EQ(values[i].Default, (ULONG)FrameworkParameterTable[i].Default);
        switch (i) {
        case ConfigurationParam: EXPECT_EQ(values[i].Value, 1u); EXPECT_TRUE(values[i].Present); break;
        case SSIdleDetectionIntervalParam: EXPECT_EQ(values[i].Value, 500u); EXPECT_TRUE(values[i].Present); break;
        case CUSBDTimeoutInMsecParam: EXPECT_EQ(values[i].Value, 10000u); EXPECT_TRUE(values[i].Present); break;
        case EnableAssertParam: EXPECT_EQ(values[i].Value, 0u); EXPECT_TRUE(values[i].Present); break;
        default:
            EXPECT_EQ(values[i].Value, values[i].Default);
            EXPECT_FALSE(values[i].Present);
        }
    }
    EXPECT_EQ(values[RemoveDelayInMsecParam].Value, 50u);
    EXPECT_EQ(values[CUSBDTimeoutInMsecParam].Default, 30000u);
    ExFreePool(values);
}

/* A value of another type ends the read with its failure; the entries before it are filled,
 * and the partly filled array stays with the caller. */
TEST_F(ParameterTest, AValueOfAnotherTypeEndsTheTableRead)
{
    Set(u"MCPCOperationalLink", REG_DWORD, {7, 0, 0, 0});
    Set(u"EnableCR3329", REG_SZ, {'1', 0, 0, 0});
    HANDLE key = OpenKey();
    ParameterValue *values = nullptr;
    EXPECT_EQ(ORVAUSB_ReadParameterTable(&values, FrameworkParameterTable, FrameworkParameterCount, key),
              STATUS_UNSUCCESSFUL);
    ASSERT_NE(values, nullptr);
    EXPECT_EQ(values[MCPCOperationalLinkParam].Value, 7u);
    EXPECT_EQ(values[MinimumIntPipeIntervalParam].Value, 0u);
    EXPECT_FALSE(values[EnableCR3329Param].Present);
    EXPECT_EQ(values[SSIdleDetectionIntervalParam].Default, 0u);  // never reached
    ExFreePool(values);

    ntm::reg::DeleteValue(kKey, u"EnableCR3329");
    Set(u"RemoveDelayInMsec", REG_BINARY, {});
    EXPECT_EQ(ORVAUSB_ReadParameterTable(&values, FrameworkParameterTable, FrameworkParameterCount, key),
              STATUS_UNSUCCESSFUL);
    ExFreePool(values);

    EXPECT_EQ(ORVAUSB_ReadParameterTable(&values, FrameworkParameterTable, 0, key), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(values, nullptr);
    ntm::FailPoolAllocation(1, FRAMEWORK_POOL_TAG);
    EXPECT_EQ(ORVAUSB_ReadParameterTable(&values, FrameworkParameterTable, FrameworkParameterCount, key),
              STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(values, nullptr);
    ZwClose(key);
}

std::vector<uint8_t> Utf16(const char *text, bool terminator)
{
    std::vector<uint8_t> out;
    for (const char *p = text; *p; p++) {
        out.push_back((uint8_t)*p);
        out.push_back(0);
    }
    if (terminator) {
        out.push_back(0);
        out.push_back(0);
    }
    return out;
}

struct StringCase {
    const char *name;
    ULONG type;
    std::vector<uint8_t> data;
    NTSTATUS status;
    const char *text;
};

/* The string comes back whole and zero-terminated, whatever the stored data length. */
TEST_F(ParameterTest, StringReaderReturnsATerminatedCopy)
{
    const StringCase cases[] = {
        {"string", REG_SZ, Utf16("Modem#", true), STATUS_SUCCESS, "Modem#"},
        {"string without terminator", REG_SZ, Utf16("Modem", false), STATUS_SUCCESS, "Modem"},
        {"odd length", REG_SZ, {'A', 0, 'B', 0, 'C'}, STATUS_SUCCESS, "ABC"},
        {"one byte", REG_SZ, {'Z'}, STATUS_SUCCESS, "Z"},
        {"empty", REG_SZ, {}, STATUS_SUCCESS, ""},
        {"dword", REG_DWORD, {1, 0, 0, 0}, STATUS_UNSUCCESSFUL, nullptr},
        {"expandable string", REG_EXPAND_SZ, Utf16("x", true), STATUS_UNSUCCESSFUL, nullptr},
        {"too long for the query buffer", REG_SZ, std::vector<uint8_t>(600, 'a'), STATUS_BUFFER_OVERFLOW, nullptr},
    };
    HANDLE key = OpenKey();
    for (const StringCase &c : cases) {
        SCOPED_TRACE(c.name);
        Set(u"PublishedDeviceName", c.type, c.data);
        PWSTR text = reinterpret_cast<PWSTR>(1);
        EXPECT_EQ(ORVAUSB_ReadKeyValueString(key, L"PublishedDeviceName", &text), c.status);
        if (c.text == nullptr) {
            EXPECT_EQ(text, nullptr);
            continue;
        }
        ASSERT_NE(text, nullptr);
        EXPECT_EQ(ntm::Narrow(text), c.text);
        ExFreePool(text);
    }
    ZwClose(key);
}

}  // namespace
}  // namespace fwtest

namespace fwtest {
namespace {

/* {5E1FA0C2-7D3B-4C61-9A4E-2B8D0F6C3A71}: the class of the device the readers open keys of. */
const GUID kTestClass = {0x5e1fa0c2, 0x7d3b, 0x4c61, {0x9a, 0x4e, 0x2b, 0x8d, 0x0f, 0x6c, 0x3a, 0x71}};

/* The readers that take a PDO open its driver key through the support driver's lookup. */
class DeviceRegistryTest : public FrameworkTest {
protected:
    void SetUp() override
    {
        FrameworkTest::SetUp();
        ntm::pnp::BindDriver(u"ROOT\\QM71FWREG", "minimal", nullptr, &kTestClass);
        pdo_ = ntm::pnp::AddRootDevice(u"ROOT\\QM71FWREG\\0000", {u"ROOT\\QM71FWREG"});
        driverKey_ = ntm::pnp::DriverKeyPath(pdo_);
    }
    void TearDown() override
    {
        if (ntm::Booted() && ntm::Stops().empty()) {
            EXPECT_EQ(ntm::pnp::RemoveRootDevice(pdo_), STATUS_SUCCESS);
        }
        FrameworkTest::TearDown();
    }
    PDEVICE_OBJECT pdo_ = nullptr;
    std::u16string driverKey_;
};

TEST_F(DeviceRegistryTest, ParametersComeFromTheDriverKey)
{
    ASSERT_FALSE(driverKey_.empty());
    ntm::reg::SetDword(driverKey_, u"RemoveDelayInMsec", 75);
    ParameterValue *values = nullptr;
    ASSERT_EQ(ORVAUSB_ReadDeviceParameters(&values, FrameworkParameterTable, FrameworkParameterCount, pdo_),
              STATUS_SUCCESS);
    EXPECT_EQ(values[RemoveDelayInMsecParam].Value, 75u);
    EXPECT_TRUE(values[RemoveDelayInMsecParam].Present);
    EXPECT_EQ(values[CUSBDTimeoutInMsecParam].Value, 30000u);
    ExFreePool(values);

    /* The lookup or the open failing is the result; nothing is read. */
    ntm::InjectFailure("ORVAWH_FindIoOpenDeviceRegistryKey", 1, STATUS_NOT_FOUND);
    EXPECT_EQ(ORVAUSB_ReadDeviceParameters(&values, FrameworkParameterTable, FrameworkParameterCount, pdo_),
              STATUS_NOT_FOUND);
    EXPECT_EQ(values, nullptr);
    ntm::InjectFailure("IoOpenDeviceRegistryKey", 1, STATUS_ACCESS_DENIED);
    ULONG value = 0;
    EXPECT_EQ(ORVAUSB_ReadDeviceRegistryDword(pdo_, PLUGPLAY_REGKEY_DRIVER, L"RemoveDelayInMsec", &value),
              STATUS_ACCESS_DENIED);
}

TEST_F(DeviceRegistryTest, SingleValuesAreReadWrittenAndDeleted)
{
    const ULONG saved = 5;
    EXPECT_EQ(ORVAUSB_WriteDeviceRegistryDword(pdo_, PLUGPLAY_REGKEY_DRIVER, L"SavedInstanceNumber", &saved),
              STATUS_SUCCESS);
    EXPECT_EQ(ntm::reg::GetDword(driverKey_, u"SavedInstanceNumber"), std::optional<ULONG>(5));
    ULONG value = 0;
    EXPECT_EQ(ORVAUSB_ReadDeviceRegistryDword(pdo_, PLUGPLAY_REGKEY_DRIVER, L"SavedInstanceNumber", &value),
              STATUS_SUCCESS);
    EXPECT_EQ(value, 5u);
    EXPECT_EQ(ORVAUSB_WriteDeviceRegistryDword(pdo_, PLUGPLAY_REGKEY_DRIVER, L"SavedInstanceNumber", nullptr),
              STATUS_SUCCESS);
    EXPECT_FALSE(ntm::reg::ValueExists(driverKey_, u"SavedInstanceNumber"));
    EXPECT_EQ(ORVAUSB_ReadDeviceRegistryDword(pdo_, PLUGPLAY_REGKEY_DRIVER, L"SavedInstanceNumber", &value),
              STATUS_OBJECT_NAME_NOT_FOUND);

    ntm::reg::SetString(driverKey_, u"PublishedDeviceName", u"Modem#");
    PWSTR name = nullptr;
    ASSERT_EQ(ORVAUSB_ReadDeviceRegistryString(pdo_, PLUGPLAY_REGKEY_DRIVER, L"PublishedDeviceName", &name),
              STATUS_SUCCESS);
    EXPECT_EQ(ntm::Narrow(name), "Modem#");
    ExFreePool(name);
    EXPECT_EQ(ntm::reg::OpenHandleCount(), 0u);
}

}  // namespace
}  // namespace fwtest
