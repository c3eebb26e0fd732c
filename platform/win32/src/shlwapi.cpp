/*
 * The path routines of SHLWAPI, on buffers of MAX_PATH characters as documented: the root of a
 * path ("C:\", or "\") is kept, a backslash joins two parts, "." and ".." parts are resolved, and
 * a result that does not fit MAX_PATH fails and leaves the buffer as it was.
 */
#include "w32internal.h"

#include <shlwapi.h>

#include <algorithm>

namespace w32 {

namespace {

/* How many characters of the path are its root. */
size_t RootLength(const std::u16string &path)
{
    if (path.size() >= 3 && path[1] == u':' && path[2] == u'\\')
        return 3;
    if (path.size() >= 2 && path[1] == u':')
        return 2;
    if (!path.empty() && path[0] == u'\\')
        return 1;
    return 0;
}

/* Drops "." parts and resolves ".." parts below the root. */
std::u16string Canonical(const std::u16string &path)
{
    size_t root = RootLength(path);
    std::vector<std::u16string> parts;
    size_t pos = root;
    while (pos <= path.size()) {
        size_t slash = path.find(u'\\', pos);
        std::u16string part = path.substr(pos, slash == std::u16string::npos ? std::u16string::npos : slash - pos);
        pos = slash == std::u16string::npos ? path.size() + 1 : slash + 1;
        if (part == u".")
            continue;
        if (part == u"..") {
            if (!parts.empty())
                parts.pop_back();
            continue;
        }
        if (!part.empty() || pos > path.size())
            parts.push_back(part);
    }
    std::u16string out = path.substr(0, root);
    for (size_t i = 0; i < parts.size(); i++) {
        if (i > 0)
            out += u'\\';
        out += parts[i];
    }
    return out;
}

}  // namespace

}  // namespace w32

using namespace w32;

extern "C" {

/* Takes off the last part and the backslash before it (a root's backslash stays); TRUE when
 * something was taken off. */
BOOL WINAPI PathRemoveFileSpecW(LPWSTR pszPath)
{
    if (pszPath == nullptr)
        return FALSE;
    std::u16string path = FromWideZ(pszPath);
    size_t root = RootLength(path);
    size_t slash = path.rfind(u'\\');
    size_t cut = slash == std::u16string::npos || slash < root ? root : slash;
    BOOL changed = cut < path.size() ? TRUE : FALSE;
    pszPath[std::min(cut, path.size())] = 0;
    LogCall("PathRemoveFileSpecW", Utf8(path) + " -> " + Utf8(path.substr(0, cut)));
    return changed;
}

/* pszPath, a backslash and pszMore (its own leading backslashes dropped), canonicalised. */
BOOL WINAPI PathAppendW(LPWSTR pszPath, LPCWSTR pszMore)
{
    if (pszPath == nullptr || pszMore == nullptr)
        return FALSE;
    std::u16string path = FromWideZ(pszPath), more = FromWideZ(pszMore);
    more.erase(0, std::min(more.find_first_not_of(u'\\'), more.size()));
    std::u16string joined = path;
    if (!joined.empty() && joined.back() != u'\\' && !more.empty())
        joined += u'\\';
    joined = Canonical(joined + more);
    bool fits = joined.size() < MAX_PATH;
    LogCall("PathAppendW", Utf8(path) + " + " + Utf8(more) + " -> " + (fits ? Utf8(joined) : "too long"));
    if (!fits)
        return FALSE;
    CopyOutWide(joined, pszPath, MAX_PATH);
    return TRUE;
}

}  // extern "C"
