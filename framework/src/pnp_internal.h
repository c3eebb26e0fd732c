/*
 * The pieces the Plug and Play handlers share: one request as a handler sees it, the table
 * rows that map a minor function to its handling, and the steps several rows take (passing
 * on, completing, holding and draining I/O, the state and acceptance changes, the
 * selective-suspend and wait-wake steps of a transition). PASSIVE_LEVEL throughout.
 */
#pragma once

#include <framework/extension.h>

/* From this OsVersionCode on the Removable capability is kept. */
#define PNP_OS_VERSION_KEEPS_REMOVABLE 12

/* The remote-wakeup enabled value that lets the framework arm wait-wake. */
#define PNP_REMOTE_WAKEUP_ENABLED 1u

/* Pause of a query-stop before it asks the driver, in milliseconds. */
#define PNP_QUERY_STOP_PAUSE_MS 100

/* The old numbering's device power requests of OsVersionCode 1, carried as IRP_MJ_PNP with two
 * 32-bit words at the start of the parameters: the state type and the state. */
#define PNP_LEGACY_DEVICE_POWER 0x17
#define PNP_LEGACY_SET_POWER 0x18

/* One request inside a handler. OwnReference says whether the handler's own I/O reference
 * (taken on top of the dispatcher's) is still held: every step that releases it clears it, so
 * it is released exactly once. */
struct PnpRequest {
    PDEVICE_OBJECT DeviceObject;
    FdoExtension *Fdo;
    PIRP Irp;
    PIO_STACK_LOCATION Stack;
    BOOLEAN Legacy;
    BOOLEAN OwnReference;
};

/* How one minor function is handled; the handler owns the request. */
typedef NTSTATUS PnpRowHandler(PnpRequest *Request);

struct PnpMinorRow {
    UCHAR Minor;
    PnpRowHandler *Handler;
};

/* The tables of the two handlers; a minor function without a row is passed down unchanged. */
extern const PnpMinorRow PnpMinorTable[];
extern const ULONG PnpMinorTableCount;
extern const PnpMinorRow LegacyPnpMinorTable[];
extern const ULONG LegacyPnpMinorTableCount;

/* The rows. */
PnpRowHandler HandleStartRequest;
PnpRowHandler HandleQueryStopRequest;
PnpRowHandler HandleCancelStopRequest;
PnpRowHandler HandleStopRequest;
PnpRowHandler HandleQueryRemoveRequest;
PnpRowHandler HandleCancelRemoveRequest;
PnpRowHandler HandleSurpriseRemovalRequest;
PnpRowHandler HandleRemoveRequest;
PnpRowHandler HandleLegacyRemoveRequest;
PnpRowHandler HandleQueryRelationsRequest;
PnpRowHandler HandleQueryInterfaceRequest;
PnpRowHandler HandleQueryCapabilitiesRequest;
PnpRowHandler HandleLegacyQueryCapabilitiesRequest;
PnpRowHandler HandleQueryIdRequest;
PnpRowHandler HandleQueryDeviceStateRequest;
PnpRowHandler HandleLegacyDevicePowerRequest;
PnpRowHandler HandleLegacySetPowerRequest;

/* Steps of the rows. */
ULONG PnpOsVersion(const FdoExtension *Fdo);
/* Releases the handler's own reference if it still holds it. */
VOID ReleasePnpReference(PnpRequest *Request);
/* Skips the stack location and sends the request to LowerDevice (completed with
 * STATUS_INVALID_PARAMETER without one), then releases the handler's reference. */
NTSTATUS PassPnpDown(PnpRequest *Request);
/* The same with the status set to success first. */
NTSTATUS SucceedAndPassPnpDown(PnpRequest *Request);
/* Copies the stack location and sends the request down with Completion (invoked on success,
 * error and cancel, context the device object), which then releases the handler's reference. */
NTSTATUS PassPnpDownWithCompletion(PnpRequest *Request, PIO_COMPLETION_ROUTINE Completion);
/* Completes the request with Status, its Information as it stands; releases the reference. */
NTSTATUS CompletePnpRequest(PnpRequest *Request, NTSTATUS Status);
/* Sends the request down and waits for it (ORVAUSB_ForwardIrpSync); the request stays here. */
NTSTATUS ForwardPnpSync(PnpRequest *Request);
/* Acceptance hold, the handler's reference released, then a wait until only the dispatcher's
 * reference is left. */
VOID HoldAndDrainIo(PnpRequest *Request);
/* Under ExtensionLock, so that the dispatchers see the change at once; it ends a failure of
 * held I/O. */
VOID SetIoAcceptance(FdoExtension *Fdo, ULONG Acceptance);
VOID EnterPnpState(FdoExtension *Fdo, ULONG State);
/* The selective-suspend block of a transition: bring the device out of suspension, then switch
 * selective suspend off for Reason (SS_DISABLE_FOR_STOP at the stop, SS_DISABLE_FOR_REMOVAL at
 * the removal and both queries). OsVersionCode 1 has none. */
VOID RunSsTransitionBlock(PnpRequest *Request, ULONG Reason);
VOID CancelWaitWakeIfEnabled(FdoExtension *Fdo);
/* The driver's StopNotify or RemoveNotify hook, when it has one. */
VOID NotifyQuery(PnpRequest *Request, QueryNotifyHook *Notify, BOOLEAN Queried);
/* A query-stop or query-remove the driver accepted: enter State (stop or remove pending),
 * switch wait-wake and selective suspend off, hold and drain I/O, tell the driver through
 * Notify (TRUE), pass the request down with success. */
NTSTATUS AcceptPnpQuery(PnpRequest *Request, ULONG State, QueryNotifyHook *Notify);
