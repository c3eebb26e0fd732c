/* The main flow from start to exit code: the single-instance mutex, the gates in their order, the
 * removal (in the dialog, or at once with -quiet), the result boxes and restart handling. */
#include "uninstall.h"

#include <stdio.h>
#include <string.h>

namespace {

constexpr char kDefaultFailureText[] = "Software was not uninstalled successfully";
constexpr char kDefaultFailureCaption[] = "Uninstall";
constexpr char kWow64Text[] = "This application is not supported by this processor type.";
constexpr char kExtraSwitchSeparator[] = " \t";

bool IsUnsupportedOs(OsCode code)
{
    return code == kOsUnsupported || code == kOsWindows95 || code == kOsWindows95Osr2 || code == kOsWindowsNt4 ||
           code == kOsLaterNt;
}

/* The command line and, when the descriptor has any, the extra switches after a blank and a tab;
 * false when they do not fit the buffer (nothing is then parsed). */
bool BuildCommand(char *command, size_t size, const char *commandLine, const char *extraSwitches)
{
    const char *line = commandLine != nullptr ? commandLine : "";
    bool extra = extraSwitches != nullptr && extraSwitches[0] != 0;
    int length = extra ? snprintf(command, size, "%s%s%s", line, kExtraSwitchSeparator, extraSwitches)
                       : snprintf(command, size, "%s", line);
    return length >= 0 && (size_t)length < size;
}

/* The installed-driver check when the product has a text for its failure, else the old-driver
 * prompt; both only for USB ids the descriptor supplied. */
int CheckOldDriver(UninstallContext *context)
{
    const DriverSetDescriptor *d = context->descriptor;
    if (context->vidPids == nullptr || context->vidPidsFromRegistry)
        return kExitSuccess;
    if (d->notInstalledText != nullptr)
        return CheckInstalledDriver(context->vidPids, context->osCode, d->productGuid) == 0 ? kExitNotInstalled
                                                                                            : kExitSuccess;
    if (!context->quiet && d->oldDriverText != nullptr &&
        MessageBoxA(nullptr, d->oldDriverText, d->oldDriverCaption, MB_OKCANCEL | MB_ICONWARNING) == IDCANCEL)
        return kExitOldDriverCancelled;
    return kExitSuccess;
}

/* The gates after the switches: the deferral to the next start, the administrator, a connected
 * device, the old driver. *deferred is set when the run was registered to run after the restart. */
int RunGates(UninstallContext *context, bool *deferred)
{
    const DriverSetDescriptor *d = context->descriptor;
    if (context->beforeRebooting && !context->ignoreBeforeRebootCmd) {
        if (!RegisterRunAfterReboot(d->uninstallerFileName, context->modulePath))
            return kExitRunOnceNotRegistered;
        PromptReboot();
        *deferred = true;
        return kExitSuccess;
    }
    if (!IsAdministrator(context->osCode))
        return kExitNotAdministrator;
    if (d->deviceConnectedText != nullptr && IsDevicePresent(d->productGuid))
        return kExitDeviceConnected;
    return CheckOldDriver(context);
}

const char *SecondLine(const DriverSetDescriptor *d, int result)
{
    switch (result) {
    case kExitOsMismatch: return d->osMismatchText;
    case kExitNotInstalled: return d->notInstalledText;
    case kExitNotAdministrator: return d->notAdminText;
    case kExitDeviceConnected: return d->deviceConnectedText;
    case kExitWow64: return kWow64Text;
    default: return nullptr;
    }
}

/* The success box without -quiet; the cancelled and failure boxes without -quiet or with
 * -show_error. The failure box stores its default texts into a descriptor that has none. */
void ShowResultBoxes(const UninstallContext *context, int result)
{
    DriverSetDescriptor *d = context->descriptor;
    if (!context->quiet && result == kExitSuccess)
        MessageBoxA(nullptr, d->successText, d->successCaption, MB_ICONINFORMATION);
    if (context->quiet && !context->showError)
        return;
    if (result == kExitOldDriverCancelled || result == kExitCancelled) {
        MessageBoxA(nullptr, d->cancelledText, d->cancelledCaption, MB_ICONINFORMATION);
        return;
    }
    if (result == kExitSuccess)
        return;
    if (d->failureText == nullptr) {
        d->failureText = kDefaultFailureText;
        d->failureCaption = kDefaultFailureCaption;
    }
    char text[kBoxTextSize];
    const char *second = SecondLine(d, result);
    if (second != nullptr)
        snprintf(text, sizeof text, "%s (%d)\n%s", d->failureText, result, second);
    else
        snprintf(text, sizeof text, "%s (%d)", d->failureText, result);
    MessageBoxA(nullptr, text, d->failureCaption, MB_ICONERROR);
}

/* A removal that needs a restart: with -msi_mode nothing more; otherwise the restart or its prompt,
 * and a success becomes 2. A failure (a device that could not be disabled) keeps its code. */
int HandleRestart(const UninstallContext *context, int result)
{
    if (!context->rebootNeeded || context->msiMode)
        return result;
    if (context->forceRebooting)
        ForceReboot(context->osCode);
    else if ((!context->quiet && !context->leaveSource) || context->forceRebootPrompt)
        PromptReboot();
    return result == kExitSuccess ? kExitRebootNeeded : result;
}

}  // namespace

/* The whole run; its result is the process exit code. Only the descriptor, the instance (for the
 * dialog) and the command line are used. */
int RunUninstaller(DriverSetDescriptor *descriptor, HINSTANCE instance, HINSTANCE, LPSTR commandLine, int)
{
    UninstallContext context;
    memset(&context, 0, sizeof context);
    context.descriptor = descriptor;
    context.osCode = GetOsCode();

    HANDLE mutex = CreateMutexA(nullptr, FALSE, descriptor->productGuid);
    if (mutex == nullptr)
        return kExitAlreadyRunning;
    if (GetLastError() == ERROR_ALREADY_EXISTS) {
        CloseHandle(mutex);
        return kExitAlreadyRunning;
    }

    char command[kCommandSize];
    bool commandFits = BuildCommand(command, sizeof command, commandLine, descriptor->extraSwitches);
    int result = kExitSuccess;
    bool planned = false, deferred = false;
    if (IsUnsupportedOs(context.osCode))
        result = kExitUnsupportedOs;
    else if (!commandFits)
        result = kExitBadSwitch;
    else
        result = ParseSwitches(command, &context);
    if (result == kExitSuccess) {
        PlanRemoval(&context);
        planned = true;
        result = RunGates(&context, &deferred);
    }
    if (deferred) {
        FreeRemovalPlan(&context);
        CloseHandle(mutex);
        return kExitSuccess;
    }
    if (IsRunningUnderWow64())
        result = kExitWow64;
    if (result == kExitSuccess)
        result = context.quiet ? PerformRemoval(&context) : ShowUninstallDialog(instance, &context);
    if (planned)
        FreeRemovalPlan(&context);
    ShowResultBoxes(&context, result);
    result = HandleRestart(&context, result);
    CloseHandle(mutex);
    return context.ignoreAllError ? kExitSuccess : result;
}
