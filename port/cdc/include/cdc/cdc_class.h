/*
 * The CDC class library of the port driver: a bound communications-class interface as a
 * CdcClassObject (functional descriptors, the data interfaces its Union descriptor names, the
 * configuration that carries them, the data pipes), the interrupt notification pipe with the
 * port's CdcNotificationClientTable and the PendingResponseSlots that wait for one
 * notification, and the MCPC vendor transactions on the default pipe with their synchronous
 * wrappers. Functional descriptors and notifications come from the device: a descriptor
 * shorter than the fields read counts as missing, and nothing is read past a descriptor, the
 * configuration's wTotalLength or a buffer.
 */
#pragma once

#include <framework/framework.h>

/* ---- Codes of the class ---- */

#define CDC_INTERFACE_CLASS 0x02

/* Communication interface subclasses. */
#define CDC_SUBCLASS_ACM 0x02
#define CDC_SUBCLASS_ECM 0x06
#define CDC_SUBCLASS_WHCM 0x08
#define CDC_SUBCLASS_DMM 0x09
#define CDC_SUBCLASS_MDLM 0x0A
#define CDC_SUBCLASS_OBEX 0x0B
#define CDC_SUBCLASS_VENDOR_ECM 0x86
#define CDC_SUBCLASS_MCPC 0x88

/* Functional descriptor types and subtypes (byte 2). */
#define CDC_CS_INTERFACE 0x24
#define CDC_MCPC_DESCRIPTOR_TYPE 0x44
#define CDC_HEADER_SUBTYPE 0x00
#define CDC_ACM_SUBTYPE 0x02
#define CDC_UNION_SUBTYPE 0x06
#define CDC_ETHERNET_SUBTYPE 0x0F
#define CDC_WHCM_SUBTYPE 0x11
#define CDC_MDLM_SUBTYPE 0x12
#define CDC_DMM_SUBTYPE 0x14
#define CDC_OBEX_SUBTYPE 0x15

/* The fewest bytes of the descriptors whose fields are read: Header up to bcdCDC, ACM up to
 * bmCapabilities, Ethernet Networking up to bNumberPowerFilters, Union up to its first
 * subordinate's place. */
#define CDC_HEADER_MINIMUM_LENGTH 5
#define CDC_ACM_MINIMUM_LENGTH 4
#define CDC_ETHERNET_MINIMUM_LENGTH 13
#define CDC_UNION_HEADER_LENGTH 4
#define CDC_MINIMUM_BCD 0x0100

/* Request types (bits 5-6 of bmRequestType) and the notification header. */
#define CDC_REQUEST_TYPE_MASK 0x60
#define CDC_REQUEST_TYPE_CLASS 0x20
#define CDC_REQUEST_TYPE_VENDOR 0x40
#define CDC_NOTIFICATION_HEADER_LENGTH 8

/* Class notifications. */
#define CDC_NETWORK_CONNECTION 0x00
#define CDC_RESPONSE_AVAILABLE 0x01
#define CDC_AUX_JACK_HOOK_STATE 0x08
#define CDC_RING_DETECT 0x09
#define CDC_SERIAL_STATE 0x20
#define CDC_CALL_STATE_CHANGE 0x28
#define CDC_LINE_STATE_CHANGE 0x29
#define CDC_CONNECTION_SPEED_CHANGE 0x2A

/* MCPC vendor requests and notifications. */
#define MCPC_OPERATIONAL_LINK_REQUEST 0x62
#define MCPC_LINK_RELEASE_REQUEST 0x63
#define MCPC_MODE_REQUEST 0x60
#define MCPC_HANDSHAKE_REQUEST 0xFE
#define MCPC_STOP_REQUEST 0xFF
#define MCPC_BYTE_PADDING_REQUEST 0x81
#define MCPC_STATUS_NOTIFICATION 0x30
#define MCPC_CONFIRMATION_NOTIFICATION 0x31
#define MCPC_IGNORED_NOTIFICATION 0x32
/* The confirmation's bmRequestType: device to host, vendor, interface. */
#define MCPC_CONFIRMATION_REQUEST_TYPE 0xC1
/* The operational-link request's first data byte, before the mode. */
#define MCPC_OPERATIONAL_LINK_MARK 0x02
#define MCPC_OPERATIONAL_LINK_DATA_LENGTH 2
/* The start-up handshake's answer, four ASCII characters compared byte for byte. */
#define MCPC_HANDSHAKE_ANSWER "QM71"
#define MCPC_HANDSHAKE_ANSWER_LENGTH 4

/* ---- Sizes ---- */

#define CDC_MAXIMUM_UNION_SLAVES 8
#define CDC_URB_BLOCK_SIZE 152
#define CDC_RESPONSE_SLOT_COUNT 512
#define CDC_VENDOR_SLOT_BASE 256
#define CDC_REASSEMBLY_BUFFER_SIZE 128
#define CDC_MCPC_BUFFER_SIZE 256
#define CDC_MAC_ADDRESS_LENGTH 6

/* The pool tag of the notification IRP ("Irp "). */
#define CDC_IRP_POOL_TAG ' prI'

/* The kind an InterfacePipes record of this class carries. */
#define CDC_PIPES_KIND CDC_INTERFACE_CLASS

/* Reassembly states of a notification. */
enum CdcReassemblyState { CdcReassemblyIdle = 0, CdcReassemblyCollecting = 1, CdcReassemblyComplete = 2 };

struct CdcClassObject;
struct PendingResponseSlot;
struct McpcTransaction;
struct McpcWaitRecord;

/* ---- Notification clients and response slots ---- */

/* The port's routines for one notification. Context: the port's device object for slots 1 to
 * 8 and 17, the CdcClassObject for slots 9 to 16. DISPATCH_LEVEL; they must not block. */
typedef VOID CdcValueNotification(PVOID Context, USHORT Index, USHORT Value);
typedef VOID CdcIndexNotification(PVOID Context, USHORT Index);
typedef VOID CdcDataNotification(PVOID Context, USHORT Index, USHORT Length, PUCHAR Data);
/* Slot 17: the reassembled notification (its wLength the data bytes it holds) and a byte set
 * to 0. */
typedef VOID CdcOtherNotification(PVOID Context, PUCHAR Notification, PUCHAR Handled);

#define CDC_CLIENT_TABLE_SIGNATURE 0x498464C0u
#define CDC_CLIENT_TABLE_END_SIGNATURE 0xA91811D0u

/* A constant of the port build; every slot may be empty. For the first five notifications the
 * object slot, when filled, is called instead of the device slot; for the last three both are,
 * object slot first. */
struct CdcNotificationClientTable {
    ULONG Signature;                                 /* CDC_CLIENT_TABLE_SIGNATURE; not tested */
    CdcValueNotification *NetworkConnection;         /* slot 1: wIndex, wValue */
    CdcIndexNotification *ResponseAvailable;         /* slot 2: wIndex */
    CdcValueNotification *AuxJackHookState;          /* slot 3: wIndex, wValue */
    CdcIndexNotification *RingDetect;                /* slot 4: wIndex */
    CdcValueNotification *SerialState;               /* slot 5: wIndex, UART state bitmap */
    CdcDataNotification *CallStateChange;            /* slot 6 */
    CdcDataNotification *LineStateChange;            /* slot 7 */
    CdcDataNotification *ConnectionSpeedChange;      /* slot 8 */
    CdcValueNotification *ObjectNetworkConnection;   /* slot 9 */
    CdcIndexNotification *ObjectResponseAvailable;   /* slot 10 */
    CdcValueNotification *ObjectAuxJackHookState;    /* slot 11 */
    CdcIndexNotification *ObjectRingDetect;          /* slot 12 */
    CdcValueNotification *ObjectSerialState;         /* slot 13 */
    CdcDataNotification *ObjectCallStateChange;      /* slot 14 */
    CdcDataNotification *ObjectLineStateChange;      /* slot 15 */
    CdcDataNotification *ObjectConnectionSpeedChange; /* slot 16 */
    CdcOtherNotification *OtherNotification;         /* slot 17: any other notification */
    ULONG EndSignature;                              /* CDC_CLIENT_TABLE_END_SIGNATURE; not tested */
};

/* Called once with the object and the slot: the completion routine with the slot's status, and
 * the armed routine (ORVACDC_CancelPendingSlot) by whoever takes it. DISPATCH_LEVEL or below. */
typedef VOID PendingSlotRoutine(CdcClassObject *Object, PendingResponseSlot *Slot);

/* A wait for one notification, embedded in its owner (an McpcTransaction). While armed it is in
 * the object's table, its armed routine set and its one-second timer running; whoever takes the
 * armed routine by atomic exchange ends it. */
struct PendingResponseSlot {
    PDEVICE_OBJECT DeviceObject;                     /* set when armed */
    PendingSlotRoutine *volatile ArmedRoutine;
    UCHAR RequestType;                               /* awaited bmRequestType */
    UCHAR Notification;                              /* awaited bNotification */
    PendingSlotRoutine *CompletionRoutine;
    volatile LONG *OwnerReferences;                  /* the owner's reference count */
    PUCHAR ResponseBuffer;                           /* may be none */
    ULONG ResponseCapacity;
    NTSTATUS Status;                                 /* STATUS_PENDING while armed */
    ULONGLONG ResponseLength;                        /* bytes of the notification, header included */
    KTIMER Timer;                                    /* the answer time-out */
    KDPC Dpc;
    CdcClassObject *Object;
};

/* The routine the notification IRP's completion calls next: MORE_PROCESSING_REQUIRED goes on. */
typedef NTSTATUS CdcNotificationStep(PDEVICE_OBJECT DeviceObject, PIRP Irp, CdcClassObject *Object);

/* ---- The class object ---- */

/* One per bound communication interface (non-paged pool, the driver's tag, zeroed). Objects of
 * the device-management and OBEX subclasses end before the ECM part. */
struct CdcClassObject {
    PDEVICE_OBJECT DeviceObject;                     /* the port's functional device object */
    PVOID CallerValue;                               /* set by create-ex only */
    PUSB_COMMON_DESCRIPTOR MainDescriptor;           /* into the configuration copy; ACM, WHCM or MCPC */
    UCHAR AcmCapabilities;                           /* bmCapabilities of the ACM descriptor */
    InterfaceNode *CommunicationInterface;
    ULONG UnionSlaveCount;                           /* 0 to CDC_MAXIMUM_UNION_SLAVES */
    InterfaceNode *UnionSlaves[CDC_MAXIMUM_UNION_SLAVES];
    ULONG EcmFlag;                                   /* 1: no pipe reset before the first read */

    /* notification pipe; the lock guards the IRP's reinitialisation and cancellation, the slot
     * table, the matched slot and the buffers */
    KSPIN_LOCK NotificationLock;
    const CdcNotificationClientTable *NotificationClient;
    ULONG NotificationRetries;                       /* consecutive transaction errors left */
    PURB NotificationUrb;                            /* CDC_URB_BLOCK_SIZE bytes */
    PURB PipeResetUrb;                               /* CDC_URB_BLOCK_SIZE bytes */
    PIRP NotificationIrp;                            /* lower StackSize + 1 locations */
    CdcNotificationStep *NextRoutine;
    PUCHAR NotificationBuffer;                       /* the pipe's MaximumPacketSize bytes */
    USBD_PIPE_INFORMATION NotificationPipe;
    BOOLEAN Stopping;
    PendingResponseSlot *ResponseSlots[CDC_RESPONSE_SLOT_COUNT]; /* (vendor ? 256 : 0) + bNotification */
    PendingResponseSlot *MatchedSlot;                /* of the notification being assembled */
    LONG NotificationOpenCount;
    KMUTEX NotificationMutex;                        /* serialises start and stop */
    KEVENT StoppedEvent;                             /* set when the read loop has ended */
    LONG LastNotificationStatus;                     /* USBD status of the last read */
    ULONG ReassemblyState;                           /* CdcReassemblyState */
    ULONG ExpectedLength;                            /* 8 + wLength */
    ULONG CollectedLength;                           /* received, at most ExpectedLength */
    ULONG ContinuationPackets;
    PUCHAR ReassemblyBuffer;                         /* CDC_REASSEMBLY_BUFFER_SIZE bytes */

    /* MCPC state */
    UCHAR McpcFlag;                                  /* 1 for subclass 0x88 */
    UCHAR ModeActive;
    UCHAR ConfirmedMode;
    UCHAR ModeToSend;
    UCHAR LinkActive;
    USHORT ConfirmedLink;
    USHORT LinkToSend;
    UCHAR StatusNotificationFlag;                    /* set by vendor notification 0x30 */
    UCHAR StatusNotificationValue;                   /* its wValue's low byte */
    PUCHAR McpcBuffer;                               /* CDC_MCPC_BUFFER_SIZE bytes, from the first start */

    /* ECM part */
    PUSB_COMMON_DESCRIPTOR EthernetDescriptor;
    ULONG EthernetStatistics;
    USHORT MaxSegmentSize;
    USHORT NumberMCFilters;
    UCHAR NumberPowerFilters;
    ULONG EcmVariant;                                /* 0 for subclass 6, 2 for 0x86 */
    UCHAR MacAddress[CDC_MAC_ADDRESS_LENGTH];
};

/* The size of the objects without the ECM part. */
#define CDC_SMALL_OBJECT_SIZE FIELD_OFFSET(CdcClassObject, EthernetDescriptor)

/* ---- MCPC transactions ---- */

/* A synchronous wrapper's wait record: the transaction's final status and its event. */
struct McpcWaitRecord {
    KEVENT Event;                                    /* notification, not signalled */
    NTSTATUS Status;
};

/* The final callback of a transaction: object, wait record, final status, completed flag and
 * the response length. */
typedef VOID McpcFinalCallback(CdcClassObject *Object, McpcWaitRecord *Waiter, NTSTATUS Status, BOOLEAN Completed,
                               ULONG Length);

/* One link or mode request (non-paged pool, the driver's tag, zeroed). It lives until the last
 * of its references (sender, slot completion, answer timer, URB) is released. */
struct McpcTransaction {
    volatile LONG References;
    PDEVICE_OBJECT DeviceObject;
    volatile LONG RequestStatus;                     /* the first failure: URB, time-out, arming */
    ULONG ResultLength;
    UCHAR AwaitedNotification;                       /* MCPC_CONFIRMATION_NOTIFICATION */
    USHORT RequestValue;                             /* the link or mode value sent */
    PendingResponseSlot Slot;                        /* awaits (0xC1, 0x31), no response buffer */
    McpcFinalCallback *FinalCallback;
    McpcWaitRecord *Waiter;
    CdcClassObject *Object;
    UCHAR Payload[MCPC_OPERATIONAL_LINK_DATA_LENGTH]; /* the request's own data */
};

/* The answer time-out of a slot (100-ns units, relative) and of the request's URB. */
#define MCPC_ANSWER_TIMEOUT (-10000000LL)
#define MCPC_REQUEST_TIMEOUT 8000000LL

extern "C" {

/* The CDC interface class: class 2, any subclass and protocol. */
extern const InterfaceMatchKey CdcMatchKey;

/* The Mobile Direct Line Model interface (class 2, subclass 0x0A) whose MDLM descriptor carries
 * the diagnostic GUID {CC9F29C2-89D4-6640-892B-10C341DD98A9}. */
extern const InterfaceMatchKey MdlmMatchKey;

/* ---- Class objects (PASSIVE_LEVEL, in the framework's start and stop paths) ---- */

/* Creates the object of the setting's subclass; STATUS_UNSUCCESSFUL for an unsupported subclass
 * or a missing required descriptor (nothing allocated), or when the descriptors do not hold.
 * The Ex form stores CallerValue in the object. */
NTSTATUS ORVACDC_CreateObject(PDEVICE_OBJECT DeviceObject, AlternateSettingNode *Setting, PVOID *ClassObject);
NTSTATUS ORVACDC_CreateObjectEx(PDEVICE_OBJECT DeviceObject, PVOID CallerValue, AlternateSettingNode *Setting,
                                PVOID *ClassObject);
/* The creates by subclass: ACM (0x02), ECM (0x06 variant 0, 0x86 variant 2), WHCM (0x08), DMM
 * (0x09), OBEX (0x0B) and the MCPC vendor subclass (0x88). */
NTSTATUS ORVACDC_CreateAcmObject(PDEVICE_OBJECT DeviceObject, AlternateSettingNode *Setting, CdcClassObject **Object);
NTSTATUS ORVACDC_CreateEcmObject(PDEVICE_OBJECT DeviceObject, AlternateSettingNode *Setting, ULONG Variant,
                                 CdcClassObject **Object);
NTSTATUS ORVACDC_CreateWhcmObject(PDEVICE_OBJECT DeviceObject, AlternateSettingNode *Setting, CdcClassObject **Object);
NTSTATUS ORVACDC_CreateDmmObject(PDEVICE_OBJECT DeviceObject, AlternateSettingNode *Setting, CdcClassObject **Object);
NTSTATUS ORVACDC_CreateObexObject(PDEVICE_OBJECT DeviceObject, AlternateSettingNode *Setting, CdcClassObject **Object);
NTSTATUS ORVACDC_CreateVendorObject(PDEVICE_OBJECT DeviceObject, AlternateSettingNode *Setting, CdcClassObject **Object);
/* The set-up every create ends with: Header (bcdCDC at least 0x0100), the Union's subordinate
 * interfaces (required or not), then ORVACDC_BuildUnionConfiguration. */
NTSTATUS ORVACDC_InitObject(PDEVICE_OBJECT DeviceObject, AlternateSettingNode *Setting, CdcClassObject *Object,
                            BOOLEAN UnionRequired);
/* Makes the selected configuration carry the communication and union interfaces: selects the
 * configuration when none is (the node keeps the URB), then stores their interface entries from
 * the URB the current configuration node kept. */
NTSTATUS ORVACDC_BuildUnionConfiguration(PDEVICE_OBJECT DeviceObject, CdcClassObject *Object);
/* Any IRQL. A zeroed pool copy (*Copy, the caller frees it) of the configuration header and its
 * descriptors, on OsVersionCode 1 only the interface and endpoint descriptors; a malformed
 * source gives STATUS_INVALID_PARAMETER and no copy. */
NTSTATUS ORVACDC_FilterDescriptors(PUSB_CONFIGURATION_DESCRIPTOR *Copy, PUSB_CONFIGURATION_DESCRIPTOR Configuration,
                                   ULONG OsVersionCode);
/* Reads the MAC string of the Ethernet Networking descriptor: 12 upper-case hex digits. */
NTSTATUS ORVACDC_ReadMacAddress(PDEVICE_OBJECT DeviceObject, CdcClassObject *Object);
/* Allocate the notification resources; a failure frees the object (the plain form also clears
 * the device's class object, so a later free finds nothing). */
NTSTATUS ORVACDC_StartObject(PDEVICE_OBJECT DeviceObject);
NTSTATUS ORVACDC_StartObjectEx(PVOID ClassObject);
/* Stop notification processing once, free its resources and the object; the plain form also
 * clears the device's class object. */
NTSTATUS ORVACDC_FreeObject(PDEVICE_OBJECT DeviceObject);
NTSTATUS ORVACDC_FreeObjectEx(PVOID ClassObject);
/* Any IRQL. Kind 2, the first union subordinate's interface information and its first two
 * endpoints' pipes sorted into IN and OUT; empty without an object or a subordinate. */
NTSTATUS ORVACDC_GetPipes(PDEVICE_OBJECT DeviceObject, InterfacePipes *Pipes);
NTSTATUS ORVACDC_GetPipesEx(PVOID ClassObject, InterfacePipes *Pipes);

/* The MDLM key's operations. Create: subclass 0x0A and an MDLM descriptor of at least 21 bytes
 * inside wTotalLength whose bGUID is the diagnostic GUID, else STATUS_UNSUCCESSFUL; the small
 * object (CDC_SMALL_OBJECT_SIZE) through ORVACDC_InitObject with the Union optional. Start does
 * nothing. Release frees the bound object (no notification resources) and clears the link
 * (STATUS_INVALID_PARAMETER without an FdoExtension). Get pipes: the MDLM interface's own. */
NTSTATUS ORVACDC_CreateMdlmObject(PDEVICE_OBJECT DeviceObject, AlternateSettingNode *Setting, PVOID *ClassObject);
NTSTATUS ORVACDC_StartMdlmObject(PDEVICE_OBJECT DeviceObject);
NTSTATUS ORVACDC_ReleaseMdlmObject(PDEVICE_OBJECT DeviceObject);
NTSTATUS ORVACDC_GetMdlmPipes(PDEVICE_OBJECT DeviceObject, InterfacePipes *Pipes);

/* ---- Notification pipe ---- */

/* PASSIVE_LEVEL. The IRP and the two URBs (from the class start), freed by
 * ORVACDC_FreeNotification under the object's lock with the three buffers. */
NTSTATUS ORVACDC_AllocateNotification(PDEVICE_OBJECT DeviceObject, CdcClassObject *Object);
VOID ORVACDC_FreeNotification(PDEVICE_OBJECT DeviceObject, CdcClassObject *Object);
/* PASSIVE_LEVEL, under the object's KMUTEX: counted start and stop of the read loop. The first
 * start takes the interrupt IN pipe and its buffers and starts the loop (after a pipe reset
 * unless a device-power notification runs or the object is an ECM object); the last stop ends
 * it (cancelling the read in 10 ms slices), ends every armed slot with STATUS_CANCELLED and
 * frees the buffers. */
NTSTATUS ORVACDC_StartNotificationProcessing(CdcClassObject *Object);
NTSTATUS ORVACDC_StopNotificationProcessingExGen(CdcClassObject *Object);
/* Up to DISPATCH_LEVEL: the read loop on the object's own IRP and URBs, straight to the lower
 * device. Restart fills the read URB, then resets the pipe (from a critical work item at
 * DISPATCH_LEVEL) or reads; each completion calls the stored next routine. */
NTSTATUS ORVACDC_RestartNotification(CdcClassObject *Object, BOOLEAN ResetFirst);
NTSTATUS ORVACDC_ResetNotificationPipe(CdcClassObject *Object, CdcNotificationStep *Next);
IO_COMPLETION_ROUTINE ORVACDC_ResetNotificationPipeDone;
NTSTATUS ORVACDC_ReadNotification(CdcClassObject *Object, CdcNotificationStep *Next);
IO_COMPLETION_ROUTINE ORVACDC_ReadNotificationIrpDone;
/* The loop step after a read: retries transaction errors within the budget, counts an underrun
 * as success, dispatches what came and reads again; a failure ends the loop. */
NTSTATUS ORVACDC_NotificationDone(PDEVICE_OBJECT DeviceObject, PIRP Irp, CdcClassObject *Object);
/* DISPATCH_LEVEL or below. Reassembles one received packet into the current notification and,
 * once it is complete, hands it to the client table and to the slot waiting for it. */
VOID ORVACDC_DispatchNotification(CdcClassObject *Object, PUCHAR Data, ULONG Length);

/* ---- MCPC transactions ---- */

/* Up to DISPATCH_LEVEL. A class (0x20) or vendor (0x40) interface request to the communication
 * interface, host to device, in a CDC_URB_BLOCK_SIZE pool block (a buffer of Length bytes is
 * allocated in the same block when none is given); none with *Status set otherwise. */
PURB ORVACDC_BuildRequest(CdcClassObject *Object, NTSTATUS *Status, UCHAR RequestType, UCHAR Request, USHORT Value,
                          PVOID Buffer, ULONG Length);
/* PASSIVE_LEVEL. Send one link or mode request: its slot is armed first, then the URB goes down
 * with an 800 ms time-out; the wait record always receives the final status. Returns the status
 * of the arming or of the submission. */
NTSTATUS ORVACDC_SendActivateLink(CdcClassObject *Object, USHORT Link, ULONG Length, const VOID *Data,
                                  McpcWaitRecord *Waiter);
NTSTATUS ORVACDC_SendDeactivateLink(CdcClassObject *Object, USHORT Link, McpcWaitRecord *Waiter);
NTSTATUS ORVACDC_SendModeRequest(CdcClassObject *Object, USHORT Mode, McpcWaitRecord *Waiter);
/* Enters the slot in the object's table with its one-second timer; a failure (busy entry,
 * stopping, removed) ends it at once through its completion routine. */
NTSTATUS ORVACDC_ArmPendingSlot(CdcClassObject *Object, PendingResponseSlot *Slot);
/* The armed routine: ends the slot with STATUS_CANCELLED. */
PendingSlotRoutine ORVACDC_CancelPendingSlot;
/* TRUE when it took the slot's armed routine and ran it. */
BOOLEAN ORVACDC_FirePendingSlot(PendingResponseSlot *Slot);
KDEFERRED_ROUTINE ORVACDC_PendingTimeoutDpc;
UrbDoneCallback ORVACDC_VendorRequestDone;
/* Drops one reference; the last reports the final status and frees the transaction. */
VOID ORVACDC_ReleaseTransaction(McpcTransaction *Transaction, BOOLEAN Completed);
McpcFinalCallback ORVACDC_SignalWaiter;
/* The slots' completion routines: link active, link released, mode active. */
PendingSlotRoutine ORVACDC_ActivateLinkAnswered;
PendingSlotRoutine ORVACDC_DeactivateLinkAnswered;
PendingSlotRoutine ORVACDC_ModeAnswered;

/* PASSIVE_LEVEL only; each waits until its transaction has ended (about a second at most). The
 * operational link of an MCPC object (MCPCOperationalLink and MCPCOperationalMode; success shows
 * as LinkActive); the link release when the link is active, then one notification stop; a mode
 * request. */
VOID ORVACDC_ActivateLinkSync(CdcClassObject *Object);
NTSTATUS ORVACDC_DeactivateLinkSync(CdcClassObject *Object);
NTSTATUS ORVACDC_SetModeSync(CdcClassObject *Object, USHORT Mode);

}  /* extern "C" */
