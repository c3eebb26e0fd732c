/*
 * Modal dialogs from a module's dialog templates (DLGTEMPLATE and DLGTEMPLATEEX, in dialog units
 * converted with the template font's base units), and the script of the user that drives them
 * and the message loops: a dialog gets WM_INITDIALOG, is shown, and then, in its own modal loop,
 * handles what its queue holds and otherwise takes one step of the script at a time (a click on a
 * control, a close, a look at the window tree) until its procedure ends it. A dialog the script
 * has nothing for is a problem of the run, and ends with -1.
 */
#include "w32internal.h"

#include <cstring>
#include <deque>

namespace w32 {

namespace {

// RunDialog falls back on these for a template without DS_SETFONT. With 8 by 16, one dialog unit
// is 2 pixels in either direction (8/4 and 16/8).
const SIZE kSystemFontUnits{8, 16};

struct ScriptState {
    // The front is the next step due: the UserScript methods append at the back and TakeStep
    // removes from the front.
    std::deque<UserStep> steps;
};

ScriptState &Script() { return BootState<ScriptState>(); }

/* The built-in control classes templates name by ordinal. */
const struct {
    WORD atom;
    const char *name;
} kControlClasses[] = {
    {0x0080, "Button"}, {0x0081, "Edit"}, {0x0082, "Static"}, {0x0083, "ListBox"}, {0x0084, "ScrollBar"},
    {0x0085, "ComboBox"},
};

// A forward cursor over the template bytes. A read that would pass the end returns false, so
// callers can chain reads with && and stop at the first short field. It keeps a reference, so the
// vector must outlive the reader.
class TemplateReader {
public:
    explicit TemplateReader(const std::vector<uint8_t> &data) : data_(data) {}
    template <class T>
    bool Read(T *out)
    {
        // This test must come before data_ is indexed, as Align4 can leave pos_ beyond the end:
        // with 10 bytes of data, position 9 becomes 12.
        if (pos_ + sizeof(T) > data_.size())
            return false;
        // Copied bytewise because a field's offset need not suit the alignment of T.
        memcpy(out, &data_[pos_], sizeof(T));
        pos_ += sizeof(T);
        return true;
    }
    // Reads 16-bit units up to a zero and stores them as UTF-8. Without a terminating zero it
    // fails and leaves *out as it was, though the cursor has moved.
    bool Text(std::string *out)
    {
        std::u16string text;
        for (;;) {
            WORD c;
            if (!Read(&c))
                return false;
            if (c == 0)
                break;
            text += (char16_t)c;
        }
        *out = Utf8(text);
        return true;
    }
    /* A menu, class or title field: none, an ordinal, or a text. */
    bool NameOrOrdinal(std::string *text, WORD *ordinal)
    {
        // Only peeked at: if the field turns out to be a text, this word is its first character
        // and Text has to read it again.
        WORD first;
        if (pos_ + sizeof first > data_.size())
            return false;
        memcpy(&first, &data_[pos_], sizeof first);
        *ordinal = 0;
        text->clear();
        if (first == 0x0000) {
            pos_ += sizeof first;
            return true;
        }
        // The word after 0xFFFF is the ordinal. FFFF 0080 gives ordinal 0x0080 and an empty text,
        // which ClassName turns into "Button".
        if (first == 0xFFFF) {
            pos_ += sizeof first;
            return Read(ordinal);
        }
        return Text(text);
    }
    // Rounds up to a multiple of 4 counted from the start of the data, where each item begins: 9
    // becomes 12, and 12 stays.
    void Align4() { pos_ = (pos_ + 3) & ~(size_t)3; }
    bool Skip(size_t n)
    {
        if (pos_ + n > data_.size())
            return false;
        pos_ += n;
        return true;
    }

private:
    const std::vector<uint8_t> &data_;
    size_t pos_ = 0;
};

// Ordinal 0 means the template gave a text. An ordinal outside the table becomes "#" and its
// decimal value, so 0x0086 gives "#134".
std::string ClassName(const std::string &text, WORD ordinal)
{
    if (ordinal == 0)
        return text;
    for (const auto &c : kControlClasses)
        if (c.atom == ordinal)
            return c.name;
    return "#" + std::to_string(ordinal);
}

// Adding half the divisor rounds values from zero up to the nearest pixel: 7 units at base 6 and
// divisor 4 give (42 + 2) / 4 = 11.
LONG ScaleUnits(LONG units, LONG base, LONG divisor) { return (units * base + divisor / 2) / divisor; }

// The size is scaled by itself and added to the origin, so equal sizes in units stay equal in
// pixels wherever they lie. At base 6, x = 1 and cx = 1 give 2 to 4; scaling the right edge
// instead would give 3.
RECT PixelRect(short x, short y, short cx, short cy, SIZE base)
{
    LONG left = ScaleUnits(x, base.cx, 4), top = ScaleUnits(y, base.cy, 8);
    return RECT{left, top, left + ScaleUnits(cx, base.cx, 4), top + ScaleUnits(cy, base.cy, 8)};
}

INT_PTR RunDialog(HINSTANCE instance, const ResourceName &name, HWND parent, DLGPROC proc, LPARAM param)
{
    // Taken before the template is looked up, so the scripted failure wins over a missing or
    // malformed resource.
    if (TakeStep({StepKind::FailDialog}) != nullptr) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return -1;
    }
    ResourceName dialogType;
    dialogType.id = 5;  // RT_DIALOG
    const Resource *resource = FindProgramResource(instance, dialogType, name);
    if (resource == nullptr)
        return -1;
    std::optional<DialogTemplate> t = ParseDialogTemplate(resource->data);
    if (!t || proc == nullptr) {
        SetLastError(t ? ERROR_INVALID_PARAMETER : ERROR_RESOURCE_DATA_NOT_FOUND);
        return -1;
    }
    SIZE base = (t->style & DS_SETFONT) ? DialogBaseUnits(t->typeface, t->pointSize) : kSystemFontUnits;
    RECT rect = PixelRect(t->x, t->y, t->cx, t->cy, base);
    // The template's own position drops out and only its size counts: 300 pixels on a screen 1024
    // wide run from 362 to 662.
    if (t->style & DS_CENTER) {
        LONG width = rect.right - rect.left, height = rect.bottom - rect.top;
        SIZE screen = ScreenSize();
        rect = RECT{(screen.cx - width) / 2, (screen.cy - height) / 2, (screen.cx + width) / 2,
                    (screen.cy + height) / 2};
    }
    WindowSpec spec;
    spec.className = u"#32770";
    spec.text = FromUtf8(t->caption);
    // Held back so that the dialog stays hidden while its controls are created and WM_INITDIALOG
    // runs; ShowWindow below reveals it.
    spec.style = t->style & ~(DWORD)WS_VISIBLE;
    spec.exStyle = t->exStyle;
    spec.parent = parent;
    spec.rect = rect;
    spec.instance = instance;
    HWND dialog = CreateWindowRecord(spec);
    // A non-null dialogProc is what makes EndDialog and MapDialogRect accept the window. Both
    // fields must be set before WM_INITDIALOG, whose handler may call either function.
    FindWindow(dialog)->dialogProc = proc;
    FindWindow(dialog)->baseUnits = base;
    HWND focus = nullptr;
    for (const DialogItem &item : t->items) {
        WindowSpec child;
        child.className = FromUtf8(item.className);
        child.text = FromUtf8(item.text);
        child.style = item.style;
        child.exStyle = item.exStyle;
        child.id = (int)item.id;
        child.parent = dialog;
        child.rect = PixelRect(item.x, item.y, item.cx, item.cy, base);
        child.instance = instance;
        HWND h = CreateWindowRecord(child);
        // The first item that is a tab stop, visible and enabled is offered to the procedure as
        // wParam of WM_INITDIALOG; with no such item it gets null.
        if (focus == nullptr && (item.style & WS_TABSTOP) && (item.style & WS_VISIBLE) && !(item.style & WS_DISABLED))
            focus = h;
    }
    proc(dialog, WM_INITDIALOG, reinterpret_cast<WPARAM>(focus), param);
    // A procedure that calls EndDialog during WM_INITDIALOG never has its dialog shown, and the
    // loop below stops at its first check.
    if (!FindWindow(dialog)->dialogEnded)
        ShowWindow(dialog, SW_SHOW);
    // Looked up afresh on each pass, because a handled message or step can destroy the window.
    while (Window *w = FindWindow(dialog)) {
        if (w->dialogEnded)
            break;
        MSG msg;
        // Queued messages go first, so what one step posted is handled before the user acts again.
        if (TakeQueuedMessage(&msg, nullptr, 0, 0)) {
            if (msg.message == WM_QUIT) {
                /* A modal loop ends on WM_QUIT and leaves it for the loop around it. */
                PostQuitMessage((int)msg.wParam);
                EndDialog(dialog, 0);
                break;
            }
            DispatchMessageW(&msg);
            continue;
        }
        // A step of another kind at the front stays there and counts as none: with a resize next,
        // the dialog reports a problem naming that step and ends with -1.
        std::unique_ptr<UserStep> step = TakeStep({StepKind::PressButton, StepKind::Close, StepKind::Inspect});
        if (step == nullptr) {
            ReportProblem("the dialog \"" + Utf8(w->text) + "\" waits for the user, and the script has " +
                          DescribeNextStep());
            EndDialog(dialog, -1);
            break;
        }
        // The step has already left the queue, so a dialog opened while it runs finds the
        // following step at the front.
        PerformUserStep(*step, dialog);
    }
    // The result has to be read before the tree is destroyed. A window that is already gone yields
    // -1.
    Window *w = FindWindow(dialog);
    INT_PTR result = w != nullptr ? w->dialogResult : -1;
    DestroyWindowTree(dialog, true);
    return result;
}

}  // namespace

/* ---- The script of the user ---- */

UserScript &UserScript::AnswerBox(int button)
{
    // Returning *this lets calls chain: User().PressButton(1).Close() queues the press and then
    // the close.
    Script().steps.push_back(UserStep{StepKind::AnswerBox, button, 0, nullptr});
    return *this;
}

UserScript &UserScript::PressButton(int controlId)
{
    Script().steps.push_back(UserStep{StepKind::PressButton, controlId, 0, nullptr});
    return *this;
}

UserScript &UserScript::PressKey(WORD virtualKey, bool shift)
{
    // The Shift state travels as 1 or 0 in the step's second number, where DescribeStep looks for
    // it.
    Script().steps.push_back(UserStep{StepKind::PressKey, virtualKey, shift ? 1 : 0, nullptr});
    return *this;
}

UserScript &UserScript::SwitchAway()
{
    Script().steps.push_back(UserStep{StepKind::SwitchAway, 0, 0, nullptr});
    return *this;
}

UserScript &UserScript::SwitchBack(bool byClick)
{
    Script().steps.push_back(UserStep{StepKind::SwitchBack, 0, byClick ? 1 : 0, nullptr});
    return *this;
}

UserScript &UserScript::Resize(int width, int height)
{
    Script().steps.push_back(UserStep{StepKind::Resize, width, height, nullptr});
    return *this;
}

UserScript &UserScript::Close()
{
    Script().steps.push_back(UserStep{StepKind::Close, 0, 0, nullptr});
    return *this;
}

UserScript &UserScript::FailDialog()
{
    Script().steps.push_back(UserStep{StepKind::FailDialog, 0, 0, nullptr});
    return *this;
}

UserScript &UserScript::Inspect(std::function<void(HWND)> look)
{
    // The callable is moved into the step and lives there until the step is taken or cleared.
    Script().steps.push_back(UserStep{StepKind::Inspect, 0, 0, std::move(look)});
    return *this;
}

void UserScript::Clear() { Script().steps.clear(); }

size_t UserScript::Remaining() const { return Script().steps.size(); }

UserScript &User()
{
    static UserScript script;
    return script;
}

// Looks at the front step only, so steps are used strictly in script order; the order of kinds has
// no effect. If the front is Close and only PressButton is asked for, the result is null and the
// queue is unchanged, even with a PressButton second.
std::unique_ptr<UserStep> TakeStep(std::initializer_list<StepKind> kinds)
{
    std::deque<UserStep> &steps = Script().steps;
    if (steps.empty())
        return nullptr;
    for (StepKind k : kinds) {
        if (steps.front().kind == k) {
            // Moved out before pop_front, which destroys the element.
            auto step = std::make_unique<UserStep>(std::move(steps.front()));
            steps.pop_front();
            return step;
        }
    }
    return nullptr;
}

std::string DescribeStep(const UserStep &step)
{
    switch (step.kind) {
    case StepKind::AnswerBox: return "answer a message box with " + std::to_string(step.value);
    case StepKind::PressButton: return "press control " + std::to_string(step.value);
    case StepKind::PressKey: return std::string("press key ") + std::to_string(step.value) + (step.second ? " with Shift" : "");
    case StepKind::SwitchAway: return "switch to another application";
    case StepKind::SwitchBack: return step.second ? "click the program's window" : "switch back to the program";
    case StepKind::Resize: return "resize to " + std::to_string(step.value) + " x " + std::to_string(step.second);
    case StepKind::Close: return "close the window";
    case StepKind::FailDialog: return "fail the next dialog";
    case StepKind::Inspect: return "look at the window";
    }
    return "?";
}

// Describes the front step without taking it.
std::string DescribeNextStep()
{
    const std::deque<UserStep> &steps = Script().steps;
    return steps.empty() ? "no step left" : "\"" + DescribeStep(steps.front()) + "\" next";
}

// Reports the leftovers in script order and empties the queue, so a second call in a row returns
// an empty list.
std::vector<std::string> TakeUnusedSteps()
{
    std::vector<std::string> out;
    for (const UserStep &step : Script().steps)
        out.push_back("the script's step \"" + DescribeStep(step) + "\" was not used");
    Script().steps.clear();
    return out;
}

/* ---- Templates ---- */

std::optional<DialogTemplate> ParseDialogTemplate(const std::vector<uint8_t> &data)
{
    TemplateReader r(data);
    DialogTemplate t;
    WORD version = 0, signature = 0, count = 0;
    // Read beside the reader, without moving it, because in the plain form these same four bytes
    // are the style.
    if (data.size() >= 4) {
        memcpy(&version, &data[0], 2);
        memcpy(&signature, &data[2], 2);
    }
    t.extended = version == 1 && signature == 0xFFFF;
    DWORD helpId;
    // The extended form puts the extended style before the style, the plain form after it. The
    // help id is read just to get past it.
    bool ok = t.extended ? r.Skip(4) && r.Read(&helpId) && r.Read(&t.exStyle) && r.Read(&t.style)
                         : r.Read(&t.style) && r.Read(&t.exStyle);
    ok = ok && r.Read(&count) && r.Read(&t.x) && r.Read(&t.y) && r.Read(&t.cx) && r.Read(&t.cy);
    std::string menu;
    WORD menuOrdinal, classOrdinal, titleOrdinal;
    // These fields vary in length, so each must be parsed to find the next, even the menu, whose
    // value is not kept.
    ok = ok && r.NameOrOrdinal(&menu, &menuOrdinal) && r.NameOrOrdinal(&t.className, &classOrdinal) &&
         r.NameOrOrdinal(&t.caption, &titleOrdinal);
    // The font fields exist only with this style; reading them without it would consume bytes of
    // the first item.
    if (ok && (t.style & DS_SETFONT)) {
        ok = r.Read(&t.pointSize);
        if (ok && t.extended)
            ok = r.Skip(4);  // weight, italic, character set
        ok = ok && r.Text(&t.typeface);
    }
    for (WORD i = 0; ok && i < count; i++) {
        r.Align4();
        DialogItem item;
        std::string className;
        WORD classAtom = 0, textOrdinal = 0, extra = 0;  // set even when the item is cut short
        if (t.extended) {
            ok = r.Read(&helpId) && r.Read(&item.exStyle) && r.Read(&item.style) && r.Read(&item.x) &&
                 r.Read(&item.y) && r.Read(&item.cx) && r.Read(&item.cy) && r.Read(&item.id);
        } else {
            // Read takes as many bytes as its target's type, so this form's two-byte id needs a
            // WORD of its own.
            WORD id = 0;
            ok = r.Read(&item.style) && r.Read(&item.exStyle) && r.Read(&item.x) && r.Read(&item.y) &&
                 r.Read(&item.cx) && r.Read(&item.cy) && r.Read(&id);
            item.id = id;
        }
        // The last word is the byte length of the creation data behind it, which is skipped. A
        // title given by ordinal leaves the item's text empty.
        ok = ok && r.NameOrOrdinal(&className, &classAtom) && r.NameOrOrdinal(&item.text, &textOrdinal) &&
             r.Read(&extra) && r.Skip(extra);
        item.className = ClassName(className, classAtom);
        if (ok)
            t.items.push_back(item);
    }
    // All or nothing: one item cut short discards the whole template.
    if (!ok)
        return std::nullopt;
    return t;
}

SIZE DialogBaseUnits(const std::string &typeface, WORD pointSize)
{
    static const struct {
        // Must be in capitals, as it is compared with the upper-cased typeface.
        const char *typeface;
        WORD pointSize;
        SIZE units;
    } kFonts[] = {
        {"MS UI GOTHIC", 9, {6, 12}},
        {"MS SHELL DLG", 8, {6, 13}},
        {"MS SANS SERIF", 8, {6, 13}},
    };
    for (const auto &f : kFonts)
        if (UpperAscii(typeface) == f.typeface && pointSize == f.pointSize)
            return f.units;
    // A font outside the table gets an estimate: four thirds of the point size, rounded up, and
    // half of that as width. 10 points give (40 + 2) / 3 = 14, so 7 by 14.
    LONG height = (pointSize * 4 + 2) / 3;
    return SIZE{height / 2, height};
}

}  // namespace w32

using namespace w32;

extern "C" {

INT_PTR WINAPI DialogBoxParamA(HINSTANCE hInstance, LPCSTR lpTemplateName, HWND hWndParent, DLGPROC lpDialogFunc,
                               LPARAM dwInitParam)
{
    return RunDialog(hInstance, ResourceNameOf(lpTemplateName), hWndParent, lpDialogFunc, dwInitParam);
}

INT_PTR WINAPI DialogBoxParamW(HINSTANCE hInstance, LPCWSTR lpTemplateName, HWND hWndParent, DLGPROC lpDialogFunc,
                               LPARAM dwInitParam)
{
    return RunDialog(hInstance, ResourceNameOf(lpTemplateName), hWndParent, lpDialogFunc, dwInitParam);
}

/* The dialog ends once its procedure returns; it is hidden at once. */
BOOL WINAPI EndDialog(HWND hDlg, INT_PTR nResult)
{
    Window *w = FindWindow(hDlg);
    if (w == nullptr)
        return FALSE;
    if (w->dialogProc == nullptr) {
        SetLastError(ERROR_WINDOW_NOT_DIALOG);
        return FALSE;
    }
    // This only marks the end: RunDialog's loop sees the flag before its next message or step,
    // then reads the result and destroys the window. A later call before that replaces the result.
    w->dialogEnded = true;
    w->dialogResult = nResult;
    LogWindowChange(*w, WindowEvent::DialogEnded, std::u16string(), nResult);
    ShowWindow(hDlg, SW_HIDE);
    return TRUE;
}

BOOL WINAPI MapDialogRect(HWND hDlg, LPRECT lpRect)
{
    Window *w = FindWindow(hDlg);
    if (w == nullptr || w->dialogProc == nullptr || lpRect == nullptr) {
        SetLastError(w == nullptr ? ERROR_INVALID_WINDOW_HANDLE : ERROR_WINDOW_NOT_DIALOG);
        return FALSE;
    }
    // Each edge is converted on its own, in place. With base units 6 by 13, a rectangle of 0, 0,
    // 50, 14 becomes 0, 0, 75, 23.
    lpRect->left = ScaleUnits(lpRect->left, w->baseUnits.cx, 4);
    lpRect->right = ScaleUnits(lpRect->right, w->baseUnits.cx, 4);
    lpRect->top = ScaleUnits(lpRect->top, w->baseUnits.cy, 8);
    lpRect->bottom = ScaleUnits(lpRect->bottom, w->baseUnits.cy, 8);
    return TRUE;
}

/* The system font's units. */
LONG WINAPI GetDialogBaseUnits(void) { return MAKELONG(kSystemFontUnits.cx, kSystemFontUnits.cy); }

}  // extern "C"
