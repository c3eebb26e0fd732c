/*
 * The receive engine: while the port is open one IN transfer is outstanding on the data IN pipe,
 * landing in the free space of the ReceiveRing (or, when less than a packet fits and on an
 * interrupt pipe, in the one-packet side buffer); each completion is inserted with the serial
 * semantics and re-armed while more than two packets of space remain, otherwise reception pauses
 * until a read or a purge restarts it. The shared personality operations that find, open, start,
 * check, restart and stop reception, and the IN-pipe reset.
 *
 * The armed flag is the claim on the one receive IRP and URB: whoever sets it (under the cancel
 * spin lock, tested and set in one hold) builds and submits the transfer, and the completion
 * keeps it while it re-arms; it is released when reception pauses or a submission fails.
 */
#pragma once

#include "creation.h"
#include "personality.h"

extern "C" {

/* Personality operations (slots 10 to 15), PASSIVE_LEVEL unless said. */
/* The bound interface class's data pipes and interface number; STATUS_NO_SUCH_DEVICE when the
 * class gives no interface or no IN or no OUT pipe. */
PersonalityDeviceOperation ORVAMODEM_GetDataPipes;
/* The data pipes (found first when unknown) and the side buffer of one IN packet. */
PersonalityDeviceOperation ORVAMODEM_OpenDataPipes;
/* The side buffer of one packet of the port's IN pipe (zeroed), replacing an earlier one;
 * STATUS_INVALID_PARAMETER for a packet size of 0, and none left on any failure. With
 * KeepPipeAtPowerUp, inside the device-power notification hook the IN pipe keeps its state (no
 * reset before the first transfer). */
NTSTATUS ORVAMODEM_AllocateSideBuffer(PDEVICE_OBJECT DeviceObject, BOOLEAN KeepPipeAtPowerUp);
/* Starts reception once; DISPATCH_LEVEL or below. */
PersonalityDeviceOperation ORVAMODEM_StartRx;
/* DISPATCH_LEVEL or below. STATUS_SUCCESS when a paused reception may restart with BytesInRing
 * held: below the ring size less two packets, or, in a ring of two packets or less, when empty. */
PersonalityReceiveSpaceOperation ORVAMODEM_CheckRxSpace;
/* Restarts a paused reception (nothing when it is armed); DISPATCH_LEVEL or below. */
PersonalityDeviceOperation ORVAMODEM_RestartRx;
/* Stops reception, waiting in 10 ms slices for an outstanding transfer, then frees the side
 * buffer and forgets the pipes. Always STATUS_SUCCESS. */
PersonalityDeviceOperation ORVAMODEM_KillRxIrp;

/* DISPATCH_LEVEL or below; takes the cancel and main spin locks. Claims the armed flag and
 * prepares and submits the next IN transfer (after an IN-pipe reset when one is due); STATUS_SUCCESS
 * without doing anything when reception is armed already. A failure before the transfer went down
 * releases the claim; once it has gone down its completion owns the outcome. */
NTSTATUS ORVAMODEM_BuildRxUrb(PDEVICE_OBJECT DeviceObject);
/* DISPATCH_LEVEL or below; the caller holds the claim. Sends the prepared receive URB on the
 * receive IRP, whose completion runs Routine; while a stop is in progress the IRP is ended as
 * cancelled at once (STATUS_CANCELLED). */
NTSTATUS ORVAMODEM_SubmitRxUrb(PDEVICE_OBJECT DeviceObject, PIO_COMPLETION_ROUTINE Routine);
/* Completion of the receive IRP (context: the port device object): runs the stored routine and
 * signals the receive-stopped event unless it re-armed. STATUS_MORE_PROCESSING_REQUIRED: the port
 * owns the IRP. */
IO_COMPLETION_ROUTINE ORVAMODEM_RxIrpDone;
/* The receive completion, DISPATCH_LEVEL or below: inserts or diverts the data and re-arms
 * (STATUS_MORE_PROCESSING_REQUIRED) or pauses (any other status). */
IO_COMPLETION_ROUTINE ORVAMODEM_ProcessRx;
/* DISPATCH_LEVEL or below; takes the main spin lock. Inserts received data into the ring with the
 * data mask, NUL stripping, event character, line-status escape and overrun rules, raises the
 * receive events and feeds a read waiting for data; returns the ring's free space after. The data
 * may lie at the ring's write position (a transfer that landed there) or anywhere else. */
ULONG ORVAMODEM_InsertRing(PortExtension *Port, PUCHAR Data, ULONG Length);
/* DISPATCH_LEVEL or below; the caller holds the claim. Resets the IN pipe, from a critical work
 * item above APC_LEVEL, then submits the prepared transfer. */
NTSTATUS ORVAMODEM_ResetRxPipe(PDEVICE_OBJECT DeviceObject);
/* Completion of the IN-pipe reset (context: the port device object). */
IO_COMPLETION_ROUTINE ORVAMODEM_ResetRxPipeDone;

/* The AT-command engine's share of received data. While a command is in flight outside
 * mobile-broadband mode: a chunk it consumes does not enter the ring. In mobile-broadband mode
 * every chunk goes to it and none to the ring. DISPATCH_LEVEL or below. */
NTSTATUS ORVAMODEM_CollectAtResponse(PortExtension *Port, PUCHAR Data, ULONG Length, PBOOLEAN Consumed);
NTSTATUS ORVAMODEM_CollectMbnRx(PortExtension *Port, PUCHAR Data, ULONG Length);

}  /* extern "C" */
