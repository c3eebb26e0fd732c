/*
 * Prepares a model machine, runs the program image on it and turns the model's logs into plain
 * lists for tests to compare. A test first adds its files and scripts the user's input, then calls
 * Run, and reads Called, CallDetails, Created or LastRect afterwards, because these scan logs held
 * by the model and not by the fixture. Problems a run reports become test failures, but its result
 * is still returned. The free functions build input bytes and the expected list of what stays
 * open.
 */
#include "frontend_fixture.h"

#include <algorithm>
#include <ostream>

namespace frontendtest {

std::string SettingsNaming(const std::string &commandLine)
{
    return "; the setup program\r\n[EXE]\r\n1=" + w32::ToAnsi(commandLine) + "\r\n";
}

std::string Utf16Bytes(const std::u16string &text, bool byteOrderMark)
{
    std::string out = byteOrderMark ? std::string("\xFF\xFE", 2) : std::string();
    // Each unit goes out low byte first, so U+7B2C becomes 2C 7B; surrogate pairs need no special
    // care, as both halves pass separately.
    for (char16_t c : text) {
        out.push_back((char)(c & 0xFF));
        out.push_back((char)(c >> 8));
    }
    return out;
}

std::function<void(std::vector<w32::Resource> &)> TermsResource(const std::optional<std::string> &bytes)
{
    // The bytes are captured by copy, since the returned function may run after the argument is
    // gone. An empty string keeps the entry with no data; only nullopt removes it.
    return [bytes](std::vector<w32::Resource> &resources) {
        const w32::Resource *terms = w32::FindResourceEntry(resources, kTermsType, kTermsName);
        ASSERT_NE(terms, nullptr);
        auto at = resources.begin() + (terms - resources.data());
        if (bytes)
            at->data.assign(bytes->begin(), bytes->end());
        else
            resources.erase(at);
    };
}

void FrontEndTest::SetUp()
{
    ModelTest::SetUp();
    w32::User().Clear();
    UseMachine("win7");
}

void FrontEndTest::UseMachine(const std::string &profile)
{
    w32::UseMachine(w32::Profile(profile));
    w32::AddFolder(kFolder);
}

w32::RunResult FrontEndTest::Run(const std::function<void(std::vector<w32::Resource> &)> &changeResources,
                                 const std::string &modulePath)
{
    w32::RunResult result = w32::RunProgram(w32::ProgramRun{kProgram, modulePath, "", w32::TokenOptions()},
                                            changeResources);
    for (const std::string &line : result.problems)
        ADD_FAILURE() << "the run of the front end: " << line;
    return result;
}

std::vector<std::string> FrontEndTest::Called(const std::vector<std::string> &routines) const
{
    std::vector<std::string> out;
    // The first record's process counts as the front end, so calls by a program it started are
    // left out; CallDetails has no such filter.
    DWORD process = w32::CallLog().empty() ? 0 : w32::CallLog().front().process;
    for (const w32::CallRecord &c : w32::CallLog())
        if (c.process == process && std::find(routines.begin(), routines.end(), c.routine) != routines.end())
            out.push_back(c.routine);
    return out;
}

std::vector<std::string> FrontEndTest::CallDetails(const std::string &routine) const
{
    std::vector<std::string> out;
    for (const w32::CallRecord &c : w32::CallLog())
        if (c.routine == routine)
            out.push_back(c.detail);
    return out;
}

std::vector<w32::WindowChange> FrontEndTest::Created() const
{
    std::vector<w32::WindowChange> out;
    for (const w32::WindowChange &c : w32::WindowLog())
        if (c.event == w32::WindowEvent::Created)
            out.push_back(c);
    return out;
}

RECT FrontEndTest::LastRect(int id) const
{
    // Stays all zero when no record matches; otherwise the latest creation or move wins.
    RECT rect{};
    for (const w32::WindowChange &c : w32::WindowLog())
        if (c.id == id && (c.event == w32::WindowEvent::Created || c.event == w32::WindowEvent::Moved))
            rect = c.rect;
    return rect;
}

std::u16string TextOf(HWND window)
{
    WCHAR text[4096];
    int length = GetWindowTextW(window, text, 4096);
    return std::u16string(text, text + length);
}

std::vector<std::string> LeftOpenWithTheWindow(const std::string &started)
{
    std::vector<std::string> out;
    // Tests compare the whole vector, so order and duplicates matter: eleven entries with a
    // started module, nine without.
    if (!started.empty()) {
        out.push_back("handle thread of " + started);
        out.push_back("handle process " + started);
    }
    for (const char *window : {"EDIT \"\"", "Button \"\"", "Button \"\"", "STATIC \"\"", "STATIC \"\"",
                               "TQ40RX_USB_DRIVER_CLASS \"zo TQ40RX USB Driver Installer\""})
        out.push_back(std::string("window ") + window);
    out.push_back("GDI object font \"" + std::string(kFontFace) + "\"");
    out.push_back("GDI object font \"" + std::string(kFontFace) + "\"");
    out.push_back("GDI object solid brush 0xFFFFFF");
    return out;
}

}  // namespace frontendtest

// Global like RECT itself, so that argument-dependent lookup finds it from inside the test
// library.
bool operator==(const RECT &a, const RECT &b)
{
    return a.left == b.left && a.top == b.top && a.right == b.right && a.bottom == b.bottom;
}

std::ostream &operator<<(std::ostream &out, const RECT &r)
{
    return out << "{" << r.left << ", " << r.top << ", " << r.right << ", " << r.bottom << "}";
}
