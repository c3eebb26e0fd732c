/*
 * The next start of Windows, for what programs leave to it: the session manager's pending renames
 * and deletions (Windows NT), wininit.ini's [rename] section (Windows 9x), device removals a veto
 * left, the 9x driver database, and the RunOnce values, each deleted before its command runs. A
 * command of the machine's COMMAND.COM ("/C RMDIR <folder>") is carried out by a stand-in; any
 * other command line starts a program through the launcher.
 */
#include "w32internal.h"

#include <ntmodel/registry.h>

namespace w32 {

namespace {

// Carries out, in a fixed order, the work left for the next start and returns a report of it.
// Restart picks one of two rename sources by whether the machine has security, then finishes
// device removals, rebuilds the driver database where needed, and ends with the RunOnce commands.
// The helpers work on the modelled file system through fs and give back a line of text saying what
// happened, so a missing or locked item becomes a report entry and the remaining work goes on.
// Each queue is emptied as it is handled, which keeps a second restart from repeating it.
const char16_t kRunOnceKey[] = u"\\Registry\\Machine\\Software\\Microsoft\\Windows\\CurrentVersion\\RunOnce";

// Strips blanks and tabs from both ends. A carriage return is not stripped, so RunWininit removes
// it separately.
std::u16string Trim(const std::u16string &text)
{
    size_t first = text.find_first_not_of(u" \t");
    if (first == std::u16string::npos)
        return std::u16string();
    // The text has a non-blank character at this point, so find_last_not_of also finds one and the
    // length is at least 1.
    return text.substr(first, text.find_last_not_of(u" \t") - first + 1);
}

std::u16string WithoutNativePrefix(const std::string &path)
{
    std::u16string p = FromUtf8(path);
    if (!p.empty() && p[0] == u'!')
        p = p.substr(1);
    return p.size() >= 4 && p.compare(0, 4, u"\\??\\") == 0 ? p.substr(4) : p;
}

/* Deletes a file (not a read-only one) or an empty folder. */
std::string DeleteAtStart(const std::u16string &path)
{
    fs::Entry *e = fs::Find(path);
    if (e == nullptr)
        return "nothing to delete at " + Utf8(path);
    // The test depends on the kind of entry: a folder is kept when it has children, a file when
    // its read-only attribute is set.
    if (e->folder ? !e->children.empty() : (e->attributes & FILE_ATTRIBUTE_READONLY) != 0)
        return (e->folder ? "kept the folder " : "kept the read-only file ") + Utf8(path);
    fs::Remove(path);
    return "deleted " + Utf8(path);
}

// Moves one entry and reports the outcome. The source is looked up before the target is touched,
// so a rename with nothing to move never removes an existing target.
std::string RenameAtStart(const std::u16string &from, const std::u16string &to, bool replace)
{
    if (fs::Find(from) == nullptr)
        return "nothing to rename at " + Utf8(from);
    if (fs::Find(to) != nullptr) {
        if (!replace)
            return "kept " + Utf8(from) + ": " + Utf8(to) + " exists";
        fs::Remove(to);
    }
    return fs::Move(from, to) ? "renamed " + Utf8(from) + " to " + Utf8(to) : "could not rename " + Utf8(from);
}

void RunPendingRenames(RestartReport *report)
{
    for (const PendingRename &r : ReadPendingRenames()) {
        std::u16string source = WithoutNativePrefix(r.source);
        // An empty target means deletion. A leading "!" on the target means an existing file may
        // be replaced; it is tested on the raw string because WithoutNativePrefix drops it.
        report->actions.push_back(r.target.empty() ? DeleteAtStart(source)
                                                   : RenameAtStart(source, WithoutNativePrefix(r.target),
                                                                   !r.target.empty() && r.target[0] == '!'));
    }
    // The list is cleared after the whole pass, whether or not the single operations succeeded, so
    // a failed one is not tried again.
    WritePendingRenames({});
}

/* The [rename] lines in order: "NUL=path" deletes, "new=old" renames; then WININIT.BAK. */
void RunWininit(RestartReport *report)
{
    std::u16string windows = FromUtf8(Machine().windowsDir);
    fs::Entry *e = fs::Find(windows + u"\\wininit.ini");
    if (e == nullptr || e->folder)
        return;
    // Decoded into a separate string, so the loop no longer depends on the entry while its lines
    // remove and move files.
    std::u16string text = Decode(e->content, CP_ACP);
    bool inRename = false;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find(u'\n', start);
        std::u16string line = Trim(text.substr(start, end == std::u16string::npos ? std::u16string::npos : end - start));
        // With CR LF line ends the "\r" stays at the end of the line and shields blanks before it
        // from the first Trim, hence the second one.
        if (!line.empty() && line.back() == u'\r')
            line = Trim(line.substr(0, line.size() - 1));
        // A last line without a newline is still handled; start then becomes the text size and
        // ends the loop.
        start = end == std::u16string::npos ? text.size() : end + 1;
        if (!line.empty() && line[0] == u'[') {
            inRename = UpperAscii16(line) == u"[RENAME]";
            continue;
        }
        size_t equals = line.find(u'=');
        if (!inRename || equals == std::u16string::npos)
            continue;
        // The new name stands on the left: "C:\a.dll=C:\b.tmp" moves b.tmp to a.dll, replacing an
        // a.dll that exists.
        std::u16string target = Trim(line.substr(0, equals)), source = Trim(line.substr(equals + 1));
        report->actions.push_back(UpperAscii16(target) == u"NUL" ? DeleteAtStart(source)
                                                                 : RenameAtStart(source, target, true));
    }
    // An earlier backup is removed first to leave the name free. Moving the ini file away is what
    // stops its lines from running at the next restart.
    fs::Remove(windows + u"\\WININIT.BAK");
    fs::Move(windows + u"\\wininit.ini", windows + u"\\WININIT.BAK");
    report->actions.push_back("wininit.ini became WININIT.BAK");
}

/* "<Windows>\COMMAND.COM /C <command>": the command, or empty for any other command line. */
std::u16string CommandComCommand(const std::u16string &commandLine)
{
    std::u16string shell = UpperAscii16(FromUtf8(Machine().windowsDir) + u"\\COMMAND.COM");
    std::u16string line = Trim(commandLine);
    // The path is compared in upper case, and the file must also exist. Without it the line is
    // treated as an ordinary command line.
    if (UpperAscii16(line.substr(0, shell.size())) != shell || fs::Find(line.substr(0, shell.size())) == nullptr)
        return std::u16string();
    std::u16string rest = Trim(line.substr(shell.size()));
    if (UpperAscii16(rest.substr(0, 2)) != u"/C")
        return std::u16string();
    return Trim(rest.substr(2));
}

// Models RMDIR and its short form RD, and like the real command refuses a folder that has content.
// Other verbs change nothing and are reported as unknown.
std::string RunCommandCom(const std::u16string &command)
{
    std::u16string verb = UpperAscii16(command.substr(0, command.find(u' ')));
    std::u16string argument = command.find(u' ') == std::u16string::npos ? std::u16string()
                                                                         : Trim(command.substr(command.find(u' ')));
    if (verb == u"RMDIR" || verb == u"RD") {
        fs::Entry *e = fs::Find(argument);
        if (e == nullptr || !e->folder)
            return "COMMAND.COM: no folder " + Utf8(argument);
        if (!e->children.empty())
            return "COMMAND.COM: the folder " + Utf8(argument) + " is not empty";
        fs::Remove(argument);
        return "COMMAND.COM: removed the folder " + Utf8(argument);
    }
    return "COMMAND.COM: unknown command " + Utf8(command);
}

void RunRunOnce(RestartReport *report)
{
    for (const ntm::reg::Value &value : ntm::reg::ListValues(kRunOnceKey)) {
        std::optional<std::u16string> data = ntm::reg::GetString(kRunOnceKey, value.name);
        ntm::reg::DeleteValue(kRunOnceKey, value.name);
        // A value without string data has been deleted by now and is dropped without a report
        // line.
        if (!data)
            continue;
        std::u16string command = CommandComCommand(*data);
        if (!command.empty()) {
            report->actions.push_back("RunOnce " + Utf8(value.name) + ": " + RunCommandCom(command));
            continue;
        }
        report->actions.push_back("RunOnce " + Utf8(value.name) + ": " + Utf8(*data));
        report->runs.push_back(RunCommandLine(Utf8(*data)));
    }
}

}  // namespace

// The RunOnce commands come last so that the programs they start see the files already renamed,
// the removals finished and the driver database present.
RestartReport Restart()
{
    RestartReport report;
    if (Machine().HasSecurity())
        RunPendingRenames(&report);
    else
        RunWininit(&report);
    for (const std::string &line : FinishRemovalsAtRestart())
        report.actions.push_back(line);
    std::u16string infFolder = FromUtf8(Machine().windowsDir) + u"\\inf";
    // Applies to machines without security; losing either of the two index files is enough to have
    // the database written again.
    if (!Machine().HasSecurity() &&
        (fs::Find(infFolder + u"\\drvidx.bin") == nullptr || fs::Find(infFolder + u"\\drvdata.bin") == nullptr)) {
        WriteDriverDatabase();
        report.actions.push_back("the driver database was made again");
    }
    RunRunOnce(&report);
    return report;
}

}  // namespace w32
