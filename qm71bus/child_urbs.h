/*
 * A child's request path: its internal device-control codes (ChildIoctlTable) and the URBs of
 * IOCTL_INTERNAL_USB_SUBMIT_URB (ChildUrbTable). The child answers what concerns the device as
 * a whole from its function's view, arbitrates the MCPC vendor requests, sends control-pipe
 * requests through the bus device's ControlSerializer and everything else to the bus device.
 * Requests come from the driver above at PASSIVE_LEVEL or DISPATCH_LEVEL; a URB is outside
 * input, so every length is checked before a field behind it is read or written.
 */
#pragma once

#include <framework/framework.h>

#include <usb.h>
#include <usbioctl.h>

struct FunctionRecord;

/* The child's private codes (device type FILE_DEVICE_UNKNOWN, METHOD_NEITHER). */
#define IOCTL_CHILD_CYCLE_PORT CTL_CODE(FILE_DEVICE_UNKNOWN, 0xA01, METHOD_NEITHER, FILE_ANY_ACCESS)
#define IOCTL_CHILD_GET_CONFIGURATION_DESCRIPTOR CTL_CODE(FILE_DEVICE_UNKNOWN, 0xA02, METHOD_NEITHER, FILE_ANY_ACCESS)
#define IOCTL_CHILD_PRIVATE_A03 CTL_CODE(FILE_DEVICE_UNKNOWN, 0xA03, METHOD_NEITHER, FILE_ANY_ACCESS)
#define IOCTL_CHILD_PRIVATE_A04 CTL_CODE(FILE_DEVICE_UNKNOWN, 0xA04, METHOD_NEITHER, FILE_ANY_ACCESS)
#define IOCTL_CHILD_PRIVATE_A05 CTL_CODE(FILE_DEVICE_UNKNOWN, 0xA05, METHOD_NEITHER, FILE_ANY_ACCESS)

/* The MCPC vendor requests a child's arbitration decides on. */
#define MCPC_MODE_REQUEST 0x60
#define MCPC_OPERATIONAL_LINK_REQUEST 0x62
#define MCPC_LINK_RELEASE_REQUEST 0x63

/* The access field of a control code, which the table search ignores at first. */
#define CONTROL_CODE_ACCESS_MASK 0x0000C000u

/* A handler of ChildIoctlTable. *Complete is TRUE at the call; a handler that passes the
 * request on or keeps it clears it, otherwise the caller completes the request with the result. */
typedef NTSTATUS ChildIoctlHandler(FdoExtension *Child, PIRP Irp, PIO_STACK_LOCATION Stack, BOOLEAN *Complete);

struct ChildIoctlEntry {
    ULONG IoControlCode;
    ChildIoctlHandler *Handler;
};
#define CHILD_IOCTL_COUNT 18
/* Sorted by code. */
extern const ChildIoctlEntry ChildIoctlTable[CHILD_IOCTL_COUNT];

/* A handler of ChildUrbTable, called with the URB checked against its entry. The same complete
 * flag; STATUS_MORE_PROCESSING_REQUIRED means: go on as if there were no handler. */
typedef NTSTATUS ChildUrbHandler(FdoExtension *Child, PIRP Irp, PURB Urb, BOOLEAN *Complete);

/* ChildUrbTable flags. */
#define CHILD_URB_SERIALIZED 0x1u   /* S: goes through the ControlSerializer */
#define CHILD_URB_PASSIVE 0x2u      /* P: must be sent at PASSIVE_LEVEL */
#define CHILD_URB_NOT_LINKED 0x4u   /* N: not allowed in a chain, its own chain not examined */

struct ChildUrbEntry {
    ULONG MinimumLength;
    ULONG Flags;
    ChildUrbHandler *Handler;
};
/* Indexed by URB function, 0x00 to 0x29. */
#define CHILD_URB_FUNCTION_COUNT 0x2A
extern const ChildUrbEntry ChildUrbTable[CHILD_URB_FUNCTION_COUNT];

/* The longest URB chain a child accepts (the head's links); a longer or circular one is refused
 * like an invalid link. */
#define CHILD_URB_CHAIN_LIMIT 16

/* The transfer form's fields every URB of a chain shares (those of a control transfer): the
 * link is read only from a URB long enough to hold it. */
#define URB_TRANSFER_BUFFER_LENGTH_END (FIELD_OFFSET(struct _URB_CONTROL_TRANSFER, TransferBufferLength) + sizeof(ULONG))
#define URB_LINK_END (FIELD_OFFSET(struct _URB_CONTROL_TRANSFER, UrbLink) + sizeof(PVOID))

/* The request's driver-context words the serializer uses. */
#define SERIALIZER_WAIT_WORD 0    /* the serializer it waits in; none while current or being completed */
#define SERIALIZER_OWNER_WORD 1   /* the FunctionRecord that sent it, while it waits */

extern "C" {

/* ---- The internal device-control path (child_internal_ioctl.cpp) ---- */

ChildIoctlHandler ORVACDCBUS_SubmitChildUrb;
/* IOCTL_INTERNAL_USB_RESET_PORT: STATUS_SUCCESS, nothing done. */
ChildIoctlHandler ORVACDCBUS_IgnoreResetPort;
/* The refused codes: STATUS_INVALID_PARAMETER. */
ChildIoctlHandler ORVACDCBUS_InvalidParameter;
/* The private cycle: the handset's real port is cycled through the bus device. */
ChildIoctlHandler ORVACDCBUS_CyclePortPrivate;
/* The bus device's selected configuration descriptor into the system buffer. */
ChildIoctlHandler ORVACDCBUS_GetFullConfiguration;
/* Up to DISPATCH_LEVEL. The child's idle notification (ChildIoctlTable's idle row). */
ChildIoctlHandler ORVACDCBUS_SubmitChildIdle;

/* Whether a linked URB is valid (a header length of 0 counts as its entry's minimum); *Function
 * and *Entry report it. The form with a table checks against that table's entries. */
BOOLEAN ORVACDCBUS_CheckLinkedUrb(PURB Urb, PULONG Function, const ChildUrbEntry **Entry);
BOOLEAN ORVACDCBUS_CheckLinkedUrbIn(const ChildUrbEntry *Table, PURB Urb, PULONG Function, const ChildUrbEntry **Entry);
typedef BOOLEAN LinkedUrbCheck(PURB Urb, PULONG Function, const ChildUrbEntry **Entry);
/* Walks the chain behind Head (Length: the head's header length): every linked URB must pass
 * Check and be allowed in a chain, and the chain be no longer than CHILD_URB_CHAIN_LIMIT.
 * *Serialized is set when a linked URB is serialized. */
BOOLEAN ORVACDCBUS_CheckUrbChain(PURB Head, ULONG Length, LinkedUrbCheck *Check, BOOLEAN *Serialized);
/* The handler of a code in a table sorted by code: the entry whose code equals it when the entry
 * has a handler, else Otherwise (a code that differs only in its access field too). */
ChildIoctlHandler *ORVACDCBUS_FindIoctlHandler(const ChildIoctlEntry *Table, ULONG Count, ULONG IoControlCode,
                                               ChildIoctlHandler *Otherwise);
/* The entry of Table a URB is checked against: none when the URB is missing, shorter than a
 * header or than its entry's minimum, or its function lies beyond the table. */
const ChildUrbEntry *ORVACDCBUS_EntryOfUrb(const ChildUrbEntry *Table, PURB Urb);

/* Up to DISPATCH_LEVEL. Copies min(Length, SourceLength) bytes of Source into Buffer or, without
 * one, into the pages Mdl describes (at most its byte count; locked here only when neither
 * locked nor built for non-paged pool); *Count gets what was copied. Without either, *Count 0
 * and STATUS_INVALID_PARAMETER unless Length is 0. */
NTSTATUS ORVACDCBUS_CopyToTransferBuffer(PVOID Buffer, PMDL Mdl, ULONG Length, PULONG Count, const VOID *Source,
                                         ULONG SourceLength);
/* Writes the USBD status that Status stands for into the URB header; returns Status. */
NTSTATUS ORVACDCBUS_UrbStatusFromNtStatus(PURB Urb, NTSTATUS Status);
/* Copies an answer into the URB's buffer or MDL (at most its *TransferBufferLength), which then
 * holds the count; the copy's status goes into the header and is returned. */
NTSTATUS ORVACDCBUS_AnswerUrb(PURB Urb, ULONG *TransferBufferLength, PVOID Buffer, PMDL Mdl, const VOID *Source,
                              ULONG SourceLength);
/* A descriptor request answered from a function's view: Device (none: STATUS_INVALID_DEVICE_STATE)
 * with one configuration, and the function's own configuration whatever index was asked for;
 * STATUS_MORE_PROCESSING_REQUIRED for any other type. */
NTSTATUS ORVACDCBUS_AnswerDescriptorRequest(PURB Urb, PUSB_DEVICE_DESCRIPTOR Device, FunctionRecord *Function);

/* ---- The URB handlers (child_urb_handlers.cpp, child_selection.cpp) ---- */

ChildUrbHandler ORVACDCBUS_UrbGetDescriptor;
ChildUrbHandler ORVACDCBUS_UrbRefuseDescriptorWrite;
ChildUrbHandler ORVACDCBUS_UrbGetConfiguration;
ChildUrbHandler ORVACDCBUS_UrbClassInterface;
ChildUrbHandler ORVACDCBUS_UrbVendorInterface;
ChildUrbHandler ORVACDCBUS_UrbAbortPipe;
ChildUrbHandler ORVACDCBUS_UrbSelectInterface;
ChildUrbHandler ORVACDCBUS_UrbSelectConfiguration;

/* Whether an interface entry of the caller lies within Room bytes and its Length holds its fixed
 * part and NumberOfPipes pipe records (Room is checked to cover the fixed part first). */
BOOLEAN ORVACDCBUS_InterfaceEntryFits(const USBD_INTERFACE_INFORMATION *Entry, ULONG_PTR Room);
/* Keeps a copy of the caller's configuration descriptor (wTotalLength bytes, at least a header)
 * as the function's selection, freeing the earlier one. */
NTSTATUS ORVACDCBUS_KeepSelectedConfiguration(FunctionRecord *Function, const USB_CONFIGURATION_DESCRIPTOR *Configuration,
                                              ULONG Tag);
/* PASSIVE_LEVEL. Selects the setting that Interface (the caller's, inside Urb, checked against
 * its Length) names on the bus device and copies what the system returned back into it. */
NTSTATUS ORVACDCBUS_SelectChildInterface(PDEVICE_OBJECT BusDevice, PURB Urb, PUSBD_INTERFACE_INFORMATION Interface);
/* PASSIVE_LEVEL. CLEAR_FEATURE(ENDPOINT_HALT) of one endpoint, built in the caller's buffer and
 * sent synchronously on the bus device. */
NTSTATUS ORVACDCBUS_ClearEndpointHalt(PDEVICE_OBJECT BusDevice, struct _URB_CONTROL_FEATURE_REQUEST *UrbBuffer,
                                      UCHAR EndpointAddress);

}  /* extern "C" */
