/*
 * The function model: one FunctionRecord per interface of the selected configuration, grouped
 * into the functions the bus driver makes children of (interface association, CDC Union with
 * its WHCM form, the audio-control header, the MCPC link and mode entries), the McpcArbitration
 * record of an MCPC interface, and the configuration descriptor a function's child is given.
 * The list is built and changed at PASSIVE_LEVEL in the start path; its rings are walked without
 * a lock afterwards.
 */
#pragma once

#include <framework/framework.h>

#include <usbioctl.h>

/* FunctionRecord kinds. */
enum FunctionKind {
    FunctionGeneric = 0,
    FunctionCdcCommunication = 1,   /* class 2 (after the IAD rule) */
    FunctionAudioControl = 2,       /* class 1, subclass 1 */
};

/* Interface codes and class-specific descriptors the grouping reads. */
#define AUDIO_INTERFACE_CLASS 0x01
#define AUDIO_CONTROL_SUBCLASS 0x01
#define CDC_COMMUNICATION_INTERFACE_CLASS 0x02
#define CDC_DATA_INTERFACE_CLASS 0x0A
#define CDC_WHCM_SUBCLASS 0x08
#define CDC_MDLM_SUBCLASS 0x0A
#define MCPC_SUBCLASS 0x88
#define CS_INTERFACE_DESCRIPTOR_TYPE 0x24
#define CDC_UNION_SUBTYPE 0x06
#define AUDIO_HEADER_SUBTYPE 0x01
#define MCPC_LINK0_LIST_SUBTYPE 0x11
#define MCPC_LINK1_LIST_SUBTYPE 0x12

/* The MCPC current mode of per-function mode, and a mode entry that is no mode. */
#define MCPC_NO_MODE 0xFF

/* One record per interface of the selected configuration (and per MCPC link or mode entry),
 * plus one root per list (non-paged pool, the driver's tag, zeroed). A record is in exactly one
 * ring: the root's function ring or an owner's member ring; every record, the root too, is in
 * the all-records ring anchored at the root. */
struct FunctionRecord {
    ULONG Kind;                          /* FunctionKind */
    FunctionRecord *Parent;              /* the root for a function, the owner for a member */
    FunctionRecord *FirstChild;          /* root: first function; function: first member */
    FunctionRecord *RingNext;
    FunctionRecord *RingPrevious;
    FunctionRecord *AllNext;             /* used only to free the list */
    FunctionRecord *AllPrevious;
    UCHAR Disabled;                      /* no identifiers, no child device */
    UCHAR NoDisplayInUI;
    UCHAR StartedMark;
    InterfaceNode *Interface;
    PDEVICE_OBJECT ChildDevice;          /* none while no child exists */
    UNICODE_STRING DeviceIdList;         /* owned */
    UNICODE_STRING HardwareIdList;       /* owned */
    UNICODE_STRING CompatibleIdList;     /* owned */
    PWSTR DeviceIdTemplate;              /* owned */
    PWSTR HardwareIdTemplate;            /* owned */
    PWSTR CompatibleIdTemplate;          /* owned */
    PUSB_CONFIGURATION_DESCRIPTOR SelectedConfiguration;   /* owned: the child's last selection */
    UCHAR Class;
    UCHAR SubClass;
    UCHAR Protocol;
    UCHAR StringIndex;                   /* iInterface, or the IAD's iFunction */
    PUSB_INTERFACE_ASSOCIATION_DESCRIPTOR Iad;   /* into the kept configuration descriptor */
    PUSB_IDLE_CALLBACK_INFO IdleCallbackInfo;
    PIRP HeldIdleIrp;
    LONG IdleBusy;
    KSPIN_LOCK Lock;                     /* the idle fields */
    LONG IdleState;
    PIRP HeldWaitWakeIrp;
    LONG WaitWakeBusy;
    LONG WaitWakeDispatch;
    UCHAR MtpMark;
    PIRP HeldSetPowerIrp;
    ULONG McpcLink;                      /* 0 or 1 */
    ULONG McpcMode;
    UCHAR McpcEntryMark;                 /* a link or mode record of an MCPC interface */
    UCHAR McpcInterfaceMark;             /* the record made for the MCPC interface itself */
};

/* The arbitration state of an McpcArbitration record, driven by its children's configuration
 * selections and MCPC requests. */
enum McpcArbitrationState {
    McpcIdle = 0,                /* no owner, or released */
    McpcModeOfFunction = 1,      /* the owner set a mode of its own (per-function mode) */
    McpcSelectedUnstarted = 2,   /* a child selected its configuration before it was started */
    McpcSelectedStarted = 3,     /* a started child selected its configuration */
    McpcLinkActive = 4,          /* the owner activated the link */
    McpcModeOfInterface = 5,     /* the owner set a mode while the interface has one */
};

/* The record of one MCPC interface (subclass 0x88), kept in its InterfaceNode's Auxiliary block
 * (non-paged pool, the driver's tag, zeroed; freed with the node). */
struct McpcArbitration {
    KSPIN_LOCK Lock;                     /* the arbitration fields */
    FunctionRecord *Owner;               /* holder of the terminal adapter, or none */
    ULONG State;                         /* McpcArbitrationState */
    InterfaceNode *Interface;
    UCHAR CurrentMode;                   /* MCPC_NO_MODE in per-function mode */
    UCHAR InitialMode;
    UCHAR Link0Count;
    UCHAR Link1Count;
    UCHAR Initialised;
    UCHAR PerFunctionMode;
    UCHAR PerFunctionModeAtGrouping;     /* EnableChildPerTAMode when the record was made */
    UCHAR PerInterfacePerFunctionMode;   /* the interface's scenario value */
    PUCHAR Link0List;                    /* the subtype-0x11 descriptor, or none */
    PUCHAR Link1List;                    /* the subtype-0x12 descriptor, or none */
};

extern "C" {

/* PASSIVE_LEVEL. The function list of Configuration (a selected configuration of a bus device),
 * grouped; null with *Status set: STATUS_UNSUCCESSFUL without interfaces or functions,
 * STATUS_INSUFFICIENT_RESOURCES when a record cannot be made. The caller frees the list. */
FunctionRecord *ORVACDCBUS_BuildFunctionList(NTSTATUS *Status, ConfigurationNode *Configuration);
/* Any IRQL. Frees every record of the list and what each owns; reads nothing of the
 * configuration tree, which may be gone. Null is allowed. */
VOID ORVACDCBUS_FreeFunctionList(FunctionRecord *Root);
/* Moves Member from its parent's ring to the end of Owner's member ring; nothing unless both
 * exist, differ and are siblings. */
VOID ORVACDCBUS_MergeFunction(FunctionRecord *Owner, FunctionRecord *Member);
/* PASSIVE_LEVEL, from the list build. Places the records of the MCPC interface *Current, whose
 * new record is Record (freed when it is not placed), and gives it its McpcArbitration. The walk
 * of the caller goes on after *Current, which is left as it is. */
NTSTATUS ORVACDCBUS_GroupMcpcFunction(ConfigurationNode *Configuration, InterfaceNode **Current, FunctionRecord *Root,
                                      FunctionRecord *Record);
/* The initial MCPC mode of an arbitration record: its first entry, or its second one when an
 * earlier MCPC interface of the configuration took the first. */
NTSTATUS ORVACDCBUS_ChooseInitialMcpcMode(PDEVICE_OBJECT DeviceObject, McpcArbitration *Arbitration);
/* The interface node of InterfaceNumber in Configuration (none: the device's selected one). */
InterfaceNode *ORVACDCBUS_FindInterfaceNode(PDEVICE_OBJECT DeviceObject, ConfigurationNode *Configuration,
                                            ULONG InterfaceNumber);

/* Any IRQL. The configuration descriptor of one function, for its child: the header, then the
 * blocks of every alternate setting of the function's interface and of its members', in ring
 * order, without interface association descriptors. The caller frees it (ExFreePool); null with
 * *Status set otherwise. */
PUSB_CONFIGURATION_DESCRIPTOR ORVACDCBUS_BuildChildConfiguration(NTSTATUS *Status, FunctionRecord *Function);
/* Its parts (IAD bytes never count): the bytes before the first interface descriptor; one
 * setting's block up to the next interface descriptor; a function's blocks with its members'
 * (and the interfaces it spans in *Interfaces); the copies of a function and of a region of
 * Count such bytes from Source, each appended at Written and never past Capacity, returning the
 * new Written. */
ULONG ORVACDCBUS_ConfigurationHeaderLength(PUSB_CONFIGURATION_DESCRIPTOR Configuration);
ULONG ORVACDCBUS_InterfaceBlockLength(PUSB_CONFIGURATION_DESCRIPTOR Configuration, AlternateSettingNode *Setting);
ULONGLONG ORVACDCBUS_FunctionDescriptorLength(FunctionRecord *Function, PULONG Interfaces);
ULONG ORVACDCBUS_AppendFunctionDescriptors(PUCHAR Buffer, ULONG Capacity, ULONG Written, FunctionRecord *Function);
ULONG ORVACDCBUS_CopyWithoutIads(PUCHAR Buffer, ULONG Capacity, ULONG Written,
                                 PUSB_CONFIGURATION_DESCRIPTOR Configuration, const VOID *Source, ULONG Count);

/* PASSIVE_LEVEL. Frees the McpcArbitration blocks of Configuration's interfaces (an earlier list's). */
VOID ORVACDCBUS_ReleaseMcpcArbitrations(ConfigurationNode *Configuration);

}  /* extern "C" */
