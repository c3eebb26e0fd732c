/*
 * The port driver's per-port record, PortExtension, with the records it holds: the ReceiveRing,
 * the request queues, the ModemStatusPoller, the AT-command state and the link to a
 * mobile-broadband client. Groups of fields that other concerns own are declared here and used
 * there. One PortExtension per port device, linked from its FdoExtension as the driver's record.
 *
 * Locks, always in this order: the system cancel spin lock before the main spin lock or the
 * second spin lock (never after them); the FdoExtension's PowerMutex before the open mutex.
 * - main spin lock: the serial settings, the ring positions, the line-state word, the modem-status
 *   byte and the reported modem status, the reference words of current requests, the read and
 *   write progress counts, the removed flag, the identity-wait flag, the data-received flag and the
 *   immediate character in flight;
 * - cancel spin lock: the four queues and their current requests, the held wait and identity
 *   requests, every cancel routine and the receive engine's submitted, stop, armed and IN-reset
 *   flags;
 * - second spin lock: arming and completing the wait on the event mask, the transmit-empty check
 *   and the synchronisation routines of ORVAMODEM_CompleteCurrentIrp;
 * - open mutex: first open, last close and the stop of reception at device stop;
 * - AT mutex: one AT command at a time;
 * - atomic, no lock: the pending event-character count, the OUT-pipe resets under way and the
 *   references held for reset work items.
 */
#pragma once

#include <ntddk.h>
#include <ntddser.h>
#include <usb.h>
#include <usbdi.h>

#include <framework/extension.h>

struct PortPersonality;
struct MbnClientCallbacks;

/* A SerialIoctlTable handler: (port device object, request, the dispatcher's complete flag). */
typedef NTSTATUS SerialIoctlHandler(PDEVICE_OBJECT DeviceObject, PIRP Irp, PUCHAR Complete);

/* Pool tags of the port driver: its general tag, and the status poller's IRP ("Irp "). */
#define PORT_POOL_TAG 'gP7Q'
#define PORT_POLL_IRP_TAG ' prI'

/* The 36 serial control codes, IOCTL_SERIAL_SET_BAUD_RATE (function 1) to IOCTL_SERIAL_CLEAR_STATS. */
#define SERIAL_IOCTL_SLOT_COUNT 36u

/* Bytes of every URB the port allocates: enough for the largest it sends. */
#define PORT_URB_BYTES 256u

/* The receive ring: the header in pool, the data area allocated separately. read = write means
 * empty; the writer leaves one byte free, so the ring holds at most its size - 1 bytes. The
 * positions change only under the main spin lock. */
#define RECEIVE_RING_HEAD_SIGNATURE 0x32FE86F5u
#define RECEIVE_RING_TAIL_SIGNATURE 0x5F68EF23u
struct ReceiveRing {
    ULONG HeadSignature;   /* carried, not tested */
    PUCHAR Base;
    PUCHAR End;            /* Base + ring size */
    PUCHAR Read;
    PUCHAR Write;
    ULONG TailSignature;   /* carried, not tested */
};

/* The bytes the ring holds (main spin lock held). */
inline ULONG RingBytesHeld(const ReceiveRing *Ring)
{
    if (Ring->Write >= Ring->Read)
        return (ULONG)(Ring->Write - Ring->Read);
    return (ULONG)(Ring->End - Ring->Read) + (ULONG)(Ring->Write - Ring->Base);
}

/* Where the writer may store next (main spin lock held): Contiguous bytes at the write position,
 * then Wrapped bytes from the base, so that the write position never reaches the read position. */
struct RingSpace {
    ULONG Contiguous;
    ULONG Wrapped;
};
inline RingSpace RingSpaceAtWrite(const ReceiveRing *Ring)
{
    if (Ring->Read > Ring->Write)
        return RingSpace{(ULONG)(Ring->Read - Ring->Write - 1), 0};
    if (Ring->Read == Ring->Base)
        return RingSpace{(ULONG)(Ring->End - Ring->Write - 1), 0};
    return RingSpace{(ULONG)(Ring->End - Ring->Write), (ULONG)(Ring->Read - Ring->Base - 1)};
}

/* A request queue: the waiting requests, linked through Tail.Overlay.ListEntry, first in first
 * out; its current request is a slot of the PortExtension. Under the cancel spin lock. */
typedef LIST_ENTRY SerialIrpQueue;

/* The routine a poll IRP's completion calls (the after-poll routine and the poll completion). */
typedef NTSTATUS PollRoutine(PDEVICE_OBJECT DeviceObject, PIRP Irp, FdoExtension *Fdo);

/* The 50 ms modem-status loop of the converter personalities (OsVersionCode 4 to 12). */
struct ModemStatusPoller {
    PIRP Irp;                      /* pool, PORT_POLL_IRP_TAG, lower StackSize + 1 locations */
    PollRoutine *AfterPoll;
    PollRoutine *PollCompletion;
    BOOLEAN InFlight;              /* the three flags under the cancel spin lock */
    BOOLEAN StopRequested;
    BOOLEAN Running;
    KEVENT DoneEvent;              /* notification: cleared when a poll starts, set when the loop ends */
    KTIMER Timer;                  /* the 50 ms re-arm */
    KDPC Dpc;
    ULONG Output;                  /* the poll IRP's system buffer */
    BOOLEAN Started;               /* set by a personality's open after a successful start */
};

#define AT_BUFFER_BYTES 4096u

/* The AT-command state (zeroed with the PortExtension). */
struct AtCommandEngine {
    KMUTEX Mutex;                  /* one command at a time */
    KEVENT TransmitEvent;          /* notification: the command's OUT transfer has completed */
    KEVENT ResponseEvent;          /* notification: a complete answer is in ResponseBuffer */
    PIRP TransmitIrp;
    PURB TransmitUrb;
    PUCHAR TransmitBytes;          /* the command being sent, owned by its transfer */
    volatile LONG TransferOut;     /* the transfer has gone down and not yet completed */
    BOOLEAN OkSeen;
    BOOLEAN CommandInFlight;       /* read by the receive path and the surprise-removal hook */
    volatile LONG EmptyRequested;  /* a sender's request; the collector empties before it appends */
    BOOLEAN AnswerArrived;         /* the MBN parser, not a removal or a failed reception, ended the wait */
    BOOLEAN AnswerAborted;         /* the client's abort ended it */
    UCHAR CollectBuffer[AT_BUFFER_BYTES + 1];   /* room for a terminator after 4096 bytes */
    ULONG CollectedLength;
    UCHAR ResponseBuffer[AT_BUFFER_BYTES + 1];
    ULONG ResponseLength;
    UCHAR EchoBuffer[AT_BUFFER_BYTES];
    ULONG EchoLength;
    BOOLEAN EchoSeen;
    NTSTATUS TransmitStatus;
    ULONG EnableAtCmdFilter;
    ULONG AtCmdTimeOutInMs;
};

/* The link to a mobile-broadband client. */
struct MbnClientLink {
    PVOID Registration;                   /* the sharing context of the connected client, or null */
    PVOID ClientHandle;
    const MbnClientCallbacks *Callbacks;  /* the accepted record, or null */
    ULONG ClientClosing;                  /* 0 or 1 */
};

/* The reference bits a current request carries in its stack location (ORVAMODEM_CompleteCurrentIrp). */
#define SERIAL_REF_PROCESSING 0x1u
#define SERIAL_REF_CANCEL 0x2u
#define SERIAL_REF_TOTAL_TIMER 0x4u
#define SERIAL_REF_INTERVAL_TIMER 0x8u

/* The read interval state's special values (0 or more: the read's byte count at the last check). */
#define READ_INTERVAL_CANCELLED (-1)
#define READ_INTERVAL_TOTAL_TIMEOUT (-2)
#define READ_INTERVAL_SATISFIED (-3)
#define READ_INTERVAL_WAIT_DROPPED (-4)

/* Bits of the line-state word. */
#define LINE_STATE_DTR 0x1u
#define LINE_STATE_RTS 0x2u

/* Transmit and receive hold bits. */
#define TX_HOLD_CTS 0x01u
#define TX_HOLD_DSR 0x02u
#define TX_HOLD_DCD 0x04u
#define TX_HOLD_XON 0x08u
#define TX_HOLD_BREAK 0x10u
#define RX_HOLD_XOFF_SENT 0x02u
#define RX_HOLD_DSR 0x08u

/* Bits of the heuristic copies that the port itself sets or reads. */
#define SURPRISE_REMOVAL_DELETE_PENDING 0x1u   /* EnableSurpriseRemovalHeuristics: always set */
#define SURPRISE_REMOVAL_DEVICE_GONE 0x8u
#define SUSPEND_HIBERNATE_LOW_POWER_WHILE_OPEN 0x1u
#define SUSPEND_HIBERNATE_SYSTEM_SLEEP 0x2u
#define SELECTIVE_SUSPEND_IDLE_CHECK 0x1u      /* EnableSelectiveSuspendHeuristics */
#define SELECTIVE_SUSPEND_TELEPHONY_DETECTION 0x4u
#define SELECTIVE_SUSPEND_TELEPHONY_MARK 0x8u
#define CLOSE_PROCESSING_IDLE_CHECK 0x2u       /* EnableCloseProcessingHeuristics */
#define XONXOFF_LIMITS_ABOVE_RING 0x1u         /* EnableXonXoffProcessingHeuristics */

/* One per port device (non-paged pool, zeroed, PORT_POOL_TAG); from the device-added hook to the
 * device-deleted hook. Fields in order, by group. */
struct PortExtension {
    /* 1. links */
    PDEVICE_OBJECT DeviceObject;
    FdoExtension *Fdo;
    ParameterValue *Parameters;               /* PortParameterCount records, owned */

    /* 2. read interval timing (100-ns units) */
    LONGLONG ReadIntervalTimeout;             /* positive */
    LONGLONG ShortPollingPeriod;              /* -1: one clock tick, relative */
    LONGLONG LongPollingPeriod;               /* -10 000 000: 1 s, relative */
    LONGLONG IntervalCutOver;                 /* 200 000 000: 20 s */
    LARGE_INTEGER LastIntervalCheck;          /* system time */
    LONGLONG *PollingPeriod;                  /* the short or the long one */

    /* 3. */
    LONGLONG WriteTotalTimeout;               /* negative: relative */

    /* 4. queues and 5. their current requests */
    SerialIrpQueue ReadQueue;
    SerialIrpQueue WriteQueue;
    SerialIrpQueue MaskQueue;
    SerialIrpQueue PurgeQueue;
    PIRP CurrentRead;
    PIRP CurrentWrite;
    PIRP CurrentMask;
    PIRP CurrentPurge;
    PIRP WaitIrp;                             /* the held IOCTL_SERIAL_WAIT_ON_MASK */

    /* 6. write progress */
    ULONG WriteBytesLeft;
    BOOLEAN ZeroLengthPacketDue;
    ULONG WriteLength;
    BOOLEAN WriteTimedOut;
    PUCHAR WriteNext;

    /* 7. receive ring */
    ReceiveRing *Ring;
    ULONG RingSize;                           /* the capacity of its data area */
    ULONG HighWaterMark;

    /* 8. read and event progress */
    ULONG ReadBytesNeeded;
    ULONG WaitMask;
    ULONG EventHistory;
    PULONG ArmedWaitResult;
    ULONG TransmitHold;
    ULONG ReceiveHold;
    ULONG ErrorWord;                          /* SERIAL_ERROR_* */
    ULONG QueuedOutputCount;
    LONG ReadIntervalState;
    ULONG ReceivedSinceIntervalCheck;

    /* 9.-11. serial settings */
    ULONG BaudRate;
    SERIAL_TIMEOUTS Timeouts;
    SERIAL_CHARS Chars;
    SERIAL_HANDFLOW Handflow;
    SERIALPERF_STATS Stats;
    UCHAR WordLength;
    UCHAR StopBitsCode;                       /* 0 one, 1 one and a half, 2 two */
    UCHAR ParityCode;                         /* 0 none, 1 odd, 2 even, 3 mark, 4 space */

    /* 12. lines and characters */
    ULONG LineState;                          /* LINE_STATE_* */
    ULONG ReportedModemStatus;
    UCHAR ModemStatus;                        /* SERIAL_MSR_* lines and change bits */
    ULONG ImmediateCharCount;
    BOOLEAN TransmittedSinceEmptyCheck;
    UCHAR DataMask;
    UCHAR EscapeChar;                         /* 0: none */
    BOOLEAN ReadWaitingForData;

    /* 13. receive transfer state */
    PURB ReceiveUrb;
    PURB InResetUrb;
    PIRP ReceiveIrp;
    PIRP InResetIrp;
    PIO_COMPLETION_ROUTINE ReceiveCompletion;
    PUCHAR SideBuffer;                        /* one packet */
    PUSBD_PIPE_INFORMATION InPipe;
    ULONG PacketsRequested;
    ULONG PacketParity;
    BOOLEAN ReceiveSubmitted;
    BOOLEAN ReceiveStopInProgress;
    BOOLEAN ReceiveArmed;
    UCHAR LastInterruptFirstByte;
    UCHAR DataInterfaceNumber;
    BOOLEAN InPipeNeedsReset;
    KEVENT ReceiveStoppedEvent;               /* notification */
    USBD_STATUS LastInStatus;
    BOOLEAN ReceiveStarted;
    BOOLEAN ReceiveStopping;
    volatile LONG PendingEventChars;
    BOOLEAN DataReceivedSinceReadCheck;
    BOOLEAN OpenOrder;                        /* 1: the personality's open before reception starts */
    BOOLEAN InPipeResetInProgress;
    PVOID ReceiveStream;                      /* never set by this driver */
    ULONG EnableRxBulkStream;
    ULONG ReceiveStreamCount;

    /* 14. */
    ModemStatusPoller Poller;

    /* 15. parameter copies */
    ULONG AllowSuspendWhileOpen;
    ULONG DisableCommPortRegistration;
    ULONG SuppressDataMasking;
    ULONG MinGetEncapsulatedSize;             /* at most 4096 */

    /* 16. open state */
    ULONG UserOpenCount;                      /* 1 while an application or the client holds the port */
    LONG PersonalityOpenCount;                /* negative: broken, opens refused */
    KMUTEX OpenMutex;

    /* 17. transmit transfer state */
    PURB TransmitUrb;
    PUSBD_PIPE_INFORMATION OutPipe;
    USBD_STATUS LastOutStatus;
    PURB OutResetUrb;
    PIRP OutResetIrp;
    BOOLEAN ResetWithoutContinuation;
    ULONG NeedInitialTxPipeReset;
    volatile LONG OutResetsUnderWay;
    volatile LONG ResetWorkReferences;

    /* 18. */
    AtCommandEngine At;

    /* 19. CDC personality and identity state */
    ULONG BytePadding;                        /* the MCPC mode: the write path pads while set */
    PUCHAR PaddingBuffer;                     /* 8192 bytes, from the first start to deletion */
    ULONG PaddingDataConsumed;
    ULONG PaddedLength;
    UCHAR PadByte;
    UCHAR McpcControlCapabilities;            /* of the MDLM Detail descriptor */
    UCHAR McpcDataCapabilities;
    ULONG ReceivePadding;                     /* received data is examined for the padding trailer */
    ULONG EnableCR1147;                       /* copies taken at start */
    ULONG EnableSetClearFeatureIdle;
    BOOLEAN LineStateSent;                    /* set by the first SET_HANDFLOW */
    PIRP ImmediateIrp;                        /* the immediate character in flight (main spin lock) */
    PURB ImmediateUrb;
    ULONG IdentityCodesOn;                    /* from EnableCR1146 */
    const VOID *IdentityString;               /* the PortIdentityString */
    ULONG IdentityLength;
    BOOLEAN IdentityWaitHeld;
    PIRP IdentityWaitIrp;

    /* 20. heuristic copies */
    ULONG EnablePurgeHeuristics;
    ULONG LastReportedInQueue;
    ULONG IdleReceivedSnapshot;
    ULONG IdleTransmittedSnapshot;
    ULONG EnableMdmStatusHeuristics;
    ULONG EnableSurpriseRemovalHeuristics;
    ULONG EnableSuspendHibernateHeuristics;
    ULONG EnableCloseProcessingHeuristics;
    ULONG EnableXonXoffProcessingHeuristics;
    ULONG DelaySetLinkUntilOpen;
    ULONG EnableWriteHeuristics;
    ULONG EnableOpenCloseNotificationControl;
    ULONG EnableSelectiveSuspendHeuristics;
    ULONG EnableCR3027;
    ULONG EnableCR10011;
    ULONG WriteTimeoutRetriesLeft;

    /* 21. */
    SerialDeviceHandle SerialHandle;          /* from ORVACM_AddSerialDevice, or null */
    BOOLEAN AltModemStatus;

    /* 22. personality */
    const PortPersonality *Personality;       /* the bound one, set at every start */
    PVOID PersonalityContext;                 /* a converter's, kept by its bind and unbind callbacks */
    SerialIoctlHandler *const *DefaultIoctlTable;
    ULONG DefaultIoctlSlotCount;
    BOOLEAN Removed;                          /* set by the surprise-removal hook */
    KEVENT SurpriseRemovalEvent;              /* notification */
    PIO_WORKITEM RemovalWork;                 /* the deletion a removal left to the last close */

    /* 23. locks, DPCs and timers */
    KSPIN_LOCK MainLock;
    KDPC WriteCompleteDpc;
    KDPC ReadCompleteDpc;
    KDPC ReadTotalTimeoutDpc;
    KDPC ReadIntervalTimeoutDpc;
    KDPC WriteTimeoutDpc;
    KDPC ErrorAbortDpc;
    KDPC CompleteWaitDpc;
    KTIMER ReadTotalTimer;
    KTIMER ReadIntervalTimer;
    KTIMER WriteTotalTimer;
    KSPIN_LOCK SecondLock;

    /* 24. OUT-pipe abort */
    PIRP AbortIrp;
    PURB AbortUrb;
    KEVENT AbortEvent;

    /* 25. */
    MbnClientLink Mbn;

    /* 26. */
    ULONG UsePortForMBN;
    ULONG EnableCR10797;
};

/* The PortExtension of a port device, or null before creation and after deletion. */
inline PortExtension *PortOf(PDEVICE_OBJECT DeviceObject)
{
    FdoExtension *fdo = FdoOf(DeviceObject);
    return fdo != NULL ? static_cast<PortExtension *>(fdo->DriverExtension) : NULL;
}

/* A USBD status matches a code when it equals it or when their low 28 bits (the code without
 * its state bits) are equal. */
#define USBD_CODE_BITS 0x0FFFFFFFu
inline BOOLEAN UsbdStatusIs(USBD_STATUS Status, USBD_STATUS Code)
{
    return Status == Code || ((ULONG)Status & USBD_CODE_BITS) == ((ULONG)Code & USBD_CODE_BITS);
}
/* The groups the data paths tell apart: a short read the stack calls an underrun, a halted or
 * failed transaction, and a device that is gone. */
inline BOOLEAN UsbdUnderrun(USBD_STATUS Status) { return UsbdStatusIs(Status, USBD_STATUS_DATA_UNDERRUN); }
inline BOOLEAN UsbdHaltGroup(USBD_STATUS Status)
{
    return UsbdStatusIs(Status, USBD_STATUS_STALL_PID) || UsbdStatusIs(Status, USBD_STATUS_XACT_ERROR);
}
inline BOOLEAN UsbdGoneGroup(USBD_STATUS Status)
{
    return UsbdStatusIs(Status, USBD_STATUS_DEV_NOT_RESPONDING) || UsbdStatusIs(Status, USBD_STATUS_DEVICE_GONE);
}

/* A USBD status of a halted pipe: the halted state, or a stall under any state bits. */
inline BOOLEAN PortPipeHalted(USBD_STATUS Status)
{
    return USBD_HALTED(Status) || UsbdStatusIs(Status, USBD_STATUS_STALL_PID);
}

/* The OsVersionCode ranges the port driver tests. */
#define OS_VERSION_PORT_FIRST 4       /* 4 to 12: COM naming, the status poller */
#define OS_VERSION_PORT_LAST 12
#define OS_VERSION_MBN 12             /* mobile-broadband mode from here */

inline ULONG PortOsVersion(const FdoExtension *Fdo) { return Fdo->Globals != NULL ? Fdo->Globals->OsVersionCode : 0; }
inline BOOLEAN OsVersionInPortRange(ULONG OsVersionCode)
{
    return OsVersionCode >= OS_VERSION_PORT_FIRST && OsVersionCode <= OS_VERSION_PORT_LAST;
}
/* Mobile-broadband mode: the port belongs to the client and its data to the AT engine. */
inline BOOLEAN PortInMbnMode(const PortExtension *Port)
{
    return Port != NULL && PortOsVersion(Port->Fdo) >= OS_VERSION_MBN && Port->UsePortForMBN != 0;
}
