/* The removal without drivers: the devices of the product's interface class disabled all or
 * nothing (root test devices), the product's devices removed (phantoms written by hand) with their
 * recorded host settings, the IgnoreHWSerNum values, the planned files and OEM INF files on each
 * Windows, the installation folder now and at the next start, and a machine the setup program
 * installed (no device ever plugged in) that is clean again after the next start. */
#include "uninstall_fixture.h"

#include <ntmodel/pnp.h>
#include <ntmodel/registry.h>
#include <qm71setup/setup_program.h>

using namespace uninstalltest;

namespace {

using Strings = std::vector<std::string>;

const std::u16string kProductKeyPath = MachineKey(u"Software\\ORVA\\{17164E14-E08E-4801-8468-6F251B600881}");
const std::u16string kUsbFlags = MachineKey(u"System\\CurrentControlSet\\Control\\UsbFlags");

Strings ClassInstallerCalls()
{
    Strings out;
    for (const w32::ClassInstallerRecord &r : w32::ClassInstallerLog())
        out.push_back(r.function + " " + r.instancePath + (r.error != 0 ? " failed" : ""));
    return out;
}

Strings PendingSources()
{
    Strings out;
    for (const w32::PendingRename &r : w32::PendingFileRenames())
        out.push_back(r.source + (r.target.empty() ? "" : " -> " + r.target));
    return out;
}

/* The devices of the product's interface class are disabled, then the product's devices removed:
 * the disable and the removal in the class installer's and the Plug and Play manager's logs. */
TEST_F(UninstallTest, DevicesAreDisabledThenTheProductsDevicesRemoved)
{
    UseMachine("win7");
    PDEVICE_OBJECT present = PlugProductDevice({u"USB\\VID_4D71&PID_0701&MI_00"});
    AddPhantomDevice();
    EXPECT_EQ(Run("-quiet -leaveserviceregistrykey", {}, w32::TokenOptions(), kTestProgram).exitCode, 0);
    EXPECT_EQ(ClassInstallerCalls(), (Strings{"DIF_PROPERTYCHANGE(DICS_DISABLE) ROOT\\QM71TEST\\0001",
                                              "DIF_REMOVE ROOT\\QM71TEST\\0001",
                                              "DIF_REMOVE USB\\VID_4D71&PID_0701\\0123456789"}));
    EXPECT_FALSE(ntm::pnp::FindNode(present));
    EXPECT_FALSE(ntm::reg::KeyExists(ntm::pnp::EnumRootPath() + u"\\USB\\VID_4D71&PID_0701"
                                                                u"\\0123456789"));
    EXPECT_FALSE(ntm::reg::KeyExists(ntm::pnp::ClassRootPath() + u"\\{36FC9E60-C465-11CF-8056-444553540000}\\0000"));
    EXPECT_FALSE(ntm::reg::KeyExists(ntm::pnp::EnumRootPath() + u"\\ROOT\\QM71TEST\\0001"));
    EXPECT_TRUE(ntm::pnp::DeviceInterfaces(kProductInterface, false).empty());
    bool removed = false;
    for (const ntm::pnp::IrpRecord &r : ntm::pnp::IrpLog())
        removed = removed || (r.instancePath == u"ROOT\\QM71TEST\\0001" && r.name == "REMOVE_DEVICE");
    EXPECT_TRUE(removed);
}

/* A device of the product's interface class that cannot be disabled (or a set that cannot be
 * opened) ends the run with 14, the code for a present device, with no device removed; the rest
 * of the removal is done, a restart it needs is still prompted for, and -msi_mode keeps 14. */
TEST_F(UninstallTest, ADeviceThatCannotBeDisabledEndsWith14AndNoDeviceIsRemoved)
{
    struct Case {
        const char *name;
        const char *arguments;
        std::function<void()> fail;
        int code;
    };
    const Case cases[] = {
        {"DisableFails", "-quiet",
         [] { w32::FailCall("SetupDiCallClassInstaller", 1, ERROR_ACCESS_DENIED, u"DIF_PROPERTYCHANGE"); }, 14},
        {"DisableFailsMsiMode", "-quiet -msi_mode",
         [] { w32::FailCall("SetupDiCallClassInstaller", 1, ERROR_ACCESS_DENIED, u"DIF_PROPERTYCHANGE"); }, 14},
        /* The planning's set of every device is the first; the disable's set the second. */
        {"InterfaceSetFails", "-quiet", [] { w32::FailCall("SetupDiGetClassDevsA", 2, ERROR_OUTOFMEMORY); }, 14},
        {"Vetoed", "-quiet", [this] { VetoRemovals(true); }, 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        UseMachine("win7");
        PlugProductDevice();
        std::u16string phantomKey = AddPhantomDevice();
        ntm::reg::SetValue(kUsbFlags, u"IgnoreHWSerNum4D710701", REG_BINARY, "\x01", 1);
        ntm::reg::SetString(kProductKeyPath, u"InstallPath", u"C:\\Program Files\\zo\\TQ40RX");
        w32::AddFile("C:\\Program Files\\zo\\TQ40RX\\qm71bus.inf");
        size_t logged = w32::ClassInstallerLog().size();
        size_t prompts = w32::RestartLog().size();
        c.fail();
        EXPECT_EQ(Run(c.arguments, {}, w32::TokenOptions(), kTestProgram).exitCode, c.code);
        bool anyRemoval = false;
        for (size_t i = logged; i < w32::ClassInstallerLog().size(); i++)
            anyRemoval = anyRemoval || w32::ClassInstallerLog()[i].function == "DIF_REMOVE";
        EXPECT_EQ(anyRemoval, c.code != 14);
        EXPECT_EQ(ntm::reg::KeyExists(phantomKey), c.code == 14);
        /* The rest went all the same. */
        EXPECT_FALSE(ntm::reg::ValueExists(kUsbFlags, u"IgnoreHWSerNum4D710701"));
        EXPECT_FALSE(w32::FileExists("C:\\Program Files\\zo\\TQ40RX\\qm71bus.inf"));
        EXPECT_EQ(w32::RestartLog().size(), prompts);   // -quiet: no prompt
        VetoRemovals(false);
        ntm::reg::DeleteKeyTree(phantomKey);
    }
    /* Without -quiet the restart the IgnoreHWSerNum deletion needs is still prompted for. */
    UseMachine("win7");
    PlugProductDevice();
    ntm::reg::SetValue(kUsbFlags, u"IgnoreHWSerNum4D710701", REG_BINARY, "\x01", 1);
    w32::FailCall("SetupDiCallClassInstaller", 1, ERROR_ACCESS_DENIED, u"DIF_PROPERTYCHANGE");
    size_t prompts = w32::RestartLog().size();
    EXPECT_EQ(Run("", {AnswerOk, PressUninstall, AnswerOk}, w32::TokenOptions(), kTestProgram).exitCode, 14);
    EXPECT_EQ(Boxes().back(), DefaultFailureBox(14));
    ASSERT_EQ(w32::RestartLog().size(), prompts + 1);
    EXPECT_EQ(w32::RestartLog().back().routine, "SetupPromptReboot");
}

/* A device whose stack vetoes its removal is removed at the next start. */
TEST_F(UninstallTest, AVetoedRemovalIsFinishedAtTheNextStart)
{
    UseMachine("winxp");
    MarkDriverInstalled();
    PlugProductDevice({u"USB\\VID_4D71&PID_0701"});
    VetoRemovals(true);
    EXPECT_EQ(Run("-quiet -msi_mode", {}, w32::TokenOptions(), kTestProgram).exitCode, 0);
    ASSERT_FALSE(w32::ClassInstallerLog().empty());
    EXPECT_TRUE(w32::ClassInstallerLog()[0].needReboot);
    VetoRemovals(false);
    w32::RestartReport restart = w32::Restart();
    EXPECT_NE(std::find(restart.actions.begin(), restart.actions.end(), "device ROOT\\QM71TEST\\0001 removed"),
              restart.actions.end());
    EXPECT_FALSE(ntm::reg::KeyExists(ntm::pnp::EnumRootPath() + u"\\ROOT\\QM71TEST\\0001"));
}

/* IgnoreHWSerNum values are named by four upper-case hexadecimal digits of each id; a bare vendor
 * id names none; -leave_ignorehwsernum keeps them. */
TEST_F(UninstallTest, IgnoreHwSerNumValues)
{
    UseMachine("win7");
    auto recordIds = [&] {
        ntm::reg::SetString(kProductKeyPath, u"VIDPID0000", u"4d71/0701");
        ntm::reg::SetString(kProductKeyPath, u"VIDPID0001", u"0000");
        ntm::reg::SetString(kProductKeyPath, u"VIDPID0002", u"00AB/00CD");
    };
    recordIds();
    for (const char16_t *name : {u"IgnoreHWSerNum4D710701", u"IgnoreHWSerNum00AB00CD", u"IgnoreHWSerNum0000",
                                 u"IgnoreHWSerNum00000000", u"IgnoreHWSerNum4d710701x"})
        ntm::reg::SetValue(kUsbFlags, name, REG_BINARY, "\x01", 1);
    EXPECT_EQ(Run("-quiet -leave_ignorehwsernum -leaveserviceregistrykey").exitCode, 0);
    EXPECT_TRUE(ntm::reg::ValueExists(kUsbFlags, u"IgnoreHWSerNum4D710701"));
    recordIds();
    EXPECT_EQ(Run("-quiet -leaveserviceregistrykey").exitCode, 0);
    std::vector<std::string> left;
    for (const ntm::reg::Value &v : ntm::reg::ListValues(kUsbFlags))
        left.push_back(ntm::Narrow(v.name));
    EXPECT_EQ(left, (Strings{"IgnoreHWSerNum0000", "IgnoreHWSerNum00000000", "IgnoreHWSerNum4d710701x"}));
}

/* The planned files on each Windows: on Vista and 7 an OEM INF goes through SetupUninstallOEMInfA
 * by its file name (its .pnf with it), and stays with its .pnf when the routine is missing; on XP
 * both are deleted. -removepnfsonly deletes only the .pnf files. */
TEST_F(UninstallTest, PlannedFilesAndOemInfsOnEachWindows)
{
    struct Case {
        const char *name;
        std::string profile;
        bool uninstallOemInf;
        const char *arguments;
        bool infLeft, pnfLeft, binaryLeft;
    };
    const Case cases[] = {
        {"Windows7", "win7", true, "", false, false, false},
        {"Windows7WithoutTheRoutine", "win7", false, "", true, true, false},
        {"WindowsXp", "winxp", true, "", false, false, false},
        {"RemovePnfsOnly", "winxp", true, "-removepnfsonly", true, false, true},
        {"RemovePnfsOnlyOn7", "win7", true, "-removepnfsonly", true, false, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        w32::MachineProfile profile = w32::Profile(c.profile);
        profile.exportsSetupUninstallOEMInf = c.uninstallOemInf;
        UseMachine(profile);
        MarkDriverInstalled();
        std::string inf = profile.windowsDir + "\\inf\\oem12.inf", pnf = profile.windowsDir + "\\inf\\oem12.pnf";
        std::string binary = profile.systemDir + "\\drivers\\qm71bus.sys";
        w32::AddFile(inf, "[Version]");
        w32::AddFile(pnf, "PNF");
        w32::AddFile(binary, "driver", FILE_ATTRIBUTE_READONLY);
        ntm::reg::SetString(kProductKeyPath, u"0000", ntm::U16(inf.c_str()));
        EXPECT_EQ(Run(std::string("-quiet -msi_mode ") + c.arguments).exitCode, 0);
        EXPECT_EQ(w32::FileExists(inf), c.infLeft);
        EXPECT_EQ(w32::FileExists(pnf), c.pnfLeft);
        EXPECT_EQ(w32::FileExists(binary), c.binaryLeft);
        for (const std::string &f : {inf, pnf, binary})
            if (w32::FileExists(f)) {
                AsProcess([&] { ForceDeleteFile(f.c_str()); });
            }
        ntm::reg::DeleteKeyTree(kProductKeyPath);
    }
}

/* The folders deleted at the next start are the installation folder and those of its ancestors
 * that are the created folder or lie below it, by whole path components and in any letter case:
 * never a folder on another drive or a sibling that sorts after the created folder. */
TEST_F(UninstallTest, OnlyTheCreatedFoldersAreScheduled)
{
    struct Case {
        const char *name;
        const char *installPath;
        const char *createdPath;
        Strings folders;   // deepest first
    };
    const Case cases[] = {
        {"TheExample", "C:\\Program Files\\ORVA\\QM71", "C:\\Program Files\\ORVA",
         {"\\??\\C:\\Program Files\\ORVA\\QM71", "\\??\\C:\\Program Files\\ORVA"}},
        {"AnotherLetterCase", "C:\\Program Files\\ORVA\\QM71", "c:\\program files\\orva\\",
         {"\\??\\C:\\Program Files\\ORVA\\QM71", "\\??\\C:\\Program Files\\ORVA"}},
        {"OnlyTheInstallFolder", "C:\\Program Files\\ORVA\\QM71", "C:\\Program Files\\ORVA\\QM71",
         {"\\??\\C:\\Program Files\\ORVA\\QM71"}},
        {"AnotherDrive", "C:\\Program Files\\ORVA\\QM71", "D:\\ORVA", {}},
        {"ASiblingThatSortsAfter", "C:\\Program Files\\ORVB\\QM71", "C:\\Program Files\\ORVA", {}},
        {"APrefixThatIsNoFolder", "C:\\Program Files\\ORVAX\\QM71", "C:\\Program Files\\ORVA", {}},
        {"ADeeperCreatedFolder", "C:\\Program Files\\ORVA", "C:\\Program Files\\ORVA\\QM71", {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        UseMachine("win7");
        w32::AddFolder(c.installPath);
        Strings scheduled;
        AsProcess([&] {
            UninstallContext context = NewContext();
            snprintf(context.installPath, sizeof context.installPath, "%s", c.installPath);
            snprintf(context.createdPath, sizeof context.createdPath, "%s", c.createdPath);
            context.hasCreatedPath = 1;
            RemoveInstallFolder(&context);
            FreeRemovalPlan(&context);
        });
        for (const std::string &s : PendingSources())
            if (s.find("QM71Uninstall.exe") == std::string::npos)
                scheduled.push_back(s);
        EXPECT_EQ(scheduled, c.folders);
        ntm::reg::DeleteValue(MachineKey(u"System\\CurrentControlSet\\Control\\Session Manager"),
                              u"PendingFileRenameOperations");
    }
}

/* The installation folder: what the search finds, the catalogs and Setup.exe, then the
 * uninstaller's own name; the running program is left to the next start, never deleted now; the
 * architecture folder goes with its files. With -prefix_only only the product's prefix is searched,
 * and the architecture folder goes only when it is empty. */
TEST_F(UninstallTest, TheInstallationFolder)
{
    const std::string folder = "C:\\Program Files\\zo\\TQ40RX";
    auto fill = [&] {
        for (const char *name : {"qm71bus.inf", "QM71MDM.INF", "qm71.cat", "Setup.exe", "readme.txt", "i386\\qm71bus.sys"})
            w32::AddFile(folder + "\\" + name, "x", FILE_ATTRIBUTE_READONLY);
        ntm::reg::SetString(kProductKeyPath, u"InstallPath", ntm::U16(folder.c_str()));
    };
    UseMachine("win7");
    MarkDriverInstalled();
    fill();
    EXPECT_EQ(Run("-quiet -msi_mode").exitCode, 0);
    EXPECT_EQ(w32::ListFolder(folder), (Strings{"readme.txt", "QM71Uninstall.exe"}));
    EXPECT_EQ(PendingSources(), Strings{"\\??\\C:\\Program Files\\zo\\TQ40RX\\QM71Uninstall.exe"});

    MarkDriverInstalled();
    fill();
    w32::AddFile(folder + "\\QM71Extra.txt");
    EXPECT_EQ(Run("-quiet -msi_mode -prefix_only").exitCode, 0);
    /* "QM71*.*" takes the catalog too; Setup.exe is looked for all the same. */
    EXPECT_EQ(w32::ListFolder(folder), (Strings{"readme.txt", "QM71Uninstall.exe", "i386"}));
    EXPECT_TRUE(w32::FileExists(folder + "\\i386\\qm71bus.sys"));

    /* After the restart only what no list named is left. */
    w32::Restart();
    EXPECT_EQ(w32::ListFolder(folder), (Strings{"readme.txt", "i386"}));

    /* A file another process holds stays, and is not left to the next start; a name that would make
     * a path too long is skipped; -leave_source keeps the folder as it is. */
    MarkDriverInstalled();
    w32::AddFile(folder + "\\held.inf");
    w32::SetFileInUse(folder + "\\held.inf", true);
    ntm::reg::SetString(kProductKeyPath, u"InstallPath", ntm::U16(folder.c_str()));
    ntm::reg::SetString(kProductKeyPath, u"FILES0000", u"held.inf");
    ntm::reg::SetString(kProductKeyPath, u"FILES0001", ntm::U16(std::string(240, 'n').c_str()));
    ntm::reg::SetString(kProductKeyPath, u"FILES0002", u"readme.txt");
    EXPECT_EQ(Run("-quiet -msi_mode").exitCode, 0);
    EXPECT_EQ(w32::ListFolder(folder), (Strings{"i386", "held.inf", "QM71Uninstall.exe"}));
    EXPECT_EQ(PendingSources(), Strings{"\\??\\C:\\Program Files\\zo\\TQ40RX\\QM71Uninstall.exe"});
    w32::SetFileInUse(folder + "\\held.inf", false);
    MarkDriverInstalled();
    ntm::reg::SetString(kProductKeyPath, u"InstallPath", ntm::U16(folder.c_str()));
    EXPECT_EQ(Run("-quiet -msi_mode -leave_source").exitCode, 0);
    EXPECT_EQ(w32::ListFolder(folder), (Strings{"i386", "held.inf", "QM71Uninstall.exe"}));
}

/* -force_rebooting restarts at once, the shutdown privilege enabled first where there is one. */
TEST_F(UninstallTest, ForceRebootingRestartsWithoutAsking)
{
    for (const char *profile : {"win7", "winme"}) {
        SCOPED_TRACE(profile);
        UseMachine(profile);
        MarkDriverInstalled();
        size_t before = w32::RestartLog().size();
        EXPECT_EQ(Run("-quiet -force_rebooting").exitCode, 2);
        ASSERT_EQ(w32::RestartLog().size(), before + 1);
        EXPECT_EQ(w32::RestartLog().back().routine, "ExitWindowsEx");
        EXPECT_TRUE(w32::RestartLog().back().done);
    }
}

/* A machine the setup program installed, where the handset never arrived, is the machine it was
 * before after -quiet and the next start, but for what the removal leaves on purpose: the company
 * key above the product key, and on 98 the WININIT.BAK the next start leaves, as Windows does. */
class WholeRemovalTest : public UninstallTest, public ::testing::WithParamInterface<const char *> {};

TEST_P(WholeRemovalTest, AnInstallationWithoutADeviceIsRemovedWhole)
{
    UseMachine(GetParam());
    bool nineX = !w32::Machine().HasSecurity();
    w32::MachineSnapshot clean = w32::TakeSnapshot();
    qm71setup::SetupReport setup = qm71setup::RunSetupProgram();
    ASSERT_EQ(setup.uninstallerPath, kModulePath);
    EXPECT_EQ(Run("-quiet").exitCode, 2);
    w32::RestartReport restart = w32::Restart();
    EXPECT_TRUE(restart.runs.empty());
    Strings left;
    for (const std::string &line : w32::Difference(clean, w32::TakeSnapshot()))
        left.push_back(line.substr(0, line.find(" 000000")));
    Strings expected = {"+ [HKEY_LOCAL_MACHINE\\Software\\ORVA]"};
    if (nineX)
        expected.insert(expected.begin(), "+ C:\\WINDOWS\\WININIT.BAK");
    EXPECT_EQ(left, expected) << ::testing::PrintToString(restart.actions);
}

INSTANTIATE_TEST_SUITE_P(Uninstaller, WholeRemovalTest, ::testing::Values("winxp", "win7", "win2000", "win98se", "winme"));

}  // namespace
