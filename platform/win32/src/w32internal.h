/*
 * What the Win32 model's sources share beyond the handle table: state that lives for one boot,
 * processes and what each keeps open and calls, text conversion, injected failures, tokens and
 * security descriptors, the model's file system, the window tree, the message queues and input,
 * the built-in controls and GDI objects.
 */
#pragma once

#include <w32model/w32sim.h>

#include "handles.h"

#include <setupapi.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace w32 {

/* ---- State that lives for one boot ---- */

/* A fresh T at every boot of the kernel model (the previous boot's objects went with it). */
uint64_t CurrentBootGeneration();
template <class T>
T &BootState()
{
    static T *state = nullptr;
    static uint64_t generation = ~0ull;
    uint64_t now = CurrentBootGeneration();
    if (state == nullptr || generation != now) {
        delete state;
        state = new T();
        generation = now;
    }
    return *state;
}

/* ---- Text (nls.cpp) ---- */

/* The code page a code-page argument stands for (CP_ACP and CP_THREAD_ACP: the machine's). */
UINT ResolveCodePage(UINT codePage);
/* Conversions of whole texts, embedded zeros included. Unmappable characters become the code
 * page's default character; *lossy (when given) tells whether any did. */
std::u16string Decode(const std::string &bytes, UINT codePage);
std::string Encode(const std::u16string &text, UINT codePage, bool *lossy = nullptr);
std::string Utf8(const std::u16string &text);
std::u16string FromUtf8(const std::string &text);
/* A zero-terminated ANSI or wide argument, converted (null gives an empty text). */
std::u16string FromAnsiZ(LPCSTR text);
std::u16string FromWideZ(LPCWSTR text);
/* Copies text and a terminator into a wide buffer of capacity characters, truncating. */
size_t CopyOutWide(const std::u16string &text, LPWSTR buffer, size_t capacity);
/* ASCII upper case, as names compare. */
std::u16string UpperAscii16(const std::u16string &text);
std::string UpperAscii(const std::string &text);

/* ---- Injected failures ---- */

/* True when this call of routine is to fail; *error then holds the Win32 error to report. */
bool InjectedFailure(const char *routine, DWORD *error, const std::vector<std::u16string> &subjects = {});

/* ---- Tokens (token.cpp) ---- */

struct TokenGroup {
    std::vector<uint8_t> sid;
    DWORD attributes = 0;
};

struct TokenPrivilege {
    LUID luid{};
    DWORD attributes = 0;
};

struct Token {
    std::vector<uint8_t> user;
    std::vector<uint8_t> owner;            // the default owner of what the token creates
    std::vector<TokenGroup> groups;
    std::vector<TokenPrivilege> privileges;
};

std::shared_ptr<Token> MakeToken(const TokenOptions &options);
/* Whether the token holds the privilege enabled. */
bool PrivilegeEnabled(const Token &token, DWORD privilegeLowPart);
constexpr DWORD kShutdownPrivilege = 19;

/* ---- Security descriptors (security.cpp) ---- */

struct AceRecord {
    BYTE type = ACCESS_ALLOWED_ACE_TYPE;
    BYTE flags = 0;
    ACCESS_MASK mask = 0;
    std::vector<uint8_t> sid;
};

struct SecurityRecord {
    std::vector<uint8_t> owner;            // empty: none
    bool daclPresent = false;
    std::vector<AceRecord> dacl;
};

std::vector<uint8_t> SidFromText(const std::string &text);
std::string SidText(const std::vector<uint8_t> &sid);
/* The bytes of a valid SID at p (its length from its sub-authority count); empty when invalid. */
std::vector<uint8_t> SidBytes(const void *p);

/* A descriptor in absolute or self-relative form; false when it is malformed. */
bool ReadSecurityDescriptor(const void *descriptor, SecurityRecord *out);
/* The self-relative form holding the parts that which names. */
std::vector<uint8_t> WriteSelfRelative(const SecurityRecord &record, SECURITY_INFORMATION which);
KeySecurity Describe(const SecurityRecord &record);
SecurityRecord FromDescription(const KeySecurity &security);

/* The documented access check: the owner's implicit READ_CONTROL and WRITE_DAC, then the DACL's
 * entries in order (a deny entry counts for enabled and deny-only groups, an allow entry for
 * enabled ones). desired has its generic rights mapped with mapGeneric. MAXIMUM_ALLOWED asks for
 * every right that would be granted. True when every desired right is granted. */
bool AccessCheck(const SecurityRecord &descriptor, const Token &token, ACCESS_MASK desired,
                 ACCESS_MASK (*mapGeneric)(ACCESS_MASK), ACCESS_MASK *granted);
ACCESS_MASK MapGenericKeyAccess(ACCESS_MASK access);

/* A key's own descriptor, or its nearest ancestor's (none at all: no DACL, every right). */
SecurityRecord EffectiveKeySecurityRecord(const std::u16string &keyPath);
/* Gives the key its own descriptor, logged as a change (RegSetKeySecurity). */
void StoreKeySecurityRecord(const std::u16string &keyPath, const SecurityRecord &record);

/* ---- Processes (process.cpp) ---- */

struct Process {
    DWORD id = 0;
    std::string image;                     // the program image, empty for RunProcess
    std::u16string modulePath;
    std::u16string commandLine;
    std::string commandLineAnsi;           // what GetCommandLineA returns (kept alive)
    std::vector<WCHAR> commandLineWide;    // what GetCommandLineW returns
    std::shared_ptr<Token> token;
    std::vector<Resource> resources;
    std::vector<std::string> problems;

    struct Tracked {
        uint64_t sequence;
        std::string kind;
        const void *object;
        std::string what;
        std::function<void()> release;
    };
    std::vector<Tracked> tracked;          // what the process holds open, in the order it opened it
    uint64_t nextSequence = 1;
};

/* The process the calling context runs as; null for model and test code. */
Process *CurrentProcess();
/* Logs a call of a routine that records itself (nothing for model and test code). */
void LogCall(const char *routine, const std::string &detail = std::string());
/* A handle or pointer as the call log writes it. */
std::string Hex(const void *value);

/* Records something the current process opened (nothing for model and test code); release
 * closes it when the process ends with it still open. */
void Track(const std::string &kind, const void *object, const std::string &what, std::function<void()> release);
/* Forgets it; false when the current process had not opened it (always true outside a process). */
bool Untrack(const std::string &kind, const void *object);
/* A problem of the current run (kept for the process, or reported to the test's run otherwise). */
void ReportProblem(const std::string &problem);

/* The program module's handle (every process's own image loads at the same base, as on Windows). */
HMODULE ProgramModule();

/* ---- Resources (resources.cpp) ---- */

/* A resource type or name argument: an ordinal, "#n", or a name (upper case). */
ResourceName ResourceNameOf(LPCSTR name);
ResourceName ResourceNameOf(LPCWSTR name);
/* The program's resource of that type and name (any language), or null with the error set. */
const Resource *FindProgramResource(HMODULE module, const ResourceName &type, const ResourceName &name);
/* What an icon or cursor handle stands for, as WindowClassInfo names it (empty for none). */
std::string DescribeIconOrCursor(HANDLE handle);

/* ---- Modules (module.cpp) ---- */

/* Whether a system DLL is there to load (SetLibraryLoads). */
bool LibraryLoads(const std::u16string &dllName);

/* ---- The file system (filesystem.cpp) ---- */

namespace fs {

struct Entry {
    std::u16string name;                   // as created
    std::u16string shortName;              // its 8.3 name; empty when the name is one
    DWORD attributes = FILE_ATTRIBUTE_ARCHIVE;
    bool folder = false;
    bool inUse = false;                    // another process holds it open without sharing delete
    std::string content;
    std::vector<std::u16string> children;  // upper-case keys of the entries below a folder, in creation order
};

/* A normalised full path ("C:\A\B", no trailing backslash) or empty when it is not one. */
std::u16string Normalize(const std::u16string &path);
Entry *Find(const std::u16string &path);
/* Creates a folder and the folders above it. */
bool CreateFolder(const std::u16string &path);
/* Creates or replaces a file; its folder must exist. */
bool CreateFileEntry(const std::u16string &path, const std::string &content, DWORD attributes);
bool Remove(const std::u16string &path);
/* Renames a file or an empty folder; false when the target exists or its folder does not. */
bool Move(const std::u16string &from, const std::u16string &to);
/* The short (8.3) form of a full path, component by component; empty when it does not exist. */
std::u16string ShortPath(const std::u16string &path);
/* Every entry below C:, parents before their children, in creation order. */
std::vector<std::u16string> AllPaths();
/* Whether a running process's image is the file at path (it cannot be deleted then). */
bool IsRunningImage(const std::u16string &path);
void SetRunningImage(const std::u16string &path, bool running);

}  // namespace fs

/* The renames and deletions recorded for the next start (PendingFileRenameOperations). */
std::vector<PendingRename> ReadPendingRenames();
void WritePendingRenames(const std::vector<PendingRename> &renames);

/* ---- Device information sets (setupapi_devices.cpp) ---- */

/* What a device information set keeps for one device besides its SP_DEVINFO_DATA. */
struct SetupDevice {
    std::u16string instancePath;
    DWORD installFlags = 0;                    // SP_DEVINSTALL_PARAMS.Flags
    std::vector<uint8_t> classInstallParams;   // as SetupDiSetClassInstallParams stored them
};
/* The device an SP_DEVINFO_DATA of the set names; null with the error set. */
SetupDevice *SetupDeviceOf(HDEVINFO set, PSP_DEVINFO_DATA data);
/* A GUID in registry form ("{xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}", either letter case) and back
 * (upper case). */
bool ParseGuidText(const std::u16string &text, GUID *out);
std::string GuidString(const GUID &guid);
/* Whether the Plug and Play manager has a live device for the instance. */
bool DevicePresent(const std::u16string &instancePath);
bool IsDeviceSet(HDEVINFO set);

/* ---- Class installer and OEM INF store (setupapi_install.cpp, setupapi_oem.cpp) ---- */

/* Finishes the device removals a veto left for the next start; one line per device. */
std::vector<std::string> FinishRemovalsAtRestart();
/* Writes the 9x driver database (drvidx.bin, drvdata.bin) from the INF folders' contents. */
void WriteDriverDatabase();

/* ---- INF files (setupapi_inf.cpp) ---- */

namespace inf {

struct Line {
    bool hasKey = false;
    std::u16string key;                  // after string substitution
    std::vector<std::u16string> fields;  // after string substitution, quotes removed
    UINT number = 0;                     // the file's line (1 on) it starts on
};

struct Section {
    std::u16string name;
    std::vector<Line> lines;             // of every section of this name, in file order
};

struct File {
    std::vector<Section> sections;
};

/* An INF file's text: UTF-16LE after its byte-order mark, else the machine's ANSI code page. */
std::u16string DecodeInfText(const std::string &bytes);
/* Parses an INF file's bytes; a SetupAPI error (with the line in *errorLine) for a bad section line. */
DWORD Parse(const std::string &bytes, File *out, UINT *errorLine);
const Section *FindSection(const File &file, const std::u16string &name);
/* Field 1 of the first line of that key in the section; empty when there is none. */
std::u16string FirstValue(const File &file, const std::u16string &section, const std::u16string &key);
bool HasWin4Signature(const File &file);

}  // namespace inf

/* ---- COM (ole32.cpp, netcfg.cpp) ---- */

std::string HresultText(HRESULT hr);
/* Adds a line to the log of COM calls. */
void LogComCall(const std::string &call);
/* Whether the calling thread has initialised COM. */
bool ComInitialised();
/* A copy of text in task memory (the caller frees it with CoTaskMemFree); null when none is left. */
LPWSTR CoTaskCopy(const std::u16string &text);
/* Creates an object of a class the model serves; REGDB_E_CLASSNOTREG for any other class. */
HRESULT CreateNetCfgObject(const GUID &classId, const GUID &interfaceId, void **object);

/* ---- Registry access (registry.cpp) ---- */

/* Whether the current process may open the key at path with the rights asked (model and test code
 * may always; a key that does not exist is checked against its nearest ancestor). */
bool MayAccessKey(const std::u16string &path, REGSAM desired);

/* ---- Windows (windows.cpp) ---- */

struct Window {
    HWND handle = nullptr;
    DWORD process = 0;
    void *thread = nullptr;                // the creating context: its queue gets the window's messages
    std::u16string className;
    std::u16string text;
    DWORD style = 0;
    DWORD exStyle = 0;
    int id = 0;
    HWND parent = nullptr;
    RECT rect{};
    std::vector<HWND> children;
    WNDPROC windowProc = nullptr;          // the last of procedures
    std::vector<WNDPROC> procedures;       // the class's procedure, then each one stacked on it
    UINT classStyle = 0;
    LONG_PTR userData = 0;
    HINSTANCE instance = nullptr;
    HFONT font = nullptr;
    bool invalid = false;                  // to be painted
    /* Built-in controls */
    bool pressed = false;                  // a button the mouse went down on
    int firstLine = 0;                     // an edit control's first visible line
    int caretLine = 0;
    /* Dialogs */
    DLGPROC dialogProc = nullptr;
    LONG_PTR dialogUser = 0;
    LONG_PTR messageResult = 0;
    bool dialogEnded = false;
    INT_PTR dialogResult = 0;
    SIZE baseUnits{};                      // of the dialog's font
};

struct WindowSpec {
    std::u16string className;
    std::u16string text;
    DWORD style = 0;
    DWORD exStyle = 0;
    int id = 0;
    HWND parent = nullptr;
    RECT rect{};
    HINSTANCE instance = nullptr;
    WNDPROC procedure = nullptr;           // null: the built-in control class's, if it is one
    UINT classStyle = 0;
};

/* Creates a window record (logged); its owner is the current process and context. */
HWND CreateWindowRecord(const WindowSpec &spec);
/* The window, or null with ERROR_INVALID_WINDOW_HANDLE set. */
Window *FindWindow(HWND window);
/* Destroys a window and its children, children first, each getting WM_DESTROY when notify is set
 * (not when a process has ended, and its code with it). */
void DestroyWindowTree(HWND window, bool notify);
/* Delivers a message to the window's procedure: a dialog's dialog procedure, a window
 * procedure, or the built-in behaviour of a control class. */
LRESULT DeliverMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
void LogWindowChange(const Window &window, WindowEvent event, const std::u16string &text, LONG_PTR value);
/* The window's client area in its own coordinates, from the fixed frame sizes of its styles. */
RECT ClientRectOf(const Window &window);
/* The top-level window a window belongs to (itself for a top-level one). */
HWND TopLevelOf(HWND window);
/* Whether the window and its parents have WS_VISIBLE and it is enabled. */
bool UserCanReach(HWND window);
/* The window's live descendant with that control id, depth first; null when none. */
HWND FindControl(HWND window, int id);
/* Moves or sizes a window: its rectangle changes (logged), then WM_MOVE and WM_SIZE go to its
 * procedure for what changed; repaint marks it and its children to be painted. */
void PlaceWindow(HWND window, const RECT &rect, bool repaint);
/* The screen's size (windows.cpp). */
SIZE ScreenSize();

/* ---- Built-in controls (controls.cpp) ---- */

/* The procedure of a built-in control class ("Button", "Edit", "Static", any letter case), or
 * null for any other class. */
WNDPROC BuiltInClassProcedure(const std::u16string &className);

/* ---- Painting (gdi.cpp) ---- */

/* A device context for painting window; its background mode starts OPAQUE. */
HDC BeginPaintContext(HWND window);
void EndPaintContext(HDC dc);
/* A control asks its parent for its colours: the answer is recorded with the context's mode. */
HBRUSH AskParentForColors(HWND control, HDC dc, UINT message);
/* The line height of a font (its height's size); 0 for no font. */
int FontCellHeight(HFONT font);

/* ---- Message queues (messages.cpp) ---- */

/* What each context has for its windows: its queue of posted and input messages and its quit
 * message, the Shift state of the input message being handled, the focus and active windows. */
struct ContextInput {
    struct Input {
        MSG msg;
        bool shift;
        bool toFocus;                      // a key: for the window with the focus when it is taken
    };
    std::deque<MSG> posted;
    std::deque<Input> input;
    bool quit = false;
    int quitCode = 0;
    bool shift = false;
    HWND focus = nullptr;
    HWND active = nullptr;
    HWND lastActive = nullptr;             // the one the user sees again when switching back
    KEVENT wake;                           // a message was posted from another context
    ContextInput();
};
/* The input state of a context (the calling one for null). */
ContextInput &InputOf(void *thread = nullptr);
/* Drops the calling context's queue and input state (a process's thread starts and ends with none). */
void ForgetContextInput();

/* Posts a message of the user's input to the queue of the window's context, with the Shift
 * state GetKeyState reports while it is handled. */
void PostInputMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam, bool shift);
/* The next message waiting for the calling context, in Windows' order: posted messages, the quit
 * message, input, then WM_PAINT for a window to be painted. False when none is waiting. */
bool TakeQueuedMessage(MSG *msg, HWND filter, UINT first, UINT last);
/* Marks a window and its descendants to be painted. */
void InvalidateTree(HWND window);
/* Whether window is parent or lies below it. */
bool IsChildOrSelf(HWND parent, HWND window);

/* ---- Focus, activation and the user (input.cpp) ---- */

/* Activates a top-level window of the calling context (WM_ACTIVATE with how to it, WA_INACTIVE to
 * the one before); userActivation gives the focus to the window itself when its WM_ACTIVATE left
 * it elsewhere, as the system does for activation by the user. */
void ActivateWindow(HWND window, WORD how, bool userActivation);
/* The calling context no longer has an active window (another application was activated, or
 * the active one was hidden or destroyed). */
void DeactivateContext(bool notify);
/* Forgets a window that is being destroyed as the focus or active window of its context. */
void ForgetWindowInput(HWND window);
/* Performs a step of the user on the window the step acts on (a dialog, or the active window). */
void PerformUserStep(const struct UserStep &step, HWND target);
/* The window the user acts on in the calling context: the active window, or the one last active. */
HWND UserTargetWindow();
/* ---- The script of the user (dialogs.cpp) ---- */

enum class StepKind { AnswerBox, PressButton, PressKey, SwitchAway, SwitchBack, Resize, Close, FailDialog, Inspect };
struct UserStep {
    StepKind kind;
    int value = 0;             // the button, control, key or width
    int second = 0;            // Shift held, activation by a click, the height
    std::function<void(HWND)> look;
};
/* The steps a waiting dialog or message loop takes. */
constexpr std::initializer_list<StepKind> kWindowSteps = {StepKind::PressButton, StepKind::PressKey,
                                                          StepKind::SwitchAway,  StepKind::SwitchBack,
                                                          StepKind::Resize,      StepKind::Close,
                                                          StepKind::Inspect};
/* What a loop with nothing to do says about the script ("no step left", or the step next). */
std::string DescribeNextStep();
/* Takes the next step when it is of one of the kinds given; null otherwise (the step stays). */
std::unique_ptr<UserStep> TakeStep(std::initializer_list<StepKind> kinds);
std::string DescribeStep(const UserStep &step);
/* Problems for the steps left, which are dropped (at the end of each run). */
std::vector<std::string> TakeUnusedSteps();

/* ---- Restart records (process.cpp) ---- */

void RecordRestart(const RestartRecord &record);

/* ---- Registry paths (registry.cpp) ---- */

/* The native path of a predefined key or an open key; empty for any other handle. */
std::u16string KeyPathOf(HKEY key);

}  // namespace w32
