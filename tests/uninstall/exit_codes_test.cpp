/* The uninstaller's gates in their order, as a user meets them: one run per case on a machine
 * profile, with a token and a command line, the user's answers, and the exit code and every box
 * that was shown. */
#include "uninstall_fixture.h"

using namespace uninstalltest;

namespace {

enum class Setup {
    None,
    MutexHeld,        // another process holds the product's mutex
    MutexFails,       // the mutex cannot be created
    DeviceConnected,  // a present device has the product's interface
    NotInstalled,     // no driver of the product is installed
};

struct GateCase {
    std::string name;
    std::string profile;
    std::string arguments;
    int code;
    std::vector<Box> boxes;
    std::vector<Action> actions;
    w32::TokenKind token;
    std::string program;
    Setup setup;
};

GateCase Case(const std::string &name, const std::string &profile, const std::string &arguments, int code,
              const std::vector<Box> &boxes, const std::vector<Action> &actions = {},
              w32::TokenKind token = w32::TokenKind::Administrator, const std::string &program = kProgram,
              Setup setup = Setup::None)
{
    return GateCase{name, profile, arguments, code, boxes, actions, token, program, setup};
}

constexpr w32::TokenKind kAdmin = w32::TokenKind::Administrator;
constexpr w32::TokenKind kUser = w32::TokenKind::StandardUser;
constexpr w32::TokenKind kDenyOnly = w32::TokenKind::FilteredAdministrator;

const std::string kOverlongArguments = "-quiet " + std::string(2100, 'x');

const std::vector<GateCase> kCases = {
    /* 4: another run, or no mutex; no box, whatever else holds */
    Case("SecondRunEndsWithNoBox", "win7", "", 4, {}, {}, kAdmin, kProgram, Setup::MutexHeld),
    Case("MutexThatCannotBeCreatedEndsWithNoBox", "win7", "-foo", 4, {}, {}, kAdmin, kProgram, Setup::MutexFails),
    Case("SecondRunIsNotTurnedIntoWow64", "win7-x64", "", 4, {}, {}, kAdmin, kProgram, Setup::MutexHeld),
    /* 9: before the switches are parsed, so -quiet -ignore_all_error change nothing */
    Case("Windows8ReportsVersion6Point2", "win8", "-quiet -ignore_all_error", 9, {FailureBox(9)}, {AnswerOk}),
    Case("Windows95", "win95", "-quiet -ignore_all_error", 9, {FailureBox(9)}, {AnswerOk}),
    Case("Windows95Osr2", "win95osr2", "-quiet -ignore_all_error", 9, {FailureBox(9)}, {AnswerOk}),
    Case("WindowsNt4", "winnt4", "-quiet -ignore_all_error", 9, {FailureBox(9)}, {AnswerOk}),
    Case("LaterNt", "nt7", "-quiet -ignore_all_error", 9, {FailureBox(9)}, {AnswerOk}),
    /* 8: a word that starts no switch */
    Case("UnknownSwitch", "winxp", "-foo", 8, {FailureBox(8)}, {AnswerOk}),
    Case("UnknownSwitchQuiet", "winxp", "-quiet -foo", 8, {}),
    Case("DashInsideAValue", "winxp", "-quiet -prefix_only my-folder", 8, {}),
    Case("CommandLineOverTheCommandBuffer", "winxp", kOverlongArguments, 8, {FailureBox(8)}, {AnswerOk}),
    /* 10: -ensure_win */
    Case("EnsureWinOfAnotherSystem", "win7", "-ensure_winxp", 10, {FailureBox(10)}, {AnswerOk}),
    Case("EnsureWinOfNoKnownSystem", "win7", "-quiet -show_error -ensure_win10", 10, {FailureBox(10)}, {AnswerOk}),
    Case("EnsureWinMismatchWithItsText", "win7", "-ensure_winxp", 10, {DefaultFailureBox(10, kTestOsMismatchText)},
         {AnswerOk}, kAdmin, kTestProgram),
    Case("EnsureWinOfThisSystemGoesOn", "vista", "-quiet -ensure_winver5", 2, {}),
    /* 13: administrators only, from Windows 2000 on */
    Case("StandardUser", "win7", "-quiet -show_error", 13, {FailureBox(13, kNotAdminText)}, {AnswerOk}, kUser),
    Case("AdministratorsForDenyOnly", "vista", "", 13, {FailureBox(13, kNotAdminText)}, {AnswerOk}, kDenyOnly),
    Case("StandardUserOnXp", "winxp", "", 13, {FailureBox(13, kNotAdminText)}, {AnswerOk}, kUser),
    Case("StandardUserOn98", "win98", "-quiet", 2, {}, {}, kUser),
    Case("IgnoreAllErrorStillShowsTheBox", "win7", "-ignore_all_error", 0, {FailureBox(13, kNotAdminText)},
         {AnswerOk}, kUser),
    /* 14: a connected device, when the product has the text for it */
    Case("DeviceConnected", "win7", "", 14, {FailureBox(14, kDeviceConnectedText)}, {AnswerOk}, kAdmin, kProgram,
         Setup::DeviceConnected),
    Case("DeviceConnectedUncheckedWithoutItsText", "win7", "-quiet", 2, {}, {}, kAdmin, kTestProgram,
         Setup::DeviceConnected),
    /* 3 or 12: the installed-driver check, or without its text the old-driver prompt */
    Case("OldDriverPromptCancelled", "win7", "", 3, {OldDriverBox(), CancelledBox()}, {AnswerCancel, AnswerOk},
         kAdmin, kTestProgram),
    Case("OldDriverPromptAccepted", "win7", "", 2, {OldDriverBox(), SuccessBox()},
         {AnswerOk, PressUninstall, AnswerOk}, kAdmin, kTestProgram),
    Case("NoOldDriverPromptWhenQuiet", "win7", "-quiet", 2, {}, {}, kAdmin, kTestProgram),
    Case("InstalledDriverCheckInsteadOfThePrompt", "win7", "", 2, {SuccessBox()}, {PressUninstall, AnswerOk}),
    Case("DriverNotInstalled", "win7", "", 12, {FailureBox(12, kNotInstalledText)}, {AnswerOk}, kAdmin, kProgram,
         Setup::NotInstalled),
    Case("DriverNotInstalledOn98", "win98se", "-quiet -show_error", 12, {FailureBox(12, kNotInstalledText)},
         {AnswerOk}, kAdmin, kProgram, Setup::NotInstalled),
    /* 15: a 32-bit program on 64-bit Windows, over every result but 4 */
    Case("Wow64OverASwitchError", "win7-x64", "-foo", 15, {FailureBox(15, kWow64Text)}, {AnswerOk}),
    Case("Wow64OverTheAdministratorGate", "vista-x64", "", 15, {FailureBox(15, kWow64Text)}, {AnswerOk}, kUser),
    Case("Wow64OverAnUnsupportedSystem", "win10-x64", "", 15, {FailureBox(15, kWow64Text)}, {AnswerOk}),
    Case("Wow64OnItanium", "win2008r2-ia64", "", 15, {FailureBox(15, kWow64Text)}, {AnswerOk}),
    Case("Wow64OverAConnectedDevice", "winxp-x64", "", 15, {FailureBox(15, kWow64Text)}, {AnswerOk}, kAdmin,
         kProgram, Setup::DeviceConnected),
    Case("Wow64Quiet", "win7-x64", "-quiet", 15, {}),
    Case("Wow64QuietShowError", "win7-x64", "-quiet -show_error", 15, {FailureBox(15, kWow64Text)}, {AnswerOk}),
    /* the dialog; a removal on Windows needs a restart (0 with -msi_mode) */
    Case("Removal", "win7", "", 2, {SuccessBox()}, {PressUninstall, AnswerOk}),
    Case("QuietRemoval", "win7", "-quiet", 2, {}),
    Case("QuietRemovalInMsiMode", "win7", "-quiet -msi_mode", 0, {}),
    Case("CancelInTheDialog", "win7", "", 5, {CancelledBox()}, {PressCancel, AnswerOk}),
    Case("DialogClosed", "win7", "", 5, {CancelledBox()}, {CloseTheDialog, AnswerOk}),
    Case("DialogThatCannotBeCreated", "win7", "", -1, {FailureBox(-1)}, {FailTheDialog, AnswerOk}),
    /* the boxes: success without -quiet; cancelled and failure without -quiet or with -show_error */
    Case("ShowErrorWithoutQuietShowsTheFailure", "winxp", "-show_error -foo", 8, {FailureBox(8)}, {AnswerOk}),
    Case("QuietShowErrorShowsTheFailure", "winxp", "-quiet -show_error -foo", 8, {FailureBox(8)}, {AnswerOk}),
    Case("QuietShowErrorShowsNoSuccess", "winxp", "-quiet -show_error", 2, {}),
    Case("ShowErrorAloneChangesNothing", "winxp", "-show_error", 2, {SuccessBox()}, {PressUninstall, AnswerOk}),
    Case("BuiltInFailureTexts", "winxp", "-foo", 8, {DefaultFailureBox(8)}, {AnswerOk}, kAdmin, kTestProgram),
    /* the extra switches go after the command line: together they must fit the buffer */
    Case("ExtraSwitchesAppended", "winxp", "-quiet " + std::string(2000, 'x'), 2, {}, {}, kAdmin, kTestProgram),
    Case("ExtraSwitchesOverTheBuffer", "winxp", "-quiet " + std::string(2030, 'x'), 8, {DefaultFailureBox(8)},
         {AnswerOk}, kAdmin, kTestProgram),
};

void PrintTo(const GateCase &c, std::ostream *os) { *os << c.name; }

class GateTest : public UninstallTest, public ::testing::WithParamInterface<GateCase> {};

TEST_P(GateTest, ExitCodeAndBoxes)
{
    const GateCase &c = GetParam();
    if (c.profile == "nt7") {
        w32::MachineProfile later = w32::Profile("win7");
        later.majorVersion = 7;
        later.minorVersion = 0;
        UseMachine(later);
    } else {
        UseMachine(c.profile);
    }
    if (c.setup != Setup::NotInstalled)
        MarkDriverInstalled();
    HANDLE otherRun = nullptr;
    switch (c.setup) {
    case Setup::None:
    case Setup::NotInstalled: break;
    case Setup::MutexHeld:
        otherRun = CreateMutexA(nullptr, FALSE, kProductGuid);
        ASSERT_NE(otherRun, nullptr);
        break;
    case Setup::MutexFails: w32::FailCall("CreateMutexA", 1, ERROR_ACCESS_DENIED, u"{17164E14"); break;
    case Setup::DeviceConnected: PlugProductDevice(); break;
    }
    w32::TokenOptions token;
    token.kind = c.token;
    w32::RunResult result = Run(c.arguments, c.actions, token, c.program);
    EXPECT_EQ(result.exitCode, c.code);
    EXPECT_EQ(Boxes(), c.boxes);
    if (otherRun != nullptr)
        CloseHandle(otherRun);
}

INSTANTIATE_TEST_SUITE_P(Uninstaller, GateTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<GateCase> &info) { return info.param.name; });

/* While a run waits in its dialog it holds the product's mutex, so another process that tries to
 * create it finds it there. */
TEST_F(UninstallTest, TheMutexIsHeldWhileTheDialogWaits)
{
    UseMachine("win7");
    MarkDriverInstalled();
    DWORD otherProcessSaw = ERROR_SUCCESS;
    w32::User().Clear();
    w32::User()
        .Inspect([&](HWND) {
            w32::RunProcess(w32::ProcessOptions(), [&] {
                HANDLE m = CreateMutexA(nullptr, FALSE, kProductGuid);
                otherProcessSaw = GetLastError();
                CloseHandle(m);
                return 0;
            });
        })
        .PressButton(1004)
        .AnswerBox(IDOK);
    w32::RunResult run = w32::RunProgram(w32::ProgramRun{kProgram, kModulePath, "", w32::TokenOptions()});
    EXPECT_EQ(run.exitCode, 5);
    EXPECT_TRUE(run.leftOpen.empty());
    EXPECT_TRUE(run.problems.empty());
    EXPECT_EQ(otherProcessSaw, (DWORD)ERROR_ALREADY_EXISTS);
}

}  // namespace
