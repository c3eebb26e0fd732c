/*
 * Compile-time checks of the x64 records, constants and signatures the Win32 programs share with
 * the system. The file compiles against the model's Win32 headers (native build) and against the
 * cross toolchain's user-mode headers (Windows build), so both sets must agree with the documented
 * layouts and values below.
 */
#include <windows.h>
#include <commctrl.h>
#include <objbase.h>
#include <netcfgx.h>
#include <setupapi.h>
#include <shlwapi.h>

#include <cstddef>

// Turns each assumption about record layouts, constant values and function types into a condition
// the compiler must prove, so a header that disagrees stops the build and nothing here runs.
// Records are pinned by total size, by the offsets of chosen fields, or both; constants by value;
// functions through SAME_SIGNATURE. The pointer size is tested first because many of the numbers
// below hold only with 8-byte pointers and the padding they bring. The assertions do not depend on
// one another, so they can be added or moved freely, as long as the macro stands before its uses.
static_assert(sizeof(void *) == 8, "x64 layouts");

// Compares the function's address with a null pointer of the expected type. C++ rejects a
// comparison of unrelated function pointer types, so a mismatch shows as a compile error inside
// the macro, not as the assertion's text; when it compiles, the condition is true. sizeof leaves
// its operand unevaluated, so nothing is called. Commas in the type are harmless to the
// preprocessor because they sit inside the parameter list's parentheses.
#define SAME_SIGNATURE(fn, type) (sizeof(&fn == (type)0) != 0)

/* ---- Versions and the system ---- */

static_assert(sizeof(OSVERSIONINFOA) == 148, "OSVERSIONINFOA size");
// Five 4-byte fields come first, 5 * 4 = 20, and the 128-character text then ends the record at
// 148.
static_assert(offsetof(OSVERSIONINFOA, szCSDVersion) == 20, "OSVERSIONINFOA.szCSDVersion");
// The extended record adds three 2-byte fields and two single bytes to the plain one: 148 + 6 + 2
// = 156. Its size differs from the plain record's because the size field tells GetVersionEx which
// of the two it was given.
static_assert(sizeof(OSVERSIONINFOEXA) == 156, "OSVERSIONINFOEXA size");
static_assert(offsetof(OSVERSIONINFOEXA, wProductType) == 154, "OSVERSIONINFOEXA.wProductType");
// The text holds 128 two-byte characters here, so 20 + 256 = 276. WCHAR must therefore be 2 bytes
// wide; a 4-byte wchar_t in a native build would give 532.
static_assert(sizeof(OSVERSIONINFOW) == 276, "OSVERSIONINFOW size");
static_assert(sizeof(SYSTEM_INFO) == 48, "SYSTEM_INFO size");
static_assert(offsetof(SYSTEM_INFO, dwPageSize) == 4, "SYSTEM_INFO.dwPageSize");
static_assert(offsetof(SYSTEM_INFO, lpMinimumApplicationAddress) == 8, "SYSTEM_INFO.lpMinimumApplicationAddress");
// Two 8-byte addresses fill offsets 8 to 23, which puts the mask at 24. The mask is pointer-sized,
// so the processor count follows at 32 and not at 28.
static_assert(offsetof(SYSTEM_INFO, dwActiveProcessorMask) == 24, "SYSTEM_INFO.dwActiveProcessorMask");
static_assert(offsetof(SYSTEM_INFO, dwNumberOfProcessors) == 32, "SYSTEM_INFO.dwNumberOfProcessors");
static_assert(offsetof(SYSTEM_INFO, wProcessorLevel) == 44, "SYSTEM_INFO.wProcessorLevel");
static_assert(VER_PLATFORM_WIN32_WINDOWS == 1 && VER_PLATFORM_WIN32_NT == 2, "platform ids");
static_assert(PROCESSOR_ARCHITECTURE_INTEL == 0 && PROCESSOR_ARCHITECTURE_IA64 == 6 &&
                  PROCESSOR_ARCHITECTURE_AMD64 == 9,
              "processor architectures");

/* ---- SetupAPI ---- */

static_assert(sizeof(SP_DEVINFO_DATA) == 32, "SP_DEVINFO_DATA size");
// A GUID needs only 4-byte alignment, so it follows the size field without padding: 4 + 16 = 20
// for DevInst, 24 for the pointer-sized Reserved, 32 in all. Callers store this size in cbSize
// before the call, and SetupAPI refuses a record with a wrong one.
static_assert(offsetof(SP_DEVINFO_DATA, ClassGuid) == 4, "SP_DEVINFO_DATA.ClassGuid");
static_assert(offsetof(SP_DEVINFO_DATA, DevInst) == 20, "SP_DEVINFO_DATA.DevInst");
static_assert(offsetof(SP_DEVINFO_DATA, Reserved) == 24, "SP_DEVINFO_DATA.Reserved");
static_assert(sizeof(SP_DEVICE_INTERFACE_DATA) == 32, "SP_DEVICE_INTERFACE_DATA size");
static_assert(offsetof(SP_DEVICE_INTERFACE_DATA, Flags) == 20, "SP_DEVICE_INTERFACE_DATA.Flags");
static_assert(offsetof(SP_DEVICE_INTERFACE_DATA, Reserved) == 24, "SP_DEVICE_INTERFACE_DATA.Reserved");
// The size field and one character make 5 bytes, rounded up to 8 by the 4-byte alignment. cbSize
// must hold this fixed 8, not the length of the buffer allocated for the path.
static_assert(sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A) == 8, "SP_DEVICE_INTERFACE_DETAIL_DATA_A size");
// The path starts inside the rounded-up tail, at 4 and not at 8, so a path of n characters with
// its final zero needs 4 + n bytes.
static_assert(offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_A, DevicePath) == 4, "SP_DEVICE_INTERFACE_DETAIL_DATA_A.DevicePath");
static_assert(sizeof(INFCONTEXT) == 24, "INFCONTEXT size");
static_assert(DIGCF_PRESENT == 2 && DIGCF_ALLCLASSES == 4 && DIGCF_DEVICEINTERFACE == 0x10, "DIGCF flags");
static_assert(SPDRP_HARDWAREID == 1 && SPDRP_CLASSGUID == 8 && SPDRP_DRIVER == 9, "device properties");
static_assert(SPINT_ACTIVE == 1 && SPINT_REMOVED == 4, "interface flags");
// SetupAPI's own errors carry 0xE0000000, the error severity plus the application bit, above a
// small code: 0xE0000000 | 0x20B. That keeps them apart from ordinary Win32 errors, and they are
// negative if held in a signed 32-bit variable.
static_assert(ERROR_NO_SUCH_DEVINST == 0xE000020B, "ERROR_NO_SUCH_DEVINST");

static_assert(sizeof(SP_CLASSINSTALL_HEADER) == 8, "SP_CLASSINSTALL_HEADER size");
// The 8-byte header is followed by three 4-byte fields, 8 + 12 = 20. The header's cbSize takes the
// header's size, 8, while the full 20 goes to SetupDiSetClassInstallParams as a separate argument.
static_assert(sizeof(SP_PROPCHANGE_PARAMS) == 20, "SP_PROPCHANGE_PARAMS size");
static_assert(offsetof(SP_PROPCHANGE_PARAMS, StateChange) == 8, "SP_PROPCHANGE_PARAMS.StateChange");
static_assert(offsetof(SP_PROPCHANGE_PARAMS, HwProfile) == 16, "SP_PROPCHANGE_PARAMS.HwProfile");
// Three 4-byte fields are padded to 16, five pointer-sized fields reach 56, and one more 4-byte
// field puts DriverPath at 60. Its 260 characters end at 320, already a multiple of 8, so no tail
// padding follows.
static_assert(sizeof(SP_DEVINSTALL_PARAMS_A) == 320, "SP_DEVINSTALL_PARAMS_A size");
static_assert(offsetof(SP_DEVINSTALL_PARAMS_A, Flags) == 4, "SP_DEVINSTALL_PARAMS_A.Flags");
static_assert(offsetof(SP_DEVINSTALL_PARAMS_A, DriverPath) == 60, "SP_DEVINSTALL_PARAMS_A.DriverPath");
static_assert(DIF_REMOVE == 5 && DIF_PROPERTYCHANGE == 0x12, "class installer requests");
// DICS_ENABLE and DICS_FLAG_GLOBAL are both 1 but belong to different fields, StateChange and
// Scope, so the compiler will not notice if they are swapped.
static_assert(DICS_ENABLE == 1 && DICS_DISABLE == 2 && DICS_FLAG_GLOBAL == 1, "property changes");
// These are separate bits of the install parameters' Flags, to be tested with a mask because other
// flags may be set beside them.
static_assert(DI_NEEDRESTART == 0x80 && DI_NEEDREBOOT == 0x100, "install flags");
static_assert(DIOCR_INSTALLER == 1 && DIOCR_INTERFACE == 2, "class key flags");
static_assert(INF_STYLE_OLDNT == 1 && INF_STYLE_WIN4 == 2, "INF styles");
// Without this flag, SetupUninstallOEMInf refuses an INF that a device still uses and reports
// ERROR_INF_IN_USE_BY_DEVICES, checked below.
static_assert(SUOI_FORCEDELETE == 1, "SUOI_FORCEDELETE");
static_assert(ERROR_LINE_NOT_FOUND == 0xE0000102 && ERROR_WRONG_INF_STYLE == 0xE0000100 &&
                  ERROR_BAD_SECTION_NAME_LINE == 0xE0000001 && ERROR_CLASS_MISMATCH == 0xE0000201 &&
                  ERROR_INF_IN_USE_BY_DEVICES == 0xE000023D && ERROR_NO_CLASSINSTALL_PARAMS == 0xE0000215 &&
                  ERROR_INVALID_CLASS == 0xE0000206,
              "SetupAPI errors");

/* ---- Files ---- */

static_assert(sizeof(WIN32_FIND_DATAA) == 320, "WIN32_FIND_DATAA size");
static_assert(offsetof(WIN32_FIND_DATAA, nFileSizeLow) == 32, "WIN32_FIND_DATAA.nFileSizeLow");
// The attributes, three 8-byte times, two size halves and two reserved fields take 4 + 24 + 8 + 8
// = 44 bytes. The name's 260 characters then reach 304, and the 14-character short name ends at
// 318, padded to 320.
static_assert(offsetof(WIN32_FIND_DATAA, cFileName) == 44, "WIN32_FIND_DATAA.cFileName");
static_assert(offsetof(WIN32_FIND_DATAA, cAlternateFileName) == 304, "WIN32_FIND_DATAA.cAlternateFileName");
// With the delayed flag the move is only recorded for the next start, so a successful call does
// not mean the file is already gone or replaced.
static_assert(MOVEFILE_REPLACE_EXISTING == 1 && MOVEFILE_DELAY_UNTIL_REBOOT == 4, "MoveFileEx flags");
static_assert(ERROR_DIR_NOT_EMPTY == 145 && ERROR_NO_MORE_FILES == 18 && ERROR_SHARING_VIOLATION == 32 &&
                  ERROR_BUFFER_OVERFLOW == 111 && ERROR_CALL_NOT_IMPLEMENTED == 120,
              "file errors");

/* ---- COM and the network configuration ---- */

static_assert(S_OK == 0 && S_FALSE == 1 && (unsigned)CO_E_NOTINITIALIZED == 0x800401F0 &&
                  (unsigned)E_FAIL == 0x80004005 && (unsigned)REGDB_E_CLASSNOTREG == 0x80040154,
              "HRESULTs");
static_assert(CLSCTX_INPROC_SERVER == 1, "CLSCTX_INPROC_SERVER");
// NETCFG_S_REBOOT has its top bit clear, so it passes SUCCEEDED and must be compared for
// explicitly, or the need to restart is lost. The failure code has the top bit set and is negative
// as an HRESULT, hence the cast before comparing it with an unsigned literal.
static_assert(NETCFG_S_REBOOT == 0x0004A020 && (unsigned)NETCFG_E_NO_WRITE_LOCK == 0x8004A024, "network HRESULTs");
static_assert(OBO_USER == 1 && OBO_COMPONENT == 2 && OBO_SOFTWARE == 3, "on-behalf-of types");
// The 4-byte type is padded to 8, four pointers fill 8 to 39, and the 4-byte fRegistered at 40 is
// padded to a total of 48.
static_assert(sizeof(OBO_TOKEN) == 48, "OBO_TOKEN size");
static_assert(offsetof(OBO_TOKEN, pncc) == 8 && offsetof(OBO_TOKEN, fRegistered) == 40, "OBO_TOKEN fields");

/* ---- Security and tokens ---- */

static_assert(sizeof(SID_IDENTIFIER_AUTHORITY) == 6, "SID_IDENTIFIER_AUTHORITY size");
// This size covers one sub-authority. A SID with n of them takes 8 + 4 * n bytes, so the two-part
// Administrators SID needs 16, and sizeof(SID) is too small for it.
static_assert(sizeof(SID) == 12, "SID size");
static_assert(sizeof(ACL) == 8, "ACL size");
static_assert(sizeof(ACE_HEADER) == 4, "ACE_HEADER size");
static_assert(sizeof(ACCESS_ALLOWED_ACE) == 12, "ACCESS_ALLOWED_ACE size");
// SidStart is the first 4 bytes of the SID stored in place, so an entry's length is 12 - 4 + the
// SID's length. For a 16-byte SID that is 24, and an ACL with that single entry needs 8 + 24 = 32
// bytes.
static_assert(offsetof(ACCESS_ALLOWED_ACE, SidStart) == 8, "ACCESS_ALLOWED_ACE.SidStart");
// The absolute form holds four pointers after a 4-byte start padded to 8: 8 + 4 * 8 = 40.
static_assert(sizeof(SECURITY_DESCRIPTOR) == 40, "SECURITY_DESCRIPTOR size");
static_assert(offsetof(SECURITY_DESCRIPTOR, Owner) == 8, "SECURITY_DESCRIPTOR.Owner");
static_assert(offsetof(SECURITY_DESCRIPTOR, Dacl) == 32, "SECURITY_DESCRIPTOR.Dacl");
// The self-relative form stores 4-byte offsets instead of pointers, 4 + 4 * 4 = 20. Its Dacl is a
// distance from the descriptor's start, so reading one form through the other's type gives wrong
// fields; SE_SELF_RELATIVE in the control bits tells them apart.
static_assert(sizeof(SECURITY_DESCRIPTOR_RELATIVE) == 20, "SECURITY_DESCRIPTOR_RELATIVE size");
static_assert(offsetof(SECURITY_DESCRIPTOR_RELATIVE, Dacl) == 16, "SECURITY_DESCRIPTOR_RELATIVE.Dacl");
static_assert(sizeof(SID_AND_ATTRIBUTES) == 16, "SID_AND_ATTRIBUTES size");
// The 4-byte count is padded to 8 because each group entry begins with a pointer.
static_assert(offsetof(TOKEN_GROUPS, Groups) == 8, "TOKEN_GROUPS.Groups");
static_assert(sizeof(LUID_AND_ATTRIBUTES) == 12, "LUID_AND_ATTRIBUTES size");
static_assert(sizeof(TOKEN_PRIVILEGES) == 16, "TOKEN_PRIVILEGES size");
// Unlike the groups, the privileges start right after the count, since a LUID needs only 4-byte
// alignment. One entry gives 4 + 12 = 16, enough to adjust a single privilege without a larger
// buffer.
static_assert(offsetof(TOKEN_PRIVILEGES, Privileges) == 4, "TOKEN_PRIVILEGES.Privileges");
static_assert(SECURITY_DESCRIPTOR_REVISION == 1 && ACL_REVISION == 2, "revisions");
static_assert(SE_DACL_PRESENT == 4 && SE_SELF_RELATIVE == 0x8000, "descriptor control bits");
static_assert(DACL_SECURITY_INFORMATION == 4 && OWNER_SECURITY_INFORMATION == 1, "security information");
// In a SID's text these appear in decimal: 0x20 is 32 and 0x220 is 544, giving S-1-5-32-544 for
// Administrators, while the interactive group is S-1-5-4.
static_assert(SECURITY_INTERACTIVE_RID == 4 && SECURITY_BUILTIN_DOMAIN_RID == 0x20 && DOMAIN_ALIAS_RID_ADMINS == 0x220,
              "relative ids");
// A group can be present in a token yet marked for deny only, in which case it grants nothing.
// Finding the SID is therefore not enough to prove membership; the attributes matter too.
static_assert(SE_GROUP_ENABLED == 4 && SE_GROUP_USE_FOR_DENY_ONLY == 0x10, "group attributes");
static_assert(SE_PRIVILEGE_ENABLED == 2, "SE_PRIVILEGE_ENABLED");
static_assert(TOKEN_QUERY == 8 && TOKEN_ADJUST_PRIVILEGES == 0x20, "token rights");
static_assert(TokenUser == 1 && TokenGroups == 2 && TokenPrivileges == 3, "token information classes");

/* ---- Registry ---- */

static_assert(KEY_READ == 0x20019 && KEY_ALL_ACCESS == 0xF003F && READ_CONTROL == 0x20000 && WRITE_DAC == 0x40000,
              "key rights");
static_assert(REG_SZ == 1 && REG_EXPAND_SZ == 2 && REG_MULTI_SZ == 7 && REG_DWORD == 4, "value types");

/* ---- Windows, dialogs, boxes, restart ---- */

static_assert(sizeof(RECT) == 16 && sizeof(POINT) == 8, "RECT, POINT");
static_assert(WM_CLOSE == 0x10 && WM_INITDIALOG == 0x110 && WM_COMMAND == 0x111, "messages");
static_assert(GWL_STYLE == -16 && SW_HIDE == 0, "window longs and showing");
// The sum is 0x80000000 + 0xC00000 + 0x80000 for the window bits and 0x800 + 0x200 + 0x80 + 0x40
// for the dialog bits. DS_SETFONT also changes how a dialog template is read, since font data must
// then follow its title.
static_assert((WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_CENTER | DS_SETFOREGROUND | DS_MODALFRAME | DS_SETFONT) ==
                  0x80C80AC0,
              "the uninstall dialog's style");
static_assert(BS_DEFPUSHBUTTON == 1 && WS_TABSTOP == 0x10000 && WS_GROUP == 0x20000, "control styles");
// The low four bits choose the buttons and the next four the icon. These are numbers within a
// field and not single flags: 0x30 contains the bit of 0x10, so a warning box passes a plain bit
// test for the error icon.
static_assert(MB_OKCANCEL == 1 && MB_RETRYCANCEL == 5 && MB_ICONERROR == 0x10 && MB_ICONWARNING == 0x30 &&
                  MB_ICONINFORMATION == 0x40,
              "box types");
static_assert(IDOK == 1 && IDCANCEL == 2 && IDRETRY == 4, "box answers");
static_assert(EWX_REBOOT == 2 && EWX_FORCE == 4, "restart flags");
// SetupPromptReboot returns a set of bits, or -1 on failure. Because -1 has this bit set as well,
// the failure must be ruled out before the bit is tested.
static_assert(SPFILEQ_REBOOT_RECOMMENDED == 2, "SPFILEQ_REBOOT_RECOMMENDED");

/* ---- The front end's windows, messages, keys, GDI, versions and processes ---- */

static_assert(sizeof(WNDCLASSW) == 72 && offsetof(WNDCLASSW, lpszClassName) == 64, "WNDCLASSW");
// Four pointer-sized fields and four ints come before style: 32 + 16 = 48. Two pointers and the
// extended style follow, with padding on both sides, to reach 80.
static_assert(sizeof(CREATESTRUCTW) == 80 && offsetof(CREATESTRUCTW, style) == 48, "CREATESTRUCTW");
// The record is five 8-byte points, and the smallest tracking size is the fourth, at 3 * 8 = 24.
static_assert(sizeof(MINMAXINFO) == 40 && offsetof(MINMAXINFO, ptMinTrackSize) == 24, "MINMAXINFO");
static_assert(sizeof(MSG) == 48 && offsetof(MSG, time) == 32, "MSG");
// The size field padded to 8 and three pointers reach 32; seven 4-byte fields then put dwFlags at
// 60. The flags say which of the other fields count, so a value set without its flag is ignored.
static_assert(sizeof(STARTUPINFOW) == 104 && offsetof(STARTUPINFOW, dwFlags) == 60, "STARTUPINFOW");
static_assert(sizeof(PROCESS_INFORMATION) == 24, "PROCESS_INFORMATION");
static_assert(sizeof(VS_FIXEDFILEINFO) == 52 && offsetof(VS_FIXEDFILEINFO, dwFileVersionMS) == 8, "VS_FIXEDFILEINFO");
static_assert(sizeof(INITCOMMONCONTROLSEX) == 8 && ICC_INTERNET_CLASSES == 0x800, "INITCOMMONCONTROLSEX");
// A read-only edit control asks for its colours through WM_CTLCOLORSTATIC, not WM_CTLCOLOREDIT, so
// that message matters for text boxes as well as labels.
static_assert(WM_CREATE == 1 && WM_DESTROY == 2 && WM_SIZE == 5 && WM_ACTIVATE == 6 && WM_SETFOCUS == 7 &&
                  WM_KILLFOCUS == 8 && WM_PAINT == 0x0F && WM_QUIT == 0x12 && WM_GETMINMAXINFO == 0x24 &&
                  WM_SETFONT == 0x30 && WM_NCCREATE == 0x81 && WM_KEYDOWN == 0x100 && WM_SYSCOMMAND == 0x112 &&
                  WM_CTLCOLORSTATIC == 0x138 && WM_LBUTTONDOWN == 0x201 && WM_LBUTTONUP == 0x202,
              "messages");
// Windows uses the low four bits of WM_SYSCOMMAND's wParam itself, so the value must be masked
// with 0xFFF0 before it is compared with SC_CLOSE.
static_assert(WA_INACTIVE == 0 && WA_ACTIVE == 1 && WA_CLICKACTIVE == 2 && SC_CLOSE == 0xF060, "activation, close");
static_assert(VK_TAB == 9 && VK_RETURN == 0x0D && VK_SHIFT == 0x10 && VK_ESCAPE == 0x1B && VK_PRIOR == 0x21 &&
                  VK_NEXT == 0x22 && VK_LEFT == 0x25 && VK_UP == 0x26 && VK_RIGHT == 0x27 && VK_DOWN == 0x28,
              "virtual keys");
static_assert((WS_VISIBLE | WS_CAPTION | WS_SYSMENU | WS_THICKFRAME) == 0x10CC0000, "the front end's window style");
// The window bits give 0x40000000 + 0x10000000 + 0x200000 and the edit bits 0x4 + 0x40 + 0x800.
// The client edge is checked separately because it is an extended style and goes into a different
// argument of CreateWindowExW.
static_assert((WS_CHILD | WS_VISIBLE | WS_VSCROLL | ES_MULTILINE | ES_AUTOVSCROLL | ES_READONLY) == 0x50200844 &&
                  WS_EX_CLIENTEDGE == 0x200,
              "the terms text's styles");
static_assert(CS_VREDRAW == 1 && CS_HREDRAW == 2 && COLOR_BTNFACE == 15 && GWLP_WNDPROC == -4, "classes");
static_assert(SM_CXSCREEN == 0 && SM_CYSCREEN == 1 && EM_GETFIRSTVISIBLELINE == 0xCE, "metrics, edit messages");
static_assert(TRANSPARENT == 1 && OPAQUE == 2 && NULL_BRUSH == 5 && DEFAULT_CHARSET == 1 && VARIABLE_PITCH == 2 &&
                  FW_NORMAL == 400,
              "GDI values");
static_assert(SAME_SIGNATURE(CreateWindowExW, HWND(WINAPI *)(DWORD, LPCWSTR, LPCWSTR, DWORD, int, int, int, int, HWND,
                                                            HMENU, HINSTANCE, LPVOID)),
              "CreateWindowExW");
// Five ints and eight DWORDs stand in a row, so this check cannot reveal two arguments of the same
// type passed in the wrong order.
static_assert(SAME_SIGNATURE(CreateFontW, HFONT(WINAPI *)(int, int, int, int, int, DWORD, DWORD, DWORD, DWORD, DWORD,
                                                          DWORD, DWORD, DWORD, LPCWSTR)),
              "CreateFontW");
// The command line is a writable LPWSTR because CreateProcessW may change it in place; it needs a
// modifiable buffer, not a string literal.
static_assert(SAME_SIGNATURE(CreateProcessW,
                             BOOL(WINAPI *)(LPCWSTR, LPWSTR, LPSECURITY_ATTRIBUTES, LPSECURITY_ATTRIBUTES, BOOL, DWORD,
                                            LPVOID, LPCWSTR, LPSTARTUPINFOW, LPPROCESS_INFORMATION)),
              "CreateProcessW");
static_assert(SAME_SIGNATURE(GetPrivateProfileStringW,
                             DWORD(WINAPI *)(LPCWSTR, LPCWSTR, LPCWSTR, LPWSTR, DWORD, LPCWSTR)),
              "GetPrivateProfileStringW");
static_assert(SAME_SIGNATURE(VerQueryValueW, BOOL(WINAPI *)(LPCVOID, LPCWSTR, LPVOID *, PUINT)), "VerQueryValueW");
// No buffer length is passed, so the caller must supply a path buffer of at least MAX_PATH
// characters.
static_assert(SAME_SIGNATURE(PathAppendW, BOOL(WINAPI *)(LPWSTR, LPCWSTR)), "PathAppendW");
static_assert(SAME_SIGNATURE(LoadStringW, int(WINAPI *)(HINSTANCE, UINT, LPWSTR, int)), "LoadStringW");
// The result is signed, and the top bit means the key is down, so a negative value is the test for
// a held key.
static_assert(SAME_SIGNATURE(GetKeyState, SHORT(WINAPI *)(int)), "GetKeyState");
static_assert(SAME_SIGNATURE(InitCommonControlsEx, BOOL(WINAPI *)(const INITCOMMONCONTROLSEX *)), "InitCommonControlsEx");

/* ---- Errors ---- */

static_assert(ERROR_ACCESS_DENIED == 5 && ERROR_INSUFFICIENT_BUFFER == 122 && ERROR_ALREADY_EXISTS == 183 &&
                  ERROR_MORE_DATA == 234 && ERROR_NO_MORE_ITEMS == 259,
              "errors");
// AdjustTokenPrivileges can return TRUE and still leave ERROR_NOT_ALL_ASSIGNED as the last error,
// so its return value alone does not prove that a privilege was enabled.
static_assert(ERROR_NOT_ALL_ASSIGNED == 1300 && ERROR_PRIVILEGE_NOT_HELD == 1314 && ERROR_PROC_NOT_FOUND == 127,
              "errors");

/* ---- Signatures of the routines the uninstaller calls ---- */

static_assert(SAME_SIGNATURE(GetVersionExA, BOOL(WINAPI *)(LPOSVERSIONINFOA)), "GetVersionExA");
static_assert(SAME_SIGNATURE(GetModuleFileNameA, DWORD(WINAPI *)(HMODULE, LPSTR, DWORD)), "GetModuleFileNameA");
static_assert(SAME_SIGNATURE(CreateMutexA, HANDLE(WINAPI *)(LPSECURITY_ATTRIBUTES, BOOL, LPCSTR)), "CreateMutexA");
// The registry routines return the error code itself as a LONG, zero for success, so their result
// must not be read like the BOOL of most neighbours here.
static_assert(SAME_SIGNATURE(RegOpenKeyExA, LONG(WINAPI *)(HKEY, LPCSTR, DWORD, REGSAM, PHKEY)), "RegOpenKeyExA");
static_assert(SAME_SIGNATURE(RegQueryValueExA, LONG(WINAPI *)(HKEY, LPCSTR, LPDWORD, LPDWORD, LPBYTE, LPDWORD)),
              "RegQueryValueExA");
static_assert(SAME_SIGNATURE(RegGetKeySecurity,
                             LONG(WINAPI *)(HKEY, SECURITY_INFORMATION, PSECURITY_DESCRIPTOR, LPDWORD)),
              "RegGetKeySecurity");
// All eight sub-authority arguments are passed whatever the count says; the BYTE before them tells
// how many are used. The SID that comes back is released with FreeSid.
static_assert(SAME_SIGNATURE(AllocateAndInitializeSid,
                             BOOL(WINAPI *)(PSID_IDENTIFIER_AUTHORITY, BYTE, DWORD, DWORD, DWORD, DWORD, DWORD, DWORD,
                                            DWORD, DWORD, PSID *)),
              "AllocateAndInitializeSid");
static_assert(SAME_SIGNATURE(GetTokenInformation,
                             BOOL(WINAPI *)(HANDLE, TOKEN_INFORMATION_CLASS, LPVOID, DWORD, PDWORD)),
              "GetTokenInformation");
static_assert(SAME_SIGNATURE(AdjustTokenPrivileges,
                             BOOL(WINAPI *)(HANDLE, BOOL, PTOKEN_PRIVILEGES, DWORD, PTOKEN_PRIVILEGES, PDWORD)),
              "AdjustTokenPrivileges");
static_assert(SAME_SIGNATURE(SetupDiGetClassDevsA, HDEVINFO(WINAPI *)(const GUID *, PCSTR, HWND, DWORD)),
              "SetupDiGetClassDevsA");
static_assert(SAME_SIGNATURE(SetupDiGetDeviceInterfaceDetailA,
                             BOOL(WINAPI *)(HDEVINFO, PSP_DEVICE_INTERFACE_DATA, PSP_DEVICE_INTERFACE_DETAIL_DATA_A,
                                            DWORD, PDWORD, PSP_DEVINFO_DATA)),
              "SetupDiGetDeviceInterfaceDetailA");
static_assert(SAME_SIGNATURE(SetupDiGetDeviceRegistryPropertyA,
                             BOOL(WINAPI *)(HDEVINFO, PSP_DEVINFO_DATA, DWORD, PDWORD, PBYTE, DWORD, PDWORD)),
              "SetupDiGetDeviceRegistryPropertyA");
static_assert(SAME_SIGNATURE(SetupPromptReboot, INT(WINAPI *)(HSPFILEQ, HWND, BOOL)), "SetupPromptReboot");
static_assert(SAME_SIGNATURE(SetupDiSetClassInstallParamsA,
                             BOOL(WINAPI *)(HDEVINFO, PSP_DEVINFO_DATA, PSP_CLASSINSTALL_HEADER, DWORD)),
              "SetupDiSetClassInstallParamsA");
static_assert(SAME_SIGNATURE(SetupDiCallClassInstaller, BOOL(WINAPI *)(DI_FUNCTION, HDEVINFO, PSP_DEVINFO_DATA)),
              "SetupDiCallClassInstaller");
static_assert(SAME_SIGNATURE(SetupDiGetDeviceInstallParamsA,
                             BOOL(WINAPI *)(HDEVINFO, PSP_DEVINFO_DATA, PSP_DEVINSTALL_PARAMS_A)),
              "SetupDiGetDeviceInstallParamsA");
// Failure is reported as INVALID_HANDLE_VALUE and not as a null key, so a null test would miss it.
// SetupDiGetClassDevs, SetupOpenInfFile and FindFirstFile follow the same rule.
static_assert(SAME_SIGNATURE(SetupDiOpenClassRegKeyExA, HKEY(WINAPI *)(const GUID *, REGSAM, DWORD, PCSTR, PVOID)),
              "SetupDiOpenClassRegKeyExA");
static_assert(SAME_SIGNATURE(SetupOpenInfFileA, HINF(WINAPI *)(PCSTR, PCSTR, DWORD, PUINT)), "SetupOpenInfFileA");
static_assert(SAME_SIGNATURE(SetupFindFirstLineA, BOOL(WINAPI *)(HINF, PCSTR, PCSTR, PINFCONTEXT)),
              "SetupFindFirstLineA");
static_assert(SAME_SIGNATURE(SetupGetStringFieldA, BOOL(WINAPI *)(PINFCONTEXT, DWORD, PSTR, DWORD, PDWORD)),
              "SetupGetStringFieldA");
static_assert(SAME_SIGNATURE(SetupUninstallOEMInfA, BOOL(WINAPI *)(PCSTR, DWORD, PVOID)), "SetupUninstallOEMInfA");
static_assert(SAME_SIGNATURE(FindFirstFileA, HANDLE(WINAPI *)(LPCSTR, LPWIN32_FIND_DATAA)), "FindFirstFileA");
static_assert(SAME_SIGNATURE(GetShortPathNameA, DWORD(WINAPI *)(LPCSTR, LPSTR, DWORD)), "GetShortPathNameA");
static_assert(SAME_SIGNATURE(MoveFileExA, BOOL(WINAPI *)(LPCSTR, LPCSTR, DWORD)), "MoveFileExA");
// The section comes back as zero-terminated lines closed by one more zero. If the buffer is too
// small, the text is cut and the result is the buffer size minus two, which is how truncation is
// recognised.
static_assert(SAME_SIGNATURE(GetPrivateProfileSectionA, DWORD(WINAPI *)(LPCSTR, LPSTR, DWORD, LPCSTR)),
              "GetPrivateProfileSectionA");
static_assert(SAME_SIGNATURE(WritePrivateProfileSectionA, BOOL(WINAPI *)(LPCSTR, LPCSTR, LPCSTR)),
              "WritePrivateProfileSectionA");
static_assert(SAME_SIGNATURE(CoInitialize, HRESULT(WINAPI *)(LPVOID)), "CoInitialize");
static_assert(SAME_SIGNATURE(CoCreateInstance, HRESULT(WINAPI *)(REFCLSID, LPUNKNOWN, DWORD, REFIID, LPVOID *)),
              "CoCreateInstance");
static_assert(SAME_SIGNATURE(CoTaskMemFree, void(WINAPI *)(LPVOID)), "CoTaskMemFree");
static_assert(SAME_SIGNATURE(DialogBoxParamA, INT_PTR(WINAPI *)(HINSTANCE, LPCSTR, HWND, DLGPROC, LPARAM)),
              "DialogBoxParamA");
static_assert(SAME_SIGNATURE(MessageBoxA, int(WINAPI *)(HWND, LPCSTR, LPCSTR, UINT)), "MessageBoxA");
// The value is a 32-bit LONG even on x64, which suits a style but would cut a pointer; a window
// procedure needs the LongPtr variant with GWLP_WNDPROC.
static_assert(SAME_SIGNATURE(SetWindowLongA, LONG(WINAPI *)(HWND, int, LONG)), "SetWindowLongA");
static_assert(SAME_SIGNATURE(ExitWindowsEx, BOOL(WINAPI *)(UINT, DWORD)), "ExitWindowsEx");
static_assert(SAME_SIGNATURE(WideCharToMultiByte,
                             int(WINAPI *)(UINT, DWORD, LPCWSTR, int, LPSTR, int, LPCSTR, LPBOOL)),
              "WideCharToMultiByte");
