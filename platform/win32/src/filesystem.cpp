/*
 * The model's file system: one drive C:, folders and files with their attributes and content,
 * names compared without regard to (ASCII) letter case and kept as created, each with an 8.3
 * name (made when it is created, or chosen by a test). A clean machine gets its profile's folders
 * and system files; the launcher puts each program's own file in place, and the file of a running
 * program cannot be deleted. Deletion, wildcard search, short paths and renames (also delayed to
 * the next start: PendingFileRenameOperations on Windows NT) as documented.
 */
#include "w32internal.h"

#include <ntmodel/registry.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <stdexcept>

namespace w32 {

namespace fs {

namespace {

// Entry links run through keys instead of pointers: a folder's children list holds the keys of its
// entries in creation order, and each of those keys must be present in the entries map. AddEntry
// and Remove change both together; code that touched one alone would leave lookups such as
// ListFolder with a null entry. The running images are counted apart from the entries, so a path
// can be counted whether or not a file stands there.
struct FileSystem {
    std::map<std::u16string, Entry> entries;   // by upper-case normalised path
    std::map<std::u16string, int> runningImages;   // by upper-case normalised path
    // The root is put in directly because AddEntry needs an existing parent folder. The other
    // functions refuse to remove, move or overwrite it, so the upward walk in CreateFolder ends
    // here at the latest.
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

// Expects the output of Normalize: a raw "c:/temp" would give a key that no entry has.
std::u16string Key(const std::u16string &normalized) { return UpperAscii16(normalized); }

// "C:\Windows\Temp" gives "C:\Windows", and "C:" gives an empty text, which Find answers with
// null.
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

/* Characters an 8.3 name may hold besides letters and digits. */
bool ShortNameCharacter(char16_t c)
{
    return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z') || (c >= u'0' && c <= u'9') ||
           std::u16string(u"$%'-_@~`!(){}^#&").find(c) != std::u16string::npos;
}

/* A name that is an 8.3 name already (in any letter case) has no short name of its own. */
bool IsShortName(const std::u16string &name)
{
    // The split is at the first dot, so "a.b.c" leaves "b.c" as the extension and is refused for
    // the dot in it. "readme.txt" passes; "config.json" fails on four extension characters, and
    // "name." on its empty extension.
    size_t dot = name.find(u'.');
    std::u16string base = name.substr(0, dot);
    std::u16string ext = dot == std::u16string::npos ? std::u16string() : name.substr(dot + 1);
    if (base.empty() || base.size() > 8 || ext.size() > 3 || ext.find(u'.') != std::u16string::npos ||
        (dot != std::u16string::npos && ext.empty()))
        return false;
    for (char16_t c : base + ext)
        if (!ShortNameCharacter(c))
            return false;
    return true;
}

/* The short form of a long name in its folder: up to six characters of its base, "~" and the
 * first number no sibling has taken, and up to three of its extension, in upper case. */
std::u16string MakeShortName(const Entry &folder, const std::u16string &name)
{
    // Spaces and dots are dropped without counting towards the limit, and other characters an 8.3
    // name may not hold become "_": "a+b c" gives "A_BC".
    auto clean = [](const std::u16string &part, size_t limit) {
        std::u16string out;
        for (char16_t c : part) {
            if (out.size() == limit)
                break;
            if (c == u' ' || c == u'.')
                continue;
            out += ShortNameCharacter(c) ? c : u'_';
        }
        return UpperAscii16(out);
    };
    // Here the last dot splits the name: "archive.tar.gz" gives "ARCHIV~1.GZ". A leading dot
    // starts no extension, so ".profile" gives "PROFIL~1".
    size_t dot = name.rfind(u'.');
    std::u16string base = clean(dot == std::u16string::npos || dot == 0 ? name : name.substr(0, dot), 6);
    std::u16string ext = dot == std::u16string::npos || dot == 0 ? std::u16string() : clean(name.substr(dot + 1), 3);
    if (base.empty())
        base = u"_";
    // The number goes up until no sibling holds the candidate: beside a "Program Files" that has
    // PROGRA~1, a new "Program Data" gets PROGRA~2.
    for (int n = 1;; n++) {
        std::u16string candidate = base + u"~" + FromUtf8(std::to_string(n)) + (ext.empty() ? u"" : u"." + ext);
        bool taken = false;
        for (const std::u16string &key : folder.children) {
            // A sibling without a short name occupies its own name, so a file really called
            // "PROGRA~1" blocks that candidate too. The comparison is in upper case because such a
            // name is kept as created.
            const Entry &sibling = Fs().entries[key];
            std::u16string siblingShort = sibling.shortName.empty() ? sibling.name : sibling.shortName;
            taken = taken || UpperAscii16(siblingShort) == candidate;
        }
        if (!taken)
            return candidate;
    }
}

// Puts an entry in the map and in its folder's list. The path must be normalised; the parent must
// already exist and be a folder. The entry's name and short name are set here, whatever the caller
// put in them.
bool AddEntry(const std::u16string &path, Entry entry)
{
    std::u16string parent = ParentOf(path);
    Entry *folder = Find(parent);
    if (folder == nullptr || !folder->folder)
        return false;
    std::u16string key = Key(path);
    entry.name = NameOf(path);
    // Replacing an entry keeps its short name, so one chosen through SetShortName survives a
    // rewrite of the file. The key is already among the parent's children then, and adding it
    // again would list the file twice.
    auto existing = Fs().entries.find(key);
    if (existing != Fs().entries.end())
        entry.shortName = existing->second.shortName;
    else
        entry.shortName = IsShortName(entry.name) ? std::u16string() : MakeShortName(*folder, entry.name);
    if (existing == Fs().entries.end())
        folder->children.push_back(key);
    Fs().entries[key] = entry;
    return true;
}

}  // namespace

// Gives the one spelling the other functions work with: "C:" and components joined by single
// backslashes, without a trailing one. "c:/Windows//./System32/../Temp/" becomes
// "C:\Windows\Temp". A path that does not start with drive C: gives an empty text, which callers
// take as failure. The entry need not exist, and letter case is kept as written except where a
// short name is replaced.
std::u16string Normalize(const std::u16string &path)
{
    if (path.size() < 2 || (path[0] != u'C' && path[0] != u'c') || path[1] != u':')
        return std::u16string();
    std::vector<std::u16string> parts;
    std::u16string part;
    for (size_t i = 2; i <= path.size(); i++) {
        // One backslash is imagined past the end, so that the last component is stored by the same
        // branch as the others.
        char16_t c = i < path.size() ? path[i] : u'\\';
        if (c != u'\\' && c != u'/') {
            part += c;
            continue;
        }
        // ".." at the root is ignored, so "C:\..\x" is "C:\x".
        if (part == u"..") {
            if (!parts.empty())
                parts.pop_back();
        } else if (!part.empty() && part != u".") {
            parts.push_back(part);
        }
        part.clear();
    }
    /* A component that names an entry by its 8.3 name stands for the entry's own name. */
    std::u16string out = u"C:";
    for (const std::u16string &p : parts) {
        std::u16string name = p;
        // The path is resolved from the left, so each short name is looked up in the folder
        // already resolved before it: in "C:\PROGRA~1\COMMON~1" the second is sought among the
        // children of "C:\Program Files". An entry whose own name matches comes first, and a
        // component that matches nothing stays as it is, which lets paths of new files through.
        auto folder = Fs().entries.find(Key(out));
        if (folder != Fs().entries.end() && Fs().entries.count(Key(out + u"\\" + p)) == 0)
            for (const std::u16string &key : folder->second.children) {
                const Entry &child = Fs().entries[key];
                if (!child.shortName.empty() && UpperAscii16(child.shortName) == UpperAscii16(p))
                    name = child.name;
            }
        out += u"\\" + name;
    }
    return out;
}

// The pointer leads into the map itself, so changes through it are lasting. It survives the adding
// of other entries, as std::map does not move its elements, but not the removal of this one.
Entry *Find(const std::u16string &path)
{
    std::u16string normalized = Normalize(path);
    if (normalized.empty())
        return nullptr;
    auto it = Fs().entries.find(Key(normalized));
    return it == Fs().entries.end() ? nullptr : &it->second;
}

// Creates missing parents as well, by calling itself on the parent before adding the folder. An
// existing folder counts as success; an existing file at the path, or at any level above it, makes
// the call fail.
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

// Unlike CreateFolder it makes no parents: AddEntry fails when the folder is missing. An existing
// file is replaced by a new entry, its read-only attribute notwithstanding; a folder is not
// replaced.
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
    // Whether an entry is a folder is held in its folder field, so the directory bit is not taken
    // from the caller, or the two could disagree.
    file.attributes = attributes & ~(DWORD)FILE_ATTRIBUTE_DIRECTORY;
    return AddEntry(normalized, file);
}

// Checks only the structure: the root and folders with content stay. Attributes, use and running
// programs are not looked at here, so the API functions ask DeletionError first.
bool Remove(const std::u16string &path)
{
    std::u16string normalized = Normalize(path);
    Entry *e = Find(normalized);
    if (e == nullptr || normalized == u"C:" || (e->folder && !e->children.empty()))
        return false;
    std::u16string key = Key(normalized);
    // The parent is there, since an entry is added only to an existing folder and a folder with
    // children is not removed. The pointer to the removed entry is dead after the erase below.
    Entry *parent = Find(ParentOf(normalized));
    auto &siblings = parent->children;
    siblings.erase(std::remove(siblings.begin(), siblings.end(), key), siblings.end());
    Fs().entries.erase(key);
    return true;
}

// Works as copy, add and remove, for a file or an empty folder. A folder with content is refused
// because its descendants' keys contain the old path and would have to be rewritten. An existing
// target is refused too; MoveFileExA clears it away beforehand.
bool Move(const std::u16string &from, const std::u16string &to)
{
    std::u16string source = Normalize(from), target = Normalize(to);
    Entry *e = Find(source);
    if (e == nullptr || source == u"C:" || target.empty() || Find(target) != nullptr ||
        (e->folder && !e->children.empty()))
        return false;
    Entry moved = *e;
    moved.shortName.clear();
    // Adding before removing leaves the source in place when the target's folder is missing. It
    // also means that the source still holds its short name while the new one is chosen: "Long
    // name one.txt" with LONGNA~1.TXT, renamed to "Long name two.txt" in the same folder, gets
    // LONGNA~2.TXT.
    if (!AddEntry(target, moved))
        return false;
    Remove(source);
    return true;
}

std::u16string ShortPath(const std::u16string &path)
{
    std::u16string normalized = Normalize(path);
    if (normalized.empty() || Find(normalized) == nullptr)
        return std::u16string();
    // Two paths grow side by side: walked keeps the full names, by which each level is found, and
    // out collects the short ones. "C:\Program Files\readme.txt" gives "C:\PROGRA~1\readme.txt",
    // the last name having no short form. Starting at 3 skips "C:\", and the root alone, two
    // characters long, skips the loop.
    std::u16string out = u"C:", walked = u"C:";
    size_t start = 3;
    while (start <= normalized.size()) {
        size_t end = normalized.find(u'\\', start);
        if (end == std::u16string::npos)
            end = normalized.size();
        walked += u"\\" + normalized.substr(start, end - start);
        const Entry *e = Find(walked);
        out += u"\\" + (e->shortName.empty() ? e->name : e->shortName);
        start = end + 1;
    }
    return out;
}

std::vector<std::u16string> AllPaths()
{
    std::vector<std::u16string> out;
    /* Depth first from the root, with the names as created. */
    std::vector<std::pair<std::u16string, std::u16string>> stack = {{u"C:", u"C:"}};
    while (!stack.empty()) {
        auto [key, path] = stack.back();
        stack.pop_back();
        if (key != u"C:")
            out.push_back(path);
        const Entry &e = Fs().entries[key];
        // Children are pushed in reverse, so that the one created first is popped first and its
        // whole subtree is listed before its next sibling. The root is walked but not listed.
        for (auto it = e.children.rbegin(); it != e.children.rend(); ++it)
            stack.push_back({*it, path + u"\\" + Fs().entries[*it].name});
    }
    return out;
}

bool IsRunningImage(const std::u16string &path)
{
    auto it = Fs().runningImages.find(Key(Normalize(path)));
    return it != Fs().runningImages.end() && it->second > 0;
}

// Keeps a count and not a flag, because one file may run several times: after two starts and one
// end the file is still a running image. Each call with true therefore needs its call with false,
// under a path that normalises to the same name.
void SetRunningImage(const std::u16string &path, bool running)
{
    std::u16string key = Key(Normalize(path));
    if (key.empty())
        return;
    Fs().runningImages[key] += running ? 1 : -1;
}

}  // namespace fs

// Missing parents are created too, and an existing folder is no error. Failure is thrown, not
// reported through the last error as in the API functions.
void AddFolder(const std::string &path)
{
    if (!fs::CreateFolder(FromUtf8(path)))
        throw std::invalid_argument("cannot create the folder " + path);
}

void AddFile(const std::string &path, const std::string &content, DWORD attributes)
{
    std::u16string wide = FromUtf8(path);
    std::u16string normalized = fs::Normalize(wide);
    // The folders above the file are created first, as CreateFileEntry needs them. For "C:" alone
    // there is no backslash, the whole text is taken as the folder, and CreateFileEntry then
    // refuses the root.
    if (normalized.empty() || !fs::CreateFolder(normalized.substr(0, normalized.rfind(u'\\'))) ||
        !fs::CreateFileEntry(normalized, content, attributes))
        throw std::invalid_argument("cannot create the file " + path);
}

// True for folders as well as files.
bool FileExists(const std::string &path) { return fs::Find(FromUtf8(path)) != nullptr; }

// Gives the stored bits as they are: a plain file gives 0 here, where GetFileAttributesA gives
// FILE_ATTRIBUTE_NORMAL.
std::optional<DWORD> FileAttributes(const std::string &path)
{
    fs::Entry *e = fs::Find(FromUtf8(path));
    if (e == nullptr)
        return std::nullopt;
    return e->attributes;
}

// In creation order. A missing folder or a file gives the same empty list as a folder without
// entries.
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

std::optional<std::string> FileContent(const std::string &path)
{
    fs::Entry *e = fs::Find(FromUtf8(path));
    if (e == nullptr || e->folder)
        return std::nullopt;
    return e->content;
}

// Takes the place of the name AddEntry made. Normalize resolves the new one from then on, and
// MakeShortName treats it as taken in that folder.
void SetShortName(const std::string &path, const std::string &shortName)
{
    fs::Entry *e = fs::Find(FromUtf8(path));
    if (e == nullptr)
        throw std::invalid_argument("no file or folder " + path);
    e->shortName = FromUtf8(shortName);
}

// Makes DeletionError answer ERROR_SHARING_VIOLATION for the file, which stops deletion,
// replacement and immediate renaming through the API; fs::Remove and fs::Move do not look at it.
void SetFileInUse(const std::string &path, bool inUse)
{
    fs::Entry *e = fs::Find(FromUtf8(path));
    if (e == nullptr || e->folder)
        throw std::invalid_argument("no file " + path);
    e->inUse = inUse;
}

namespace {

const char16_t kSessionManagerKey[] = u"\\Registry\\Machine\\System\\CurrentControlSet\\Control\\Session Manager";
const char16_t kPendingRenamesValue[] = u"PendingFileRenameOperations";

}  // namespace

/* The value holds pairs of zero-terminated texts (an empty target deletes), then one more zero. */
std::vector<PendingRename> ReadPendingRenames()
{
    std::vector<PendingRename> out;
    std::optional<ntm::reg::Value> value = ntm::reg::GetValue(kSessionManagerKey, kPendingRenamesValue);
    if (!value)
        return out;
    // Each zero opens a new text, so the list ends with an empty one. The units "a", 0, 0, 0 give
    // "a" and three empty texts: the first pair deletes "a", and the second has an empty source,
    // which ends the reading below.
    std::vector<std::u16string> texts(1);
    // Two bytes make one UTF-16 unit, low byte first; an odd byte at the end is ignored.
    for (size_t i = 0; i + 1 < value->data.size(); i += 2) {
        char16_t c = (char16_t)(value->data[i] | value->data[i + 1] << 8);
        if (c == 0)
            texts.emplace_back();
        else
            texts.back() += c;
    }
    for (size_t i = 0; i + 1 < texts.size(); i += 2) {
        if (texts[i].empty())
            break;
        out.push_back(PendingRename{Utf8(texts[i]), Utf8(texts[i + 1])});
    }
    return out;
}

void WritePendingRenames(const std::vector<PendingRename> &renames)
{
    // With nothing pending the value is removed altogether, and ReadPendingRenames takes a missing
    // value as an empty list.
    if (renames.empty()) {
        ntm::reg::DeleteValue(kSessionManagerKey, kPendingRenamesValue);
        return;
    }
    std::vector<uint8_t> data;
    auto put = [&](const std::string &text) {
        for (char16_t c : FromUtf8(text)) {
            data.push_back((uint8_t)(c & 0xFF));
            data.push_back((uint8_t)(c >> 8));
        }
        data.push_back(0);
        data.push_back(0);
    };
    for (const PendingRename &r : renames) {
        put(r.source);
        put(r.target);
    }
    data.push_back(0);
    data.push_back(0);
    ntm::reg::SetValue(kSessionManagerKey, kPendingRenamesValue, REG_MULTI_SZ, data.data(), data.size());
}

std::vector<PendingRename> PendingFileRenames() { return ReadPendingRenames(); }

}  // namespace w32

using namespace w32;

namespace {

/* The attributes of a file or folder; a missing one gives ERROR_FILE_NOT_FOUND when its folder
 * exists, ERROR_PATH_NOT_FOUND when it does not. */
DWORD AttributesOf(const std::u16string &path)
{
    // A path that is not on C: has neither entry nor folder and so ends as ERROR_PATH_NOT_FOUND.
    // The last error is set here, and callers just pass the failure on.
    std::u16string normalized = fs::Normalize(path);
    fs::Entry *e = normalized.empty() ? nullptr : fs::Find(normalized);
    if (e == nullptr) {
        fs::Entry *folder = normalized.empty() ? nullptr : fs::Find(normalized.substr(0, normalized.rfind(u'\\')));
        SetLastError(folder != nullptr && folder->folder ? ERROR_FILE_NOT_FOUND : ERROR_PATH_NOT_FOUND);
        return INVALID_FILE_ATTRIBUTES;
    }
    // Entries store 0 for "no attributes", which the API shows as FILE_ATTRIBUTE_NORMAL.
    return e->attributes == 0 ? FILE_ATTRIBUTE_NORMAL : e->attributes;
}

/* FILE_ATTRIBUTE_NORMAL clears the others; a folder keeps FILE_ATTRIBUTE_DIRECTORY. */
BOOL SetAttributesOf(const std::u16string &path, DWORD attributes)
{
    if (AttributesOf(path) == INVALID_FILE_ATTRIBUTES)
        return FALSE;
    fs::Entry *e = fs::Find(path);
    // FILE_ATTRIBUTE_NORMAL has meaning only alone and is dropped beside other bits: 0x81 stores
    // 0x01, read-only. The directory bit then comes from the entry and not from the caller, so the
    // same call on a folder stores 0x11.
    DWORD kept = attributes == FILE_ATTRIBUTE_NORMAL ? 0 : attributes & ~(DWORD)FILE_ATTRIBUTE_NORMAL;
    e->attributes = (kept & ~(DWORD)FILE_ATTRIBUTE_DIRECTORY) | (e->folder ? FILE_ATTRIBUTE_DIRECTORY : 0);
    return TRUE;
}

/* The case-insensitive match of a name with a pattern of '*' and '?'; a pattern that ends in ".*"
 * also matches a name without an extension ("*.*" matches every name), as the system's does. */
bool MatchPattern(const std::u16string &pattern, const std::u16string &name)
{
    std::u16string p = UpperAscii16(pattern), n = UpperAscii16(name);
    // i walks the pattern and j the name. A '*' either ends here or takes one more character and
    // stays; '?' needs exactly one character. Both must reach their ends together.
    std::function<bool(size_t, size_t)> match = [&](size_t i, size_t j) -> bool {
        if (i == p.size())
            return j == n.size();
        if (p[i] == u'*')
            return match(i + 1, j) || (j < n.size() && match(i, j + 1));
        return j < n.size() && (p[i] == u'?' || p[i] == n[j]) && match(i + 1, j + 1);
    };
    if (match(0, 0))
        return true;
    // "*.*" fails on "README" at first for want of a dot; without its last two characters it is
    // "*", which matches. The pattern shrinks by two at each such call, so the recursion ends.
    return p.size() >= 2 && p.compare(p.size() - 2, 2, u".*") == 0 && n.find(u'.') == std::u16string::npos &&
           MatchPattern(pattern.substr(0, pattern.size() - 2), name);
}

// A copy of what a search reports, so that an open search does not depend on entries that may be
// removed meanwhile.
struct FoundEntry {
    std::u16string name;
    std::u16string shortName;
    DWORD attributes;
    size_t size;
};

// The matches are gathered once by FindFirstFileA; next is the index of the one FindNextFileA
// hands out, and files created later do not appear.
struct FindState {
    std::vector<FoundEntry> found;
    size_t next = 0;
};

// Owns the open searches. The handle is the address of the FindState, so it is unique as long as
// the search is open.
struct FindTable {
    std::map<HANDLE, std::unique_ptr<FindState>> searches;
};

FindTable &Finds() { return BootState<FindTable>(); }

void FillFindData(const FoundEntry &f, LPWIN32_FIND_DATAA data)
{
    // The zeroing also ends the texts: at most one byte less than each array is copied below, so a
    // longer name is cut and still terminated.
    memset(data, 0, sizeof *data);
    data->dwFileAttributes = f.attributes == 0 ? FILE_ATTRIBUTE_NORMAL : f.attributes;
    data->nFileSizeLow = (DWORD)f.size;
    std::string name = Encode(f.name, CP_ACP), shortName = Encode(f.shortName, CP_ACP);
    memcpy(data->cFileName, name.c_str(), std::min(name.size(), sizeof data->cFileName - 1));
    memcpy(data->cAlternateFileName, shortName.c_str(), std::min(shortName.size(), sizeof data->cAlternateFileName - 1));
}

/* Whether the entry at path may be deleted (files) or removed (empty folders); the error when not. */
DWORD DeletionError(const std::u16string &path, bool folder)
{
    // AttributesOf has set the last error already, and its distinction between a missing file and
    // a missing path is passed on.
    if (AttributesOf(path) == INVALID_FILE_ATTRIBUTES)
        return GetLastError();
    fs::Entry *e = fs::Find(path);
    if (folder) {
        if (!e->folder)
            return ERROR_DIRECTORY;
        if (fs::Normalize(path) == u"C:" || (e->attributes & FILE_ATTRIBUTE_READONLY))
            return ERROR_ACCESS_DENIED;
        return e->children.empty() ? ERROR_SUCCESS : ERROR_DIR_NOT_EMPTY;
    }
    // A folder given to DeleteFileA ends here as access denied, while a file given to
    // RemoveDirectoryA gives ERROR_DIRECTORY above. A running image is tested before the in-use
    // mark, so a file that is both reports ERROR_ACCESS_DENIED.
    if (e->folder || (e->attributes & FILE_ATTRIBUTE_READONLY) || fs::IsRunningImage(path))
        return ERROR_ACCESS_DENIED;
    return e->inUse ? ERROR_SHARING_VIOLATION : ERROR_SUCCESS;
}

// Lets a BOOL function set the error and return in one statement.
BOOL Fail(DWORD error)
{
    SetLastError(error);
    return FALSE;
}

}  // namespace

extern "C" {

BOOL WINAPI DeleteFileA(LPCSTR lpFileName)
{
    std::u16string path = FromAnsiZ(lpFileName);
    // ERROR_SUCCESS is 0, so the branch is taken only for a real error.
    if (DWORD error = DeletionError(path, false))
        return Fail(error);
    fs::Remove(path);
    return TRUE;
}

BOOL WINAPI RemoveDirectoryA(LPCSTR lpPathName)
{
    std::u16string path = FromAnsiZ(lpPathName);
    if (DWORD error = DeletionError(path, true))
        return Fail(error);
    fs::Remove(path);
    return TRUE;
}

BOOL WINAPI CreateDirectoryA(LPCSTR lpPathName, LPSECURITY_ATTRIBUTES)
{
    std::u16string path = fs::Normalize(FromAnsiZ(lpPathName));
    if (path.empty() || path == u"C:")
        return Fail(path.empty() ? ERROR_PATH_NOT_FOUND : ERROR_ACCESS_DENIED);
    if (fs::Find(path) != nullptr)
        return Fail(ERROR_ALREADY_EXISTS);
    // The parent is tested here because fs::CreateFolder would create missing parents itself,
    // whereas this call makes only the last folder of the path.
    fs::Entry *parent = fs::Find(path.substr(0, path.rfind(u'\\')));
    if (parent == nullptr || !parent->folder)
        return Fail(ERROR_PATH_NOT_FOUND);
    fs::CreateFolder(path);
    return TRUE;
}

/* The entries of the folder that match the pattern after its last backslash ("." and ".." first
 * in a folder other than the root), in creation order. */
HANDLE WINAPI FindFirstFileA(LPCSTR lpFileName, LPWIN32_FIND_DATAA lpFindFileData)
{
    if (lpFileName == nullptr || lpFindFileData == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    std::u16string text = FromAnsiZ(lpFileName);
    // Only the part after the last backslash is a pattern. "C:\Temp\*.txt" searches "C:\Temp" for
    // "*.txt"; a text without a backslash has no folder and fails with ERROR_PATH_NOT_FOUND.
    size_t slash = text.rfind(u'\\');
    std::u16string folderPath = fs::Normalize(slash == std::u16string::npos ? std::u16string() : text.substr(0, slash));
    std::u16string pattern = slash == std::u16string::npos ? text : text.substr(slash + 1);
    fs::Entry *folder = folderPath.empty() ? nullptr : fs::Find(folderPath);
    if (folder == nullptr || !folder->folder) {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    auto state = std::make_unique<FindState>();
    if (folderPath != u"C:")
        for (const char16_t *dot : {u".", u".."})
            if (MatchPattern(pattern, dot))
                state->found.push_back(FoundEntry{dot, u"", FILE_ATTRIBUTE_DIRECTORY, 0});
    for (const std::u16string &key : folder->children) {
        fs::Entry *e = fs::Find(key);
        // The pattern is compared with the entry's own name only, not with its short name.
        if (MatchPattern(pattern, e->name))
            state->found.push_back(FoundEntry{e->name, e->shortName, e->attributes, e->content.size()});
    }
    // No handle exists yet at this point, so a search without matches leaves nothing to close.
    if (pattern.empty() || state->found.empty()) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    FillFindData(state->found[0], lpFindFileData);
    state->next = 1;
    // The address is taken before the move below, which leaves state null.
    HANDLE handle = reinterpret_cast<HANDLE>(state.get());
    Finds().searches[handle] = std::move(state);
    Track("find handle", handle, Utf8(text), [handle] { FindClose(handle); });
    return handle;
}

BOOL WINAPI FindNextFileA(HANDLE hFindFile, LPWIN32_FIND_DATAA lpFindFileData)
{
    auto it = Finds().searches.find(hFindFile);
    if (it == Finds().searches.end())
        return Fail(ERROR_INVALID_HANDLE);
    FindState &state = *it->second;
    // Running out of matches does not end the search; the handle stays valid until FindClose.
    if (state.next >= state.found.size())
        return Fail(ERROR_NO_MORE_FILES);
    FillFindData(state.found[state.next++], lpFindFileData);
    return TRUE;
}

BOOL WINAPI FindClose(HANDLE hFindFile)
{
    auto it = Finds().searches.find(hFindFile);
    if (it == Finds().searches.end())
        return Fail(ERROR_INVALID_HANDLE);
    // Undoes the Track call of FindFirstFileA. The erase then frees the FindState, after which the
    // handle is unknown and a second close fails with ERROR_INVALID_HANDLE.
    Untrack("find handle", hFindFile);
    Finds().searches.erase(it);
    return TRUE;
}

/* The length without the terminator; the size needed (with it) when the buffer is too small. */
DWORD WINAPI GetShortPathNameA(LPCSTR lpszLongPath, LPSTR lpszShortPath, DWORD cchBuffer)
{
    if (lpszLongPath == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    std::u16string path = FromAnsiZ(lpszLongPath);
    if (AttributesOf(path) == INVALID_FILE_ATTRIBUTES)
        return 0;
    std::string shortPath = Encode(fs::ShortPath(path), CP_ACP);
    // "C:\PROGRA~1" has 11 characters: a buffer of 11 is too small and 12 is returned, while one
    // of 12 is filled, terminator included, and 11 is returned.
    if (lpszShortPath == nullptr || cchBuffer <= shortPath.size())
        return (DWORD)shortPath.size() + 1;
    memcpy(lpszShortPath, shortPath.c_str(), shortPath.size() + 1);
    return (DWORD)shortPath.size();
}

/* With MOVEFILE_DELAY_UNTIL_REBOOT (Windows NT only; administrators) the rename or, without a new
 * name, the deletion is recorded for the next start; otherwise a file or an empty folder is
 * renamed at once. */
BOOL WINAPI MoveFileExA(LPCSTR lpExistingFileName, LPCSTR lpNewFileName, DWORD dwFlags)
{
    if (lpExistingFileName == nullptr)
        return Fail(ERROR_INVALID_PARAMETER);
    std::u16string source = fs::Normalize(FromAnsiZ(lpExistingFileName));
    std::u16string target = lpNewFileName != nullptr ? fs::Normalize(FromAnsiZ(lpNewFileName)) : std::u16string();
    if (dwFlags & MOVEFILE_DELAY_UNTIL_REBOOT) {
        if (!Machine().HasSecurity())
            return Fail(ERROR_CALL_NOT_IMPLEMENTED);
        // A null new name asks for a deletion, but a name that cannot be normalised also leaves
        // target empty. The pointer tells them apart, so that a bad target does not become a
        // deletion.
        if (source.empty() || (lpNewFileName != nullptr && target.empty()))
            return Fail(ERROR_PATH_NOT_FOUND);
        if (!MayAccessKey(kSessionManagerKey, KEY_SET_VALUE))
            return Fail(ERROR_ACCESS_DENIED);
        // The new pair goes after those already recorded, which keeps the order of the calls.
        // Whether the source exists is not checked here.
        std::vector<PendingRename> renames = ReadPendingRenames();
        std::string prefix = (dwFlags & MOVEFILE_REPLACE_EXISTING) && !target.empty() ? "!" : "";
        renames.push_back(PendingRename{"\\??\\" + Utf8(source), target.empty() ? "" : prefix + "\\??\\" + Utf8(target)});
        WritePendingRenames(renames);
        return TRUE;
    }
    if (lpNewFileName == nullptr)
        return Fail(ERROR_INVALID_PARAMETER);
    if (AttributesOf(source) == INVALID_FILE_ATTRIBUTES)
        return FALSE;
    if (fs::Find(target) != nullptr) {
        if (!(dwFlags & MOVEFILE_REPLACE_EXISTING))
            return Fail(ERROR_ALREADY_EXISTS);
        // Asking about the target as a file means that a folder is not replaced, even an empty
        // one.
        if (DWORD error = DeletionError(target, false))
            return Fail(error);
        fs::Remove(target);
    }
    if (DWORD error = DeletionError(source, fs::Find(source)->folder))
        return Fail(error);
    return fs::Move(source, target) ? TRUE : Fail(ERROR_PATH_NOT_FOUND);
}

// The A and W forms differ only in how the name is converted; the result and the last error come
// from the shared helper, as in the two setters below.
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
