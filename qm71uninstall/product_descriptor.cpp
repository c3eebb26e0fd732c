/* This product: the zo TQ40RX USB drivers. Its texts are compiled to code page 932. */
#include "src/uninstall.h"

namespace {

// Bare file names without a directory. The descriptor has no element count beside this pointer, so
// the closing nullptr is what marks the end; a new driver file goes in front of it.
const char *const kDriverFiles[] = {
    "qm71wh.sys",  "qm71whnt.sys", "qm71bus.sys",  "qm71cm.sys",   "qm71cmnt.sys",
    "qm71mdm.sys", "qm71mdfl.sys", "qm71diag.sys", "qm71hsdp.sys", "qm71obex.sys", nullptr,
};

// HardwareIdMatches lower-cases both this name and a device's first hardware id, then looks for
// the name anywhere in the id. QM71CR therefore becomes "qm71cr" and matches whatever precedes or
// follows it. RemoveMatchingDevices removes each device that matches, so a short or common name
// here would take in devices of other products.
const char *const kEnumeratorNames[] = {"QM71CR", nullptr};

/* Every vendor id 0000 device, and the handset. */
const char *const kVidPids[] = {"0000", "4D71/0701", nullptr};

// Holds just the terminator: the descriptor still gets a valid pointer, and a walk over the list
// stops at its first element.
const char *const kExtraKeys[] = {nullptr};

// Shared by the dialog title and the cancelled, success, old-driver and failure captions, so an
// edit here changes all five. The dialog title goes through SetWindowTextA, which reads the bytes
// in the ANSI code page.
const char kCaption[] = "zo TQ40RX USBドライバのアンインストール";

}  // namespace

// Left non-const because the dialog and control ids start at 0 and are stored at run time; that
// must happen before ShowUninstallDialog, which picks the template by dialogId, while
// UninstallDlgProc compares button ids with them. Values are positional, so swapping two
// neighbouring texts still compiles. productGuid must keep the 38-character braced form:
// StringToGuid feeds it to the presence test and to the disabling of interface devices. In
// vidPidList, 4D71/0701 yields the pattern "vid_4d71&pid_0701" and the value name
// IgnoreHWSerNum4D710701, whereas 0000 yields "vid_0000" and no value name. A null progressText
// makes the dialog show its built-in English text.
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
    0,                                                            // dialogId (stored by WinMain)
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
    "",                                                           // extraSwitches
    nullptr,                                                      // moreDriverFiles
    kCaption,                                                     // failureCaption
    "zo TQ40RX USBドライバのアンインストールに失敗しました。",     // failureText
    nullptr,                                                      // alreadyInstalledText
    "zo TQ40RX USBドライバはインストールされていませんでした。",   // notInstalledText
    nullptr,                                                      // installAdminText
    "Administrator権限のあるユーザーでアンインストールを実行してください。",  // notAdminText
    "デバイスが接続されています。切り離してからアンインストールしてください。",  // deviceConnectedText
    nullptr,                                                      // progressText
    {0, 0, 0, 0, 0},                                              // reserved4
    nullptr,                                                      // osMismatchText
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
