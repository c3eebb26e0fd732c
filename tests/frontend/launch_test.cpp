/* The end of a run: Agree starts exactly the settings file's command line and does not wait for
 * it, Disagree and the close box start nothing, a missing settings file, section, key or program
 * starts nothing without a word, and the command line is what the profile routine returns. */
#include "frontend_fixture.h"

#include <algorithm>

using namespace frontendtest;

namespace {

constexpr char kCommandLine[] = "C:\\Installer\\Setup\\setup.exe /lang 1041";

class AgreeTest : public FrontEndTest, public ::testing::WithParamInterface<bool> {};

/* By a click (false) or by Enter on Agree (true): the debug string "enter" only for Enter. */
TEST_P(AgreeTest, StartsExactlyTheCommandLineAndEndsWith0)
{
    bool byEnter = GetParam();
    w32::AddFile(kSetupPath);
    w32::AddFile(kSettingsPath, SettingsNaming(kCommandLine));
    if (byEnter)
        w32::User().PressKey(VK_TAB).PressKey(VK_RETURN);
    else
        w32::User().PressButton(kAgree);
    w32::RunResult run = Run();
    EXPECT_EQ(run.exitCode, 0);
    ASSERT_EQ(w32::ProcessStarts().size(), 1u);
    const w32::ProcessStart &start = w32::ProcessStarts()[0];
    EXPECT_FALSE(start.hasApplicationName);
    EXPECT_EQ(start.commandLine, kCommandLine);
    EXPECT_EQ(start.module, kSetupPath);
    EXPECT_FALSE(start.inheritHandles);
    EXPECT_EQ(start.creationFlags, 0u);
    EXPECT_FALSE(start.ownEnvironment);
    EXPECT_FALSE(start.ownCurrentDirectory);
    EXPECT_EQ(start.startupInfoSize, (DWORD)sizeof(STARTUPINFOW));
    EXPECT_TRUE(start.startupInfoZero);
    EXPECT_EQ(start.error, 0u);
    EXPECT_FALSE(start.modelProcess);   // a file the model does not run: recorded as started
    EXPECT_EQ(w32::DebugOutput(), byEnter ? std::vector<std::string>{"enter"} : std::vector<std::string>{});
    EXPECT_EQ(run.leftOpen, LeftOpenWithTheWindow(kSetupPath));   // handles and window go with the process
    EXPECT_TRUE(w32::MessageBoxes().empty());
}

INSTANTIATE_TEST_SUITE_P(FrontEnd, AgreeTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> &info) {
                             return std::string(info.param ? "ByEnter" : "ByAClick");
                         });

/* The setup program runs as a model process (here the front end again, from another folder): it
 * starts only once the front end has ended, which never waited for it. */
TEST_F(FrontEndTest, AgreeDoesNotWaitForTheSetupProgram)
{
    const std::string again = "C:\\Installer\\Setup\\again.exe";
    w32::InstallProgram(again, kProgram);
    w32::AddFile(kSettingsPath, SettingsNaming(again + " /second"));
    w32::User().PressButton(kAgree).Close();   // the click for the front end, the close for the setup program
    w32::RunResult run = Run();
    EXPECT_EQ(run.exitCode, 0);
    ASSERT_EQ(w32::ProcessStarts().size(), 1u);
    const w32::ProcessStart &start = w32::ProcessStarts()[0];
    EXPECT_TRUE(start.modelProcess);
    ASSERT_TRUE(start.result);
    EXPECT_EQ(start.result->exitCode, 0);
    EXPECT_EQ(start.result->modulePath, again);
    EXPECT_TRUE(start.result->problems.empty());
    const std::vector<w32::CallRecord> &calls = w32::CallLog();
    DWORD frontEnd = calls.front().process;
    auto lastOfTheFrontEnd = std::find_if(calls.rbegin(), calls.rend(), [&](const w32::CallRecord &c) {
        return c.process == frontEnd;
    });
    auto firstOfTheSetup = std::find_if(calls.begin(), calls.end(), [&](const w32::CallRecord &c) {
        return c.process != frontEnd;
    });
    ASSERT_NE(firstOfTheSetup, calls.end());
    EXPECT_EQ(lastOfTheFrontEnd->routine, "FreeLibrary");
    EXPECT_GT(firstOfTheSetup - calls.begin(), calls.rend() - lastOfTheFrontEnd - 1);
    EXPECT_EQ(run.leftOpen, LeftOpenWithTheWindow(again));
}

class QuitTest : public FrontEndTest, public ::testing::WithParamInterface<bool> {};

/* Disagree (false) or the close box (true). Closing destroys the window, whose WM_DESTROY puts
 * the three procedures back: each control's chain is its class's procedure alone again. */
TEST_P(QuitTest, DisagreeAndTheCloseBoxStartNothing)
{
    bool closeBox = GetParam();
    w32::AddFile(kSetupPath);
    w32::AddFile(kSettingsPath, SettingsNaming(kSetupPath));
    if (closeBox)
        w32::User().Close();
    else
        w32::User().PressButton(kDisagree);
    w32::RunResult run = Run();
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_TRUE(w32::ProcessStarts().empty());
    EXPECT_TRUE(w32::MessageBoxes().empty());
    if (!closeBox) {
        EXPECT_EQ(run.leftOpen, LeftOpenWithTheWindow());
        return;
    }
    EXPECT_EQ(run.leftOpen, (std::vector<std::string>{"GDI object font \"MS P ゴシック\"",
                                                      "GDI object font \"MS P ゴシック\"",
                                                      "GDI object solid brush 0xFFFFFF"}));
    for (int id : {kAgree, kDisagree, kTermsText}) {
        std::vector<LONG_PTR> depths;
        LONG_PTR destroyedWith = -1;
        for (const w32::WindowChange &c : w32::WindowLog()) {
            if (c.id == id && c.event == w32::WindowEvent::ProcedureSet)
                depths.push_back(c.value);
            if (c.id == id && c.event == w32::WindowEvent::Destroyed)
                destroyedWith = c.value;
        }
        EXPECT_EQ(depths, (std::vector<LONG_PTR>{1, 0})) << id;
        EXPECT_EQ(destroyedWith, 0) << id;
    }
}

INSTANTIATE_TEST_SUITE_P(FrontEnd, QuitTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> &info) {
                             return std::string(info.param ? "TheCloseBox" : "Disagree");
                         });

struct NothingCase {
    const char *name;
    std::optional<std::string> settings;   // the settings file beside the program, if any
    std::string folder = kFolder;          // where the program is installed
    std::string fileName = "tq40rx_driver.exe";
    std::string profile = "win7";
};

class NothingStartedTest : public FrontEndTest, public ::testing::WithParamInterface<NothingCase> {};

/* Agree with no program to start: the start fails, no box is shown, and the program still quits
 * with 0; the exit code says the program ended, as it does after Disagree. */
TEST_P(NothingStartedTest, AgreeStartsNothingAndEndsWith0)
{
    const NothingCase &c = GetParam();
    UseMachine(c.profile);
    std::string modulePath = c.folder + "\\" + c.fileName;
    w32::AddFolder(c.folder);
    w32::AddFile("C:\\Windows\\notepad.exe");   // there to start, were a settings file read wrongly
    if (c.settings)
        w32::AddFile(c.folder + "\\TQ40RX.ini", *c.settings);
    w32::User().PressButton(kAgree);
    w32::RunResult run = Run({}, modulePath);
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_TRUE(w32::MessageBoxes().empty());
    ASSERT_EQ(w32::ProcessStarts().size(), 1u);
    EXPECT_NE(w32::ProcessStarts()[0].error, 0u);
    EXPECT_EQ(run.leftOpen, LeftOpenWithTheWindow());
}

/* A folder whose settings file's path is past MAX_PATH; one whose program's path is past the
 * 512-character buffer; a program's file name that is (a cut path is never used, though XP cuts
 * this one after the folder and leaves it unterminated). */
const std::string kLongFolder = "C:\\" + std::string(120, 'a') + "\\" + std::string(140, 'b');
const std::string kLongerFolder = "C:\\" + std::string(250, 'a') + "\\" + std::string(250, 'b');
const std::string kLongFileName = std::string(510, 'x') + ".exe";

INSTANTIATE_TEST_SUITE_P(
    FrontEnd, NothingStartedTest,
    ::testing::Values(NothingCase{"NoSettingsFile", std::nullopt},
                      NothingCase{"NoExeSection", std::string("[SETUP]\r\n1=C:\\Windows\\notepad.exe\r\n")},
                      NothingCase{"NoKey1", std::string("[EXE]\r\n2=C:\\Windows\\notepad.exe\r\n")},
                      NothingCase{"AnEmptyCommandLine", std::string("[EXE]\r\n1=\r\n")},
                      NothingCase{"AMissingProgram", SettingsNaming("C:\\Installer\\Setup\\missing.exe /s")},
                      NothingCase{"ASettingsPathTooLong", SettingsNaming("C:\\Windows\\notepad.exe"), kLongFolder},
                      NothingCase{"AModulePathTooLong", SettingsNaming("C:\\Windows\\notepad.exe"), kLongerFolder},
                      NothingCase{"AModuleFileNameCutOnXp", SettingsNaming("C:\\Windows\\notepad.exe"), kFolder,
                                  kLongFileName, "winxp"}),
    [](const ::testing::TestParamInfo<NothingCase> &info) { return std::string(info.param.name); });

struct CommandCase {
    const char *name;
    std::string settings;                  // the settings file's bytes
    std::string commandLine;               // what is started
};

class CommandLineTest : public FrontEndTest, public ::testing::WithParamInterface<CommandCase> {};

TEST_P(CommandLineTest, IsWhatTheProfileRoutineReturns)
{
    w32::AddFile(kSetupPath);
    w32::AddFile("C:\\Installer\\セットアップ\\setup.exe");
    w32::AddFile(kSettingsPath, GetParam().settings);
    w32::User().PressButton(kAgree);
    EXPECT_EQ(Run().exitCode, 0);
    ASSERT_EQ(w32::ProcessStarts().size(), 1u);
    EXPECT_EQ(w32::ProcessStarts()[0].commandLine, GetParam().commandLine);
    EXPECT_EQ(w32::ProcessStarts()[0].error, 0u);
}

const std::string kLongTail(600, 'x');

INSTANTIATE_TEST_SUITE_P(
    FrontEnd, CommandLineTest,
    ::testing::Values(
        CommandCase{"BlanksAroundNameAndValue", "[EXE]\r\n 1 =   C:\\Installer\\Setup\\setup.exe /a   \r\n",
                    "C:\\Installer\\Setup\\setup.exe /a"},
        CommandCase{"QuotesAroundTheWholeValue", "[EXE]\r\n1=\"C:\\Installer\\Setup\\setup.exe\"\r\n",
                    "C:\\Installer\\Setup\\setup.exe"},
        CommandCase{"AQuotedProgram", "[EXE]\r\n1=\"C:\\Installer\\Setup\\setup.exe\" /a\r\n",
                    "\"C:\\Installer\\Setup\\setup.exe\" /a"},
        CommandCase{"NamesInAnyLetterCase", "[exe]\r\n1=C:\\Installer\\Setup\\setup.exe\r\n",
                    "C:\\Installer\\Setup\\setup.exe"},
        CommandCase{"AnAnsiFile", SettingsNaming("C:\\Installer\\セットアップ\\setup.exe -j"),
                    "C:\\Installer\\セットアップ\\setup.exe -j"},
        CommandCase{"AUnicodeFile", Utf16Bytes(u"[EXE]\r\n1=C:\\Installer\\セットアップ\\setup.exe\r\n", true),
                    "C:\\Installer\\セットアップ\\setup.exe"},
        CommandCase{"CutTo511Characters", "[EXE]\r\n1=C:\\Installer\\Setup\\setup.exe " + kLongTail + "\r\n",
                    ("C:\\Installer\\Setup\\setup.exe " + kLongTail).substr(0, 511)}),
    [](const ::testing::TestParamInfo<CommandCase> &info) { return std::string(info.param.name); });

}  // namespace
