/*
 * The test port driver: the modem build's descriptor with one binding row of its own, a vendor
 * interface row whose match callback takes a CDC data interface (class 0x0A), and a recording
 * personality. The personality notes each operation in TestPort.Log, fails the operations named
 * in TestPort.FailMask, and its start can set the reported modem status, turn the identity codes
 * on, take the EnableCR10011 copy as the CDC personality does and turn byte padding on; its data
 * operations (pipes, reception) are the port driver's shared ones, and a test may give it the
 * receive filter and the build-receive, build-transmit and delivered-length operations a converter
 * has (slots 5, 6, 8 and 9 of TestPortPersonality, null after TestPortReset). Its SerialIoctlTable
 * is TestPort.IoctlTable, a copy of DefaultSerialIoctlTable in which a test may replace a slot.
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

/* The row's match callback: a CDC data interface. */
NTSTATUS TestPortMatchDataInterface(FdoExtension *Fdo, const InterfaceBinding *Row, AlternateSettingNode *Setting);

}  /* extern "C" */
