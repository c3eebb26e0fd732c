/*
 * PortPersonality: the constant record that makes one kind of USB function a serial port, with
 * its SerialIoctlTable and sixteen operations. A null operation is skipped by every caller and
 * the step counts as done. The records carry their signature words; no code tests them.
 */
#pragma once

#include "extension.h"

#define PORT_PERSONALITY_SIGNATURE 0x87EEB181u
#define PORT_PERSONALITY_END_SIGNATURE 0x818D77E1u

typedef NTSTATUS PersonalityStartOperation(PDEVICE_OBJECT DeviceObject);
typedef VOID PersonalityStopOperation(PDEVICE_OBJECT DeviceObject);
typedef NTSTATUS PersonalityOpenOperation(PDEVICE_OBJECT DeviceObject, ULONG Reserved);
typedef VOID PersonalityCloseOperation(PDEVICE_OBJECT DeviceObject, ULONG Reserved);
typedef BOOLEAN PersonalityBuildReceiveOperation(PortExtension *Port, PURB ReceiveUrb);
typedef NTSTATUS PersonalityReceiveFilterOperation(PortExtension *Port, PUCHAR Data, ULONG Length, PUCHAR *DataLeft,
                                                   PULONG LengthLeft, ULONG Reserved);
typedef NTSTATUS PersonalitySpareOperation(void);
typedef NTSTATUS PersonalityBuildTransmitOperation(PortExtension *Port, PIRP WriteIrp, PURB TransmitUrb, PUCHAR Data,
                                                   ULONG Length);
typedef VOID PersonalityDeliveredOperation(PortExtension *Port, PIRP WriteIrp, PURB TransmitUrb);
typedef NTSTATUS PersonalityDeviceOperation(PDEVICE_OBJECT DeviceObject);
typedef NTSTATUS PersonalityReceiveSpaceOperation(PDEVICE_OBJECT DeviceObject, ULONG BytesInRing);
typedef NTSTATUS PersonalitySendAtOperation(PDEVICE_OBJECT DeviceObject, ULONG Length, const UCHAR *Command,
                                            ULONG TimeoutMs);

struct PortPersonality {
    ULONG Signature;                                  /* PORT_PERSONALITY_SIGNATURE */
    SerialIoctlHandler *const *IoctlTable;
    ULONG IoctlSlotCount;                             /* SERIAL_IOCTL_SLOT_COUNT */
    PersonalityStartOperation *Start;                 /* 1: device start and after D0; a failure fails the start */
    PersonalityStopOperation *Stop;                   /* 2: undoes start */
    PersonalityOpenOperation *Open;                   /* 3: the first open */
    PersonalityCloseOperation *Close;                 /* 4: the last close, and a failed first open */
    PersonalityBuildReceiveOperation *BuildReceive;   /* 5: TRUE when it filled the IN URB itself */
    PersonalityReceiveFilterOperation *ReceiveFilter; /* 6: transforms received data in place */
    PersonalitySpareOperation *Spare;                 /* 7: never called */
    PersonalityBuildTransmitOperation *BuildTransmit; /* 8: fills the OUT URB of the next piece */
    PersonalityDeliveredOperation *TransmitDelivered; /* 9: the user bytes a finished piece delivered */
    PersonalityDeviceOperation *GetDataPipes;         /* 10: data pipes and interface number */
    PersonalityDeviceOperation *OpenDataInterface;    /* 11: data pipes usable, side buffer allocated */
    PersonalityDeviceOperation *StartReceive;         /* 12 */
    PersonalityReceiveSpaceOperation *CheckReceiveSpace; /* 13: STATUS_SUCCESS when reception may restart */
    PersonalityDeviceOperation *RestartReceive;       /* 14 */
    PersonalityDeviceOperation *StopReceive;          /* 15: stops reception and waits for its transfer */
    PersonalitySendAtOperation *SendAtCommand;        /* 16: no caller */
    ULONG EndSignature;                               /* PORT_PERSONALITY_END_SIGNATURE */
};
