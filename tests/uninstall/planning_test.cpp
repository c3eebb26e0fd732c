/* Removal planning without drivers: what the product's Uninstall entry, product key, driver
 * binaries, extra keys, devices (present or phantoms, keys written by hand), their driver keys
 * and services put into the plan, on a process of each machine profile; planning changes nothing.
 * And the one matching rule for hardware ids. */
#include "uninstall_fixture.h"

#include <ntmodel/registry.h>
#include <qm71setup/setup_program.h>

using namespace uninstalltest;

namespace {

using Strings = std::vector<std::string>;

const std::u16string kProductKeyPath = MachineKey(u"Software\\ORVA\\{17164E14-E08E-4801-8468-6F251B600881}");
const std::u16string kUninstallKeyPath = MachineKey(u"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall");

class PlanningTest : public UninstallTest {
protected:
    /* The plan a process of the machine makes with the descriptor. */
    void Plan(DriverSetDescriptor *descriptor = &ProductDescriptor)
    {
        before_ = w32::TakeSnapshot();
        AsProcess([&] {
            UninstallContext context = NewContext(descriptor);
            EXPECT_EQ(PlanRemoval(&context), 0);
            keys_ = Texts(context.keysToDelete);
            files_ = Texts(context.filesToDelete);
            vidPids_ = Texts(context.vidPids);
            driverKeys_ = Texts(context.driverKeys);
            installFiles_ = Texts(context.installFiles);
            installPath_ = context.installPath;
            createdPath_ = context.hasCreatedPath ? context.createdPath : "(none)";
            fromRegistry_ = context.vidPidsFromRegistry != 0;
            quiet_ = context.quiet != 0;
            FreeRemovalPlan(&context);
        });
        EXPECT_EQ(w32::Difference(before_, w32::TakeSnapshot()), Strings{}) << "planning changed the machine";
    }

    w32::MachineSnapshot before_;
    Strings keys_, files_, vidPids_, driverKeys_, installFiles_;
    std::string installPath_, createdPath_;
    bool fromRegistry_ = false, quiet_ = false;
};

/* Whether the list holds the text, letter case aside (paths and keys compare so on Windows). */
bool Has(const Strings &list, const std::string &text)
{
    auto upper = [](std::string s) {
        for (char &c : s)
            c = (char)toupper((unsigned char)c);
        return s;
    };
    for (const std::string &entry : list)
        if (upper(entry) == upper(text))
            return true;
    return false;
}

/* Numbered INF values are read from 0000 until the first one missing; from Windows 2000 on each
 * brings its .pnf; a path without a '.' brings none. */
TEST_F(PlanningTest, NumberedInfValuesStopAtTheFirstMissingOne)
{
    struct Case {
        const char *profile;
        Strings files;
    };
    ntm::reg::SetString(kProductKeyPath, u"0000", u"C:\\WINNT\\inf\\oem3.inf");
    ntm::reg::SetString(kProductKeyPath, u"0002", u"C:\\WINNT\\inf\\oem5.inf");
    for (const Case &c : {Case{"win2000", {"C:\\WINNT\\inf\\oem3.pnf", "C:\\WINNT\\inf\\oem3.inf"}},
                          Case{"win98se", {"C:\\WINNT\\inf\\oem3.inf"}}}) {
        SCOPED_TRACE(c.profile);
        UseMachine(c.profile);
        Plan();
        EXPECT_EQ(files_, c.files);
        EXPECT_EQ(keys_.back(), "Software\\ORVA\\{17164E14-E08E-4801-8468-6F251B600881}");
    }
    ntm::reg::SetString(kProductKeyPath, u"0000", u"C:\\WINDOWS\\inf\\noextension");
    ntm::reg::SetString(kProductKeyPath, u"0001", u"C:\\WINDOWS\\inf\\oem4.inf");
    UseMachine("winxp");
    Plan();
    EXPECT_TRUE(Has(files_, "C:\\WINDOWS\\inf\\noextension"));
    EXPECT_FALSE(Has(files_, "C:\\WINDOWS\\inf\\noextension.pnf"));
    EXPECT_TRUE(Has(files_, "C:\\WINDOWS\\inf\\oem4.pnf"));
}

/* The product key's other values: the folders, switches that add to the command line's, and USB ids
 * and file names that replace the descriptor's. */
TEST_F(PlanningTest, TheProductKeysValues)
{
    UseMachine("win7");
    ntm::reg::SetString(kProductKeyPath, u"InstallPath", u"C:\\Program Files\\zo\\TQ40RX");
    ntm::reg::SetString(kProductKeyPath, u"CreatedPath", u"C:\\Program Files\\zo");
    ntm::reg::SetString(kProductKeyPath, u"UninstallerCmdLineSwitch", u"-quiet");
    ntm::reg::SetString(kProductKeyPath, u"VIDPID0000", u"1234/5678");
    ntm::reg::SetString(kProductKeyPath, u"VIDPID0001", u"9ABC");
    ntm::reg::SetString(kProductKeyPath, u"FILES0000", u"qm71bus.inf");
    ntm::reg::SetString(kProductKeyPath, u"FILES0002", u"skipped.inf");
    Plan();
    EXPECT_EQ(installPath_, "C:\\Program Files\\zo\\TQ40RX");
    EXPECT_EQ(createdPath_, "C:\\Program Files\\zo");
    EXPECT_TRUE(quiet_);
    EXPECT_EQ(vidPids_, (Strings{"9ABC", "1234/5678"}));
    EXPECT_TRUE(fromRegistry_);
    EXPECT_EQ(installFiles_, Strings{"qm71bus.inf"});

    ntm::reg::DeleteKeyTree(kProductKeyPath);
    ntm::reg::SetString(kProductKeyPath, u"InstallPath", u"C:\\Somewhere");
    Plan();
    EXPECT_EQ(createdPath_, "(none)");
    EXPECT_EQ(vidPids_, (Strings{"4D71/0701", "0000"}));   // the descriptor's, head first
    EXPECT_FALSE(fromRegistry_);
}

/* Without a product key the installation folder comes from the Uninstall entry named by the
 * product, and no product key is planned. */
TEST_F(PlanningTest, WithoutAProductKeyTheUninstallEntryGivesTheFolder)
{
    UseMachine("winxp");
    ntm::reg::SetString(kUninstallKeyPath + u"\\zo TQ40RX", u"UninstallString", u"C:\\Tools\\X\\QM71Uninstall.exe");
    Plan();
    EXPECT_EQ(installPath_, "C:\\Tools\\X");
    EXPECT_FALSE(Has(keys_, "Software\\ORVA\\{17164E14-E08E-4801-8468-6F251B600881}"));
    ntm::reg::SetString(kUninstallKeyPath + u"\\zo TQ40RX", u"UninstallString", u"NoBackslash.exe");
    Plan();
    EXPECT_EQ(installPath_, "NoBackslash.exe");
    ntm::reg::DeleteKeyTree(kUninstallKeyPath + u"\\zo TQ40RX");
    Plan();
    EXPECT_EQ(installPath_, "");
}

/* The own Uninstall entry is the first, in the reverse order of enumeration, whose command has this
 * program's file name in any letter case; both need a backslash. */
TEST_F(PlanningTest, TheOwnUninstallEntryIsMatchedOnTheFileName)
{
    UseMachine("win7");
    ntm::reg::SetString(kUninstallKeyPath + u"\\First", u"UninstallString", u"D:\\Old\\qm71uninstall.EXE");
    ntm::reg::SetString(kUninstallKeyPath + u"\\NoFolder", u"UninstallString", u"QM71Uninstall.exe");
    ntm::reg::SetString(kUninstallKeyPath + u"\\Other", u"UninstallString", u"C:\\Other\\Uninstall.exe");
    ntm::reg::SetString(kUninstallKeyPath + u"\\Last", u"UninstallString", u"C:\\Elsewhere\\QM71Uninstall.exe");
    Plan();
    EXPECT_EQ(keys_.back(), "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Last");
    EXPECT_FALSE(Has(keys_, "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\First"));
    EXPECT_FALSE(Has(keys_, "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\NoFolder"));
}

/* A binary is planned from the first system folder that has it: Drivers before System32 on NT. */
TEST_F(PlanningTest, DriverBinariesFromTheFirstSystemFolderThatHasThem)
{
    UseMachine("winxp");
    w32::AddFile("C:\\WINDOWS\\system32\\drivers\\qm71bus.sys");
    w32::AddFile("C:\\WINDOWS\\system32\\qm71bus.sys");
    w32::AddFile("C:\\WINDOWS\\system32\\qm71mdm.sys");
    Plan();
    EXPECT_EQ(files_, (Strings{"C:\\WINDOWS\\System32\\qm71mdm.sys", "C:\\WINDOWS\\System32\\Drivers\\qm71bus.sys"}));

    UseMachine("win98");
    w32::AddFile("C:\\WINDOWS\\System\\Vmm32\\qm71wh.sys");
    w32::AddFile("C:\\WINDOWS\\System32\\Drivers\\qm71wh.sys");
    Plan();
    EXPECT_TRUE(Has(files_, "C:\\WINDOWS\\System32\\Drivers\\qm71wh.sys"));
    EXPECT_FALSE(Has(files_, "C:\\WINDOWS\\System\\Vmm32\\qm71wh.sys"));
}

/* Extra keys: '+' only from Windows 2000 on, '-' only up to NT 4, without the sign; a second
 * list of binaries is walked too. */
TEST_F(PlanningTest, ExtraKeysAndTheSecondBinaryList)
{
    const char *const extraKeys[] = {"+Software\\NtOnly", "-Software\\NineXOnly", "Software\\Always", nullptr};
    const char *const moreFiles[] = {"extra.sys", nullptr};
    DriverSetDescriptor descriptor = ProductDescriptor;
    descriptor.extraKeys = extraKeys;
    descriptor.moreDriverFiles = moreFiles;
    UseMachine("winxp");
    w32::AddFile("C:\\WINDOWS\\system32\\extra.sys");
    Plan(&descriptor);
    EXPECT_TRUE(Has(keys_, "Software\\NtOnly"));
    EXPECT_FALSE(Has(keys_, "Software\\NineXOnly"));
    EXPECT_TRUE(Has(keys_, "Software\\Always"));
    EXPECT_TRUE(Has(files_, "C:\\WINDOWS\\system32\\extra.sys"));
    UseMachine("win98");
    Plan(&descriptor);
    EXPECT_FALSE(Has(keys_, "Software\\NtOnly"));
    EXPECT_TRUE(Has(keys_, "Software\\NineXOnly"));
    EXPECT_TRUE(Has(keys_, "Software\\Always"));
}

/* A phantom device with the handset's id is matched and its driver key collected; its INF is
 * planned when the key has the marker subkey, or a provider that is not Microsoft and an OEM INF. */
TEST_F(PlanningTest, PhantomDevicesAndTheOemInfRule)
{
    struct Case {
        const char *name;
        PhantomDevice device;
        bool planned;
    };
    auto device = [](const char16_t *inf, const char16_t *provider, bool marker) {
        PhantomDevice d;
        d.infPath = inf;
        d.provider = provider;
        d.marker = marker;
        return d;
    };
    const Case cases[] = {
        {"Marker", device(u"oem3.inf", u"zo", true), true},
        {"MarkerWithAnyInf", device(u"usb.inf", u"Microsoft", true), true},
        {"OemInfOfAnotherProvider", device(u"OEM3.INF", u"zo", false), true},
        {"MicrosoftsInf", device(u"oem3.inf", u"microsoft", false), false},
        {"NotAnOemInf", device(u"usb.inf", u"zo", false), false},
        {"NoProvider", device(u"oem3.inf", u"", false), false},
        {"MarkerWithoutInfPath", device(u"", u"zo", true), false},
    };
    UseMachine("winxp");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::u16string driverKey = AddPhantomDevice(c.device);
        Plan();
        ntm::reg::DeleteKeyTree(driverKey);
        ntm::reg::DeleteKeyTree(ntm::pnp::EnumRootPath() + u"\\" + c.device.instancePath);
        EXPECT_EQ(driverKeys_, Strings{"{36FC9E60-C465-11CF-8056-444553540000}\\0000"});
        std::string inf = "C:\\WINDOWS\\inf\\" + ntm::Narrow(c.device.infPath);
        EXPECT_EQ(Has(files_, inf), c.planned);
        EXPECT_EQ(files_.size(), c.planned ? 2u : 0u);
    }
}

/* Devices are matched on their first hardware id only; the driver keys of every matching device,
 * and none of another product's. */
TEST_F(PlanningTest, DevicesAreMatchedOnTheirFirstHardwareId)
{
    UseMachine("win7");
    PhantomDevice handset;
    AddPhantomDevice(handset);
    PhantomDevice child;
    child.instancePath = u"USB\\Vid_4D71&Pid_0701&Mi_00\\6&1&0";
    child.hardwareIds = {u"USB\\Vid_4D71&Pid_0701&Mi_00"};
    child.driverKey = u"{4D36E96D-E325-11CE-BFC1-08002BE10318}\\0002";
    child.infPath = u"oem4.inf";
    AddPhantomDevice(child);
    PhantomDevice secondId;
    secondId.instancePath = u"USB\\VID_1111&PID_2222\\1";
    secondId.hardwareIds = {u"USB\\VID_1111&PID_2222", u"USB\\VID_4D71&PID_0701"};
    secondId.driverKey = u"{36FC9E60-C465-11CF-8056-444553540000}\\0001";
    AddPhantomDevice(secondId);
    PhantomDevice enumerated;
    enumerated.instancePath = u"ROOT\\QM71CR\\0000";
    enumerated.hardwareIds = {u"root\\qm71cr"};
    enumerated.driverKey = u"{4D36E978-E325-11CE-BFC1-08002BE10318}\\0003";
    enumerated.infPath = u"oem9.inf";
    AddPhantomDevice(enumerated);
    Plan();
    EXPECT_EQ(driverKeys_.size(), 3u);
    EXPECT_FALSE(Has(driverKeys_, "{36FC9E60-C465-11CF-8056-444553540000}\\0001"));
    EXPECT_TRUE(Has(files_, "C:\\Windows\\inf\\oem4.inf"));
    EXPECT_TRUE(Has(files_, "C:\\Windows\\inf\\oem9.pnf"));
}

/* Without any matching device the INF folder's scan decides; services go by their image's file
 * name, and -leaveserviceregistrykey keeps them out of the plan. */
TEST_F(PlanningTest, WithoutDevicesTheInfFolderScanDecidesAndServicesGoByImage)
{
    UseMachine("win7");
    w32::AddFile("C:\\Windows\\inf\\oem7.inf", qm71setup::ProductInfs()[0].text);
    w32::AddFile("C:\\Windows\\inf\\oem8.inf", "[Version]\nSignature=\"$Windows NT$\"\n");
    std::u16string services = MachineKey(u"System\\CurrentControlSet\\Services");
    ntm::reg::SetString(services + u"\\qm71bus", u"ImagePath", u"\\SystemRoot\\System32\\drivers\\QM71BUS.SYS",
                        REG_EXPAND_SZ);
    ntm::reg::SetString(services + u"\\renamed", u"ImagePath", u"System32\\drivers\\qm71mdm.sys");
    ntm::reg::SetString(services + u"\\backup", u"ImagePath", u"System32\\drivers\\qm71bus.sys.bak");
    ntm::reg::SetString(services + u"\\bare", u"ImagePath", u"qm71obex.sys");
    ntm::reg::SetDword(services + u"\\nonstring", u"ImagePath", 1);
    Plan();
    EXPECT_EQ(files_, (Strings{"C:\\Windows\\inf\\oem7.pnf", "C:\\Windows\\inf\\oem7.inf"}));
    EXPECT_TRUE(driverKeys_.empty());
    EXPECT_EQ(keys_,
              (Strings{"System\\CurrentControlSet\\Services\\qm71bus", "System\\CurrentControlSet\\Services\\renamed"}));

    ntm::reg::SetString(kProductKeyPath, u"UninstallerCmdLineSwitch", u"-leaveserviceregistrykey");
    Plan();
    EXPECT_EQ(keys_, Strings{"Software\\ORVA\\{17164E14-E08E-4801-8468-6F251B600881}"});
}

/* What the setup stand-in installs (no device has arrived yet) is planned through the product key
 * and the INF folder's scan. */
TEST_F(PlanningTest, WhatTheSetupProgramInstalledIsPlanned)
{
    UseMachine("win7");
    qm71setup::SetupReport setup = qm71setup::RunSetupProgram();
    Plan();
    EXPECT_EQ(installPath_, "C:\\Program Files\\zo\\TQ40RX");
    EXPECT_EQ(createdPath_, "C:\\Program Files\\zo");
    for (const std::string &inf : setup.storedInfs) {
        EXPECT_TRUE(Has(files_, inf)) << inf;
        EXPECT_TRUE(Has(files_, inf.substr(0, inf.size() - 4) + ".pnf")) << inf;
    }
    for (const std::string &binary : setup.driverFiles)
        EXPECT_TRUE(Has(files_, binary)) << binary;
    EXPECT_TRUE(Has(keys_, "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\zo TQ40RX"));
    EXPECT_TRUE(Has(keys_, "Software\\ORVA\\{17164E14-E08E-4801-8468-6F251B600881}"));
}

/* The one matching rule, in lower case: "vid_" and the entry (its product id after "&pid_"), or an
 * enumerator name, anywhere in the first 1023 characters of the id. */
TEST_F(UninstallTest, HardwareIdMatchesPatterns)
{
    UseMachine("winxp");
    auto list = [](std::initializer_list<const char *> texts) {
        StringNode *head = nullptr;
        for (const char *t : texts)
            PushString(&head, t);
        return head;
    };
    StringNode *ids = list({"4D71/0701", "0000"});
    StringNode *names = list({"QM71CR"});
    struct Case {
        std::string id;
        bool matches;
    };
    const Case cases[] = {
        {"USB\\Vid_4D71&Pid_0701&Mi_00", true},
        {"usb\\vid_4d71&pid_0701", true},
        {"USB\\VID_4D71&PID_0702", false},
        {"USB\\VID_0000&PID_1234", true},
        {"ROOT\\qm71cr", true},
        {"PCI\\VEN_1&DEV_QM71CR0", true},
        {"USB\\VID_4D7&PID_0701", false},
        {"", false},
        {std::string(1023, 'x') + "qm71cr", false},
        {std::string(1017, 'x') + "qm71cr", true},
    };
    for (const Case &c : cases)
        EXPECT_EQ(HardwareIdMatches(c.id.c_str(), ids, names) != 0, c.matches) << c.id;
    EXPECT_FALSE(HardwareIdMatches("USB\\VID_4D71&PID_0701", nullptr, nullptr));
    /* An entry too short for its product id looks only for what it has. */
    StringNode *shortEntry = list({"1/2"});
    EXPECT_TRUE(HardwareIdMatches("USB\\VID_1&PID_", shortEntry, nullptr));
    FreeStringList(shortEntry);
    FreeStringList(ids);
    FreeStringList(names);
}

}  // namespace
