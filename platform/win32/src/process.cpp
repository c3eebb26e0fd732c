/*
 * Processes and the launcher. A process is an application context of the kernel model that runs
 * as that process: its module path (whose file cannot be deleted while it runs), command line and
 * token, what it keeps open, the problems of its run. A program image (a shared object exporting
 * only its entry) is loaded for one run only, so every run starts with fresh globals as a new
 * process does, and is checked unloaded after it; an image another process is running at the time
 * is loaded from a copy of its file. What the process left open is reported and then closed, as the
 * system does at process exit. Also here: CreateProcess, which resolves a command line as
 * documented and starts an installed program as a model process beside its parent (the outermost
 * run waits for it before it returns); the call log; debug output; and restart (ExitWindowsEx),
 * which an NT system refuses unless the caller's token has the shutdown privilege enabled.
 */
#include "w32internal.h"

#include <ntmodel/model.h>

#include "handles.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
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
    std::vector<ProcessStart> starts;
    std::vector<std::unique_ptr<ProcessObject>> started;   // what the handles of the starts name
    std::vector<ntm::Thread> running;                      // model processes started beside their parent
    std::vector<CallRecord> calls;
    std::vector<std::string> debugOutput;
    std::map<std::string, int> imagesInUse;                // image path -> runs using it
    int copies = 0;
};

ProcessState &State() { return BootState<ProcessState>(); }

thread_local Process *t_process = nullptr;

using AnsiEntry = int (*)(HINSTANCE, HINSTANCE, LPSTR, int);
using WideEntry = int (*)(HINSTANCE, HINSTANCE, LPWSTR, int);

DWORD NewProcessId()
{
    DWORD id = State().nextId;
    State().nextId += kProcessIdStride;
    return id;
}

std::unique_ptr<Process> NewProcess(const std::u16string &modulePath, const std::u16string &commandLine,
                                    const TokenOptions &token, DWORD id = 0,
                                    const std::shared_ptr<Token> &inherited = nullptr)
{
    auto p = std::make_unique<Process>();
    p->id = id != 0 ? id : NewProcessId();
    p->modulePath = modulePath;
    p->commandLine = commandLine;
    p->commandLineAnsi = Encode(commandLine, CP_ACP);
    for (char16_t c : commandLine)
        p->commandLineWide.push_back((WCHAR)c);
    p->commandLineWide.push_back(0);
    p->token = inherited != nullptr ? inherited : MakeToken(token);
    return p;
}

/* Runs body as the process, then reports and closes what it left open. The outermost run (the
 * one no other run is in progress around) waits for the processes started during it, and the
 * script's steps that are left are its problem. */
RunResult RunAs(Process *process, const std::function<int()> &body)
{
    int code = 0;
    bool outermost = State().runsInProgress == 0;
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
        ForgetContextInput();
        code = body();
        ForgetContextInput();
        t_process = nullptr;
    });
    thread.Join();
    RunResult result;
    result.exitCode = code;
    result.modulePath = Utf8(process->modulePath);
    if (outermost) {
        /* The processes started during it end before it does. */
        while (!State().running.empty()) {
            ntm::Thread started = State().running.back();
            State().running.pop_back();
            started.Join();
        }
    }
    result.problems = process->problems;
    if (outermost)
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

/* A program image loaded for one run: its own file, or a copy when another run uses that. */
class LoadedImage {
public:
    explicit LoadedImage(const std::string &program) : original_(ProgramFolder() + "/" + program + ".so")
    {
        path_ = original_;
        if (State().imagesInUse[original_]++ > 0) {
            char name[64];
            snprintf(name, sizeof name, "/qm71-%s-%d-%d.so", program.c_str(), (int)getpid(), ++State().copies);
            path_ = std::filesystem::temp_directory_path().string() + name;
            std::filesystem::copy_file(original_, path_, std::filesystem::copy_options::overwrite_existing);
        }
        handle_ = dlopen(path_.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (handle_ == nullptr) {
            std::string error = dlerror();
            Release();
            throw std::runtime_error("cannot load program image " + original_ + ": " + error);
        }
    }
    ~LoadedImage() { Unload(); }
    void *Handle() const { return handle_; }
    /* Unloads it; a problem when it stays loaded. */
    void Unload(std::vector<std::string> *problems = nullptr)
    {
        if (handle_ == nullptr)
            return;
        dlclose(handle_);
        handle_ = nullptr;
        if (void *still = dlopen(path_.c_str(), RTLD_NOW | RTLD_NOLOAD)) {
            dlclose(still);
            if (problems != nullptr)
                problems->push_back("the image " + original_ + " stayed loaded after the run");
        }
        Release();
    }

private:
    void Release()
    {
        State().imagesInUse[original_]--;
        if (path_ != original_)
            std::filesystem::remove(path_);
        path_ = original_;
    }
    std::string original_, path_;
    void *handle_ = nullptr;
};

RunResult Launch(const std::string &program, const std::u16string &modulePath, const std::u16string &commandLine,
                 const TokenOptions &token, const std::function<void(std::vector<Resource> &)> &changeResources = {},
                 DWORD id = 0, const std::shared_ptr<Token> &inherited = nullptr)
{
    LoadedImage image(program);
    void *handle = image.Handle();
    auto ansiEntry = reinterpret_cast<AnsiEntry>(dlsym(handle, "WinMain"));
    auto wideEntry = reinterpret_cast<WideEntry>(dlsym(handle, "wWinMain"));
    if (ansiEntry == nullptr && wideEntry == nullptr)
        throw std::runtime_error("program image " + program + " exports neither WinMain nor wWinMain");
    std::unique_ptr<Process> process = NewProcess(modulePath, commandLine, token, id, inherited);
    process->image = program;
    process->resources = ReadResourceFile(ProgramFolder() + "/" + program + ".res");
    if (changeResources)
        changeResources(process->resources);
    Process *p = process.get();
    RunResult result = RunAs(p, [&] {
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
    image.Unload(&result.problems);
    return result;
}

bool HasExtension(const std::u16string &path)
{
    size_t slash = path.rfind(u'\\');
    return path.find(u'.', slash == std::u16string::npos ? 0 : slash) != std::u16string::npos;
}

/* The folder of the calling process's module, which is also its current folder; empty for model
 * and test code. */
std::u16string CallerFolder()
{
    Process *p = t_process;
    return p != nullptr ? p->modulePath.substr(0, p->modulePath.rfind(u'\\')) : std::u16string();
}

/* A module name as CreateProcess tries it: ".exe" added when it has no extension; a name without
 * a folder is looked for in the caller's folder, the system folder and the Windows folder, a
 * relative path below the caller's current folder. */
std::u16string FindModule(std::u16string name)
{
    if (!HasExtension(name))
        name += u".exe";
    std::vector<std::u16string> candidates;
    std::u16string caller = CallerFolder();
    bool absolute = (name.size() >= 2 && name[1] == u':') || (!name.empty() && name[0] == u'\\');
    if (name.find(u'\\') != std::u16string::npos) {
        candidates.push_back(absolute || caller.empty() ? name : caller + u"\\" + name);
    } else {
        if (!caller.empty())
            candidates.push_back(caller + u"\\" + name);
        candidates.push_back(FromUtf8(Machine().systemDir) + u"\\" + name);
        candidates.push_back(FromUtf8(Machine().windowsDir) + u"\\" + name);
    }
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

RunResult RunProgram(const ProgramRun &run) { return RunProgram(run, {}); }

RunResult RunProgram(const ProgramRun &run, const std::function<void(std::vector<Resource> &)> &changeResources)
{
    InstallProgram(run.modulePath, run.program);
    std::string commandLine = "\"" + run.modulePath + "\"" + (run.arguments.empty() ? "" : " " + run.arguments);
    return Launch(run.program, FromUtf8(run.modulePath), FromUtf8(commandLine), run.token, changeResources);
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

const std::vector<ProcessStart> &ProcessStarts() { return State().starts; }

void LogCall(const char *routine, const std::string &detail)
{
    if (t_process != nullptr)
        State().calls.push_back(CallRecord{t_process->id, routine, detail});
}

std::string Hex(const void *value)
{
    char text[24];
    snprintf(text, sizeof text, "0x%llX", (unsigned long long)reinterpret_cast<uintptr_t>(value));
    return text;
}

const std::vector<CallRecord> &CallLog() { return State().calls; }

const std::vector<std::string> &DebugOutput() { return State().debugOutput; }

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

/* The module the command line (or the application name, which must be the module's own path)
 * names must be a file; an installed program then runs as a model process beside the caller,
 * and any other file is recorded as started outside the model (its handles are never
 * signalled). The STARTUPINFOW must carry its own size. */
BOOL WINAPI CreateProcessW(LPCWSTR lpApplicationName, LPWSTR lpCommandLine, LPSECURITY_ATTRIBUTES,
                           LPSECURITY_ATTRIBUTES, BOOL bInheritHandles, DWORD dwCreationFlags, LPVOID lpEnvironment,
                           LPCWSTR lpCurrentDirectory, LPSTARTUPINFOW lpStartupInfo,
                           LPPROCESS_INFORMATION lpProcessInformation)
{
    ProcessState &s = State();
    ProcessStart start;
    start.parent = t_process != nullptr ? t_process->id : 0;
    start.hasApplicationName = lpApplicationName != nullptr;
    start.applicationName = Utf8(FromWideZ(lpApplicationName));
    start.commandLine = Utf8(FromWideZ(lpCommandLine));
    start.inheritHandles = bInheritHandles != FALSE;
    start.creationFlags = dwCreationFlags;
    start.ownEnvironment = lpEnvironment != nullptr;
    start.ownCurrentDirectory = lpCurrentDirectory != nullptr;
    if (lpStartupInfo != nullptr) {
        start.startupInfoSize = lpStartupInfo->cb;
        STARTUPINFOW zero{};
        zero.cb = lpStartupInfo->cb;
        start.startupInfoZero = memcmp(&zero, lpStartupInfo, sizeof zero) == 0;
        if (lpStartupInfo->cb != sizeof(STARTUPINFOW))
            ReportProblem("CreateProcessW got a STARTUPINFOW whose cb is " + std::to_string(lpStartupInfo->cb) +
                          ", not its size " + std::to_string(sizeof(STARTUPINFOW)));
    }
    auto finish = [&](DWORD error) -> BOOL {
        start.error = error;
        LogCall("CreateProcessW", "\"" + start.commandLine + "\" -> " + (error == 0 ? start.module : "error " + std::to_string(error)));
        s.starts.push_back(start);
        if (error != 0)
            SetLastError(error);
        return error == 0 ? TRUE : FALSE;
    };
    if (lpStartupInfo == nullptr || lpProcessInformation == nullptr ||
        (lpApplicationName == nullptr && lpCommandLine == nullptr))
        return finish(ERROR_INVALID_PARAMETER);
    if (lpApplicationName != nullptr) {
        fs::Entry *e = fs::Find(FromWideZ(lpApplicationName));
        start.module = e != nullptr && !e->folder ? Utf8(fs::Normalize(FromWideZ(lpApplicationName))) : std::string();
    } else {
        start.module = ResolveCommandLine(start.commandLine);
    }
    if (start.module.empty())
        return finish(ERROR_FILE_NOT_FOUND);
    auto installed = s.installed.find(UpperAscii16(fs::Normalize(FromUtf8(start.module))));
    s.started.push_back(std::make_unique<ProcessObject>());
    ProcessObject *object = s.started.back().get();
    KeInitializeEvent(&object->ended, NotificationEvent, FALSE);
    object->id = NewProcessId();
    object->module = start.module;
    HandleEntry entry{};
    entry.kind = HandleKind::Process;
    entry.process = object;
    lpProcessInformation->hProcess = AddHandle(entry);
    entry.kind = HandleKind::Thread;
    lpProcessInformation->hThread = AddHandle(entry);
    lpProcessInformation->dwProcessId = object->id;
    lpProcessInformation->dwThreadId = object->id + 1;
    start.modelProcess = installed != s.installed.end();
    size_t index = s.starts.size();
    BOOL started = finish(0);
    if (start.modelProcess) {
        std::string program = installed->second;
        std::u16string module = FromUtf8(start.module), commandLine = FromUtf8(start.commandLine);
        std::shared_ptr<Token> token = t_process != nullptr ? t_process->token : MakeToken(TokenOptions());
        s.running.push_back(ntm::StartThread("start " + start.module, [=] {
            RunResult result;
            try {
                result = Launch(program, module, commandLine, TokenOptions(), {}, object->id, token);
            } catch (const std::exception &e) {
                result.exitCode = -1;
                result.problems.push_back(e.what());
            }
            State().starts[index].result = result;
            KeSetEvent(&object->ended, IO_NO_INCREMENT, FALSE);
        }));
    }
    return started;
}

void WINAPI OutputDebugStringW(LPCWSTR lpOutputString)
{
    std::string text = Utf8(FromWideZ(lpOutputString));
    LogCall("OutputDebugStringW", text);
    State().debugOutput.push_back(text);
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
