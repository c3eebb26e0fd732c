/*
 * Modules: the system DLLs every process has loaded, each with the export table of the routines
 * programs look up at run time (present only on the systems whose profile says they export them),
 * and the program's own module, whose resources come from its .res file (the resource file
 * windres makes of the program's .rc). A .res file is a sequence of entries, each a header (data
 * size, header size, type and name as an ordinal or a string, version, flags, language) followed
 * by its data, both aligned to four bytes.
 */
#include "w32internal.h"

#include <setupapi.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace w32 {

namespace {

struct SystemDll {
    const char16_t *name;
    uintptr_t base;
};

/* The DLLs the model's processes have loaded, at the bases their handles name. */
const SystemDll kSystemDlls[] = {
    {u"ntdll.dll", 0x7C900000},    {u"kernel32.dll", 0x7C800000}, {u"user32.dll", 0x7E410000},
    {u"gdi32.dll", 0x77F10000},    {u"advapi32.dll", 0x77DD0000}, {u"setupapi.dll", 0x77920000},
    {u"ole32.dll", 0x774E0000},    {u"oleaut32.dll", 0x77120000}, {u"msvcrt.dll", 0x77C10000},
    {u"shell32.dll", 0x7C9C0000},  {u"shlwapi.dll", 0x77F60000},  {u"comctl32.dll", 0x5D090000},
    {u"version.dll", 0x77C00000},
};

struct Export {
    const char16_t *dll;
    const char *name;
    FARPROC routine;
    bool MachineProfile::*exported;   // null: every system exports it
};

template <class F>
FARPROC Routine(F *f)
{
    return reinterpret_cast<FARPROC>(reinterpret_cast<void *>(f));
}

/* The routines a program finds with GetProcAddress; any other name is not found. */
const Export kExports[] = {
    {u"kernel32.dll", "GetNativeSystemInfo", Routine(&GetNativeSystemInfo), &MachineProfile::exportsGetNativeSystemInfo},
    {u"kernel32.dll", "IsWow64Process", Routine(&IsWow64Process), &MachineProfile::exportsIsWow64Process},
    {u"setupapi.dll", "SetupUninstallOEMInfA", Routine(&SetupUninstallOEMInfA),
     &MachineProfile::exportsSetupUninstallOEMInf},
};

const SystemDll *DllOf(HMODULE module)
{
    for (const SystemDll &d : kSystemDlls)
        if (reinterpret_cast<HMODULE>(d.base) == module)
            return &d;
    return nullptr;
}

std::u16string FileNameOf(const std::u16string &path)
{
    size_t slash = path.rfind(u'\\');
    return slash == std::u16string::npos ? path : path.substr(slash + 1);
}

/* The module a name stands for: ".dll" is added to a name without an extension (a trailing '.'
 * means none); a name with a folder must be the module's full path. */
HMODULE ModuleNamed(std::u16string name)
{
    if (!name.empty() && name.back() == u'.')
        name.pop_back();
    else if (FileNameOf(name).find(u'.') == std::u16string::npos)
        name += u".dll";
    bool full = name.find(u'\\') != std::u16string::npos;
    std::u16string wanted = UpperAscii16(full ? fs::Normalize(name) : name);
    std::u16string systemDir = FromUtf8(Machine().systemDir);
    for (const SystemDll &d : kSystemDlls) {
        std::u16string candidate = full ? fs::Normalize(systemDir + u"\\" + d.name) : std::u16string(d.name);
        if (UpperAscii16(candidate) == wanted)
            return reinterpret_cast<HMODULE>(d.base);
    }
    if (Process *p = CurrentProcess()) {
        std::u16string own = full ? fs::Normalize(p->modulePath) : FileNameOf(p->modulePath);
        if (UpperAscii16(own) == wanted)
            return ProgramModule();
    }
    return nullptr;
}

/* GetModuleHandle: the program's own module for no name. */
HMODULE ModuleHandle(bool own, const std::u16string &name)
{
    if (own)
        return ProgramModule();
    HMODULE m = ModuleNamed(name);
    if (m == nullptr)
        SetLastError(ERROR_MOD_NOT_FOUND);
    return m;
}

std::u16string ModulePath(HMODULE module, bool *known)
{
    *known = true;
    if (module == nullptr || module == ProgramModule()) {
        Process *p = CurrentProcess();
        return p != nullptr ? p->modulePath : std::u16string();
    }
    if (const SystemDll *d = DllOf(module))
        return FromUtf8(Machine().systemDir) + u"\\" + d->name;
    *known = false;
    return std::u16string();
}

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

/* The program's resource of that type and name (any language), for the dialog manager. */
const Resource *FindProgramResource(HMODULE module, const ResourceName &type, const ResourceName &name)
{
    return reinterpret_cast<const Resource *>(FindIn(module, type, name, nullptr));
}

}  // namespace w32

using namespace w32;

extern "C" {

HMODULE WINAPI GetModuleHandleA(LPCSTR lpModuleName)
{
    return ModuleHandle(lpModuleName == nullptr, FromAnsiZ(lpModuleName));
}

HMODULE WINAPI GetModuleHandleW(LPCWSTR lpModuleName)
{
    return ModuleHandle(lpModuleName == nullptr, FromWideZ(lpModuleName));
}

/* Only the system DLLs are there to load; each load is the process's until FreeLibrary. */
HMODULE WINAPI LoadLibraryA(LPCSTR lpLibFileName)
{
    HMODULE m = lpLibFileName != nullptr ? ModuleNamed(FromAnsiZ(lpLibFileName)) : nullptr;
    if (m == nullptr || m == ProgramModule()) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    Track("library", m, Utf8(DllOf(m)->name), [m] { FreeLibrary(m); });
    return m;
}

HMODULE WINAPI LoadLibraryW(LPCWSTR lpLibFileName)
{
    std::string name = Encode(FromWideZ(lpLibFileName), CP_ACP);
    return LoadLibraryA(lpLibFileName != nullptr ? name.c_str() : nullptr);
}

BOOL WINAPI FreeLibrary(HMODULE hLibModule)
{
    if (DllOf(hLibModule) == nullptr) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return FALSE;
    }
    Untrack("library", hLibModule);
    return TRUE;
}

FARPROC WINAPI GetProcAddress(HMODULE hModule, LPCSTR lpProcName)
{
    const SystemDll *dll = DllOf(hModule);
    if (dll == nullptr && hModule != ProgramModule()) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    if (dll != nullptr && lpProcName != nullptr && !IS_INTRESOURCE(lpProcName)) {
        for (const Export &e : kExports) {
            if (std::u16string(e.dll) == dll->name && strcmp(e.name, lpProcName) == 0 &&
                (e.exported == nullptr || Machine().*e.exported))
                return e.routine;
        }
    }
    SetLastError(ERROR_PROC_NOT_FOUND);
    return nullptr;
}

/* A path longer than the buffer is cut: on NT 6 and later it is terminated and the call sets
 * ERROR_INSUFFICIENT_BUFFER; earlier systems leave it unterminated. Either way the result is nSize. */
DWORD WINAPI GetModuleFileNameA(HMODULE hModule, LPSTR lpFilename, DWORD nSize)
{
    bool known;
    std::string path = Encode(ModulePath(hModule, &known), CP_ACP);
    if (!known) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return 0;
    }
    if (lpFilename == nullptr || nSize == 0) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    if (path.size() < nSize) {
        memcpy(lpFilename, path.c_str(), path.size() + 1);
        SetLastError(ERROR_SUCCESS);
        return (DWORD)path.size();
    }
    bool terminates = Machine().platformId == VER_PLATFORM_WIN32_NT && Machine().majorVersion >= 6;
    memcpy(lpFilename, path.data(), terminates ? nSize - 1 : nSize);
    if (terminates) {
        lpFilename[nSize - 1] = 0;
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
    } else {
        SetLastError(ERROR_SUCCESS);
    }
    return nSize;
}

DWORD WINAPI GetModuleFileNameW(HMODULE hModule, LPWSTR lpFilename, DWORD nSize)
{
    bool known;
    std::u16string path = ModulePath(hModule, &known);
    if (!known) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return 0;
    }
    if (lpFilename == nullptr || nSize == 0) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    CopyOutWide(path, lpFilename, nSize);
    if (path.size() < nSize) {
        SetLastError(ERROR_SUCCESS);
        return (DWORD)path.size();
    }
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return nSize;
}

HRSRC WINAPI FindResourceA(HMODULE hModule, LPCSTR lpName, LPCSTR lpType)
{
    return FindIn(hModule, ResourceNameOf(lpType), ResourceNameOf(lpName), nullptr);
}

HRSRC WINAPI FindResourceW(HMODULE hModule, LPCWSTR lpName, LPCWSTR lpType)
{
    return FindIn(hModule, ResourceNameOf(lpType), ResourceNameOf(lpName), nullptr);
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

}  // extern "C"
