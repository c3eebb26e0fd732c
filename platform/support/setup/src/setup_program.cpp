/*
 * The setup program stand-in: what the product's setup program writes, on the machine in use.
 */
#include <qm71setup/setup_program.h>

#include <ntmodel/model.h>
#include <ntmodel/registry.h>
#include <w32model/w32sim.h>

#include <cstdio>
#include <stdexcept>

namespace qm71setup {

namespace {

const char *const kDriverBinaries[] = {"qm71bus.sys", "qm71mdm.sys", "qm71obex.sys", "qm71hsdp.sys",
                                       "qm71wh.sys",  "qm71cm.sys"};
constexpr char kCatalog[] = "qm71.cat";
constexpr char kSetupExe[] = "Setup.exe";
constexpr char kUninstaller[] = "QM71Uninstall.exe";
constexpr char kVendorProduct[] = "4D71/0701";

std::u16string Machine(const std::string &path) { return ntm::reg::NativePath(u"HKLM\\" + ntm::U16(path.c_str())); }

void SetString(const std::string &key, const std::string &name, const std::string &value)
{
    ntm::reg::SetString(Machine(key), ntm::U16(name.c_str()), ntm::U16(value.c_str()));
}

std::string Numbered(const char *prefix, size_t n)
{
    char name[32];
    snprintf(name, sizeof name, "%s%4.4x", prefix, (unsigned)n);
    return name;
}

/* The folder and each missing one above it; the top-most created one is returned. Texts here are
 * ASCII. */
std::string CreateFolders(const std::string &folder)
{
    std::string created;
    for (size_t slash = folder.find('\\', 3);; slash = folder.find('\\', slash + 1)) {
        std::string part = folder.substr(0, slash);
        if (!w32::FileExists(part)) {
            w32::AddFolder(part);
            if (created.empty())
                created = part;
        }
        if (slash == std::string::npos)
            break;
    }
    return created;
}

}  // namespace

SetupReport RunSetupProgram(const SetupOptions &options)
{
    const w32::MachineProfile &machine = w32::Machine();
    SetupReport report;
    report.installFolder = options.installFolder.empty() ? machine.programFilesDir + "\\zo\\TQ40RX" : options.installFolder;
    report.createdFolder = CreateFolders(report.installFolder);
    report.uninstallerPath = report.installFolder + "\\" + kUninstaller;
    w32::InstallProgram(report.uninstallerPath, options.uninstallerProgram);

    std::vector<std::string> folderFiles = {kUninstaller};
    for (const ProductInf &inf : options.infs) {
        std::string copy = report.installFolder + "\\" + inf.fileName;
        w32::AddFile(copy, inf.text);
        folderFiles.push_back(inf.fileName);
        w32::OemInfInstallation stored = w32::InstallOemInf(copy);
        report.storedInfs.push_back(stored.storedPath);
        report.boundIds.insert(report.boundIds.end(), stored.boundIds.begin(), stored.boundIds.end());
    }
    w32::AddFile(report.installFolder + "\\" + kCatalog, "catalog");
    w32::AddFile(report.installFolder + "\\" + kSetupExe, "setup program");
    folderFiles.push_back(kCatalog);
    folderFiles.push_back(kSetupExe);
    bool amd64 = machine.nativeArchitecture == PROCESSOR_ARCHITECTURE_AMD64;
    std::string architectureFolder = report.installFolder + (amd64 ? "\\amd64" : "\\i386");
    w32::AddFolder(architectureFolder);

    std::string driverFolder = machine.HasSecurity() ? machine.systemDir + "\\drivers"
                                                     : machine.windowsDir + "\\System32\\Drivers";
    for (const char *binary : kDriverBinaries) {
        std::string path = driverFolder + "\\" + binary;
        w32::AddFile(path, std::string("driver image ") + binary);
        w32::AddFile(architectureFolder + "\\" + binary, std::string("driver image ") + binary);
        report.driverFiles.push_back(path);
    }

    SetString(kProductKey, "InstallPath", report.installFolder);
    if (!report.createdFolder.empty())
        SetString(kProductKey, "CreatedPath", report.createdFolder);
    if (!options.uninstallerSwitches.empty())
        SetString(kProductKey, "UninstallerCmdLineSwitch", options.uninstallerSwitches);
    for (size_t i = 0; i < report.storedInfs.size(); i++)
        SetString(kProductKey, Numbered("", i), report.storedInfs[i]);
    if (options.recordUsbIds)
        SetString(kProductKey, Numbered("VIDPID", 0), kVendorProduct);
    for (size_t i = 0; options.recordFiles && i < folderFiles.size(); i++)
        SetString(kProductKey, Numbered("FILES", i), folderFiles[i]);

    SetString(kUninstallEntry, "DisplayName", "zo TQ40RX USB Software");
    SetString(kUninstallEntry, "UninstallString", report.uninstallerPath);
    if (machine.HasSecurity()) {
        const unsigned char one = 1;
        ntm::reg::SetValue(Machine(kUsbFlagsKey), ntm::U16(kIgnoreHwSerNumValue), REG_BINARY, &one, sizeof one);
    }
    return report;
}

}  // namespace qm71setup
