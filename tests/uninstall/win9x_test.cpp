/* Windows 9x: the collection of the product's hardware keys below HKLM\Enum, the driver keys their
 * Driver values name, the INF files in inf\other and the "OEM Name" values (keys written by hand,
 * in the 9x layout), in the collection's order; and what the removal does with them there: the
 * driver database deleted, each key's records restored before the key goes, and the files and
 * folders left for the next start given to wininit.ini and RunOnce by their short names. */
#include "uninstall_fixture.h"

#include <ntmodel/registry.h>

using namespace uninstalltest;

namespace {

using Strings = std::vector<std::string>;

const std::u16string kEnum = MachineKey(u"Enum");
const std::u16string kClass = MachineKey(u"System\\CurrentControlSet\\Services\\Class");
const std::u16string kOemName =
    MachineKey(u"Software\\Microsoft\\Windows\\CurrentVersion\\Setup\\SetupX\\INF\\OEM Name");

void Instance(const std::u16string &path, const char16_t *driver, const char16_t *hardwareId = nullptr)
{
    ntm::reg::CreateKey(kEnum + u"\\" + path);
    if (driver != nullptr)
        ntm::reg::SetString(kEnum + u"\\" + path, u"Driver", driver);
    if (hardwareId != nullptr)
        ntm::reg::SetString(kEnum + u"\\" + path, u"HardwareId", hardwareId);
}

void DriverKey(const std::u16string &name, const char16_t *infPath, const char16_t *provider, bool marker)
{
    std::u16string key = kClass + u"\\" + name;
    ntm::reg::CreateKey(key);
    if (infPath != nullptr)
        ntm::reg::SetString(key, u"InfPath", infPath);
    if (provider != nullptr)
        ntm::reg::SetString(key, u"ProviderName", provider);
    if (marker)
        ntm::reg::CreateKey(key + u"\\" + ntm::U16(kProductGuid));
}

/* A 9x registry with the product's devices of every kind, and others that are not. */
void WriteProductKeys()
{
    Instance(u"QM71CR\\MODEM\\0000", u"Modem\\0000");
    Instance(u"Root\\QM71CR\\0000", u"Ports\\0000");
    Instance(u"USB\\VID_4D71&PID_0701\\0123", u"USB\\0000");
    Instance(u"USB\\vid_4d71&pid_0701&mi_00\\6&1", u"Modem\\0001");
    Instance(u"USB\\VID_4D71&PID_0702\\1", u"USB\\0001");       // the vendor's other product
    Instance(u"USB\\VID_0000&PID_1234\\1", u"USB\\0002");       // vendor id 0, a bare entry
    Instance(u"USB\\ROOT_HUB\\1", u"USB\\0003");
    Instance(u"PCI\\VEN_1234&DEV_5678\\3", u"System\\0009", u"PCI\\VEN_1234&DEV_5678,pci\\qm71cr_bridge");
    Instance(u"PCI\\VEN_8086&DEV_7110\\0", u"System\\0001", u"PCI\\VEN_8086&DEV_7110");
    Instance(u"USBSTOR\\DISK&VEN_ZO\\1", nullptr, u"USBSTOR\\DiskQM71CR");
    DriverKey(u"USB\\0000", u"qm71bus.inf", u"zo", true);
    DriverKey(u"Modem\\0001", u"qm71mdm.inf", u"zo", false);
    DriverKey(u"Ports\\0000", u"msports.inf", u"Microsoft", false);
    ntm::reg::SetString(kOemName, u"C:\\WINDOWS\\INF\\OTHER\\QM71BUS.INF", u"A:\\QM71BUS.INF");
    ntm::reg::SetString(kOemName, u"C:\\WINDOWS\\INF\\OTHER\\OTHER.INF", u"A:\\OTHER.INF");
}

class Win9xTest : public UninstallTest {
protected:
    void Plan(const std::string &profile)
    {
        UseMachine(profile);
        AsProcess([&] {
            UninstallContext context = NewContext();
            PlanRemoval(&context);
            keys_ = Texts(context.keysToDelete);
            files_ = Texts(context.filesToDelete);
            drivers_ = Texts(context.driverValues);
            values_.clear();
            for (KeyValueNode *v = context.valuesToDelete; v != nullptr; v = v->next)
                values_.push_back(std::string(v->keyPath) + " : " + v->valueName);
            FreeRemovalPlan(&context);
        });
    }
    Strings keys_, files_, drivers_, values_;
};

/* Keys in the collection's order (the list holds them last first): the enumerator, Root and SW
 * keys, the USB id keys, the bus devices whose instances name the enumerator (USBSTOR only on Me),
 * then every driver key a Driver value names. */
TEST_F(Win9xTest, TheCollectionAndItsOrder)
{
    WriteProductKeys();
    Plan("win98se");
    Strings expected = {
        "System\\CurrentControlSet\\Services\\Class\\Modem\\0000",
        "System\\CurrentControlSet\\Services\\Class\\Ports\\0000",
        "System\\CurrentControlSet\\Services\\Class\\USB\\0002",
        "System\\CurrentControlSet\\Services\\Class\\Modem\\0001",
        "System\\CurrentControlSet\\Services\\Class\\USB\\0000",
        "System\\CurrentControlSet\\Services\\Class\\System\\0009",
        "Enum\\PCI\\VEN_1234&DEV_5678",
        "Enum\\USB\\VID_4D71&PID_0701",
        "Enum\\USB\\VID_4D71&PID_0701&MI_00",
        "Enum\\USB\\VID_0000&PID_1234",
        "Enum\\Root\\QM71CR",
        "Enum\\QM71CR",
    };
    EXPECT_EQ(keys_, expected);
    /* Only the driver key with the marker or another provider gives its INF; Microsoft's does not. */
    EXPECT_EQ(files_, (Strings{"C:\\WINDOWS\\inf\\other\\qm71mdm.inf", "C:\\WINDOWS\\inf\\other\\qm71bus.inf"}));
    EXPECT_EQ(values_, Strings{"Software\\Microsoft\\Windows\\CurrentVersion\\Setup\\SetupX\\INF\\OEM Name : "
                               "C:\\WINDOWS\\INF\\OTHER\\QM71BUS.INF"});

    Plan("winme");
    EXPECT_EQ(std::count(keys_.begin(), keys_.end(), "Enum\\USBSTOR\\DISK&VEN_ZO"), 1);
}

/* A key named VID_xxxx&PID_yyyy in any letter case matches an entry of both ids, or a bare vendor
 * id; a name that does not start with a readable VID_ never matches. */
TEST_F(Win9xTest, EnumKeyNamesAndUsbIds)
{
    UseMachine("win98");
    StringNode *ids = nullptr;
    PushString(&ids, "4D71/0701");
    PushString(&ids, "0000");
    struct Case {
        const char *name;
        bool matches;
        const char *upper;
    };
    const Case cases[] = {
        {"VID_4D71&PID_0701", true, "VID_4D71&PID_0701"},
        {"vid_4d71&pid_0701&mi_02", true, "VID_4D71&PID_0701&MI_02"},
        {"VID_4D71&PID_0702", false, "VID_4D71&PID_0702"},
        {"VID_4D71", false, "VID_4D71"},
        {"VID_0000&PID_FFFF", true, "VID_0000&PID_FFFF"},
        {"VID_0", true, "VID_0"},
        {"ROOT_HUB", false, "ROOT_HUB"},
        {"XVID_4D71&PID_0701", false, "XVID_4D71&PID_0701"},
    };
    for (const Case &c : cases) {
        char name[64];
        snprintf(name, sizeof name, "%s", c.name);
        EXPECT_EQ(EnumKeyNameMatchesVidPid(name, ids) != 0, c.matches) << c.name;
        EXPECT_STREQ(name, c.upper);
    }
    FreeStringList(ids);
}

/* The removal on 98: the driver database goes, every planned key gets its records restored before
 * it is deleted, the "OEM Name" value goes (its key stays), and a restart is needed. */
TEST_F(Win9xTest, TheRemovalRestoresEachKeysRecordsBeforeDeletingIt)
{
    UseMachine("win98se");
    MarkDriverInstalled();
    WriteProductKeys();
    const std::u16string mstcp = MachineKey(u"System\\CurrentControlSet\\Services\\VxD\\MSTCP");
    const std::u16string record = u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\VxD\\MSTCP\\DefaultRcvWindow";
    ntm::reg::SetString(mstcp, u"DefaultRcvWindow", u"65535");
    std::u16string usb = kClass + u"\\USB\\0000";
    ntm::reg::SetString(usb + u"\\SystemUpdates_NewValues", record, u"65535");
    ntm::reg::SetString(usb + u"\\SystemUpdates_OriginalValues", record, u"8192");
    ASSERT_TRUE(w32::FileExists("C:\\WINDOWS\\inf\\drvidx.bin"));
    w32::AddFile("C:\\WINDOWS\\inf\\other\\qm71bus.inf", "[Version]");
    EXPECT_EQ(Run("-quiet -msi_mode").exitCode, 0);
    EXPECT_EQ(ntm::reg::GetString(mstcp, u"DefaultRcvWindow"), std::u16string(u"8192"));
    EXPECT_FALSE(ntm::reg::KeyExists(usb));
    EXPECT_FALSE(ntm::reg::KeyExists(kEnum + u"\\USB\\VID_4D71&PID_0701"));
    EXPECT_TRUE(ntm::reg::KeyExists(kEnum + u"\\USB\\VID_4D71&PID_0702"));
    EXPECT_TRUE(ntm::reg::KeyExists(kEnum + u"\\PCI\\VEN_8086&DEV_7110"));
    EXPECT_FALSE(w32::FileExists("C:\\WINDOWS\\inf\\drvidx.bin"));
    EXPECT_FALSE(w32::FileExists("C:\\WINDOWS\\inf\\drvdata.bin"));
    EXPECT_FALSE(w32::FileExists("C:\\WINDOWS\\inf\\other\\qm71bus.inf"));
    EXPECT_FALSE(ntm::reg::ValueExists(kOemName, u"C:\\WINDOWS\\INF\\OTHER\\QM71BUS.INF"));
    EXPECT_TRUE(ntm::reg::ValueExists(kOemName, u"C:\\WINDOWS\\INF\\OTHER\\OTHER.INF"));
    MarkDriverInstalled();
    EXPECT_EQ(Run("-quiet").exitCode, 2);   // on 98 the database goes every time: a restart is needed

    /* The next start makes the database again. */
    w32::Restart();
    EXPECT_TRUE(w32::FileExists("C:\\WINDOWS\\inf\\drvidx.bin"));
}

/* Two files and a folder for the next start on 98: each file takes a junk name of its number in
 * [rename], then that name goes (one NUL line each); the folder gets a REVDIR RunOnce command of
 * its number. Every path is given by its short name. The next start carries them out. */
TEST_F(Win9xTest, FilesAndFoldersForTheNextStart)
{
    UseMachine("win98");
    w32::AddFile("C:\\Program Files\\zo\\TQ40RX\\QM71Uninstall.exe");
    w32::AddFile("C:\\Program Files\\zo\\TQ40RX\\Setup program.exe");
    AsProcess([] {
        StringNode *list = nullptr;
        PushString(&list, "C:\\Program Files\\zo\\TQ40RX");
        PushString(&list, "C:\\Program Files\\zo\\TQ40RX\\Setup program.exe");
        PushString(&list, "C:\\Program Files\\zo\\TQ40RX\\QM71Uninstall.exe");
        ScheduleDeleteAtReboot(list, GetOsCode());
        FreeStringList(list);
    });
    std::optional<std::string> wininit = w32::FileContent("C:\\WINDOWS\\wininit.ini");
    ASSERT_TRUE(wininit);
    EXPECT_EQ(*wininit, "[rename]\r\n"
                        "C:\\JUNKXXXX0.TMP=C:\\PROGRA~1\\zo\\TQ40RX\\QM71UN~1.EXE\r\n"
                        "NUL=C:\\JUNKXXXX0.TMP\r\n"
                        "C:\\JUNKXXXX1.TMP=C:\\PROGRA~1\\zo\\TQ40RX\\SETUPP~1.EXE\r\n"
                        "NUL=C:\\JUNKXXXX1.TMP\r\n");
    std::u16string runOnce = MachineKey(u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\RunOnce");
    EXPECT_EQ(ntm::reg::GetString(runOnce, u"REVDIR2"),
              std::u16string(u"C:\\WINDOWS\\COMMAND.COM /C RMDIR C:\\PROGRA~1\\zo\\TQ40RX"));

    w32::RestartReport restart = w32::Restart();
    EXPECT_FALSE(w32::FileExists("C:\\Program Files\\zo\\TQ40RX")) << ::testing::PrintToString(restart.actions);
    EXPECT_TRUE(w32::FileExists("C:\\Program Files\\zo"));
    EXPECT_FALSE(w32::FileExists("C:\\JUNKXXXX0.TMP"));
    EXPECT_TRUE(w32::FileExists("C:\\WINDOWS\\WININIT.BAK"));
    EXPECT_FALSE(ntm::reg::ValueExists(runOnce, u"REVDIR2"));
}

/* An 8.3 name may hold '&' (and | < > ^): such a short path never goes into a COMMAND.COM line
 * or wininit.ini; a path that is gone is not scheduled either. */
TEST_F(Win9xTest, AShortPathWithCommandSyntaxIsRefused)
{
    UseMachine("win98se");
    w32::AddFile("C:\\Program Files\\R&D Tools\\QM71Uninstall.exe");
    w32::SetShortName("C:\\Program Files\\R&D Tools", "R&DTOO~1");
    AsProcess([] {
        StringNode *list = nullptr;
        PushString(&list, "C:\\Program Files\\Gone");
        PushString(&list, "C:\\Program Files\\R&D Tools");
        PushString(&list, "C:\\Program Files\\R&D Tools\\QM71Uninstall.exe");
        ScheduleDeleteAtReboot(list, GetOsCode());
        FreeStringList(list);
    });
    EXPECT_FALSE(w32::FileExists("C:\\WINDOWS\\wininit.ini"));
    EXPECT_TRUE(ntm::reg::ListValues(MachineKey(u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\RunOnce")).empty());
}

}  // namespace
