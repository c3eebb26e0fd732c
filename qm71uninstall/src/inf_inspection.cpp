/* Which INF files of the Windows INF folder belong to the product: those whose [Strings] line
 * "ORVAOptions" declares them uninstallable on this Windows and one of whose models lines names a
 * matching hardware id. Every INF is opened (INF_STYLE_WIN4) and closed by the routine that reads
 * it. */
#include "uninstall.h"

#include <string.h>

namespace {

constexpr char kOptionsSection[] = "Strings";
constexpr char kOptionsKey[] = "ORVAOptions";
constexpr char kUninstallable[] = "uninstallable";
constexpr char kNotInstallOn[] = "notinstallon";   // followed by an OsNameTable name
constexpr char kNotInstallOnWin[] = "notinstallonwin";
constexpr char kManufacturerSection[] = "Manufacturer";
constexpr DWORD kOptionsSize = 1024;
constexpr DWORD kModelsSectionSize = 260;
constexpr DWORD kModelIdSize = 1024;
constexpr DWORD kModelsSectionField = 1;
constexpr DWORD kFirstHardwareIdField = 2;

HINF OpenInf(const char *infPath) { return SetupOpenInfFileA(infPath, nullptr, INF_STYLE_WIN4, nullptr); }

/* Calls visit with each line of the section until it returns FALSE; FALSE when none did. */
template <class Visit>
BOOL AnyLine(HINF inf, const char *section, Visit visit)
{
    INFCONTEXT line;
    for (BOOL more = SetupFindFirstLineA(inf, section, nullptr, &line); more; more = SetupFindNextLine(&line, &line))
        if (visit(&line))
            return TRUE;
    return FALSE;
}

}  // namespace

BOOL ScanInfDirectory(const char *infFolder, const StringNode *vidPids, const StringNode *enumeratorNames,
                      OsCode osCode, StringNode **files, BOOL skipValidation)
{
    char search[kPathSize];
    if (!JoinPath(search, sizeof search, infFolder, "*.inf"))
        return FALSE;
    WIN32_FIND_DATAA found;
    HANDLE find = FindFirstFileA(search, &found);
    if (find == INVALID_HANDLE_VALUE)
        return FALSE;
    BOOL taken = FALSE;
    do {
        char path[kPathSize], pnf[kPathSize];
        if (!JoinPath(path, sizeof path, infFolder, found.cFileName) ||
            !IsUninstallableInf(path, osCode, skipValidation) || !InfModelsMatch(path, vidPids, enumeratorNames))
            continue;
        PushString(files, path);
        if (PnfCompanion(pnf, sizeof pnf, path))
            PushString(files, pnf);
        taken = TRUE;
    } while (FindNextFileA(find, &found));
    FindClose(find);
    return taken;
}

/* "uninstallable" in the options, and no "notinstallonwin..." naming this Windows. */
BOOL IsUninstallableInf(const char *infPath, OsCode osCode, BOOL skipValidation)
{
    if (skipValidation)
        return TRUE;
    HINF inf = OpenInf(infPath);
    if (inf == INVALID_HANDLE_VALUE)
        return FALSE;
    char options[kOptionsSize];
    INFCONTEXT line;
    BOOL read = SetupFindFirstLineA(inf, kOptionsSection, kOptionsKey, &line) &&
                GetInfStringField(&line, 1, options, sizeof options, nullptr);
    SetupCloseInfFile(inf);
    if (!read)
        return FALSE;
    LowerText(options);
    if (!ContainsText(options, kUninstallable))
        return FALSE;
    for (const char *p = strstr(options, kNotInstallOnWin); p != nullptr; p = strstr(p, kNotInstallOnWin)) {
        const char *name = p + strlen(kNotInstallOn);
        int accepted = 0;
        const char *after = MatchOsName(name, osCode, &accepted);
        if (accepted)
            return FALSE;
        p = after != name ? after : name;
    }
    return TRUE;
}

/* Field 1 of each [Manufacturer] line: the models section without its platform decorations. */
BOOL ListInfModelsSections(const char *infPath, StringNode **sections)
{
    HINF inf = OpenInf(infPath);
    if (inf == INVALID_HANDLE_VALUE)
        return FALSE;
    BOOL added = FALSE;
    AnyLine(inf, kManufacturerSection, [&](INFCONTEXT *line) {
        char name[kModelsSectionSize];
        if (GetInfStringField(line, kModelsSectionField, name, sizeof name, nullptr) && PushString(sections, name))
            added = TRUE;
        return FALSE;
    });
    SetupCloseInfFile(inf);
    return added;
}

/* Field 2 of a models line is its first hardware id. */
BOOL InfSectionHasMatchingId(const char *infPath, const char *section, const StringNode *vidPids,
                             const StringNode *enumeratorNames)
{
    HINF inf = OpenInf(infPath);
    if (inf == INVALID_HANDLE_VALUE)
        return FALSE;
    BOOL matched = AnyLine(inf, section, [&](INFCONTEXT *line) {
        char id[kModelIdSize];
        return GetInfStringField(line, kFirstHardwareIdField, id, sizeof id, nullptr) &&
               HardwareIdMatches(id, vidPids, enumeratorNames);
    });
    SetupCloseInfFile(inf);
    return matched;
}

BOOL InfModelsMatch(const char *infPath, const StringNode *vidPids, const StringNode *enumeratorNames)
{
    StringNode *sections = nullptr;
    ListInfModelsSections(infPath, &sections);
    BOOL matched = FALSE;
    for (StringNode *section = sections; section != nullptr && !matched; section = section->next)
        matched = InfSectionHasMatchingId(infPath, section->text, vidPids, enumeratorNames);
    FreeStringList(sections);
    return matched;
}
