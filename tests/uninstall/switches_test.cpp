/* The command line's switches as one table: prefixes in any letter case, switches written
 * together, stray words, a '-' inside a value, the system names of -ensure_win; and a second parse
 * that only adds flags. */
#include <gtest/gtest.h>

#include "uninstall.h"

#include <cstring>
#include <set>
#include <string>

namespace {

// Each row parses its text into a zeroed context that holds only osCode, then compares the return
// value and the whole set of flags. The comparison is for equality, so a flag too many fails the
// row just as a missing one does.
struct SwitchCase {
    const char *name;
    const char *text;
    OsCode osCode;
    int result;
    std::set<std::string> flags;   // the switch texts whose flags end up set
};

// Rows that fail with kExitBadSwitch also pin down what the parse had done by then: "-quiet -foo
// -msi_mode" expects only -quiet, so switches before the bad word keep their effect and those
// after it are not read. The first column becomes part of a gtest name, so it must be unique and
// hold only letters and digits.
const SwitchCase kCases[] = {
    {"Empty", "", kOsWindowsXp, 0, {}},
    {"Quiet", "-quiet", kOsWindowsXp, 0, {"-quiet"}},
    {"AnyLetterCase", "-QuIeT", kOsWindowsXp, 0, {"-quiet"}},
    {"ALongerWordCountsAsItsPrefix", "-quietly", kOsWindowsXp, 0, {"-quiet"}},
    {"WrittenTogether", "-quiet-msi_mode-leave_source", kOsWindowsXp, 0, {"-quiet", "-msi_mode", "-leave_source"}},
    {"StrayWordsAreSkipped", "now -quiet please -msi_mode", kOsWindowsXp, 0, {"-quiet", "-msi_mode"}},
    {"TabsAndBlanks", "\t-quiet \t -removepnfsonly", kOsWindowsXp, 0, {"-quiet", "-removepnfsonly"}},
    {"UnknownSwitch", "-foo", kOsWindowsXp, kExitBadSwitch, {}},
    {"UnknownAfterAKnownOne", "-quiet -foo -msi_mode", kOsWindowsXp, kExitBadSwitch, {"-quiet"}},
    {"DashInsideAValue", "-prefix_only my-files", kOsWindowsXp, kExitBadSwitch, {"-prefix_only"}},
    {"LoneDash", "-quiet -", kOsWindowsXp, kExitBadSwitch, {"-quiet"}},
    {"RebootPromptIsNotRebooting", "-force_rebootprompt", kOsWindowsXp, 0, {"-force_rebootprompt"}},
    {"RebootingIsNotRebootPrompt", "-force_rebooting", kOsWindowsXp, 0, {"-force_rebooting"}},
    {"BeforeRebootingWithItsCancel", "-before_rebooting -ignore_before_reboot_cmd", kOsWindowsXp, 0,
     {"-before_rebooting", "-ignore_before_reboot_cmd"}},
    {"ShowErrorAloneIsCleared", "-show_error", kOsWindowsXp, 0, {}},
    {"ShowErrorWithQuietStays", "-show_error -quiet", kOsWindowsXp, 0, {"-show_error", "-quiet"}},
    {"ShowErrorStaysWhenTheParseFails", "-show_error -foo", kOsWindowsXp, kExitBadSwitch, {"-show_error"}},
    {"EnsureWinOfThisSystem", "-ensure_winxp", kOsWindowsXp, 0, {}},
    {"EnsureWinOfAnotherSystem", "-ensure_winxp", kOsWindows7, kExitOsMismatch, {}},
    {"EnsureWinVer5OnVista", "-ensure_winver5", kOsVista, 0, {}},
    {"EnsureWinVer5On98", "-ensure_winver5", kOsWindows98, kExitOsMismatch, {}},
    {"EnsureWin10IsNoName", "-ensure_win10", kOsWindows7, kExitOsMismatch, {}},
    {"EnsureWin98IsNot98Se", "-ensure_win98", kOsWindows98Se, kExitOsMismatch, {}},
    {"EnsureWin98SeOn98Se", "-ensure_win98se", kOsWindows98Se, 0, {}},
    {"EnsureWin98VersOn98", "-ensure_win98vers", kOsWindows98, 0, {}},
    {"EnsureWinVer4OnMe", "-ensure_winver4", kOsWindowsMe, 0, {}},
    {"EnsureWin7OnItanium", "-ENSURE_WIN7", kOsWindows7 + 2, 0, {}},
    {"EnsureWinVistaOnX64", "-ensure_winvista", kOsVista + 1, 0, {}},
    {"EnsureWinServer2003", "-ensure_winserv2003", kOsServer2003, 0, {}},
    {"EnsureWin2k", "-ensure_win2k", kOsWindows2000, 0, {}},
    {"TheSearchGoesOnAfterTheName", "-ensure_winxp-quiet", kOsWindowsXp, 0, {"-quiet"}},
    {"TextAfterTheNameIsSkipped", "-ensure_winxpfoo -quiet", kOsWindowsXp, 0, {"-quiet"}},
    {"EnsureWinStopsAtOnce", "-ensure_win7 -quiet", kOsWindowsXp, kExitOsMismatch, {}},
    {"EnsureWithoutWin", "-ensure_xp", kOsWindowsXp, kExitBadSwitch, {}},
};

// Turns the context's flag members back into switch texts by following each entry's member
// pointer. If two entries shared one flag, both texts would come out, and the equality checks of
// the callers would notice it.
std::set<std::string> FlagsSet(const UninstallContext &c)
{
    std::set<std::string> out;
    // Entries without a flag must be skipped before c.*(entry.flag), because a null member pointer
    // cannot be applied.
    for (const SwitchEntry &entry : SwitchTable)
        if (entry.flag != nullptr && c.*(entry.flag))
            out.insert(entry.text);
    return out;
}

// gtest finds this by argument-dependent lookup, so it has to stay in the namespace of SwitchCase;
// failures then show the row's name.
void PrintTo(const SwitchCase &c, std::ostream *os) { *os << c.name; }

class SwitchTest : public ::testing::TestWithParam<SwitchCase> {};

TEST_P(SwitchTest, Parse)
{
    const SwitchCase &c = GetParam();
    UninstallContext context;
    // Leftover stack bytes would read as flags already set. The system code has to be stored after
    // this, or it would be wiped.
    memset(&context, 0, sizeof context);
    context.osCode = c.osCode;
    // A non-fatal check, so that the flags are compared even when the exit code is wrong.
    EXPECT_EQ(ParseSwitches(c.text, &context), c.result);
    EXPECT_EQ(FlagsSet(context), c.flags);
}

INSTANTIATE_TEST_SUITE_P(Uninstaller, SwitchTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<SwitchCase> &info) { return std::string(info.param.name); });

/* Every switch of the table sets its own flag and no other. */
TEST(SwitchTableTest, EverySwitchSetsItsFlag)
{
    // Walking the table itself means that a switch added there is covered without a change here.
    for (const SwitchEntry &entry : SwitchTable) {
        if (entry.flag == nullptr)
            continue;
        bool showError = std::string(entry.text) == "-show_error";
        UninstallContext context;
        memset(&context, 0, sizeof context);
        context.quiet = showError;   // -show_error stays only with -quiet
        EXPECT_EQ(ParseSwitches(entry.text, &context), 0) << entry.text;
        // The entry's own text is the only one expected, apart from the -quiet set beforehand for
        // -show_error.
        std::set<std::string> expected{entry.text};
        if (showError)
            expected.insert("-quiet");
        EXPECT_EQ(FlagsSet(context), expected) << entry.text;
    }
}

/* The product key's switches are parsed into the same context: flags are added, never cleared. */
TEST(SwitchTableTest, ASecondParseOnlyAdds)
{
    UninstallContext context;
    memset(&context, 0, sizeof context);
    context.osCode = kOsWindowsXp;
    ASSERT_EQ(ParseSwitches("-quiet -show_error", &context), 0);
    // This text has no -quiet, yet -show_error must survive: the rule that clears it has to look
    // at the quiet flag left in the context by the first parse, not only at the switches of the
    // current text.
    ASSERT_EQ(ParseSwitches("-msi_mode", &context), 0);
    EXPECT_EQ(FlagsSet(context), (std::set<std::string>{"-quiet", "-show_error", "-msi_mode"}));
    // A failing parse must not undo earlier ones either, so the same three flags are expected
    // afterwards.
    EXPECT_EQ(ParseSwitches("-foo", &context), kExitBadSwitch);
    EXPECT_EQ(FlagsSet(context), (std::set<std::string>{"-quiet", "-show_error", "-msi_mode"}));
}

/* MatchOsName returns the position after the first name the text begins with. */
TEST(SwitchTableTest, MatchOsNameTakesTheFirstNameThatFits)
{
    // Neither 0 nor 1, so the first check of accepted proves that the call wrote it.
    int accepted = -1;
    const char *text = "win98seRest";
    // "win98" also begins this text and would give text + 5. Getting text + 7 shows that the
    // longer "win98se" is tried before it.
    EXPECT_EQ(MatchOsName(text, kOsWindows98Se, &accepted), text + 7);
    EXPECT_EQ(accepted, 1);
    text = "Win98versX";
    // "Win98vers" is nine characters long, matches in any letter case, and takes in 98 SE as well.
    EXPECT_EQ(MatchOsName(text, kOsWindows98Se, &accepted), text + 9);
    EXPECT_EQ(accepted, 1);
    text = "win98 ";
    // A known name of another system: the position still moves past its five characters, while
    // accepted becomes 0.
    EXPECT_EQ(MatchOsName(text, kOsWindows98Se, &accepted), text + 5);
    EXPECT_EQ(accepted, 0);
    text = "win10";
    // The unchanged pointer is how the caller learns that no name fitted; accepted is 0 here as
    // well, so only the position tells this from a name of another system.
    EXPECT_EQ(MatchOsName(text, kOsWindows7, &accepted), text);
    EXPECT_EQ(accepted, 0);
    text = "";
    EXPECT_EQ(MatchOsName(text, kOsWindows7, &accepted), text);
    EXPECT_EQ(accepted, 0);
}

}  // namespace
