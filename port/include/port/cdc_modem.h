/*
 * The CDC abstract-control modem personality: a communications-class modem interface (the
 * Abstract Control Model, or the MCPC vendor subclass) as a serial port. Line settings and the
 * modem-control lines go to the device as CDC class requests, the device reports its lines by
 * SERIAL_STATE and NETWORK_CONNECTION notifications, the ABSTRACT_STATE feature tells it when the
 * port is idle, and a handset that proves to be an MCPC one gets the start-up handshake, byte
 * padding on the data pipes and its operational link. The operations run at PASSIVE_LEVEL in the
 * port's start, stop, open, close and power hooks; the control-code handlers in the caller's
 * thread; the notification handlers at DISPATCH_LEVEL. Answers of synchronous requests land in
 * zeroed buffers (no length comes back), so a short answer reads as zeros.
 */
#pragma once

#include "personality.h"

#include <cdc/cdc_class.h>

/* CDC class requests of the personality (the feature requests in control_requests.h's selector). */
#define CDC_SET_COMM_FEATURE 0x02
#define CDC_GET_COMM_FEATURE 0x03
#define CDC_CLEAR_COMM_FEATURE 0x04
#define CDC_SET_LINE_CODING 0x20
#define CDC_SET_CONTROL_LINE_STATE 0x22
#define CDC_SEND_BREAK 0x23
#define CDC_BREAK_START 0xFFFF
#define CDC_BREAK_END 0x0000
#define CDC_LINE_CODING_LENGTH 7
#define CDC_COMM_FEATURE_LENGTH 2
/* ABSTRACT_STATE bits: no data on the endpoints, data multiplexed. */
#define CDC_ABSTRACT_STATE_IDLE 0x0001
#define CDC_ABSTRACT_STATE_MULTIPLEXED 0x0002
/* bmCapabilities of the ACM descriptor: the comm-feature requests, the line requests. */
#define CDC_ACM_COMM_FEATURES 0x01
#define CDC_ACM_LINE_REQUESTS 0x02
/* The UART state bitmap of SERIAL_STATE. */
#define CDC_UART_RX_CARRIER 0x0001
#define CDC_UART_TX_CARRIER 0x0002
#define CDC_UART_RING 0x0008
/* NETWORK_CONNECTION's wValue when connected. */
#define CDC_NETWORK_CONNECTED 1

/* The Mobile Direct Line Model descriptors of an MCPC handset: MDLM (its GUID at offset 5) and
 * MDLM Detail (the capability bytes at offsets 4 and 5, after bGuidDescriptorType 0). */
#define CDC_MDLM_DETAIL_SUBTYPE 0x13
#define CDC_MDLM_LENGTH 21
#define CDC_MDLM_GUID_OFFSET 5
#define CDC_MDLM_GUID_LENGTH 16
#define CDC_MDLM_DETAIL_LENGTH 6
#define CDC_MDLM_DETAIL_TYPE_OFFSET 3
#define CDC_MDLM_DETAIL_CONTROL_OFFSET 4
#define CDC_MDLM_DETAIL_DATA_OFFSET 5
/* Capability bits: control bit 0 (MCPC), data bit 0 (MCPC data), data bit 4 (byte padding). */
#define MCPC_CONTROL_CAPABLE 0x01
#define MCPC_DATA_CAPABLE 0x01
#define MCPC_DATA_BYTE_PADDING 0x10
/* The handshake's and the stop's answer length, the byte-padding query's wValue and answer. */
#define MCPC_HANDSHAKE_LENGTH 4
#define MCPC_STOP_LENGTH 4
#define MCPC_BYTE_PADDING_VALUE 1
#define MCPC_BYTE_PADDING_ON 0x01
/* The pad byte of padded transmit data, and the padding transmit buffer. */
#define MCPC_PAD_BYTE 0xFF
#define MCPC_PADDING_BUFFER_BYTES 8192u
/* The trailer a byte-padding device may end received data with, and the remainders (modulo the
 * IN pipe's packet size) of a transfer that carries it. */
#define MCPC_RECEIVE_TRAILER_LENGTH 4
#define MCPC_RECEIVE_TRAILER_REMAINDER_FIRST 5
#define MCPC_RECEIVE_TRAILER_REMAINDER_LAST 6

/* The identity string of the identity control codes, with its terminating zero. */
#define CDC_PORT_IDENTITY_STRING "{87E5A6EA-D48B-4883-8440-81D8A22508D7}:DATA"
#define CDC_PORT_IDENTITY_LENGTH 44u

/* EnableCR10011: bit 31 lets CTS follow the network connection; the low 6 bits are the write
 * time-out's retry count. EnableSelectiveSuspendHeuristics bit 1 keeps the handset's state;
 * EnableCloseProcessingHeuristics bit 0 leaves the lines and the idle feature at the last close. */
#define CR10011_CTS_FOLLOWS_NETWORK 0x80000000u
#define CR10011_RETRY_BITS 0x3Fu
#define SELECTIVE_SUSPEND_KEEP_STATE 0x2u
#define CLOSE_PROCESSING_LEAVE_LINES 0x1u

extern "C" {

/* The personality's CdcNotificationClientTable: defined with CdcModemPersonality by the build
 * that binds it. */
extern const CdcNotificationClientTable CdcModemNotificationClient;

/* Any IRQL. The CdcClassObject the port is bound to (its row's key is the CDC class), or none. */
CdcClassObject *ORVAMODEM_BoundCdcObject(FdoExtension *Fdo);

/* ---- Operations ---- */

/* Device start and every return to D0: the MCPC check, the parameter copies, the line state, the
 * idle feature, the client table and the notification start. STATUS_SUCCESS always. */
PersonalityStartOperation ORVAMODEM_CdcStartDevice;
/* The MCPC stop request when the handshake had succeeded, then one notification stop. */
PersonalityStopOperation ORVAMODEM_CdcStopDevice;
/* The first open: notifications (open-close control), the active comm feature, DTR. STATUS_SUCCESS
 * always; a failed step only ends the hook. */
PersonalityOpenOperation ORVAMODEM_CdcOpen;
/* The last close: the lines dropped, the idle feature, alternate setting 0 of the data interface,
 * the notification stop. The selection's status has no reader. */
PersonalityCloseOperation ORVAMODEM_CdcClose;
/* DISPATCH_LEVEL or below, no lock: a byte-padding device's trailer cut off received data. */
PersonalityReceiveFilterOperation ORVAMODEM_CdcFilterRx;
/* At start: the data pipes and the data interface's number, without selecting anything. */
PersonalityDeviceOperation ORVAMODEM_CdcGetDataPipes;
/* At the first open: the data interface's first setting with data endpoints selected, the pipes
 * taken and the side buffer of one IN packet allocated. */
PersonalityDeviceOperation ORVAMODEM_CdcOpenDataInterface;

/* PASSIVE_LEVEL. Sends one AT command and waits for its final answer. */
PersonalitySendAtOperation ORVAMODEM_SendAtCmd;

/* ---- MCPC start-up ---- */

/* STATUS_SUCCESS when Setting (the communication interface's first) carries the MCPC MDLM
 * descriptor and a Detail with the MCPC capabilities; keeps the capability bytes and decides the
 * receive side's byte padding (EnableBytePaddingFeature when the device does not offer it). */
NTSTATUS ORVAMODEM_CheckMcpcDescriptors(PortExtension *Port, AlternateSettingNode *Setting);
/* With receive-side byte padding on, asks the device (0x81); anything but 1 turns it off. */
NTSTATUS ORVAMODEM_QueryBytePadding(PortExtension *Port);

/* ---- Synchronous class requests on the bound object's communication interface ---- */

/* GET/SET_COMM_FEATURE(ABSTRACT_STATE) of a 2-byte value; STATUS_INVALID_PARAMETER without one. */
NTSTATUS ORVAMODEM_CdcGetCommFeature(PortExtension *Port, PUSHORT Feature);
NTSTATUS ORVAMODEM_CdcSetCommFeature(PortExtension *Port, PUSHORT Feature);
/* GET_COMM_FEATURE, then SET_COMM_FEATURE with the idle and multiplexed bits; STATUS_UNSUCCESSFUL
 * without a class object. */
NTSTATUS ORVAMODEM_CdcSetIdleFeature(PortExtension *Port);
/* SET_CONTROL_LINE_STATE with Lines (LINE_STATE_DTR, LINE_STATE_RTS); STATUS_CANCELLED after the
 * framework's removed mark. */
NTSTATUS ORVAMODEM_CdcSendLineState(PortExtension *Port, USHORT Lines);

/* ---- SerialIoctlTable handlers ---- */

SerialIoctlHandler ORVAMODEM_CdcSetBaudRate;
SerialIoctlHandler ORVAMODEM_CdcSetLineControl;
SerialIoctlHandler ORVAMODEM_CdcSetBreakOn;
SerialIoctlHandler ORVAMODEM_CdcSetBreakOff;
SerialIoctlHandler ORVAMODEM_CdcImmediateChar;
SerialIoctlHandler ORVAMODEM_CdcSetDtr;
SerialIoctlHandler ORVAMODEM_CdcSetRts;
SerialIoctlHandler ORVAMODEM_CdcSetHandflow;

/* ---- Notification handlers (DISPATCH_LEVEL; Context the port's device object) ---- */

CdcValueNotification ORVAMODEM_CdcSerialState;
CdcValueNotification ORVAMODEM_CdcNetworkConnection;

}  /* extern "C" */
