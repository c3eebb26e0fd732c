/* The host settings the bus driver recorded (SystemUpdates_NewValues and _OriginalValues of a
 * device's driver key, written here by hand as the bus driver writes them): a value that still
 * holds what the bus driver wrote gets its original back, or goes when it had none; a value the
 * user changed since stays. And a table of recorded names, types and data of every form. */
#include "uninstall_fixture.h"

#include <ntmodel/registry.h>

using namespace uninstalltest;

namespace {

const std::u16string kTcpip = u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\Tcpip\\Parameters";
const std::u16string kMediaCenter = u"\\Registry\\Machine\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Media Center\\Service";
const std::u16string kUserMediaCenter =
    u"\\Registry\\User\\S-1-5-21-1\\Software\\Microsoft\\Windows\\CurrentVersion\\Media Center";

void Record(const std::u16string &driverKey, const std::u16string &name, std::optional<ULONG> original, ULONG written)
{
    ntm::reg::SetDword(driverKey + u"\\SystemUpdates_NewValues", name, written);
    if (original)
        ntm::reg::SetDword(driverKey + u"\\SystemUpdates_OriginalValues", name, *original);
}

/* Four host values the bus driver changed on XP; the user changed two of them afterwards. Only
 * those still holding the bus driver's data are restored (or deleted, having had no original). */
TEST_F(UninstallTest, HostValuesTheUserChangedAfterInstallingStay)
{
    UseMachine("winxp");
    MarkDriverInstalled();
    std::u16string driverKey = AddPhantomDevice();
    /* Restored: still the bus driver's. */
    ntm::reg::SetDword(kTcpip, u"GlobalMaxTcpWindowSize", 65535);
    Record(driverKey, kTcpip + u"\\GlobalMaxTcpWindowSize", 16384, 65535);
    /* Changed by the user since: stays. */
    ntm::reg::SetDword(kTcpip, u"TcpWindowSize", 32768);
    Record(driverKey, kTcpip + u"\\TcpWindowSize", 8192, 131072);
    /* Had none before and still the bus driver's: goes. */
    ntm::reg::SetDword(kMediaCenter, u"UseTelephony", 0);
    Record(driverKey, kMediaCenter + u"\\UseTelephony", std::nullopt, 0);
    /* Had none before, and the user set it since: stays. */
    ntm::reg::SetDword(kUserMediaCenter, u"EnableTelephonyNotifications", 1);
    Record(driverKey, kUserMediaCenter + u"\\EnableTelephonyNotifications", std::nullopt, 0);

    EXPECT_EQ(Run("-quiet -msi_mode").exitCode, 0);
    EXPECT_EQ(ntm::reg::GetDword(kTcpip, u"GlobalMaxTcpWindowSize"), 16384u);
    EXPECT_EQ(ntm::reg::GetDword(kTcpip, u"TcpWindowSize"), 32768u);
    EXPECT_FALSE(ntm::reg::ValueExists(kMediaCenter, u"UseTelephony"));
    EXPECT_EQ(ntm::reg::GetDword(kUserMediaCenter, u"EnableTelephonyNotifications"), 1u);
    EXPECT_FALSE(ntm::reg::KeyExists(driverKey));   // the records went with the device's key
}

/* A record's REG_SZ data is the number's digits as wide characters without a terminator, the host
 * value's too. */
TEST_F(UninstallTest, StringRecordsAreComparedAsTheyAreStored)
{
    UseMachine("win98se");
    std::u16string driverKey = MachineKey(u"System\\CurrentControlSet\\Services\\Class\\USB\\0000");
    std::u16string mstcp = u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\VxD\\MSTCP";
    std::u16string name = mstcp + u"\\DefaultRcvWindow";
    auto digits = [](const char16_t *text) { return std::u16string(text); };
    auto setDigits = [&](const std::u16string &key, const std::u16string &value, const std::u16string &text) {
        ntm::reg::SetValue(key, value, REG_SZ, text.data(), text.size() * sizeof(char16_t));
    };
    setDigits(mstcp, u"DefaultRcvWindow", digits(u"65535"));
    setDigits(driverKey + u"\\SystemUpdates_NewValues", name, digits(u"65535"));
    setDigits(driverKey + u"\\SystemUpdates_OriginalValues", name, digits(u"4096"));
    DWORD result = 99;
    AsProcess([&] {
        UninstallContext context = NewContext();
        result = RestoreSystemUpdates(&context, "System\\CurrentControlSet\\Services\\Class\\USB\\0000", TRUE);
    });
    EXPECT_EQ(result, (DWORD)ERROR_SUCCESS);
    std::optional<ntm::reg::Value> restored = ntm::reg::GetValue(mstcp, u"DefaultRcvWindow");
    ASSERT_TRUE(restored);
    EXPECT_EQ(restored->type, (ULONG)REG_SZ);
    EXPECT_EQ(restored->data.size(), 8u);
    EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t *>(restored->data.data()), 4), u"4096");
}

/* Recorded names, types and data of every form, through the routine that restores one record.
 * The host value Software\Host\V of HKLM (and of HKU\S-1-5-21-1) holds REG_DWORD 5; the record
 * says the bus driver wrote 5 and found 1. */
TEST_F(UninstallTest, RecordedNames)
{
    struct Case {
        const char *name;
        std::string recorded;
        DWORD newType;
        std::vector<uint8_t> newData;
        bool withOriginal;
        DWORD result;
        std::optional<ULONG> machineValue;   // HKLM\Software\Host\V afterwards (empty: deleted)
        std::optional<ULONG> userValue;      // HKU\S-1-5-21-1\Software\Host\V afterwards
    };
    const std::vector<uint8_t> five = {5, 0, 0, 0}, six = {6, 0, 0, 0};
    const std::string machine = "\\Registry\\Machine\\Software\\Host\\V";
    const Case cases[] = {
        {"Restored", machine, REG_DWORD, five, true, ERROR_SUCCESS, 1, 5},
        {"UpperCase", "\\REGISTRY\\MACHINE\\Software\\Host\\V", REG_DWORD, five, true, ERROR_SUCCESS, 1, 5},
        {"MixedCaseUserHive", "\\registry\\USER\\S-1-5-21-1\\Software\\Host\\V", REG_DWORD, five, true, ERROR_SUCCESS,
         5, 1},
        {"DeletedWithoutOriginal", machine, REG_DWORD, five, false, ERROR_SUCCESS, std::nullopt, 5},
        {"AnotherHiveWord", "\\Registry\\Config\\Software\\Host\\V", REG_DWORD, five, true, ERROR_PATH_NOT_FOUND, 5, 5},
        {"NoKernelRoot", "\\Registri\\Machine\\Software\\Host\\V", REG_DWORD, five, true, ERROR_PATH_NOT_FOUND, 5, 5},
        {"Win32Form", "HKEY_LOCAL_MACHINE\\Software\\Host\\V", REG_DWORD, five, true, ERROR_PATH_NOT_FOUND, 5, 5},
        {"NoValueName", "\\Registry\\Machine\\Software\\Host\\", REG_DWORD, five, false, ERROR_PATH_NOT_FOUND, 5, 5},
        {"NoKeyPath", "\\Registry\\Machine\\V", REG_DWORD, five, false, ERROR_PATH_NOT_FOUND, 5, 5},
        {"HiveOnly", "\\Registry\\Machine", REG_DWORD, five, false, ERROR_PATH_NOT_FOUND, 5, 5},
        {"Empty", "", REG_DWORD, five, false, ERROR_PATH_NOT_FOUND, 5, 5},
        {"OverLong", "\\Registry\\Machine\\Software\\" + std::string(1100, 'k') + "\\V", REG_DWORD, five, false,
         ERROR_BUFFER_OVERFLOW, 5, 5},
        {"MissingKey", "\\Registry\\Machine\\Software\\NoSuchKey\\V", REG_DWORD, five, false, ERROR_FILE_NOT_FOUND, 5, 5},
        {"MissingValueWithOriginal", "\\Registry\\Machine\\Software\\Host\\W", REG_DWORD, five, true,
         ERROR_FILE_NOT_FOUND, 5, 5},
        {"MissingValueWithoutOriginal", "\\Registry\\Machine\\Software\\Host\\W", REG_DWORD, five, false,
         ERROR_FILE_NOT_FOUND, 5, 5},
        {"OtherData", machine, REG_DWORD, six, true, ERROR_SUCCESS, 5, 5},
        {"OtherDataWithoutOriginal", machine, REG_DWORD, six, false, ERROR_SUCCESS, 5, 5},
        {"OtherType", machine, REG_BINARY, five, true, ERROR_SUCCESS, 5, 5},
        {"OtherSize", machine, REG_DWORD, {5, 0, 0}, false, ERROR_SUCCESS, 5, 5},
    };
    UseMachine("win7");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ntm::reg::SetDword(MachineKey(u"Software\\Host"), u"V", 5);
        ntm::reg::SetDword(u"\\Registry\\User\\S-1-5-21-1\\Software\\Host", u"V", 5);
        DWORD result = 99;
        const BYTE one[4] = {1, 0, 0, 0};
        AsProcess([&] {
            UninstallContext context = NewContext();
            result = RestoreSystemUpdateValue(&context, c.recorded.c_str(), c.newType, c.newData.data(),
                                              (DWORD)c.newData.size(), REG_DWORD, c.withOriginal ? one : nullptr,
                                              c.withOriginal ? 4 : 0);
        });
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(ntm::reg::GetDword(MachineKey(u"Software\\Host"), u"V"), c.machineValue);
        EXPECT_EQ(ntm::reg::GetDword(u"\\Registry\\User\\S-1-5-21-1\\Software\\Host", u"V"), c.userValue);
    }
}

/* The walk over a driver key's records: a record whose name or data does not fit its buffer is
 * skipped and the walk goes on; a key path too long for the record paths restores nothing; a
 * missing new-values key is that error. */
TEST_F(UninstallTest, RecordsThatDoNotFitAreSkipped)
{
    UseMachine("win7");
    std::u16string driverKey = MachineKey(u"System\\CurrentControlSet\\Control\\Class\\{36FC9E60-C465-11CF-8056-444553540000}\\0000");
    std::u16string host = MachineKey(u"Software\\Host");
    ntm::reg::SetDword(host, u"A", 5);
    ntm::reg::SetDword(host, u"B", 5);
    Record(driverKey, u"\\Registry\\Machine\\Software\\Host\\A", 1, 5);
    std::vector<uint8_t> big(1100, 7);
    ntm::reg::SetValue(driverKey + u"\\SystemUpdates_NewValues", u"\\Registry\\Machine\\Software\\Host\\Big", REG_BINARY,
                       big.data(), big.size());
    ntm::reg::SetDword(driverKey + u"\\SystemUpdates_NewValues",
                       u"\\Registry\\Machine\\Software\\" + std::u16string(1100, u'n') + u"\\X", 1);
    Record(driverKey, u"\\Registry\\Machine\\Software\\Host\\B", 2, 5);
    DWORD walk = 0, tooLong = 0, missing = 0;
    AsProcess([&] {
        UninstallContext context = NewContext();
        walk = RestoreSystemUpdates(&context, "{36FC9E60-C465-11CF-8056-444553540000}\\0000", FALSE);
        tooLong = RestoreSystemUpdates(&context, std::string(1010, 'x').c_str(), FALSE);
        missing = RestoreSystemUpdates(&context, "{36FC9E60-C465-11CF-8056-444553540000}\\0009", FALSE);
    });
    EXPECT_EQ(walk, (DWORD)ERROR_SUCCESS);
    EXPECT_EQ(ntm::reg::GetDword(host, u"A"), 1u);
    EXPECT_EQ(ntm::reg::GetDword(host, u"B"), 2u);
    EXPECT_EQ(tooLong, (DWORD)ERROR_BUFFER_OVERFLOW);
    EXPECT_EQ(missing, (DWORD)ERROR_FILE_NOT_FOUND);
}

}  // namespace
