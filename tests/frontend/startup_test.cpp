/* Start-up: the order of its steps, COMCTL32 by its version, one instance at a time, and the
 * failures that end it early. */
#include "frontend_fixture.h"

#include <algorithm>

using namespace frontendtest;

namespace {

/* The start-up steps in the call log: the main window's creation and show only, and the loop
 * once. */
std::vector<std::string> StartUpSteps()
{
    // Runs the whole program against the model of Windows and judges start-up by what is left
    // behind: the call log, exit codes, message boxes and objects still open. User actions are
    // queued on w32::User() before Run, since the run returns only when the program has ended.
    // StartUpSteps reduces the log to the calls whose order matters, and the other tests look at
    // single routines. Further tests vary the COMCTL32 version, start a second copy inside the
    // first, and make single calls fail.
    const std::vector<std::string> steps = {
        "GetModuleFileNameW", "PathRemoveFileSpecW", "LoadLibraryW",     "GetFileVersionInfoSizeW",
        "InitCommonControls", "InitCommonControlsEx", "CreateMutexW",    "PathAppendW",
        "GetPrivateProfileStringW", "CreateSolidBrush", "CreateFontW",   "RegisterClassW",
        "CreateWindowExW",    "ShowWindow",          "UpdateWindow",     "GetMessageW",
        "ReleaseMutex",       "CloseHandle",         "FreeLibrary"};
    std::vector<std::string> out;
    for (const w32::CallRecord &c : w32::CallLog()) {
        // Calls outside the list are dropped, so the program may make others in between without
        // upsetting the expected order.
        if (std::find(steps.begin(), steps.end(), c.routine) == steps.end())
            continue;
        // rfind with position 0 is a prefix test: it keeps the creation whose detail starts with
        // the main window's class and drops those of the controls.
        if (c.routine == "CreateWindowExW" && c.detail.rfind("TQ40RX_USB_DRIVER_CLASS", 0) != 0)
            continue;
        if (c.routine == "ShowWindow" && c.detail.find(" 1 -> ") == std::string::npos)
            continue;
        // The comparison is with the last step kept, not the last call logged, so the loop's many
        // GetMessageW calls fold into one even with unlisted calls between them. A listed call
        // inside the loop would split it into two entries.
        if (c.routine == "GetMessageW" && !out.empty() && out.back() == "GetMessageW")
            continue;
        out.push_back(c.routine);
    }
    return out;
}

TEST_F(FrontEndTest, StartsInOrderAndReleasesTheMutexAtTheEnd)
{
    w32::AddFile(kSettingsPath, SettingsNaming(std::string(kSetupPath) + " /s"));
    // Queued before the run; it is what makes the message loop end.
    w32::User().Close();
    w32::RunResult run = Run();
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(StartUpSteps(), (std::vector<std::string>{
                                  "GetModuleFileNameW", "PathRemoveFileSpecW", "LoadLibraryW",
                                  "GetFileVersionInfoSizeW", "InitCommonControlsEx", "CreateMutexW", "PathAppendW",
                                  "GetPrivateProfileStringW", "CreateSolidBrush", "CreateFontW", "CreateFontW",
                                  "RegisterClassW", "CreateWindowExW", "ShowWindow", "UpdateWindow", "GetMessageW",
                                  "ReleaseMutex", "CloseHandle", "FreeLibrary"}));
    // The handle 0x1000 given here has to be the one released and then closed below, which ties
    // the three calls to the same mutex.
    EXPECT_EQ(CallDetails("CreateMutexW"), (std::vector<std::string>{"TQ40RX_USB_DRIVER_MUTEX owned -> 0x1000"}));
    EXPECT_EQ(CallDetails("ReleaseMutex"), (std::vector<std::string>{"0x1000 -> 1"}));
    EXPECT_EQ(CallDetails("CloseHandle"), (std::vector<std::string>{"0x1000"}));
    EXPECT_EQ(CallDetails("PathAppendW"),
              (std::vector<std::string>{"C:\\Installer + TQ40RX.ini -> C:\\Installer\\TQ40RX.ini"}));
    /* The window went with the close box: only the fonts and the brush are left to the system. */
    EXPECT_EQ(run.leftOpen, (std::vector<std::string>{"GDI object font \"MS P ゴシック\"",
                                                      "GDI object font \"MS P ゴシック\"",
                                                      "GDI object solid brush 0xFFFFFF"}));
    w32::User().Close();
    EXPECT_EQ(Run().exitCode, 0);   // the mutex is free for the next run
    // back() picks the latest CreateMutexW record, the second run's. Had the first run left the
    // mutex in place, its detail would say "already exists".
    EXPECT_EQ(CallDetails("CreateMutexW").back().find("already exists"), std::string::npos);
}

// One COMCTL32 as found on the machine and the initialisation calls expected for it, each written
// as the routine's name, then a space and its detail if it has one.
struct CommonControlsCase {
    const char *name;
    std::optional<w32::FileVersion> version;   // none: the file has no version information
    bool loads;
    std::vector<std::string> initialisation;   // InitCommonControls / InitCommonControlsEx calls
};

class CommonControlsTest : public FrontEndTest, public ::testing::WithParamInterface<CommonControlsCase> {};

TEST_P(CommonControlsTest, AreInitialisedByTheLibrarysVersion)
{
    const CommonControlsCase &c = GetParam();
    // Set before the run, as the program reads the version while it starts.
    w32::SetFileVersion(w32::Machine().systemDir + "\\comctl32.dll", c.version);
    w32::SetLibraryLoads("comctl32.dll", c.loads);
    w32::User().Close();
    EXPECT_EQ(Run().exitCode, 0);
    std::vector<std::string> initialisation;
    for (const w32::CallRecord &r : w32::CallLog())
        if (r.routine == "InitCommonControls" || r.routine == "InitCommonControlsEx")
            initialisation.push_back(r.routine + (r.detail.empty() ? "" : " " + r.detail));
    EXPECT_EQ(initialisation, c.initialisation);
    // A library that failed to load must be neither asked for its version nor freed, so both
    // counts are 0 in that case and 1 in the others.
    EXPECT_EQ(CallDetails("FreeLibrary").size(), c.loads ? 1u : 0u);   // kept loaded until the end
    EXPECT_EQ(CallDetails("GetFileVersionInfoSizeW").size(), c.loads ? 1u : 0u);
}

// 4.69 and 4.70 stand on either side of the switch from InitCommonControls to
// InitCommonControlsEx. A file without version information is treated like the old one. The last
// case gives a version of 6.0 to a library that does not load, so an empty call list there comes
// from the failed load and not from the version; start-up still goes on and ends with 0.
INSTANTIATE_TEST_SUITE_P(
    FrontEnd, CommonControlsTest,
    ::testing::Values(
        CommonControlsCase{"Version469", w32::FileVersion{4, 69, 0, 0}, true, {"InitCommonControls"}},
        CommonControlsCase{"Version470", w32::FileVersion{4, 70, 0, 0}, true, {"InitCommonControlsEx {8, 0x800} -> 1"}},
        CommonControlsCase{"Version60", w32::FileVersion{6, 0, 2600, 0}, true, {"InitCommonControlsEx {8, 0x800} -> 1"}},
        CommonControlsCase{"NoVersionInformation", std::nullopt, true, {"InitCommonControls"}},
        CommonControlsCase{"FailsToLoad", w32::FileVersion{6, 0, 0, 0}, false, {}}),
    [](const ::testing::TestParamInfo<CommonControlsCase> &info) { return std::string(info.param.name); });

/* A second copy started while the first shows its window: it ends at once with 0, without a box
 * or a window, and the first goes on as it was. */
TEST_F(FrontEndTest, ASecondInstanceEndsAtOnceAndLeavesTheFirstAlone)
{
    size_t logBefore = 0, logAfter = 0;
    HWND focusBefore = nullptr, focusAfter = nullptr;
    w32::RunResult second;
    // The Tab comes first so that the focus has moved when the second copy starts; a copy that put
    // the focus back to its starting place would then show up in focusAfter.
    w32::User()
        .PressKey(VK_TAB)
        .Inspect([&](HWND) {
            logBefore = w32::WindowLog().size();
            focusBefore = GetFocus();
            // Runs the second copy to its end inside the callback, while the first still has its
            // window and holds the mutex.
            second = w32::RunProgram(w32::ProgramRun{kProgram, kModulePath, "", w32::TokenOptions()});
            logAfter = w32::WindowLog().size();
            focusAfter = GetFocus();
        })
        .Close();
    w32::RunResult first = Run();
    EXPECT_EQ(first.exitCode, 0);
    EXPECT_EQ(second.exitCode, 0);
    EXPECT_TRUE(second.problems.empty());
    // The second copy leaves before the clean-up at the end of a normal run, so its own mutex
    // handle and the library are still open when it exits.
    EXPECT_EQ(second.leftOpen,
              (std::vector<std::string>{"handle mutex TQ40RX_USB_DRIVER_MUTEX", "library comctl32.dll"}));
    EXPECT_TRUE(w32::MessageBoxes().empty());
    EXPECT_EQ(logAfter, logBefore);   // no window made, none of the first's changed
    EXPECT_EQ(focusAfter, focusBefore);
    // One registration over both runs: the first copy's.
    EXPECT_EQ(Called({"RegisterClassW"}).size(), 1u);
}

TEST_F(FrontEndTest, AMutexThatCannotBeMadeIsShownInABoxAndEndsWith0)
{
    // The failure is tied to the mutex's name. Unlike a class or window that cannot be made, it is
    // reported to the user and gives exit code 0, not -1.
    w32::FailCall("CreateMutexW", 1, ERROR_ACCESS_DENIED, u"TQ40RX_USB_DRIVER_MUTEX");
    w32::User().AnswerBox(IDOK);
    w32::RunResult run = Run();
    EXPECT_EQ(run.exitCode, 0);
    ASSERT_EQ(w32::MessageBoxes().size(), 1u);
    EXPECT_EQ(w32::MessageBoxes()[0].text, "CreateMutex Error!");
    EXPECT_EQ(w32::MessageBoxes()[0].caption, kTitle);
    EXPECT_EQ(w32::MessageBoxes()[0].flags, (UINT)(MB_OK | MB_ICONERROR));
    EXPECT_TRUE(Created().empty());
}

TEST_F(FrontEndTest, AClassOrWindowThatCannotBeMadeEndsWithMinus1)
{
    for (const char *routine : {"RegisterClassW", "CreateWindowExW"}) {
        // The class name singles out the main window. No user action is queued, because neither
        // run should get as far as waiting for one.
        w32::FailCall(routine, 1, ERROR_NOT_ENOUGH_MEMORY, u"TQ40RX_USB_DRIVER_CLASS");
        EXPECT_EQ(Run().exitCode, -1) << routine;
        EXPECT_TRUE(Created().empty()) << routine;
        EXPECT_TRUE(w32::MessageBoxes().empty()) << routine;
    }
}

}  // namespace
