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
    TakeOperations();

    Unplug(device, true);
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

}  // namespace
}  // namespace porttest
