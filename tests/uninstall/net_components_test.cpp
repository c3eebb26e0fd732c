/* Network components, with a test descriptor that names some (this product's names none): each list
 * in order until a component does not go; the write lock another application holds (Retry waits
 * the whole time-out again, Cancel skips the rest of that list); a DeInstall or Apply that asks for
 * a restart; and COM initialised and uninitialised in balance. The runs call the engine's main flow
 * directly, as the program's WinMain does. */
#include "uninstall_fixture.h"

#include <netcfgx.h>
#include <objbase.h>

#include <cstring>

using namespace uninstalltest;

namespace {

using Strings = std::vector<std::string>;

const GUID kServiceClass = {0x4D36E974, 0xE325, 0x11CE, {0xBF, 0xC1, 0x08, 0x00, 0x2B, 0xE1, 0x03, 0x18}};
const GUID kProtocolClass = {0x4D36E975, 0xE325, 0x11CE, {0xBF, 0xC1, 0x08, 0x00, 0x2B, 0xE1, 0x03, 0x18}};

const WCHAR kServiceId[] = L"zo_qm71svc";
const WCHAR kProtocolId[] = L"zo_qm71proto";
const WCHAR kMissingId[] = L"zo_missing";
const WCHAR *const kListA[] = {kServiceId, kMissingId, kProtocolId, nullptr};
const WCHAR *const kListB[] = {kProtocolId, nullptr};

constexpr char kLockText[] =
    "Please close the following application and click 'Retry' to uninstall or click 'Cancel' to skip "
    "uninstallation:\nNetwork Connections";
constexpr char kLockCaption[] = "Could not uninstall network service\\protocol";

class NetComponentsTest : public UninstallTest {
protected:
    void SetUp() override
    {
        UninstallTest::SetUp();
        UseMachine("winxp");
        MarkDriverInstalled();
        descriptor_ = ProductDescriptor;
        descriptor_.netComponentsA = kListA;
        descriptor_.netComponentsB = kListB;
    }

    /* The main flow on this descriptor, as a process; the user answers the boxes. */
    int RunWith(const char *arguments, const std::vector<int> &answers = {})
    {
        w32::User().Clear();
        for (int a : answers)
            w32::User().AnswerBox(a);
        int code = -99;
        std::string command = arguments;
        AsProcess([&] { code = RunUninstaller(&descriptor_, nullptr, nullptr, &command[0], SW_SHOWNORMAL); });
        EXPECT_EQ(w32::User().Remaining(), 0u);
        return code;
    }

    DriverSetDescriptor descriptor_;
};

/* This product's lists are null: a whole removal makes no COM call. */
TEST_F(UninstallTest, NullListsMakeNoComCall)
{
    UseMachine("winxp");
    MarkDriverInstalled();
    EXPECT_EQ(Run("-quiet -msi_mode").exitCode, 0);
    EXPECT_TRUE(w32::ComCalls().empty());
}

/* A component that is not installed ends its list with 1 and changes nothing; the next list is
 * still walked. */
TEST_F(NetComponentsTest, AComponentThatIsNotInstalledEndsItsList)
{
    w32::InstallNetComponent("zo_qm71svc", kServiceClass);
    w32::InstallNetComponent("zo_qm71proto", kProtocolClass);
    EXPECT_EQ(RunWith("-quiet -msi_mode"), 0);
    EXPECT_FALSE(w32::NetComponentInstalled("zo_qm71svc"));
    /* List A stopped at the missing one; list B took the protocol. */
    EXPECT_FALSE(w32::NetComponentInstalled("zo_qm71proto"));
    Strings finds;
    for (const std::string &call : w32::ComCalls())
        if (call.find("FindComponent") != std::string::npos)
            finds.push_back(call);
    EXPECT_EQ(finds, (Strings{"INetCfg::FindComponent(zo_qm71svc) -> S_OK", "INetCfg::FindComponent(zo_missing) -> S_FALSE",
                              "INetCfg::FindComponent(zo_qm71proto) -> S_OK"}));
}

/* The lock of another application: the box names it; Retry waits up to 5000 virtual ms again, and
 * when the lock is free the component goes; Cancel skips the rest of that list. */
TEST_F(NetComponentsTest, ALockHeldByAnotherApplication)
{
    w32::InstallNetComponent("zo_qm71svc", kServiceClass);
    w32::InstallNetComponent("zo_qm71proto", kProtocolClass);
    w32::HoldNetCfgLock("Network Connections", 2);
    ULONGLONG before = KeQueryInterruptTime() / 10000;
    EXPECT_EQ(RunWith("-quiet -msi_mode", {IDRETRY, IDRETRY}), 0);
    ULONGLONG after = KeQueryInterruptTime() / 10000;
    EXPECT_GE(after - before, 10000u);
    EXPECT_LT(after - before, 10100u);
    ASSERT_EQ(Boxes().size(), 2u);
    EXPECT_EQ(Boxes()[0], (Box{kLockText, kLockCaption, MB_RETRYCANCEL}));
    EXPECT_FALSE(w32::NetComponentInstalled("zo_qm71svc"));

    /* Cancel: list A ends at once (the protocol of list A is not tried), list B is tried. */
    w32::InstallNetComponent("zo_qm71svc", kServiceClass);
    w32::InstallNetComponent("zo_qm71proto", kProtocolClass);
    w32::HoldNetCfgLock("Network Connections", 1);
    EXPECT_EQ(RunWith("-quiet -msi_mode", {IDCANCEL}), 0);
    EXPECT_TRUE(w32::NetComponentInstalled("zo_qm71svc"));
    EXPECT_FALSE(w32::NetComponentInstalled("zo_qm71proto"));
}

/* A DeInstall or an Apply that asks for a restart sets it: 2, or 0 with -msi_mode. */
TEST_F(NetComponentsTest, ARestartAskedForGives2)
{
    for (bool fromApply : {false, true}) {
        SCOPED_TRACE(fromApply ? "Apply" : "DeInstall");
        w32::InstallNetComponent("zo_qm71svc", kServiceClass);
        w32::NetCfgOutcomes outcomes;
        (fromApply ? outcomes.apply : outcomes.deInstall) = NETCFG_S_REBOOT;
        w32::SetNetCfgOutcomes(outcomes);
        MarkDriverInstalled();
        EXPECT_EQ(RunWith("-quiet -leaveserviceregistrykey"), 2);
        EXPECT_FALSE(w32::NetComponentInstalled("zo_qm71svc"));
        w32::InstallNetComponent("zo_qm71svc", kServiceClass);
        MarkDriverInstalled();
        EXPECT_EQ(RunWith("-quiet -leaveserviceregistrykey -msi_mode"), 0);
    }
}

/* Every initialisation is balanced: a thread that had COM initialised already gets S_FALSE, which
 * is uninitialised again; a failed step leaves COM as it found it; nothing stays open. */
TEST_F(NetComponentsTest, ComInitialisationIsBalanced)
{
    w32::InstallNetComponent("zo_qm71svc", kServiceClass);
    AsProcess([&] {
        UninstallContext context = NewContext(&descriptor_);
        ASSERT_EQ(CoInitialize(nullptr), S_OK);
        INetCfg *netCfg = reinterpret_cast<INetCfg *>(1);
        EXPECT_EQ(AcquireNetCfg(L"test", &netCfg, &context, FALSE), S_FALSE);
        EXPECT_EQ(netCfg, nullptr);
        CoUninitialize();

        w32::NetCfgOutcomes failing;
        failing.initialize = E_FAIL;
        w32::SetNetCfgOutcomes(failing);
        EXPECT_EQ(RemoveNetComponent(kServiceId, &context, &context.rebootNeeded), E_FAIL);
        w32::SetNetCfgOutcomes(w32::NetCfgOutcomes());
        EXPECT_EQ(RemoveNetComponent(kMissingId, &context, &context.rebootNeeded), S_FALSE);
        EXPECT_EQ(RemoveNetComponent(kServiceId, &context, &context.rebootNeeded), S_OK);
        EXPECT_EQ(context.rebootNeeded, 0);
    });
    int initialised = 0, uninitialised = 0;
    for (const std::string &call : w32::ComCalls()) {
        initialised += call.rfind("CoInitialize", 0) == 0;
        uninitialised += call == "CoUninitialize";
    }
    EXPECT_EQ(initialised, 5);
    EXPECT_EQ(uninitialised, initialised);
}

/* The prompt's texts: the installation pair with the flag; none without a context. */
TEST_F(NetComponentsTest, ThePromptsTexts)
{
    AsProcess([&] {
        UninstallContext context = NewContext(&descriptor_);
        EXPECT_EQ(PromptNetCfgLockHolder(nullptr, L"x", FALSE), IDCANCEL);
        UninstallContext empty = NewContext(nullptr);
        EXPECT_EQ(PromptNetCfgLockHolder(&empty, L"x", FALSE), IDCANCEL);
        w32::User().AnswerBox(IDCANCEL).AnswerBox(IDRETRY);
        EXPECT_EQ(PromptNetCfgLockHolder(&context, L"Holder", TRUE), IDCANCEL);
        descriptor_.netLockUninstallText = "Close: ";
        descriptor_.netLockUninstallCaption = "Locked";
        EXPECT_EQ(PromptNetCfgLockHolder(&context, nullptr, FALSE), IDRETRY);
    });
    ASSERT_EQ(Boxes().size(), 2u);
    EXPECT_EQ(Boxes()[0], (Box{"Please close the following application and click 'Retry' to install or click 'Cancel' to "
                               "skip installation:\nHolder",
                               "Could not install network service\\protocol", MB_RETRYCANCEL}));
    EXPECT_EQ(Boxes()[1], (Box{"Close: ", "Locked", MB_RETRYCANCEL}));
}

}  // namespace
