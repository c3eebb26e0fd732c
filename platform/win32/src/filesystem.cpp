/*
 * The model's file system: one drive C:, folders and files with their attributes and content,
 * names compared without regard to (ASCII) letter case and kept as created. A clean machine gets
 * its profile's folders and system files; the launcher puts each program's own file in place.
 */
#include "w32internal.h"

#include <algorithm>

#include <stdexcept>

namespace w32 {

namespace fs {

namespace {

struct FileSystem {
    std::map<std::u16string, Entry> entries;   // by upper-case normalised path
    FileSystem()
    {
        Entry root;
        root.name = u"C:";
        root.folder = true;
        root.attributes = FILE_ATTRIBUTE_DIRECTORY;
        entries[u"C:"] = root;
    }
};

FileSystem &Fs() { return BootState<FileSystem>(); }

std::u16string Key(const std::u16string &normalized) { return UpperAscii16(normalized); }

std::u16string ParentOf(const std::u16string &normalized)
{
    size_t slash = normalized.rfind(u'\\');
    return slash == std::u16string::npos ? std::u16string() : normalized.substr(0, slash);
}

std::u16string NameOf(const std::u16string &normalized)
{
    size_t slash = normalized.rfind(u'\\');
    return slash == std::u16string::npos ? normalized : normalized.substr(slash + 1);
}

bool AddEntry(const std::u16string &path, Entry entry)
{
    std::u16string parent = ParentOf(path);
    Entry *folder = Find(parent);
    if (folder == nullptr || !folder->folder)
        return false;
    std::u16string key = Key(path);
    if (Fs().entries.count(key) == 0)
        folder->children.push_back(key);
    entry.name = NameOf(path);
    Fs().entries[key] = entry;
    return true;
}

}  // namespace

std::u16string Normalize(const std::u16string &path)
{
    if (path.size() < 2 || (path[0] != u'C' && path[0] != u'c') || path[1] != u':')
        return std::u16string();
    std::vector<std::u16string> parts;
    std::u16string part;
    for (size_t i = 2; i <= path.size(); i++) {
        char16_t c = i < path.size() ? path[i] : u'\\';
        if (c != u'\\' && c != u'/') {
            part += c;
            continue;
        }
        if (part == u"..") {
            if (!parts.empty())
                parts.pop_back();
        } else if (!part.empty() && part != u".") {
            parts.push_back(part);
        }
        part.clear();
    }
    std::u16string out = u"C:";
    for (const std::u16string &p : parts)
        out += u"\\" + p;
    return out;
}

Entry *Find(const std::u16string &path)
{
    std::u16string normalized = Normalize(path);
    if (normalized.empty())
        return nullptr;
    auto it = Fs().entries.find(Key(normalized));
    return it == Fs().entries.end() ? nullptr : &it->second;
}

bool CreateFolder(const std::u16string &path)
{
    std::u16string normalized = Normalize(path);
    if (normalized.empty())
        return false;
    if (Entry *e = Find(normalized))
        return e->folder;
    if (!CreateFolder(ParentOf(normalized)))
        return false;
    Entry folder;
    folder.folder = true;
    folder.attributes = FILE_ATTRIBUTE_DIRECTORY;
    return AddEntry(normalized, folder);
}

bool CreateFileEntry(const std::u16string &path, const std::string &content, DWORD attributes)
{
    std::u16string normalized = Normalize(path);
    if (normalized.empty() || normalized == u"C:")
        return false;
    if (Entry *e = Find(normalized))
        if (e->folder)
            return false;
    Entry file;
    file.content = content;
    file.attributes = attributes & ~(DWORD)FILE_ATTRIBUTE_DIRECTORY;
    return AddEntry(normalized, file);
}

bool Remove(const std::u16string &path)
{
    std::u16string normalized = Normalize(path);
    Entry *e = Find(normalized);
    if (e == nullptr || normalized == u"C:" || (e->folder && !e->children.empty()))
        return false;
    std::u16string key = Key(normalized);
    Entry *parent = Find(ParentOf(normalized));
    auto &siblings = parent->children;
    siblings.erase(std::remove(siblings.begin(), siblings.end(), key), siblings.end());
    Fs().entries.erase(key);
    return true;
}

}  // namespace fs

void AddFolder(const std::string &path)
{
    if (!fs::CreateFolder(FromUtf8(path)))
        throw std::invalid_argument("cannot create the folder " + path);
}

void AddFile(const std::string &path, const std::string &content, DWORD attributes)
{
    std::u16string wide = FromUtf8(path);
    std::u16string normalized = fs::Normalize(wide);
    if (normalized.empty() || !fs::CreateFolder(normalized.substr(0, normalized.rfind(u'\\'))) ||
        !fs::CreateFileEntry(normalized, content, attributes))
        throw std::invalid_argument("cannot create the file " + path);
}

bool FileExists(const std::string &path) { return fs::Find(FromUtf8(path)) != nullptr; }

std::optional<DWORD> FileAttributes(const std::string &path)
{
    fs::Entry *e = fs::Find(FromUtf8(path));
    if (e == nullptr)
        return std::nullopt;
    return e->attributes;
}

std::vector<std::string> ListFolder(const std::string &path)
{
    std::vector<std::string> out;
    fs::Entry *e = fs::Find(FromUtf8(path));
    if (e == nullptr || !e->folder)
        return out;
    for (const std::u16string &key : e->children)
        out.push_back(Utf8(fs::Find(key)->name));
    return out;
}

}  // namespace w32

using namespace w32;

namespace {

/* The attributes of a file or folder; a missing one gives ERROR_FILE_NOT_FOUND when its folder
 * exists, ERROR_PATH_NOT_FOUND when it does not. */
DWORD AttributesOf(const std::u16string &path)
{
    std::u16string normalized = fs::Normalize(path);
    fs::Entry *e = normalized.empty() ? nullptr : fs::Find(normalized);
    if (e == nullptr) {
        fs::Entry *folder = normalized.empty() ? nullptr : fs::Find(normalized.substr(0, normalized.rfind(u'\\')));
        SetLastError(folder != nullptr && folder->folder ? ERROR_FILE_NOT_FOUND : ERROR_PATH_NOT_FOUND);
        return INVALID_FILE_ATTRIBUTES;
    }
    return e->attributes == 0 ? FILE_ATTRIBUTE_NORMAL : e->attributes;
}

/* FILE_ATTRIBUTE_NORMAL clears the others; a folder keeps FILE_ATTRIBUTE_DIRECTORY. */
BOOL SetAttributesOf(const std::u16string &path, DWORD attributes)
{
    if (AttributesOf(path) == INVALID_FILE_ATTRIBUTES)
        return FALSE;
    fs::Entry *e = fs::Find(path);
    DWORD kept = attributes == FILE_ATTRIBUTE_NORMAL ? 0 : attributes & ~(DWORD)FILE_ATTRIBUTE_NORMAL;
    e->attributes = (kept & ~(DWORD)FILE_ATTRIBUTE_DIRECTORY) | (e->folder ? FILE_ATTRIBUTE_DIRECTORY : 0);
    return TRUE;
}

}  // namespace

extern "C" {

DWORD WINAPI GetFileAttributesA(LPCSTR lpFileName) { return AttributesOf(FromAnsiZ(lpFileName)); }
DWORD WINAPI GetFileAttributesW(LPCWSTR lpFileName) { return AttributesOf(FromWideZ(lpFileName)); }
BOOL WINAPI SetFileAttributesA(LPCSTR lpFileName, DWORD dwFileAttributes)
{
    return SetAttributesOf(FromAnsiZ(lpFileName), dwFileAttributes);
}
BOOL WINAPI SetFileAttributesW(LPCWSTR lpFileName, DWORD dwFileAttributes)
{
    return SetAttributesOf(FromWideZ(lpFileName), dwFileAttributes);
}

}  // extern "C"
