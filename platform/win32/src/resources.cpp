/*
 * The resources of a program's module: those of its .res file (the resource file windres makes
 * of the program's .rc), found by type, name and language as the Find, Load, Lock and Sizeof
 * routines document (an ordinal, "#n", or a name in any letter case); string tables (16 strings
 * a block, each its length and then its characters); icons and cursors, whose handles stand for
 * the resource they were loaded from (the program's, or the system's for no module). A .res file
 * is a sequence of entries, each a header (data size, header size, type and name as an ordinal or
 * a string, version, flags, language) followed by its data, both aligned to four bytes.
 */
#include "w32internal.h"

#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace w32 {

namespace {

constexpr WORD kStringType = 6;        // RT_STRING
constexpr WORD kGroupIconType = 14;    // RT_GROUP_ICON
constexpr WORD kGroupCursorType = 12;  // RT_GROUP_CURSOR
constexpr int kStringsPerBlock = 16;
constexpr uintptr_t kFirstIconHandle = 0x00020010;
constexpr uintptr_t kIconHandleStride = 4;

/* ---- .res files ---- */

class ResReader {
public:
    explicit ResReader(const std::vector<uint8_t> &data) : data_(data) {}
    bool Done() const { return pos_ >= data_.size(); }
    bool Read(void *out, size_t n)
    {
        if (pos_ + n > data_.size())
            return false;
        memcpy(out, &data_[pos_], n);
        pos_ += n;
        return true;
    }
    bool Name(ResourceName *out)
    {
        WORD first;
        if (!Read(&first, sizeof first))
            return false;
        if (first == 0xFFFF)
            return Read(&out->id, sizeof out->id);
        std::u16string name;
        for (WORD c = first; c != 0;) {
            name += (char16_t)c;
            if (!Read(&c, sizeof c))
                return false;
        }
        out->name = Utf8(UpperAscii16(name));
        return true;
    }
    void Align4() { pos_ = (pos_ + 3) & ~(size_t)3; }
    size_t Position() const { return pos_; }
    void Seek(size_t pos) { pos_ = pos; }

private:
    const std::vector<uint8_t> &data_;
    size_t pos_ = 0;
};


}  // namespace

ResourceName ResourceNameOf(LPCSTR name)
{
    ResourceName out;
    if (IS_INTRESOURCE(name)) {
        out.id = (WORD)reinterpret_cast<ULONG_PTR>(name);
    } else if (name[0] == '#') {
        out.id = (WORD)atoi(name + 1);
    } else {
        out.name = Utf8(UpperAscii16(FromAnsiZ(name)));
    }
    return out;
}

ResourceName ResourceNameOf(LPCWSTR name)
{
    if (IS_INTRESOURCE(name))
        return ResourceNameOf(reinterpret_cast<LPCSTR>(name));
    std::string utf8 = Utf8(FromWideZ(name));
    return ResourceNameOf(utf8.c_str());
}

namespace {

bool Same(const ResourceName &a, const ResourceName &b) { return a.id == b.id && a.name == b.name; }

HRSRC FindIn(HMODULE module, const ResourceName &type, const ResourceName &name, const WORD *language)
{
    Process *p = CurrentProcess();
    if (p == nullptr || (module != nullptr && module != ProgramModule())) {
        SetLastError(ERROR_RESOURCE_DATA_NOT_FOUND);
        return nullptr;
    }
    bool typeSeen = false, nameSeen = false;
    for (const Resource &r : p->resources) {
        if (!Same(r.type, type))
            continue;
        typeSeen = true;
        if (!Same(r.name, name))
            continue;
        nameSeen = true;
        if (language == nullptr || r.language == *language)
            return reinterpret_cast<HRSRC>(const_cast<Resource *>(&r));
    }
    SetLastError(!typeSeen ? ERROR_RESOURCE_TYPE_NOT_FOUND
                           : !nameSeen ? ERROR_RESOURCE_NAME_NOT_FOUND : ERROR_RESOURCE_LANG_NOT_FOUND);
    return nullptr;
}


/* An icon or cursor loaded: of the program or of the system, and which. */
struct IconRecord {
    bool program;
    bool cursor;
    ResourceName name;
};

struct IconState {
    std::vector<IconRecord> icons;
};

IconState &Icons() { return BootState<IconState>(); }

HANDLE IconHandle(const IconRecord &record)
{
    std::vector<IconRecord> &icons = Icons().icons;
    for (size_t i = 0; i < icons.size(); i++)
        if (icons[i].program == record.program && icons[i].cursor == record.cursor &&
            icons[i].name.id == record.name.id && icons[i].name.name == record.name.name)
            return reinterpret_cast<HANDLE>(kFirstIconHandle + i * kIconHandleStride);
    icons.push_back(record);
    return reinterpret_cast<HANDLE>(kFirstIconHandle + (icons.size() - 1) * kIconHandleStride);
}

std::string NameText(const ResourceName &name) { return name.id != 0 ? std::to_string(name.id) : name.name; }

/* The system's icons and cursors are the documented IDI_ and IDC_ ordinals (32512 on). */
HANDLE LoadIconOrCursor(HINSTANCE instance, LPCWSTR name, bool cursor)
{
    ResourceName resource = ResourceNameOf(name);
    if (instance == nullptr) {
        if (!IS_INTRESOURCE(name) || resource.id < 32512) {
            SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
            return nullptr;
        }
        return IconHandle(IconRecord{false, cursor, resource});
    }
    ResourceName type;
    type.id = cursor ? kGroupCursorType : kGroupIconType;
    if (FindProgramResource(instance, type, resource) == nullptr)
        return nullptr;
    return IconHandle(IconRecord{true, cursor, resource});
}

}  // namespace

std::vector<Resource> ReadResourceFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot read the resource file " + path);
    std::vector<uint8_t> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<Resource> out;
    ResReader reader(data);
    while (!reader.Done()) {
        size_t start = reader.Position();
        DWORD dataSize, headerSize, dataVersion, version, characteristics;
        WORD memoryFlags, language;
        Resource r;
        if (!reader.Read(&dataSize, 4) || !reader.Read(&headerSize, 4) || !reader.Name(&r.type) ||
            !reader.Name(&r.name))
            throw std::runtime_error("malformed resource file " + path);
        reader.Align4();
        if (!reader.Read(&dataVersion, 4) || !reader.Read(&memoryFlags, 2) || !reader.Read(&language, 2) ||
            !reader.Read(&version, 4) || !reader.Read(&characteristics, 4) || headerSize < 32 ||
            start + headerSize + dataSize > data.size())
            throw std::runtime_error("malformed resource file " + path);
        r.language = language;
        r.data.assign(data.begin() + (long)(start + headerSize), data.begin() + (long)(start + headerSize + dataSize));
        reader.Seek(start + headerSize + dataSize);
        reader.Align4();
        if (r.type.id != 0 || !r.type.name.empty())   // the empty entry a .res file begins with
            out.push_back(std::move(r));
    }
    return out;
}

std::vector<Resource> ProgramResources(const std::string &program)
{
    return ReadResourceFile(ProgramFolder() + "/" + program + ".res");
}

const Resource *FindResourceEntry(const std::vector<Resource> &resources, const ResourceName &type,
                                  const ResourceName &name)
{
    for (const Resource &r : resources)
        if (Same(r.type, type) && Same(r.name, name))
            return &r;
    return nullptr;
}

/* The program's resource of that type and name (any language), for the dialog manager. */
const Resource *FindProgramResource(HMODULE module, const ResourceName &type, const ResourceName &name)
{
    return reinterpret_cast<const Resource *>(FindIn(module, type, name, nullptr));
}

std::string DescribeIconOrCursor(HANDLE handle)
{
    if (handle == nullptr)
        return std::string();
    size_t index = (reinterpret_cast<uintptr_t>(handle) - kFirstIconHandle) / kIconHandleStride;
    const std::vector<IconRecord> &icons = Icons().icons;
    if (reinterpret_cast<uintptr_t>(handle) < kFirstIconHandle || index >= icons.size())
        return "unknown handle " + Hex(handle);
    const IconRecord &r = icons[index];
    return std::string(r.program ? "" : "system ") + (r.cursor ? "cursor " : "icon ") + NameText(r.name) +
           (r.program ? " of the program" : "");
}

}  // namespace w32

using namespace w32;

extern "C" {

HRSRC WINAPI FindResourceA(HMODULE hModule, LPCSTR lpName, LPCSTR lpType)
{
    return FindIn(hModule, ResourceNameOf(lpType), ResourceNameOf(lpName), nullptr);
}

HRSRC WINAPI FindResourceW(HMODULE hModule, LPCWSTR lpName, LPCWSTR lpType)
{
    ResourceName type = ResourceNameOf(lpType), name = ResourceNameOf(lpName);
    HRSRC found = FindIn(hModule, type, name, nullptr);
    LogCall("FindResourceW", NameText(type) + "/" + NameText(name) + " -> " + (found != nullptr ? "found" : "none"));
    return found;
}

HRSRC WINAPI FindResourceExA(HMODULE hModule, LPCSTR lpType, LPCSTR lpName, WORD wLanguage)
{
    return FindIn(hModule, ResourceNameOf(lpType), ResourceNameOf(lpName), &wLanguage);
}

HRSRC WINAPI FindResourceExW(HMODULE hModule, LPCWSTR lpType, LPCWSTR lpName, WORD wLanguage)
{
    return FindIn(hModule, ResourceNameOf(lpType), ResourceNameOf(lpName), &wLanguage);
}

HGLOBAL WINAPI LoadResource(HMODULE, HRSRC hResInfo)
{
    if (hResInfo == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    return reinterpret_cast<HGLOBAL>(reinterpret_cast<Resource *>(hResInfo)->data.data());
}

LPVOID WINAPI LockResource(HGLOBAL hResData) { return hResData; }

DWORD WINAPI SizeofResource(HMODULE, HRSRC hResInfo)
{
    return hResInfo != nullptr ? (DWORD)reinterpret_cast<Resource *>(hResInfo)->data.size() : 0;
}

/* Obsolete: resources live as long as their module. */
BOOL WINAPI FreeResource(HGLOBAL) { return FALSE; }

/* A string of the program's string tables: at most cchBufferMax - 1 characters and a terminator,
 * the count copied returned; with cchBufferMax 0, a read-only pointer to the string itself (not
 * terminated) and its length. 0 when the string is missing or empty. */
int WINAPI LoadStringW(HINSTANCE hInstance, UINT uID, LPWSTR lpBuffer, int cchBufferMax)
{
    ResourceName type, block;
    type.id = kStringType;
    block.id = (WORD)((uID >> 4) + 1);
    const Resource *r = lpBuffer != nullptr ? FindProgramResource(hInstance, type, block) : nullptr;
    const WCHAR *text = nullptr;
    WORD length = 0;
    if (r != nullptr) {
        size_t pos = 0;
        int index = (int)(uID & (kStringsPerBlock - 1));
        for (int i = 0; i <= index; i++) {
            if (pos + 2 > r->data.size()) {
                length = 0;   // a block cut short
                break;
            }
            memcpy(&length, &r->data[pos], 2);
            text = reinterpret_cast<const WCHAR *>(&r->data[pos + 2]);
            pos += 2 + 2 * (size_t)length;
        }
        if (pos > r->data.size())
            length = 0;
    }
    int copied = 0;
    if (lpBuffer != nullptr && cchBufferMax == 0) {
        *reinterpret_cast<const WCHAR **>(lpBuffer) = length != 0 ? text : nullptr;
        copied = length;
    } else if (lpBuffer != nullptr && cchBufferMax > 0) {
        copied = std::min((int)length, cchBufferMax - 1);
        if (copied > 0)
            memcpy(lpBuffer, text, (size_t)copied * sizeof(WCHAR));
        lpBuffer[copied] = 0;
    }
    if (length == 0)
        SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
    LogCall("LoadStringW", std::to_string(uID) + " -> " + std::to_string(copied));
    return copied;
}

HICON WINAPI LoadIconW(HINSTANCE hInstance, LPCWSTR lpIconName)
{
    auto icon = reinterpret_cast<HICON>(LoadIconOrCursor(hInstance, lpIconName, false));
    LogCall("LoadIconW", DescribeIconOrCursor(icon));
    return icon;
}

HCURSOR WINAPI LoadCursorW(HINSTANCE hInstance, LPCWSTR lpCursorName)
{
    auto cursor = reinterpret_cast<HCURSOR>(LoadIconOrCursor(hInstance, lpCursorName, true));
    LogCall("LoadCursorW", DescribeIconOrCursor(cursor));
    return cursor;
}

}  // extern "C"
