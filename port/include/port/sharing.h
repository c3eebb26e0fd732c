/* The sharing interface a mobile-broadband client obtains from a port by a query-interface request,
 * and what the port hands back to the client: its indication codes and the client's callbacks. */
#pragma once

#include "extension.h"

/* What the client's indication routine is told. */
enum MbnIndicationCode : ULONG {
    MbnIndicationPortStopping = 1,        /* the port's stop hook; no text */
    MbnIndicationMessage = 2,             /* a message indication line */
    MbnIndicationNetworkRegistration = 3, /* a "+CREG:" line */
    MbnIndicationPacketRegistration = 4,  /* a "+CGREG:" line */
    MbnIndicationMessageListEntry = 5,    /* one "+CMGL:" header and its body */
};

/* (client handle, code, 0, text length, text); may be called at up to DISPATCH_LEVEL. */
typedef NTSTATUS MbnIndicationRoutine(PVOID ClientHandle, ULONG Code, ULONG Reserved, ULONG TextLength, PUCHAR Text);

#define MBN_CLIENT_CALLBACKS_MARK 0x923A1235u
#define MBN_CLIENT_CALLBACKS_END_MARK 0x9A3A1335u

/* The client's record of callbacks (24 bytes), accepted only when both marks and the size match. */
struct MbnClientCallbacks {
    ULONG Mark;                        /* MBN_CLIENT_CALLBACKS_MARK */
    ULONG Size;                        /* sizeof(MbnClientCallbacks) */
    MbnIndicationRoutine *Indication;  /* may be null */
    ULONG EndMark;                     /* MBN_CLIENT_CALLBACKS_END_MARK */
};

/*
 * The records exchanged with the client keep their layout exactly (little-endian, 64-bit pointers):
 * each one's size and offsets are asserted below. Unnamed bytes are not read.
 */
struct SharingContext;
struct SharingConnectRecord;
struct SharingCompletionRecord;
struct SharingDisconnectRecord;

/* Register, Open and Close: (context, request record, its size) -> result word, also stored in it. */
typedef ULONG SharingRequestRoutine(PVOID Context, PVOID Request, ULONG Size);
/* The client's connect routine: non-zero (or a non-zero refusal status left in the record) refuses. */
typedef NTSTATUS SharingConnectRoutine(SharingConnectRecord *Record);
typedef VOID SharingDisconnectRoutine(SharingDisconnectRecord *Record);
/* Called with the completion record after a connect and on close. */
typedef VOID SharingCompletionRoutine(SharingCompletionRecord *Record);
typedef VOID SharingNotifyRoutine(PDEVICE_OBJECT DeviceObject, PortExtension *Port, ULONG Result, BOOLEAN Dropped,
                                  PVOID Context, PVOID ClientHandle, PVOID Registration);

/* Result words of the sharing operations, and of a completion. */
#define SHARING_RESULT_SUCCESS 0x000u
#define SHARING_RESULT_ALREADY 0x102u        /* already registered or connected */
#define SHARING_RESULT_NOT_CONNECTED 0x106u
#define SHARING_RESULT_MALFORMED 0x107u
#define SHARING_RESULT_REFUSED 0x301u        /* the client's connect routine refused */
#define SHARING_RESULT_CLOSED 0x001u
#define SHARING_RESULT_DROPPED 0x10Au

#define SHARING_IDENTITY_BYTES 16u

/* The interface a query hands out (the system's interface header, then three operations). */
#define PORT_SHARING_INTERFACE_VERSION 1
struct PortSharingInterface {
    USHORT Size;                                 /* sizeof(PortSharingInterface) */
    USHORT Version;                              /* PORT_SHARING_INTERFACE_VERSION */
    PVOID Context;                               /* the SharingContext */
    PINTERFACE_REFERENCE InterfaceReference;
    PINTERFACE_DEREFERENCE InterfaceDereference;
    SharingRequestRoutine *Register;
    SharingRequestRoutine *Open;
    SharingRequestRoutine *Close;
};

struct SharingRegisterRequest {
    const UCHAR *Identity;                       /* the client's 16 bytes */
    UCHAR Unnamed8[8];
    PVOID Registration;                          /* the client's MbnClientCallbacks */
    ULONG MustBeZero;
    UCHAR Unnamed28[12];
    SharingConnectRoutine *Connect;              /* optional */
    SharingDisconnectRoutine *Disconnect;        /* optional */
    ULONG ConnectNow;
    ULONG Result;
};

struct SharingOpenRequest {
    UCHAR Unnamed0[8];
    PVOID ClientHandle;                          /* offered to the connect routine */
    ULONG Result;
};

struct SharingCloseRequest {
    UCHAR Unnamed0[8];
    ULONG Result;
    ULONG Unnamed12;
};

#pragma pack(push, 4)
struct SharingCompletionRecord {
    const UCHAR *Identity;                       /* the context's copy */
    PDEVICE_OBJECT DeviceObject;
    const struct AtCommandOps *Ops;
    SharingCompletionRoutine *Routine;           /* ORVAMODEM_SharingForwardEvent; the client may change it */
    UCHAR Unnamed32[16];
    SharingContext *Context;
    PVOID ClientHandle;                          /* null on close */
    PVOID Registration;                          /* null on close */
    SharingContext *ContextAgain;
    ULONG Result;                                /* 0 connected, 0x301 refused, 1 closed, 0x10A dropped */
};

struct SharingConnectRecord {
    const UCHAR *Identity;                       /* the context's copy */
    PDEVICE_OBJECT DeviceObject;
    const struct AtCommandOps *Ops;
    SharingContext *Context;
    PVOID ClientHandle;                          /* in: the offered one; out: the one the client wants */
    ULONG RefusalStatus;                         /* out: non-zero refuses */
    ULONG Unnamed44;
    SharingCompletionRecord Completion;
};
#pragma pack(pop)

struct SharingDisconnectRecord {
    PVOID ClientHandle;
    SharingContext *Context;
};

/* The AT operations a connected client calls. */
typedef NTSTATUS AtSendCommandRoutine(PDEVICE_OBJECT DeviceObject, const UCHAR *Command, PUCHAR Response,
                                      PVOID Unused, PULONG ResponseLength, ULONG CommandLength);
typedef VOID AtAbortRoutine(PDEVICE_OBJECT DeviceObject);
typedef NTSTATUS AtOpenPortRoutine(PDEVICE_OBJECT DeviceObject);
typedef VOID AtClosePortRoutine(PDEVICE_OBJECT DeviceObject);

#define AT_COMMAND_OPS_MARK 0x7810A9B8u
#define AT_COMMAND_OPS_END_MARK 0x8B9A0187u
struct AtCommandOps {
    ULONG Mark;                                  /* AT_COMMAND_OPS_MARK */
    ULONG Size;                                  /* sizeof(AtCommandOps) */
    AtSendCommandRoutine *SendCommand;
    AtAbortRoutine *Abort;
    AtOpenPortRoutine *OpenPort;
    AtClosePortRoutine *ClosePort;
    ULONG EndMark;                               /* AT_COMMAND_OPS_END_MARK */
    ULONG Zero;
};

/* One per successful query (non-paged pool, SHARING_CONTEXT_POOL_TAG); the client holds pointers
 * into it. Freed at the last dereference, which also ends a connection still open. */
#define SHARING_CONTEXT_POOL_TAG 'sM7Q'
struct SharingContext {
    volatile LONG References;                    /* starts at 1 */
    PDEVICE_OBJECT DeviceObject;                 /* referenced for the context's life */
    PVOID ClientHandle;                          /* null while not connected */
    PVOID Registration;                          /* null until registered */
    UCHAR Identity[SHARING_IDENTITY_BYTES];
    SharingConnectRoutine *Connect;
    SharingDisconnectRoutine *Disconnect;
    PDEVICE_OBJECT PortDevice;
    const AtCommandOps *Ops;
    SharingCompletionRoutine *Forward;
    SharingContext *Self;
    SharingNotifyRoutine *Notify;
    PortExtension *Port;                         /* as at the query; reached again through the device */
    BOOLEAN Registered;
    BOOLEAN Connected;                           /* holds the connection's device reference */
};

/* The sharing interface's type. */
extern "C" const GUID PortSharingInterfaceGuid;

static_assert(sizeof(PortSharingInterface) == 56, "PortSharingInterface size");
static_assert(offsetof(PortSharingInterface, Context) == 8, "PortSharingInterface Context");
static_assert(offsetof(PortSharingInterface, InterfaceReference) == 16, "PortSharingInterface InterfaceReference");
static_assert(offsetof(PortSharingInterface, InterfaceDereference) == 24, "PortSharingInterface InterfaceDereference");
static_assert(offsetof(PortSharingInterface, Register) == 32, "PortSharingInterface Register");
static_assert(offsetof(PortSharingInterface, Open) == 40, "PortSharingInterface Open");
static_assert(offsetof(PortSharingInterface, Close) == 48, "PortSharingInterface Close");
static_assert(sizeof(SharingRegisterRequest) == 64, "Register request size");
static_assert(offsetof(SharingRegisterRequest, Registration) == 16, "Register Registration");
static_assert(offsetof(SharingRegisterRequest, MustBeZero) == 24, "Register MustBeZero");
static_assert(offsetof(SharingRegisterRequest, Connect) == 40, "Register Connect");
static_assert(offsetof(SharingRegisterRequest, Disconnect) == 48, "Register Disconnect");
static_assert(offsetof(SharingRegisterRequest, ConnectNow) == 56, "Register ConnectNow");
static_assert(offsetof(SharingRegisterRequest, Result) == 60, "Register Result");
static_assert(sizeof(SharingOpenRequest) == 24, "Open request size");
static_assert(offsetof(SharingOpenRequest, ClientHandle) == 8, "Open ClientHandle");
static_assert(offsetof(SharingOpenRequest, Result) == 16, "Open Result");
static_assert(sizeof(SharingCloseRequest) == 16, "Close request size");
static_assert(offsetof(SharingCloseRequest, Result) == 8, "Close Result");
static_assert(sizeof(SharingCompletionRecord) == 84, "completion record size");
static_assert(offsetof(SharingCompletionRecord, Routine) == 24, "completion Routine");
static_assert(offsetof(SharingCompletionRecord, Context) == 48, "completion Context");
static_assert(offsetof(SharingCompletionRecord, ClientHandle) == 56, "completion ClientHandle");
static_assert(offsetof(SharingCompletionRecord, Registration) == 64, "completion Registration");
static_assert(offsetof(SharingCompletionRecord, ContextAgain) == 72, "completion ContextAgain");
static_assert(offsetof(SharingCompletionRecord, Result) == 80, "completion Result");
static_assert(sizeof(SharingConnectRecord) == 132, "connect record size");
static_assert(offsetof(SharingConnectRecord, Ops) == 16, "connect Ops");
static_assert(offsetof(SharingConnectRecord, Context) == 24, "connect Context");
static_assert(offsetof(SharingConnectRecord, ClientHandle) == 32, "connect ClientHandle");
static_assert(offsetof(SharingConnectRecord, RefusalStatus) == 40, "connect RefusalStatus");
static_assert(offsetof(SharingConnectRecord, Completion) == 48, "connect Completion");
static_assert(sizeof(SharingDisconnectRecord) == 16, "disconnect record size");
static_assert(offsetof(SharingDisconnectRecord, Context) == 8, "disconnect Context");
static_assert(sizeof(MbnClientCallbacks) == 24, "MbnClientCallbacks size");
static_assert(offsetof(MbnClientCallbacks, Indication) == 8, "MbnClientCallbacks Indication");
static_assert(offsetof(MbnClientCallbacks, EndMark) == 16, "MbnClientCallbacks EndMark");
static_assert(sizeof(AtCommandOps) == 48, "AtCommandOps size");
static_assert(offsetof(AtCommandOps, SendCommand) == 8, "AtCommandOps SendCommand");
static_assert(offsetof(AtCommandOps, Abort) == 16, "AtCommandOps Abort");
static_assert(offsetof(AtCommandOps, OpenPort) == 24, "AtCommandOps OpenPort");
static_assert(offsetof(AtCommandOps, ClosePort) == 32, "AtCommandOps ClosePort");
static_assert(offsetof(AtCommandOps, EndMark) == 40, "AtCommandOps EndMark");
static_assert(offsetof(AtCommandOps, Zero) == 44, "AtCommandOps Zero");

/* The constant operations table handed to a connecting client, and the interface a query copies. */
extern "C" const AtCommandOps PortAtCommandOps;
extern "C" const PortSharingInterface PortSharingInterfaceTemplate;

extern "C" {

/* The QueryInterface hook: a non-negative result becomes the request's status; the framework
 * passes the request down in every case. PASSIVE_LEVEL. Gates: an FdoExtension, mobile-broadband
 * mode, the interface type, then Size, Version, Interface and no InterfaceSpecificData. The
 * interface is handed out referenced once. */
NTSTATUS ORVAMODEM_QueryInterface(FdoExtension *Fdo, PIRP Irp, PIO_STACK_LOCATION Stack);
/* Up to DISPATCH_LEVEL, interlocked. The last dereference ends a connection still open, frees the
 * context and drops its device reference. */
VOID NTAPI ORVAMODEM_InterfaceReference(PVOID Context);
VOID NTAPI ORVAMODEM_InterfaceDereference(PVOID Context);
/* PASSIVE_LEVEL, no lock: the client serialises them. */
SharingRequestRoutine ORVAMODEM_SharingRegister;
SharingRequestRoutine ORVAMODEM_SharingOpen;
SharingRequestRoutine ORVAMODEM_SharingClose;
/* Offers the connection to the client's connect routine; result word 0 connects (and takes a
 * device reference that the close gives back). */
ULONG ORVAMODEM_SharingConnect(SharingContext *Context, PVOID ClientHandle);
SharingCompletionRoutine ORVAMODEM_SharingForwardEvent;
SharingNotifyRoutine ORVAMODEM_SharingClientNotify;

/* The AtCommandOps operations, PASSIVE_LEVEL. SendCommand: Response must hold 4097 bytes; on
 * anything but an answer the length is 0. Abort may come from another thread and ends a waiting
 * command at once. OpenPort and ClosePort hold the FdoExtension's PowerMutex, as create and close do. */
AtSendCommandRoutine ORVAMODEM_AtSendCommand;
AtAbortRoutine ORVAMODEM_AtAbort;
AtOpenPortRoutine ORVAMODEM_AtOpenPort;
AtClosePortRoutine ORVAMODEM_AtClosePort;

}  /* extern "C" */
