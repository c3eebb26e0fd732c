/*
 * Message boxes, answered from the script of the user and logged with the bytes the program
 * passed, their decoded text, the caption and the flags. A box the script has no answer for is
 * a problem of the run and is answered with its default button; so is an answer the box has no
 * button for.
 */
#include "w32internal.h"

#include <algorithm>

namespace w32 {

namespace {

struct BoxState {
    std::vector<MessageBoxRecord> log;
};

BoxState &State() { return BootState<BoxState>(); }

/* The buttons of a box type, in order. */
std::vector<int> Buttons(UINT type)
{
    switch (type & MB_TYPEMASK) {
    case MB_OKCANCEL: return {IDOK, IDCANCEL};
    case MB_ABORTRETRYIGNORE: return {IDABORT, IDRETRY, IDIGNORE};
    case MB_YESNOCANCEL: return {IDYES, IDNO, IDCANCEL};
    case MB_YESNO: return {IDYES, IDNO};
    case MB_RETRYCANCEL: return {IDRETRY, IDCANCEL};
    default: return {IDOK};
    }
}

int DefaultButton(UINT type)
{
    std::vector<int> buttons = Buttons(type);
    size_t index = (type & MB_DEFMASK) >> 8;
    return buttons[index < buttons.size() ? index : 0];
}

int ShowBox(const std::string &textBytes, const std::u16string &text, const std::string &captionBytes,
            const std::u16string &caption, bool hasCaption, UINT type)
{
    MessageBoxRecord r;
    r.textBytes = textBytes;
    r.text = Utf8(text);
    r.captionBytes = captionBytes;
    r.caption = hasCaption ? Utf8(caption) : "Error";
    r.flags = type;
    std::unique_ptr<UserStep> step = TakeStep({StepKind::AnswerBox});
    std::vector<int> buttons = Buttons(type);
    if (step != nullptr && std::find(buttons.begin(), buttons.end(), step->value) != buttons.end()) {
        r.answer = step->value;
        r.scripted = true;
    } else {
        r.answer = DefaultButton(type);
        ReportProblem((step == nullptr ? std::string("an unexpected message box")
                                       : "the script answers " + std::to_string(step->value) + " to a message box") +
                      ": \"" + r.text + "\" (caption \"" + r.caption + "\", flags " + std::to_string(type) + ")");
    }
    State().log.push_back(r);
    LogCall("MessageBox", "\"" + r.text + "\" -> " + std::to_string(r.answer));
    return r.answer;
}

}  // namespace

const std::vector<MessageBoxRecord> &MessageBoxes() { return State().log; }

}  // namespace w32

using namespace w32;

extern "C" {

int WINAPI MessageBoxA(HWND, LPCSTR lpText, LPCSTR lpCaption, UINT uType)
{
    std::string text = lpText != nullptr ? lpText : "";
    std::string caption = lpCaption != nullptr ? lpCaption : "";
    return ShowBox(text, Decode(text, CP_ACP), caption, Decode(caption, CP_ACP), lpCaption != nullptr, uType);
}

int WINAPI MessageBoxW(HWND, LPCWSTR lpText, LPCWSTR lpCaption, UINT uType)
{
    std::u16string text = FromWideZ(lpText), caption = FromWideZ(lpCaption);
    return ShowBox(Utf8(text), text, Utf8(caption), caption, lpCaption != nullptr, uType);
}

}  // extern "C"
