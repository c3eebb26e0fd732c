/* A test product: the product's texts, but no installed-driver check (so the old-driver prompt
 * runs), no failure texts of its own (so the built-in ones are used), a text for an OS mismatch,
 * no connected-device check, a progress text of its own, and extra switches. */
#include "uninstall.h"

namespace {

const char *const kDriverFiles[] = {"qm71bus.sys", nullptr};
const char *const kEnumeratorNames[] = {"QM71CR", nullptr};
const char *const kVidPids[] = {"4D71/0701", nullptr};
const char *const kExtraKeys[] = {nullptr};
const char kCaption[] = "zo TQ40RX USBドライバのアンインストール";

}  // namespace

DriverSetDescriptor ProductDescriptor = {
    "zo TQ40RX",                                                  // productName
    "zo",                                                         // makerName
    "zo",                                                         // makerNameAgain
    0,                                                            // reserved1
    kDriverFiles,                                                 // driverFiles
    kEnumeratorNames,                                             // enumeratorNames
    kVidPids,                                                     // vidPidList
    kExtraKeys,                                                   // extraKeys
    "QM71Uninstall.exe",                                          // uninstallerFileName
    "{17164E14-E08E-4801-8468-6F251B600881}",                     // productGuid
    "QM71",                                                       // filePrefix
    {0, 0, 0},                                                    // reserved2
    {},                                                           // installationTexts
    0,                                                            // dialogId
    0,                                                            // textControlId
    0,                                                            // uninstallButtonId
    0,                                                            // cancelButtonId
    kCaption,                                                     // dialogTitle
    "zo TQ40RX USBドライバのアンインストールを行います。",         // dialogText
    "アンインストール",                                            // uninstallCaption
    "キャンセル",                                                  // cancelCaption
    kCaption,                                                     // cancelledCaption
    "zo TQ40RX USBドライバのアンインストールを中止しました。",     // cancelledText
    kCaption,                                                     // successCaption
    "zo TQ40RX USBドライバをアンインストールしました。",           // successText
    kCaption,                                                     // oldDriverCaption
    "互換性のあるドライバが見つかりました。\n"
    "古いバージョンのドライバがインストールされていた可能性があります。\n"
    "古いドライバをアンインストールしますか?",                    // oldDriverText
    nullptr,                                                      // installFailureCaption
    nullptr,                                                      // installFailureText
    0,                                                            // reserved3
    "",                                                           // installSwitchText
    "-skip_inf_validation",                                       // extraSwitches
    nullptr,                                                      // moreDriverFiles
    nullptr,                                                      // failureCaption
    nullptr,                                                      // failureText
    nullptr,                                                      // alreadyInstalledText
    nullptr,                                                      // notInstalledText
    nullptr,                                                      // installAdminText
    "Administrator権限のあるユーザーでアンインストールを実行してください。",  // notAdminText
    nullptr,                                                      // deviceConnectedText
    "ドライバを削除しています...",                                 // progressText
    {0, 0, 0, 0, 0},                                              // reserved4
    "このWindowsには対応していません。",                           // osMismatchText
    nullptr,                                                      // companyKeyName
    {0, 0, 0, 0, 0, 0, 0},                                        // reserved5
    nullptr,                                                      // netComponentsA
    nullptr,                                                      // netComponentsB
    nullptr,                                                      // netLockInstallCaption
    nullptr,                                                      // netLockUninstallCaption
    nullptr,                                                      // netLockInstallText
    nullptr,                                                      // netLockUninstallText
    {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},                            // reserved6
};
