/*
 * The system's store of OEM INF files and what installing a device from one writes. On Windows
 * NT an INF is copied to <Windows>\inf as the first free oemN.inf beside its precompiled oemN.pnf;
 * on 9x it keeps its own name in <Windows>\inf\other, is named by an "OEM Name" value of the setup
 * engine, and the driver database (drvidx.bin, drvdata.bin, made from the INF folders' contents)
 * is made again. Each models line of a stored INF becomes a binding of the Plug and Play manager
 * with the installation its install section describes. SetupUninstallOEMInf removes an oemN.inf
 * with its .pnf unless an installed device still uses it.
 */
#include "w32internal.h"

#include <ntmodel/pnp.h>
#include <ntmodel/registry.h>
#include <setupapi.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace w32 {

namespace {

// Written only on the branch without NT security: each value under this key is named by the stored
// path and holds the path the INF came from.
const char16_t kOemNameKey[] =
    u"\\Registry\\Machine\\Software\\Microsoft\\Windows\\CurrentVersion\\Setup\\SetupX\\INF\\OEM Name";
// BindModels compares the INF's ClassGUID with this GUID and the next; a match with either sets
// assignsPortName on the installation.
constexpr GUID kPortsClass = {0x4D36E978, 0xE325, 0x11CE, {0xBF, 0xC1, 0x08, 0x00, 0x2B, 0xE1, 0x03, 0x18}};
constexpr GUID kModemClass = {0x4D36E96D, 0xE325, 0x11CE, {0xBF, 0xC1, 0x08, 0x00, 0x2B, 0xE1, 0x03, 0x18}};
// Inclusive, so the store has room for 10000 numbered names, oem0.inf to oem9999.inf.
constexpr int kMaxOemNumber = 9999;

/* AddReg flags */
constexpr ULONG kAddRegBinaryValueType = 0x00000001;
constexpr ULONG kAddRegNoClobber = 0x00000002;
constexpr ULONG kAddRegKeyOnly = 0x00000010;
// Keeps the high word and bit 0, which together select the data type. The no-clobber and key-only
// bits fall outside it, so 0x00010003 still reads as a DWORD (0x00010001) with no-clobber set.
constexpr ULONG kAddRegTypeMask = 0xFFFF0001;
constexpr ULONG kAddRegTypeSz = 0x00000000;
constexpr ULONG kAddRegTypeMultiSz = 0x00010000;
constexpr ULONG kAddRegTypeExpandSz = 0x00020000;
constexpr ULONG kAddRegTypeDword = 0x00010001;
constexpr ULONG kAddRegTypeNone = 0x00020001;

// Returned without a trailing backslash; callers add their own separator.
std::u16string InfFolder() { return FromUtf8(Machine().windowsDir) + u"\\inf"; }

// Only a backslash separates folders here: "C:\drv\a.inf" gives "a.inf", and a path without one
// comes back whole.
std::u16string FileNameOf(const std::u16string &path)
{
    size_t slash = path.rfind(u'\\');
    return slash == std::u16string::npos ? path : path.substr(slash + 1);
}

ULONG Number(const std::u16string &text)
{
    std::string s = Utf8(text);
    // Base 0 lets the prefix choose the radix: "0x10" is 16, "10" is 10 and "010" is octal 8. Text
    // that does not start with a number yields 0 rather than an error.
    return (ULONG)strtoul(s.c_str(), nullptr, 0);
}

// Registry string data is UTF-16 with the low byte first and a two-byte terminator, so "A" becomes
// 41 00 00 00 and an empty string becomes 00 00.
std::vector<uint8_t> WideBytes(const std::u16string &text)
{
    std::vector<uint8_t> out;
    for (char16_t c : text) {
        out.push_back((uint8_t)(c & 0xFF));
        out.push_back((uint8_t)(c >> 8));
    }
    out.push_back(0);
    out.push_back(0);
    return out;
}

/* The text of REG_SZ data (up to its terminator). */
std::u16string TextOf(const std::vector<uint8_t> &data)
{
    std::u16string out;
    // The i + 1 bound ignores an odd last byte, so data of any length can be read without running
    // past its end.
    for (size_t i = 0; i + 1 < data.size(); i += 2) {
        char16_t c = (char16_t)(data[i] | data[i + 1] << 8);
        if (c == 0)
            break;
        out += c;
    }
    return out;
}

/* One AddReg line "root, subkey, value name, flags, data..." of the root HKR. */
bool RegistryLineOf(const inf::Line &line, ntm::pnp::RegistryLine *out)
{
    const std::vector<std::u16string> &f = line.fields;
    // Roots other than HKR are turned down here, and AddRegLines then leaves such lines out of its
    // result.
    if (f.empty() || UpperAscii16(f[0]) != u"HKR")
        return false;
    out->subkey = f.size() > 1 ? f[1] : std::u16string();
    out->name = f.size() > 2 ? f[2] : std::u16string();
    ULONG flags = f.size() > 3 ? Number(f[3]) : 0;
    // A line with no value name field, such as "HKR,Sub", can only mean the key itself, so it
    // counts as key-only whatever its flags. A third field, even an empty one, makes it a value
    // line.
    out->keyOnly = (flags & kAddRegKeyOnly) != 0 || f.size() <= 2;
    out->noClobber = (flags & kAddRegNoClobber) != 0;
    // Data starts at the fifth field. The min keeps the start iterator within the vector when a
    // line has fewer than four fields, which gives empty data.
    std::vector<std::u16string> data(f.begin() + (long)std::min<size_t>(f.size(), 4), f.end());
    switch (flags & kAddRegTypeMask) {
    case kAddRegTypeSz:
    case kAddRegTypeExpandSz:
        out->type = (flags & kAddRegTypeMask) == kAddRegTypeSz ? REG_SZ : REG_EXPAND_SZ;
        out->data = WideBytes(data.empty() ? std::u16string() : data[0]);
        break;
    case kAddRegTypeMultiSz:
        out->type = REG_MULTI_SZ;
        // Each string brings its own terminator and the two zero bytes after the loop end the
        // list: "a", "b" is stored as 61 00 00 00 62 00 00 00 00 00.
        for (const std::u16string &d : data) {
            std::vector<uint8_t> bytes = WideBytes(d);
            out->data.insert(out->data.end(), bytes.begin(), bytes.end());
        }
        out->data.push_back(0);
        out->data.push_back(0);
        break;
    case kAddRegTypeDword: {
        out->type = REG_DWORD;
        ULONG v = data.empty() ? 0 : Number(data[0]);
        // Exactly four data fields are read as separate hex bytes, lowest first: 01,02,00,00 gives
        // 0x00000201, or 513. With any other count the first field is the whole number, and no
        // data means 0.
        if (data.size() == 4)
            v = Number(u"0x" + data[0]) | Number(u"0x" + data[1]) << 8 | Number(u"0x" + data[2]) << 16 |
                Number(u"0x" + data[3]) << 24;
        // Stored lowest byte first, the layout of REG_DWORD data.
        out->data = {(uint8_t)v, (uint8_t)(v >> 8), (uint8_t)(v >> 16), (uint8_t)(v >> 24)};
        break;
    }
    default:
        // With bit 0 set, a zero high word means REG_BINARY, and otherwise the high word is itself
        // the registry type: 0x000B0001 gives type 11. The explicit "none" value has to be tested
        // first, or its high word would be taken as type 2.
        out->type = (flags & kAddRegTypeMask) == kAddRegTypeNone ? REG_NONE
                    : (flags & kAddRegBinaryValueType)            ? (flags >> 16 == 0 ? REG_BINARY : flags >> 16)
                                                                  : REG_SZ;
        // Each field is one byte written in hex without a prefix, so "1F" adds 0x1F.
        for (const std::u16string &d : data)
            out->data.push_back((uint8_t)Number(u"0x" + d));
        break;
    }
    return true;
}

/* The HKR lines of every section a directive of the section names ("AddReg = a, b"). */
std::vector<ntm::pnp::RegistryLine> AddRegLines(const inf::File &file, const inf::Section &section)
{
    std::vector<ntm::pnp::RegistryLine> out;
    for (const inf::Line &line : section.lines) {
        // Directive names are matched without regard to ASCII case, and lines without a key cannot
        // be directives.
        if (!line.hasKey || UpperAscii16(line.key) != u"ADDREG")
            continue;
        for (const std::u16string &name : line.fields) {
            const inf::Section *regs = inf::FindSection(file, name);
            // A directive may name a section the INF does not have; it adds nothing and the
            // remaining names are still read.
            if (regs == nullptr)
                continue;
            for (const inf::Line &reg : regs->lines) {
                // A new object is needed for each line, because RegistryLineOf appends to data in
                // its multi-string and byte cases and would otherwise carry over bytes from the
                // line before.
                ntm::pnp::RegistryLine r;
                if (RegistryLineOf(reg, &r))
                    out.push_back(r);
            }
        }
    }
    return out;
}

/* The architecture decoration of this machine ("amd64", "x86", "ia64"). */
std::u16string Architecture()
{
    // Upper case because ModelsSection compares this text with upper-cased decorations. Any
    // architecture other than the two listed counts as X86.
    switch (Machine().nativeArchitecture) {
    case PROCESSOR_ARCHITECTURE_AMD64: return u"AMD64";
    case PROCESSOR_ARCHITECTURE_IA64: return u"IA64";
    default: return u"X86";
    }
}

/* The install section this machine uses: <name>.NT<architecture>, <name>.NT, <name> on Windows NT;
 * <name> on 9x. */
const inf::Section *ChooseInstallSection(const inf::File &file, const std::u16string &name, std::u16string *chosen)
{
    std::vector<std::u16string> candidates = {name};
    // Most specific first, since the first section found wins. For "Port" on an AMD64 machine the
    // order is Port.NTAMD64, Port.NT, Port. HasSecurity is what separates Windows NT from 9x
    // throughout this code.
    if (Machine().HasSecurity())
        candidates = {name + u".NT" + Architecture(), name + u".NT", name};
    // The name handed back is that of the section found, decoration included, and ServiceOf builds
    // on it. When no candidate exists, chosen is left untouched and the result is null.
    for (const std::u16string &c : candidates)
        if (const inf::Section *s = inf::FindSection(file, c)) {
            *chosen = s->name;
            return s;
        }
    return nullptr;
}

/* The service an AddService directive of <section>.Services installs; false when there is none. */
bool ServiceOf(const inf::File &file, const std::u16string &installSection, ntm::pnp::ServiceInstallation *out)
{
    // installSection must be the decorated name from ChooseInstallSection: if Port.NT was chosen,
    // the services are looked up in Port.NT.Services, not Port.Services.
    const inf::Section *services = inf::FindSection(file, installSection + u".Services");
    if (services == nullptr)
        return false;
    // The first usable AddService line decides, as both paths below it return; later ones are not
    // read.
    for (const inf::Line &line : services->lines) {
        if (!line.hasKey || UpperAscii16(line.key) != u"ADDSERVICE" || line.fields.empty())
            continue;
        out->name = Utf8(line.fields[0]);
        // The directive reads "AddService = name, flags, section". The flags are not used, and
        // without a section that can be found the service is reported with only its name set.
        const inf::Section *install = line.fields.size() > 2 ? inf::FindSection(file, line.fields[2]) : nullptr;
        if (install == nullptr)
            return true;
        for (const inf::Line &value : install->lines) {
            if (!value.hasKey || value.fields.empty())
                continue;
            // Keys not listed here are ignored, and an absent key leaves the member as the caller
            // passed it. For ServiceBinary only the file name is kept and placed under
            // System32\drivers, so a folder or directory id before it has no effect.
            std::u16string key = UpperAscii16(value.key);
            if (key == u"SERVICETYPE")
                out->type = Number(value.fields[0]);
            else if (key == u"STARTTYPE")
                out->start = Number(value.fields[0]);
            else if (key == u"ERRORCONTROL")
                out->errorControl = Number(value.fields[0]);
            else if (key == u"DISPLAYNAME")
                out->displayName = value.fields[0];
            else if (key == u"SERVICEBINARY")
                out->imagePath = u"\\SystemRoot\\System32\\drivers\\" + FileNameOf(value.fields[0]);
        }
        // These come from the service's own install section and stay apart from driverKeyLines,
        // which BindModels collects from the device's install section.
        out->lines = AddRegLines(file, *install);
        return true;
    }
    return false;
}

/* The models section a [Manufacturer] line names for this machine: the one with its NT
 * decoration when the line lists it and the section exists, else the undecorated one. */
const inf::Section *ModelsSection(const inf::File &file, const inf::Line &manufacturer)
{
    if (manufacturer.fields.empty())
        return nullptr;
    const std::u16string &base = manufacturer.fields[0];
    if (Machine().HasSecurity()) {
        // Decorations are tried in the order the line lists them, not by how specific they are:
        // with "Acme, NT, NTamd64" and both sections present, Acme.NT is taken. A listed
        // decoration whose section is absent is passed over.
        for (size_t i = 1; i < manufacturer.fields.size(); i++) {
            std::u16string decoration = UpperAscii16(manufacturer.fields[i]);
            if (decoration == u"NT" + Architecture() || decoration == u"NT")
                if (const inf::Section *s = inf::FindSection(file, base + u"." + manufacturer.fields[i]))
                    return s;
        }
    }
    return inf::FindSection(file, base);
}

/* Binds every models line of the stored INF to what its install section installs. */
std::vector<std::string> BindModels(const inf::File &file, const std::u16string &storedName)
{
    // Collects the hardware and compatible ids actually bound, in file order. An INF that binds
    // nothing gives an empty list, not an error.
    std::vector<std::string> bound;
    ntm::pnp::DriverInstallation base;
    base.infPath = storedName;
    base.providerName = inf::FirstValue(file, u"Version", u"Provider");
    base.className = inf::FirstValue(file, u"Version", u"Class");
    // The class GUID is the one required Version value here; without a readable one, nothing in
    // the INF is bound.
    if (!ParseGuidText(inf::FirstValue(file, u"Version", u"ClassGUID"), &base.classGuid))
        return bound;
    base.assignsPortName = memcmp(&base.classGuid, &kPortsClass, sizeof(GUID)) == 0 ||
                           memcmp(&base.classGuid, &kModemClass, sizeof(GUID)) == 0;
    const inf::Section *manufacturers = inf::FindSection(file, u"Manufacturer");
    if (manufacturers == nullptr)
        return bound;
    for (const inf::Line &manufacturer : manufacturers->lines) {
        const inf::Section *models = ModelsSection(file, manufacturer);
        if (models == nullptr)
            continue;
        for (const inf::Line &model : models->lines) {
            // A models line reads "description = install section, id, more ids", so fewer than two
            // fields leaves no id to bind.
            if (model.fields.size() < 2)
                continue;
            // Copied anew for each model, so that the section, registry lines and service of one
            // model do not leak into the next.
            ntm::pnp::DriverInstallation installation = base;
            installation.description = model.key;
            const inf::Section *install = ChooseInstallSection(file, model.fields[0], &installation.infSection);
            if (install == nullptr)
                continue;
            installation.driverKeyLines = AddRegLines(file, *install);
            // With no service section, an NTMPDriver string in the root of the driver key names
            // the driver file instead: "serial.sys" gives service "serial" and the image
            // \SystemRoot\System32\drivers\serial.sys. This has to follow AddRegLines, whose
            // result it searches.
            if (!ServiceOf(file, installation.infSection, &installation.service)) {
                for (const ntm::pnp::RegistryLine &line : installation.driverKeyLines)
                    if (line.subkey.empty() && UpperAscii16(line.name) == u"NTMPDRIVER" && line.type == REG_SZ) {
                        std::u16string binary = TextOf(line.data);
                        installation.service.name = Utf8(binary.substr(0, binary.rfind(u'.')));
                        installation.service.imagePath = u"\\SystemRoot\\System32\\drivers\\" + binary;
                    }
            }
            // Neither an AddService directive nor NTMPDriver named a driver, so there is nothing
            // to bind the ids to.
            if (installation.service.name.empty())
                continue;
            // Field 0 is the install section; each id after it is bound to the same installation.
            for (size_t i = 1; i < model.fields.size(); i++) {
                ntm::pnp::BindInstalledDriver(model.fields[i], installation);
                bound.push_back(Utf8(model.fields[i]));
            }
        }
    }
    return bound;
}

}  // namespace

// Rebuilds both files from what the two INF folders hold at the time of the call, so it must run
// after a new INF has been stored.
void WriteDriverDatabase()
{
    std::vector<std::string> names;
    for (const std::u16string &folder : {InfFolder(), InfFolder() + u"\\other"})
        if (fs::Entry *e = fs::Find(folder))
            for (const std::u16string &key : e->children) {
                // Children are held as keys, so each has to be looked up to get its entry.
                fs::Entry *f = fs::Find(key);
                if (!f->folder && UpperAscii16(f->name).size() > 4 &&
                    UpperAscii16(f->name).compare(f->name.size() - 4, 4, u".INF") == 0)
                    names.push_back(Utf8(UpperAscii16(f->name)) + " " + std::to_string(f->content.size()));
            }
    // Sorting makes the files depend on the set of INFs alone, not on the order in which the
    // folders list them.
    std::sort(names.begin(), names.end());
    std::string index, data;
    for (const std::string &n : names) {
        // An entry "MODEM.INF 1200" puts "MODEM.INF" in the index and the whole text, with the
        // size in characters of the content, in the data file.
        index += n.substr(0, n.find(' ')) + "\r\n";
        data += n + "\r\n";
    }
    fs::CreateFileEntry(InfFolder() + u"\\drvidx.bin", index, FILE_ATTRIBUTE_ARCHIVE);
    fs::CreateFileEntry(InfFolder() + u"\\drvdata.bin", data, FILE_ATTRIBUTE_ARCHIVE);
}

// Reports failure by throwing std::runtime_error. The source is found, parsed and checked for its
// signature before anything is written, so a bad INF leaves the store as it was.
OemInfInstallation InstallOemInf(const std::string &sourcePath)
{
    fs::Entry *source = fs::Find(FromUtf8(sourcePath));
    if (source == nullptr || source->folder)
        throw std::runtime_error("no INF file " + sourcePath);
    inf::File file;
    UINT line = 0;
    if (inf::Parse(source->content, &file, &line) != ERROR_SUCCESS || !inf::HasWin4Signature(file))
        throw std::runtime_error("the INF file " + sourcePath + " does not open (line " + std::to_string(line) + ")");
    // The store is written from this copy, so nothing below depends on the source entry once new
    // entries are being created.
    std::string content = source->content;
    OemInfInstallation out;
    std::u16string stored;
    if (Machine().HasSecurity()) {
        // Takes the lowest free number, so gaps are filled: with oem0.inf and oem2.inf present the
        // next is oem1.inf. Content is not compared, so storing the same INF twice uses two
        // numbers.
        for (int n = 0; n <= kMaxOemNumber && stored.empty(); n++) {
            std::u16string name = u"oem" + FromUtf8(std::to_string(n)) + u".inf";
            if (fs::Find(InfFolder() + u"\\" + name) == nullptr)
                stored = name;
        }
        if (stored.empty())
            throw std::runtime_error("the INF store is full");
        fs::CreateFileEntry(InfFolder() + u"\\" + stored, content, FILE_ATTRIBUTE_ARCHIVE);
        // Dropping the four characters of ".inf" pairs the files by base name, oem3.inf with
        // oem3.pnf; SetupUninstallOEMInfA relies on this pairing to remove both.
        fs::CreateFileEntry(InfFolder() + u"\\" + stored.substr(0, stored.size() - 4) + u".pnf",
                            "PNF " + Utf8(stored), FILE_ATTRIBUTE_ARCHIVE);
        out.storedPath = Utf8(InfFolder() + u"\\" + stored);
    } else {
        // The path is normalized first because FileNameOf splits at backslashes only.
        stored = FileNameOf(fs::Normalize(FromUtf8(sourcePath)));
        fs::CreateFolder(InfFolder() + u"\\other");
        fs::CreateFileEntry(InfFolder() + u"\\other\\" + stored, content, FILE_ATTRIBUTE_ARCHIVE);
        out.storedPath = Utf8(InfFolder() + u"\\other\\" + stored);
        ntm::reg::SetString(kOemNameKey, FromUtf8(out.storedPath), FromUtf8(sourcePath));
        // Comes after the INF is written, as the database is made from the folder listing.
        WriteDriverDatabase();
    }
    out.storedName = Utf8(stored);
    // The INF is already stored at this point and stays so even if no model could be bound; the
    // caller can tell from an empty boundIds.
    out.boundIds = BindModels(file, stored);
    return out;
}

namespace {

/* Whether a driver key of an installed device names the INF (its InfPath value). */
bool InfInUse(const std::u16string &name)
{
    // Driver keys lie two levels down, class and then instance, so both levels are walked until a
    // match is found. Keys without an InfPath value are passed over, and names are compared
    // without regard to ASCII case.
    std::u16string root = ntm::pnp::ClassRootPath();
    for (const std::u16string &cls : ntm::reg::ListSubkeys(root))
        for (const std::u16string &instance : ntm::reg::ListSubkeys(root + u"\\" + cls)) {
            std::optional<std::u16string> inf = ntm::reg::GetString(root + u"\\" + cls + u"\\" + instance, u"InfPath");
            if (inf && UpperAscii16(*inf) == UpperAscii16(name))
                return true;
        }
    return false;
}

}  // namespace

}  // namespace w32

using namespace w32;

extern "C" {

/* InfFileName is a file name in the Windows INF folder; an INF a device's driver key still names
 * stays unless SUOI_FORCEDELETE is given. */
BOOL WINAPI SetupUninstallOEMInfA(PCSTR InfFileName, DWORD Flags, PVOID Reserved)
{
    std::u16string name = FromAnsiZ(InfFileName);
    // The name is appended to the INF folder below, so one containing a backslash is refused as a
    // parameter error rather than looked up.
    if (InfFileName == nullptr || Reserved != nullptr || name.empty() || name.find(u'\\') != std::u16string::npos) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::u16string folder = InfFolder() + u"\\";
    fs::Entry *inf = fs::Find(folder + name);
    if (inf == nullptr || inf->folder) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return FALSE;
    }
    // SUOI_FORCEDELETE is tested first, which also spares the walk through the class keys. The
    // check comes before either file is removed, so a refusal leaves the pair whole.
    if (!(Flags & SUOI_FORCEDELETE) && InfInUse(name)) {
        SetLastError(ERROR_INF_IN_USE_BY_DEVICES);
        return FALSE;
    }
    fs::Remove(folder + name);
    // Only the last extension is replaced, oem3.inf giving oem3.pnf; a name without a dot has .pnf
    // added to it.
    size_t dot = name.rfind(u'.');
    fs::Remove(folder + (dot == std::u16string::npos ? name : name.substr(0, dot)) + u".pnf");
    return TRUE;
}

}  // extern "C"
