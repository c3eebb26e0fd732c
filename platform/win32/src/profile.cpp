/*
 * Profile (.ini) files on the model's file system: lines of text, "[section]" headers and the
 * "key=value" lines below them (section and key names compared without regard to letter case,
 * lines beginning with ';' are comments, other lines kept as they are). A file name without a
 * folder lives in the Windows folder. The A routines read and write the file as ANSI text; the W
 * reader also takes a file that begins with FF FE as UTF-16LE, drops the blanks around a value and
 * the quotes around a whole one. The section routines read and replace a whole section, so a
 * section may hold one key several times; the string routines read and change its first line.
 */
#include "w32internal.h"

#include <algorithm>
#include <cstring>

namespace w32 {

namespace {

struct ProfileSection {
    std::string name;                 // as written in its header
    std::vector<std::string> lines;   // every line below the header, as written
};

struct ProfileFile {
    std::vector<std::string> preamble;   // lines before the first header
    std::vector<ProfileSection> sections;
};

std::string Trim(const std::string &text)
{
    size_t first = text.find_first_not_of(" \t");
    if (first == std::string::npos)
        return std::string();
    size_t last = text.find_last_not_of(" \t");
    return text.substr(first, last - first + 1);
}

bool SameName(const std::string &a, const std::string &b) { return UpperAscii(Trim(a)) == UpperAscii(Trim(b)); }

std::u16string ProfilePath(LPCSTR fileName)
{
    std::u16string name = FromAnsiZ(fileName);
    if (name.find(u'\\') == std::u16string::npos)
        name = FromUtf8(Machine().windowsDir) + u"\\" + name;
    return fs::Normalize(name);
}

ProfileFile ParseProfile(const std::string &content)
{
    ProfileFile file;
    size_t start = 0;
    while (start < content.size()) {
        size_t end = content.find('\n', start);
        std::string line = content.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        start = end == std::string::npos ? content.size() : end + 1;
        std::string trimmed = Trim(line);
        if (!trimmed.empty() && trimmed[0] == '[' && trimmed.find(']') != std::string::npos) {
            file.sections.push_back(ProfileSection{trimmed.substr(1, trimmed.find(']') - 1), {}});
            continue;
        }
        if (file.sections.empty())
            file.preamble.push_back(line);
        else
            file.sections.back().lines.push_back(line);
    }
    return file;
}

std::string WriteProfile(const ProfileFile &file)
{
    std::string out;
    for (const std::string &line : file.preamble)
        out += line + "\r\n";
    for (const ProfileSection &section : file.sections) {
        out += "[" + section.name + "]\r\n";
        for (const std::string &line : section.lines)
            out += line + "\r\n";
    }
    return out;
}

/* The file's sections; an empty file when it does not exist. */
bool ReadProfile(const std::u16string &path, ProfileFile *file)
{
    fs::Entry *e = path.empty() ? nullptr : fs::Find(path);
    if (e != nullptr && e->folder)
        return false;
    *file = e != nullptr ? ParseProfile(e->content) : ProfileFile();
    return true;
}

/* Writes the file (creating it); false when its folder does not exist or it is read-only. */
bool StoreProfile(const std::u16string &path, const ProfileFile &file)
{
    fs::Entry *e = fs::Find(path);
    if (e != nullptr && (e->attributes & FILE_ATTRIBUTE_READONLY)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return false;
    }
    if (!fs::CreateFileEntry(path, WriteProfile(file), e != nullptr ? e->attributes : FILE_ATTRIBUTE_ARCHIVE)) {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return false;
    }
    return true;
}

ProfileSection *FindSection(ProfileFile *file, const std::string &name)
{
    for (ProfileSection &s : file->sections)
        if (SameName(s.name, name))
            return &s;
    return nullptr;
}

/* The key of a "key=value" line; false for a line that has none (a comment, an empty line). */
bool LineKey(const std::string &line, std::string *key)
{
    std::string trimmed = Trim(line);
    size_t equals = trimmed.find('=');
    if (trimmed.empty() || trimmed[0] == ';' || equals == std::string::npos)
        return false;
    *key = Trim(trimmed.substr(0, equals));
    return true;
}

/* The file of a write (its path and what it holds now), and the section, added when missing
 * unless create is clear; false (ERROR_INVALID_PARAMETER) for a missing name or a folder. */
bool OpenForWrite(LPCSTR appName, LPCSTR fileName, bool create, std::u16string *path, ProfileFile *file,
                  ProfileSection **section)
{
    *path = fileName != nullptr ? ProfilePath(fileName) : std::u16string();
    if (appName == nullptr || path->empty() || !ReadProfile(*path, file)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    *section = FindSection(file, appName);
    if (*section == nullptr && create) {
        file->sections.push_back(ProfileSection{appName, {}});
        *section = &file->sections.back();
    }
    return true;
}

/* The file's text for the W reader, as UTF-8 so that the one line parser serves both forms: a
 * file that begins with FF FE is UTF-16LE, any other is in the machine's ANSI code page. */
bool ReadProfileText(const std::u16string &path, ProfileFile *file)
{
    fs::Entry *e = path.empty() ? nullptr : fs::Find(path);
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
    *file = ParseProfile(Utf8(text));
    return true;
}

/* A value as the readers return it: without the blanks around it and the quotes around it all. */
std::string ValueOf(const std::string &line)
{
    std::string value = Trim(line.substr(line.find('=') + 1));
    if (value.size() >= 2 && (value[0] == '"' || value[0] == '\'') && value.back() == value[0])
        return value.substr(1, value.size() - 2);
    return value;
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

/* The section's key lines, each with its terminator, then one more; comments and empty lines are
 * left out. A buffer too small gets what fits and the result nSize - 2. */
DWORD WINAPI GetPrivateProfileSectionA(LPCSTR lpAppName, LPSTR lpReturnedString, DWORD nSize, LPCSTR lpFileName)
{
    if (lpReturnedString == nullptr || nSize == 0)
        return 0;
    lpReturnedString[0] = 0;
    if (nSize >= 2)
        lpReturnedString[1] = 0;
    ProfileFile file;
    if (lpAppName == nullptr || lpFileName == nullptr || !ReadProfile(ProfilePath(lpFileName), &file))
        return 0;
    ProfileSection *section = FindSection(&file, lpAppName);
    if (section == nullptr)
        return 0;
    std::string out;
    for (const std::string &line : section->lines) {
        std::string key;
        if (LineKey(line, &key))
            out += Trim(line) + '\0';
    }
    if (out.size() + 1 <= nSize) {
        memcpy(lpReturnedString, out.data(), out.size());
        lpReturnedString[out.size()] = 0;
        return (DWORD)out.size();
    }
    if (nSize < 2)
        return 0;
    memcpy(lpReturnedString, out.data(), nSize - 2);
    lpReturnedString[nSize - 2] = 0;
    lpReturnedString[nSize - 1] = 0;
    return nSize - 2;
}

/* Replaces every line of the section with the given "key=value" texts (each terminated, the list
 * ending with an empty one), creating the section and the file when missing; a null list deletes
 * the section. */
BOOL WINAPI WritePrivateProfileSectionA(LPCSTR lpAppName, LPCSTR lpString, LPCSTR lpFileName)
{
    std::u16string path;
    ProfileFile file;
    ProfileSection *section;
    if (!OpenForWrite(lpAppName, lpFileName, lpString != nullptr, &path, &file, &section))
        return FALSE;
    if (lpString == nullptr) {
        if (section == nullptr)
            return TRUE;
        file.sections.erase(file.sections.begin() + (section - file.sections.data()));
        return StoreProfile(path, file);
    }
    section->lines.clear();
    for (const char *p = lpString; *p != 0; p += strlen(p) + 1)
        section->lines.push_back(p);
    return StoreProfile(path, file);
}

/* Sets the first line of the key (adding it, the section and the file when missing); a null value
 * deletes that line, a null key the whole section. */
BOOL WINAPI WritePrivateProfileStringA(LPCSTR lpAppName, LPCSTR lpKeyName, LPCSTR lpString, LPCSTR lpFileName)
{
    if (lpKeyName == nullptr)
        return WritePrivateProfileSectionA(lpAppName, nullptr, lpFileName);
    std::u16string path;
    ProfileFile file;
    ProfileSection *section;
    if (!OpenForWrite(lpAppName, lpFileName, lpString != nullptr, &path, &file, &section))
        return FALSE;
    if (section == nullptr)
        return TRUE;
    auto line = std::find_if(section->lines.begin(), section->lines.end(), [&](const std::string &l) {
        std::string key;
        return LineKey(l, &key) && SameName(key, lpKeyName);
    });
    if (lpString == nullptr) {
        if (line != section->lines.end())
            section->lines.erase(line);
    } else if (line != section->lines.end()) {
        *line = std::string(lpKeyName) + "=" + lpString;
    } else {
        section->lines.push_back(std::string(lpKeyName) + "=" + lpString);
    }
    return StoreProfile(path, file);
}

/* A key's value, or the default (its trailing blanks dropped) when the file, section or key is
 * missing (ERROR_FILE_NOT_FOUND). No section: the names of all sections; no key: the section's
 * keys. The result is the number of characters copied, without the terminator. */
DWORD WINAPI GetPrivateProfileStringW(LPCWSTR lpAppName, LPCWSTR lpKeyName, LPCWSTR lpDefault,
                                      LPWSTR lpReturnedString, DWORD nSize, LPCWSTR lpFileName)
{
    std::u16string fileName = FromWideZ(lpFileName);
    std::string detail = "[" + Utf8(FromWideZ(lpAppName)) + "] " + Utf8(FromWideZ(lpKeyName)) + " in " + Utf8(fileName);
    if (lpReturnedString == nullptr || nSize == 0) {
        LogCall("GetPrivateProfileStringW", detail + " -> 0");
        return 0;
    }
    ProfileFile file;
    std::u16string path = fileName;
    if (lpFileName != nullptr && path.find(u'\\') == std::u16string::npos && path.find(u'/') == std::u16string::npos)
        path = FromUtf8(Machine().windowsDir) + u"\\" + path;
    bool haveFile = lpFileName != nullptr && ReadProfileText(path, &file);
    if (haveFile && lpAppName == nullptr) {
        std::vector<std::u16string> names;
        for (const ProfileSection &s : file.sections)
            names.push_back(FromUtf8(Trim(s.name)));
        return CopyNames(names, lpReturnedString, nSize);
    }
    ProfileSection *section = haveFile ? FindSection(&file, Utf8(FromWideZ(lpAppName))) : nullptr;
    if (section != nullptr && lpKeyName == nullptr) {
        std::vector<std::u16string> names;
        std::string key;
        for (const std::string &line : section->lines)
            if (LineKey(line, &key))
                names.push_back(FromUtf8(key));
        return CopyNames(names, lpReturnedString, nSize);
    }
    DWORD result = 0;
    bool found = false;
    if (section != nullptr) {
        const std::string wanted = Utf8(FromWideZ(lpKeyName));
        std::string key;
        for (const std::string &line : section->lines) {
            if (LineKey(line, &key) && SameName(key, wanted)) {
                result = CopyString(FromUtf8(ValueOf(line)), lpReturnedString, nSize);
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
