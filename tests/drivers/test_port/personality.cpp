/* The recording personality of the test port driver. Its operations run where the port's hooks
 * call them; each notes itself and fails when the test asks it to, and the data operations then go
 * on to the port driver's shared ones. */
#include "test_port.h"

namespace {

constexpr ULONG kPaddingBufferBytes = 8192;
constexpr UCHAR kPadByte = 0xFF;
constexpr ULONG kCr10011CtsFollowsNetwork = 0x80000000u;
constexpr ULONG kCr10011RetryBits = 0x3F;

}  // namespace

extern "C" {

TestPortControl TestPort;

const char TestPortIdentityString[] = "{87E5A6EA-D48B-4883-8440-81D8A22508D7}:DATA";
const ULONG TestPortIdentityLength = sizeof TestPortIdentityString;

VOID TestPortReset(void)
{
    RtlZeroMemory(&TestPort, sizeof TestPort);
    for (ULONG i = 0; i < SERIAL_IOCTL_SLOT_COUNT; i++)
        TestPort.IoctlTable[i] = DefaultSerialIoctlTable[i];
    TestPortPersonality.BuildReceive = NULL;
    TestPortPersonality.ReceiveFilter = NULL;
    TestPortPersonality.BuildTransmit = NULL;
    TestPortPersonality.TransmitDelivered = NULL;
}

}  /* extern "C" */

namespace {

/* Notes the operation; the status it fails with when the test asks, else STATUS_SUCCESS. */
NTSTATUS Note(TestPortOperation Operation)
{
    if (TestPort.LogCount < TEST_PORT_LOG_SIZE)
        TestPort.Log[TestPort.LogCount++] = Operation;
    return (TestPort.FailMask & (1u << Operation)) != 0 ? TestPort.FailStatus : STATUS_SUCCESS;
}

/* Notes the operation, then the port driver's own unless it is to fail. */
NTSTATUS Shared(TestPortOperation Operation, PersonalityDeviceOperation *Routine, PDEVICE_OBJECT DeviceObject)
{
    NTSTATUS status = Note(Operation);
    return NT_SUCCESS(status) ? Routine(DeviceObject) : status;
}

/* PASSIVE_LEVEL, at start and after D0. */
NTSTATUS Start(PDEVICE_OBJECT DeviceObject)
{
    NTSTATUS status = Note(TestPortStart);
    if (!NT_SUCCESS(status))
        return status;
    PortExtension *port = PortOf(DeviceObject);
    if (TestPort.BytePadding && port->PaddingBuffer == NULL) {
        port->PaddingBuffer =
            static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPool, kPaddingBufferBytes, PORT_POOL_TAG));
        if (port->PaddingBuffer == NULL)
            return STATUS_INSUFFICIENT_RESOURCES;
        port->PadByte = kPadByte;
        port->BytePadding = 1;
    }
    KIRQL irql;
    KeAcquireSpinLock(&port->MainLock, &irql);
    if (TestPort.SetModemStatus)
        port->ReportedModemStatus = TestPort.ModemStatus;
    if (TestPort.IdentityCodes) {
        port->IdentityCodesOn = 1;
        port->IdentityString = TestPortIdentityString;
        port->IdentityLength = TestPortIdentityLength;
    }
    if (TestPort.TakeCr10011) {
        ULONG copy = port->Parameters[EnableCR10011Param].Value;
        if ((copy & kCr10011CtsFollowsNetwork) && (copy & kCr10011RetryBits) == 0)
            copy |= 1;
        port->EnableCR10011 = copy;
        port->WriteTimeoutRetriesLeft = copy & kCr10011RetryBits;
    }
    KeReleaseSpinLock(&port->MainLock, irql);
    return STATUS_SUCCESS;
}

VOID Stop(PDEVICE_OBJECT DeviceObject)
{
    Note(TestPortStop);
    PortExtension *port = PortOf(DeviceObject);
    if (port->PaddingBuffer != NULL) {
        ExFreePoolWithTag(port->PaddingBuffer, PORT_POOL_TAG);
        port->PaddingBuffer = NULL;
        port->BytePadding = 0;
    }
}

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

NTSTATUS GetDataPipes(PDEVICE_OBJECT d) { return Shared(TestPortGetDataPipes, ORVAMODEM_GetDataPipes, d); }
NTSTATUS OpenDataInterface(PDEVICE_OBJECT d) { return Shared(TestPortOpenDataInterface, ORVAMODEM_OpenDataPipes, d); }
NTSTATUS StartReceive(PDEVICE_OBJECT d) { return Shared(TestPortStartReceive, ORVAMODEM_StartRx, d); }
NTSTATUS CheckReceiveSpace(PDEVICE_OBJECT d, ULONG bytes)
{
    NTSTATUS status = Note(TestPortCheckReceiveSpace);
    return NT_SUCCESS(status) ? ORVAMODEM_CheckRxSpace(d, bytes) : status;
}
NTSTATUS RestartReceive(PDEVICE_OBJECT d) { return Shared(TestPortRestartReceive, ORVAMODEM_RestartRx, d); }
NTSTATUS StopReceive(PDEVICE_OBJECT d)
{
    Note(TestPortStopReceive);
    return ORVAMODEM_KillRxIrp(d);
}

}  // namespace

extern "C" {

PortPersonality TestPortPersonality = {
    PORT_PERSONALITY_SIGNATURE,      /* Signature */
    TestPort.IoctlTable,             /* IoctlTable */
    SERIAL_IOCTL_SLOT_COUNT,         /* IoctlSlotCount */
    Start,                           /* 1 start */
    Stop,                            /* 2 stop */
    Open,                            /* 3 open */
    Close,                           /* 4 close */
    NULL,                            /* 5 build receive transfer (a test's) */
    NULL,                            /* 6 receive filter (a test's) */
    ORVAMODEM_ReturnSuccess,         /* 7 spare */
    NULL,                            /* 8 build transmit transfer (a test's) */
    NULL,                            /* 9 transmit delivered length (a test's) */
    GetDataPipes,                    /* 10 get data pipes */
    OpenDataInterface,               /* 11 open data interface */
    StartReceive,                    /* 12 start receive */
    CheckReceiveSpace,               /* 13 check receive space */
    RestartReceive,                  /* 14 restart receive */
    StopReceive,                     /* 15 stop receive */
    NULL,                            /* 16 send AT command */
    PORT_PERSONALITY_END_SIGNATURE,  /* EndSignature */
};

}  /* extern "C" */
