/*
 * A stand-in for the product's setup program (outside the package), for tests and the simulator:
 * it writes only what that program writes. The product's INF files go through the system's OEM
 * INF store (each models line becoming a binding of the Plug and Play manager); the driver
 * binaries go to the system's driver folder; the installation folder gets the uninstaller (as a
 * program the launcher runs), the INF files, a catalog, Setup.exe and the architecture folder; the
 * product key, the Uninstall entry and (on Windows NT) the IgnoreHWSerNum values are written. Call after
 * w32::UseMachine.
 */
#pragma once

#include <string>
#include <vector>

namespace qm71setup {

/* One INF file the setup program carries: its name and its text. */
struct ProductInf {
    const char *fileName;
    const char *text;
};

/* The product's INF files, in the order the setup program installs them (product_infs.cpp). */
const std::vector<ProductInf> &ProductInfs();

struct SetupOptions {
    std::string installFolder;        // empty: <Program Files>\zo\TQ40RX
    std::string uninstallerProgram = "QM71Uninstall";   // the image the launcher runs for it
    bool recordUsbIds = false;        // VIDPID0000, ... in the product key
    bool recordFiles = false;         // FILES0000, ... in the product key
    std::string uninstallerSwitches;  // the product key's UninstallerCmdLineSwitch; empty: none
    std::vector<ProductInf> infs = ProductInfs();
};

struct SetupReport {
    std::string installFolder;
    std::string createdFolder;            // the top-most folder the setup program created
    std::string uninstallerPath;
    std::vector<std::string> storedInfs;  // where the INF store put each INF, in order
    std::vector<std::string> boundIds;    // the hardware ids the stored INFs bind
    std::vector<std::string> driverFiles; // where the driver binaries went
};

/* Installs the product on the machine in use; std::runtime_error when an INF does not install. */
SetupReport RunSetupProgram(const SetupOptions &options = SetupOptions());

/* Names and ids the setup program writes. */
constexpr char kProductKey[] = "Software\\ORVA\\{17164E14-E08E-4801-8468-6F251B600881}";
constexpr char kUninstallEntry[] = "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\zo TQ40RX";
constexpr char kUsbFlagsKey[] = "System\\CurrentControlSet\\Control\\UsbFlags";
constexpr char kIgnoreHwSerNumValue[] = "IgnoreHWSerNum4D710701";

}  // namespace qm71setup
