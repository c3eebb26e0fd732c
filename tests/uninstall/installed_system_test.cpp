/* The uninstaller on machines the product was installed on and used (the installed-system fixture):
 * a table of profiles, switches, descriptors and a kept or unplugged handset to the exit code, the
 * boxes, the restart actions and the difference from the clean machine, which must be exactly the
 * named list of what the removal leaves on purpose, what the row's switches keep and what the test
 * changed after installing. */
#include "installed_system.h"
#include "uninstall_fixture.h"

#include <qm71setup/host_machine.h>

#include <functional>
#include <memory>

namespace uninstalltest {
namespace {

using installedsystem::InstalledSystem;
using installedsystem::InstallOptions;
using Strings = std::vector<std::string>;

using qm71setup::Kept;

/* Every line is named by an entry and every entry names a line. */
void ExpectOnlyKept(const Strings &difference, const std::vector<Kept> &kept)
{
    // The check works both ways. A leftover line no entry names fails, and so does an entry that
    // matches nothing, so a kept list can't hold spare entries "just in case". The failures are
    // non-fatal, so one run reports every mismatch and the row's own check still follows.
    qm71setup::KeptCheck check = qm71setup::CheckKept(difference, kept);
    for (const std::string &line : check.unnamed)
        ADD_FAILURE() << "left and not named: " << line;
    for (const Kept *k : check.unused)
        ADD_FAILURE() << "named and not left (" << k->why << "): " << k->line;
}

// The text stops before the closing bracket, so an entry appends a key path and then either "]" or
// "]" with a value, as in kHklm + kTcpParameters + "] \"TcpWindowSize\"=dword:00001000".
const std::string kHklm = "+ [HKEY_LOCAL_MACHINE\\";

/* What the test descriptor leaves in addition: it names only the bus driver's file, so the other
 * driver files and the port builds' service keys are not the product's to it. */
std::vector<Kept> TestDescriptorLeaves(const InstalledSystem &s)
{
    std::vector<Kept> kept;
    // The entries are made from the files the fixture really installed. qm71bus.sys gets none: the
    // test descriptor does remove it, and an entry for it would fail as named and not left.
    for (const std::string &file : s.Setup().driverFiles) {
        if (file.find("qm71bus.sys") == std::string::npos)
            kept.push_back({Kept::Exact, "+ " + file, "a driver file the test descriptor does not name"});
    }
    // These three entries are added without a condition, so each of the keys has to be in the
    // difference of every test descriptor row that compares with the clean machine.
    for (const char *service : {installedsystem::kModemService, installedsystem::kObexService, installedsystem::kDiagService})
        kept.push_back({Kept::Tree, kHklm + "System\\CurrentControlSet\\Services\\" + service + "]",
                        "a service whose image the test descriptor does not name"});
    return kept;
}

// Owns the installed system of one test. The machine must be chosen before the system is made, and
// the system must be gone before the base class takes the machine down; Install and TearDown keep
// that order.
class InstalledSystemTest : public UninstallTest {
protected:
    // Left to the destructor, system_ would be destroyed only after the base TearDown had run, so
    // it is released here first.
    void TearDown() override
    {
        system_.reset();
        UninstallTest::TearDown();
    }
    // Call it once per test: on a second call the new system would be built while the first still
    // exists, because make_unique runs before the assignment destroys the old object. The returned
    // reference is valid until TearDown.
    InstalledSystem &Install(const w32::MachineProfile &profile, const InstallOptions &options = InstallOptions())
    {
        UseMachine(profile);
        system_ = std::make_unique<InstalledSystem>(options);
        return *system_;
    }
    // For tests that take a named profile as it stands. Those that alter a copy of a profile first
    // use the other overload.
    InstalledSystem &Install(const std::string &profile, const InstallOptions &options = InstallOptions())
    {
        return Install(w32::Profile(profile), options);
    }
    std::unique_ptr<InstalledSystem> system_;
};

/* The class installer's calls of one function, as "function instance". */
Strings ClassInstallerCalls(const std::string &function)
{
    // The function name must match exactly, and the result keeps the order of the log. An element
    // is the instance path, a space, and "present" or "phantom" for the device's state at the
    // call.
    Strings out;
    for (const w32::ClassInstallerRecord &r : w32::ClassInstallerLog()) {
        if (r.function == function)
            out.push_back(r.instancePath + (r.present ? " present" : " phantom"));
    }
    return out;
}

/* The instance paths of the installed devices, as the class installer names them. */
Strings InstancePaths(const InstalledSystem &s, const char *suffix)
{
    // The order is that of s.Devices(), bus device first, so comparing this list with
    // ClassInstallerCalls also checks the order of the calls. The suffix needs its leading space,
    // as in " phantom".
    Strings out;
    for (const installedsystem::InstalledDevice &d : s.Devices())
        out.push_back(ntm::Narrow(d.instancePath) + suffix);
    return out;
}

/* What the installation left, as the fixture found it: the bus driver installed from the stored
 * INF and started with the product's interface; each port build bound to its function with a COM
 * name; the host values changed to what the records say was written; every driver unloaded once
 * the handset is gone. */
class InstallationTest : public InstalledSystemTest, public ::testing::WithParamInterface<const char *> {};

TEST_P(InstallationTest, TheDriversInstalledFromTheInfsAndRecordedTheirChanges)
{
    // The handset stays plugged in here: the test expects a started bus device and unplugs it
    // itself at the end.
    InstalledSystem &s = Install(GetParam(), InstallOptions{qm71setup::SetupOptions(), true});
    // Fatal, because the code below takes the front element and indexes the rest: one bus device
    // and three ports.
    ASSERT_EQ(s.Devices().size(), 4u);
    const installedsystem::InstalledDevice &bus = s.Devices().front();
    EXPECT_EQ(bus.service, installedsystem::kBusService);
    EXPECT_EQ(bus.state, ntm::pnp::NodeState::Started);
    EXPECT_EQ(bus.interfaces.size(), 1u);
    // Keeps what follows the last backslash, since InfPath holds a bare file name:
    // "C:\\WINDOWS\\inf\\oem0.inf" would give "oem0.inf".
    std::string storedName = s.Setup().storedInfs.front().substr(s.Setup().storedInfs.front().rfind('\\') + 1);
    EXPECT_EQ(ntm::reg::GetString(bus.driverKey, u"InfPath"), ntm::U16(storedName.c_str()));
    EXPECT_EQ(ntm::reg::GetString(bus.driverKey, u"ProviderName"), std::u16string(u"zo"));
    EXPECT_TRUE(ntm::reg::KeyExists(bus.driverKey + u"\\" + ntm::U16(kProductGuid)));
    Strings services, names;
    // Starts at 1 to pass over the bus device, which has no place in the list of ports. The two
    // comparisons below therefore fix the order of the ports as well as their services and names.
    for (size_t i = 1; i < s.Devices().size(); i++) {
        services.push_back(s.Devices()[i].service);
        names.push_back(s.Devices()[i].portName);
    }
    EXPECT_EQ(services, (Strings{installedsystem::kModemService, installedsystem::kObexService, installedsystem::kDiagService}));
    EXPECT_EQ(names, (Strings{"COM3", "COM4", "COM5"}));
    for (const installedsystem::InstalledDevice &d : s.Devices()) {
        // Only a started port can be opened, so one that did not start is not held to it. Its
        // service and COM name were still required above.
        if (d.state == ntm::pnp::NodeState::Started && !d.portName.empty()) {
            EXPECT_TRUE(d.opened) << d.portName;
        }
    }

    /* The TCP window where the OS code has a target (2 to 5) and its override (4 and 5, over the
     * machine's own window), Media Center in the machine and in each user hive (one had a value). */
    const ULONG code = w32::Machine().osVersionCode;
    // The conditions count as 0 or 1 in the sums below. Code 4 gives 3 + 1 + 1 = 5 new values and
    // 2 + 1 = 3 originals; code 2 gives 4 and 2; a code outside 2 to 5 gives 3 and 2.
    const size_t tcp = code >= 2 && code <= 5, override = code >= 4 && code <= 5;
    EXPECT_EQ(s.NewValueRecords().size(), 3 + tcp + override);
    for (const ntm::reg::Value &record : s.NewValueRecords()) {
        // A record's name is the key path and the value name joined by a backslash, so the last
        // backslash divides them: "...\\Parameters\\TcpWindowSize" gives the key "...\\Parameters"
        // and the name "TcpWindowSize".
        std::u16string key = record.name.substr(0, record.name.rfind(u'\\'));
        std::u16string name = record.name.substr(record.name.rfind(u'\\') + 1);
        std::optional<ntm::reg::Value> live = ntm::reg::GetValue(key, name);
        // Fatal, because the next lines dereference the optional. Type and raw data are both
        // compared, so the same number stored under another type fails.
        ASSERT_TRUE(live.has_value()) << ntm::Narrow(record.name);
        EXPECT_EQ(live->type, record.type) << ntm::Narrow(record.name);
        EXPECT_EQ(live->data, record.data) << ntm::Narrow(record.name);
    }
    EXPECT_EQ(s.OriginalValueRecords().size(), 2 + override);

    // Unplugging unloads the driver but leaves the device's registry keys. That is the state in
    // which the uninstaller finds the machine in the rows that do not keep the handset.
    s.Unplug();
    EXPECT_EQ(ntm::FindDriver(installedsystem::kBusService), nullptr);
    EXPECT_TRUE(ntm::reg::KeyExists(bus.driverKey));
}

INSTANTIATE_TEST_SUITE_P(Uninstaller, InstallationTest, ::testing::Values("winxp", "win2000", "win7", "win98se", "winme"));

/* ---- The table ---- */

struct Outcome {
    // What one run produced, handed to the row's check. The restart report and the difference stay
    // empty in rows with nothingRemoved, since those never go through RestartAndCompare.
    w32::RunResult run;
    w32::RestartReport restart;
    Strings difference;
    size_t restartsBefore = 0;   // RestartLog entries before the run
};

// One row of the table. The defaults describe the plain case: product descriptor, handset
// unplugged, exit code 2, no boxes, no restart and nothing kept beyond the usual. A row sets only
// what differs from that.
struct Scenario {
    const char *name = "";
    std::string profile;
    std::string switches;
    // Chooses the program for both the installation and the run, which have to agree, and adds
    // TestDescriptorLeaves to the expected difference.
    bool testDescriptor = false;   // the test descriptor: no connected-device check
    bool keepHandset = false;
    std::vector<Action> actions;
    int exitCode = 2;
    std::vector<Box> boxes;
    /* The restart records of the run: "SetupPromptReboot", "ExitWindowsEx", or none. */
    Strings restarts;
    // Not looked at when nothingRemoved is set, because the run is then compared with the snapshot
    // taken just before it.
    std::vector<Kept> kept;        // beyond what every removal leaves
    bool nothingRemoved = false;   // the run changes nothing: no restart, no difference from before it
    /* The service the row needs started, or empty. */
    std::string needs;
    /* A copy of the profile, changed. */
    std::function<void(w32::MachineProfile &)> machine;
    /* What the test changes after installing (before the uninstaller). */
    std::function<void(InstalledSystem &)> afterInstall;
    // Runs last, after the simulated restart and the comparison, so it sees the machine as it is
    // then and not as the uninstaller left it on exit.
    std::function<void(InstalledSystem &, const Outcome &)> check;
};

// GoogleTest finds this by argument-dependent lookup when it prints a parameter. Without it a
// failing row would be shown as the raw bytes of the struct.
void PrintTo(const Scenario &s, std::ostream *out) { *out << s.name; }

// The name is kept as a pointer, so it has to be a string literal or something else that lives as
// long as the table. Rows made in a loop may pass "" and set the name before they are added.
Scenario Row(const char *name, const std::string &profile, const std::string &switches)
{
    Scenario s;
    s.name = name;
    s.profile = profile;
    s.switches = switches;
    return s;
}

class ScenarioTest : public InstalledSystemTest, public ::testing::WithParamInterface<Scenario> {};

// Written without the hive, so the same text serves for expected lines, after kHklm, and for
// registry calls, through MachineKey.
const std::string kTcpParameters = "System\\CurrentControlSet\\Services\\Tcpip\\Parameters";
const std::string kUsbFlags = "System\\CurrentControlSet\\Control\\UsbFlags";

/* Every installed device was removed as a phantom (the handset was unplugged). */
void PhantomsRemoved(InstalledSystem &s, const Outcome &)
{
    // An unplugged device is not present, so there is nothing to disable and the removal has to go
    // straight to DIF_REMOVE.
    EXPECT_EQ(ClassInstallerCalls("DIF_PROPERTYCHANGE(DICS_DISABLE)"), Strings{});
    EXPECT_EQ(ClassInstallerCalls("DIF_REMOVE"), InstancePaths(s, " phantom"));
}

/* The handset's devices of the product's interface were disabled through the PnP manager (the bus
 * device first, while present: its children went with it), then every device was removed, and
 * each driver was unloaded before its service key went. */
void DisabledThenRemoved(InstalledSystem &s, const Outcome &)
{
    // Only devices that have an interface are expected to be disabled, in the order they were
    // installed. Devices without one are expected in the removal list alone.
    Strings disabled;
    for (const installedsystem::InstalledDevice &d : s.Devices()) {
        if (!d.interfaces.empty())
            disabled.push_back(ntm::Narrow(d.instancePath));
    }
    Strings calls = ClassInstallerCalls("DIF_PROPERTYCHANGE(DICS_DISABLE)");
    ASSERT_FALSE(calls.empty());
    // Only the first call must be on a present device. Disabling the bus takes its children away,
    // so the later calls may find phantoms, and their state is cut off before the lists are
    // compared.
    EXPECT_EQ(calls.front(), ntm::Narrow(s.Devices().front().instancePath) + " present");
    for (std::string &call : calls)
        call = call.substr(0, call.rfind(' '));
    EXPECT_EQ(calls, disabled);
    // Although the handset is still plugged in, each device is a phantom by the time it is
    // removed, because the disabling has already taken it down.
    EXPECT_EQ(ClassInstallerCalls("DIF_REMOVE"), InstancePaths(s, " phantom"));
    const std::u16string bus = s.Devices().front().instancePath;
    // A remove counts only after a query-remove for the same device. An orderly removal asks
    // first, whereas a device that is pulled out gets no query, so this tells the two apart.
    bool queried = false, removed = false;
    for (const ntm::pnp::IrpRecord &r : ntm::pnp::IrpLog()) {
        if (r.instancePath != bus)
            continue;
        queried = queried || r.name == "QUERY_REMOVE_DEVICE";
        removed = removed || (queried && r.name == "REMOVE_DEVICE");
    }
    EXPECT_TRUE(removed) << "the bus device was not taken down by the PnP manager";
    EXPECT_EQ(s.LoadedWithoutKey(), Strings{});
    EXPECT_EQ(ntm::FindDriver(installedsystem::kBusService), nullptr);
}

/* No device was removed: a disable failed. */
void NoDeviceRemoved(InstalledSystem &s, const Outcome &)
{
    // The list must be empty for all devices, not just the one whose disable failed. The bus node
    // and its device key are then looked up to show that they are still there.
    EXPECT_EQ(ClassInstallerCalls("DIF_REMOVE"), Strings{});
    auto bus = ntm::pnp::FindNode(s.Devices().front().instancePath);
    ASSERT_TRUE(bus.has_value());
    EXPECT_TRUE(ntm::reg::KeyExists(s.Devices().front().deviceKey));
}

std::vector<Kept> InstallFolder()
{
    return {{Kept::Tree, "+ C:\\Program Files\\zo", "the installation folder (-leave_source)"}};
}

const std::vector<Scenario> &Scenarios()
{
    // Built on the first call and kept until the program ends, so the lambdas stored in the rows
    // must not hold references to locals of this builder.
    static const std::vector<Scenario> rows = [] {
        std::vector<Scenario> r;
        auto add = [&](Scenario s) { r.push_back(std::move(s)); };
        {
            Scenario s = Row("XpQuiet", "winxp", "-quiet");
            s.check = PhantomsRemoved;
            add(s);
        }
        for (const char *profile : {"win2000", "vista"}) {
            Scenario s = Row(std::string(profile) == "vista" ? "VistaQuiet" : "TwoThousandQuiet", profile, "-quiet");
            s.check = PhantomsRemoved;
            add(s);
        }
        {
            // Without -quiet the user presses Uninstall and answers the success box, and the
            // restart prompt follows. The quiet rows also end with 2 but expect neither box nor
            // prompt.
            Scenario s = Row("XpAsksAndPromptsForTheRestart", "winxp", "");
            s.actions = {PressUninstall, AnswerOk};
            s.boxes = {SuccessBox()};
            s.restarts = {"SetupPromptReboot"};
            add(s);
        }
        {
            // -msi_mode turns the 2 of the plain quiet row into 0; the difference from the clean
            // machine must be the same.
            Scenario s = Row("XpMsiModeNeitherPromptsNorAsksForARestart", "winxp", "-quiet -msi_mode");
            s.exitCode = 0;
            add(s);
        }
        {
            // The success box still appears and the code is still 2. Only the restart prompt is
            // dropped and the folder stays.
            Scenario s = Row("XpLeaveSourceKeepsTheFolderAndDoesNotPrompt", "winxp", "-leave_source");
            s.actions = {PressUninstall, AnswerOk};
            s.boxes = {SuccessBox()};
            s.kept = InstallFolder();
            add(s);
        }
        {
            // -force_rebootprompt brings the prompt back although -leave_source and -quiet would
            // each do without it. No box comes with it.
            Scenario s = Row("XpForceRebootPromptWithLeaveSource", "winxp", "-leave_source -force_rebootprompt -quiet");
            s.restarts = {"SetupPromptReboot"};
            s.kept = InstallFolder();
            add(s);
        }
        for (const char *profile : {"winxp", "win98se", "winme"}) {
            Scenario s = Row("", profile, "-quiet -force_rebooting");
            s.name = std::string(profile) == "winxp" ? "XpForceRebooting" : std::string(profile) == "winme" ? "MeForceRebooting" : "NinetyEightForceRebooting";
            s.restarts = {"ExitWindowsEx"};
            /* Done on XP only with the shutdown privilege enabled first (9x has none). */
            s.check = [](InstalledSystem &, const Outcome &) {
                const w32::RestartRecord &r = w32::RestartLog().back();
                EXPECT_TRUE(r.done) << "refused with " << r.error;
                // Compared for equality, so a further flag would fail as well: 2 | 4 = 6.
                EXPECT_EQ(r.flags, (UINT)(EWX_REBOOT | EWX_FORCE));
            };
            add(s);
        }
        {
            // Both entries end in the middle of a name, so that one entry covers all the stored
            // INFs whatever their numbers and one covers all the driver files.
            Scenario s = Row("XpRemovePnfsOnlyKeepsTheInfsAndDriverFiles", "winxp", "-quiet -removepnfsonly");
            s.kept = {{Kept::Tree, "+ C:\\WINDOWS\\inf\\oem", "the stored INFs"},
                      {Kept::Tree, "+ C:\\WINDOWS\\system32\\drivers\\qm71", "the driver files"}};
            add(s);
        }
        {
            Scenario s = Row("SevenUninstallsTheOemInfs", "win7", "-quiet");
            s.check = [](InstalledSystem &s, const Outcome &) {
                for (const std::string &stored : s.Setup().storedInfs)
                    EXPECT_FALSE(w32::FileExists(stored)) << stored;
            };
            add(s);
        }
        {
            // Same switches as the row above with the export taken from the profile, so the stored
            // INFs that row requires to be gone are expected to stay.
            Scenario s = Row("SevenWithoutSetupUninstallOemInfLeavesTheOemInfs", "win7", "-quiet");
            s.machine = [](w32::MachineProfile &p) { p.exportsSetupUninstallOEMInf = false; };
            s.kept = {{Kept::Tree, "+ C:\\Windows\\inf\\oem", "the stored INFs and their .pnf files"}};
            add(s);
        }
        {
            // Files directly in the installation folder go, while the driver in i386 stays. That
            // file keeps its folder and all the parents from being empty, hence the whole tree in
            // the kept list.
            Scenario s = Row("XpPrefixOnlyTakesOnlyTheProductsFiles", "winxp", "-quiet -prefix_only");
            s.kept = {{Kept::Tree, "+ C:\\Program Files\\zo", "the architecture folder (not emptied), so its parents"}};
            s.check = [](InstalledSystem &s, const Outcome &) {
                EXPECT_FALSE(w32::FileExists(s.Setup().installFolder + "\\qm71bus.inf"));
                EXPECT_FALSE(w32::FileExists(s.Setup().installFolder + "\\Setup.exe"));
                EXPECT_TRUE(w32::FileExists(s.Setup().installFolder + "\\i386\\qm71bus.sys"));
            };
            add(s);
        }
        {
            // Keeping the service keys also changes the exit code from 2 to 0.
            Scenario s = Row("XpLeaveServiceRegistryKey", "winxp", "-quiet -leaveserviceregistrykey");
            s.exitCode = 0;
            s.kept = {{Kept::Tree, kHklm + "System\\CurrentControlSet\\Services\\qm71", "the service keys"}};
            add(s);
        }
        {
            // The entry ends after the value's name and before its "=", so it holds whatever data
            // the value has.
            Scenario s = Row("XpLeaveIgnoreHwSerNum", "winxp", "-quiet -leave_ignorehwsernum");
            s.kept = {{Kept::Tree, kHklm + kUsbFlags + "] \"IgnoreHWSerNum4D710701\"", "the IgnoreHWSerNum value"}};
            add(s);
        }
        {
            Scenario s = Row("NinetyEightRebuildsTheDriverDatabaseAndRemovesFoldersByRevdir", "win98se", "-quiet");
            s.check = [](InstalledSystem &, const Outcome &o) {
                Strings actions = o.restart.actions;
                EXPECT_NE(std::find(actions.begin(), actions.end(), "the driver database was made again"), actions.end());
                // rfind with position 0 finds the text only at the start, and the comparison adds
                // 1 or 0. Two such RunOnce entries are expected, and the whole list is printed if
                // the count differs.
                size_t revdirs = 0;
                for (const std::string &a : actions)
                    revdirs += a.rfind("RunOnce REVDIR", 0) == 0;
                EXPECT_EQ(revdirs, 2u) << ::testing::PrintToString(actions);
            };
            add(s);
        }
        // Both systems get the same storage instance. On 98 it stays whole, so a Tree entry covers
        // it. On Me only the enumerator key may stay: the Exact entry ends in "]", so anything
        // left beneath that key would fail as unnamed.
        for (const char *profile : {"win98se", "winme"}) {
            Scenario s = Row(std::string(profile) == "winme" ? "MeRemovesUsbStorageInstances" : "NinetyEightLeavesUsbStorageInstances",
                       profile, "-quiet");
            s.afterInstall = [](InstalledSystem &) {
                std::u16string key = MachineKey(u"Enum\\USBSTOR\\DISK&VEN_ZO\\1");
                ntm::reg::SetString(key, u"HardwareId", u"USBSTOR\\DiskQM71CR");
            };
            if (std::string(profile) == "win98se")
                s.kept = {{Kept::Tree, kHklm + "Enum\\USBSTOR", "the storage instance, collected on Me only"}};
            else
                s.kept = {{Kept::Exact, kHklm + "Enum\\USBSTOR]", "the enumerator key the test made"}};
            add(s);
        }
        {
            // The refusal has its own exit code, 15. The switches are those of the ordinary quiet
            // row, so the 64-bit system alone makes the difference.
            Scenario s = Row("SixtyFourBitSevenChangesNothing", "win7-x64", "-quiet");
            s.exitCode = 15;
            s.nothingRemoved = true;
            add(s);
        }
        {
            Scenario s = Row("PresentHandsetStopsTheProduct", "winxp", "-quiet");
            s.keepHandset = true;
            s.exitCode = 14;
            s.nothingRemoved = true;
            add(s);
        }
        {
            // AnswerOk is the only action, with no PressUninstall before it: the run ends at the
            // failure box before the user is asked to start.
            Scenario s = Row("PresentHandsetStopsTheProductWithItsBox", "win7", "");
            s.keepHandset = true;
            s.exitCode = 14;
            s.actions = {AnswerOk};
            s.boxes = {FailureBox(14, kDeviceConnectedText)};
            s.nothingRemoved = true;
            add(s);
        }
        // The test descriptor has no check for a connected device, which is what lets these rows
        // reach the removal with the handset present. With the product's descriptor the same
        // machine ends with 14.
        for (const char *profile : {"winxp", "win7", "win2000", "vista"}) {
            Scenario s = Row("", profile, "-quiet");
            s.name = std::string(profile) == "winxp" ? "XpPresentHandsetIsDisabledThenRemoved"
                     : std::string(profile) == "win7" ? "SevenPresentHandsetIsDisabledThenRemoved"
                     : std::string(profile) == "vista" ? "VistaPresentHandsetIsDisabledThenRemoved"
                                                       : "TwoThousandPresentHandsetIsDisabledThenRemoved";
            s.testDescriptor = true;
            s.keepHandset = true;
            s.check = DisabledThenRemoved;
            add(s);
        }
        {
            Scenario s = Row("PresentHandsetMsiMode", "winxp", "-quiet -msi_mode");
            s.testDescriptor = true;
            s.keepHandset = true;
            s.exitCode = 0;
            s.check = DisabledThenRemoved;
            add(s);
        }
        for (const char *switches : {"-quiet", "-quiet -msi_mode"}) {
            Scenario s = Row(std::string(switches) == "-quiet" ? "AFailedDisableRemovesNoDevice" : "AFailedDisableRemovesNoDeviceMsiMode",
                       "winxp", switches);
            s.testDescriptor = true;
            s.keepHandset = true;
            // The failure code wins over -msi_mode, which would turn a successful run's 2 into 0.
            s.exitCode = 14;
            // The failure is set after installing, so that it hits the uninstaller's calls and not
            // the installation's. In the kept list, "- [HKEY_" covers the clean machine's values
            // that are missing because the product's values still stand in their place.
            s.afterInstall = [](InstalledSystem &) { w32::FailCall("SetupDiCallClassInstaller", 1, ERROR_ACCESS_DENIED); };
            /* The rest of the removal went on: only the devices and what they hold stay. */
            s.kept = {{Kept::Tree, kHklm + "System\\CurrentControlSet\\Enum\\USB", "the devices"},
                      {Kept::Tree, kHklm + "System\\CurrentControlSet\\Control\\Class\\", "their driver keys"},
                      {Kept::Tree, kHklm + "System\\CurrentControlSet\\Control\\DeviceClasses\\", "their interfaces"},
                      {Kept::Tree, kHklm + "System\\CurrentControlSet\\Services\\qm71", "the service keys"},
                      {Kept::Tree, kHklm + "System\\CurrentControlSet\\Services\\Tcpip", "the host values"},
                      {Kept::Tree, kHklm + "Software\\Microsoft\\Windows\\CurrentVersion\\Media Center", "the host values"},
                      {Kept::Tree, "+ [HKEY_USERS\\", "the host values"},
                      {Kept::Tree, "- [HKEY_", "the host values' originals"}};
            s.check = NoDeviceRemoved;
            add(s);
        }
        {
            Scenario s = Row("HostValuesTheUserChangedStay", "winxp", "-quiet");
            // These values differ from what the product recorded, so the removal must not restore
            // the originals over them. 4096 is 0x1000 and 8192 is 0x2000. The window gives two
            // lines, the original 0x4470 missing and 0x1000 added; the maximum gives only an added
            // line, since the clean machine has no such value.
            s.afterInstall = [](InstalledSystem &) {
                ntm::reg::SetDword(MachineKey(ntm::U16(kTcpParameters.c_str())), u"TcpWindowSize", 4096);
                ntm::reg::SetDword(MachineKey(ntm::U16(kTcpParameters.c_str())), u"GlobalMaxTcpWindowSize", 8192);
            };
            s.kept = {{Kept::Exact, "- [HKEY_LOCAL_MACHINE\\" + kTcpParameters + "] \"TcpWindowSize\"=dword:00004470",
                       "the user's window"},
                      {Kept::Exact, kHklm + kTcpParameters + "] \"TcpWindowSize\"=dword:00001000", "the user's window"},
                      {Kept::Exact, kHklm + kTcpParameters + "] \"GlobalMaxTcpWindowSize\"=dword:00002000",
                       "the user's maximum window"}};
            add(s);
        }
        {
            Scenario s = Row("XpModemPortIsNamedOpenedAndRemoved", "winxp", "-quiet");
            s.needs = installedsystem::kModemService;
            s.testDescriptor = true;
            s.keepHandset = true;
            s.check = [](InstalledSystem &s, const Outcome &o) {
                const installedsystem::InstalledDevice *modem = s.DeviceOf(installedsystem::kModemService);
                ASSERT_NE(modem, nullptr);
                EXPECT_EQ(modem->portName, "COM3");
                EXPECT_TRUE(modem->opened);
                // Having an interface puts the modem on the list of devices that
                // DisabledThenRemoved expects to be disabled, so this makes sure the port itself
                // is covered there.
                EXPECT_FALSE(modem->interfaces.empty());
                DisabledThenRemoved(s, o);
            };
            add(s);
        }
        // The handset is unplugged in these rows, so the name and the opening were recorded while
        // it was still connected, and the removal is then checked on phantoms.
        for (const char *service : {installedsystem::kObexService, installedsystem::kDiagService}) {
            Scenario s = Row(std::string(service) == installedsystem::kObexService ? "XpObexPortIsNamedOpenedAndRemoved"
                                                                             : "XpDiagnosticPortIsNamedOpenedAndRemoved",
                       "winxp", "-quiet");
            s.needs = service;
            // Captures service by value: the check runs long after the loop has ended, when a
            // reference to the loop variable would dangle.
            s.check = [service](InstalledSystem &s, const Outcome &o) {
                const installedsystem::InstalledDevice *port = s.DeviceOf(service);
                ASSERT_NE(port, nullptr);
                EXPECT_FALSE(port->portName.empty());
                EXPECT_TRUE(port->opened);
                PhantomsRemoved(s, o);
            };
            add(s);
        }
        return r;
    }();
    return rows;
}

TEST_P(ScenarioTest, EndsWithItsCodeBoxesAndDifference)
{
    const Scenario &row = GetParam();
    // A copy, so that a row's change to the machine does not reach other rows with the same
    // profile. It has to be made before Install, which puts the machine into use.
    w32::MachineProfile profile = w32::Profile(row.profile);
    if (row.machine)
        row.machine(profile);
    InstallOptions options;
    options.keepHandset = row.keepHandset;
    options.setup.uninstallerProgram = row.testDescriptor ? kTestProgram : kProgram;
    InstalledSystem &s = Install(profile, options);
    // Asked only after the installation, because the installed system is what knows which driver
    // builds are missing. The text it returns is the reason shown for the skip.
    if (!row.needs.empty() && !s.MissingBuild(row.needs).empty())
        GTEST_SKIP() << s.MissingBuild(row.needs);
    // Runs before the snapshot, so the test's own changes do not count against a nothingRemoved
    // row. Other rows are compared with the clean machine, where such changes do show and must be
    // named in the row's kept list.
    if (row.afterInstall)
        row.afterInstall(s);
    w32::MachineSnapshot before = w32::TakeSnapshot();

    Outcome o;
    // The logs may already hold entries from the installation, so their lengths are noted here and
    // only what the run adds is compared.
    o.restartsBefore = w32::RestartLog().size();
    size_t boxesBefore = w32::MessageBoxes().size();
    o.run = Run(row.switches, row.actions, w32::TokenOptions(), row.testDescriptor ? kTestProgram : kProgram,
                s.Setup().uninstallerPath);
    EXPECT_EQ(o.run.exitCode, row.exitCode);
    std::vector<Box> boxes = Boxes();
    EXPECT_EQ(std::vector<Box>(boxes.begin() + boxesBefore, boxes.end()), row.boxes);
    Strings restarts;
    for (size_t i = o.restartsBefore; i < w32::RestartLog().size(); i++)
        restarts.push_back(w32::RestartLog()[i].routine);
    EXPECT_EQ(restarts, row.restarts);
    if (row.nothingRemoved) {
        EXPECT_EQ(w32::Difference(before, w32::TakeSnapshot()), Strings{});
    } else {
        // The restart comes first, so that work the uninstaller put off until then, such as the
        // RunOnce folder removals on 98, is done and does not count as left behind.
        o.difference = s.RestartAndCompare(&o.restart);
        // The expected list is the sum of what every removal leaves, what the test descriptor
        // leaves and what the row names. An entry true of one row only belongs in that row, or it
        // fails as unused in the others.
        std::vector<Kept> kept = qm71setup::RemovalLeaves();
        if (row.testDescriptor) {
            std::vector<Kept> more = TestDescriptorLeaves(s);
            kept.insert(kept.end(), more.begin(), more.end());
        }
        kept.insert(kept.end(), row.kept.begin(), row.kept.end());
        ExpectOnlyKept(o.difference, kept);
    }
    if (row.check)
        row.check(s, o);
}

// GoogleTest takes these as test names, so they have to be unique, not empty, and made of letters,
// digits and underscores; otherwise the program stops before any test runs.
INSTANTIATE_TEST_SUITE_P(Uninstaller, ScenarioTest, ::testing::ValuesIn(Scenarios()),
                         [](const ::testing::TestParamInfo<Scenario> &info) { return std::string(info.param.name); });

}  // namespace
}  // namespace uninstalltest
