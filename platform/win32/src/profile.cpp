/*
 * Profile (.ini) files of the model's file system, read as the profile routines document: a file
 * name without a folder is in the Windows folder; a file that begins with FF FE is UTF-16LE, any
 * other is in the machine's ANSI code page; "[section]" lines open sections and "key=value" lines
 * fill them, names compared in any letter case, blanks around names and values dropped, and
 * quotes around a whole value taken off; lines that begin with ';' are comments.
 */
#include "w32internal.h"

#include <algorithm>

namespace w32 {

namespace {

struct ProfileEntry {
    std::u16string key;
    std::u16string value;
};

struct ProfileSection {
    std::u16string name;
    std::vector<ProfileEntry> entries;
};

bool IsBlank(char16_t c) { return c == u' ' || c == u'\t'; }

std::u16string Trim(const std::u16string &text)
{
    size_t first = 0, last = text.size();
    while (first < last && IsBlank(text[first]))
        first++;
    while (last > first && IsBlank(text[last - 1]))
        last--;
    return text.substr(first, last - first);
}

std::u16string Unquote(const std::u16string &value)
{
    if (value.size() >= 2 && (value[0] == u'"' || value[0] == u'\'') && value.back() == value[0])
        return value.substr(1, value.size() - 2);
    return value;
}

/* The profile file's path: a bare name is in the Windows folder. */
std::u16string ProfilePath(const std::u16string &fileName)
{
    if (fileName.find(u'\\') != std::u16string::npos || fileName.find(u'/') != std::u16string::npos)
        return fileName;
    return FromUtf8(Machine().windowsDir) + u"\\" + fileName;
}

/* The sections of a profile file; false when there is no such file. */
bool ReadProfile(const std::u16string &fileName, std::vector<ProfileSection> *sections)
{
    fs::Entry *e = fs::Find(ProfilePath(fileName));
    if (e == nullptr || e->folder)
        return false;
    const std::string &bytes = e->content;
    std::u16string text;
    if (bytes.size() >= 2 && (uint8_t)bytes[0] == 0xFF && (uint8_t)bytes[1] == 0xFE) {
        for (size_t i = 2; i + 1 < bytes.size(); i += 2)
            text += (char16_t)((uint8_t)bytes[i] | (uint8_t)bytes[i + 1] << 8);
    } else {
        text = Decode(bytes, CP_ACP);
    }
    sections->clear();
    size_t pos = 0;
    while (pos <= text.size()) {
        size_t end = text.find_first_of(u"\r\n", pos);
        std::u16string line = Trim(text.substr(pos, end == std::u16string::npos ? std::u16string::npos : end - pos));
        pos = end == std::u16string::npos ? text.size() + 1 : end + 1;
        if (line.empty() || line[0] == u';')
            continue;
        if (line[0] == u'[') {
            size_t close = line.find(u']');
            sections->push_back(ProfileSection{Trim(line.substr(1, close == std::u16string::npos ? std::u16string::npos
                                                                                                : close - 1)),
                                               {}});
            continue;
        }
        size_t equals = line.find(u'=');
        if (sections->empty() || equals == std::u16string::npos)
            continue;
        sections->back().entries.push_back(
            ProfileEntry{Trim(line.substr(0, equals)), Unquote(Trim(line.substr(equals + 1)))});
    }
    return true;
}

const ProfileSection *FindSection(const std::vector<ProfileSection> &sections, const std::u16string &name)
{
    for (const ProfileSection &s : sections)
        if (UpperAscii16(s.name) == UpperAscii16(name))
            return &s;
    return nullptr;
}

/* One string, cut to size - 1 characters. */
DWORD CopyString(const std::u16string &text, LPWSTR out, DWORD size)
{
    DWORD n = std::min((DWORD)text.size(), size - 1);
    std::copy(text.begin(), text.begin() + n, out);
    out[n] = 0;
    return n;
}

/* Names one after another, each terminated, and one more terminator; when they do not fit, the
 * last is cut and followed by two terminators (the result is then size - 2). */
DWORD CopyNames(const std::vector<std::u16string> &names, LPWSTR out, DWORD size)
{
    if (size < 2) {
        out[0] = 0;
        return 0;
    }
    DWORD used = 0;
    for (const std::u16string &name : names) {
        if (used + name.size() + 2 > size) {
            DWORD n = used <= size - 2 ? size - 2 - (DWORD)used : 0;
            std::copy(name.begin(), name.begin() + n, out + used);
            out[size - 2] = 0;
            out[size - 1] = 0;
            return size - 2;
        }
        std::copy(name.begin(), name.end(), out + used);
        used += (DWORD)name.size();
        out[used++] = 0;
    }
    out[used] = 0;
    if (used == 0)
        out[1] = 0;
    return used;
}

}  // namespace

}  // namespace w32

using namespace w32;

extern "C" {

/* A key's value, or the default (its trailing blanks dropped) when the file, section or key is
 * missing (ERROR_FILE_NOT_FOUND). No section: the names of all sections; no key: the section's
 * keys. The result is the number of characters copied, without the terminator. */
DWORD WINAPI GetPrivateProfileStringW(LPCWSTR lpAppName, LPCWSTR lpKeyName, LPCWSTR lpDefault,
                                      LPWSTR lpReturnedString, DWORD nSize, LPCWSTR lpFileName)
{
    std::u16string file = FromWideZ(lpFileName);
    std::string detail = "[" + Utf8(FromWideZ(lpAppName)) + "] " + Utf8(FromWideZ(lpKeyName)) + " in " + Utf8(file);
    if (lpReturnedString == nullptr || nSize == 0) {
        LogCall("GetPrivateProfileStringW", detail + " -> 0");
        return 0;
    }
    std::vector<ProfileSection> sections;
    bool haveFile = lpFileName != nullptr && ReadProfile(file, &sections);
    const ProfileSection *section = haveFile && lpAppName != nullptr ? FindSection(sections, FromWideZ(lpAppName)) : nullptr;
    DWORD result = 0;
    bool found = false;
    if (haveFile && lpAppName == nullptr) {
        std::vector<std::u16string> names;
        for (const ProfileSection &s : sections)
            names.push_back(s.name);
        return CopyNames(names, lpReturnedString, nSize);
    }
    if (section != nullptr && lpKeyName == nullptr) {
        std::vector<std::u16string> names;
        for (const ProfileEntry &e : section->entries)
            names.push_back(e.key);
        return CopyNames(names, lpReturnedString, nSize);
    }
    if (section != nullptr) {
        std::u16string key = UpperAscii16(FromWideZ(lpKeyName));
        for (const ProfileEntry &e : section->entries) {
            if (UpperAscii16(e.key) == key) {
                result = CopyString(e.value, lpReturnedString, nSize);
                found = true;
                break;
            }
        }
    }
    if (!found) {
        std::u16string fallback = FromWideZ(lpDefault);
        while (!fallback.empty() && fallback.back() == u' ')
            fallback.pop_back();
        result = CopyString(fallback, lpReturnedString, nSize);
        SetLastError(ERROR_FILE_NOT_FOUND);
    } else {
        SetLastError(ERROR_SUCCESS);
    }
    LogCall("GetPrivateProfileStringW", detail + " -> \"" + Utf8(std::u16string(lpReturnedString, lpReturnedString + result)) + "\"");
    return result;
}

}  // extern "C"
