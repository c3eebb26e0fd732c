/*
 * What the uninstaller's tests share: a machine of a chosen profile, runs of the program images
 * through the launcher with a script of the user, the boxes the runs showed, the product's texts
 * (UTF-8), and root devices whose test driver registers the product's device interface.
 */
#pragma once

#include "model_test.h"

#include "uninstall.h"

#include <ntmodel/pnp.h>
#include <w32model/w32sim.h>

#include <functional>
#include <string>
#include <vector>

namespace uninstalltest {

constexpr char kProgram[] = "QM71Uninstall";
constexpr char kTestProgram[] = "QM71UninstallTest";   // built with the test descriptor
constexpr char kModulePath[] = "C:\\Program Files\\zo\\TQ40RX\\QM71Uninstall.exe";
constexpr char kProductGuid[] = "{17164E14-E08E-4801-8468-6F251B600881}";
extern const GUID kProductInterface;
/* The setup class the test devices are installed in. */
extern const GUID kTestDeviceClass;

/* The product's texts. */
constexpr char kCaption[] = "zo TQ40RX USBドライバのアンインストール";
constexpr char kDialogText[] = "zo TQ40RX USBドライバのアンインストールを行います。";
constexpr char kUninstallCaption[] = "アンインストール";
constexpr char kCancelCaption[] = "キャンセル";
constexpr char kCancelledText[] = "zo TQ40RX USBドライバのアンインストールを中止しました。";
constexpr char kSuccessText[] = "zo TQ40RX USBドライバをアンインストールしました。";
constexpr char kOldDriverText[] =
    "互換性のあるドライバが見つかりました。\n古いバージョンのドライバがインストールされていた可能性があります。\n"
    "古いドライバをアンインストールしますか?";
constexpr char kFailureText[] = "zo TQ40RX USBドライバのアンインストールに失敗しました。";
constexpr char kNotInstalledText[] = "zo TQ40RX USBドライバはインストールされていませんでした。";
constexpr char kNotAdminText[] = "Administrator権限のあるユーザーでアンインストールを実行してください。";
constexpr char kDeviceConnectedText[] = "デバイスが接続されています。切り離してからアンインストールしてください。";
constexpr char kWow64Text[] = "This application is not supported by this processor type.";
/* The test descriptor's own texts. */
constexpr char kTestOsMismatchText[] = "このWindowsには対応していません。";
constexpr char kTestProgressText[] = "ドライバを削除しています...";

/* A box as the user saw it. */
struct Box {
    std::string text;
    std::string caption;
    UINT flags;
    bool operator==(const Box &o) const { return text == o.text && caption == o.caption && flags == o.flags; }
};
std::ostream &operator<<(std::ostream &out, const Box &box);

/* The product's failure box for a code, with its second line when it has one. */
Box FailureBox(int code, const std::string &secondLine = std::string());
/* The test descriptor's failure box: the built-in texts. */
Box DefaultFailureBox(int code, const std::string &secondLine = std::string());
Box SuccessBox();
Box CancelledBox();
Box OldDriverBox();

/* What the user does in a run. */
struct Action {
    enum Kind { Answer, Press, Close, FailDialog } kind;
    int value;
};
constexpr Action PressUninstall{Action::Press, 1003};
constexpr Action PressCancel{Action::Press, 1004};
constexpr Action CloseTheDialog{Action::Close, 0};
constexpr Action FailTheDialog{Action::FailDialog, 0};
constexpr Action AnswerOk{Action::Answer, IDOK};
constexpr Action AnswerCancel{Action::Answer, IDCANCEL};

/* A device that was installed and is not present: its Enum key (HardwareID, ClassGUID, Driver) and
 * its driver key as an installation leaves them, written by hand (no driver runs). */
struct PhantomDevice {
    std::u16string instancePath = u"USB\\VID_4D71&PID_0701\\0123456789";
    std::vector<std::u16string> hardwareIds = {u"USB\\VID_4D71&PID_0701&REV_0100", u"USB\\VID_4D71&PID_0701"};
    std::u16string driverKey = u"{36FC9E60-C465-11CF-8056-444553540000}\\0000";   // below the class root
    std::u16string infPath = u"oem3.inf";       // empty: none
    std::u16string provider = u"zo";            // empty: none
    bool marker = true;                         // the product's marker subkey
};

/* The texts of a list, head first. */
std::vector<std::string> Texts(const StringNode *list);

class UninstallTest : public qm71test::ModelTest {
protected:
    void TearDown() override;

    /* The booted model becomes a clean machine of the profile (a copy may be changed first). */
    void UseMachine(const std::string &profile);
    void UseMachine(const w32::MachineProfile &profile);

    /* Runs a program image installed at kModulePath (or modulePath) with the arguments; the user
     * does the actions (each box the script answers, so the boxes are answered in order: the
     * successful and failed results' boxes get an OK of their own). Checks the run left nothing
     * open and had no problem. */
    w32::RunResult Run(const std::string &arguments, const std::vector<Action> &actions = {},
                       const w32::TokenOptions &token = w32::TokenOptions(), const std::string &program = kProgram,
                       const std::string &modulePath = kModulePath);

    /* Runs body as a process of the machine (for the program's routines, called directly), and
     * checks it left nothing open. */
    void AsProcess(const std::function<void()> &body, const w32::TokenOptions &token = w32::TokenOptions());

    /* Every box shown since boot. */
    std::vector<Box> Boxes() const;

    /* A driver key of the USB setup class matching the handset (MatchingDeviceId), as an installed
     * bus driver leaves, so that the installed-driver check finds the product installed. */
    void MarkDriverInstalled();

    /* Writes a phantom device's keys (in the machine's registry layout); returns its driver key's
     * full path. */
    std::u16string AddPhantomDevice(const PhantomDevice &device = PhantomDevice());

    /* A context for the program's routines, as RunUninstaller starts one: the descriptor and the
     * OS code of the machine in use. */
    UninstallContext NewContext(DriverSetDescriptor *descriptor = &ProductDescriptor);

    /* A present root device (ROOT\QM71TEST\000n) whose driver registers and enables the product's
     * device interface; it is installed in kTestDeviceClass. */
    PDEVICE_OBJECT PlugProductDevice(const std::vector<std::u16string> &hardwareIds = {u"QM71TEST\\IFACE"});
    /* While set, the root devices' driver vetoes their removal (QUERY_REMOVE fails). */
    void VetoRemovals(bool veto);
    /* Removes it: its keys stay, so it becomes a phantom. */
    void UnplugDevice(PDEVICE_OBJECT pdo);

private:
    std::vector<PDEVICE_OBJECT> devices_;
    std::vector<std::u16string> bound_;
    size_t plugged_ = 0;
};

/* A path below HKEY_LOCAL_MACHINE as the kernel model names it. */
std::u16string MachineKey(const std::u16string &path);

}  // namespace uninstalltest
