/* The Win32 model's installation side, as the uninstaller sees it: INF files through SetupAPI, the
 * file system's deletion, search, short names and delayed deletes, profile sections, the class
 * installer, the OEM INF store, COM and the network configuration, the next start, and machine
 * snapshots. */
#include "model_test.h"

#include <netcfgx.h>
#include <ntmodel/pnp.h>
#include <ntmodel/registry.h>
#include <objbase.h>
#include <setupapi.h>
#include <w32model/w32sim.h>

#include <cstring>

namespace {

using Strings = std::vector<std::string>;

// Native form of the machine hive's path, needed where a test prepares or checks keys without
// going through a process.
const std::u16string kMachine = u"\\Registry\\Machine";

// Here a clean run is the rule: AsProcess checks leftovers and problems itself, so bodies must
// close what they open. A test that needs a special module path calls RunProcess directly and does
// without these checks.
class Win32SetupModelTest : public qm71test::ModelTest {
protected:
    void SetUp() override
    {
        // The base class is set up before the machine is chosen. Tests about 9x behaviour switch
        // the profile later, in their own body.
        ModelTest::SetUp();
        w32::UseMachine(w32::Profile("winxp"));
    }

    /* Runs body as a process; what it left open and its problems fail the test. */
    void AsProcess(const std::function<void()> &body, w32::TokenKind kind = w32::TokenKind::Administrator)
    {
        w32::ProcessOptions options;
        options.token.kind = kind;
        w32::RunResult r = w32::RunProcess(options, [&] {
            body();
            return 0;
        });
        // Comparing with an empty list, not just testing for emptiness, makes a failure print the
        // names of what was left open or went wrong.
        EXPECT_EQ(r.leftOpen, Strings{});
        EXPECT_EQ(r.problems, Strings{});
    }

    /* The fields 0 to n of every line of a section of an INF text ("key|field1|field2" per line). */
    Strings Lines(const std::string &text, const char *section, DWORD *error = nullptr, UINT *errorLine = nullptr)
    {
        // Each call writes the text over the same file in the INF folder, which is where SetupAPI
        // looks for the bare name used below.
        w32::AddFile("C:\\WINDOWS\\inf\\t.inf", text);
        Strings out;
        AsProcess([&] {
            HINF inf = SetupOpenInfFileA("t.inf", nullptr, INF_STYLE_WIN4, errorLine);
            // Success stores 0, so a test that reuses one variable never sees the error of an
            // earlier call. After a failed open the returned list is empty.
            if (error != nullptr)
                *error = inf == INVALID_HANDLE_VALUE ? GetLastError() : 0;
            if (inf == INVALID_HANDLE_VALUE)
                return;
            INFCONTEXT line;
            // The same context serves as input and output of SetupFindNextLine, so it moves along
            // the section until no line is left.
            for (BOOL more = SetupFindFirstLineA(inf, section, nullptr, &line); more;
                 more = SetupFindNextLine(&line, &line)) {
                std::string joined;
                // Field 0 is the key and the count covers only the fields after it, hence the <=.
                // A line without a key gives an empty field 0, so it appears with a leading bar,
                // as in "|keyless|two".
                for (DWORD f = 0; f <= SetupGetFieldCount(&line); f++) {
                    char buffer[256];
                    ASSERT_TRUE(SetupGetStringFieldA(&line, f, buffer, sizeof buffer, nullptr));
                    joined += (f == 0 ? "" : "|") + std::string(buffer);
                }
                out.push_back(joined);
            }
            SetupCloseInfFile(inf);
        });
        return out;
    }
};

// The least that INF_STYLE_WIN4 accepts. It takes exactly two lines, which the error line numbers
// expected below depend on.
const char kVersion[] = "[Version]\nSignature=\"$Windows NT$\"\n";

/* The documented syntax: keys before '=', comma-separated fields, quotes with "" for a quote,
 * ';' comments, '\' continuing a line, %strkey% from [Strings] (%% a percent sign), sections of
 * one name merged. */
TEST_F(Win32SetupModelTest, InfSyntax)
{
    std::string text = std::string(kVersion) +
                       "[S]\n"
                       "a = b, c ; a comment\n"
                       "  quoted = \"x, \"\"y\"\"\" , z\n"
                       "keyless, two\n"
                       "; only a comment\n"
                       "\n"
                       "joined = one, \\\n"
                       "   two\n"
                       "strings = %Name%, %%, %Unknown%, pre%Name%post\n"
                       "empty = , ,\n"
                       "[Other]\n"
                       "x = 1\n"
                       "[s]\n"
                       "merged = yes\n"
                       "[Strings]\n"
                       "Name = \"zo TQ40RX\"\n";
    // Doubled quotes inside a quoted field become one, so the second line yields x, "y" with its
    // comma kept. A name absent from [Strings] stays as written with its percent signs, two commas
    // make three empty fields, and [s] joins [S] because section names ignore case.
    EXPECT_EQ(Lines(text, "S"), (Strings{"a|b|c", "quoted|x, \"y\"|z", "|keyless|two", "joined|one|two",
                                         "strings|zo TQ40RX|%|%Unknown%|prezo TQ40RXpost", "empty|||", "merged|yes"}));
    /* UTF-16LE with its byte-order mark. */
    std::string wide = "\xFF\xFE";
    // Each character gets a zero high byte, which gives valid UTF-16LE only because the text is
    // plain ASCII.
    for (char c : std::string(kVersion) + "[S]\nk = v\n") {
        wide += c;
        wide += '\0';
    }
    EXPECT_EQ(Lines(wide, "S"), Strings{"k|v"});
}

/* Opening: INF_STYLE_WIN4 needs the [Version] signature; a bad section line is an error with its
 * line; a missing file and a class mismatch are errors; a field that does not fit gives the size. */
TEST_F(Win32SetupModelTest, InfOpenErrorsAndFieldSizes)
{
    DWORD error = 0;
    UINT line = 0;
    // The older $Chicago$ signature is accepted as well, without quotes. An unknown signature and
    // a missing [Version] section both give the same wrong-style error.
    Lines("[Version]\nSignature=$Chicago$\n[S]\nk=v\n", "S", &error);
    EXPECT_EQ(error, 0u);
    Lines("[Version]\nSignature=\"$Windows 3.1$\"\n", "S", &error);
    EXPECT_EQ(error, (DWORD)ERROR_WRONG_INF_STYLE);
    Lines("[S]\nk=v\n", "S", &error);
    EXPECT_EQ(error, (DWORD)ERROR_WRONG_INF_STYLE);
    Lines(std::string(kVersion) + "\n[Broken\nk=v\n", "S", &error, &line);
    EXPECT_EQ(error, (DWORD)ERROR_BAD_SECTION_NAME_LINE);
    EXPECT_EQ(line, 4u);
    Lines(std::string(kVersion) + "[" + std::string(300, 's') + "]\n", "S", &error, &line);
    EXPECT_EQ(error, (DWORD)ERROR_SECTION_NAME_TOO_LONG);

    w32::AddFile("C:\\WINDOWS\\inf\\c.inf", std::string(kVersion) + "Class=Ports\n[S]\nk=value\n");
    AsProcess([] {
        // A missing folder is reported as a missing file here, unlike DeleteFileA, which tells the
        // two apart.
        EXPECT_EQ(SetupOpenInfFileA("C:\\nowhere\\x.inf", nullptr, INF_STYLE_WIN4, nullptr), INVALID_HANDLE_VALUE);
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_FILE_NOT_FOUND);
        EXPECT_EQ(SetupOpenInfFileA("c.inf", "Modem", INF_STYLE_WIN4, nullptr), INVALID_HANDLE_VALUE);
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_CLASS_MISMATCH);
        // The class given must match the INF's Class entry, but case does not matter: "ports" fits
        // Ports, while "Modem" was refused above.
        HINF inf = SetupOpenInfFileA("C:\\WINDOWS\\inf\\c.inf", "ports", INF_STYLE_WIN4, nullptr);
        ASSERT_NE(inf, INVALID_HANDLE_VALUE);
        INFCONTEXT context;
        EXPECT_FALSE(SetupFindFirstLineA(inf, "S", "missing", &context));
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_LINE_NOT_FOUND);
        EXPECT_FALSE(SetupFindFirstLineA(inf, "Nothing", nullptr, &context));
        ASSERT_TRUE(SetupFindFirstLineA(inf, "s", "K", &context));
        DWORD size = 0;
        // Without a buffer the call succeeds and gives the size needed: five characters of "value"
        // and the terminator, so 6. The 5-byte buffer below is therefore too small by just the
        // terminator.
        EXPECT_TRUE(SetupGetStringFieldA(&context, 1, nullptr, 0, &size));
        EXPECT_EQ(size, 6u);
        char small[5];
        EXPECT_FALSE(SetupGetStringFieldA(&context, 1, small, sizeof small, &size));
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_INSUFFICIENT_BUFFER);
        // The line has a single field after its key, so index 2 is out of range: an invalid
        // parameter, not an empty string.
        EXPECT_FALSE(SetupGetStringFieldA(&context, 2, small, sizeof small, nullptr));
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
        EXPECT_FALSE(SetupFindNextLine(&context, &context));
        SetupCloseInfFile(inf);
    });
}

/* Deletion: a read-only file, a file another process holds and a running program's file stay; a
 * folder goes only when empty. */
TEST_F(Win32SetupModelTest, DeletionRules)
{
    w32::AddFile("C:\\D\\plain.txt");
    w32::AddFile("C:\\D\\readonly.txt", "", FILE_ATTRIBUTE_READONLY);
    w32::AddFile("C:\\D\\held.txt");
    w32::SetFileInUse("C:\\D\\held.txt", true);
    // The process must have this file as its own module for the deletion to be refused, so it is
    // started with RunProcess and not through the helper.
    w32::ProcessOptions running;
    running.modulePath = "C:\\D\\running.exe";
    w32::AddFile(running.modulePath);
    w32::RunProcess(running, [] {
        EXPECT_FALSE(DeleteFileA("C:\\D\\running.exe"));
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_ACCESS_DENIED);
        EXPECT_TRUE(DeleteFileA("C:\\D\\plain.txt"));
        EXPECT_FALSE(DeleteFileA("C:\\D\\plain.txt"));
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_FILE_NOT_FOUND);
        // The folder itself is missing here, which gives a path error; above, only the file was
        // missing.
        EXPECT_FALSE(DeleteFileA("C:\\Nowhere\\x.txt"));
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_PATH_NOT_FOUND);
        EXPECT_FALSE(DeleteFileA("C:\\D\\readonly.txt"));
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_ACCESS_DENIED);
        EXPECT_FALSE(DeleteFileA("C:\\D\\held.txt"));
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_SHARING_VIOLATION);
        EXPECT_FALSE(DeleteFileA("C:\\D"));
        EXPECT_FALSE(RemoveDirectoryA("C:\\D"));
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_DIR_NOT_EMPTY);
        // Each routine takes only its own kind: RemoveDirectoryA refuses a file with
        // ERROR_DIRECTORY, just as DeleteFileA refused the folder.
        EXPECT_FALSE(RemoveDirectoryA("C:\\D\\readonly.txt"));
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_DIRECTORY);
        return 0;
    });
    // The process that ran from this file has ended, so nothing protects it any more and another
    // process can delete it.
    AsProcess([] { EXPECT_TRUE(DeleteFileA("C:\\D\\running.exe")); });
    w32::SetFileInUse("C:\\D\\held.txt", false);
    AsProcess([] {
        // Clearing the read-only attribute first is what makes the deletion possible. The folder
        // goes last, once all its files are gone.
        EXPECT_TRUE(SetFileAttributesA("C:\\D\\readonly.txt", FILE_ATTRIBUTE_NORMAL));
        EXPECT_TRUE(DeleteFileA("C:\\D\\readonly.txt"));
        EXPECT_TRUE(DeleteFileA("C:\\D\\held.txt"));
        EXPECT_TRUE(RemoveDirectoryA("C:\\D"));
    });
}

/* Wildcard search in creation order, "." and ".." first below the root; "*.*" also takes names
 * without an extension. */
TEST_F(Win32SetupModelTest, WildcardSearch)
{
    // The names are added out of alphabetical order and in mixed case, so a sorted result would
    // differ from the creation order expected below.
    for (const char *name : {"b.inf", "A.INF", "a.infx", "noext", "c.pnf"})
        w32::AddFile(std::string("C:\\S\\") + name);
    w32::AddFolder("C:\\S\\sub.inf");
    // Turns a search into a list: names in the order found, folders marked by a trailing
    // backslash, or a single "error N" entry when the search cannot start.
    auto find = [&](const char *pattern) {
        Strings out;
        AsProcess([&] {
            WIN32_FIND_DATAA data;
            HANDLE h = FindFirstFileA(pattern, &data);
            if (h == INVALID_HANDLE_VALUE) {
                out.push_back("error " + std::to_string(GetLastError()));
                return;
            }
            // FindFirstFileA has already filled in the first match, so the loop must use the data
            // before asking for the next.
            do
                out.push_back(data.cFileName + std::string(data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY ? "\\" : ""));
            while (FindNextFileA(h, &data));
            // Read before FindClose, which could change the last error. It proves that the loop
            // stopped at the end and not on a failure.
            EXPECT_EQ(GetLastError(), (DWORD)ERROR_NO_MORE_FILES);
            FindClose(h);
        });
        return out;
    };
    // The pattern matches the whole extension, so a.infx is not taken, while the folder sub.inf
    // is.
    EXPECT_EQ(find("C:\\S\\*.inf"), (Strings{"b.inf", "A.INF", "sub.inf\\"}));
    EXPECT_EQ(find("C:\\S\\*.*"), (Strings{".\\", "..\\", "b.inf", "A.INF", "a.infx", "noext", "c.pnf", "sub.inf\\"}));
    EXPECT_EQ(find("C:\\S\\?.pnf"), Strings{"c.pnf"});
    EXPECT_EQ(find("C:\\S\\B.INF"), Strings{"b.inf"});
    // Error 2 means that the folder exists but nothing in it matches; error 3, in the next check,
    // means that the folder itself is missing.
    EXPECT_EQ(find("C:\\S\\*.cat"), Strings{"error 2"});
    EXPECT_EQ(find("C:\\Nowhere\\*.*"), Strings{"error 3"});
}

/* Short names: an 8.3 name stands for itself; a longer one gets six characters, "~" and the first
 * free number; a test may choose one; every routine accepts the short form. */
TEST_F(Win32SetupModelTest, ShortNames)
{
    w32::AddFile("C:\\Program Files\\Long Folder Name\\Setup Program.exe");
    w32::AddFile("C:\\Program Files\\Long Folder Name\\Setup Program Two.exe");
    w32::AddFile("C:\\Program Files\\Long Folder Name\\SHORT.TXT");
    w32::AddFolder("C:\\Program Files\\R&D");
    AsProcess([] {
        char shortPath[MAX_PATH];
        DWORD length = GetShortPathNameA("C:\\Program Files\\Long Folder Name\\Setup Program Two.exe", shortPath,
                                         MAX_PATH);
        // Spaces are dropped before cutting: "Setup Program Two" becomes SETUPP. The number 1 went
        // to "Setup Program.exe", added first, so this file gets ~2. Each folder on the way is
        // shortened in the same manner.
        EXPECT_STREQ(shortPath, "C:\\PROGRA~1\\LONGFO~1\\SETUPP~2.EXE");
        EXPECT_EQ(length, strlen(shortPath));
        // The result carries the stored spelling SHORT.TXT, not the lower case in which the path
        // was asked for.
        GetShortPathNameA("c:\\program files\\long folder name\\short.txt", shortPath, MAX_PATH);
        EXPECT_STREQ(shortPath, "C:\\PROGRA~1\\LONGFO~1\\SHORT.TXT");
        /* Too small: the size needed, with the terminator. */
        EXPECT_EQ(GetShortPathNameA("C:\\Program Files\\R&D", shortPath, 5), strlen("C:\\PROGRA~1\\R&D") + 1);
        EXPECT_EQ(GetShortPathNameA("C:\\Missing", shortPath, MAX_PATH), 0u);
        EXPECT_NE(GetFileAttributesA("C:\\PROGRA~1\\LONGFO~1\\SETUPP~1.EXE"), INVALID_FILE_ATTRIBUTES);
        EXPECT_TRUE(DeleteFileA("C:\\PROGRA~1\\LONGFO~1\\SETUPP~1.EXE"));
    });
    // The file was deleted by its short form, so its absence under the long name shows that both
    // lead to one entry.
    EXPECT_FALSE(w32::FileExists("C:\\Program Files\\Long Folder Name\\Setup Program.exe"));
    // R&D fits the 8.3 form and stood for itself so far; a chosen short name replaces even such a
    // name.
    w32::SetShortName("C:\\Program Files\\R&D", "R&D~9");
    AsProcess([] {
        char shortPath[MAX_PATH];
        GetShortPathNameA("C:\\Program Files\\R&D", shortPath, MAX_PATH);
        EXPECT_STREQ(shortPath, "C:\\PROGRA~1\\R&D~9");
    });
}

/* Delayed deletion and renaming: recorded for the next start on Windows NT (administrators only),
 * not available on 9x; the next start carries them out, a folder only when it is empty. */
TEST_F(Win32SetupModelTest, DelayedDeletesAndTheNextStart)
{
    w32::AddFile("C:\\X\\a.txt");
    w32::AddFile("C:\\X\\b.txt");
    w32::AddFile("C:\\Y\\keep.txt");
    AsProcess([] {
        EXPECT_TRUE(MoveFileExA("C:\\X\\a.txt", nullptr, MOVEFILE_DELAY_UNTIL_REBOOT));
        EXPECT_TRUE(MoveFileExA("C:\\X\\b.txt", "C:\\Y\\b.txt", MOVEFILE_DELAY_UNTIL_REBOOT));
        // The folder is recorded after its two files. Entries are carried out in this order, so X
        // is empty when its turn comes; recorded first, it would be kept.
        EXPECT_TRUE(MoveFileExA("C:\\X", nullptr, MOVEFILE_DELAY_UNTIL_REBOOT));
        EXPECT_TRUE(MoveFileExA("C:\\Y", nullptr, MOVEFILE_DELAY_UNTIL_REBOOT));
    });
    AsProcess(
        [] {
            EXPECT_FALSE(MoveFileExA("C:\\Y\\keep.txt", nullptr, MOVEFILE_DELAY_UNTIL_REBOOT));
            EXPECT_EQ(GetLastError(), (DWORD)ERROR_ACCESS_DENIED);
        },
        w32::TokenKind::StandardUser);
    std::vector<w32::PendingRename> pending = w32::PendingFileRenames();
    // Only the administrator's four requests are there; the standard user's refused one left no
    // entry.
    ASSERT_EQ(pending.size(), 4u);
    EXPECT_EQ(pending[1].source, "\\??\\C:\\X\\b.txt");
    EXPECT_EQ(pending[1].target, "\\??\\C:\\Y\\b.txt");
    EXPECT_TRUE(w32::FileExists("C:\\X\\a.txt"));
    w32::RestartReport restart = w32::Restart();
    // Moving b.txt away empties X, which can then be deleted, and puts a second file into Y beside
    // keep.txt. Y is therefore kept: a folder that is not empty is left without stopping the
    // restart.
    EXPECT_EQ(restart.actions, (Strings{"deleted C:\\X\\a.txt", "renamed C:\\X\\b.txt to C:\\Y\\b.txt",
                                        "deleted C:\\X", "kept the folder C:\\Y"}));
    EXPECT_TRUE(w32::PendingFileRenames().empty());
    EXPECT_TRUE(w32::FileExists("C:\\Y\\b.txt"));

    w32::UseMachine(w32::Profile("win98"));
    AsProcess([] {
        EXPECT_FALSE(MoveFileExA("C:\\Y\\keep.txt", nullptr, MOVEFILE_DELAY_UNTIL_REBOOT));
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_CALL_NOT_IMPLEMENTED);
    });
}

/* Profile sections: a section written whole may hold a key several times; the string routine
 * changes the first; a section too large for the buffer is cut. */
TEST_F(Win32SetupModelTest, ProfileSections)
{
    AsProcess([] {
        // Windows 9x keeps its delayed deletions in this section, with NUL as the key for each
        // file to delete, which is why repeated keys matter. The entries are separated by NULs,
        // and the literal's own terminator supplies the second NUL that ends the list.
        EXPECT_TRUE(WritePrivateProfileSectionA("rename", "NUL=C:\\A\0NUL=C:\\B\0", "wininit.ini"));
        EXPECT_TRUE(WritePrivateProfileStringA("other", "k", "v", "wininit.ini"));
        // Keys are compared without regard to case, and the line takes the new spelling: "nul"
        // replaces the first NUL entry and leaves the second alone.
        EXPECT_TRUE(WritePrivateProfileStringA("rename", "nul", "C:\\C", "wininit.ini"));
        char buffer[64];
        DWORD length = GetPrivateProfileSectionA("RENAME", buffer, sizeof buffer, "C:\\WINDOWS\\wininit.ini");
        // Each entry has 8 characters and a NUL, so two make 18; the final NUL that ends the list
        // is not counted. The full path names the same file as the bare name, which stands for the
        // Windows folder.
        EXPECT_EQ(std::string(buffer, length), std::string("nul=C:\\C\0NUL=C:\\B\0", 18));
        // A cut section returns the buffer size less two, 8 - 2 = 6, since two NULs must still fit
        // at its end.
        EXPECT_EQ(GetPrivateProfileSectionA("rename", buffer, 8, "wininit.ini"), 6u);
        EXPECT_EQ(GetPrivateProfileSectionA("missing", buffer, sizeof buffer, "wininit.ini"), 0u);
        // A null key removes the whole section, so the file content checked afterwards holds
        // [rename] alone.
        EXPECT_TRUE(WritePrivateProfileStringA("other", nullptr, nullptr, "wininit.ini"));
    });
    EXPECT_EQ(w32::FileContent("C:\\WINDOWS\\wininit.ini"), std::string("[rename]\r\nnul=C:\\C\r\nNUL=C:\\B\r\n"));
}

/* The class installer on a phantom: DIF_REMOVE deletes its Enum key (and its device id's, now
 * empty), its driver key and its interfaces; a standard user is refused; an injected failure is reported. */
TEST_F(Win32SetupModelTest, ClassInstallerRemovesAPhantomsKeys)
{
    std::u16string enumKey = kMachine + u"\\System\\CurrentControlSet\\Enum\\USB\\VID_1&PID_2\\1";
    std::u16string driverKey = kMachine + u"\\System\\CurrentControlSet\\Control\\Class\\{36FC9E60-C465-11CF-8056-444553540000}\\0004";
    ntm::reg::SetMultiString(enumKey, u"HardwareID", {u"USB\\VID_1&PID_2"});
    // This value ties the device to its driver key: the class GUID and the instance number below
    // the Class key. The installer can find the driver key to delete only through it.
    ntm::reg::SetString(enumKey, u"Driver", u"{36FC9E60-C465-11CF-8056-444553540000}\\0004");
    ntm::reg::SetString(driverKey, u"InfPath", u"oem1.inf");
    // Removes the first device in the set. Without DIGCF_PRESENT the set also includes devices
    // that exist only in the registry, which is the only kind here. The error is taken before the
    // set is destroyed, as that call could change it.
    auto removeAll = [](DWORD *error) {
        HDEVINFO set = SetupDiGetClassDevsA(nullptr, nullptr, nullptr, DIGCF_ALLCLASSES);
        SP_DEVINFO_DATA device;
        device.cbSize = sizeof device;
        ASSERT_TRUE(SetupDiEnumDeviceInfo(set, 0, &device));
        *error = SetupDiCallClassInstaller(DIF_REMOVE, set, &device) ? 0 : GetLastError();
        SetupDiDestroyDeviceInfoList(set);
    };
    DWORD error = 0;
    AsProcess([&] { removeAll(&error); }, w32::TokenKind::StandardUser);
    EXPECT_EQ(error, (DWORD)ERROR_ACCESS_DENIED);
    // Arms one failure for a DIF_REMOVE call on this device. It is used up by the next removal, so
    // the third attempt below goes through.
    w32::FailCall("SetupDiCallClassInstaller", 1, ERROR_GEN_FAILURE, u"DIF_REMOVE USB\\VID_1");
    AsProcess([&] { removeAll(&error); });
    EXPECT_EQ(error, (DWORD)ERROR_GEN_FAILURE);
    // A failed removal must leave the keys as they were; otherwise the retry would have no device
    // to find.
    EXPECT_TRUE(ntm::reg::KeyExists(enumKey));
    AsProcess([&] { removeAll(&error); });
    EXPECT_EQ(error, 0u);
    EXPECT_FALSE(ntm::reg::KeyExists(enumKey));
    /* The device id's key goes with its last instance; the enumerator's stays. */
    EXPECT_FALSE(ntm::reg::KeyExists(kMachine + u"\\System\\CurrentControlSet\\Enum\\USB\\VID_1&PID_2"));
    EXPECT_TRUE(ntm::reg::KeyExists(kMachine + u"\\System\\CurrentControlSet\\Enum\\USB"));
    EXPECT_FALSE(ntm::reg::KeyExists(driverKey));
    // The refused and the failed attempts are logged too, so the successful one is the third
    // entry. It is marked as not present because the device existed only as keys.
    ASSERT_EQ(w32::ClassInstallerLog().size(), 3u);
    EXPECT_EQ(w32::ClassInstallerLog()[2].function, "DIF_REMOVE");
    EXPECT_FALSE(w32::ClassInstallerLog()[2].present);
    AsProcess([] {
        const GUID usb = {0x36FC9E60, 0xC465, 0x11CF, {0x80, 0x56, 0x44, 0x45, 0x53, 0x54, 0x00, 0x00}};
        // The class key outlives the driver key that was deleted below it, so it still opens.
        HKEY key = SetupDiOpenClassRegKeyExA(&usb, KEY_READ, DIOCR_INSTALLER, nullptr, nullptr);
        ASSERT_NE(key, reinterpret_cast<HKEY>(INVALID_HANDLE_VALUE));
        RegCloseKey(key);
        // A class that has no key. The failure value is INVALID_HANDLE_VALUE and not null, so a
        // null test on the result would miss it.
        const GUID none = {1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}};
        EXPECT_EQ(SetupDiOpenClassRegKeyExA(&none, KEY_READ, DIOCR_INSTALLER, nullptr, nullptr),
                  reinterpret_cast<HKEY>(INVALID_HANDLE_VALUE));
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_CLASS);
    });
}

/* The OEM store: oemN.inf with its .pnf, the first free N; every models line binds its ids; an
 * INF a device's driver key names is not uninstalled unless forced. On 9x the INF keeps its name
 * in inf\other, with its "OEM Name" value and the driver database made again. */
TEST_F(Win32SetupModelTest, TheOemInfStore)
{
    std::string inf = std::string(kVersion) +
                      "Class=Ports\nClassGUID={4D36E978-E325-11CE-BFC1-08002BE10318}\nProvider=zo\n"
                      "[Manufacturer]\nzo=Models\n[Models]\nPort=Install,USB\\VID_1&PID_2&MI_00,USB\\VID_1&PID_2\n"
                      "[Install.NT]\n[Install.NT.Services]\nAddService=qm71test,2,Service\n"
                      "[Service]\nServiceBinary=%12%\\qm71test.sys\n";
    w32::AddFile("C:\\Setup\\port.inf", inf);
    // Takes the number 0 in advance, so the first installation must become oem1.inf.
    w32::AddFile("C:\\WINDOWS\\inf\\oem0.inf");
    w32::OemInfInstallation first = w32::InstallOemInf("C:\\Setup\\port.inf");
    EXPECT_EQ(first.storedPath, "C:\\WINDOWS\\inf\\oem1.inf");
    EXPECT_EQ(first.storedName, "oem1.inf");
    EXPECT_EQ(first.boundIds, (Strings{"USB\\VID_1&PID_2&MI_00", "USB\\VID_1&PID_2"}));
    EXPECT_EQ(w32::FileContent("C:\\WINDOWS\\inf\\oem1.inf"), inf);
    EXPECT_TRUE(w32::FileExists("C:\\WINDOWS\\inf\\oem1.pnf"));
    // Installing the same INF again does not reuse the stored copy; it gets the next free number.
    EXPECT_EQ(w32::InstallOemInf("C:\\Setup\\port.inf").storedName, "oem2.inf");
    // Written in capitals to show that the search for devices using an INF ignores case.
    ntm::reg::SetString(kMachine + u"\\System\\CurrentControlSet\\Control\\Class\\{4D36E978-E325-11CE-BFC1-08002BE10318}\\0000",
                        u"InfPath", u"OEM1.INF");
    AsProcess([] {
        EXPECT_FALSE(SetupUninstallOEMInfA("oem1.inf", 0, nullptr));
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_INF_IN_USE_BY_DEVICES);
        // No driver key names oem2.inf, so it goes without force, although its text equals that of
        // the INF in use. What counts is the stored name.
        EXPECT_TRUE(SetupUninstallOEMInfA("oem2.inf", 0, nullptr));
        EXPECT_TRUE(SetupUninstallOEMInfA("oem1.inf", SUOI_FORCEDELETE, nullptr));
        // The routine takes a bare file name only; a full path is refused as a parameter, even
        // though the file exists.
        EXPECT_FALSE(SetupUninstallOEMInfA("C:\\WINDOWS\\inf\\oem0.inf", 0, nullptr));
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
    });
    EXPECT_FALSE(w32::FileExists("C:\\WINDOWS\\inf\\oem1.pnf"));
    EXPECT_FALSE(w32::FileExists("C:\\WINDOWS\\inf\\oem2.inf"));
    w32::AddFile("C:\\Setup\\bad.inf", "no version");
    EXPECT_THROW(w32::InstallOemInf("C:\\Setup\\bad.inf"), std::runtime_error);

    w32::UseMachine(w32::Profile("win98se"));
    // Taken before the installation, so that the comparison at the end shows the driver database
    // was really written anew.
    std::string before = *w32::FileContent("C:\\WINDOWS\\inf\\drvidx.bin");
    EXPECT_EQ(w32::InstallOemInf("C:\\Setup\\port.inf").storedPath, "C:\\WINDOWS\\inf\\other\\port.inf");
    // The value is named after the stored file and its data is the path the INF was installed
    // from, which links the copy back to its source.
    EXPECT_EQ(ntm::reg::GetString(kMachine + u"\\Software\\Microsoft\\Windows\\CurrentVersion\\Setup\\SetupX\\INF\\OEM Name",
                                  u"C:\\WINDOWS\\inf\\other\\port.inf"),
              std::u16string(u"C:\\Setup\\port.inf"));
    EXPECT_NE(*w32::FileContent("C:\\WINDOWS\\inf\\drvidx.bin"), before);
}

/* COM: objects need an initialised thread; the write lock is one at a time, and another
 * application's makes each attempt wait its time-out; every reference is given back. */
TEST_F(Win32SetupModelTest, ComAndTheNetworkConfiguration)
{
    const GUID netCfgClass = {0x5B035261, 0x40F9, 0x11D1, {0xAA, 0xEC, 0x00, 0x80, 0x5F, 0xC1, 0x27, 0x0E}};
    const GUID netCfgInterface = {0xC0E8AE93, 0x306E, 0x11D1, {0xAA, 0xCF, 0x00, 0x80, 0x5F, 0xC1, 0x27, 0x0E}};
    const GUID lockInterface = {0xC0E8AE9F, 0x306E, 0x11D1, {0xAA, 0xCF, 0x00, 0x80, 0x5F, 0xC1, 0x27, 0x0E}};
    // The other application holds the lock for one attempt only: the first AcquireWriteLock below
    // waits in vain and the second succeeds.
    w32::HoldNetCfgLock("Holder", 1);
    AsProcess([&] {
        void *object = nullptr;
        EXPECT_EQ(CoCreateInstance(netCfgClass, nullptr, CLSCTX_INPROC_SERVER, netCfgInterface, &object),
                  CO_E_NOTINITIALIZED);
        ASSERT_EQ(CoInitialize(nullptr), S_OK);
        // S_FALSE means that the thread was already initialised, but the call still counts, so it
        // needs its own CoUninitialize at the end.
        EXPECT_EQ(CoInitialize(nullptr), S_FALSE);
        // An interface's GUID is passed where a class is expected, and no class is registered
        // under it.
        EXPECT_EQ(CoCreateInstance(lockInterface, nullptr, CLSCTX_INPROC_SERVER, netCfgInterface, &object),
                  REGDB_E_CLASSNOTREG);
        INetCfg *a = nullptr, *b = nullptr;
        // Two separate configuration objects, each with its own lock interface, can compete for
        // the one lock even within a process.
        ASSERT_EQ(CoCreateInstance(netCfgClass, nullptr, CLSCTX_INPROC_SERVER, netCfgInterface, (void **)&a), S_OK);
        ASSERT_EQ(CoCreateInstance(netCfgClass, nullptr, CLSCTX_INPROC_SERVER, netCfgInterface, (void **)&b), S_OK);
        INetCfgLock *lockA = nullptr, *lockB = nullptr;
        ASSERT_EQ(a->QueryInterface(lockInterface, (void **)&lockA), S_OK);
        ASSERT_EQ(b->QueryInterface(lockInterface, (void **)&lockB), S_OK);
        LPWSTR holder = nullptr;
        // The clock counts units of 100 nanoseconds, so 5000 milliseconds are 5000 * 10000. The
        // upper bound leaves 100 milliseconds of slack, enough to tell one time-out from two.
        ULONGLONG start = KeQueryInterruptTime();
        // S_FALSE is a success code, so SUCCEEDED would take a timed-out wait for a lock obtained;
        // compare with S_OK. The holder's name then belongs to the caller and must be freed with
        // CoTaskMemFree.
        EXPECT_EQ(lockA->AcquireWriteLock(5000, L"A", &holder), S_FALSE);
        EXPECT_GE(KeQueryInterruptTime() - start, 5000ull * 10000);
        EXPECT_LT(KeQueryInterruptTime() - start, 5100ull * 10000);
        ASSERT_NE(holder, nullptr);
        CoTaskMemFree(holder);
        EXPECT_EQ(lockA->AcquireWriteLock(5000, L"A", &holder), S_OK);
        EXPECT_EQ(lockB->AcquireWriteLock(100, L"B", &holder), S_FALSE);
        CoTaskMemFree(holder);
        INetCfgComponent *component = nullptr;
        // Components can be looked up only between Initialize and Uninitialize. Within that span
        // an unknown one is S_FALSE with a null pointer, not an error.
        EXPECT_EQ(a->FindComponent(L"x", &component), NETCFG_E_NOT_INITIALIZED);
        EXPECT_EQ(a->Initialize(nullptr), S_OK);
        EXPECT_EQ(a->FindComponent(L"x", &component), S_FALSE);
        EXPECT_EQ(component, nullptr);
        EXPECT_EQ(a->Uninitialize(), S_OK);
        // Given back after Uninitialize. Only now can B, refused above after its 100 milliseconds,
        // get the lock.
        EXPECT_EQ(lockA->ReleaseWriteLock(), S_OK);
        EXPECT_EQ(lockB->AcquireWriteLock(100, L"B", &holder), S_OK);
        EXPECT_EQ(lockB->ReleaseWriteLock(), S_OK);
        // Interfaces are released while COM is still initialised, and the lock pointers separately
        // from their objects, since QueryInterface added a reference for each.
        lockA->Release();
        lockB->Release();
        a->Release();
        b->Release();
        CoUninitialize();
        CoUninitialize();
    });
}

/* A snapshot takes every key, value, folder and file; the difference names what changed. */
TEST_F(Win32SetupModelTest, SnapshotsAndTheirDifference)
{
    ntm::reg::SetDword(kMachine + u"\\Software\\Snap", u"V", 1);
    w32::AddFile("C:\\Snap\\f.txt", "one");
    w32::MachineSnapshot before = w32::TakeSnapshot();
    // Two snapshots with nothing done between them must be equal: taking one changes nothing, and
    // it holds no value that varies from run to run.
    EXPECT_TRUE(w32::Difference(before, w32::TakeSnapshot()).empty());
    ntm::reg::SetDword(kMachine + u"\\Software\\Snap", u"V", 2);
    ntm::reg::CreateKey(kMachine + u"\\Software\\Snap\\New");
    // Adding a file at an existing path replaces its content, so this counts as a change and not
    // as a second file.
    w32::AddFile("C:\\Snap\\f.txt", "two");
    AsProcess([] { EXPECT_TRUE(RemoveDirectoryA("C:\\WINDOWS\\inf")); });
    Strings difference = w32::Difference(before, w32::TakeSnapshot());
    // A change gives one line for the old state and one for the new. The file and the value give
    // two each, the removed folder and the new key one each, so 6; the lines with a minus come
    // first.
    ASSERT_EQ(difference.size(), 6u) << ::testing::PrintToString(difference);
    // Only the start is compared: the path and the first digits of the attributes. The folder in
    // the next line shows its attributes in full, 10 in hexadecimal being
    // FILE_ATTRIBUTE_DIRECTORY.
    EXPECT_EQ(difference[0].substr(0, 21), "- C:\\Snap\\f.txt 00000");
    EXPECT_EQ(difference[1], "- C:\\WINDOWS\\inf\\ 00000010");
    EXPECT_EQ(difference[2], "- [HKEY_LOCAL_MACHINE\\Software\\Snap] \"V\"=dword:00000001");
    EXPECT_EQ(difference[4], "+ [HKEY_LOCAL_MACHINE\\Software\\Snap\\New]");
}

}  // namespace
