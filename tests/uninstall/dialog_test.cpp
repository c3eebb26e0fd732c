/* The uninstall dialog as the program's resources hold it and as the user sees it: template 102,
 * restyled without its system menu and filled with the product's texts, then the progress text and
 * both buttons hidden before the removal runs inside the button's message. And the resources'
 * manifest and version block. */
#include "uninstall_fixture.h"

#include <algorithm>

using namespace uninstalltest;

namespace {

// Type and name are both matched by number. Callers assert that the result isn't null before they
// read through it, and they keep the vector in a local while they use the pointer.
const w32::Resource *Find(const std::vector<w32::Resource> &resources, WORD type, WORD name)
{
    return w32::FindResourceEntry(resources, {type, ""}, {name, ""});
}

std::string Text(const std::vector<uint8_t> &data) { return std::string(data.begin(), data.end()); }

/* A text as UTF-16LE bytes, as a version block holds its strings. */
std::string Utf16(const std::string &ascii)
{
    // Holds for ASCII only, where the UTF-16LE form is the character byte followed by a zero: "V5"
    // becomes 56 00 35 00. No terminator is added, so the result can be searched for inside a
    // larger block.
    std::string out;
    for (char c : ascii) {
        out.push_back(c);
        out.push_back('\0');
    }
    return out;
}

TEST_F(UninstallTest, DialogTemplateAsTheResourcesHoldIt)
{
    std::vector<w32::Resource> resources = w32::ProgramResources(kProgram);
    const w32::Resource *dialog = Find(resources, 5, 102);
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->language, 1033);
    std::optional<w32::DialogTemplate> t = w32::ParseDialogTemplate(dialog->data);
    ASSERT_TRUE(t);
    EXPECT_FALSE(t->extended);
    // The literal pins the exact bits and the next check spells them out by name; both must agree,
    // so a flag added to or dropped from the template fails here.
    EXPECT_EQ(t->style, 0x80C80AC0u);
    EXPECT_EQ(t->style, (DWORD)(WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_CENTER | DS_SETFOREGROUND | DS_MODALFRAME |
                                DS_SETFONT));
    EXPECT_EQ(t->caption, "Uninstall Dialog");
    // Template sizes are in dialog units, not pixels; they become pixels only once the dialog font
    // is known.
    EXPECT_EQ(t->cx, 230);
    EXPECT_EQ(t->cy, 58);
    EXPECT_EQ(t->pointSize, 9);
    EXPECT_EQ(t->typeface, "MS UI Gothic");
    // Stops here on another count, because the loop below indexes three items unconditionally.
    // They are compared by position, so the order in the template matters too: both buttons, then
    // the text.
    ASSERT_EQ(t->items.size(), 3u);
    struct Item {
        DWORD id;
        const char *className, *text;
        DWORD style;
        short x, y, cx, cy;
    } expected[] = {
        {1003, "Button", "Uninstall", WS_CHILD | WS_VISIBLE | WS_TABSTOP | BS_DEFPUSHBUTTON, 117, 35, 50, 16},
        {1004, "Button", "Cancel", WS_CHILD | WS_VISIBLE | WS_TABSTOP | BS_PUSHBUTTON, 173, 35, 50, 16},
        {1002, "Static", "Uninstall Text", WS_CHILD | WS_VISIBLE | WS_GROUP | SS_LEFT, 7, 7, 216, 24},
    };
    for (size_t i = 0; i < 3; i++) {
        const w32::DialogItem &item = t->items[i];
        EXPECT_EQ(item.id, expected[i].id);
        EXPECT_EQ(item.className, expected[i].className);
        EXPECT_EQ(item.text, expected[i].text);
        EXPECT_EQ(item.style, expected[i].style) << item.text;
        EXPECT_EQ(item.x, expected[i].x);
        EXPECT_EQ(item.y, expected[i].y);
        EXPECT_EQ(item.cx, expected[i].cx);
        EXPECT_EQ(item.cy, expected[i].cy);
    }
}

TEST_F(UninstallTest, ManifestAndVersionBlock)
{
    std::vector<w32::Resource> resources = w32::ProgramResources(kProgram);
    ASSERT_EQ(resources.size(), 3u);   // the manifest, the version block and the dialog only
    const w32::Resource *manifest = Find(resources, 24, 1);
    ASSERT_NE(manifest, nullptr);
    EXPECT_EQ(manifest->language, 1033);
    std::string xml = Text(manifest->data);
    EXPECT_NE(xml.find("level=\"requireAdministrator\" uiAccess=\"false\""), std::string::npos) << xml;
    EXPECT_NE(xml.find("name=\"QM71Uninstall\""), std::string::npos);
    EXPECT_NE(xml.find("version=\"1.54.0.0\""), std::string::npos);
    EXPECT_NE(xml.find("processorArchitecture=\"x86\""), std::string::npos);
    EXPECT_EQ(xml.find("supportedOS"), std::string::npos);   // so Windows 8 and later report 6.2
    const w32::Resource *version = Find(resources, 16, 1);
    ASSERT_NE(version, nullptr);
    // The string is built from the whole byte range, so the zero bytes inside the block don't cut
    // it short and the searches reach its end.
    std::string block = Text(version->data);
    // Each string is looked for anywhere in the block; keys and values are not paired, so this
    // shows that a value is present, not which key it belongs to.
    for (const char *s : {"040904b0", "FileDescription", "Uninstall USB drivers", "FileVersion", "V5.28",
                          "ProductVersion", "InternalName", "OriginalFilename", "QM71Uninstall.exe", "ProductName",
                          "zo TQ40RX USB Software"})
        EXPECT_NE(block.find(Utf16(s)), std::string::npos) << s;
}

/* Runs the program not quiet and looks at the dialog while it waits for the user. */
void LookAtTheDialog(std::optional<w32::WindowInfo> *dialog, std::vector<w32::WindowInfo> *controls)
{
    // This only queues the look; the caller starts the program afterwards. The lambda copies the
    // two pointers, not what they point to, so the caller's variables must outlive the run. The
    // window data is copied out here because the windows no longer exist when the run returns.
    w32::User().Inspect([=](HWND h) {
        *dialog = w32::FindWindowInfo(h);
        for (HWND child : (*dialog)->children)
            controls->push_back(*w32::FindWindowInfo(child));
    });
}

// The pointer leads into the caller's vector and holds only while that vector is unchanged; null
// means no control has the id.
const w32::WindowInfo *Control(const std::vector<w32::WindowInfo> &controls, int id)
{
    for (const w32::WindowInfo &c : controls)
        if (c.id == id)
            return &c;
    return nullptr;
}

TEST_F(UninstallTest, TheDialogIsRestyledAndShowsTheProductsTexts)
{
    UseMachine("winxp");
    // Without an installed driver the run would end with code 12 before it ever opened the dialog.
    MarkDriverInstalled();
    std::optional<w32::WindowInfo> dialog;
    std::vector<w32::WindowInfo> controls;
    w32::User().Clear();
    LookAtTheDialog(&dialog, &controls);
    // Queued after the look, so the dialog is still open when it is inspected. 1004 is Cancel,
    // which brings up the cancelled box; OK closes that, and the run ends with 5.
    w32::User().PressButton(1004).AnswerBox(IDOK);
    w32::RunResult run = w32::RunProgram(w32::ProgramRun{kProgram, kModulePath, "", w32::TokenOptions()});
    EXPECT_EQ(run.exitCode, 5);
    EXPECT_TRUE(run.problems.empty());
    ASSERT_TRUE(dialog);
    EXPECT_EQ(dialog->className, "#32770");
    // WS_VISIBLE is masked out because visibility is checked separately. The template's 0x80C80AC0
    // less WS_SYSMENU (0x80000) and DS_SETFONT (0x40) leaves 0x80C00A80.
    EXPECT_EQ(dialog->style & ~(DWORD)WS_VISIBLE, 0x80C00A80u);   // no system menu, so no close box
    EXPECT_TRUE(dialog->visible);
    EXPECT_EQ(dialog->text, kCaption);
    ASSERT_EQ(controls.size(), 3u);
    SIZE base = w32::DialogBaseUnits("MS UI Gothic", 9);
    struct Expected {
        int id;
        const char *text;
        LONG x, y, cx, cy;
    } expected[] = {
        {1002, kDialogText, 7, 7, 216, 24},
        {1003, kUninstallCaption, 117, 35, 50, 16},
        {1004, kCancelCaption, 173, 35, 50, 16},
    };
    for (const Expected &e : expected) {
        const w32::WindowInfo *c = Control(controls, e.id);
        ASSERT_NE(c, nullptr) << e.id;
        EXPECT_EQ(c->text, e.text);
        EXPECT_TRUE(c->visible);
        // A dialog unit is a quarter of the base width and an eighth of the base height, rounded
        // to nearest by adding half the divisor. With a base 6 wide, x = 7 gives (42 + 2) / 4 =
        // 11.
        LONG left = (e.x * base.cx + 2) / 4, top = (e.y * base.cy + 4) / 8;
        EXPECT_EQ(c->rect.left, left) << e.id;
        EXPECT_EQ(c->rect.top, top) << e.id;
        // Width is scaled on its own, not taken between two scaled edges, which can differ by a
        // pixel: with a base 7 wide, 117 and 50 give 205 + 88 = 293, while the edge 167 gives 292.
        EXPECT_EQ(c->rect.right - c->rect.left, (e.cx * base.cx + 2) / 4) << e.id;
        EXPECT_EQ(c->rect.bottom - c->rect.top, (e.cy * base.cy + 4) / 8) << e.id;
    }
    EXPECT_TRUE(w32::Windows().empty());   // the dialog is gone with its run
}

/* From the click on Uninstall: the progress text, both buttons hidden, then the removal's result
 * ends the dialog; nothing in between. */
std::vector<std::string> ChangesFromTheClick(const std::string &progressText)
{
    const std::vector<w32::WindowChange> &log = w32::WindowLog();
    // Matching the progress text as well as the id skips the texts set while the dialog was being
    // filled. If it was never set, the list comes back empty and the comparison fails.
    auto start = std::find_if(log.begin(), log.end(), [&](const w32::WindowChange &c) {
        return c.event == w32::WindowEvent::TextSet && c.id == 1002 && c.text == progressText;
    });
    std::vector<std::string> out;
    // Four entries are enough for the expected sequence: an extra change in between pushes the
    // dialog's end out of the list, and later changes are left out.
    for (auto it = start; it != log.end() && out.size() < 4; ++it)
        out.push_back(std::string(w32::WindowEventName(it->event)) + " " + std::to_string(it->id) +
                      (it->event == w32::WindowEvent::DialogEnded ? " " + std::to_string(it->value) : ""));
    return out;
}

TEST_F(UninstallTest, UninstallingIsShownAndTheButtonsHiddenBeforeTheRemoval)
{
    UseMachine("win7");
    MarkDriverInstalled();
    // With -msi_mode a successful removal exits with 0 instead of 2. The OK answers the success
    // box.
    EXPECT_EQ(Run("-msi_mode", {PressUninstall, AnswerOk}).exitCode, 0);
    EXPECT_EQ(ChangesFromTheClick("Uninstalling..."),
              (std::vector<std::string>{"text set 1002", "hidden 1003", "hidden 1004", "dialog ended 0 0"}));
}

TEST_F(UninstallTest, TheDescriptorsProgressTextReplacesTheBuiltInOne)
{
    UseMachine("win7");
    // The first OK accepts the old-driver prompt, which this program shows before its dialog; the
    // last one answers the success box.
    EXPECT_EQ(Run("-msi_mode", {AnswerOk, PressUninstall, AnswerOk}, w32::TokenOptions(), kTestProgram).exitCode, 0);
    EXPECT_EQ(ChangesFromTheClick(kTestProgressText),
              (std::vector<std::string>{"text set 1002", "hidden 1003", "hidden 1004", "dialog ended 0 0"}));
}

/* Code page 932 puts 0x5C, the backslash, as the second byte of some characters (能 of 可能性):
 * the text still arrives whole. */
TEST_F(UninstallTest, TheOldDriverTextArrivesWhole)
{
    UseMachine("win7");
    // Cancelling the prompt ends the run with 3; the OK then answers the cancelled box, which is
    // why the prompt is the first box recorded.
    EXPECT_EQ(Run("", {AnswerCancel, AnswerOk}, w32::TokenOptions(), kTestProgram).exitCode, 3);
    ASSERT_FALSE(w32::MessageBoxes().empty());
    const w32::MessageBoxRecord &prompt = w32::MessageBoxes().front();
    EXPECT_EQ(prompt.text, kOldDriverText);
    EXPECT_EQ(prompt.textBytes, w32::ToAnsi(kOldDriverText, 932));
    // Proves that the text really contains the byte pair with 0x5C second; without it the
    // comparison above could pass and never exercise that case.
    EXPECT_NE(prompt.textBytes.find("\x94\x5C"), std::string::npos);
    EXPECT_EQ(prompt.flags, (UINT)(MB_OKCANCEL | MB_ICONWARNING));
    EXPECT_EQ(prompt.caption, kCaption);
}

}  // namespace
