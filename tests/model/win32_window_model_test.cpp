/* The Win32 model's windows, message loop and the routines around them, as documented: creation
 * and destruction messages in their order, subclass chains, the queue's order, a loop the script
 * has nothing for; profile strings, path routines, version resources and CreateProcessW's search
 * from the caller's folder. */
#include "model_test.h"

#include <shlwapi.h>
#include <w32model/w32sim.h>

#include <cstring>

namespace {

// Both lists are at file scope because a window procedure is a plain callback that cannot capture
// a test's locals. They collect from every window whose class uses RecordingProc, so messages of a
// parent and its child share one sequence. SetUp empties them, and a test clears them again to
// isolate one phase.
std::vector<UINT> g_messages;
std::vector<std::pair<HWND, UINT>> g_delivered;

// Records before forwarding, so a message that DefWindowProcW sends in turn lands after the one
// that caused it.
LRESULT CALLBACK RecordingProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    g_messages.push_back(message);
    g_delivered.push_back({window, message});
    return DefWindowProcW(window, message, wParam, lParam);
}

// Behaves like RecordingProc without the recording. The subclass test needs a second procedure
// with its own address as the middle link of a chain.
LRESULT CALLBACK PassingProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    return DefWindowProcW(window, message, wParam, lParam);
}

class Win32WindowModelTest : public qm71test::ModelTest {
protected:
    // The user script is emptied here, so a derived fixture must call this first and add its input
    // afterwards. Tests add their files after it too, once the machine is chosen.
    void SetUp() override
    {
        ModelTest::SetUp();
        w32::UseMachine(w32::Profile("winxp"));
        w32::User().Clear();
        g_messages.clear();
        g_delivered.clear();
    }

    /* Runs body as a process; its problems and what it left open are returned. */
    w32::RunResult AsProcess(const std::function<void()> &body)
    {
        // The folder of modulePath matters beyond naming the process: bare names such as plain.dll
        // or helper are expected to resolve from C:\Tools.
        w32::ProcessOptions options;
        options.modulePath = "C:\\Tools\\tool.exe";
        w32::AddFile(options.modulePath);
        // A failed ASSERT inside body returns from body alone. The process still ends with 0 and
        // the checks after AsProcess still run, so they must cope with values body never set.
        return w32::RunProcess(options, [&] {
            body();
            return 0;
        });
    }

    // Only the procedure and the name are filled in; the rest stays zero. The result is 0 when
    // registration fails, with the reason in GetLastError.
    static ATOM Register(const WCHAR *name, WNDPROC procedure)
    {
        WNDCLASSW c{};
        c.lpfnWndProc = procedure;
        c.lpszClassName = name;
        return RegisterClassW(&c);
    }
};

TEST_F(Win32WindowModelTest, CreationAndDestructionMessagesComeInTheirDocumentedOrder)
{
    // These outlive the process because the order is checked after it has ended. The two handles
    // are then only compared as values, no longer used as windows.
    HWND top = nullptr, child = nullptr;
    std::vector<UINT> creation, childCreation;
    w32::RunResult r = AsProcess([&] {
        ASSERT_NE(Register(L"Recorded", RecordingProc), 0);
        // Class names are compared without regard to case, so the capitals do not make this a new
        // class.
        EXPECT_EQ(Register(L"RECORDED", RecordingProc), 0);   // the process has one of that name
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_CLASS_ALREADY_EXISTS);
        top = CreateWindowExW(0, L"Recorded", L"Top", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 10, 20, 300, 200, nullptr,
                              nullptr, nullptr, nullptr);
        creation = g_messages;
        g_messages.clear();
        // For a WS_CHILD window the menu argument carries the control's identifier, which
        // GetDlgCtrlID reads back below.
        child = CreateWindowExW(0, L"Recorded", L"", WS_CHILD | WS_VISIBLE, 5, 5, 50, 20, top,
                                reinterpret_cast<HMENU>(7), nullptr, nullptr);
        // This list mixes two receivers: WM_PARENTNOTIFY goes to top, whose class has the same
        // procedure, while the others go to the child.
        childCreation = g_messages;
        EXPECT_EQ(GetDlgCtrlID(child), 7);
        RECT client;
        GetClientRect(top, &client);
        // A client rectangle starts at 0,0, so right and bottom are its width and height. The
        // frame is taken off at both sides, the caption once from the height.
        EXPECT_EQ(client.right, 300 - 2 * w32::kSizingFrame);
        EXPECT_EQ(client.bottom, 200 - 2 * w32::kSizingFrame - w32::kCaptionHeight);
        EXPECT_EQ(GetActiveWindow(), top);
        EXPECT_EQ(GetFocus(), top);   // activation by the show gave it the focus
        // Cleared right before the destruction so that the WM_SHOWWINDOW and WM_ACTIVATE of
        // creation cannot enter the filtered list below.
        g_delivered.clear();
        DestroyWindow(top);
        EXPECT_FALSE(IsWindow(child));
        EXPECT_EQ(GetActiveWindow(), nullptr);
        EXPECT_EQ(GetFocus(), nullptr);
    });
    EXPECT_TRUE(r.problems.empty());
    EXPECT_EQ(creation, (std::vector<UINT>{WM_GETMINMAXINFO, WM_NCCREATE, WM_NCCALCSIZE, WM_CREATE, WM_SIZE, WM_MOVE,
                                           WM_SHOWWINDOW, WM_ACTIVATE, WM_SETFOCUS}));
    /* A child: no size limits, no activation; the parent hears of it. */
    EXPECT_EQ(childCreation, (std::vector<UINT>{WM_NCCREATE, WM_NCCALCSIZE, WM_CREATE, WM_SIZE, WM_MOVE, WM_PARENTNOTIFY,
                                                WM_SHOWWINDOW}));
    /* Hidden and deactivated first, then WM_DESTROY to the parent before its child. */
    std::vector<std::pair<HWND, UINT>> destruction;
    // Only these four messages are compared. Others that come with a destruction, such as
    // WM_NCDESTROY, are left out and their place is not checked here.
    for (const auto &d : g_delivered)
        if (d.second == WM_DESTROY || d.second == WM_ACTIVATE || d.second == WM_KILLFOCUS || d.second == WM_SHOWWINDOW)
            destruction.push_back(d);
    EXPECT_EQ(destruction, (std::vector<std::pair<HWND, UINT>>{{top, WM_SHOWWINDOW},
                                                               {top, WM_ACTIVATE},
                                                               {top, WM_KILLFOCUS},
                                                               {top, WM_DESTROY},
                                                               {child, WM_DESTROY}}));
}

TEST_F(Win32WindowModelTest, ASubclassChainRestoredOutOfOrderIsAProblem)
{
    w32::RunResult r = AsProcess([&] {
        HWND button = CreateWindowExW(0, L"BUTTON", L"OK", WS_CHILD, 0, 0, 10, 10,
                                      CreateWindowExW(0, L"STATIC", L"", 0, 0, 0, 100, 100, nullptr, nullptr, nullptr,
                                                      nullptr),
                                      reinterpret_cast<HMENU>(1), nullptr, nullptr);
        // Read before any replacement, since this value is both what the first SetWindowLongPtrW
        // must return and what the last one puts back.
        auto classProc = reinterpret_cast<WNDPROC>(GetWindowLongPtrW(button, GWLP_WNDPROC));
        ASSERT_NE(classProc, nullptr);
        auto first = reinterpret_cast<WNDPROC>(SetWindowLongPtrW(button, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(PassingProc)));
        EXPECT_EQ(first, classProc);
        SetWindowLongPtrW(button, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(RecordingProc));
        // The chain is now RecordingProc over PassingProc over the class's procedure, so two
        // replacements are in force.
        EXPECT_EQ(w32::FindWindowInfo(button)->subclassDepth, 2);
        // Restoring in order would put PassingProc back first, going from depth 2 to 1 and then to
        // 0. This call goes from 2 to 0 at once, which the model reports but still carries out.
        SetWindowLongPtrW(button, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(classProc));   // skips PassingProc
        EXPECT_EQ(w32::FindWindowInfo(button)->subclassDepth, 0);
        EXPECT_EQ(SetWindowLongW(button, GWL_WNDPROC, 0), 0);   // a LONG cannot hold a procedure
    });
    // One problem exactly: the refused SetWindowLongW call must not add another.
    ASSERT_EQ(r.problems.size(), 1u);
    EXPECT_NE(r.problems[0].find("deeper in its chain"), std::string::npos) << r.problems[0];
}

/* The user presses Shift+A once. */
class Win32WindowModelScriptTest : public Win32WindowModelTest {
protected:
    void SetUp() override
    {
        Win32WindowModelTest::SetUp();
        // Comes after the base SetUp, which would otherwise clear the key press. It yields four
        // inputs: Shift down, A down, A up, Shift up.
        w32::User().PressKey('A', true);
    }
};

/* The windows paint once the queue is empty; posted messages come before WM_QUIT, WM_QUIT before
 * input; a loop the script has nothing left for is a problem and gets WM_QUIT with 0. */
TEST_F(Win32WindowModelScriptTest, TheQueuesOrderAndALoopWithoutSteps)
{
    std::vector<UINT> taken;
    w32::RunResult r = AsProcess([&] {
        Register(L"Loop", RecordingProc);
        HWND w = CreateWindowExW(0, L"Loop", L"", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 0, 0, 300, 200, nullptr, nullptr,
                                 nullptr, nullptr);
        MSG m;
        // Each WM_PAINT has to be dispatched, because DefWindowProcW validates the window; left
        // invalid, it would be asked to paint again without end. The first other message ends the
        // loop and stays in m.
        while (GetMessageW(&m, nullptr, 0, 0) && m.message == WM_PAINT)
            DispatchMessageW(&m);
        EXPECT_EQ(m.message, WM_KEYDOWN);
        EXPECT_EQ(m.wParam, (WPARAM)VK_SHIFT);
        // A negative value means the key is down. The state follows the messages taken from the
        // queue, so it reflects the Shift press just retrieved.
        EXPECT_LT(GetKeyState(VK_SHIFT), 0);
        // The quit is requested before WM_USER is posted, yet must arrive after it: WM_QUIT is
        // held back until no posted message is left.
        PostQuitMessage(3);
        PostMessageW(w, WM_USER, 0, 0);
        // GetMessageW returns 0 for WM_QUIT, so the quit itself is not listed in taken; its exit
        // code is read from m.wParam afterwards.
        while (GetMessageW(&m, nullptr, 0, 0))
            taken.push_back(m.message);
        EXPECT_EQ(m.wParam, 3u);
        // A separator between the two loops, so that one comparison shows which messages came
        // before the first quit and which after.
        taken.push_back(0);
        // Takes the three inputs left: A down, A up and Shift up. The next call finds the script
        // used up, and the model's own WM_QUIT ends the loop. No WM_CHAR appears, as
        // TranslateMessage is not called.
        while (GetMessageW(&m, nullptr, 0, 0))
            taken.push_back(m.message);
        EXPECT_EQ(GetKeyState(VK_SHIFT), 0);   // the Shift key went up last
        EXPECT_EQ(m.wParam, 0u);
        DestroyWindow(w);
    });
    /* The posted message before the quit; then the rest of the key's input. */
    EXPECT_EQ(taken, (std::vector<UINT>{WM_USER, 0, WM_KEYDOWN, WM_KEYUP, WM_KEYUP}));
    ASSERT_EQ(r.problems.size(), 1u);
    EXPECT_NE(r.problems[0].find("the message loop waits for the user, and the script has no step left"),
              std::string::npos)
        << r.problems[0];
}

// The length is given rather than found, so embedded and closing nulls take part in the
// comparison. Callers usually pass the returned length plus the terminators they expect.
std::u16string Chars(const WCHAR *text, size_t count) { return std::u16string(text, text + count); }

TEST_F(Win32WindowModelTest, ProfileStringsAsDocumented)
{
    // The text holds the awkward cases on purpose: a comment line, blanks around the equals sign
    // and at the line's end, and a quoted value.
    w32::AddFile("C:\\Tools\\tool.ini",
                 "; a comment\r\n[First]\r\nKey = value  \r\nQuoted='a b'\r\n[Second]\r\nx=1\r\ny=2\r\n");
    w32::AddFile("C:\\WINDOWS\\win.ini", "[Windows]\r\nload=here\r\n");
    AsProcess([] {
        WCHAR out[16];
        // Section and key match in any case, and the blanks around the value are dropped. The
        // count 5 leaves out the terminator.
        EXPECT_EQ(GetPrivateProfileStringW(L"first", L"KEY", L"", out, 16, L"C:\\Tools\\tool.ini"), 5u);
        EXPECT_EQ(Chars(out, 6), std::u16string(u"value\0", 6));
        // One pair of enclosing quotes is removed, so the 5 characters in the file give 3.
        EXPECT_EQ(GetPrivateProfileStringW(L"First", L"Quoted", L"", out, 16, L"C:\\Tools\\tool.ini"), 3u);
        EXPECT_EQ(Chars(out, 3), u"a b");
        // The size passed is 4 although the array has 16: three characters and a terminator fit,
        // and a cut value returns the size less 1.
        EXPECT_EQ(GetPrivateProfileStringW(L"First", L"Key", L"", out, 4, L"C:\\Tools\\tool.ini"), 3u);   // cut
        EXPECT_EQ(Chars(out, 4), std::u16string(u"val\0", 4));
        // A null section lists the section names, each with its terminator: 6 for First and 7 for
        // Second make 13. The additional null that closes the list is the 14th character and is
        // not counted.
        EXPECT_EQ(GetPrivateProfileStringW(nullptr, nullptr, L"", out, 16, L"C:\\Tools\\tool.ini"), 13u);
        EXPECT_EQ(Chars(out, 14), std::u16string(u"First\0Second\0\0", 14));
        // Both key names with their terminators take 4 characters and the closing null the fifth,
        // so this list just fits. With one less, below, a cut list returns the size less 2.
        EXPECT_EQ(GetPrivateProfileStringW(L"Second", nullptr, L"", out, 5, L"C:\\Tools\\tool.ini"), 4u);
        EXPECT_EQ(Chars(out, 5), std::u16string(u"x\0y\0\0", 5));
        EXPECT_EQ(GetPrivateProfileStringW(L"Second", nullptr, L"", out, 4, L"C:\\Tools\\tool.ini"), 2u);
        EXPECT_EQ(Chars(out, 4), std::u16string(u"x\0\0\0", 4));   // the last name cut, two terminators
        EXPECT_EQ(GetPrivateProfileStringW(L"Second", nullptr, L"", out, 3, L"C:\\Tools\\tool.ini"), 1u);
        EXPECT_EQ(Chars(out, 3), std::u16string(u"x\0\0", 3));
        EXPECT_EQ(GetPrivateProfileStringW(L"Second", L"z", L"none  ", out, 16, L"C:\\Tools\\tool.ini"), 4u);
        EXPECT_EQ(Chars(out, 5), std::u16string(u"none\0", 5));   // the default's trailing blanks go
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_FILE_NOT_FOUND);
        EXPECT_EQ(GetPrivateProfileStringW(L"Windows", L"load", L"", out, 16, L"win.ini"), 4u);   // the Windows folder
        // A null default counts as an empty string: the result is 0 and the buffer is still
        // terminated.
        EXPECT_EQ(GetPrivateProfileStringW(L"A", L"B", nullptr, out, 16, L"C:\\Tools\\missing.ini"), 0u);
        EXPECT_EQ(out[0], 0);
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_FILE_NOT_FOUND);
    });
}

TEST_F(Win32WindowModelTest, PathRoutinesAsDocumented)
{
    // The flag tells whether the text was changed. A bare root has nothing to remove and gives
    // FALSE, while a file directly below a root keeps the root's backslash.
    const struct {
        const char16_t *path, *removed;
        BOOL changed;
    } removals[] = {
        {u"C:\\dir\\file.txt", u"C:\\dir", TRUE}, {u"C:\\file.txt", u"C:\\", TRUE}, {u"C:\\", u"C:\\", FALSE},
        {u"file.txt", u"", TRUE},                 {u"\\file", u"\\", TRUE},
    };
    for (const auto &c : removals) {
        // The zeroed buffer supplies the terminator that std::copy does not write, and its
        // MAX_PATH size is what PathAppendW requires.
        WCHAR buffer[MAX_PATH] = {};
        std::u16string path = c.path;
        std::copy(path.begin(), path.end(), buffer);
        EXPECT_EQ(PathRemoveFileSpecW(buffer), c.changed);
        EXPECT_EQ(ntm::U16(buffer), std::u16string(c.removed));
    }
    // The rows cover a missing separator, one present on both sides that must not be doubled, and
    // the folding of .. and . into the path.
    const struct {
        const char16_t *path, *more, *joined;
    } appends[] = {
        {u"C:\\dir", u"a.ini", u"C:\\dir\\a.ini"},
        {u"C:\\dir\\", u"\\a.ini", u"C:\\dir\\a.ini"},
        {u"C:\\dir\\sub", u"..\\a.ini", u"C:\\dir\\a.ini"},
        {u"C:\\", u".\\a.ini", u"C:\\a.ini"},
    };
    for (const auto &c : appends) {
        WCHAR buffer[MAX_PATH] = {};
        std::u16string path = c.path, more = c.more;
        std::copy(path.begin(), path.end(), buffer);
        std::vector<WCHAR> moreBuffer(more.begin(), more.end());
        moreBuffer.push_back(0);
        EXPECT_TRUE(PathAppendW(buffer, moreBuffer.data()));
        EXPECT_EQ(ntm::U16(buffer), std::u16string(c.joined));
    }
    // The prefix and 252 letters make 255 characters, with the rest of the array zero. A separator
    // and the 10 characters of the name would bring it to 266, over the 260 of MAX_PATH.
    WCHAR longPath[512] = {'C', ':', '\\'};
    for (int i = 3; i < 255; i++)
        longPath[i] = 'x';
    EXPECT_FALSE(PathAppendW(longPath, L"TQ40RX.ini"));   // past MAX_PATH: the buffer stays
    EXPECT_EQ(ntm::U16(longPath).size(), 255u);
}

TEST_F(Win32WindowModelTest, VersionResourcesOfFiles)
{
    w32::AddFile("C:\\Tools\\plain.dll");
    w32::AddFile("C:\\Tools\\versioned.dll");
    w32::SetFileVersion("C:\\Tools\\versioned.dll", w32::FileVersion{5, 82, 2900, 6028});
    AsProcess([] {
        // Starts at a value other than 0 so that the check below proves the failed call wrote to
        // it.
        DWORD handle = 7;
        EXPECT_EQ(GetFileVersionInfoSizeW(L"C:\\Tools\\missing.dll", &handle), 0u);
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_FILE_NOT_FOUND);
        EXPECT_EQ(handle, 0u);
        EXPECT_EQ(GetFileVersionInfoSizeW(L"plain.dll", &handle), 0u);   // found in the program's folder
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_RESOURCE_TYPE_NOT_FOUND);
        DWORD size = GetFileVersionInfoSizeW(L"versioned.dll", &handle);
        ASSERT_GT(size, 0u);
        std::vector<uint8_t> block(size);
        ASSERT_TRUE(GetFileVersionInfoW(L"versioned.dll", handle, size, block.data()));
        // VerQueryValueW hands back pointers into block rather than copies, so block must live as
        // long as fixed and translation are read.
        VS_FIXEDFILEINFO *fixed = nullptr;
        UINT length = 0;
        ASSERT_TRUE(VerQueryValueW(block.data(), L"\\", reinterpret_cast<LPVOID *>(&fixed), &length));
        EXPECT_EQ(length, sizeof(VS_FIXEDFILEINFO));
        // The major number is in the high word and the minor in the low: 5 and 82 give 0x0005 and
        // 0x0052. The last two numbers are packed the same way below.
        EXPECT_EQ(fixed->dwFileVersionMS, 0x00050052u);
        EXPECT_EQ(fixed->dwFileVersionLS, (2900u << 16) | 6028u);
        DWORD *translation = nullptr;
        ASSERT_TRUE(VerQueryValueW(block.data(), L"\\VarFileInfo\\Translation", reinterpret_cast<LPVOID *>(&translation),
                                   &length));
        EXPECT_EQ(length, 4u);
        // The language word comes first in memory, so on a little-endian machine it is the low
        // half, 0x0409, and the code page 0x04B0 is the high half. Length 4 means a single pair.
        EXPECT_EQ(*translation, 0x04B00409u);
        EXPECT_FALSE(VerQueryValueW(block.data(), L"\\StringFileInfo\\040904b0\\ProductName",
                                    reinterpret_cast<LPVOID *>(&translation), &length));
        /* The clean machine's COMCTL32.DLL carries its release's version. */
        size = GetFileVersionInfoSizeW(L"COMCTL32.DLL", &handle);
        EXPECT_GT(size, 0u);
    });
}

TEST_F(Win32WindowModelTest, CreateProcessLooksInTheCallersFolderFirst)
{
    w32::AddFile("C:\\Tools\\helper.exe");
    w32::AddFile("C:\\Tools\\sub\\deep.exe");
    // The same name in the system folder makes the search order visible: only the recorded module
    // path tells which of the two was started.
    w32::AddFile("C:\\WINDOWS\\system32\\helper.exe");
    w32::RunResult r = AsProcess([] {
        // In turn, a bare name without extension that must gain .exe, a path relative to the
        // folder, and a name found nowhere.
        for (const WCHAR *line : {L"helper -x", L"sub\\deep.exe", L"missing.exe"}) {
            std::u16string text = ntm::U16(line);
            // CreateProcessW may write to its command line, so each line is copied to a writable,
            // terminated buffer instead of passing the literal.
            std::vector<WCHAR> buffer(text.begin(), text.end());
            buffer.push_back(0);
            STARTUPINFOW startup{};
            startup.cb = sizeof startup;
            PROCESS_INFORMATION process{};
            BOOL started = CreateProcessW(nullptr, buffer.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                                          &startup, &process);
            if (started) {
                EXPECT_EQ(WaitForSingleObject(process.hProcess, 0), (DWORD)WAIT_TIMEOUT);   // runs outside the model
                // Both handles of a start belong to the caller. Each has to be closed for leftOpen
                // to be empty at the end.
                CloseHandle(process.hProcess);
                CloseHandle(process.hThread);
            } else {
                EXPECT_EQ(GetLastError(), (DWORD)ERROR_FILE_NOT_FOUND);
            }
        }
        // The structure is whole and only its cb differs from the real size. The start still goes
        // ahead, with the size recorded and a problem noted.
        STARTUPINFOW small{};
        small.cb = 68;
        PROCESS_INFORMATION process{};
        WCHAR line[] = L"helper";
        CreateProcessW(nullptr, line, nullptr, nullptr, FALSE, 0, nullptr, nullptr, &small, &process);
        CloseHandle(process.hProcess);
        CloseHandle(process.hThread);
    });
    // Failed attempts are recorded as well, in call order, so index 2 is missing.exe and index 3
    // the start with the odd size.
    ASSERT_EQ(w32::ProcessStarts().size(), 4u);
    EXPECT_EQ(w32::ProcessStarts()[0].module, "C:\\Tools\\helper.exe");
    EXPECT_EQ(w32::ProcessStarts()[1].module, "C:\\Tools\\sub\\deep.exe");
    EXPECT_EQ(w32::ProcessStarts()[2].error, (DWORD)ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(w32::ProcessStarts()[3].startupInfoSize, 68u);
    ASSERT_EQ(r.problems.size(), 1u);   // the STARTUPINFOW of another size
    EXPECT_NE(r.problems[0].find("cb is 68"), std::string::npos) << r.problems[0];
    EXPECT_TRUE(r.leftOpen.empty());
}

}  // namespace
