/*
 * Test-facing controls of the Win32 model: machine profiles and their clean machines, processes
 * and the launcher that runs a program image as a model process, what processes called and
 * started, the script of the user and the logs of what the user was shown (windows, classes, GDI
 * objects, colour answers, message boxes), the screen, the model's file system and its version
 * resources, key security, restart records and injected failures. Model, simulator and test code
 * only; programs never include it.
 *
 * Texts here are UTF-8 unless named bytes; a program's ANSI texts are converted with the
 * machine's ANSI code page. Everything is reset at every boot of the kernel model.
 */
#pragma once

#include <windows.h>

#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

namespace w32 {

/* ---- Machines ---- */

struct MachineProfile {
    std::string name;                 // "winxp", "win7-x64", ...
    std::string productName;          // "Windows XP Professional"
    DWORD platformId = VER_PLATFORM_WIN32_NT;
    DWORD majorVersion = 0;
    DWORD minorVersion = 0;
    DWORD buildNumber = 0;            // as GetVersionEx reports it (on 9x the high word holds the version)
    std::string csdVersion;           // the service-pack text
    WORD servicePackMajor = 0;
    BYTE productType = VER_NT_WORKSTATION;
    WORD nativeArchitecture = PROCESSOR_ARCHITECTURE_INTEL;
    ULONG osVersionCode = 0;          // what the kernel's support-driver stand-ins report on this system
    UINT ansiCodePage = 932;
    DWORD commonControlsVersion = 0;  // the file version of COMCTL32.DLL, major in the high word
    /* Which of the routines that programs look up at run time the system's DLLs export. */
    bool exportsGetNativeSystemInfo = false;
    bool exportsIsWow64Process = false;
    bool exportsSetupUninstallOEMInf = false;
    std::string windowsDir;           // "C:\WINDOWS"
    std::string systemDir;            // "C:\WINDOWS\system32"
    std::string programFilesDir;      // where 32-bit programs are installed

    /* A 32-bit program runs under WOW64 on every system that is not x86. */
    bool Wow64() const { return nativeArchitecture != PROCESSOR_ARCHITECTURE_INTEL; }
    /* Security (key DACLs, tokens) exists on the NT family only. */
    bool HasSecurity() const { return platformId == VER_PLATFORM_WIN32_NT; }
};

/* One profile per release the model knows, 9x and NT, x86, AMD64 and IA64. */
const std::vector<MachineProfile> &MachineProfiles();
/* The profile of that name; std::invalid_argument for an unknown name. */
const MachineProfile &Profile(const std::string &name);

/* Makes the booted model that machine: the OsVersionCode, the folders and system files of a clean
 * installation, the registry keys Windows has and (on NT) their security. Call after ntm::Boot. */
void UseMachine(const MachineProfile &profile);
/* The machine in use ("win7" until UseMachine). */
const MachineProfile &Machine();

/* ---- Tokens ---- */

enum class TokenKind {
    Administrator,           // Administrators enabled and the default owner (elevated, or XP's administrator)
    FilteredAdministrator,   // Administrators for deny only (an administrator's unelevated token)
    StandardUser,            // Users only
};

struct TokenOptions {
    TokenKind kind = TokenKind::Administrator;
    bool interactive = true;  // the INTERACTIVE group (a logon at the console)
};

/* Well-known SIDs in string form. */
constexpr const char *kEveryoneSid = "S-1-1-0";
constexpr const char *kInteractiveSid = "S-1-5-4";
constexpr const char *kSystemSid = "S-1-5-18";
constexpr const char *kAdministratorsSid = "S-1-5-32-544";
constexpr const char *kUsersSid = "S-1-5-32-545";

/* ---- Processes ---- */

struct RunResult {
    int exitCode = 0;
    std::string modulePath;              // what ran
    std::vector<std::string> leftOpen;   // what the process left open (the launcher then closed it)
    /* What went wrong around the process: a message box or dialog the script did not expect, script
     * steps left unused, an image that stayed loaded. A clean run has none. */
    std::vector<std::string> problems;
};

struct ProcessOptions {
    std::string modulePath = "C:\\Program Files\\Test\\test.exe";
    std::string commandLine;             // as CreateProcess received it; empty: the quoted module path
    TokenOptions token;
};

/* Runs body in a new application context as a process (its module path, command line, token and
 * an empty resource table), and returns body's result as the exit code with what the process left
 * open. The calling context waits (a model wait). */
RunResult RunProcess(const ProcessOptions &options, const std::function<int()> &body);

struct Resource;

struct ProgramRun {
    std::string program;                 // the image name: <name>.so and <name>.res of the programs folder
    std::string modulePath;              // where the program is installed; its file is created there
    std::string arguments;               // the command line after the quoted module path
    TokenOptions token;
};

/* Runs a program as a new process: its image is loaded for this run only (fresh globals, checked
 * unloaded afterwards; an image another process is running is loaded from a copy), its resources
 * come from its .res, and its entry (WinMain or wWinMain) gets the command line after the
 * program's name as the C run-time passes it. The outermost run returns once every process it
 * started has ended too. */
RunResult RunProgram(const ProgramRun &run);
/* The same with the resources of this run changed first (the .res file stays as it is). */
RunResult RunProgram(const ProgramRun &run, const std::function<void(std::vector<Resource> &)> &changeResources);

/* Puts a program's file at modulePath and remembers which image it is, for RunCommandLine. */
void InstallProgram(const std::string &modulePath, const std::string &program);
/* The module CreateProcess starts for a command line (no application name): a quoted path up to
 * its closing quote, else each prefix of the text that ends before a blank, shortest first, with
 * ".exe" added when it has no extension; the first that is a file. Empty when none is. */
std::string ResolveCommandLine(const std::string &commandLine);
/* Starts a command line as CreateProcess would: the resolved module must be an installed program,
 * otherwise the result's problems say what was found instead. */
RunResult RunCommandLine(const std::string &commandLine, const TokenOptions &token = TokenOptions());

/* The folder program images are loaded from. */
std::string ProgramFolder();

/* What CreateProcessW was asked to start, and what became of it. A module that is an installed
 * program runs as a model process beside its parent; any other file is recorded as started
 * outside the model. */
struct ProcessStart {
    DWORD parent = 0;                    // the process that called CreateProcessW
    bool hasApplicationName = false;
    std::string applicationName;
    std::string commandLine;
    std::string module;                  // the module the command line resolved to (empty: none)
    bool inheritHandles = false;
    DWORD creationFlags = 0;
    bool ownEnvironment = false;         // an environment block was given
    bool ownCurrentDirectory = false;    // a current folder was given
    DWORD startupInfoSize = 0;           // the STARTUPINFOW's cb
    bool startupInfoZero = false;        // every other member of the STARTUPINFOW was zero
    DWORD error = 0;                     // why it failed; 0 when it started
    bool modelProcess = false;           // runs as a model process
    std::optional<RunResult> result;     // a model process's run, once it has ended
};
const std::vector<ProcessStart> &ProcessStarts();

/* Every call a process made of a routine that records itself, in order. The routines that do:
 * the library, version, common-controls, mutex, handle, profile, path, process, debug-output,
 * class, window, message-loop, focus, resource-loading, GDI and message-box routines the
 * programs call. Detail: the arguments that matter and the result. */
struct CallRecord {
    DWORD process = 0;
    std::string routine;
    std::string detail;
};
const std::vector<CallRecord> &CallLog();

/* What processes wrote with OutputDebugString, one entry per call. */
const std::vector<std::string> &DebugOutput();

/* ---- The user ---- */

/* What the user does, in order: every message box, every dialog that waits for input and every
 * message loop that waits for input (its queue empty, its windows painted) takes the next step.
 * A box, dialog or loop with no fitting step is a problem of the run (a loop then gets WM_QUIT
 * with 0). The steps that act on a window act on the open dialog, or on the window of the
 * program the user last activated. */
class UserScript {
public:
    UserScript &AnswerBox(int button);         // the next message box is answered with this button
    /* A click on a visible, enabled control: the button goes down and up on it. */
    UserScript &PressButton(int controlId);
    /* A key goes down and up on the window with the focus (with Shift held around it). */
    UserScript &PressKey(WORD virtualKey, bool shift = false);
    UserScript &SwitchAway();                  // another application is activated
    UserScript &SwitchBack(bool byClick = false);   // the program's window is activated again
    /* The user drags the window's frame to this size (the window's own limits apply). */
    UserScript &Resize(int width, int height);
    UserScript &Close();                       // the close box of the dialog or window
    UserScript &FailDialog();                  // the next dialog cannot be created
    /* Runs in the program's context while the dialog or loop waits, with the dialog's handle or
     * the window's. */
    UserScript &Inspect(std::function<void(HWND window)> look);
    void Clear();
    size_t Remaining() const;
};
UserScript &User();

struct MessageBoxRecord {
    std::string text;          // decoded
    std::string caption;       // decoded ("Error" when the program passed none)
    std::string textBytes;     // as the program passed them (A forms: in the ANSI code page)
    std::string captionBytes;
    UINT flags = 0;
    int answer = 0;
    bool scripted = false;     // a step of the script answered it
};
const std::vector<MessageBoxRecord> &MessageBoxes();

enum class WindowEvent { Created, Destroyed, TextSet, StyleSet, Shown, Hidden, DialogEnded, Moved, FontSet,
                         ProcedureSet, Focused };
const char *WindowEventName(WindowEvent event);

struct WindowChange {
    HWND window = nullptr;
    int id = 0;
    std::string className;
    WindowEvent event = WindowEvent::Created;
    std::string text;          // TextSet: the new text; Created: the initial text
    /* StyleSet and Created: the style; DialogEnded: the result; FontSet: the font; ProcedureSet
     * and Destroyed: how many procedures are stacked on the class's (0: none). */
    LONG_PTR value = 0;
    RECT rect{};               // Created and Moved: the rectangle
    size_t registryWrites = 0; // how many registry changes the kernel model's write log held then
};
const std::vector<WindowChange> &WindowLog();

struct WindowInfo {
    HWND handle = nullptr;
    std::string className;
    std::string text;
    DWORD style = 0;
    DWORD exStyle = 0;
    int id = 0;
    HWND parent = nullptr;
    bool visible = false;
    RECT rect{};               // pixels: a child's in its parent's client area, a top-level window's on the screen
    RECT client{};             // the client area (frame, caption, edges and scroll bars taken off)
    std::vector<HWND> children;
    HFONT font = nullptr;      // what WM_SETFONT gave it
    int subclassDepth = 0;     // how many procedures are stacked on the class's
};
std::optional<WindowInfo> FindWindowInfo(HWND window);
/* The live windows, in creation order. */
std::vector<WindowInfo> Windows();

/* The base units of a dialog font (pixels per 4 horizontal and 8 vertical dialog units). */
SIZE DialogBaseUnits(const std::string &typeface, WORD pointSize);

/* The screen's size in pixels (1024 x 768 at boot). */
void SetScreenSize(int width, int height);

/* Window frames have fixed sizes: a sizing frame 4 pixels, a dialog frame 3, a border 1, a
 * caption 19 (its lower border included), a client edge 2, a scroll bar 17. */
constexpr int kSizingFrame = 4;
constexpr int kCaptionHeight = 19;

struct WindowClassInfo {
    DWORD process = 0;
    std::string name;
    UINT style = 0;
    WNDPROC procedure = nullptr;
    int classExtra = 0;
    int windowExtra = 0;
    HINSTANCE instance = nullptr;
    std::string icon;          // "icon 110 of the program", "system icon 32512", or empty
    std::string cursor;        // "system cursor 32512", ...
    HBRUSH background = nullptr;
    std::string menuName;
};
/* Every class a process registered since boot, in order. */
const std::vector<WindowClassInfo> &RegisteredClasses();

/* ---- GDI objects ---- */

struct FontArguments {
    int height = 0, width = 0, escapement = 0, orientation = 0, weight = 0;
    DWORD italic = 0, underline = 0, strikeOut = 0, charSet = 0, outPrecision = 0, clipPrecision = 0, quality = 0,
          pitchAndFamily = 0;
    std::string face;
    bool operator==(const FontArguments &o) const;
};
std::ostream &operator<<(std::ostream &out, const FontArguments &font);

enum class GdiKind { Font, Brush };
struct GdiObjectInfo {
    HGDIOBJ handle = nullptr;
    GdiKind kind = GdiKind::Brush;
    DWORD process = 0;         // 0: a stock object
    int stockIndex = -1;
    FontArguments font;        // a font's
    COLORREF color = 0;        // a solid brush's
    bool deleted = false;
};
/* Every GDI object since boot (the stock ones once used), in creation order. */
const std::vector<GdiObjectInfo> &GdiObjects();
std::optional<GdiObjectInfo> FindGdiObject(HGDIOBJ object);

/* What a parent answered when one of its controls painted: the WM_CTLCOLOR message, the brush it
 * returned and the background mode it left on the device context. */
struct ColorAnswer {
    HWND control = nullptr;
    int id = 0;
    UINT message = 0;
    HBRUSH brush = nullptr;
    int backgroundMode = 0;
};
const std::vector<ColorAnswer> &ColorAnswers();

/* ---- Resources of a program image ---- */

struct ResourceName {
    WORD id = 0;               // a number, or 0 for a named one
    std::string name;          // upper case, for a named one
};

struct Resource {
    ResourceName type;
    ResourceName name;
    WORD language = 0;
    std::vector<uint8_t> data;
};

/* The resources of a .res file (std::runtime_error when it cannot be read). */
std::vector<Resource> ReadResourceFile(const std::string &path);
/* The resources of a program image: its .res in the programs folder. */
std::vector<Resource> ProgramResources(const std::string &program);
/* The first resource of that type and name (each a number, or an upper-case name with id 0), in
 * any language; null when there is none. */
const Resource *FindResourceEntry(const std::vector<Resource> &resources, const ResourceName &type,
                                  const ResourceName &name);

/* ---- Version resources of files ---- */

struct FileVersion {
    WORD major = 0, minor = 0, build = 0, revision = 0;
    DWORD Ms() const { return (DWORD)major << 16 | minor; }
};
/* Gives a file of the model's file system a version resource (a VS_VERSIONINFO with that file and
 * product version), or takes it away. */
void SetFileVersion(const std::string &path, std::optional<FileVersion> version);
/* Makes a system DLL (by file name) load or fail to load, as a damaged installation would. */
void SetLibraryLoads(const std::string &dll, bool loads);

struct DialogItem {
    DWORD style = 0;
    DWORD exStyle = 0;
    short x = 0, y = 0, cx = 0, cy = 0;   // dialog units
    DWORD id = 0;
    std::string className;                // "Button", "Static", ... or the named class
    std::string text;
};

struct DialogTemplate {
    bool extended = false;
    DWORD style = 0;
    DWORD exStyle = 0;
    short x = 0, y = 0, cx = 0, cy = 0;
    std::string className;
    std::string caption;
    WORD pointSize = 0;
    std::string typeface;
    std::vector<DialogItem> items;
};

/* A DLGTEMPLATE or DLGTEMPLATEEX; empty when it is malformed. */
std::optional<DialogTemplate> ParseDialogTemplate(const std::vector<uint8_t> &data);

/* ---- Restart ---- */

struct RestartRecord {
    std::string routine;       // "SetupPromptReboot" or "ExitWindowsEx"
    UINT flags = 0;            // ExitWindowsEx's flags
    bool done = false;         // ExitWindowsEx: the restart was started
    DWORD error = 0;           // ExitWindowsEx: why it was refused
};
const std::vector<RestartRecord> &RestartLog();

/* One rename or deletion recorded for the next start (PendingFileRenameOperations, Windows NT):
 * "\??\C:\..." names; an empty target deletes, a target beginning with '!' replaces. */
struct PendingRename {
    std::string source;
    std::string target;
};
std::vector<PendingRename> PendingFileRenames();

struct RestartReport {
    std::vector<std::string> actions;   // what the start did, one line each, in order
    std::vector<RunResult> runs;        // the programs the RunOnce values started
};

/* The next start of Windows, as far as what a program left for it goes (the kernel model is not
 * booted again): the pending renames and deletions (Windows NT; a folder goes only when empty),
 * then wininit.ini's [rename] lines (Windows 9x: "NUL=path" deletes, "new=old" renames; the file
 * becomes WININIT.BAK), the device removals a veto left for the restart, the 9x driver database
 * (drvidx.bin, drvdata.bin) made again when it is missing, and last every RunOnce value, deleted
 * before its command line runs: "<Windows>\COMMAND.COM /C RMDIR <folder>" by the model's
 * COMMAND.COM, anything else through the launcher (RunCommandLine). */
RestartReport Restart();

/* ---- The file system (C:, case-insensitive) ---- */

void AddFolder(const std::string &path);
void AddFile(const std::string &path, const std::string &content = std::string(),
             DWORD attributes = FILE_ATTRIBUTE_ARCHIVE);
bool FileExists(const std::string &path);
/* The attributes of a file or folder; empty when there is none. */
std::optional<DWORD> FileAttributes(const std::string &path);
/* The names in a folder, in the order they were created. */
std::vector<std::string> ListFolder(const std::string &path);
/* A file's content; empty when there is no such file. */
std::optional<std::string> FileContent(const std::string &path);
/* Gives a file or folder the 8.3 name the system chose for it (what GetShortPathName reports). */
void SetShortName(const std::string &path, const std::string &shortName);
/* Another process holds the file open without sharing deletion: DeleteFile fails with
 * ERROR_SHARING_VIOLATION until it is let go. (A running program's own file cannot be deleted
 * either: ERROR_ACCESS_DENIED.) */
void SetFileInUse(const std::string &path, bool inUse);

/* ---- Machine snapshots ---- */

struct MachineSnapshot {
    std::vector<std::string> entries;   // one line per key, value, folder and file, sorted
};
/* The registry (HKEY_LOCAL_MACHINE and HKEY_USERS as registry text) and every folder and file
 * (attributes and content) of the machine now. */
MachineSnapshot TakeSnapshot();
/* What differs from before to after: "- " lines of what only before has, then "+ " lines of what
 * only after has (a changed value or file gives one of each). Empty when nothing changed. */
std::vector<std::string> Difference(const MachineSnapshot &before, const MachineSnapshot &after);

/* ---- Key security ---- */

struct Ace {
    bool allow = true;
    ACCESS_MASK mask = 0;
    std::string sid;            // "S-1-5-32-544"
    BYTE flags = 0;
    bool operator==(const Ace &o) const { return allow == o.allow && mask == o.mask && sid == o.sid && flags == o.flags; }
};

struct KeySecurity {
    std::string owner;          // empty: none
    bool daclPresent = true;    // false: a null DACL (everyone has every right)
    std::vector<Ace> dacl;
    bool operator==(const KeySecurity &o) const
    {
        return owner == o.owner && daclPresent == o.daclPresent && dacl == o.dacl;
    }
};
std::string Describe(const KeySecurity &security);

/* Gives a key (a native path) its own security descriptor. */
void SetKeySecurity(const std::u16string &keyPath, const KeySecurity &security);
/* The key's own descriptor; empty when it has none (it then has its nearest ancestor's). */
std::optional<KeySecurity> KeySecurityOf(const std::u16string &keyPath);
KeySecurity EffectiveKeySecurity(const std::u16string &keyPath);

struct SecurityChange {
    std::u16string keyPath;
    KeySecurity before;         // the key's effective descriptor before the change
    KeySecurity after;
};
/* Every RegSetKeySecurity that changed a key, in order. */
const std::vector<SecurityChange> &SecurityLog();

/* ---- The class installer ---- */

/* One SetupDiCallClassInstaller call: "DIF_PROPERTYCHANGE(DICS_DISABLE)", "DIF_REMOVE", ... */
struct ClassInstallerRecord {
    std::string function;
    std::string instancePath;
    bool present = false;       // the device was present when it was called
    DWORD error = 0;            // what the call failed with, or 0
    bool needReboot = false;    // a veto left the work for the next start (DI_NEEDREBOOT)
};
const std::vector<ClassInstallerRecord> &ClassInstallerLog();

/* ---- The OEM INF store ---- */

struct OemInfInstallation {
    std::string storedPath;             // where the INF now is ("C:\WINDOWS\inf\oem3.inf")
    std::string storedName;             // its name there (the InfPath of the devices it installs)
    std::vector<std::string> boundIds;  // the hardware ids its models bind, in order
};

/* Copies an INF of the file system into the system's store as device installation does: on
 * Windows NT as the first free oemN.inf with its precompiled oemN.pnf in <Windows>\inf; on 9x
 * under its own name in <Windows>\inf\other, with an "OEM Name" value (SetupX\INF\OEM Name:
 * the stored path, holding the source path) and the driver database (drvidx.bin, drvdata.bin)
 * made again. Every models line for this machine (the [Manufacturer] line's NT<architecture>
 * decoration when it names one) binds its identifiers to the driver its install section installs
 * (ntm::pnp::BindInstalledDriver): the class of [Version], the install section's AddReg HKR lines,
 * its AddService directive (on 9x the NTMPDriver value names the driver). std::runtime_error for
 * an INF that SetupOpenInfFile would not open. */
OemInfInstallation InstallOemInf(const std::string &sourcePath);

/* ---- COM and the network configuration ---- */

/* Every ole32 and network-configuration call since boot, in order ("CoInitialize -> S_OK",
 * "INetCfg::FindComponent(ms_foo) -> S_FALSE"). */
const std::vector<std::string> &ComCalls();
/* A network component (service, protocol or client) installed on the machine, with its setup class. */
void InstallNetComponent(const std::string &id, const GUID &classGuid);
bool NetComponentInstalled(const std::string &id);
/* Another application holds the write lock of the network configuration for the next attempts to
 * take it (-1: until ReleaseNetCfgLock); each such attempt waits its whole time-out. */
void HoldNetCfgLock(const std::string &holder, int attempts = -1);
void ReleaseNetCfgLock();
struct NetCfgOutcomes {
    HRESULT initialize = S_OK;   // INetCfg::Initialize
    HRESULT deInstall = S_OK;    // INetCfgClassSetup::DeInstall (S_OK and NETCFG_S_REBOOT remove at Apply)
    HRESULT apply = S_OK;        // INetCfg::Apply
};
void SetNetCfgOutcomes(const NetCfgOutcomes &outcomes);

/* ---- Injected failures ---- */

/* Makes the nth call from now (1 = the next one) of a Win32 routine fail with error; match, when not
 * empty, limits it to calls whose subject (a key path or value name, an object name) contains that
 * text. The routines that take part: CreateMutexA, CreateMutexW, RegOpenKeyExA, RegCreateKeyExA,
 * RegQueryValueExA, RegSetValueExA, RegDeleteValueA, RegDeleteKeyA, RegEnumKeyExA, RegEnumValueA,
 * RegGetKeySecurity, RegSetKeySecurity, SetupDiGetClassDevsA, SetupDiCallClassInstaller, LocalAlloc
 * (with HeapAlloc), RegisterClassW and CreateWindowExW (subject: the class name). */
void FailCall(const std::string &routine, int nth, DWORD error, const std::u16string &match = u"");
void FailAllCalls(const std::string &routine, DWORD error, const std::u16string &match = u"");

/* ---- Text ---- */

/* UTF-8 to the bytes of a code page (CP_ACP: the machine's ANSI code page), and back. */
std::string ToAnsi(const std::string &utf8, UINT codePage = CP_ACP);
std::string FromAnsi(const std::string &bytes, UINT codePage = CP_ACP);

}  // namespace w32
