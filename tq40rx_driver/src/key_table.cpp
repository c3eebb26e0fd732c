/* What the keys do on the three subclassed controls (WM_KEYDOWN). Tab goes round Agree ->
 * Disagree -> terms text -> Agree, Shift+Tab the other way; Left and Up reach Agree, Right and
 * Down Disagree, from either button; Enter presses a button; Esc ends the program from any. */
#include "front_end.h"

//                                 key         without Shift               with Shift
const KeyRule kAgreeButtonKeys[] = {
    {VK_TAB,    KeyAction::FocusDisagree,   KeyAction::FocusTerms},
    {VK_RETURN, KeyAction::EnterAgree,      KeyAction::EnterAgree},
    {VK_ESCAPE, KeyAction::Quit,            KeyAction::Quit},
    {VK_LEFT,   KeyAction::FocusAgree,      KeyAction::FocusAgree},
    {VK_UP,     KeyAction::FocusAgree,      KeyAction::FocusAgree},
    {VK_RIGHT,  KeyAction::FocusDisagree,   KeyAction::FocusDisagree},
    {VK_DOWN,   KeyAction::FocusDisagree,   KeyAction::FocusDisagree},
};

const KeyRule kDisagreeButtonKeys[] = {
    {VK_TAB,    KeyAction::FocusTerms,      KeyAction::FocusAgree},
    {VK_RETURN, KeyAction::CommandDisagree, KeyAction::CommandDisagree},
    {VK_ESCAPE, KeyAction::Quit,            KeyAction::Quit},
    {VK_LEFT,   KeyAction::FocusAgree,      KeyAction::FocusAgree},
    {VK_UP,     KeyAction::FocusAgree,      KeyAction::FocusAgree},
    {VK_RIGHT,  KeyAction::FocusDisagree,   KeyAction::FocusDisagree},
    {VK_DOWN,   KeyAction::FocusDisagree,   KeyAction::FocusDisagree},
};

const KeyRule kTermsTextKeys[] = {
    {VK_TAB,    KeyAction::FocusAgree,      KeyAction::FocusDisagree},
    {VK_ESCAPE, KeyAction::Quit,            KeyAction::Quit},
};

//                                          keys                 count                          default look  replaced procedure
const SubclassSpec kAgreeButtonSubclass = {kAgreeButtonKeys, sizeof kAgreeButtonKeys / sizeof *kAgreeButtonKeys,
                                           true, &FrontEnd::agreeButtonPrevious};
const SubclassSpec kDisagreeButtonSubclass = {kDisagreeButtonKeys,
                                              sizeof kDisagreeButtonKeys / sizeof *kDisagreeButtonKeys, true,
                                              &FrontEnd::disagreeButtonPrevious};
const SubclassSpec kTermsTextSubclass = {kTermsTextKeys, sizeof kTermsTextKeys / sizeof *kTermsTextKeys, false,
                                         &FrontEnd::termsTextPrevious};
