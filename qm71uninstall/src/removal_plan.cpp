/* Planning of the removal: what of the product is on the system goes into the context's lists;
 * nothing on the system changes. This build fills the Windows folder, the module path and the
 * descriptor's USB ids and enumerator names. */
#include "uninstall.h"

namespace {

void AddEntries(StringNode **list, TextList entries)
{
    for (TextList entry = entries; entry != nullptr && *entry != nullptr; entry++)
        PushString(list, *entry);
}

/* A folder or module path that did not fit its buffer is left empty, never used cut. */
void ReadSystemPaths(UninstallContext *context)
{
    UINT length = GetWindowsDirectoryA(context->windowsDir, sizeof context->windowsDir);
    if (length == 0 || length >= sizeof context->windowsDir)
        context->windowsDir[0] = 0;
    DWORD moduleLength = GetModuleFileNameA(nullptr, context->modulePath, sizeof context->modulePath);
    if (moduleLength == 0 || moduleLength >= sizeof context->modulePath)
        context->modulePath[0] = 0;
}

}  // namespace

int PlanRemoval(UninstallContext *context)
{
    ReadSystemPaths(context);
    if (context->vidPids == nullptr)
        AddEntries(&context->vidPids, context->descriptor->vidPidList);
    AddEntries(&context->enumeratorNames, context->descriptor->enumeratorNames);
    return 0;
}

void FreeRemovalPlan(UninstallContext *context)
{
    context->vidPids = FreeStringList(context->vidPids);
    context->installFiles = FreeStringList(context->installFiles);
    context->enumeratorNames = FreeStringList(context->enumeratorNames);
    context->driverValues = FreeStringList(context->driverValues);
    context->filesToDelete = FreeStringList(context->filesToDelete);
    context->keysToDelete = FreeStringList(context->keysToDelete);
    context->valuesToDelete = FreeNodes(context->valuesToDelete);
    context->driverKeys = FreeStringList(context->driverKeys);
}
