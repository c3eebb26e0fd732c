/*
 * The installer front end as a user meets it first: run from the installation medium, it shows
 * the terms of use; the user clicks Agree, and it starts the command line its settings file
 * names. The setup program is outside the package, so its start is recorded (the scenario runs
 * its stand-in next). The machine is the latest 32-bit profile of the run's OsVersionCode (Windows 7
 * when no 32-bit profile has it), and the code stays the run's.
 */
#include "sim.h"

#include <w32model/w32sim.h>

namespace qm71sim {

namespace {

constexpr char kFrontEndImage[] = "tq40rx_driver";
constexpr char kFrontEndPath[] = "C:\\Installer\\tq40rx_driver.exe";
constexpr char kSettingsPath[] = "C:\\Installer\\TQ40RX.ini";
constexpr char kSetupPath[] = "C:\\Installer\\Setup\\setup.exe";
constexpr char kSetupCommandLine[] = "C:\\Installer\\Setup\\setup.exe /install";
constexpr int kAgreeId = 100;
constexpr int kTermsId = 102;
constexpr char kDefaultProfile[] = "win7";

/* The latest 32-bit release of the code (on code 1 Windows 98, which the product supports, not 95). */
const w32::MachineProfile &ProfileFor(ULONG osVersionCode)
{
    const w32::MachineProfile *latest = nullptr;
    for (const w32::MachineProfile &p : w32::MachineProfiles())
        if (p.osVersionCode == osVersionCode && !p.Wow64())
            latest = &p;
    return latest != nullptr ? *latest : w32::Profile(kDefaultProfile);
}

/* What the window shows, top to bottom, as lines of the report. */
std::vector<std::string> DescribeWindow(HWND window)
{
    std::vector<std::string> lines;
    std::optional<w32::WindowInfo> w = w32::FindWindowInfo(window);
    if (!w)
        return lines;
    lines.push_back("window \"" + w->text + "\", " + std::to_string(w->rect.right - w->rect.left) + " x " +
                    std::to_string(w->rect.bottom - w->rect.top) + " at (" + std::to_string(w->rect.left) + ", " +
                    std::to_string(w->rect.top) + ")");
    std::string buttons;
    for (HWND child : w->children) {
        std::optional<w32::WindowInfo> c = w32::FindWindowInfo(child);
        if (!c)
            continue;
        if (c->className == "Button") {
            buttons += (buttons.empty() ? "" : "  ") + ("[" + c->text + "]");
            continue;
        }
        if (c->id == kTermsId) {
            std::string first = c->text.substr(0, c->text.find("\r\n"));
            lines.push_back("  terms of use: \"" + first + "\" ..." + (GetFocus() == child ? " (has the focus)" : ""));
            continue;
        }
        lines.push_back("  \"" + c->text + "\"");
    }
    lines.push_back("  " + buttons);
    return lines;
}

}  // namespace

bool RunFrontEnd(Run &run)
{
    const w32::MachineProfile &profile = ProfileFor(run.options().osVersionCode);
    w32::UseMachine(profile);
    ntm::SetOsVersionCode(run.options().osVersionCode);
    w32::AddFile(kSetupPath);
    w32::AddFile(kSettingsPath, std::string("[EXE]\r\n1=") + kSetupCommandLine + "\r\n");
    run.Step("medium", std::string("installation medium on ") + profile.productName + ": " + kFrontEndPath +
                           " beside TQ40RX.ini ([EXE] 1=" + kSetupCommandLine + ")");
    std::vector<std::string> shown;
    w32::User().Clear();
    w32::User().Inspect([&](HWND window) { shown = DescribeWindow(window); }).PressButton(kAgreeId);
    w32::RunResult result = w32::RunProgram(w32::ProgramRun{kFrontEndImage, kFrontEndPath, "", w32::TokenOptions()});
    run.Step("terms", "the front end shows the terms of use:", !shown.empty());
    for (const std::string &line : shown)
        run.Line(line);
    const std::vector<w32::ProcessStart> &starts = w32::ProcessStarts();
    bool started = starts.size() == 1 && starts[0].error == 0 && starts[0].commandLine == kSetupCommandLine;
    bool ok = started && result.exitCode == 0 && result.problems.empty();
    run.Step("agree",
             started ? "the user clicks Agree: the front end starts \"" + starts[0].commandLine + "\" and ends with " +
                           std::to_string(result.exitCode)
                     : "the user clicks Agree: the front end started no setup program (exit code " +
                           std::to_string(result.exitCode) + ")",
             ok);
    run.Line(started && !starts[0].modelProcess ? "the setup program is outside the package; its start is recorded"
                                                : "the setup program ran as a model process");
    for (const std::string &problem : result.problems)
        run.Line("problem: " + problem);
    run.Figure("exit_code", result.exitCode);
    run.Figure("command_line", started ? starts[0].commandLine : std::string());
    return ok;
}

}  // namespace qm71sim
