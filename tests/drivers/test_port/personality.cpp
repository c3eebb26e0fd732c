/* The recording personality of the test port driver. Its operations run where the port's hooks
 * call them (PASSIVE_LEVEL); each notes itself and fails when the test asks it to. */
#include "test_port.h"

extern "C" {

TestPortControl TestPort;

const char TestPortIdentityString[] = "{87E5A6EA-D48B-4883-8440-81D8A22508D7}:DATA";
const ULONG TestPortIdentityLength = sizeof TestPortIdentityString;

VOID TestPortReset(void)
{
    RtlZeroMemory(&TestPort, sizeof TestPort);
    for (ULONG i = 0; i < SERIAL_IOCTL_SLOT_COUNT; i++)
        TestPort.IoctlTable[i] = DefaultSerialIoctlTable[i];
}

}  /* extern "C" */

namespace {

NTSTATUS Note(TestPortOperation Operation)
{
    if (TestPort.LogCount < TEST_PORT_LOG_SIZE)
        TestPort.Log[TestPort.LogCount++] = Operation;
    return (TestPort.FailMask & (1u << Operation)) != 0 ? TestPort.FailStatus : STATUS_SUCCESS;
}

NTSTATUS Start(PDEVICE_OBJECT DeviceObject)
{
    NTSTATUS status = Note(TestPortStart);
    if (!NT_SUCCESS(status))
        return status;
    PortExtension *port = PortOf(DeviceObject);
    KIRQL irql;
    KeAcquireSpinLock(&port->MainLock, &irql);
    if (TestPort.SetModemStatus)
        port->ReportedModemStatus = TestPort.ModemStatus;
    if (TestPort.IdentityCodes) {
        port->IdentityCodesOn = 1;
        port->IdentityString = TestPortIdentityString;
        port->IdentityLength = TestPortIdentityLength;
    }
    KeReleaseSpinLock(&port->MainLock, irql);
    return STATUS_SUCCESS;
}

VOID Stop(PDEVICE_OBJECT) { Note(TestPortStop); }
BOOLEAN PollsOnThisSystem(PDEVICE_OBJECT DeviceObject) { return OsVersionInPortRange(PortOsVersion(FdoOf(DeviceObject))); }

/* As a converter's open: the status poller starts (STATUS_PENDING counts as started) and is marked
 * started. */
NTSTATUS Open(PDEVICE_OBJECT DeviceObject, ULONG)
{
    NTSTATUS status = Note(TestPortOpen);
    if (!NT_SUCCESS(status) || !TestPort.StartPoller || !PollsOnThisSystem(DeviceObject))
        return status;
    status = ORVAMODEM_StartStatusPoller(FdoOf(DeviceObject));
    TestPort.PollerStartStatus = status;
    if (!NT_SUCCESS(status))
        return status;
    KIRQL irql;
    IoAcquireCancelSpinLock(&irql);
    PortOf(DeviceObject)->Poller.Started = TRUE;
    IoReleaseCancelSpinLock(irql);
    return STATUS_SUCCESS;
}

VOID Close(PDEVICE_OBJECT DeviceObject, ULONG)
{
    Note(TestPortClose);
    if (PollsOnThisSystem(DeviceObject))
        ORVAMODEM_StopStatusPoller(DeviceObject);
}
NTSTATUS GetDataPipes(PDEVICE_OBJECT) { return Note(TestPortGetDataPipes); }
NTSTATUS OpenDataInterface(PDEVICE_OBJECT) { return Note(TestPortOpenDataInterface); }
NTSTATUS StartReceive(PDEVICE_OBJECT) { return Note(TestPortStartReceive); }
NTSTATUS CheckReceiveSpace(PDEVICE_OBJECT, ULONG) { return Note(TestPortCheckReceiveSpace); }
NTSTATUS RestartReceive(PDEVICE_OBJECT) { return Note(TestPortRestartReceive); }
NTSTATUS StopReceive(PDEVICE_OBJECT) { return Note(TestPortStopReceive); }

}  // namespace

extern "C" const PortPersonality TestPortPersonality = {
    PORT_PERSONALITY_SIGNATURE,      /* Signature */
    TestPort.IoctlTable,             /* IoctlTable */
    SERIAL_IOCTL_SLOT_COUNT,         /* IoctlSlotCount */
    Start,                           /* 1 start */
    Stop,                            /* 2 stop */
    Open,                            /* 3 open */
    Close,                           /* 4 close */
    NULL,                            /* 5 build receive transfer */
    NULL,                            /* 6 receive filter */
    ORVAMODEM_ReturnSuccess,         /* 7 spare */
    NULL,                            /* 8 build transmit transfer */
    NULL,                            /* 9 transmit delivered length */
    GetDataPipes,                    /* 10 get data pipes */
    OpenDataInterface,               /* 11 open data interface */
    StartReceive,                    /* 12 start receive */
    CheckReceiveSpace,               /* 13 check receive space */
    RestartReceive,                  /* 14 restart receive */
    StopReceive,                     /* 15 stop receive */
    NULL,                            /* 16 send AT command */
    PORT_PERSONALITY_END_SIGNATURE,  /* EndSignature */
};
