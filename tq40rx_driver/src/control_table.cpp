/* The five controls of the window as they are created (client pixels, before the first layout). */
#include "front_end.h"

// Each row here is turned into a child window by CreateControl, which takes the class, styles,
// rectangle and font choice from it. For the prompts and buttons, CreateTextControl then loads the
// string named by the last field.
constexpr DWORD kEditStyle = WS_CHILD | WS_VISIBLE | WS_VSCROLL | ES_MULTILINE | ES_AUTOVSCROLL | ES_READONLY;
// ES_READONLY still lets the text take the focus, and makes the control ask its parent for colours
// with WM_CTLCOLORSTATIC, not WM_CTLCOLOREDIT.
static_assert(kEditStyle == 0x50200844, "the terms text's style");

//                                    id                class      exStyle           style
const ControlSpec kReadPromptSpec = {IDC_READ_PROMPT, L"STATIC", 0, WS_CHILD | WS_VISIBLE | SS_LEFT,
                                     25, 15, 453, 40, ControlFont::Text, IDS_READ_PROMPT};
const ControlSpec kAgreePromptSpec = {IDC_AGREE_PROMPT, L"STATIC", 0, WS_CHILD | WS_VISIBLE,
                                      25, 230, 453, 40, ControlFont::Text, IDS_AGREE_PROMPT};
const ControlSpec kAgreeButtonSpec = {IDC_AGREE, L"Button", 0, WS_CHILD | WS_VISIBLE | BS_PUSHBUTTON,
                                      125, 335, 90, 23, ControlFont::Button, IDS_AGREE};
const ControlSpec kDisagreeButtonSpec = {IDC_DISAGREE, L"Button", 0, WS_CHILD | WS_VISIBLE | BS_PUSHBUTTON,
                                         285, 335, 90, 23, ControlFont::Button, IDS_DISAGREE};
// The text id 0 is not looked up, because LoadAgreementText fills this control from a resource.
const ControlSpec kTermsTextSpec = {IDC_TERMS_TEXT, L"EDIT", WS_EX_CLIENTEDGE, kEditStyle,
                                    25, 55, 453, 180, ControlFont::Text, 0};
