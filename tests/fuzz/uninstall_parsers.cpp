/*
 * Fuzz target: arbitrary texts through the uninstaller's command-line parser, its system-name
 * match and its GUID-text parser. The first byte picks the OS code; the rest is the text (cut at
 * its first zero). The parsers must stay inside the text and keep their results consistent.
 */
#include "uninstall.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    OsCode osCode = data[0] % (kOsLaterNt + 1);
    std::string text(reinterpret_cast<const char *>(data + 1), size - 1);
    const char *p = text.c_str();   // up to its first zero

    UninstallContext context;
    memset(&context, 0, sizeof context);
    context.osCode = osCode;
    int result = ParseSwitches(p, &context);
    if (result != 0 && result != kExitBadSwitch && result != kExitOsMismatch)
        abort();
    if (result == 0 && context.showError && !context.quiet)
        abort();

    int accepted = -1;
    const char *after = MatchOsName(p, osCode, &accepted);
    if (after < p || after > p + strlen(p) || (after == p && accepted != 0))
        abort();

    GUID guid;
    bool parsed = ParseGuidString(&guid, p) != nullptr;
    if (parsed && !IsGuidStringSyntax(p))
        abort();
    if (parsed != (StringToGuid(p, &guid) != 0))
        abort();
    return 0;
}
