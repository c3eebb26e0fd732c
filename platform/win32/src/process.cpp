/*
 * Processes and the launcher. A process is an application context of the kernel model that runs
 * as that process: its module path (whose file cannot be deleted while it runs), command line and
 * token, what it keeps open, the problems of its run. A program image (a shared object exporting only its entry) is loaded for one run only,
 * so every run starts with fresh globals as a new process does, and is checked unloaded after it.
 * What the process left open is reported and then closed, as the system does at process exit.
 * Also here: CreateProcess's resolution of a command line, and restart (ExitWindowsEx), which an
 * NT system refuses unless the caller's token has the shutdown privilege enabled.
 */
#include "w32internal.h"

#include <ntmodel/model.h>

#include <dlfcn.h>

#include <cstdlib>
#include <stdexcept>

#ifndef QM71_PROGRAM_DIR
#define QM71_PROGRAM_DIR "programs"
#endif

namespace w32 {

namespace {

constexpr DWORD kFirstProcessId = 0x100;
constexpr DWORD kProcessIdStride = 4;
const HMODULE kProgramModule = reinterpret_cast<HMODULE>(0x00400000);

struct ProcessState {
    DWORD nextId = kFirstProcessId;
    std::map<std::u16string, std::string> installed;   // normalised upper-case path -> program image
    std::vector<RestartRecord> restarts;
    int runsInProgress = 0;   // a process a running process starts runs inside it
};

ProcessState &State() { return BootState<ProcessState>(); }

thread_local Process *t_process = nullptr;

using AnsiEntry = int (*)(HINSTANCE, HINSTANCE, LPSTR, int);
using WideEntry = int (*)(HINSTANCE, HINSTANCE, LPWSTR, int);

std::unique_ptr<Process> NewProcess(const std::u16string &modulePath, const std::u16string &commandLine,
                                    const TokenOptions &token)
{
    auto p = std::make_unique<Process>();
    p->id = State().nextId;
    State().nextId += kProcessIdStride;
    p->modulePath = modulePath;
    p->commandLine = commandLine;
    p->commandLineAnsi = Encode(commandLine, CP_ACP);
    for (char16_t c : commandLine)
        p->commandLineWide.push_back((WCHAR)c);
    p->commandLineWide.push_back(0);
    p->token = MakeToken(token);
    return p;
}

/* Runs body as the process, then reports and closes what it left open. The script's steps that
 * are left are a problem of the outermost run. */
RunResult RunAs(Process *process, const std::function<int()> &body)
{
    int code = 0;
    struct RunCount {
        RunCount() { State().runsInProgress++; }
        ~RunCount() { State().runsInProgress--; }
    } running;
    struct RunningImage {
        const std::u16string &path;
        explicit RunningImage(const std::u16string &p) : path(p) { fs::SetRunningImage(path, true); }
        ~RunningImage() { fs::SetRunningImage(path, false); }
    } image(process->modulePath);
    ntm::Thread thread = ntm::StartThread("process " + Utf8(process->modulePath), [&] {
        t_process = process;
        code = body();
        t_process = nullptr;
    });
    thread.Join();
    RunResult result;
    result.exitCode = code;
    result.modulePath = Utf8(process->modulePath);
    result.problems = process->problems;
    if (State().runsInProgress == 1)
        for (const std::string &step : TakeUnusedSteps())
            result.problems.push_back(step);
    std::vector<Process::Tracked> tracked = std::move(process->tracked);
    for (auto it = tracked.rbegin(); it != tracked.rend(); ++it) {
        result.leftOpen.push_back(it->kind + " " + it->what);
        it->release();
    }
    return result;
}

/* The command line after the program's name, as the C run-time hands it to WinMain: past a quoted
 * name or the first blank, then past the blanks that follow. */
template <class Char>
size_t ArgumentsStart(const Char *line)
{
    size_t i = 0;
    if (line[0] == '"') {
        for (i = 1; line[i] != 0 && line[i] != '"'; i++) {
        }
        if (line[i] == '"')
            i++;
    } else {
        while (line[i] > ' ')
            i++;
    }
    while (line[i] != 0 && line[i] <= ' ')
        i++;
    return i;
}

RunResult Launch(const std::string &program, const std::u16string &modulePath, const std::u16string &commandLine,
                 const TokenOptions &token)
{
    std::string image = ProgramFolder() + "/" + program + ".so";
    void *handle = dlopen(image.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr)
        throw std::runtime_error("cannot load program image " + image + ": " + dlerror());
    auto ansiEntry = reinterpret_cast<AnsiEntry>(dlsym(handle, "WinMain"));
    auto wideEntry = reinterpret_cast<WideEntry>(dlsym(handle, "wWinMain"));
    if (ansiEntry == nullptr && wideEntry == nullptr) {
        dlclose(handle);
        throw std::runtime_error("program image " + image + " exports neither WinMain nor wWinMain");
    }
    std::unique_ptr<Process> process = NewProcess(modulePath, commandLine, token);
    process->image = program;
    process->resources = ReadResourceFile(ProgramFolder() + "/" + program + ".res");
    Process *p = process.get();
    RunResult result;
    try {
        result = RunAs(p, [&] {
            if (ansiEntry != nullptr) {
                std::string arguments = p->commandLineAnsi.substr(ArgumentsStart(p->commandLineAnsi.c_str()));
                std::vector<char> buffer(arguments.begin(), arguments.end());
                buffer.push_back(0);
                return ansiEntry(kProgramModule, nullptr, buffer.data(), SW_SHOWNORMAL);
            }
            std::vector<WCHAR> buffer(p->commandLineWide.begin() + (long)ArgumentsStart(p->commandLineWide.data()),
                                      p->commandLineWide.end());
            return wideEntry(kProgramModule, nullptr, buffer.data(), SW_SHOWNORMAL);
        });
    } catch (...) {
        dlclose(handle);
        throw;
    }
    dlclose(handle);
    if (void *still = dlopen(image.c_str(), RTLD_NOW | RTLD_NOLOAD)) {
        dlclose(still);
        result.problems.push_back("the image " + image + " stayed loaded after the run");
    }
    return result;
}

bool HasExtension(const std::u16string &path)
{
    size_t slash = path.rfind(u'\\');
    return path.find(u'.', slash == std::u16string::npos ? 0 : slash) != std::u16string::npos;
}

/* A module name as CreateProcess tries it: ".exe" added when it has no extension; a name without
 * a folder is looked for in the system and Windows folders. */
std::u16string FindModule(std::u16string name)
{
    if (!HasExtension(name))
        name += u".exe";
    std::vector<std::u16string> candidates;
    if (name.find(u'\\') != std::u16string::npos)
        candidates.push_back(name);
    else
        candidates = {FromUtf8(Machine().systemDir) + u"\\" + name, FromUtf8(Machine().windowsDir) + u"\\" + name};
    for (const std::u16string &c : candidates) {
        fs::Entry *e = fs::Find(c);
        if (e != nullptr && !e->folder)
            return c;
    }
    return std::u16string();
}

}  // namespace

Process *CurrentProcess() { return t_process; }

HMODULE ProgramModule() { return kProgramModule; }

void Track(const std::string &kind, const void *object, const std::string &what, std::function<void()> release)
{
    Process *p = t_process;
    if (p == nullptr)
        return;
    p->tracked.push_back(Process::Tracked{p->nextSequence++, kind, object, what, std::move(release)});
}

bool Untrack(const std::string &kind, const void *object)
{
    Process *p = t_process;
    if (p == nullptr)
        return true;
    for (auto it = p->tracked.rbegin(); it != p->tracked.rend(); ++it) {
        if (it->kind == kind && it->object == object) {
            p->tracked.erase(std::next(it).base());
            return true;
        }
    }
    return false;
}

void ReportProblem(const std::string &problem)
{
    if (t_process != nullptr)
        t_process->problems.push_back(problem);
    else
        throw std::logic_error("Win32 model: " + problem);
}

RunResult RunProcess(const ProcessOptions &options, const std::function<int()> &body)
{
    std::u16string modulePath = FromUtf8(options.modulePath);
    std::u16string commandLine =
        options.commandLine.empty() ? u"\"" + modulePath + u"\"" : FromUtf8(options.commandLine);
    std::unique_ptr<Process> process = NewProcess(modulePath, commandLine, options.token);
    return RunAs(process.get(), body);
}

RunResult RunProgram(const ProgramRun &run)
{
    InstallProgram(run.modulePath, run.program);
    std::string commandLine = "\"" + run.modulePath + "\"" + (run.arguments.empty() ? "" : " " + run.arguments);
    return Launch(run.program, FromUtf8(run.modulePath), FromUtf8(commandLine), run.token);
}

void InstallProgram(const std::string &modulePath, const std::string &program)
{
    std::u16string path = fs::Normalize(FromUtf8(modulePath));
    if (path.empty())
        throw std::invalid_argument("not a full path: " + modulePath);
    fs::CreateFolder(path.substr(0, path.rfind(u'\\')));
    fs::CreateFileEntry(path, std::string(), FILE_ATTRIBUTE_ARCHIVE);
    State().installed[UpperAscii16(path)] = program;
}

std::string ResolveCommandLine(const std::string &commandLine)
{
    std::u16string line = FromUtf8(commandLine);
    if (!line.empty() && line[0] == u'"') {
        size_t close = line.find(u'"', 1);
        return Utf8(FindModule(line.substr(1, close == std::u16string::npos ? std::u16string::npos : close - 1)));
    }
    for (size_t end = 0; end <= line.size(); end++) {
        if (end < line.size() && line[end] != u' ' && line[end] != u'\t')
            continue;
        std::u16string found = FindModule(line.substr(0, end));
        if (!found.empty())
            return Utf8(found);
        if (end < line.size() && line[end] == u'\t')
            break;
    }
    return std::string();
}

RunResult RunCommandLine(const std::string &commandLine, const TokenOptions &token)
{
    std::string module = ResolveCommandLine(commandLine);
    RunResult result;
    result.exitCode = -1;
    result.modulePath = module;
    if (module.empty()) {
        result.problems.push_back("no module for the command line " + commandLine);
        return result;
    }
    auto it = State().installed.find(UpperAscii16(fs::Normalize(FromUtf8(module))));
    if (it == State().installed.end()) {
        result.problems.push_back("the command line " + commandLine + " starts " + module +
                                  ", which is no program the model runs");
        return result;
    }
    return Launch(it->second, FromUtf8(module), FromUtf8(commandLine), token);
}

std::string ProgramFolder()
{
    const char *dir = getenv("QM71_PROGRAM_DIR");
    return dir != nullptr ? dir : QM71_PROGRAM_DIR;
}

void RecordRestart(const RestartRecord &record) { State().restarts.push_back(record); }

const std::vector<RestartRecord> &RestartLog() { return State().restarts; }

}  // namespace w32

using namespace w32;

extern "C" {

HANDLE WINAPI GetCurrentProcess(void) { return reinterpret_cast<HANDLE>((LONG_PTR)-1); }

DWORD WINAPI GetCurrentProcessId(void) { return t_process != nullptr ? t_process->id : 0; }

LPSTR WINAPI GetCommandLineA(void)
{
    static char empty[1] = {0};
    return t_process != nullptr ? &t_process->commandLineAnsi[0] : empty;
}

LPWSTR WINAPI GetCommandLineW(void)
{
    static WCHAR empty[1] = {0};
    return t_process != nullptr ? t_process->commandLineWide.data() : empty;
}

/* Recorded; nothing restarts. On NT the caller needs the shutdown privilege enabled. */
BOOL WINAPI ExitWindowsEx(UINT uFlags, DWORD)
{
    RestartRecord record;
    record.routine = "ExitWindowsEx";
    record.flags = uFlags;
    if (Machine().HasSecurity() && (t_process == nullptr || !PrivilegeEnabled(*t_process->token, kShutdownPrivilege))) {
        record.error = ERROR_PRIVILEGE_NOT_HELD;
        RecordRestart(record);
        SetLastError(ERROR_PRIVILEGE_NOT_HELD);
        return FALSE;
    }
    record.done = true;
    RecordRestart(record);
    return TRUE;
}

}  // extern "C"
