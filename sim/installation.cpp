/*
 * The product's installation and removal around the default scenario: the machine before the
 * product, the setup program (the stand-in of the one outside the package) storing the INFs the
 * devices are installed from, and at the end the uninstaller, the next start and the difference
 * from the machine before installing.
 */
#include "sim.h"

#include <ntmodel/pnp.h>
#include <qm71setup/host_machine.h>
#include <usbmodel/handset.h>
#include <usbmodel/usbsim.h>

#include <algorithm>

namespace qm71sim {

namespace {

constexpr char kUninstallerImage[] = "QM71Uninstall";
constexpr char kUninstallerSwitches[] = "-quiet";
constexpr LONGLONG kSettleTimeout = 30 * ntm::kSecond;
/* The uninstaller's exit codes of a finished removal: done, or done once the system restarts. */
constexpr int kRemoved = 0;
constexpr int kRemovedAtRestart = 2;
/* Its exit code on a release it does not support (Windows 95, NT 4, 8 and later): nothing is
 * removed. */
constexpr int kUnsupportedOs = 9;

/* The INF files and the install sections the drivers' settings go in. */
struct SettingSection {
    const char *infFile;
    const char *section;
};
const SettingSection kSettingSections[] = {
    {"qm71bus.inf", "[Bus.AddReg]\r\n"},
    {"qm71mdm.inf", "[Modem.AddReg]\r\n"},
    {"qm71obex.inf", "[Obex.AddReg]\r\n"},
    {"qm71hsdp.inf", "[Diag.AddReg]\r\n"},
};

/* The product's INFs with the selective-suspend setting in the install sections of the bus
 * driver and of the three port drivers (the bus device suspends only when every started child
 * does). */
std::vector<std::string> InfTexts(bool selectiveSuspend)
{
    const std::string line = std::string("HKR,,EnableSelectiveSuspend,0x10001,") + (selectiveSuspend ? "1" : "0") + "\r\n";
    std::vector<std::string> texts;
    for (const qm71setup::ProductInf &inf : qm71setup::ProductInfs()) {
        std::string text = inf.text;
        for (const SettingSection &s : kSettingSections) {
            std::string section = s.section;
            size_t at = text.find(section);
            if (at == std::string::npos) {
                section.erase(section.size() - 2, 1);   // written with bare line feeds
                at = text.find(section);
            }
            if (std::string(inf.fileName) == s.infFile && at != std::string::npos)
                text.insert(at + section.size(), line);
        }
        texts.push_back(text);
    }
    return texts;
}

std::string Join(const std::vector<std::string> &items)
{
    std::string out;
    for (const std::string &i : items)
        out += (out.empty() ? "" : ", ") + i;
    return out;
}

/* What a difference line names: a key or file, or a key's value without its data. */
std::string Entry(const std::string &line)
{
    std::string entry = qm71setup::CutLine(line.substr(2));
    size_t close = entry.find("] \"");
    if (entry.compare(0, 1, "[") == 0 && close != std::string::npos) {
        size_t equals = entry.find("\"=", close + 3);
        if (equals != std::string::npos)
            entry.erase(equals + 1);
    }
    return entry;
}

/* Whether entry lies below one of the others (a key's subkeys and values, a folder's files). */
bool Below(const std::string &entry, const std::vector<std::string> &others)
{
    for (const std::string &o : others) {
        if (o == entry)
            continue;
        const bool key = o.compare(0, 1, "[") == 0 && o.back() == ']';
        const std::string base = key ? o.substr(0, o.size() - 1) : o;
        if (entry.compare(0, base.size() + 1, base + "\\") == 0 || (key && entry.compare(0, o.size() + 1, o + " ") == 0))
            return true;
    }
    return false;
}

/* What went wrong around the program's run, as lines of its step. */
void ReportProblems(Run &run, const w32::RunResult &result)
{
    for (const std::string &problem : result.problems)
        run.Line("problem: " + problem);
    for (const std::string &open : result.leftOpen)
        run.Line("left open: " + open);
}

}  // namespace

Installation InstallProduct(Run &run, bool selectiveSuspend)
{
    qm71setup::PrepareHost();
    usbsim::Start();   // the machine's USB host controller and its hub
    Installation installation;
    installation.clean = w32::TakeSnapshot();
    const std::vector<std::string> texts = InfTexts(selectiveSuspend);
    qm71setup::SetupOptions options;
    for (size_t i = 0; i < options.infs.size(); i++)
        options.infs[i].text = texts[i].c_str();
    installation.setup = qm71setup::RunSetupProgram(options);
    run.Step("setup", "the setup program installs the product into " + installation.setup.installFolder + ": " +
                          std::to_string(installation.setup.storedInfs.size()) + " INFs stored, binding " +
                          Join(installation.setup.boundIds));
    run.Line("stored INFs: " + Join(installation.setup.storedInfs));
    run.Line("driver files: " + Join(installation.setup.driverFiles));
    run.Line("uninstaller: " + installation.setup.uninstallerPath);
    run.Figure("stored_infs", installation.setup.storedInfs);
    run.Figure("bound_ids", installation.setup.boundIds);
    return installation;
}

void FirstArrival(Run &run)
{
    usbsim::Port *port = usbsim::PlugHandset();
    PDEVICE_OBJECT pdo = port->Pdo();
    const bool settled = ntm::RunUntil(
        [pdo] {
            auto node = ntm::pnp::FindNode(pdo);
            return ntm::pnp::Idle() && node && node->state != ntm::pnp::NodeState::Initialized &&
                   node->state != ntm::pnp::NodeState::Added;
        },
        kSettleTimeout);
    auto node = ntm::pnp::FindNode(pdo);
    const std::string driverKey = node ? ntm::Narrow(ntm::pnp::DriverKeyPath(pdo)) : std::string();
    usbsim::Unplug(port);
    ntm::RunUntilIdle(10 * ntm::kSecond);
    run.Step("install",
             settled && node ? "the handset's first arrival installed its devices from the stored INFs (the bus "
                               "device's driver key " + driverKey + "); unplugged again, so that the registry "
                               "fragments apply to them"
                             : "the handset's first arrival did not settle",
             settled && node.has_value());
}

void UninstallProduct(Run &run, const Installation &installation)
{
    const w32::MachineSnapshot before = w32::TakeSnapshot();
    w32::User().Clear();
    const w32::RunResult result = w32::RunProgram(
        w32::ProgramRun{kUninstallerImage, installation.setup.uninstallerPath, kUninstallerSwitches, w32::TokenOptions()});
    const w32::RestartReport restart = w32::Restart();
    const w32::MachineSnapshot after = w32::TakeSnapshot();

    /* What the run and the start took away, and what they put back as it was before installing. */
    std::vector<std::string> gone, back;
    for (const std::string &line : w32::Difference(before, after))
        (line.compare(0, 2, "- ") == 0 ? gone : back).push_back(Entry(line));
    std::vector<std::string> removed, restored;
    for (const std::string &entry : gone) {
        if (std::find(back.begin(), back.end(), entry) != back.end())
            restored.push_back(entry);
        else if (!Below(entry, gone))
            removed.push_back(entry);
    }
    std::vector<std::string> difference;
    for (const std::string &line : w32::Difference(installation.clean, after))
        difference.push_back(qm71setup::CutLine(line));
    const std::vector<qm71setup::Kept> kept = qm71setup::RemovalLeaves();
    const qm71setup::KeptCheck check = qm71setup::CheckKept(difference, kept);

    const std::string ran = std::string(kUninstallerImage) + " " + kUninstallerSwitches + " ended with " +
                            std::to_string(result.exitCode);
    const bool clean = result.problems.empty() && result.leftOpen.empty();
    if (result.exitCode == kUnsupportedOs) {
        /* Refused with its failure box, which the quiet run still shows and no script answers. */
        const std::string box = "an unexpected message box: ";
        std::vector<std::string> shown;
        w32::RunResult other = result;
        other.problems.clear();
        for (const std::string &problem : result.problems) {
            if (problem.compare(0, box.size(), box) == 0)
                shown.push_back(problem.substr(box.size()));
            else
                other.problems.push_back(problem);
        }
        const bool unchanged = gone.empty() && back.empty();
        run.Step("uninstall",
                 ran + ": it does not run on " + w32::Machine().productName + "; " +
                     (unchanged ? "nothing changed, the product stays installed" : "yet the machine changed"),
                 other.problems.empty() && other.leftOpen.empty() && unchanged);
        for (const std::string &s : shown)
            run.Line("its failure box: " + s);
        ReportProblems(run, other);
        run.Figure("exit_code", result.exitCode);
        return;
    }
    const bool finished = result.exitCode == kRemoved || result.exitCode == kRemovedAtRestart;
    const bool ok = finished && clean && !removed.empty() && check.unnamed.empty();
    run.Step("uninstall",
             ran +
                 (result.exitCode == kRemovedAtRestart ? " (removed; the next start finishes it)"
                  : result.exitCode == kRemoved        ? " (removed)"
                                                       : " (not removed)") +
                 ": " + std::to_string(removed.size()) + " removed, " + std::to_string(restored.size()) +
                 " restored, " + std::to_string(restart.actions.size()) + " actions at the next start; " +
                 (check.unnamed.empty() ? "the machine differs from before installing only by what stays on purpose"
                                        : std::to_string(check.unnamed.size()) +
                                              " differences from before installing are not what stays on purpose"),
             ok);
    for (const std::string &e : removed)
        run.Line("removed: " + e);
    for (const std::string &e : restored)
        run.Line("restored: " + e);
    for (const std::string &a : restart.actions)
        run.Line("at the next start: " + a);
    std::vector<std::string> onPurpose;
    for (const std::string &line : difference) {
        for (const qm71setup::Kept &k : kept) {
            if (qm71setup::CheckKept({line}, {k}).unnamed.empty()) {
                run.Line("stays on purpose (" + k.why + "): " + line);
                onPurpose.push_back(k.why);
                break;
            }
        }
    }
    for (const std::string &line : check.unnamed)
        run.Line("left and not named: " + line);
    ReportProblems(run, result);
    run.Figure("exit_code", result.exitCode);
    run.Figure("removed", removed);
    run.Figure("restored", restored);
    run.Figure("restart_actions", restart.actions);
    run.Figure("stays_on_purpose", onPurpose);
    run.Figure("not_named", check.unnamed);
}

}  // namespace qm71sim
