/* -before_rebooting: the program registers itself to run once after the next start of Windows,
 * quoted so that a path with blanks starts this program and no other, prompts for the restart and
 * stops; a registration that fails is reported as a failure, with no prompt. */
#include "uninstall_fixture.h"

#include "uninstall.h"

#include <ntmodel/registry.h>

using namespace uninstalltest;

namespace {

const std::u16string kRunOnce = MachineKey(u"Software\\Microsoft\\Windows\\CurrentVersion\\RunOnce");
constexpr char16_t kRunOnceValue[] = u"QM71Uninstall.exe";
// The exact data expected in the value: the module path in quotes, then the option that keeps the
// run after the restart from deferring itself again.
const std::string kRegistered = std::string("\"") + kModulePath + "\" -ignore_before_reboot_cmd";

// Counts only the prompting routine; a restart forced through ExitWindowsEx is logged under its
// own name and does not count here.
size_t Prompts()
{
    size_t n = 0;
    for (const w32::RestartRecord &r : w32::RestartLog())
        n += r.routine == "SetupPromptReboot";
    return n;
}

// A missing value reads as "(none)", so one string comparison covers both the data and its
// absence.
std::string RunOnceValue()
{
    std::optional<std::u16string> v = ntm::reg::GetString(kRunOnce, kRunOnceValue);
    return v ? ntm::Narrow(*v) : std::string("(none)");
}

TEST_F(UninstallTest, BeforeRebootingRegistersTheQuotedCommandPromptsAndStops)
{
    UseMachine("win7");
    MarkDriverInstalled();
    // A decoy: Windows tries an unquoted path at each blank, so C:\Program Files\... would find
    // this file first.
    w32::AddFile("C:\\Program.exe");
    // Drops the writes made while setting up the machine, so that the count of one below covers
    // the run alone.
    ntm::reg::ClearWriteLog();
    EXPECT_EQ(Run("-before_rebooting").exitCode, 0);
    EXPECT_TRUE(Boxes().empty());
    EXPECT_TRUE(w32::WindowLog().empty());   // no dialog: nothing removed
    EXPECT_EQ(Prompts(), 1u);
    EXPECT_EQ(RunOnceValue(), kRegistered);
    ASSERT_EQ(ntm::reg::WriteLog().size(), 1u);   // the value is the only change
    EXPECT_EQ(ntm::reg::WriteLog()[0].kind, ntm::reg::WriteKind::SetValue);

    /* The quoted command starts the uninstaller; the path alone would start C:\Program.exe. */
    EXPECT_EQ(w32::ResolveCommandLine(kRegistered), kModulePath);
    EXPECT_EQ(w32::ResolveCommandLine(std::string(kModulePath) + " -ignore_before_reboot_cmd"), "C:\\Program.exe");

    /* At the next start the value goes and its command runs the removal, which needs a restart of
     * its own. */
    w32::User().PressButton(1003).AnswerBox(IDOK);
    // The button press and the answer are queued beforehand, because the registered command runs
    // inside this call and takes them from the queue.
    w32::RestartReport restart = w32::Restart();
    EXPECT_EQ(RunOnceValue(), "(none)");
    ASSERT_EQ(restart.runs.size(), 1u);
    const w32::RunResult &next = restart.runs[0];
    EXPECT_EQ(next.modulePath, kModulePath);
    // Code 2 here goes with a removal that wants a restart, while the deferring run above ended
    // with 0 and removed nothing.
    EXPECT_EQ(next.exitCode, 2);
    EXPECT_TRUE(next.problems.empty());
    EXPECT_TRUE(next.leftOpen.empty());
    EXPECT_EQ(Boxes(), std::vector<Box>{SuccessBox()});
    // The log spans the restart: one prompt from the deferring run and one from the removal.
    EXPECT_EQ(Prompts(), 2u);
}

TEST_F(UninstallTest, WithIgnoreBeforeRebootCmdTheRunGoesOnToTheGates)
{
    UseMachine("win7");
    MarkDriverInstalled();
    // The second option cancels the first: the removal itself runs and returns 2, nothing is
    // registered, and -quiet suppresses the prompt as well as the boxes.
    EXPECT_EQ(Run("-before_rebooting -ignore_before_reboot_cmd -quiet").exitCode, 2);
    EXPECT_EQ(RunOnceValue(), "(none)");
    EXPECT_EQ(Prompts(), 0u);
    w32::TokenOptions user;
    user.kind = w32::TokenKind::StandardUser;
    // A standard user is stopped with 13, not with the 1 that the table below expects when RunOnce
    // cannot be written, which shows that the registration was skipped and a later check refused
    // the run.
    EXPECT_EQ(Run("-before_rebooting -ignore_before_reboot_cmd", {AnswerOk}, user).exitCode, 13);
}

// One run and its expected outcome. The boxes also set how many answers are queued, and registered
// stands for both the RunOnce value and the single prompt, which come together or not at all.
struct DeferralCase {
    std::string name;
    std::string profile;
    w32::TokenKind token;
    std::string arguments;
    const char *failingRoutine;   // a registry routine made to fail, or null
    std::string modulePath;
    int code;
    std::vector<Box> boxes;
    bool registered;
};

// The path has 17 + 200 + 18 = 235 characters and still fits in MAX_PATH (260). The two quotes and
// the 26 characters of the blank and option bring the command to 263, which does not.
const std::string kLongModulePath = "C:\\Program Files\\" + std::string(200, 'a') + "\\QM71Uninstall.exe";

// Neighbouring rows differ in one respect to isolate its effect. For the same refused write,
// -ignore_all_error changes the code to 0 but keeps the box, -quiet drops the box but keeps code
// 1, and a 64-bit Windows turns the code into 15 with its own text. On Windows 98 a standard user
// can register, as there are no access rights on the registry.
const std::vector<DeferralCase> kDeferralCases = {
    {"AdministratorOnXp", "winxp", w32::TokenKind::Administrator, "-before_rebooting", nullptr, kModulePath, 0, {},
     true},
    {"AnyUserOn98", "win98", w32::TokenKind::StandardUser, "-before_rebooting", nullptr, kModulePath, 0, {}, true},
    {"StandardUserCannotWriteRunOnce", "win7", w32::TokenKind::StandardUser, "-before_rebooting", nullptr,
     kModulePath, 1, {FailureBox(1)}, false},
    {"DenyOnlyAdministratorsCannotWriteRunOnce", "vista", w32::TokenKind::FilteredAdministrator,
     "-before_rebooting", nullptr, kModulePath, 1, {FailureBox(1)}, false},
    {"IgnoreAllErrorMakesIt0", "win7", w32::TokenKind::StandardUser, "-before_rebooting -ignore_all_error", nullptr,
     kModulePath, 0, {FailureBox(1)}, false},
    {"QuietHidesTheFailure", "win7", w32::TokenKind::StandardUser, "-quiet -before_rebooting", nullptr, kModulePath,
     1, {}, false},
    {"FailedWrite", "winxp", w32::TokenKind::Administrator, "-before_rebooting", "RegSetValueExA", kModulePath, 1,
     {FailureBox(1)}, false},
    {"RunOnceKeyThatDoesNotOpen", "winxp", w32::TokenKind::Administrator, "-before_rebooting", "RegOpenKeyExA",
     kModulePath, 1, {FailureBox(1)}, false},
    {"ModulePathTooLongForTheData", "winxp", w32::TokenKind::Administrator, "-before_rebooting", nullptr,
     kLongModulePath, 1, {FailureBox(1)}, false},
    {"FailedWriteUnderWow64", "win7-x64", w32::TokenKind::StandardUser, "-before_rebooting", nullptr, kModulePath,
     15, {FailureBox(15, kWow64Text)}, false},
};

// GoogleTest finds this by name and prints the case's name in a failure instead of its raw bytes.
void PrintTo(const DeferralCase &c, std::ostream *os) { *os << c.name; }

class DeferralTest : public UninstallTest, public ::testing::WithParamInterface<DeferralCase> {};

TEST_P(DeferralTest, RegisteredOrReported)
{
    const DeferralCase &c = GetParam();
    UseMachine(c.profile);
    if (c.failingRoutine != nullptr)
        w32::FailCall(c.failingRoutine, 1, ERROR_ACCESS_DENIED, u"RunOnce");
    w32::TokenOptions token;
    token.kind = c.token;
    // One OK for each expected box; a silent case queues none.
    std::vector<Action> answers(c.boxes.size(), AnswerOk);
    EXPECT_EQ(Run(c.arguments, answers, token, kProgram, c.modulePath).exitCode, c.code);
    EXPECT_EQ(Boxes(), c.boxes);
    EXPECT_EQ(Prompts(), c.registered ? 1u : 0u);
    EXPECT_EQ(ntm::reg::ValueExists(kRunOnce, kRunOnceValue), c.registered);
}

/* A restart without asking enables the shutdown privilege first, so that NT lets it happen. */
TEST_F(UninstallTest, ForceRebootEnablesTheShutdownPrivilegeFirst)
{
    // Windows 98 has no privileges to enable, so the same call must also get through there.
    for (const char *profile : {"win7", "win98"}) {
        UseMachine(profile);
        AsProcess([&] { ForceReboot(GetOsCode()); }, w32::TokenOptions());
    }
    // One record for each profile, as the log is kept when the machine changes.
    ASSERT_EQ(w32::RestartLog().size(), 2u);
    for (const w32::RestartRecord &r : w32::RestartLog()) {
        EXPECT_EQ(r.routine, "ExitWindowsEx");
        EXPECT_EQ(r.flags, (UINT)(EWX_REBOOT | EWX_FORCE));
        // Set only if the restart was let through, which on NT depends on the privilege being
        // enabled.
        EXPECT_TRUE(r.done);
    }
}

// The case name becomes part of the test's name, so it must be unique and hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Uninstaller, DeferralTest, ::testing::ValuesIn(kDeferralCases),
                         [](const ::testing::TestParamInfo<DeferralCase> &info) { return info.param.name; });

}  // namespace
