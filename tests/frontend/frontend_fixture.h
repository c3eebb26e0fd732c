/*
 * What the front end's tests share: a machine with the program installed beside its settings
 * file, runs of the program image through the launcher with a script of the user, the texts the
 * user sees (UTF-8), and readings of the model's logs: the routines the run called, the windows it
 * created, the processes it started.
 */
#pragma once

#include "model_test.h"

#include <w32model/w32sim.h>

#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

namespace frontendtest {

constexpr char kProgram[] = "tq40rx_driver";
constexpr char kFolder[] = "C:\\Installer";
constexpr char kModulePath[] = "C:\\Installer\\tq40rx_driver.exe";
constexpr char kSettingsPath[] = "C:\\Installer\\TQ40RX.ini";
constexpr char kSetupPath[] = "C:\\Installer\\Setup\\setup.exe";

/* The texts of the window. */
constexpr char kTitle[] = "zo TQ40RX USB Driver Installer";
constexpr char kReadPrompt[] = "次の使用許諾契約をお読みください。Page Downキーを使ってスクロールしてください。";
constexpr char kAgreePrompt[] =
    "使用許諾契約に同意されますか？[同意しない]を選ぶとインストールが中止します。インストールするには、この契約に同意してください。";
constexpr char kAgreeCaption[] = "同意する";
constexpr char kDisagreeCaption[] = "同意しない";
constexpr char kFontFace[] = "MS P ゴシック";

/* Control ids. */
constexpr int kAgree = 100;
constexpr int kDisagree = 101;
constexpr int kTermsText = 102;
constexpr int kReadPromptId = 103;
constexpr int kAgreePromptId = 104;

/* The terms resource: type NEW_RESOURCE, id 101. */
const w32::ResourceName kTermsType{0, "NEW_RESOURCE"};
const w32::ResourceName kTermsName{101, ""};

/* A settings file naming the setup program (ANSI, as an installation medium carries it). */
std::string SettingsNaming(const std::string &commandLine);

/* Bytes of UTF-16LE text, with the byte-order mark when asked. */
std::string Utf16Bytes(const std::u16string &text, bool byteOrderMark);

/* Replaces the terms resource (type NEW_RESOURCE, id 101) of a run with these bytes, or removes it. */
std::function<void(std::vector<w32::Resource> &)> TermsResource(const std::optional<std::string> &bytes);

class FrontEndTest : public qm71test::ModelTest {
protected:
    void SetUp() override;

    /* The machine (the program's folder is added to it). */
    void UseMachine(const std::string &profile);

    /* Runs the program installed at modulePath; the script of the user is what the test set up
     * before. Fails the test for any problem of the run. */
    w32::RunResult Run(const std::function<void(std::vector<w32::Resource> &)> &changeResources = {},
                       const std::string &modulePath = kModulePath);

    /* The routines of the call log (of the program's own process) in order, those in the list only. */
    std::vector<std::string> Called(const std::vector<std::string> &routines) const;
    /* The call log's details of one routine. */
    std::vector<std::string> CallDetails(const std::string &routine) const;

    /* The windows the run created, as created, in order. */
    std::vector<w32::WindowChange> Created() const;
    /* The last rectangle of the window with that id (the main window: id 0), from the log. */
    RECT LastRect(int id) const;
};

/* A window's text as the program reads it (GetWindowTextW), in the program's context. */
std::u16string TextOf(HWND window);

/* What a run leaves open when the window is not destroyed (Agree, Disagree, Esc): the window and
 * its five controls, the two fonts and the brush; the process and thread handles of the module a
 * start started, when one did. */
std::vector<std::string> LeftOpenWithTheWindow(const std::string &started = std::string());

/* A rectangle at x, y of that size. */
inline RECT At(LONG x, LONG y, LONG width, LONG height) { return RECT{x, y, x + width, y + height}; }

}  // namespace frontendtest

/* Rectangles compare and print in the tests. */
bool operator==(const RECT &a, const RECT &b);
std::ostream &operator<<(std::ostream &out, const RECT &r);
