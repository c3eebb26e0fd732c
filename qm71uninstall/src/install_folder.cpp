/* The installation folder: its files (found by a search, or named by the product key) are deleted
 * now; the running program, an uninstaller file that cannot be deleted, and the folder with those
 * of its ancestors that the installation created are deleted at the next start of Windows (on
 * Windows 2000 and later by the session manager, on 9x through wininit.ini and RunOnce commands);
 * then the architecture subfolder. */
#include "uninstall.h"

#include <stdio.h>
#include <string.h>

namespace {

constexpr char kInfPattern[] = "*.inf";
constexpr char kAllPattern[] = "*.*";
constexpr char kCatalogPattern[] = "*.cat";
constexpr char kSetupProgram[] = "Setup.exe";
constexpr char kAmd64Folder[] = "amd64";
constexpr char kI386Folder[] = "i386";
constexpr char kRunOnceKey[] = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\RunOnce";
constexpr char kWininitFile[] = "wininit.ini";
constexpr char kRenameSection[] = "rename";
constexpr DWORD kSectionSize = 32768;   // the largest section a 9x profile file holds
/* Characters that a COMMAND.COM line would take for command syntax; an 8.3 name may hold them. */
constexpr char kCommandSyntax[] = "&|<>^";

bool IsDotEntry(const char *name) { return strcmp(name, ".") == 0 || strcmp(name, "..") == 0; }

bool HasAmd64Folder(OsCode code) { return code == kOsServer2003 + 1 || code == kOsVista + 1 || code == kOsWindows7 + 1; }

/* Runs visit with every name a search finds ("." and ".." left out); FALSE when it finds nothing. */
template <class Visit>
BOOL ForEachFound(const char *search, Visit visit)
{
    WIN32_FIND_DATAA found;
    HANDLE find = FindFirstFileA(search, &found);
    if (find == INVALID_HANDLE_VALUE)
        return FALSE;
    do {
        if (!IsDotEntry(found.cFileName))
            visit(found.cFileName);
    } while (FindNextFileA(find, &found));
    FindClose(find);
    return TRUE;
}

/* The path with its trailing backslashes dropped (a drive keeps its letter and colon). */
void WithoutTrailingBackslash(const char *path, char *out, size_t size)
{
    snprintf(out, size, "%s", path);
    size_t length = strlen(out);
    while (length > 0 && out[length - 1] == '\\')
        out[--length] = 0;
}

/* Whether folder is the created folder or lies below it, compared by whole path components and
 * without regard to letter case. */
bool IsCreatedFolder(const char *folder, const char *created)
{
    size_t length = strlen(created);
    if (length == 0)
        return false;
    return EqualNoCase(folder, created) ||
           (strlen(folder) > length && folder[length] == '\\' && StartsWithNoCase(folder, created));
}

/* installPath and each of its ancestors that the installation created, shallowest pushed first so
 * that the deepest comes first. */
void AddCreatedFolders(const UninstallContext *context, StringNode **restart)
{
    char created[kPathSize];
    WithoutTrailingBackslash(context->createdPath, created, sizeof created);
    const char *path = context->installPath;
    for (const char *p = path; *p != 0; p++) {
        if (IsDBCSLeadByte((BYTE)*p) && p[1] != 0) {
            p++;
            continue;
        }
        if (*p != '\\')
            continue;
        char ancestor[kPathSize];
        snprintf(ancestor, sizeof ancestor, "%.*s", (int)(p - path), path);
        if (IsCreatedFolder(ancestor, created))
            PushString(restart, ancestor);
    }
    char folder[kPathSize];
    WithoutTrailingBackslash(path, folder, sizeof folder);
    if (IsCreatedFolder(folder, created))
        PushString(restart, folder);
}

/* The file names of the installation folder, unless the product key named them: what the search
 * finds, the catalogs (unless -prefix_only) and Setup.exe, and then the uninstaller's own file. */
void CollectInstallFiles(UninstallContext *context, const char *search)
{
    if (!context->filesFromRegistry &&
        ForEachFound(search, [&](const char *name) { PushString(&context->installFiles, name); })) {
        char path[kPathSize];
        if (!context->prefixOnly && JoinPath(path, sizeof path, context->installPath, kCatalogPattern))
            ForEachFound(path, [&](const char *name) { PushString(&context->installFiles, name); });
        WIN32_FIND_DATAA found;
        HANDLE find = JoinPath(path, sizeof path, context->installPath, kSetupProgram)
                          ? FindFirstFileA(path, &found)
                          : INVALID_HANDLE_VALUE;
        if (find != INVALID_HANDLE_VALUE) {
            PushString(&context->installFiles, found.cFileName);
            FindClose(find);
        }
    }
    if (!context->prefixOnly)
        PushString(&context->installFiles, context->descriptor->uninstallerFileName);
}

/* The lines of the [rename] section with two more: the file takes the junk name, then the junk
 * name is deleted. FALSE when the section does not fit or cannot be written. */
BOOL AddWininitLines(const char *windowsDir, const char *shortPath, int number)
{
    char profile[kPathSize], junk[32], lines[2 * kPathSize];
    if (!JoinPath(profile, sizeof profile, windowsDir, kWininitFile))
        return FALSE;
    snprintf(junk, sizeof junk, "C:\\JUNKXXXX%d.TMP", number);
    int added = snprintf(lines, sizeof lines, "%s=%s%cNUL=%s%c", junk, shortPath, 0, junk, 0);
    char *section = static_cast<char *>(LocalAlloc(LPTR, kSectionSize));
    if (section == nullptr || added < 0 || (size_t)added >= sizeof lines) {
        if (section != nullptr)
            LocalFree(section);
        return FALSE;
    }
    DWORD length = GetPrivateProfileSectionA(kRenameSection, section, kSectionSize, profile);
    BOOL written = FALSE;
    if (length + 2 < kSectionSize && length + (DWORD)added + 1 < kSectionSize) {
        memcpy(section + length, lines, (size_t)added);
        section[length + added] = 0;
        written = WritePrivateProfileSectionA(kRenameSection, section, profile);
    }
    LocalFree(section);
    return written;
}

/* One path on Windows 9x, by its short form: a folder through a RunOnce COMMAND.COM line, a file
 * through wininit.ini. A path that no longer exists, or whose short form a command line would
 * read as command syntax, is not scheduled. */
BOOL ScheduleOn9x(const char *path, int number, const char *windowsDir)
{
    char shortPath[kPathSize];
    DWORD length = GetShortPathNameA(path, shortPath, sizeof shortPath);
    DWORD attributes = GetFileAttributesA(path);
    if (length == 0 || length >= sizeof shortPath || attributes == INVALID_FILE_ATTRIBUTES ||
        strpbrk(shortPath, kCommandSyntax) != nullptr)
        return FALSE;
    if (!(attributes & FILE_ATTRIBUTE_DIRECTORY))
        return AddWininitLines(windowsDir, shortPath, number);
    char name[32], command[2 * kPathSize];
    snprintf(name, sizeof name, "REVDIR%d", number);
    int written = snprintf(command, sizeof command, "%s\\COMMAND.COM /C RMDIR %s", windowsDir, shortPath);
    return written >= 0 && (size_t)written < sizeof command && WriteStringValue(kRunOnceKey, name, command);
}

}  // namespace

void BuildPrefixPattern(const char *prefix, BOOL usePrefix, char *pattern)
{
    int length = snprintf(pattern, kPathSize, "%s%s", usePrefix ? prefix : "", kAllPattern);
    if (length < 0 || (size_t)length >= kPathSize)
        pattern[0] = 0;
}

BOOL DeleteDirectoryFiles(const char *folder)
{
    DWORD attributes = GetFileAttributesA(folder);
    char search[kPathSize];
    if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_DIRECTORY) ||
        !JoinPath(search, sizeof search, folder, kAllPattern))
        return FALSE;
    BOOL failed = FALSE;
    ForEachFound(search, [&](const char *name) {
        char path[kPathSize];
        if (!JoinPath(path, sizeof path, folder, name) || !ForceDeleteFile(path))
            failed = TRUE;
    });
    return !failed && RemoveDirectoryA(folder);
}

BOOL DeleteFileAtReboot(const char *path, OsCode)
{
    SetFileAttributesA(path, FILE_ATTRIBUTE_NORMAL);
    return MoveFileExA(path, nullptr, MOVEFILE_DELAY_UNTIL_REBOOT);
}

/* Entries are numbered 0, 1, ... in list order (the junk names and REVDIR values). */
void ScheduleDeleteAtReboot(const StringNode *paths, OsCode osCode)
{
    char windowsDir[kPathSize];
    UINT length = GetWindowsDirectoryA(windowsDir, sizeof windowsDir);
    if (length == 0 || length >= sizeof windowsDir)
        windowsDir[0] = 0;
    int number = 0;
    for (const StringNode *path = paths; path != nullptr; path = path->next, number++) {
        if (osCode >= kOsWindows2000)
            DeleteFileAtReboot(path->text, osCode);
        else if (windowsDir[0] != 0)
            ScheduleOn9x(path->text, number, windowsDir);
    }
}

void RemoveInstallFolder(UninstallContext *context)
{
    char pattern[kPathSize], search[kPathSize];
    if (context->prefixOnly)
        BuildPrefixPattern(context->descriptor->filePrefix, TRUE, pattern);
    else
        snprintf(pattern, sizeof pattern, "%s", kInfPattern);
    StringNode *restart = nullptr;
    if (context->hasCreatedPath)
        AddCreatedFolders(context, &restart);
    if (!JoinPath(search, sizeof search, context->installPath, pattern))
        search[0] = 0;
    CollectInstallFiles(context, search);
    for (const StringNode *name = context->installFiles; name != nullptr; name = name->next) {
        char path[kPathSize];
        if (!JoinPath(path, sizeof path, context->installPath, name->text))
            continue;
        if (EqualNoCase(path, context->modulePath))
            PushString(&restart, path);
        else if (!ForceDeleteFile(path) && strcmp(name->text, context->descriptor->uninstallerFileName) == 0)
            PushString(&restart, path);
    }
    ScheduleDeleteAtReboot(restart, context->osCode);
    char subfolder[kPathSize];
    if (JoinPath(subfolder, sizeof subfolder, context->installPath,
                 HasAmd64Folder(context->osCode) ? kAmd64Folder : kI386Folder)) {
        if (context->prefixOnly || context->filesFromRegistry)
            RemoveDirectoryA(subfolder);
        else
            DeleteDirectoryFiles(subfolder);
    }
    FreeStringList(restart);
}
