/* The removal of a port: surprise removal while an application holds it (the modem lines drop, a
 * detachment wait ends, the names go, later requests fail, the last close deletes the device), and
 * the deletion a removal leaves to the last close: once, after the close has let its mutex go. */
#include "port_fixture.h"

#include <ntddser.h>
#include <ntmodel/pnp.h>
#include <port/modem_status.h>

namespace porttest {
namespace {

using RemovalTest = PortTest;

const std::u16string kSerialComm = u"\\Registry\\Machine\\Hardware\\DeviceMap\\SerialComm";

bool PortDeviceGone()
{
    PDRIVER_OBJECT driver = ntm::FindDriver(kPortService);
    return driver == nullptr || driver->DeviceObject == nullptr;
}

/* Surprise removal while a read waits: the read is cancelled, later serial codes fail, the lines
 * drop, a detachment wait ends, the names go and the last close deletes the device. */
TEST_F(RemovalTest, SurpriseRemovalWhileThePortIsOpen)
{
    TestPort.IdentityCodes = TRUE;
    PDEVICE_OBJECT device = Plug(PortPlug().DeviceString(u"PortName", u"COM7"));
    ASSERT_NE(device, nullptr);
    HANDLE h = CreateFileW(L"\\\\.\\COM7", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                           FILE_FLAG_OVERLAPPED, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    /* The lines up, as a notification would report them. */
    qm71test::RunAtPassive([device] {
        ORVAMODEM_UpdateModemStatus(device, nullptr, MODEM_STATUS_CTS | MODEM_STATUS_DSR | MODEM_STATUS_RI |
                                                         MODEM_STATUS_DCD);
        return STATUS_SUCCESS;
    });
    EXPECT_EQ(Port(device)->LineState, LINE_STATE_DTR | LINE_STATE_RTS);
    std::unique_ptr<PendingRequest> wait = Start(h, IOCTL_PORT_WAIT_DETACH, nullptr, 0, sizeof(ULONG));
    ASSERT_FALSE(wait->Done());
    /* A read that waits for data (no time-outs: until its buffer is full). */
    OVERLAPPED read{};
    read.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    char buffer[16];
    ASSERT_FALSE(ReadFile(h, buffer, sizeof buffer, nullptr, &read));
    ASSERT_EQ(GetLastError(), (DWORD)ERROR_IO_PENDING);
    ntm::RunUntilIdle();
    ASSERT_EQ(read.Internal, (ULONG_PTR)STATUS_PENDING);
    TakeOperations();

    Unplug(device, true);
    EXPECT_EQ((NTSTATUS)read.Internal, STATUS_CANCELLED) << "the waiting read is cancelled";
    EXPECT_EQ(read.InternalHigh, 0u);
    CloseHandle(read.hEvent);
    EXPECT_EQ(wait->Status(), STATUS_SUCCESS);
    ASSERT_EQ(wait->Information(), sizeof(ULONG));
    EXPECT_EQ(*reinterpret_cast<ULONG *>(wait->output.data()), 1u) << "a detachment";
    EXPECT_TRUE(Port(device)->Removed);
    EXPECT_EQ(Port(device)->ModemStatus & MODEM_STATUS_LINES, MODEM_STATUS_RI) << "CTS, DSR and DCD drop";
    EXPECT_EQ(Port(device)->LineState & (LINE_STATE_DTR | LINE_STATE_RTS), 0u);
    EXPECT_TRUE(ntm::LinkTarget(u"\\DosDevices\\COM7").empty());
    EXPECT_EQ(ntm::pnp::DeviceInterfaces(GUID_DEVINTERFACE_COMPORT).size(), 0u);
    EXPECT_EQ(ntm::pnp::DeviceInterfaces(PortDeviceInterfaceClass).size(), 0u);
    ULONG status = 0;
    EXPECT_EQ(Control(h, IOCTL_SERIAL_GET_MODEMSTATUS, nullptr, 0, &status, sizeof status).status,
              STATUS_DELETE_PENDING);
    EXPECT_FALSE(PortDeviceGone()) << "the open handle keeps the device";
    EXPECT_TRUE(ntm::reg::ValueExists(kSerialComm, u"\\Device\\qm71mdm0")) << "the value goes at the deletion";

    EXPECT_TRUE(CloseHandle(h));
    EXPECT_TRUE(ntm::RunUntil(PortDeviceGone, 10 * ntm::kSecond)) << "the last close deletes the port";
    EXPECT_FALSE(ntm::reg::ValueExists(kSerialComm, u"\\Device\\qm71mdm0"));
}

/* A removal while an application holds the port leaves the deletion to the last close, which
 * queues it only once it has let the PowerMutex go (a worker of another processor could run it at
 * once); the device is deleted once. */
TEST_F(RemovalTest, TheLastCloseQueuesTheDeletionAfterLettingThePowerMutexGo)
{
    PDEVICE_OBJECT device = Plug();
    ASSERT_NE(device, nullptr);
    HANDLE h = Open(device);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    Unplug(device, true);
    ASSERT_TRUE(Fdo(device)->DeleteOnLastClose);

    FdoExtension *fdo = Fdo(device);
    bool mutexFreeAtQueue = false;
    int deletions = 0;
    ntm::Forcing atQueue = ntm::ForceAtCall("IoQueueWorkItem", ntm::forced::Call([&] {
        mutexFreeAtQueue = KeReadStateMutex(&fdo->PowerMutex) == 1;
    }));
    ntm::Forcing atDelete = ntm::ForceAtCall("IoDeleteDevice", ntm::forced::Call([&] { deletions++; }));
    EXPECT_TRUE(CloseHandle(h));
    EXPECT_TRUE(ntm::RunUntil(PortDeviceGone, 10 * ntm::kSecond));
    EXPECT_TRUE(atQueue.Ran());
    EXPECT_TRUE(mutexFreeAtQueue);
    EXPECT_TRUE(atDelete.Ran());
    EXPECT_EQ(deletions, 1);
}

/* An orderly removal of a port nobody has open: a detachment wait held for a kernel-side caller
 * ends with 1 at the deletion, the SERIALCOMM value goes and the clean-stop marker reads 1. */
TEST_F(RemovalTest, AnOrderlyRemovalEndsAHeldDetachmentWaitAndDeletesTheSerialCommValue)
{
    TestPort.IdentityCodes = TRUE;
    PDEVICE_OBJECT device = Plug(PortPlug().DeviceString(u"PortName", u"COM7").Dword(u"EnableCR10797", 1));
    ASSERT_NE(device, nullptr);
    ASSERT_TRUE(ntm::reg::ValueExists(kSerialComm, u"\\Device\\qm71mdm0"));
    PDEVICE_OBJECT pdo = Fdo(device)->Pdo;
    const std::u16string driverKey = ntm::pnp::DriverKeyPath(pdo);
    PDEVICE_OBJECT top = ntm::TopOfStack(device);
    KEVENT done;
    IO_STATUS_BLOCK iosb{};
    ULONG reason = 0xEEEEEEEE;
    ntm::Thread waiter = ntm::StartThread("kernel waiter", [&] {
        KeInitializeEvent(&done, NotificationEvent, FALSE);
        PIRP irp = IoBuildDeviceIoControlRequest(IOCTL_PORT_WAIT_DETACH, top, nullptr, 0, &reason, sizeof reason,
                                                 FALSE, &done, &iosb);
        if (IoCallDriver(top, irp) == STATUS_PENDING)
            KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    });
    ntm::RunUntilIdle();
    ASSERT_FALSE(waiter.Done()) << "the wait is held";
    ASSERT_TRUE(Port(device)->IdentityWaitHeld);

    EXPECT_EQ(ntm::pnp::RequestDeviceRemoval(pdo), STATUS_SUCCESS);
    EXPECT_TRUE(ntm::RunUntil([&] { return waiter.Done(); }, ntm::kSecond));
    EXPECT_EQ(iosb.Status, STATUS_SUCCESS);
    EXPECT_EQ(iosb.Information, sizeof(ULONG));
    EXPECT_EQ(reason, 1u) << "a detachment";
    EXPECT_TRUE(ntm::RunUntil(PortDeviceGone, 10 * ntm::kSecond));
    EXPECT_FALSE(ntm::reg::ValueExists(kSerialComm, u"\\Device\\qm71mdm0"));
    EXPECT_EQ(ntm::reg::GetDword(driverKey, u"SuccesfulStop"), std::optional<ULONG>(1u));
    Unplug(device);
}

/* A removal that comes while an application's create is held (the device sleeps): the held
 * create fails with STATUS_DELETE_PENDING without reaching the hook, and the device is deleted
 * once, never while a hook holds the PowerMutex. */
TEST_F(RemovalTest, ARemovalWhileACreateIsHeldFailsItAndDeletesTheDeviceOnce)
{
    PDEVICE_OBJECT device = Plug(PortPlug().DeviceString(u"PortName", u"COM7"));
    ASSERT_NE(device, nullptr);
    FdoExtension *fdo = Fdo(device);
    ASSERT_EQ(ntm::pnp::SetSystemPowerState(PowerSystemSleeping3), STATUS_SUCCESS);
    ntm::RunUntilIdle();
    HANDLE handle = nullptr;
    NTSTATUS status = STATUS_PENDING;
    ntm::Thread opener = ntm::StartThread("opener", [&] {
        handle = CreateFileW(L"\\\\.\\COM7", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        status = handle == INVALID_HANDLE_VALUE ? RtlGetLastNtStatus() : STATUS_SUCCESS;
    });
    ntm::RunUntilIdle();
    ASSERT_FALSE(opener.Done()) << "the create is held while the device sleeps";
    TakeOperations();

    int deletions = 0;
    bool mutexFreeAtDelete = true;
    ntm::Forcing atDelete = ntm::ForceAtCall("IoDeleteDevice", ntm::forced::Call([&] {
        deletions++;
        mutexFreeAtDelete = mutexFreeAtDelete && KeReadStateMutex(&fdo->PowerMutex) == 1;
    }));
    Unplug(device, true);
    EXPECT_TRUE(ntm::RunUntil([&] { return opener.Done(); }, ntm::kSecond));
    EXPECT_EQ(handle, INVALID_HANDLE_VALUE);
    EXPECT_EQ(status, STATUS_DELETE_PENDING);
    for (const std::string &op : TakeOperations())
        EXPECT_NE(op, "open") << "the held create never reached the hook";
    EXPECT_TRUE(ntm::RunUntil(PortDeviceGone, 10 * ntm::kSecond));
    EXPECT_EQ(deletions, 1);
    EXPECT_TRUE(mutexFreeAtDelete);
    ASSERT_EQ(ntm::pnp::SetSystemPowerState(PowerSystemWorking), STATUS_SUCCESS);
    ntm::RunUntilIdle();
}

/* An AT command in flight when the device goes: its wait for the answer ends at the surprise
 * removal instead of running to its time-out; without a command in flight the event stays. */
TEST_F(RemovalTest, SurpriseRemovalEndsTheWaitOfAnAtCommandInFlight)
{
    for (bool inFlight : {true, false}) {
        SCOPED_TRACE(inFlight ? "a command in flight" : "no command");
        PDEVICE_OBJECT device = Plug();
        ASSERT_NE(device, nullptr);
        HANDLE h = Open(device);
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        PortExtension *port = Port(device);
        port->At.CommandInFlight = inFlight;
        KeClearEvent(&port->At.ResponseEvent);
        bool answered = false;
        ntm::Thread engine = ntm::StartThread("AT engine", [port, &answered] {
            KeWaitForSingleObject(&port->At.ResponseEvent, Executive, KernelMode, FALSE, nullptr);
            answered = true;
        });
        ntm::RunUntilIdle();
        ASSERT_FALSE(answered);
        Unplug(device, true);
        EXPECT_EQ(answered, inFlight);
        port->At.CommandInFlight = FALSE;
        KeSetEvent(&port->At.ResponseEvent, IO_NO_INCREMENT, FALSE);
        engine.Join();
        EXPECT_TRUE(CloseHandle(h));
        EXPECT_TRUE(ntm::RunUntil(PortDeviceGone, 10 * ntm::kSecond));
    }
}

}  // namespace
}  // namespace porttest
