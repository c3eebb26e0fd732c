/*
 * The child devices of the bus device: one physical device object per enabled function, on the
 * bus driver's own driver object, with a framework FdoExtension of its own (the fields below)
 * and its own dispatch table. Created when the bus relations are answered, deleted with the bus
 * device or, once orphaned by a bus device that went first, by their own removal. An orphan has
 * no parent and no function: it reads and writes nothing of the bus side, which may be gone.
 */
#pragma once

#include <framework/framework.h>

struct BusExtension;
struct FunctionRecord;

/* ChildPnpState: the PnpState and PreviousPnpState of a child. */
enum ChildPnpState {
    ChildAdded = 0,
    ChildStarted = 1,
    ChildStopPending = 2,
    ChildStopped = 3,
    ChildRemovePending = 4,
    ChildSurpriseRemoved = 5,
    ChildDeleted = 6,
};

/* A child's FdoExtension: Pdo is its parent (the bus device object), LowerDevice the top of the
 * bus device's stack (referenced), DriverExtension its FunctionRecord. The framework's two child
 * words hold the missing mark and the child's counting state. */
#define CHILD_MISSING_WORD 0
#define CHILD_COUNTING_WORD 1
/* Counting state bits: counted among the started children (from START until STOP or REMOVE);
 * counted among the never-started ones (from creation or a counted REMOVE until a START). */
#define CHILD_COUNTED_STARTED 0x1u
#define CHILD_COUNTED_NEVER_STARTED 0x2u
/* Removal bits of the same word: reported in the bus relations, which makes the Plug and Play
 * manager owe the child a removal; removed since it was last reported or started. */
#define CHILD_REPORTED 0x4u
#define CHILD_REMOVED 0x8u

/* The idle settle ticks are this many milliseconds of the bus device's idle interval. */
#define CHILD_SETTLE_MILLISECONDS 30000

/* The child dispatch table (the 28 entries of a child's DispatchTable). */
extern const PDRIVER_DISPATCH ChildDispatchTable[FRAMEWORK_MAJOR_COUNT];

inline BOOLEAN ChildIsMissing(const FdoExtension *Child) { return Child->ChildWords[CHILD_MISSING_WORD] != 0; }

/* A report or a start makes the manager owe the child a removal again; a removal pays it. */
inline VOID NoteChildReported(FdoExtension *Child)
{
    Child->ChildWords[CHILD_COUNTING_WORD] = (Child->ChildWords[CHILD_COUNTING_WORD] | CHILD_REPORTED) & ~CHILD_REMOVED;
}
inline VOID NoteChildStarted(FdoExtension *Child) { Child->ChildWords[CHILD_COUNTING_WORD] &= ~CHILD_REMOVED; }
inline VOID NoteChildRemoved(FdoExtension *Child) { Child->ChildWords[CHILD_COUNTING_WORD] |= CHILD_REMOVED; }
/* Whether the manager still owes the child a removal, which may come after the bus device's. */
inline BOOLEAN ChildAwaitsRemoval(const FdoExtension *Child)
{
    return (Child->ChildWords[CHILD_COUNTING_WORD] & (CHILD_REPORTED | CHILD_REMOVED)) == CHILD_REPORTED;
}

/* The idle settle ticks a child's creation sets and its removal queries add, when selective
 * suspend is active on the bus device and its SSIdleDetectionInterval is not 0. */
inline BOOLEAN ChildSettleTicks(const FdoExtension *BusFdo, PULONG Ticks)
{
    const ULONG interval = BusFdo->SsActiveFlags != 0 && BusFdo->FrameworkParameters != NULL
                               ? BusFdo->FrameworkParameters[SSIdleDetectionIntervalParam].Value
                               : 0;
    if (interval == 0)
        return FALSE;
    *Ticks = CHILD_SETTLE_MILLISECONDS / interval;
    return TRUE;
}

/* A child's Plug and Play state moves (the previous one is kept for a cancel), and a queried
 * state is left only for the one it came from. */
inline VOID EnterChildState(FdoExtension *Child, ULONG State)
{
    Child->PreviousPnpState = Child->PnpState;
    Child->PnpState = State;
}
inline VOID RestoreChildState(FdoExtension *Child, ULONG QueriedState)
{
    if (Child->PnpState == QueriedState)
        Child->PnpState = Child->PreviousPnpState;
}

extern "C" {

/* PASSIVE_LEVEL, from the bus relations. Creates the missing children of every function of the
 * list, then the virtual children; the first failure of a real child is the result. */
NTSTATUS ORVACDCBUS_CreateChildPdos(BusExtension *Bus);
/* PASSIVE_LEVEL. The child of one function: skipped (success) when it has one or is disabled;
 * on failure the function has none and nothing is left. */
NTSTATUS ORVACDCBUS_CreateChildPdo(BusExtension *Bus, FunctionRecord *Function);
/* PASSIVE_LEVEL. Its body, for a real or a virtual child: the child gets DispatchTable, and the
 * bus device's idle settle ticks are set only when SetSettleTicks is TRUE. */
NTSTATUS ORVACDCBUS_CreateChildDevice(BusExtension *Bus, FunctionRecord *Function, const PDRIVER_DISPATCH *DispatchTable,
                                      BOOLEAN SetSettleTicks);
/* PASSIVE_LEVEL. Unlinks (when it has a parent) and deletes one child; its DriverGlobals
 * reference is released last. The caller completes any request of the child before or after,
 * but no longer reads its extension. */
NTSTATUS ORVACDCBUS_DeleteChildPdo(PDEVICE_OBJECT ChildDevice);
/* PASSIVE_LEVEL. The bus device's prepare-removal hook (and once more at its deletion): its
 * children that the manager still owes a removal (a surprise-removed one, one it never started)
 * are orphaned, the others deleted. */
VOID ORVACDCBUS_RemoveChildren(PDEVICE_OBJECT DeviceObject);

/* Up to DISPATCH_LEVEL. The child dispatch routines. Each owns its request: it completes it or
 * passes it on. An orphan completes every request itself. */
DRIVER_DISPATCH ORVACDCBUS_ForwardToParent;
DRIVER_DISPATCH ORVACDCBUS_ChildDeviceControl;
DRIVER_DISPATCH ORVACDCBUS_ChildInternalIoctl;
DRIVER_DISPATCH ORVACDCBUS_ChildPower;
/* PASSIVE_LEVEL. */
DRIVER_DISPATCH ORVACDCBUS_ChildPnp;
/* Forwards a device-control request to the parent and clears *Complete; without a parent it
 * returns STATUS_INVALID_PARAMETER and leaves the completion to the caller. */
NTSTATUS ORVACDCBUS_ForwardHubRequest(FdoExtension *Fdo, PIRP Irp, PIO_STACK_LOCATION Stack, BOOLEAN *Complete);

/* PASSIVE_LEVEL. Parts of the child's Plug and Play handling; the caller completes the request
 * with the result. */
NTSTATUS ORVACDCBUS_QueryChildCapabilities(FdoExtension *Fdo, PIRP Irp, PIO_STACK_LOCATION Stack);
/* What a child says of itself in capabilities the bus device's stack filled, and the suspend
 * state it takes from them. */
VOID ORVACDCBUS_AdjustChildCapabilities(FdoExtension *Fdo, PDEVICE_CAPABILITIES Capabilities);
/* The Plug and Play request of a deleted child (STATUS_DELETE_PENDING, noted by its bus device
 * when there is one) or of a child without a parent: its removal deletes it (STATUS_SUCCESS),
 * every other request gets STATUS_DELETE_PENDING; nothing else of the bus side is touched. */
NTSTATUS ORVACDCBUS_OrphanPnp(PDEVICE_OBJECT DeviceObject, PIRP Irp, UCHAR Minor);
/* The answers a real and a virtual child give alike: the removal query (refused while an
 * interface is held), the query and cancel pairs, the identifiers, the device state (the started
 * mark), the usage notification (refused) and the bus device's side of a surprise removal; the
 * request's status for any other minor. The caller completes the request. */
NTSTATUS ORVACDCBUS_AnswerChildPnp(BusExtension *Bus, FdoExtension *Fdo, PIRP Irp, PIO_STACK_LOCATION Stack);
NTSTATUS ORVACDCBUS_QueryTargetRelation(FdoExtension *Fdo, PIRP Irp, PIO_STACK_LOCATION Stack);

}  /* extern "C" */
