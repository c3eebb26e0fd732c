/*
 * Fuzz target: INF files of any content through SetupOpenInfFile and the uninstaller's INF
 * inspection (the options keywords and the models lines). Each input boots the model as a clean
 * machine and shuts it down after, so nothing of one input is left for the next (libFuzzer's leak
 * check stays on). The first byte picks the machine (ANSI code page 932, or a 9x profile) and the
 * OS code; the rest is the INF file, in the Windows INF folder. Every INF the routines opened must
 * be closed again, and the boot must end clean.
 */
#include "uninstall.h"

#include <ntmodel/model.h>
#include <w32model/w32sim.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace {

const char *const kProfiles[4] = {"winxp", "win7", "win98se", "vista"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    ntm::Boot();
    w32::UseMachine(w32::Profile(kProfiles[data[0] & 3]));
    OsCode osCode = (data[0] >> 2) % (kOsLaterNt + 1);
    const std::string path = w32::Machine().windowsDir + "\\inf\\fuzz.inf";
    w32::AddFile(path, std::string(reinterpret_cast<const char *>(data + 1), size - 1));

    w32::RunResult run = w32::RunProcess(w32::ProcessOptions(), [&] {
        StringNode *vidPids = nullptr, *names = nullptr;
        PushString(&vidPids, "0000");
        PushString(&vidPids, "4D71/0701");
        PushString(&names, "QM71CR");
        BOOL uninstallable = IsUninstallableInf(path.c_str(), osCode, FALSE);
        BOOL matches = InfModelsMatch(path.c_str(), vidPids, names);
        if (!IsUninstallableInf(path.c_str(), osCode, TRUE))
            __builtin_trap();
        StringNode *files = nullptr;
        std::string folder = w32::Machine().windowsDir + "\\inf";
        BOOL taken = ScanInfDirectory(folder.c_str(), vidPids, names, osCode, &files, FALSE);
        if (taken != (uninstallable && matches) || (taken && files == nullptr))
            __builtin_trap();
        FreeStringList(files);
        FreeStringList(vidPids);
        FreeStringList(names);
        return 0;
    });
    if (!run.leftOpen.empty() || !run.problems.empty())
        __builtin_trap();
    bool stopped = !ntm::Stops().empty();
    if (!ntm::Shutdown().empty() || stopped)
        __builtin_trap();
    return 0;
}
