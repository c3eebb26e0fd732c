/* The Win32 model the programs run on: the registry's A forms and the security every open is
 * checked against, tokens and restart, code pages, modules, CreateProcess's command-line
 * resolution, and what the launcher reports about a process and the script of its user. */
#include "model_test.h"

#include <ntmodel/registry.h>
#include <setupapi.h>
#include <w32model/w32sim.h>

#include <cstring>

namespace {

// Native path of the machine hive, for the ntm::reg and key security calls made from outside a
// process. Inside a process body the same keys are reached through HKEY_LOCAL_MACHINE.
const std::u16string kMachine = u"\\Registry\\Machine";

// Adds only a launcher to the shared fixture. It checks nothing about the run itself, so a test
// that cares about leftovers or problems must read the returned RunResult.
class Win32ProgramModelTest : public qm71test::ModelTest {
protected:
    /* Runs body as a process with a token; what it leaves open is returned. */
    w32::RunResult AsProcess(const std::function<void()> &body, w32::TokenKind kind = w32::TokenKind::Administrator)
    {
        // The body returns void because a failing ASSERT leaves its function with a plain return.
        // Such a failure ends only the body; the process still returns 0 and its result still
        // comes back.
        w32::ProcessOptions options;
        options.token.kind = kind;
        return w32::RunProcess(options, [&] {
            body();
            return 0;
        });
    }
};

TEST_F(Win32ProgramModelTest, AnsiNamesAndStringDataGoThroughTheCodePage)
{
    w32::UseMachine(w32::Profile("winxp"));
    // The second byte of 能 in this code page is 0x5C, the code of a backslash. Splitting the
    // converted path byte by byte would cut the key name in two, so the open below succeeds only
    // if lead bytes are respected.
    ntm::reg::SetString(kMachine + u"\\Software\\可能性", u"名前", u"値\\x");
    ntm::reg::SetDword(kMachine + u"\\Software\\可能性", u"Number", 7);
    w32::RunResult r = AsProcess([] {
        HKEY key;
        std::string path = w32::ToAnsi("Software\\可能性");
        ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key), ERROR_SUCCESS);
        std::string name = w32::ToAnsi("名前");
        DWORD type = 0, size = 0;
        // A null buffer asks only for the size, which counts bytes after conversion and includes
        // the terminator: two for 値, one each for the backslash and x, one for the NUL, so 5.
        EXPECT_EQ(RegQueryValueExA(key, name.c_str(), nullptr, &type, nullptr, &size), ERROR_SUCCESS);
        std::string expected = w32::ToAnsi("値\\x") + '\0';
        EXPECT_EQ(size, expected.size());
        // Two bytes cannot hold the five needed. The call fails, but still stores the full size so
        // that a caller can allocate and try again.
        char small[2];
        DWORD smallSize = sizeof small;
        EXPECT_EQ(RegQueryValueExA(key, name.c_str(), nullptr, &type, (BYTE *)small, &smallSize), ERROR_MORE_DATA);
        EXPECT_EQ(smallSize, expected.size());
        char data[32];
        size = sizeof data;
        EXPECT_EQ(RegQueryValueExA(key, name.c_str(), nullptr, &type, (BYTE *)data, &size), ERROR_SUCCESS);
        EXPECT_EQ(type, (DWORD)REG_SZ);
        // The string is built from the returned size, not up to the first NUL, so the comparison
        // covers the stored terminator too.
        EXPECT_EQ(std::string(data, size), expected);
        DWORD number = 0;
        size = sizeof number;
        // A DWORD is not text, so the A form hands over its four bytes without any conversion.
        EXPECT_EQ(RegQueryValueExA(key, "Number", nullptr, &type, (BYTE *)&number, &size), ERROR_SUCCESS);
        EXPECT_EQ(number, 7u);
        char enumerated[8];
        DWORD chars = 4;   // the name takes 4 bytes, and its terminator one more
        EXPECT_EQ(RegEnumValueA(key, 0, enumerated, &chars, nullptr, nullptr, nullptr, nullptr), ERROR_MORE_DATA);
        chars = sizeof enumerated;
        EXPECT_EQ(RegEnumValueA(key, 0, enumerated, &chars, nullptr, nullptr, nullptr, nullptr), ERROR_SUCCESS);
        EXPECT_EQ(std::string(enumerated), name);
        // On success the enumeration counts the name without its terminator, 4 here, unlike the
        // data size of RegQueryValueExA, which includes it.
        EXPECT_EQ(chars, 4u);
        chars = sizeof enumerated;
        // The key holds two values, at indexes 0 and 1, so index 2 is the first past the end.
        EXPECT_EQ(RegEnumValueA(key, 2, enumerated, &chars, nullptr, nullptr, nullptr, nullptr), ERROR_NO_MORE_ITEMS);
        EXPECT_EQ(RegCloseKey(key), ERROR_SUCCESS);
        EXPECT_EQ(RegCloseKey(key), ERROR_INVALID_HANDLE);
    });
    EXPECT_TRUE(r.leftOpen.empty());
}

// The first half opens a key with its default security under each kind of token; the second half
// replaces that security with a deny entry and checks how group membership and ownership weigh
// against it.
TEST_F(Win32ProgramModelTest, OpensAreCheckedAgainstTheKeysDaclAndTheToken)
{
    w32::UseMachine(w32::Profile("win7"));
    std::u16string key = kMachine + u"\\Software\\Guarded";
    ntm::reg::CreateKey(key);
    // Each row gives the token of the process, the rights asked for and the result expected of the
    // open. The filtered administrator gets the same answers as a standard user, because its
    // administrators group cannot grant anything.
    struct Case {
        w32::TokenKind token;
        REGSAM access;
        LONG result;
    } cases[] = {
        {w32::TokenKind::Administrator, KEY_ALL_ACCESS, ERROR_SUCCESS},
        {w32::TokenKind::StandardUser, KEY_READ, ERROR_SUCCESS},
        {w32::TokenKind::StandardUser, KEY_SET_VALUE, ERROR_ACCESS_DENIED},
        {w32::TokenKind::FilteredAdministrator, KEY_READ, ERROR_SUCCESS},
        {w32::TokenKind::FilteredAdministrator, KEY_ALL_ACCESS, ERROR_ACCESS_DENIED},
        {w32::TokenKind::StandardUser, MAXIMUM_ALLOWED, ERROR_SUCCESS},
    };
    for (const Case &c : cases) {
        AsProcess([&] {
            HKEY k;
            EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software\\Guarded", 0, c.access, &k), c.result);
            if (c.result == ERROR_SUCCESS) {
                /* The handle holds only the rights granted. */
                LONG set = RegSetValueExA(k, "v", 0, REG_SZ, (const BYTE *)"x", 2);
                // An open that succeeds says nothing about writing. KEY_READ and MAXIMUM_ALLOWED
                // both open the key for a standard user, yet the set is refused for lack of
                // KEY_SET_VALUE; only the administrator's KEY_ALL_ACCESS handle can write.
                EXPECT_EQ(set, c.token == w32::TokenKind::Administrator ? ERROR_SUCCESS : ERROR_ACCESS_DENIED);
                RegCloseKey(k);
            }
        }, c.token);
    }

    /* A deny entry counts for a group held for deny only; the owner can always read and change the
     * DACL, even past a deny entry. */
    w32::KeySecurity denyAdmins;
    denyAdmins.owner = w32::kAdministratorsSid;
    // Entries are evaluated in order, so the deny must come first. After an allow for Users,
    // KEY_READ would already be granted before the deny was reached.
    denyAdmins.dacl = {w32::Ace{false, KEY_ALL_ACCESS, w32::kAdministratorsSid, 0},
                       w32::Ace{true, KEY_READ, w32::kUsersSid, 0}};
    w32::SetKeySecurity(key, denyAdmins);
    for (w32::TokenKind kind : {w32::TokenKind::Administrator, w32::TokenKind::FilteredAdministrator}) {
        AsProcess([&] {
            HKEY k;
            EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software\\Guarded", 0, KEY_READ, &k), ERROR_ACCESS_DENIED);
            // These two rights come from ownership and not from the DACL. The full administrator's
            // token counts as the owner; the filtered one holds the owning group for deny only, so
            // it gets nothing from it.
            LONG owner = RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software\\Guarded", 0, READ_CONTROL | WRITE_DAC, &k);
            EXPECT_EQ(owner, kind == w32::TokenKind::Administrator ? ERROR_SUCCESS : ERROR_ACCESS_DENIED);
            if (owner != ERROR_SUCCESS)
                return;
            DWORD size = 0;
            // The first call has no buffer and exists to learn the size; the second fills a buffer
            // of exactly that size.
            EXPECT_EQ(RegGetKeySecurity(k, DACL_SECURITY_INFORMATION, nullptr, &size), ERROR_INSUFFICIENT_BUFFER);
            std::vector<uint8_t> sd(size);
            EXPECT_EQ(RegGetKeySecurity(k, DACL_SECURITY_INFORMATION, sd.data(), &size), ERROR_SUCCESS);
            EXPECT_TRUE(IsValidSecurityDescriptor(sd.data()));
            EXPECT_EQ(RegSetKeySecurity(k, DACL_SECURITY_INFORMATION, sd.data()), ERROR_SUCCESS);
            RegCloseKey(k);
        }, kind);
    }
    // The descriptor was read and written back unchanged, so owner and entries must equal what was
    // set. A loss in either conversion would show up here.
    EXPECT_EQ(w32::KeySecurityOf(key), denyAdmins);
    // A standard user is not in the denied group, so the first entry is passed over and the Users
    // entry grants KEY_READ.
    AsProcess([] {
        HKEY k;
        EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software\\Guarded", 0, KEY_READ, &k), ERROR_SUCCESS);
        RegCloseKey(k);
    }, w32::TokenKind::StandardUser);
}

TEST_F(Win32ProgramModelTest, DeletingAKeyWithSubkeysFailsOnNtAndDeletesTheTreeOn9x)
{
    for (const char *profile : {"winxp", "win98"}) {
        // The refused deletion of the winxp pass leaves its Parent tree behind, so the registry is
        // emptied before the next profile is set up.
        ntm::reg::Reset();
        w32::UseMachine(w32::Profile(profile));
        ntm::reg::CreateKey(kMachine + u"\\Software\\Parent\\Child\\Grandchild");
        AsProcess([&] {
            bool nt = std::string(profile) == "winxp";
            EXPECT_EQ(RegDeleteKeyA(HKEY_LOCAL_MACHINE, "Software\\Parent"), nt ? ERROR_ACCESS_DENIED : ERROR_SUCCESS);
            EXPECT_EQ(RegDeleteKeyA(HKEY_LOCAL_MACHINE, "Software\\Missing"), ERROR_FILE_NOT_FOUND);
            DWORD size = 0;
            HKEY k;
            // What follows concerns 9x only: its registry has no security, so asking for a DACL
            // fails as a call that is not implemented, even on a key that opened normally.
            if (nt)
                return;
            EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software", 0, KEY_READ, &k), ERROR_SUCCESS);
            EXPECT_EQ(RegGetKeySecurity(k, DACL_SECURITY_INFORMATION, nullptr, &size), ERROR_CALL_NOT_IMPLEMENTED);
            RegCloseKey(k);
        });
        EXPECT_EQ(ntm::reg::KeyExists(kMachine + u"\\Software\\Parent"), std::string(profile) == "winxp") << profile;
    }
}

TEST_F(Win32ProgramModelTest, RestartNeedsTheShutdownPrivilegeOnNt)
{
    w32::UseMachine(w32::Profile("win7"));
    AsProcess([] {
        // An administrator's token contains the shutdown privilege, but disabled. Holding it is
        // not enough; it must be enabled first, as the following lines do.
        EXPECT_FALSE(ExitWindowsEx(EWX_REBOOT, 0));
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_PRIVILEGE_NOT_HELD);
        HANDLE token;
        // The handle is opened for adjusting alone. The missing query right is used below to show
        // that token handles are also limited to the access they were opened with.
        ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES, &token));
        TOKEN_PRIVILEGES p;
        p.PrivilegeCount = 1;
        p.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
        ASSERT_TRUE(LookupPrivilegeValueA(nullptr, SE_SHUTDOWN_NAME, &p.Privileges[0].Luid));
        EXPECT_TRUE(AdjustTokenPrivileges(token, FALSE, &p, 0, nullptr, nullptr));
        // AdjustTokenPrivileges returns TRUE even when it could not assign every privilege, and
        // tells so only through the last error. The return value alone would not prove that the
        // privilege is now enabled.
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_SUCCESS);
        DWORD size = 0;
        EXPECT_FALSE(GetTokenInformation(token, TokenGroups, nullptr, 0, &size));   // no TOKEN_QUERY
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_ACCESS_DENIED);
        CloseHandle(token);
        EXPECT_TRUE(ExitWindowsEx(EWX_REBOOT | EWX_FORCE, 0));
    });
    // The log keeps refused attempts as well, so there are two entries: the first not done, the
    // second carried out with its flags as passed.
    ASSERT_EQ(w32::RestartLog().size(), 2u);
    EXPECT_FALSE(w32::RestartLog()[0].done);
    EXPECT_TRUE(w32::RestartLog()[1].done);
    EXPECT_EQ(w32::RestartLog()[1].flags, (UINT)(EWX_REBOOT | EWX_FORCE));
}

TEST_F(Win32ProgramModelTest, CodePageConversions)
{
    w32::UseMachine(w32::Profile("winxp"));
    /* 0x5C after a lead byte is the second byte of 能, not a backslash. */
    const char bytes[] = "\x89\xC2\x94\x5C\x90\xAB\\";
    WCHAR wide[16];
    // With length -1 the terminator is converted and counted: three double-byte characters, the
    // backslash and the NUL make 5. A null output with size 0 only returns that count.
    EXPECT_EQ(MultiByteToWideChar(CP_ACP, 0, bytes, -1, nullptr, 0), 5);
    ASSERT_EQ(MultiByteToWideChar(932, 0, bytes, -1, wide, 16), 5);
    EXPECT_EQ(ntm::U16(wide), u"可能性\\");
    EXPECT_EQ(MultiByteToWideChar(CP_ACP, 0, bytes, -1, wide, 4), 0);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INSUFFICIENT_BUFFER);
    // A lead byte with nothing after it is incomplete. The flag turns this into an error instead
    // of a substituted character.
    EXPECT_EQ(MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, "\x81", 1, wide, 16), 0);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_NO_UNICODE_TRANSLATION);
    char out[16];
    BOOL usedDefault = FALSE;
    // Code page 1252 has é as 0xE9 but lacks 可, which becomes the default character and sets the
    // flag. Two bytes and the terminator make 3.
    EXPECT_EQ(WideCharToMultiByte(1252, 0, L"\u00e9\u53ef", -1, out, sizeof out, nullptr, &usedDefault), 3);
    EXPECT_STREQ(out, "\xE9?");
    EXPECT_TRUE(usedDefault);
    // U+53EF takes three bytes in UTF-8, four with the terminator. The default-character arguments
    // must be null for this code page.
    EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, L"\u53ef", -1, out, sizeof out, nullptr, nullptr), 4);
    EXPECT_STREQ(out, "\xE5\x8F\xAF");
    // The plain form asks the system's code page, where 0x94 starts a pair and 0x5C can only end
    // one. The Ex form names a code page, and 1252 has no pairs at all.
    EXPECT_TRUE(IsDBCSLeadByte(0x94));
    EXPECT_FALSE(IsDBCSLeadByte(0x5C));
    EXPECT_FALSE(IsDBCSLeadByteEx(1252, 0x94));
}

TEST_F(Win32ProgramModelTest, RunTimeExportsFollowTheProfileAndModuleNames)
{
    for (const char *profile : {"win2000", "winxp"}) {
        w32::UseMachine(w32::Profile(profile));
        bool xp = std::string(profile) == "winxp";
        HMODULE kernel32 = GetModuleHandleA("kernel32");
        ASSERT_NE(kernel32, nullptr);
        // A full path is compared as a whole and without regard to case, so the profile's Windows
        // folder matters: WINNT for win2000, WINDOWS for winxp. A path in another folder finds
        // nothing, although the base name matches.
        EXPECT_EQ(GetModuleHandleA(xp ? "C:\\WINDOWS\\system32\\KERNEL32.DLL" : "C:\\WINNT\\system32\\kernel32.dll"),
                  kernel32);
        EXPECT_EQ(GetModuleHandleA("C:\\elsewhere\\kernel32.dll"), nullptr);
        EXPECT_EQ(GetProcAddress(kernel32, "GetNativeSystemInfo") != nullptr, xp) << profile;
        EXPECT_EQ(GetProcAddress(kernel32, "IsWow64Process") != nullptr, xp) << profile;
        EXPECT_EQ(GetProcAddress(GetModuleHandleA("SETUPAPI.DLL"), "SetupUninstallOEMInfA") != nullptr, xp);
        EXPECT_EQ(GetProcAddress(kernel32, "CreateFileA"), nullptr);   // imported, never looked up
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_PROC_NOT_FOUND);
    }
}

TEST_F(Win32ProgramModelTest, ModuleFileNameCutsByTheSystemsRules)
{
    for (const char *profile : {"winxp", "vista"}) {
        w32::UseMachine(w32::Profile(profile));
        w32::ProcessOptions options;
        options.modulePath = "C:\\Programs\\tool.exe";   // 20 characters
        w32::RunProcess(options, [&] {
            char buffer[10];
            // The filler shows where writing stopped: without it, a missing terminator could go
            // unnoticed because the buffer happened to contain a zero.
            memset(buffer, 'X', sizeof buffer);
            // Both systems return the buffer size when the path is cut. XP fills all 10 characters
            // and writes no terminator; Vista keeps 9 and a NUL, and also sets the last error.
            EXPECT_EQ(GetModuleFileNameA(nullptr, buffer, sizeof buffer), 10u);
            if (std::string(profile) == "vista") {
                EXPECT_EQ(GetLastError(), (DWORD)ERROR_INSUFFICIENT_BUFFER);
                EXPECT_EQ(std::string(buffer), "C:\\Progra");
            } else {
                EXPECT_EQ(std::string(buffer, 10), "C:\\Program");
            }
            char whole[32];
            EXPECT_EQ(GetModuleFileNameA(nullptr, whole, sizeof whole), 20u);
            EXPECT_STREQ(whole, "C:\\Programs\\tool.exe");
            WCHAR wide[10];
            for (WCHAR &c : wide)
                c = 'X';
            EXPECT_EQ(GetModuleFileNameW(nullptr, wide, 10), 10u);   // the W form cuts alike
            // The length 10 keeps the NUL that Vista writes as the last element; built from the
            // literal alone, the string would end after 9 characters.
            EXPECT_EQ(std::u16string(wide, wide + 10),
                      std::string(profile) == "vista" ? std::u16string(u"C:\\Progra\0", 10) : u"C:\\Program");
            return 0;
        });
    }
}

TEST_F(Win32ProgramModelTest, CreateProcessResolvesACommandLine)
{
    w32::UseMachine(w32::Profile("winxp"));
    w32::AddFile("C:\\Program Files\\zo\\Setup Tool.exe");
    w32::AddFile("C:\\Program Files\\zo\\Setup.exe");
    w32::AddFile("C:\\WINDOWS\\system32\\notepad.exe");
    // Without quotes the line is tried at each space in turn, adding .exe, and the first file
    // found wins. For "C:\\Program Files\\zo\\Setup Tool.exe -x" the piece ending in Setup is
    // tried before the one ending in Tool.exe, so Setup.exe runs. A bare name is looked for in the
    // system folders.
    const struct {
        const char *line, *module;
    } cases[] = {
        {"\"C:\\Program Files\\zo\\Setup Tool.exe\" -x", "C:\\Program Files\\zo\\Setup Tool.exe"},
        {"C:\\Program Files\\zo\\Setup Tool.exe -x", "C:\\Program Files\\zo\\Setup.exe"},
        {"C:\\Program Files\\zo\\Setup Tool -x", "C:\\Program Files\\zo\\Setup.exe"},
        {"notepad readme.txt", "C:\\WINDOWS\\system32\\notepad.exe"},
        {"\"C:\\Program Files\\zo\\Missing.exe\"", ""},
        {"C:\\nothing here", ""},
    };
    for (const auto &c : cases)
        EXPECT_EQ(w32::ResolveCommandLine(c.line), c.module) << c.line;
    w32::RunResult r = w32::RunCommandLine("notepad");
    EXPECT_EQ(r.modulePath, "C:\\WINDOWS\\system32\\notepad.exe");
    EXPECT_EQ(r.problems.size(), 1u);   // a file, but no program the model runs
}

TEST_F(Win32ProgramModelTest, WhatAProcessLeavesOpenIsReportedAndClosed)
{
    w32::UseMachine(w32::Profile("win7"));
    w32::RunResult r = AsProcess([] {
        CreateMutexA(nullptr, FALSE, "Left");
        HKEY key;
        RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software", 0, KEY_READ, &key);
        LocalAlloc(LPTR, 24);
        SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
        PSID sid;
        AllocateAndInitializeSid(&nt, 1, SECURITY_INTERACTIVE_RID, 0, 0, 0, 0, 0, 0, 0, &sid);
        LoadLibraryA("setupapi");
        SetupDiGetClassDevsA(nullptr, nullptr, nullptr, DIGCF_ALLCLASSES);
    });
    // Leftovers are listed in reverse order of opening: the device set was opened last and comes
    // first, the mutex came first and is last. The SID prints as authority 5 with the single
    // subauthority 4.
    EXPECT_EQ(r.leftOpen, (std::vector<std::string>{"device information set 0 devices", "library setupapi.dll",
                                                     "SID S-1-5-4", "local block 24 bytes",
                                                     "registry key \\Registry\\Machine\\Software", "handle mutex Left"}));
    EXPECT_EQ(ntm::reg::OpenHandleCount(), 0u);
    /* The mutex went with the process's handle. */
    HANDLE again = CreateMutexA(nullptr, FALSE, "Left");
    // Had the mutex survived, creation would still return a handle but set ERROR_ALREADY_EXISTS,
    // so the last error is what tells a new object from an old one.
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_SUCCESS);
    CloseHandle(again);
}

TEST_F(Win32ProgramModelTest, TheScriptOfTheUser)
{
    w32::UseMachine(w32::Profile("win7"));
    // Steps are used in order. The two answers serve the first two boxes, and the button step
    // never meets a dialog.
    w32::User().AnswerBox(IDNO).AnswerBox(IDCANCEL).PressButton(1);
    w32::RunResult r = AsProcess([] {
        EXPECT_EQ(MessageBoxA(nullptr, "Go on?", "Question", MB_YESNO), IDNO);
        // An answer the box has no button for is reported as a problem, and the default button is
        // taken instead, here the second one, No.
        EXPECT_EQ(MessageBoxA(nullptr, "Again?", nullptr, MB_YESNO | MB_DEFBUTTON2), IDNO);   // IDCANCEL: no such button
        EXPECT_EQ(MessageBoxA(nullptr, "Unexpected", "", MB_OKCANCEL), IDOK);
    });
    EXPECT_EQ(r.problems.size(), 3u);   // the wrong answer, the unexpected box, the unused step
    ASSERT_EQ(w32::MessageBoxes().size(), 3u);
    EXPECT_TRUE(w32::MessageBoxes()[0].scripted);
    EXPECT_EQ(w32::MessageBoxes()[1].caption, "Error");
    EXPECT_FALSE(w32::MessageBoxes()[2].scripted);
    // The step nobody used is reported when the process ends and then dropped, so it cannot leak
    // into a later process.
    EXPECT_EQ(w32::User().Remaining(), 0u);
}

TEST_F(Win32ProgramModelTest, EventsAndMutexesShareOneNamespace)
{
    HANDLE event = CreateEventA(nullptr, TRUE, FALSE, "Shared");
    ASSERT_NE(event, nullptr);
    // The name already belongs to an event, so a mutex cannot be created or opened under it: the
    // result is null, not a handle with ERROR_ALREADY_EXISTS.
    EXPECT_EQ(CreateMutexA(nullptr, FALSE, "Shared"), nullptr);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_HANDLE);
    // The test itself takes ownership here, outside the process started below, so that process can
    // open the mutex but not release it.
    HANDLE mutex = CreateMutexA(nullptr, TRUE, "Owned");
    ASSERT_NE(mutex, nullptr);
    w32::RunResult r = w32::RunProcess(w32::ProcessOptions(), [] {
        HANDLE same = CreateMutexA(nullptr, FALSE, "Owned");
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_ALREADY_EXISTS);
        EXPECT_FALSE(ReleaseMutex(same));
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_NOT_OWNER);
        CloseHandle(same);
        return 0;
    });
    EXPECT_TRUE(r.leftOpen.empty());
    // The process closed only its own handle. This one kept the mutex alive and owned, so the
    // release succeeds.
    EXPECT_TRUE(ReleaseMutex(mutex));
    CloseHandle(mutex);
    CloseHandle(event);
}

}  // namespace
