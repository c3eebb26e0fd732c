/*
 * The test port driver: the modem build's descriptor with one binding row of its own, a vendor
 * interface row whose match callback takes a CDC data interface (class 0x0A), and a recording
 * personality. The personality notes each operation in TestPort.Log, fails the operations named
 * in TestPort.FailMask, and its start can set the reported modem status and turn the identity
 * codes on; its SerialIoctlTable is TestPort.IoctlTable, a copy of DefaultSerialIoctlTable in which
 * a test may replace a slot. Tests reach TestPort directly (the driver is linked into them).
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

struct TestPortControl {
    ULONG FailMask;                 /* bit n: operation n fails with FailStatus */
    NTSTATUS FailStatus;
    ULONG Log[TEST_PORT_LOG_SIZE];  /* operations in call order */
    ULONG LogCount;
    BOOLEAN SetModemStatus;         /* the start reports ModemStatus */
    ULONG ModemStatus;
    BOOLEAN IdentityCodes;          /* the start turns the identity codes on */
    SerialIoctlHandler *IoctlTable[SERIAL_IOCTL_SLOT_COUNT];
};

extern "C" {

extern TestPortControl TestPort;
extern const PortPersonality TestPortPersonality;
/* The identity string the start installs, and its length with the terminating zero. */
extern const char TestPortIdentityString[];
extern const ULONG TestPortIdentityLength;

/* Nothing failing, nothing noted, the table a copy of DefaultSerialIoctlTable. */
VOID TestPortReset(void);

/* The row's match callback: a CDC data interface. */
NTSTATUS TestPortMatchDataInterface(FdoExtension *Fdo, const InterfaceBinding *Row, AlternateSettingNode *Setting);

}  /* extern "C" */
