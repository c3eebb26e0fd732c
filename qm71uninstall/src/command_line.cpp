/* Parsing of the command line into the context's switch flags, and the system names of the
 * -ensure_win switch. */
#include "uninstall.h"

#include <string.h>

namespace {

constexpr char kEnsureWinPrefix[] = "-ensure_";

}  // namespace

/* When text begins with a name of OsNameTable (the first that matches), returns the position after
 * it and sets *accepted to whether that name accepts osCode; otherwise returns text, *accepted 0. */
const char *MatchOsName(const char *text, OsCode osCode, int *accepted)
{
    *accepted = 0;
    for (const OsNameEntry &entry : OsNameTable) {
        if (StartsWithNoCase(text, entry.name)) {
            *accepted = osCode >= entry.first && osCode <= entry.last;
            return text + strlen(entry.name);
        }
    }
    return text;
}

/* Sets a flag for every switch at a '-' of text (text between switches is skipped) and returns 0,
 * kExitBadSwitch for a '-' that starts no switch, or kExitOsMismatch for an -ensure_win name that
 * is unknown or does not accept the context's OS code. Flags are only ever set, so a second parse
 * adds to the first. After a whole parse, -show_error without -quiet is cleared. */
int ParseSwitches(const char *text, UninstallContext *context)
{
    for (const char *p = strchr(text, '-'); p != nullptr; p = strchr(p, '-')) {
        const SwitchEntry *hit = nullptr;
        for (const SwitchEntry &entry : SwitchTable) {
            if (StartsWithNoCase(p, entry.text)) {
                hit = &entry;
                break;
            }
        }
        if (hit == nullptr)
            return kExitBadSwitch;
        if (hit->flag != nullptr) {
            context->*(hit->flag) = 1;
            p += strlen(hit->text);
            continue;
        }
        const char *name = p + strlen(kEnsureWinPrefix);
        int accepted = 0;
        const char *after = MatchOsName(name, context->osCode, &accepted);
        if (after == name || !accepted)
            return kExitOsMismatch;
        p = after;
    }
    if (context->showError && !context->quiet)
        context->showError = 0;
    return 0;
}
