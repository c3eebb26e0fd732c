/*
 * The test port drivers: the modem build's descriptor with one binding row of their own and a
 * recording personality. The first binds a CDC data interface (class 0x0A) through a vendor
 * interface row and its match callback; the second (test_port_cdc) binds the communication
 * interface through CdcMatchKey, so that its port has a CdcClassObject. The personality notes each
 * operation in TestPort.Log, fails the operations named in TestPort.FailMask, and its start can set
 * the reported modem status, turn the identity codes on, take the EnableCR10011 copy as the CDC
 * personality does and turn byte padding on; its data operations (pipes, reception) are the port
 * driver's shared ones, and a test may give it the receive filter and the build-receive,
 * build-transmit and delivered-length operations a converter has (slots 5, 6, 8 and 9 of
 * TestPortPersonality, null after TestPortReset). Its SerialIoctlTable is TestPort.IoctlTable, a
 * copy of DefaultSerialIoctlTable in which a test may replace a slot. Like a converter, the
 * personality can poll its modem lines: slot 25 may be TestPortGetModemStatus, a vendor IN request
 * on the request it is given (the poll IRP included), and with TestPort.StartPoller its open starts
 * the ModemStatusPoller on OsVersionCode 4 to 12 (its close stops it there). Every finishing of
 * that request is noted in TestPort.Finishes.
 * Tests reach TestPort directly (the driver is linked into them).
 */
#pragma once

#include <port/port.h>

/* The CDC data interface class the match callback takes. */
#define TEST_PORT_DATA_INTERFACE_CLASS 0x0A

/* The operations the personality notes, in the log's codes. */
enum TestPortOperation {
    TestPortStart = 1,
    TestPortStop,
    TestPortOpen,
    TestPortClose,
    TestPortGetDataPipes,
    TestPortOpenDataInterface,
    TestPortStartReceive,
    TestPortCheckReceiveSpace,
    TestPortRestartReceive,
    TestPortStopReceive,
    TestPortOperationCount
};

#define TEST_PORT_LOG_SIZE 64u

/* The modem-status request of TestPortGetModemStatus: vendor IN, this request, this many bytes,
 * the line bits (SERIAL_MSR_*) in byte 0. */
#define TEST_PORT_MODEM_STATUS_REQUEST 0x02
#define TEST_PORT_MODEM_STATUS_LENGTH 2u

/* One finishing of the modem-status request: what the finishing routine was given. */
struct TestPortFinish {
    NTSTATUS IrpStatus;
    ULONG Transferred;
    BOOLEAN HadUrb;
    BOOLEAN Poll;                   /* the request was the poller's IRP */
};
#define TEST_PORT_FINISH_LOG_SIZE 64u

struct TestPortControl {
    ULONG FailMask;                 /* bit n: operation n fails with FailStatus */
    NTSTATUS FailStatus;
    ULONG Log[TEST_PORT_LOG_SIZE];  /* operations in call order */
    ULONG LogCount;
    BOOLEAN SetModemStatus;         /* the start reports ModemStatus */
    ULONG ModemStatus;
    BOOLEAN IdentityCodes;          /* the start turns the identity codes on */
    BOOLEAN TakeCr10011;            /* the start copies EnableCR10011 (bit 31 with no count: a count of 1) */
    BOOLEAN BytePadding;            /* the start turns byte padding on (padding buffer, pad byte 0xFF) */
    BOOLEAN StartPoller;            /* the open starts the status poller (OsVersionCode 4 to 12) */
    NTSTATUS PollerStartStatus;     /* what the last start of the poller returned */
    TestPortFinish Finishes[TEST_PORT_FINISH_LOG_SIZE]; /* the latest, at FinishCount % size */
    ULONG FinishCount;
    SerialIoctlHandler *IoctlTable[SERIAL_IOCTL_SLOT_COUNT];
};

extern "C" {

extern TestPortControl TestPort;
extern PortPersonality TestPortPersonality;
/* The identity string the start installs, and its length with the terminating zero. */
extern const char TestPortIdentityString[];
extern const ULONG TestPortIdentityLength;

/* Nothing failing, nothing noted, the table a copy of DefaultSerialIoctlTable, slots 5, 6, 8 and 9
 * of the personality empty. */
VOID TestPortReset(void);

/* Slot 25 as a converter's: the modem-status request through ORVAMODEM_VendorRequestIn, finished
 * by TestPortModemStatusDone (a failure keeps its status, an answer shorter than asked is
 * STATUS_DEVICE_DATA_ERROR, else the lines go through ORVAMODEM_UpdateModemStatus and its byte is
 * the answer). */
SerialIoctlHandler TestPortGetModemStatus;
ControlRequestFinisher TestPortModemStatusDone;

/* The row's match callback: a CDC data interface. */
NTSTATUS TestPortMatchDataInterface(FdoExtension *Fdo, const InterfaceBinding *Row, AlternateSettingNode *Setting);

}  /* extern "C" */
