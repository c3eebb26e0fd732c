/*
 * tq40rx_driver: the installer front end. It shows the terms of use in a resizable window with
 * an Agree and a Disagree button; Agree starts the setup program that the settings file beside it
 * names, and the program ends; Disagree, Esc or the close box end it without starting anything.
 * One thread, one top-level window, every control created in code, all state program-wide. The
 * Unicode forms of the Win32 API throughout.
 */
#pragma once

#include <windows.h>

#include "../resource.h"

/* ---- Sizes of the fixed buffers ---- */

constexpr DWORD kPathChars = 512;          // the module folder, later the settings file's path
constexpr DWORD kCommandChars = 512;       // the launch command line
constexpr int kPromptChars = 1024;         // a prompt loaded from the string table

/* ---- Fixed values ---- */

constexpr WCHAR kWindowTitle[] = L"zo TQ40RX USB Driver Installer";
constexpr WCHAR kClassName[] = L"TQ40RX_USB_DRIVER_CLASS";
constexpr WCHAR kMutexName[] = L"TQ40RX_USB_DRIVER_MUTEX";
constexpr WCHAR kMutexErrorText[] = L"CreateMutex Error!";
constexpr WCHAR kSettingsFileName[] = L"TQ40RX.ini";
constexpr WCHAR kSettingsSection[] = L"EXE";
constexpr WCHAR kSettingsKey[] = L"1";
constexpr WCHAR kEnterDebugText[] = L"enter";
constexpr WCHAR kCommonControlsName[] = L"COMCTL32.DLL";
constexpr char kInitCommonControlsExName[] = "InitCommonControlsEx";
constexpr WCHAR kTermsType[] = L"NEW_RESOURCE";
constexpr WCHAR kFontFace[] = L"MS P ゴシック";

/* COMCTL32 4.70 (major in the high word) is the first with InitCommonControlsEx. */
constexpr DWORD kCommonControlsExVersion = 0x00040046;

constexpr DWORD kWindowStyle = WS_VISIBLE | WS_CAPTION | WS_SYSMENU | WS_THICKFRAME;
static_assert(kWindowStyle == 0x10CC0000, "the window's style");
constexpr int kWindowWidth = 503;          // also the smallest the user can make it
constexpr int kWindowHeight = 385;
constexpr COLORREF kTermsBackground = 0xFFFFFF;

/* ---- Program-wide state ---- */

struct FrontEnd {
    HINSTANCE instance;
    WCHAR moduleFolder[kPathChars];        // then the settings file's path
    WCHAR launchCommand[kCommandChars];    // empty unless the settings file names one
    HMODULE commonControls;                // null when COMCTL32 did not load
    HBRUSH termsBrush;                     // the terms text's white background
    HFONT textFont;                        // prompts and terms text
    HFONT buttonFont;
    HWND readPrompt;
    HWND agreePrompt;
    HWND agreeButton;
    HWND disagreeButton;
    HWND termsText;
    WNDPROC agreeButtonPrevious;           // the procedures the subclasses replaced
    WNDPROC disagreeButtonPrevious;
    WNDPROC termsTextPrevious;
    HWND focusWhenDeactivated;             // none until the window was first deactivated
};
extern FrontEnd g_frontEnd;

/* ---- The controls, as created ---- */

enum class ControlFont { Text, Button };

struct ControlSpec {
    int id;
    const WCHAR *className;
    DWORD exStyle;
    DWORD style;
    int x, y, width, height;
    ControlFont font;
    UINT textId;                           // its string, or 0 (the terms text)
};
extern const ControlSpec kReadPromptSpec;
extern const ControlSpec kAgreePromptSpec;
extern const ControlSpec kAgreeButtonSpec;
extern const ControlSpec kDisagreeButtonSpec;
extern const ControlSpec kTermsTextSpec;

/* ---- The keys of the three subclassed controls ---- */

enum class KeyAction {
    None,
    FocusAgree,
    FocusDisagree,
    FocusTerms,
    EnterAgree,                            // the debug string "enter", then the Agree command
    CommandDisagree,
    Quit,
};

struct KeyRule {
    WPARAM key;
    KeyAction action;
    KeyAction withShift;                   // when GetKeyState(VK_SHIFT) is negative
};

/* How one subclassed control handles its messages before passing them on. */
struct SubclassSpec {
    const KeyRule *keys;
    size_t keyCount;
    bool showsDefault;                     // BS_DEFPUSHBUTTON while it has the focus
    WNDPROC FrontEnd::*previous;
};
extern const SubclassSpec kAgreeButtonSubclass;
extern const SubclassSpec kDisagreeButtonSubclass;
extern const SubclassSpec kTermsTextSubclass;

/* ---- Routines ---- */

LRESULT CALLBACK AgreementWndProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
LRESULT CALLBACK AgreeButtonProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
LRESULT CALLBACK DisagreeButtonProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
LRESULT CALLBACK AgreementEditProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

/* Agree (100) starts the setup program and quits; Disagree (101) quits; any other id nothing. */
void HandleAgreementCommand(HWND window, WORD command);
/* Starts the launch command line; its result is not examined and it is not waited for. */
void LaunchSetupProgram();

/* Loads COMCTL32 (kept until the end) and initialises the common controls by its version. */
void InitCommonControlsByVersion();
/* The dwFileVersionMS of the file's fixed version information; 0 when it has none. */
DWORD GetFileVersionMs(LPCWSTR fileName);
/* The module's path in a buffer of chars characters; empty when it cannot be had whole. */
void GetModulePath(LPWSTR path, DWORD chars);
/* The module's path less its file name. */
void GetModuleDirectory(LPWSTR folder, DWORD chars);
/* The settings file beside the program: [EXE] 1 into the launch command line (else empty). */
void ReadLaunchCommand();

void CreateBackgroundBrush();
void DeleteBackgroundBrush();
/* The text font, then the button font. */
void CreateFonts();
/* The two prompts, each with its text from the string table. */
void CreatePrompts(HWND window);
/* Agree and Disagree with their captions, each subclassed. */
void CreateButtons(HWND window);
/* The terms text with the terms of use, then subclassed. */
void LoadAgreementText(HWND window);
/* Places the controls for a client area of width x height. */
void LayoutControls(int width, int height);
/* Creates a control of the table with its font; null when it cannot be made. */
HWND CreateControl(HWND parent, const ControlSpec &spec);
/* What a subclassed control does with a message before the procedure it replaced gets it. */
LRESULT HandleSubclassedMessage(const SubclassSpec &spec, HWND window, UINT message, WPARAM wParam, LPARAM lParam);
