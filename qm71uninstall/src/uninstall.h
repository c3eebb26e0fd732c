/*
 * QM71Uninstall: a generic engine that removes a driver set, driven by one constant product
 * descriptor; all state of a run lives in one UninstallContext. Plans are singly linked lists
 * that grow at the head. Every routine reports success or failure (or the code its contract
 * names) and shows nothing: only the main flow shows boxes and sets the exit code. ANSI forms of
 * the Win32 API throughout; texts are in code page 932.
 */
#pragma once

#include <windows.h>
#include <setupapi.h>

/* ---- Sizes of the fixed buffers ---- */

constexpr size_t kPathSize = 260;             // paths and the RunOnce data
constexpr size_t kCommandSize = 2048;         // the command line with the extra switches
constexpr size_t kNodeTextSize = 1024;        // a StringNode's text, enumerated names
constexpr size_t kKeyPathSize = 10240;        // a KeyValueNode's key path
constexpr size_t kHardwareIdSize = 2048;      // the hardware-id and driver-key property buffers
constexpr size_t kBoxTextSize = 1024;         // a result box's text

/* ---- The product descriptor ---- */

typedef const char *const *TextList;          // a null-ended array of texts
typedef const WCHAR *const *WideTextList;

/* The product's only data; fields the uninstaller does not read are carried for the
 * installation side. A null text means "none" unless a default is given. */
struct DriverSetDescriptor {
    const char *productName;          // name of the product's Uninstall entry
    const char *makerName;            // not read
    const char *makerNameAgain;       // not read
    DWORD reserved1;
    TextList driverFiles;             // file names of the driver binaries
    TextList enumeratorNames;         // enumerator names of the product's devices
    TextList vidPidList;              // "VVVV" or "VVVV/PPPP" USB ids of the product's devices
    TextList extraKeys;               // further HKLM keys to delete ('-': OsCode 6 and below, '+': 7 and above)
    const char *uninstallerFileName;  // the uninstaller's own file name (RunOnce value name)
    const char *productGuid;          // mutex, product key, marker subkey, device interface class
    const char *filePrefix;           // prefix of the product's file names
    DWORD reserved2[3];
    const char *installationTexts[11];  // not read
    WORD dialogId;                    // stored by WinMain
    WORD textControlId;
    WORD uninstallButtonId;
    WORD cancelButtonId;
    const char *dialogTitle;
    const char *dialogText;
    const char *uninstallCaption;
    const char *cancelCaption;
    const char *cancelledCaption;
    const char *cancelledText;
    const char *successCaption;
    const char *successText;
    const char *oldDriverCaption;
    const char *oldDriverText;
    const char *installFailureCaption;  // not read
    const char *installFailureText;     // not read
    DWORD reserved3;
    const char *installSwitchText;      // not read
    const char *extraSwitches;          // appended to every command line
    TextList moreDriverFiles;           // may be null
    const char *failureCaption;
    const char *failureText;            // null: the built-in texts
    const char *alreadyInstalledText;   // not read
    const char *notInstalledText;       // second line for 12; set: the installed-driver check runs
    const char *installAdminText;       // not read
    const char *notAdminText;           // second line for 13
    const char *deviceConnectedText;    // second line for 14; set: a connected device stops the run
    const char *progressText;           // null: "Uninstalling..."
    DWORD reserved4[5];
    const char *osMismatchText;         // second line for 10
    const char *companyKeyName;         // null or empty: "ORVA"
    DWORD reserved5[7];
    WideTextList netComponentsA;        // network components to remove first; may be null
    WideTextList netComponentsB;        // network components to remove second
    const char *netLockInstallCaption;
    const char *netLockUninstallCaption;  // null: the built-in text
    const char *netLockInstallText;
    const char *netLockUninstallText;     // null: the built-in text
    DWORD reserved6[11];
};

/* This program's product (product_descriptor.cpp). */
extern DriverSetDescriptor ProductDescriptor;

/* ---- Lists ---- */

struct StringNode {
    StringNode *next;
    char text[kNodeTextSize];
};

struct KeyValueNode {
    KeyValueNode *next;
    char keyPath[kKeyPathSize];
    char valueName[kNodeTextSize];
};

/* Frees every node of a list (each a LocalAlloc block); returns null for the list's head. */
template <class Node>
Node *FreeNodes(Node *list)
{
    while (list != nullptr) {
        Node *next = list->next;
        LocalFree(list);
        list = next;
    }
    return nullptr;
}

/* A growable array over one SetupAPI device information set. */
struct DeviceListEntry {
    SP_DEVINFO_DATA device;
    SP_DEVICE_INTERFACE_DATA interfaceData;
    SP_DEVICE_INTERFACE_DETAIL_DATA_A *detail;   // null in device mode
};

struct DeviceList {
    HDEVINFO set;             // INVALID_HANDLE_VALUE while none is open
    BOOL deviceMode;          // TRUE: device elements, FALSE: device interfaces
    DeviceListEntry *entries;
    DWORD count;
    DWORD capacity;
};

constexpr DWORD kDeviceListGrowth = 16;

/* The records the system shares keep their documented sizes in the 32-bit build. */
static_assert(sizeof(void *) != 4 || sizeof(OSVERSIONINFOA) == 148, "OSVERSIONINFOA size");
static_assert(sizeof(void *) != 4 || sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A) == 5, "detail record size");
static_assert(sizeof(void *) != 4 || sizeof(SP_DEVINFO_DATA) == 28, "SP_DEVINFO_DATA size");
static_assert(sizeof(void *) != 4 || sizeof(SP_DEVICE_INTERFACE_DATA) == 28, "SP_DEVICE_INTERFACE_DATA size");
static_assert(sizeof(void *) != 4 || sizeof(StringNode) == 4 + kNodeTextSize, "StringNode size");
static_assert(sizeof(void *) != 4 || sizeof(KeyValueNode) == 4 + kKeyPathSize + kNodeTextSize, "KeyValueNode size");

/* ---- The operating system ---- */

typedef int OsCode;
constexpr OsCode kOsUnsupported = 0;
constexpr OsCode kOsWindows95 = 1;
constexpr OsCode kOsWindows95Osr2 = 2;
constexpr OsCode kOsWindows98 = 3;
constexpr OsCode kOsWindows98Se = 4;
constexpr OsCode kOsWindowsMe = 5;
constexpr OsCode kOsWindowsNt4 = 6;
constexpr OsCode kOsWindows2000 = 7;
constexpr OsCode kOsWindowsXp = 8;
constexpr OsCode kOsServer2003 = 9;           // + 1 on AMD64, + 2 on IA64
constexpr OsCode kOsVista = 12;               // + 1 on AMD64, + 2 on IA64
constexpr OsCode kOsWindows7 = 15;            // + 1 on AMD64, + 2 on IA64
constexpr OsCode kOsLaterNt = 18;

struct OsNameEntry {
    const char *name;
    OsCode first;   // the OS codes the name accepts: first to last
    OsCode last;
};
extern const OsNameEntry OsNameTable[11];

/* ---- The run ---- */

struct UninstallContext {
    DriverSetDescriptor *descriptor;
    OsCode osCode;
    int quiet;
    int leaveSource;
    int forceRebootPrompt;
    int msiMode;
    int showError;
    int prefixOnly;
    int forceRebooting;
    int beforeRebooting;
    int ignoreBeforeRebootCmd;
    int skipInfValidation;
    int ignoreAllError;
    int leaveServiceRegistryKey;
    int removePnfsOnly;
    int leaveIgnoreHwSerNum;
    char windowsDir[kPathSize];
    char modulePath[kPathSize];
    char installPath[kPathSize];
    char createdPath[kPathSize];
    int hasCreatedPath;
    StringNode *vidPids;
    int vidPidsFromRegistry;
    StringNode *installFiles;
    int filesFromRegistry;
    StringNode *enumeratorNames;
    StringNode *driverValues;
    StringNode *filesToDelete;
    StringNode *keysToDelete;
    KeyValueNode *valuesToDelete;
    StringNode *driverKeys;
    int rebootNeeded;
    char productKeyPath[kPathSize];
};

/* One switch: the flag it sets (null for -ensure_win, which names a system instead). */
struct SwitchEntry {
    const char *text;
    int UninstallContext::*flag;
};
extern const SwitchEntry SwitchTable[15];

/* The process exit codes. */
constexpr int kExitSuccess = 0;
constexpr int kExitRunOnceNotRegistered = 1;
constexpr int kExitRebootNeeded = 2;
constexpr int kExitOldDriverCancelled = 3;
constexpr int kExitAlreadyRunning = 4;
constexpr int kExitCancelled = 5;
constexpr int kExitBadSwitch = 8;
constexpr int kExitUnsupportedOs = 9;
constexpr int kExitOsMismatch = 10;
constexpr int kExitNotInstalled = 12;
constexpr int kExitNotAdministrator = 13;
constexpr int kExitDeviceConnected = 14;
constexpr int kExitWow64 = 15;
constexpr int kExitDialogFailed = -1;

/* ---- Main flow, command line, gates (run_uninstaller.cpp, command_line.cpp, os_code.cpp, gates.cpp,
 * restart.cpp, dialog.cpp) ---- */

int RunUninstaller(DriverSetDescriptor *descriptor, HINSTANCE instance, HINSTANCE previous, LPSTR commandLine,
                   int showCommand);
int ParseSwitches(const char *text, UninstallContext *context);
const char *MatchOsName(const char *text, OsCode osCode, int *accepted);
OsCode GetOsCode();
WORD GetNativeProcessorArchitecture();
BOOL IsRunningUnderWow64();
BOOL IsAdministrator(OsCode osCode);
BOOL IsTokenInAlias(DWORD relativeId);
BOOL IsDevicePresent(const char *guidText);
BOOL RegisterRunAfterReboot(const char *valueName, const char *modulePath);
void PromptReboot();
void ForceReboot(OsCode osCode);
int ShowUninstallDialog(HINSTANCE instance, UninstallContext *context);
INT_PTR CALLBACK UninstallDlgProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam);

/* ---- String lists (string_lists.cpp) ---- */

StringNode *FreeStringList(StringNode *list);
/* Pushes a copy of text at the head; false when it does not fit a node or memory is short. */
BOOL PushString(StringNode **list, const char *text);
BOOL EnumSubkeysToList(HKEY key, StringNode **list);
BOOL EnumValuesToList(HKEY key, StringNode **list);
BOOL ListSubkeys(const char *keyPath, StringNode **list);
BOOL ListValueNames(const char *keyPath, StringNode **list);

/* ---- Registry values and keys (registry_values.cpp, key_security.cpp) ---- */

BOOL QueryStringValue(HKEY key, const char *valueName, char *buffer, DWORD size);
BOOL ReadStringValue(const char *keyPath, const char *valueName, char *buffer, DWORD size);
BOOL KeyExists(const char *keyPath);
BOOL SetStringValue(HKEY key, const char *valueName, const char *text);
BOOL WriteStringValue(const char *keyPath, const char *valueName, const char *text);
BOOL DeleteRegistryValue(HKEY key, const char *valueName);
BOOL DeleteKeyTree(const char *keyPath);
BOOL DeleteValueForced(const char *keyPath, const char *valueName);
BOOL GetKeyDacl(const char *keyPath, PSECURITY_DESCRIPTOR *descriptor);
BOOL SetKeyDacl(const char *keyPath, PSECURITY_DESCRIPTOR descriptor);
BOOL GrantInteractiveAccess(const char *keyPath, DWORD accessMask);

/* ---- GUIDs (guid_text.cpp) ---- */

BOOL IsGuidStringSyntax(const char *text);
int HexDigitValue(char c);
GUID *ParseGuidString(GUID *guid, const char *text);
BOOL StringToGuid(const char *text, GUID *guid);

/* ---- SetupAPI (device_list.cpp) ---- */

BOOL EnumDeviceInfo(HDEVINFO set, DWORD index, SP_DEVINFO_DATA *device);
BOOL GetDeviceHardwareId(HDEVINFO set, SP_DEVINFO_DATA *device, char *buffer);
BOOL GetDeviceDriverKey(HDEVINFO set, SP_DEVINFO_DATA *device, char *buffer);
BOOL BuildDeviceList(DeviceList **list, const GUID *guid, BOOL presentOnly, BOOL deviceMode);
void FreeDeviceList(DeviceList *list);
BOOL GetInterfaceDetail(HDEVINFO set, SP_DEVICE_INTERFACE_DATA *interfaceData,
                        SP_DEVICE_INTERFACE_DETAIL_DATA_A *detail, DWORD detailSize, DWORD *requiredSize,
                        SP_DEVINFO_DATA *device);
BOOL GetInfStringField(INFCONTEXT *context, DWORD fieldIndex, char *buffer, DWORD bufferSize, DWORD *requiredSize);

/* ---- Text (text.cpp) ---- */

char *WideToAnsi(const WCHAR *text);
/* ASCII letters to lower (upper) case in place; the second byte of a double-byte character stays. */
void LowerText(char *text);
void UpperText(char *text);
/* Comparisons of ASCII letters without regard to case; double-byte characters compare exactly. */
BOOL EqualNoCase(const char *a, const char *b);
BOOL StartsWithNoCase(const char *text, const char *prefix);
BOOL ContainsText(const char *text, const char *part);
/* The last backslash that is not the second byte of a double-byte character; null when none. */
const char *FindLastBackslash(const char *path);
/* The text after the last backslash, or the whole path when it has none. */
const char *FileNamePart(const char *path);
/* folder, a backslash and name into out; FALSE (and an empty text) when it does not fit. */
BOOL JoinPath(char *out, size_t size, const char *folder, const char *name);
/* The path with its text from the last '.' on replaced by ".pnf"; FALSE for a path without '.'. */
BOOL PnfCompanion(char *out, size_t size, const char *path);

/* ---- Lists of key and value names (string_lists.cpp) ---- */

/* Pushes a (key path, value name) pair at the head; FALSE when it does not fit or memory is short. */
BOOL PushKeyValue(KeyValueNode **list, const char *keyPath, const char *valueName);

/* ---- Removal planning (removal_plan.cpp, installed_devices.cpp, hardware_ids.cpp) ---- */

int PlanRemoval(UninstallContext *context);
int ReadProductKey(UninstallContext *context);
BOOL HardwareIdMatches(const char *hardwareId, const StringNode *vidPids, const StringNode *enumeratorNames);
BOOL CollectDeviceDriverKeys(const StringNode *vidPids, const StringNode *enumeratorNames, StringNode **driverKeys);
BOOL CollectOemInfsFromDriverKeys(const StringNode *driverKeys, const char *windowsDir, const char *productGuid,
                                  StringNode **files);
void CollectInstalledInfs(UninstallContext *context);
BOOL ServiceImageIsDriverFile(const char *serviceKeyPath, TextList fileNames);
BOOL CollectServiceKeys(UninstallContext *context);
void FreeRemovalPlan(UninstallContext *context);

/* ---- Windows 9x registry collection (win9x_collection.cpp) ---- */

void CollectWindows9xKeys(UninstallContext *context);
BOOL CollectDriverValues(const char *deviceKeyPath, StringNode **list);
BOOL CollectEnumerator(const char *enumeratorName, UninstallContext *context);
BOOL CollectEnumKey(const char *base, const char *name, UninstallContext *context);
BOOL EnumKeyNameMatchesVidPid(char *deviceKeyName, const StringNode *vidPids);
BOOL CollectVidPidEnumKeys(UninstallContext *context);
int CollectOemNameValues(UninstallContext *context);
BOOL CollectMatchingInstances(const char *deviceKeyPath, const StringNode *enumeratorNames, StringNode **list);
BOOL CollectBusDevices(const char *busKeyPath, UninstallContext *context);
BOOL CollectClassKeys(UninstallContext *context);

/* ---- INF inspection and the installed-driver check (inf_inspection.cpp, installed_driver.cpp) ---- */

BOOL ScanInfDirectory(const char *infFolder, const StringNode *vidPids, const StringNode *enumeratorNames,
                      OsCode osCode, StringNode **files, BOOL skipValidation);
BOOL IsUninstallableInf(const char *infPath, OsCode osCode, BOOL skipValidation);
BOOL InfModelsMatch(const char *infPath, const StringNode *vidPids, const StringNode *enumeratorNames);
BOOL ListInfModelsSections(const char *infPath, StringNode **sections);
BOOL InfSectionHasMatchingId(const char *infPath, const char *section, const StringNode *vidPids,
                             const StringNode *enumeratorNames);
int CheckInstalledDriver(StringNode *vidPids, OsCode osCode, const char *productGuid);

/* ---- Removal (removal.cpp, device_removal.cpp, host_settings.cpp, install_folder.cpp) ---- */

int PerformRemoval(UninstallContext *context);
BOOL DisableInterfaceDevices(UninstallContext *context);
BOOL DisableDevice(UninstallContext *context, HDEVINFO set, SP_DEVINFO_DATA *device);
BOOL RemoveMatchingDevices(UninstallContext *context);
BOOL RemoveDevice(UninstallContext *context, HDEVINFO set, SP_DEVINFO_DATA *device);
DWORD RestoreSystemUpdates(UninstallContext *context, const char *keyPath, BOOL fullPath);
DWORD RestoreSystemUpdateValue(UninstallContext *context, const char *recordedName, DWORD newType,
                               const BYTE *newData, DWORD newSize, DWORD oldType, const BYTE *oldData,
                               DWORD oldSize);
BOOL DeleteIgnoreHwSerNumValues(const StringNode *vidPids);
BOOL DeleteCollectedValues(const KeyValueNode *values);
BOOL ForceDeleteFile(const char *path);
/* The prefix (only when the flag is set) followed by "*.*", into a buffer of kPathSize bytes. */
void BuildPrefixPattern(const char *prefix, BOOL usePrefix, char *pattern);
BOOL DeleteDirectoryFiles(const char *folder);
BOOL DeleteFileAtReboot(const char *path, OsCode osCode);
void ScheduleDeleteAtReboot(const StringNode *paths, OsCode osCode);
void RemoveInstallFolder(UninstallContext *context);

/* ---- Network components (net_components.cpp) ---- */

struct IUnknown;
struct INetCfg;
HRESULT RemoveNetComponent(const WCHAR *componentId, UninstallContext *context, int *rebootNeeded);
HRESULT AcquireNetCfg(const WCHAR *lockClient, INetCfg **netCfg, UninstallContext *context, BOOL installation);
HRESULT ReleaseNetCfg(INetCfg *netCfg);
int PromptNetCfgLockHolder(UninstallContext *context, const WCHAR *holder, BOOL installation);
void ReleaseComInterface(IUnknown *object);
