/* The keyboard: what each key does on each of the three controls, the focus kept while another
 * application is active, and the terms text's own scrolling keys. */
#include "frontend_fixture.h"

using namespace frontendtest;

namespace {

// How the run goes on after the key: the window stays until the script closes it, the program ends
// with nothing started, or it ends after starting the setup program.
enum class Then { Stays, Quits, Launches };

struct KeyCase {
    const char *name;
    int from;              // the control that has the focus (reached from the terms text)
    WORD key;
    bool shift;
    int focus;             // where the focus is then (when the program goes on)
    Then then;
};

class KeyTest : public FrontEndTest, public ::testing::WithParamInterface<KeyCase> {};

/* The focused button, and only it, looks like the default button. */
TEST_P(KeyTest, MovesTheFocusPressesOrEnds)
{
    const KeyCase &c = GetParam();
    // Both files exist in every case, so a count of zero starts shows that the key did not launch,
    // not that there was nothing to launch.
    w32::AddFile(kSetupPath);
    w32::AddFile(kSettingsPath, SettingsNaming(kSetupPath));
    // Tab goes round from the terms text to Agree to Disagree and back, and the terms text has the
    // focus at start-up. One Tab therefore reaches Agree, one Shift+Tab reaches Disagree, and a
    // case that begins on the terms text needs no key here.
    if (c.from == kAgree)
        w32::User().PressKey(VK_TAB);
    if (c.from == kDisagree)
        w32::User().PressKey(VK_TAB, true);
    w32::User().PressKey(c.key, c.shift);
    int focus = 0;
    LONG agreeStyle = 0, disagreeStyle = 0;
    // Only a window that stays can be inspected, and only then does the script need a Close to end
    // the run; in the other cases the key itself must end it. The lambda writes to the locals by
    // reference while Run plays the script, so they hold nothing useful before that call.
    if (c.then == Then::Stays) {
        w32::User()
            .Inspect([&](HWND w) {
                focus = GetDlgCtrlID(GetFocus());
                agreeStyle = GetWindowLongW(GetDlgItem(w, kAgree), GWL_STYLE);
                disagreeStyle = GetWindowLongW(GetDlgItem(w, kDisagree), GWL_STYLE);
            })
            .Close();
    }
    w32::RunResult run = Run();
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(w32::ProcessStarts().size(), c.then == Then::Launches ? 1u : 0u);
    EXPECT_EQ(w32::DebugOutput(), c.then == Then::Launches ? std::vector<std::string>{"enter"}
                                                           : std::vector<std::string>{});
    EXPECT_TRUE(w32::MessageBoxes().empty());
    if (c.then != Then::Stays) {
        EXPECT_EQ(run.leftOpen, LeftOpenWithTheWindow(c.then == Then::Launches ? kSetupPath : ""));   // not destroyed
        return;
    }
    EXPECT_EQ(focus, c.focus);
    // The two checks together cover a focus on the terms text too: neither button may then carry
    // the default style.
    EXPECT_EQ((agreeStyle & BS_DEFPUSHBUTTON) != 0, c.focus == kAgree);
    EXPECT_EQ((disagreeStyle & BS_DEFPUSHBUTTON) != 0, c.focus == kDisagree);
}

// Tab wraps around all three controls, while the arrow keys move between the two buttons only and
// stop at the ends: Left on Agree and Right on Disagree change nothing. Cases that end the program
// give 0 as focus, which is never compared. The names become test names, so they must be unique
// and free of spaces.
INSTANTIATE_TEST_SUITE_P(
    FrontEnd, KeyTest,
    ::testing::Values(
        KeyCase{"TabFromAgree", kAgree, VK_TAB, false, kDisagree, Then::Stays},
        KeyCase{"ShiftTabFromAgree", kAgree, VK_TAB, true, kTermsText, Then::Stays},
        KeyCase{"TabFromDisagree", kDisagree, VK_TAB, false, kTermsText, Then::Stays},
        KeyCase{"ShiftTabFromDisagree", kDisagree, VK_TAB, true, kAgree, Then::Stays},
        KeyCase{"TabFromTheTerms", kTermsText, VK_TAB, false, kAgree, Then::Stays},
        KeyCase{"ShiftTabFromTheTerms", kTermsText, VK_TAB, true, kDisagree, Then::Stays},
        KeyCase{"LeftFromAgree", kAgree, VK_LEFT, false, kAgree, Then::Stays},
        KeyCase{"UpFromAgree", kAgree, VK_UP, false, kAgree, Then::Stays},
        KeyCase{"RightFromAgree", kAgree, VK_RIGHT, false, kDisagree, Then::Stays},
        KeyCase{"DownFromAgree", kAgree, VK_DOWN, false, kDisagree, Then::Stays},
        KeyCase{"LeftFromDisagree", kDisagree, VK_LEFT, false, kAgree, Then::Stays},
        KeyCase{"UpFromDisagree", kDisagree, VK_UP, false, kAgree, Then::Stays},
        KeyCase{"RightFromDisagree", kDisagree, VK_RIGHT, false, kDisagree, Then::Stays},
        KeyCase{"DownFromDisagree", kDisagree, VK_DOWN, false, kDisagree, Then::Stays},
        KeyCase{"LeftOnTheTerms", kTermsText, VK_LEFT, false, kTermsText, Then::Stays},
        KeyCase{"DownOnTheTerms", kTermsText, VK_DOWN, false, kTermsText, Then::Stays},
        KeyCase{"EnterOnTheTermsDoesNothing", kTermsText, VK_RETURN, false, kTermsText, Then::Stays},
        KeyCase{"EnterOnAgree", kAgree, VK_RETURN, false, 0, Then::Launches},
        KeyCase{"EnterOnDisagree", kDisagree, VK_RETURN, false, 0, Then::Quits},
        KeyCase{"EscOnAgree", kAgree, VK_ESCAPE, false, 0, Then::Quits},
        KeyCase{"EscOnDisagree", kDisagree, VK_ESCAPE, false, 0, Then::Quits},
        KeyCase{"EscOnTheTerms", kTermsText, VK_ESCAPE, false, 0, Then::Quits}),
    [](const ::testing::TestParamInfo<KeyCase> &info) { return std::string(info.param.name); });

struct SwitchCase {
    const char *name;
    int focus;            // the control that had the focus
    bool byClick;         // back by a click on the window (WA_CLICKACTIVE) or by the task switcher
};

class SwitchTest : public FrontEndTest, public ::testing::WithParamInterface<SwitchCase> {};

TEST_P(SwitchTest, TheFocusReturnsAfterAnotherApplication)
{
    const SwitchCase &c = GetParam();
    if (c.focus == kAgree)
        w32::User().PressKey(VK_TAB);
    if (c.focus == kDisagree)
        w32::User().PressKey(VK_TAB, true);
    // The starting values are the opposite of what is expected, so the checks for a null focus and
    // a non-null active window fail if an inspection never ran.
    HWND away = reinterpret_cast<HWND>(1), active = nullptr;
    int back = 0;
    LONG awayStyle = 0, backStyle = 0;
    // The order is the test: the first inspection sees the window while the other application is
    // active, the second after the return. All of it is only queued here and plays inside Run
    // below.
    w32::User()
        .SwitchAway()
        .Inspect([&](HWND w) {
            away = GetFocus();
            awayStyle = GetWindowLongW(GetDlgItem(w, c.focus), GWL_STYLE);
        })
        .SwitchBack(c.byClick)
        .Inspect([&](HWND w) {
            back = GetDlgCtrlID(GetFocus());
            active = GetActiveWindow();
            backStyle = GetWindowLongW(GetDlgItem(w, c.focus), GWL_STYLE);
        })
        .Close();
    EXPECT_EQ(Run().exitCode, 0);
    EXPECT_EQ(away, nullptr);
    EXPECT_NE(active, nullptr);
    EXPECT_EQ(back, c.focus);
    // The same bit is read from the terms text when that had the focus; there it is the edit
    // control's ES_CENTER, clear for left-aligned text, so false is expected both times.
    bool button = c.focus != kTermsText;
    EXPECT_EQ(awayStyle & BS_DEFPUSHBUTTON, 0);
    EXPECT_EQ((backStyle & BS_DEFPUSHBUTTON) != 0, button);
}

INSTANTIATE_TEST_SUITE_P(FrontEnd, SwitchTest,
                         ::testing::Values(SwitchCase{"TheTerms", kTermsText, false},
                                           SwitchCase{"Agree", kAgree, false},
                                           SwitchCase{"DisagreeBackByAClick", kDisagree, true}),
                         [](const ::testing::TestParamInfo<SwitchCase> &info) { return std::string(info.param.name); });

/* Page Down and Page Up move the terms text by a page of its lines, which the subclass passes on;
 * Tab still leaves it. */
TEST_F(FrontEndTest, TheTermsTextScrollsWithItsOwnKeys)
{
    std::u16string terms;
    for (int line = 1; line <= 60; line++)
        terms += u"第" + std::u16string(1, (char16_t)(u'0' + line % 10)) + u"条\r\n";
    std::vector<LRESULT> firstLines;
    // The message answers with a zero-based line index, so the unscrolled text would give 0.
    auto look = [&](HWND w) { firstLines.push_back(SendMessageW(GetDlgItem(w, kTermsText), EM_GETFIRSTVISIBLELINE, 0, 0)); };
    int focus = 0;
    w32::User()
        .PressKey(VK_NEXT).Inspect(look)
        .PressKey(VK_NEXT).Inspect(look)
        .PressKey(VK_PRIOR).Inspect(look)
        .PressKey(VK_TAB)
        .Inspect([&](HWND) { focus = GetDlgCtrlID(GetFocus()); })
        .Close();
    EXPECT_EQ(Run(TermsResource(Utf16Bytes(terms, true))).exitCode, 0);
    /* The terms text's client area is 194 pixels high at start-up: 14 lines of the 13-pixel font. */
    EXPECT_EQ(firstLines, (std::vector<LRESULT>{14, 28, 14}));
    EXPECT_EQ(focus, kAgree);
}

}  // namespace
