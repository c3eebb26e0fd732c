/* Opening and closing a port as applications meet it: the refusals of the I/O manager and the
 * framework before the create hook, the hook's own in the order it tests them, the telephony mark
 * of an open under "\Tsp", and the close. */
#include "port_fixture.h"

#include <ntmodel/pnp.h>

namespace porttest {
namespace {

using OpenCloseTest = PortTest;

constexpr ACCESS_MASK kReadWrite = GENERIC_READ | GENERIC_WRITE;

/* Holds the port's PowerMutex from a thread of its own until Release. */
class PowerMutexHolder {
public:
    explicit PowerMutexHolder(FdoExtension *fdo) : fdo_(fdo)
    {
        KeInitializeEvent(&release_, NotificationEvent, FALSE);
        thread_ = ntm::StartThread("PowerMutex holder", [this] {
            KeWaitForSingleObject(&fdo_->PowerMutex, Executive, KernelMode, FALSE, nullptr);
            held_ = true;
            KeWaitForSingleObject(&release_, Executive, KernelMode, FALSE, nullptr);
            KeReleaseMutex(&fdo_->PowerMutex, FALSE);
        });
        ntm::RunUntil([this] { return held_; }, ntm::kSecond);
    }
    void Release()
    {
        KeSetEvent(&release_, IO_NO_INCREMENT, FALSE);
        thread_.Join();
    }

private:
    FdoExtension *fdo_;
    KEVENT release_;
    bool held_ = false;
    ntm::Thread thread_;
};

/* An application's CreateFileW of path from a thread of its own; its handle once it has returned. */
struct AsyncOpen {
    HANDLE handle = INVALID_HANDLE_VALUE;
    NTSTATUS status = STATUS_PENDING;
    bool done = false;
    ntm::Thread thread;
    AsyncOpen(const std::u16string &path)
    {
        thread = ntm::StartThread("opener", [this, path] {
            handle = CreateFileW(reinterpret_cast<LPCWSTR>(path.c_str()), kReadWrite, 0, nullptr, OPEN_EXISTING,
                                 FILE_FLAG_OVERLAPPED, nullptr);
            status = handle == INVALID_HANDLE_VALUE ? RtlGetLastNtStatus() : STATUS_SUCCESS;
            done = true;
        });
        ntm::RunUntil([this] { return done; }, ntm::kSecond);
    }
};

PortPlug Com7() { return PortPlug().DeviceString(u"PortName", u"COM7"); }

/* The hook's own refusals and the open's success, as the application sees them. */
TEST_F(OpenCloseTest, TheCreateHookRefusesInTheOrderOfItsTests)
{
    struct CreateCase {
        const char *name;
        std::function<void(PortPlug &)> setup;
        ULONG createOptions;
        ULONG failing;           /* a personality operation that fails */
        NTSTATUS status;
        size_t operations;       /* what the personality saw */
    };
    const CreateCase cases[] = {
        {"an open", [](PortPlug &) {}, 0, 0, STATUS_SUCCESS, 3},
        {"mobile-broadband mode", [](PortPlug &p) { p.Dword(u"UsePortForMBN", 1); }, 0, 0, STATUS_ACCESS_DENIED, 0},
        {"mobile-broadband mode before the directory test", [](PortPlug &p) { p.Dword(u"UsePortForMBN", 1); },
         FILE_DIRECTORY_FILE, 0, STATUS_ACCESS_DENIED, 0},
        {"a directory", [](PortPlug &) {}, FILE_DIRECTORY_FILE, 0, STATUS_NOT_A_DIRECTORY, 0},
        {"the open sequence fails", [](PortPlug &) {}, 0, 1u << TestPortOpenDataInterface, STATUS_NO_SUCH_DEVICE, 1},
    };
    for (const CreateCase &c : cases) {
        SCOPED_TRACE(c.name);
        PortPlug plug = Com7();
        c.setup(plug);
        PDEVICE_OBJECT device = Plug(plug);
        ASSERT_NE(device, nullptr);
        TakeOperations();
        TestPort.FailMask = c.failing;
        TestPort.FailStatus = STATUS_DEVICE_DATA_ERROR;
        PFILE_OBJECT file = nullptr;
        EXPECT_EQ(ntm::OpenFile(u"\\DosDevices\\COM7", kReadWrite, c.createOptions, &file), c.status);
        EXPECT_EQ(TakeOperations().size(), c.operations);
        EXPECT_EQ(Fdo(device)->OpenCount, NT_SUCCESS(c.status) ? 1u : 0u);
        EXPECT_EQ(Port(device)->UserOpenCount, NT_SUCCESS(c.status) ? 1u : 0u);
        EXPECT_EQ(Fdo(device)->CreatesInProgress, 0);
        TestPort.FailMask = 0;
        if (file != nullptr)
            ntm::CloseFile(file);
        Unplug(device);
    }
}

/* In mobile-broadband mode the refusal comes before the PowerMutex is waited for: it does not wait
 * for whoever holds it; an ordinary open does, and then succeeds. */
TEST_F(OpenCloseTest, MobileBroadbandModeRefusesWithoutWaitingForThePowerMutex)
{
    PDEVICE_OBJECT device = Plug(Com7().Dword(u"UsePortForMBN", 1));
    ASSERT_NE(device, nullptr);
    PowerMutexHolder holder(Fdo(device));
    AsyncOpen refused(u"\\\\.\\COM7");
    EXPECT_TRUE(refused.done);
    EXPECT_EQ(refused.status, STATUS_ACCESS_DENIED);
    holder.Release();
    Unplug(device);

    device = Plug(Com7());
    ASSERT_NE(device, nullptr);
    PowerMutexHolder second(Fdo(device));
    AsyncOpen waits(u"\\\\.\\COM7");
    EXPECT_FALSE(waits.done) << "an open waits for the PowerMutex";
    second.Release();
    EXPECT_TRUE(ntm::RunUntil([&] { return waits.done; }, ntm::kSecond));
    EXPECT_NE(waits.handle, INVALID_HANDLE_VALUE);
    EXPECT_TRUE(CloseHandle(waits.handle));
    Unplug(device);
}

/* Refused before the hook: a second open of the exclusive port (the I/O manager), a create that
 * arrives while another is in the hook (the framework), an open before the start and after the
 * device is gone (the I/O manager's start rule). None reaches the personality. */
TEST_F(OpenCloseTest, SecondConcurrentEarlyAndLateOpensAreRefusedBeforeTheHook)
{
    PortPlug held = Com7();
    held.holdStart = true;
    PDEVICE_OBJECT device = Plug(held);
    ASSERT_NE(device, nullptr);
    HANDLE early = CreateFileW(L"\\\\.\\COM7", kReadWrite, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_EQ(early, INVALID_HANDLE_VALUE);
    EXPECT_EQ(RtlGetLastNtStatus(), STATUS_NO_SUCH_DEVICE);
    ReleaseStart(device);
    TakeOperations();

    HANDLE h = CreateFileW(L"\\\\.\\COM7", kReadWrite, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    TakeOperations();
    EXPECT_EQ(CreateFileW(L"\\\\.\\COM7", kReadWrite, 0, nullptr, OPEN_EXISTING, 0, nullptr), INVALID_HANDLE_VALUE);
    EXPECT_EQ(RtlGetLastNtStatus(), STATUS_ACCESS_DENIED);
    EXPECT_EQ(Fdo(device)->OpenCount, 1u);
    EXPECT_TRUE(CloseHandle(h));
    TakeOperations();

    /* A create in the hook waits for the PowerMutex; one sent beside it is refused by the framework. */
    PowerMutexHolder holder(Fdo(device));
    AsyncOpen first(u"\\\\.\\COM7");
    EXPECT_FALSE(first.done);
    EXPECT_EQ(Fdo(device)->CreatesInProgress, 2);
    PIRP irp = ntm::BuildIrp(device, IRP_MJ_CREATE);
    EXPECT_EQ(ntm::SendIrpSync(device, irp), STATUS_ACCESS_DENIED);
    holder.Release();
    ASSERT_TRUE(ntm::RunUntil([&] { return first.done; }, ntm::kSecond));
    ASSERT_NE(first.handle, INVALID_HANDLE_VALUE);
    EXPECT_EQ(TakeOperations().size(), 3u) << "the first create's open only";
    EXPECT_TRUE(CloseHandle(first.handle));

    Unplug(device);
    EXPECT_EQ(CreateFileW(L"\\\\.\\COM7", kReadWrite, 0, nullptr, OPEN_EXISTING, 0, nullptr), INVALID_HANDLE_VALUE);
}

/* With telephony open detection (EnableSelectiveSuspendHeuristics bit 2) an open under "\Tsp",
 * exactly, sets the telephony mark; the close clears it. */
TEST_F(OpenCloseTest, AnOpenUnderTspSetsTheTelephonyMarkAndTheCloseClearsIt)
{
    struct TspCase {
        const char *name;
        ULONG heuristics;
        const char16_t *path;
        bool marked;
    };
    const TspCase cases[] = {
        {"\\Tsp with detection", 4, u"\\\\.\\COM7\\Tsp", true},
        {"\\tsp with detection", 4, u"\\\\.\\COM7\\tsp", false},
        {"\\TSP with detection", 4, u"\\\\.\\COM7\\TSP", false},
        {"\\Tsp2 with detection", 4, u"\\\\.\\COM7\\Tsp2", false},
        {"no file name with detection", 4, u"\\\\.\\COM7", false},
        {"\\Tsp without detection", 0, u"\\\\.\\COM7\\Tsp", false},
    };
    for (const TspCase &c : cases) {
        SCOPED_TRACE(c.name);
        PDEVICE_OBJECT device = Plug(Com7().Dword(u"EnableSelectiveSuspendHeuristics", c.heuristics));
        ASSERT_NE(device, nullptr);
        EXPECT_TRUE(device->Characteristics & FILE_DEVICE_SECURE_OPEN) << "a name below the device still opens it";
        HANDLE h = CreateFileW(reinterpret_cast<LPCWSTR>(c.path), kReadWrite, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        EXPECT_EQ((Port(device)->EnableSelectiveSuspendHeuristics & SELECTIVE_SUSPEND_TELEPHONY_MARK) != 0, c.marked);
        EXPECT_TRUE(CloseHandle(h));
        EXPECT_EQ(Port(device)->EnableSelectiveSuspendHeuristics & SELECTIVE_SUSPEND_TELEPHONY_MARK, 0u);
        EXPECT_EQ(Port(device)->EnableSelectiveSuspendHeuristics & ~SELECTIVE_SUSPEND_TELEPHONY_MARK, c.heuristics);
        Unplug(device);
    }
}

/* The close ends the personality's open, the counts and the handle's requests; the cleanup of a
 * handle ends a held detachment wait as cancelled. */
TEST_F(OpenCloseTest, TheCloseUndoesTheOpen)
{
    TestPort.IdentityCodes = TRUE;
    PDEVICE_OBJECT device = Plug(Com7());
    ASSERT_NE(device, nullptr);
    HANDLE h = CreateFileW(L"\\\\.\\COM7", kReadWrite, 0, nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    TakeOperations();
    std::unique_ptr<PendingRequest> wait = Start(h, IOCTL_PORT_WAIT_DETACH, nullptr, 0, sizeof(ULONG));
    EXPECT_FALSE(wait->Done());
    EXPECT_TRUE(CloseHandle(h));
    ntm::RunUntilIdle();
    EXPECT_EQ(wait->Status(), STATUS_CANCELLED);
    EXPECT_EQ(TakeOperations(), (std::vector<std::string>{"stop receive", "close"}));
    EXPECT_EQ(Fdo(device)->OpenCount, 0u);
    EXPECT_EQ(Port(device)->UserOpenCount, 0u);
    EXPECT_EQ(Port(device)->PersonalityOpenCount, 0);
    Unplug(device);
}

/* OpenCount rises only after the open sequence: the personality's open sees 0 at an
 * application's first open, and the count of the open port at the reopen after a system sleep. */
PersonalityOpenOperation *g_personalityOpen = nullptr;
std::vector<ULONG> g_openCountsAtOpen;
NTSTATUS NoteTheOpenCountAndOpen(PDEVICE_OBJECT device, ULONG reserved)
{
    g_openCountsAtOpen.push_back(FdoOf(device)->OpenCount);
    return g_personalityOpen(device, reserved);
}

TEST_F(OpenCloseTest, TheOpenCountRisesAfterThePersonalitysOpen)
{
    PDEVICE_OBJECT device = Plug(Com7());
    ASSERT_NE(device, nullptr);
    g_openCountsAtOpen.clear();
    g_personalityOpen = TestPortPersonality.Open;
    TestPortPersonality.Open = NoteTheOpenCountAndOpen;
    struct Restore {
        ~Restore() { TestPortPersonality.Open = g_personalityOpen; }
    } restore;
    HANDLE h = CreateFileW(L"\\\\.\\COM7", kReadWrite, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_EQ(Fdo(device)->OpenCount, 1u);
    ASSERT_EQ(ntm::pnp::SetSystemPowerState(PowerSystemSleeping3), STATUS_SUCCESS);
    ntm::RunUntilIdle();
    ASSERT_EQ(ntm::pnp::SetSystemPowerState(PowerSystemWorking), STATUS_SUCCESS);
    ntm::RunUntilIdle();
    EXPECT_EQ(g_openCountsAtOpen, (std::vector<ULONG>{0u, 1u}));
    EXPECT_TRUE(CloseHandle(h));
    Unplug(device);
}

}  // namespace
}  // namespace porttest
