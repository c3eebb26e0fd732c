/* The window as the user sees it: its class, its place on screens of several sizes, its five
 * controls as created with their fonts and texts, the terms text from resources of every form,
 * the layout at several sizes and the smallest size, and the colours the controls are answered. */
#include "frontend_fixture.h"

#include <algorithm>
#include <map>

using namespace frontendtest;

namespace {

// Checks the window through the log of what the program created, moved and painted, and through
// callbacks that look at the live window during a run. Each test queues resizes, inspections and
// the closing action first, then calls Run, and compares afterwards. Anything read from a window
// handle has to be collected inside Inspect, because the windows are gone when Run returns.
// Parameterised suites cover screen sizes, terms resources and window sizes. This font is the one
// expected for both of the program's fonts.
const w32::FontArguments kFont{13, 0, 0, 0, FW_NORMAL, FALSE, FALSE, FALSE, DEFAULT_CHARSET,
                               OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS, DEFAULT_QUALITY, VARIABLE_PITCH, kFontFace};


/* The terms of use the program's resources carry, without the byte-order mark, as text. */
std::u16string ShippedTerms()
{
    std::vector<w32::Resource> resources = w32::ProgramResources(kProgram);
    const w32::Resource *terms = w32::FindResourceEntry(resources, kTermsType, kTermsName);
    // Text that differs from an empty control, so a missing resource cannot pass as a match.
    if (terms == nullptr)
        return u"(none)";
    std::u16string text;
    // Starts at 2 to pass over the mark and joins the bytes low one first: 41 00 becomes 0x0041,
    // "A". The bound i + 1 < size leaves out a lone last byte.
    for (size_t i = 2; i + 1 < terms->data.size(); i += 2)
        text += (char16_t)(terms->data[i] | terms->data[i + 1] << 8);
    return text;
}

TEST_F(FrontEndTest, TheClassAndTheWindowAsRegisteredAndCreated)
{
    w32::User().Close();
    EXPECT_EQ(Run().exitCode, 0);
    ASSERT_EQ(w32::RegisteredClasses().size(), 1u);
    const w32::WindowClassInfo &c = w32::RegisteredClasses()[0];
    EXPECT_EQ(c.name, "TQ40RX_USB_DRIVER_CLASS");
    EXPECT_EQ(c.style, (UINT)(CS_HREDRAW | CS_VREDRAW));
    EXPECT_EQ(c.classExtra, 0);
    EXPECT_EQ(c.windowExtra, 0);
    EXPECT_EQ(c.instance, reinterpret_cast<HINSTANCE>(0x00400000));
    EXPECT_EQ(c.icon, "icon 110 of the program");
    EXPECT_EQ(c.cursor, "system cursor 32512");
    // A class background given as a system colour is the colour's index plus one, so that index 0
    // is not taken for no brush.
    EXPECT_EQ(c.background, reinterpret_cast<HBRUSH>((INT_PTR)(COLOR_BTNFACE + 1)));
    EXPECT_EQ(c.menuName, "");
    std::vector<w32::WindowChange> created = Created();
    ASSERT_FALSE(created.empty());
    const w32::WindowChange &window = created[0];
    EXPECT_EQ(window.className, "TQ40RX_USB_DRIVER_CLASS");
    EXPECT_EQ(window.text, kTitle);
    // WS_VISIBLE, WS_CAPTION, WS_SYSMENU and WS_THICKFRAME: the frame can be dragged, but there is
    // no minimise or maximise box.
    EXPECT_EQ(window.value, 0x10CC0000);
    EXPECT_EQ(window.rect, At(260, 191, 503, 385));
}

// A screen size and the top left corner expected for the 503 x 385 window on it.
struct ScreenCase {
    const char *name;
    int width, height;
    LONG x, y;
};

class ScreenTest : public FrontEndTest, public ::testing::WithParamInterface<ScreenCase> {};

/* (screen - window) / 2 in signed arithmetic, truncated towards zero. */
TEST_P(ScreenTest, TheWindowIsCentred)
{
    w32::SetScreenSize(GetParam().width, GetParam().height);
    w32::User().Close();
    EXPECT_EQ(Run().exitCode, 0);
    ASSERT_FALSE(Created().empty());
    EXPECT_EQ(Created()[0].rect, At(GetParam().x, GetParam().y, 503, 385));
}

// On 1024 x 768, 521 / 2 gives 260 and 383 / 2 gives 191. The two small screens pin down the sign
// and the rounding: (400 - 503) / 2 is -51 and (300 - 385) / 2 is -42, where a right shift would
// give -52 and -43, and -1 / 2 is 0. Unsigned arithmetic would put the window far off the screen.
INSTANTIATE_TEST_SUITE_P(FrontEnd, ScreenTest,
                         ::testing::Values(ScreenCase{"Xga", 1024, 768, 260, 191},
                                           ScreenCase{"Svga", 800, 600, 148, 107},
                                           ScreenCase{"FullHd", 1920, 1080, 708, 347},
                                           ScreenCase{"SmallerThanTheWindow", 400, 300, -51, -42},
                                           ScreenCase{"OddlySmaller", 502, 384, 0, 0}),
                         [](const ::testing::TestParamInfo<ScreenCase> &info) { return std::string(info.param.name); });

TEST_F(FrontEndTest, TheControlsAsCreatedWithTheirFontsAndTexts)
{
    // The entries stand in creation order, as entry i is compared with creation i + 1. The style
    // 0x50200844 is a visible child with a vertical scroll bar, multi-line, scrolling vertically
    // and read-only.
    struct Expected {
        int id;
        const char *className;
        DWORD exStyle, style;
        RECT rect;
        // Which of the two fonts the control must have been given: true for the second one
        // created.
        bool buttonFont;
        std::u16string text;
    } expected[] = {
        {kReadPromptId, "STATIC", 0, WS_CHILD | WS_VISIBLE, At(25, 15, 453, 40), false,
         u"次の使用許諾契約をお読みください。Page Downキーを使ってスクロールしてください。"},
        {kAgreePromptId, "STATIC", 0, WS_CHILD | WS_VISIBLE, At(25, 230, 453, 40), false,
         u"使用許諾契約に同意されますか？[同意しない]を選ぶとインストールが中止します。インストールするには、"
         u"この契約に同意してください。"},
        {kAgree, "Button", 0, WS_CHILD | WS_VISIBLE, At(125, 335, 90, 23), true, u"同意する"},
        {kDisagree, "Button", 0, WS_CHILD | WS_VISIBLE, At(285, 335, 90, 23), true, u"同意しない"},
        {kTermsText, "EDIT", WS_EX_CLIENTEDGE, 0x50200844, At(25, 55, 453, 180), false, ShippedTerms()},
    };
    std::map<int, std::u16string> texts;
    HWND focus = nullptr, terms = nullptr, active = nullptr, window = nullptr;
    LONG agreeStyle = 0, disagreeStyle = 0;
    w32::User()
        .Inspect([&](HWND w) {
            window = w;
            for (const Expected &e : expected)
                texts[e.id] = TextOf(GetDlgItem(w, e.id));
            focus = GetFocus();
            active = GetActiveWindow();
            terms = GetDlgItem(w, kTermsText);
            // Read from the live buttons, since the style can change after creation, for instance
            // when the focus moves.
            agreeStyle = GetWindowLongW(GetDlgItem(w, kAgree), GWL_STYLE);
            disagreeStyle = GetWindowLongW(GetDlgItem(w, kDisagree), GWL_STYLE);
        })
        .Close();
    EXPECT_EQ(Run().exitCode, 0);
    /* Two fonts, the text font first, both as CreateFontW was asked for them. */
    std::vector<w32::GdiObjectInfo> fonts;
    for (const w32::GdiObjectInfo &o : w32::GdiObjects())
        if (o.kind == w32::GdiKind::Font)
            fonts.push_back(o);
    ASSERT_EQ(fonts.size(), 2u);
    EXPECT_EQ(fonts[0].font, kFont);
    EXPECT_EQ(fonts[1].font, kFont);
    std::vector<w32::WindowChange> created = Created();
    // The main window and its five controls, the window first.
    ASSERT_EQ(created.size(), 6u);
    for (size_t i = 0; i < 5; i++) {
        const Expected &e = expected[i];
        const w32::WindowChange &c = created[i + 1];
        EXPECT_EQ(c.id, e.id);
        EXPECT_EQ(c.className, e.className) << e.id;
        EXPECT_EQ(c.value, (LONG_PTR)e.style) << e.id;
        EXPECT_EQ(c.rect, e.rect) << e.id;
        // Finds the first font set on this very window; the handle in the log entry is compared
        // below.
        auto font = std::find_if(w32::WindowLog().begin(), w32::WindowLog().end(), [&](const w32::WindowChange &f) {
            return f.window == c.window && f.event == w32::WindowEvent::FontSet;
        });
        ASSERT_NE(font, w32::WindowLog().end()) << e.id;
        // Both fonts were made with the same arguments, so only the handle tells which of them a
        // control uses.
        EXPECT_EQ(reinterpret_cast<HGDIOBJ>(font->value), (e.buttonFont ? fonts[1] : fonts[0]).handle) << e.id;
        EXPECT_EQ(texts[e.id], e.text) << e.id;
    }
    EXPECT_EQ(created[1 + 4].text, "");   // the terms text gets its text after creation
    EXPECT_EQ(focus, terms);              // after start-up the focus is on the terms text
    EXPECT_EQ(active, window);
    // Neither button may be drawn as the default one, which would hint at an answer to the terms.
    EXPECT_EQ(agreeStyle & BS_DEFPUSHBUTTON, 0);
    EXPECT_EQ(disagreeStyle & BS_DEFPUSHBUTTON, 0);
}

// The raw bytes of a terms resource and the text the control must show for them. An empty optional
// removes the resource, while an empty string is a resource of no bytes.
struct TermsCase {
    const char *name;
    std::optional<std::string> resource;   // none: no terms resource
    std::u16string shown;
};

class TermsTextTest : public FrontEndTest, public ::testing::WithParamInterface<TermsCase> {};

/* Under AddressSanitizer an odd-sized resource read past its copy would stop the run. */
TEST_P(TermsTextTest, IsShownFromTheResource)
{
    std::u16string shown;
    // The text is copied out while the window exists; the close that follows ends the run.
    w32::User().Inspect([&](HWND w) { shown = TextOf(GetDlgItem(w, kTermsText)); }).Close();
    EXPECT_EQ(Run(TermsResource(GetParam().resource)).exitCode, 0);
    EXPECT_EQ(shown, GetParam().shown);
}

// A byte left over at the end becomes a character with a high byte of 0: after the mark and "ab",
// the single 63 is shown as "c". Without a mark, 78 79 7A reads as 0x7978 followed by "z", and a
// resource of the one byte 41 shows "A". The mark alone, no bytes and no resource all leave the
// control empty, and the program still runs and ends with 0.
INSTANTIATE_TEST_SUITE_P(
    FrontEnd, TermsTextTest,
    ::testing::Values(
        TermsCase{"WithoutItsByteOrderMark", Utf16Bytes(u"第1条\r\n本契約は", true), u"第1条\r\n本契約は"},
        TermsCase{"WithoutAMarkFromItsFirstByte", Utf16Bytes(u"第1条", false), u"第1条"},
        TermsCase{"OddSizedReadInBounds", Utf16Bytes(u"ab", true) + "c", u"abc"},
        TermsCase{"OddSizedWithoutAMark", std::string("xyz"), std::u16string{(char16_t)0x7978, u'z'}},
        TermsCase{"OneByte", std::string("A"), u"A"},
        TermsCase{"OnlyTheMark", std::string("\xFF\xFE", 2), u""},
        TermsCase{"Empty", std::string(), u""},
        TermsCase{"Missing", std::nullopt, u""}),
    [](const ::testing::TestParamInfo<TermsCase> &info) { return std::string(info.param.name); });

// The drags are carried out one after another, and the size given is what the window must have
// after the last.
struct LayoutCase {
    const char *name;
    std::vector<std::pair<int, int>> resizes;   // what the user drags the frame to, in order
    int width, height;                          // the window's size then
};

class LayoutTest : public FrontEndTest, public ::testing::WithParamInterface<LayoutCase> {};

/* The controls follow the client area (the window less a 4-pixel frame and a 19-pixel caption). */
TEST_P(LayoutTest, TheControlsFollowTheClientArea)
{
    for (const auto &size : GetParam().resizes)
        w32::User().Resize(size.first, size.second);
    w32::User().Close();
    EXPECT_EQ(Run().exitCode, 0);
    // Id 0 stands for the main window itself. Its corner stays at 260, 191, so a resize moves only
    // the right and bottom edges.
    RECT window = LastRect(0);
    EXPECT_EQ(window, At(260, 191, GetParam().width, GetParam().height));
    // At 503 x 385 this gives 503 - 8 = 495 by 385 - 8 - 19 = 358. The terms text is then 445 x
    // 198, not the 453 x 180 it was created with, so the start-up case also shows that the layout
    // has replaced the creation rectangles.
    LONG w = GetParam().width - 2 * w32::kSizingFrame, h = GetParam().height - 2 * w32::kSizingFrame - w32::kCaptionHeight;
    EXPECT_EQ(LastRect(kReadPromptId), At(25, 15, w - 50, 40));
    EXPECT_EQ(LastRect(kTermsText), At(25, 55, w - 50, h - 160));
    EXPECT_EQ(LastRect(kAgreePromptId), At(25, h - 100, w - 50, 40));
    EXPECT_EQ(LastRect(kAgree), At(w / 4, h - 50, 90, 23));
    // The division comes before the multiplication, and the order shows: for w = 495, 495 / 4 is
    // 123 and the button starts at 369 - 90 = 279, while 495 * 3 / 4 would put it at 281. Its
    // right edge lies at three quarters of the width.
    EXPECT_EQ(LastRect(kDisagree), At((w / 4) * 3 - 90, h - 50, 90, 23));
}

// The last two cases grow the window first and then drag it below the minimum. Width and height
// are limited separately: 300 x 200 ends at 503 x 385, but 100 x 700 keeps its height and ends at
// 503 x 700.
INSTANTIATE_TEST_SUITE_P(
    FrontEnd, LayoutTest,
    ::testing::Values(LayoutCase{"AtStartUp", {}, 503, 385},
                      LayoutCase{"Larger", {{640, 480}}, 640, 480},
                      LayoutCase{"WiderOnly", {{1001, 385}}, 1001, 385},
                      LayoutCase{"NotBelowTheMinimum", {{800, 600}, {300, 200}}, 503, 385},
                      LayoutCase{"NarrowerThanTheMinimum", {{800, 600}, {100, 700}}, 503, 700}),
    [](const ::testing::TestParamInfo<LayoutCase> &info) { return std::string(info.param.name); });

// The same layout with its numbers written out, so that a mistake shared with the formulas above
// would still show. From 632 x 453: 632 - 50 = 582, 453 - 160 = 293, 632 / 4 = 158 and 158 * 3 -
// 90 = 384.
TEST_F(FrontEndTest, TheLayoutAt640By480)
{
    w32::User().Resize(640, 480).Close();
    EXPECT_EQ(Run().exitCode, 0);   // client area 632 x 453
    EXPECT_EQ(LastRect(kReadPromptId), At(25, 15, 582, 40));
    EXPECT_EQ(LastRect(kTermsText), At(25, 55, 582, 293));
    EXPECT_EQ(LastRect(kAgreePromptId), At(25, 353, 582, 40));
    EXPECT_EQ(LastRect(kAgree), At(158, 403, 90, 23));
    EXPECT_EQ(LastRect(kDisagree), At(384, 403, 90, 23));
}

/* The terms text is white, the prompts show the window's button-face background. */
TEST_F(FrontEndTest, TheColoursTheControlsAreAnswered)
{
    w32::User().Close();
    EXPECT_EQ(Run().exitCode, 0);
    std::map<int, w32::ColorAnswer> answers;
    // Later answers overwrite earlier ones, so the map ends with the last answer for each control.
    for (const w32::ColorAnswer &a : w32::ColorAnswers())
        if (a.message == WM_CTLCOLORSTATIC)
            answers[a.id] = a;
    // A read-only edit control asks with WM_CTLCOLORSTATIC just as static text does, so the terms
    // text is here beside the two prompts. The count also comes before the lookups, because
    // operator[] would quietly add an empty answer for an absent id.
    ASSERT_EQ(answers.size(), 3u);
    std::optional<w32::GdiObjectInfo> white = w32::FindGdiObject(answers[kTermsText].brush);
    ASSERT_TRUE(white);
    EXPECT_EQ(white->kind, w32::GdiKind::Brush);
    EXPECT_EQ(white->color, 0xFFFFFFu);
    EXPECT_EQ(answers[kTermsText].backgroundMode, OPAQUE);
    for (int id : {kReadPromptId, kAgreePromptId}) {
        std::optional<w32::GdiObjectInfo> brush = w32::FindGdiObject(answers[id].brush);
        ASSERT_TRUE(brush) << id;
        // A null brush paints nothing and the transparent mode leaves the space behind the letters
        // alone, so the parent's background stays visible.
        EXPECT_EQ(brush->stockIndex, NULL_BRUSH) << id;
        EXPECT_EQ(answers[id].backgroundMode, TRANSPARENT) << id;
    }
}

}  // namespace
