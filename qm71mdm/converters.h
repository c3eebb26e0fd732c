/*
 * The modem build's two vendor converter personalities: KlsiPersonality (a KLSI USB-to-serial
 * converter: vendor requests for the line, length-prefixed 64-byte data frames) and
 * UartBridgePersonality (a USB-to-UART bridge: plain data, the UART's settings and status as
 * vendor requests). Each is bound through a VendorMatchKey row with its match, bind and unbind
 * callbacks, which keep its context in the PortExtension's personality-context pointer.
 */
#pragma once

#include <port/port.h>

/* ---- What both converters' handlers share ---- */

inline ULONG ConverterInputLength(PIRP Irp)
{
    return IoGetCurrentIrpStackLocation(Irp)->Parameters.DeviceIoControl.InputBufferLength;
}
inline ULONG ConverterOutputLength(PIRP Irp)
{
    return IoGetCurrentIrpStackLocation(Irp)->Parameters.DeviceIoControl.OutputBufferLength;
}
inline ULONG ConverterControlCode(PIRP Irp)
{
    return IoGetCurrentIrpStackLocation(Irp)->Parameters.DeviceIoControl.IoControlCode;
}
template <typename T>
T *ConverterBuffer(PIRP Irp)
{
    return static_cast<T *>(Irp->AssociatedIrp.SystemBuffer);
}
/* DISPATCH_LEVEL or below; takes the main spin lock. TRUE when the handflow hands the line
 * (LINE_STATE_DTR: to the DTR handshake; LINE_STATE_RTS: to the RTS handshake or the transmit
 * toggle) to the handshake; otherwise, with Store, the line-state bit becomes On. */
inline BOOLEAN ConverterLineRefused(PortExtension *Port, ULONG Bit, BOOLEAN Store, BOOLEAN On)
{
    KIRQL irql;
    KeAcquireSpinLock(&Port->MainLock, &irql);
    const SERIAL_HANDFLOW &flow = Port->Handflow;
    const ULONG rts = flow.FlowReplace & SERIAL_RTS_MASK;
    const BOOLEAN refused = Bit == LINE_STATE_DTR ? (flow.ControlHandShake & SERIAL_DTR_MASK) == SERIAL_DTR_HANDSHAKE
                                                  : rts == SERIAL_RTS_HANDSHAKE || rts == SERIAL_TRANSMIT_TOGGLE;
    if (!refused && Store)
        Port->LineState = On ? (Port->LineState | Bit) : (Port->LineState & ~Bit);
    KeReleaseSpinLock(&Port->MainLock, irql);
    return refused;
}
/* A one-byte input (IMMEDIATE_CHAR, LSRMST_INSERT): STATUS_BUFFER_TOO_SMALL without a byte,
 * STATUS_INVALID_PARAMETER without a buffer. */
inline NTSTATUS ConverterByteInput(PIRP Irp, UCHAR *Byte)
{
    if (ConverterInputLength(Irp) == 0)
        return STATUS_BUFFER_TOO_SMALL;
    const UCHAR *buffer = ConverterBuffer<UCHAR>(Irp);
    if (buffer == NULL)
        return STATUS_INVALID_PARAMETER;
    *Byte = *buffer;
    return STATUS_SUCCESS;
}
/* The PortExtension of a binding callback's FdoExtension, or null. */
inline PortExtension *ConverterPortOf(FdoExtension *Fdo)
{
    return Fdo != NULL ? static_cast<PortExtension *>(Fdo->DriverExtension) : NULL;
}
/* A converter interface's class and subclass: 0 or vendor-specific. */
inline BOOLEAN ConverterClassAccepted(UCHAR Value) { return Value == 0 || Value == 0xFF; }
/* A modem-status answer of 32 bits; Information 4. */
inline NTSTATUS ConverterReturnModemStatus(PIRP Irp, UCHAR Status)
{
    *static_cast<PULONG>(Irp->AssociatedIrp.SystemBuffer) = Status;
    Irp->IoStatus.Information = sizeof(ULONG);
    return STATUS_SUCCESS;
}

/* ---- KLSI converter ---- */

/* Vendor requests of the KLSI converter. */
#define KLSI_REQUEST_SET_DATA 1
#define KLSI_REQUEST_STATUS 2
#define KLSI_REQUEST_LINE_STATE 3
#define KLSI_REQUEST_FLOW 5
#define KLSI_REQUEST_REGISTER 0xFF
#define KLSI_SET_DATA_BYTES 5u
#define KLSI_STATUS_BYTES 2u
#define KLSI_REGISTER_READ_VALUE 7
#define KLSI_REGISTER_WRITE_BYTES 11u

/* The data framing: frames of 64 bytes, a 16-bit length and at most 62 data bytes; one transfer
 * carries at most 64 frames. */
#define KLSI_FRAME_BYTES 64u
#define KLSI_FRAME_HEADER_BYTES 2u
#define KLSI_FRAME_DATA_BYTES 62u
#define KLSI_TRANSFER_DATA_BYTES 3968u
#define KLSI_FRAME_BUFFER_BYTES 4096u
/* Packets each receive transfer asks for. */
#define KLSI_RECEIVE_PACKETS 2u

/* The SERIAL_COMMPROP of a variant in the platform layout, its provider text filling the 100 bytes. */
#define KLSI_PROVIDER_CHARS 20u
struct KlsiCommProp {
    USHORT PacketLength;
    USHORT PacketVersion;
    ULONG ServiceMask;
    ULONG Reserved1;
    ULONG MaxTxQueue;
    ULONG MaxRxQueue;
    ULONG MaxBaud;
    ULONG ProvSubType;
    ULONG ProvCapabilities;
    ULONG SettableParams;
    ULONG SettableBaud;
    USHORT SettableData;
    USHORT SettableStopParity;
    ULONG CurrentTxQueue;
    ULONG CurrentRxQueue;
    ULONG ProvSpec1;
    ULONG ProvSpec2;
    WCHAR ProvChar[KLSI_PROVIDER_CHARS];
};
static_assert(sizeof(KlsiCommProp) == 100, "a KLSI properties template is 100 bytes");

/* One converter generation, chosen by bInterfaceProtocol: its properties and its rates, where a
 * rate's index is the rate code the device is sent. */
struct KlsiVariant {
    const KlsiCommProp *Properties;
    const ULONG *Rates;
    ULONG RateCount;
};

/* The KLSI context (non-paged pool, PORT_POOL_TAG, zeroed), from bind to unbind. */
struct KlsiContext {
    PUCHAR FrameBuffer;                 /* KLSI_FRAME_BUFFER_BYTES, zeroed with the context */
    AlternateSettingNode *Setting;
    const KlsiVariant *Variant;
    UCHAR Protocol;                     /* bInterfaceProtocol */
    BOOLEAN StrictSetHandflow;
    BOOLEAN SuppressSetFlowControl;
    PUCHAR ReceiveBuffer;               /* the open's two-packet side buffer */
    ULONG ReceiveBufferBytes;
};

/* The protocols with their own variant, and the first with DTR driven at open and close. */
#define KLSI_PROTOCOL_V2 2
#define KLSI_PROTOCOL_V3 4
#define KLSI_PROTOCOL_DTR_FIRST 2

/* The KLSI context of a bound port, or null. */
inline KlsiContext *KlsiContextOf(PortExtension *Port) { return static_cast<KlsiContext *>(Port->PersonalityContext); }

extern "C" {

extern const KlsiCommProp KlsiPropertiesV1;
extern const KlsiCommProp KlsiPropertiesV2;
extern const KlsiCommProp KlsiPropertiesV3;
extern const KlsiVariant KlsiVariantV1;
extern const KlsiVariant KlsiVariantV2;
extern const KlsiVariant KlsiVariantV3;
extern const PortPersonality KlsiPersonality;
extern SerialIoctlHandler *const KlsiSerialIoctlTable[SERIAL_IOCTL_SLOT_COUNT];

/* The variant of a bInterfaceProtocol. */
const KlsiVariant *ORVAMODEM_KlsiVariantOf(UCHAR Protocol);
/* A rate's code: its index in the variant's list, the list's length for a rate it does not hold. */
ULONG ORVAMODEM_KlsiRateCode(const KlsiVariant *Variant, ULONG Rate);

/* Binding callbacks (PASSIVE_LEVEL, in the framework's configuration). */
BindingMatchCallback ORVAMODEM_KlsiMatch;
BindingBindCallback ORVAMODEM_KlsiBind;
BindingUnbindCallback ORVAMODEM_KlsiUnbind;

/* Personality operations. */
PersonalityStartOperation ORVAMODEM_KlsiStartDevice;
PersonalityOpenOperation ORVAMODEM_KlsiOpen;
PersonalityCloseOperation ORVAMODEM_KlsiClose;
PersonalityBuildReceiveOperation ORVAMODEM_KlsiBuildRxUrb;
PersonalityReceiveFilterOperation ORVAMODEM_KlsiDecodeRx;
PersonalityBuildTransmitOperation ORVAMODEM_KlsiBuildTxUrb;
PersonalityDeliveredOperation ORVAMODEM_KlsiTxDelivered;

/* Serial control-code handlers. */
SerialIoctlHandler ORVAMODEM_KlsiSetBaudRate;
SerialIoctlHandler ORVAMODEM_KlsiSetLineControl;
SerialIoctlHandler ORVAMODEM_KlsiImmediateChar;
SerialIoctlHandler ORVAMODEM_KlsiSetDtr;
SerialIoctlHandler ORVAMODEM_KlsiSetRts;
SerialIoctlHandler ORVAMODEM_KlsiSetHandflow;
SerialIoctlHandler ORVAMODEM_KlsiGetModemStatus;
SerialIoctlHandler ORVAMODEM_KlsiGetProperties;

/* PASSIVE_LEVEL. The start-up register fix-up; each failure ends it silently. */
VOID ORVAMODEM_KlsiFixRegisters(PortExtension *Port);
/* PASSIVE_LEVEL. SET_DATA with a temporary rate and then the current one, each waited for; the
 * current rate is restored on every exit. */
NTSTATUS ORVAMODEM_KlsiInitLine(PortExtension *Port);
/* Up to DISPATCH_LEVEL. SET_DATA with the current line settings on the request; Event (or none)
 * is set when it has finished. */
NTSTATUS ORVAMODEM_KlsiSendSetData(PortExtension *Port, PIRP Irp, PKEVENT Event);
ControlRequestFinisher ORVAMODEM_KlsiSetDataDone;
/* Up to DISPATCH_LEVEL. Request 3 with the line-state word's DTR and RTS bits on the request. */
NTSTATUS ORVAMODEM_KlsiSendLineState(PDEVICE_OBJECT DeviceObject, PIRP Irp);
ControlRequestFinisher ORVAMODEM_KlsiModemStatusDone;
/* PASSIVE_LEVEL, own URB, synchronous with stall recovery; STATUS_CANCELLED after the framework's
 * removed mark. A read answering fewer than 4 bytes fails (STATUS_DEVICE_DATA_ERROR). */
NTSTATUS ORVAMODEM_KlsiReadRegister(PortExtension *Port, USHORT Register, PULONG Value);
NTSTATUS ORVAMODEM_KlsiWriteRegister(PortExtension *Port, const UCHAR *Block);

}  /* extern "C" */

/* ---- UART bridge ---- */

/* Vendor requests of the UART bridge. */
#define BRIDGE_REQUEST_ENABLE 0x00
#define BRIDGE_REQUEST_BAUD_DIVISOR 0x01
#define BRIDGE_REQUEST_LINE_CONTROL 0x03
#define BRIDGE_REQUEST_BREAK 0x05
#define BRIDGE_REQUEST_IMMEDIATE_CHAR 0x06
#define BRIDGE_REQUEST_MODEM_CONTROL 0x07
#define BRIDGE_REQUEST_MODEM_STATUS 0x08
#define BRIDGE_REQUEST_XON 0x09
#define BRIDGE_REQUEST_XOFF 0x0A
#define BRIDGE_REQUEST_COMM_STATUS 0x10
#define BRIDGE_REQUEST_RESET 0x11
#define BRIDGE_REQUEST_PURGE 0x12
#define BRIDGE_REQUEST_FLOW_CONTROL 0x13
#define BRIDGE_REQUEST_LSRMST_INSERT 0x15
#define BRIDGE_REQUEST_SPECIAL_CHARS 0x19
#define BRIDGE_COMM_STATUS_BYTES 19u
#define BRIDGE_MODEM_CONTROL_DTR_ON 0x101
#define BRIDGE_MODEM_CONTROL_DTR_OFF 0x100
#define BRIDGE_MODEM_CONTROL_RTS_ON 0x202
#define BRIDGE_MODEM_CONTROL_RTS_OFF 0x200
/* The bridge's clock: divisor = (BRIDGE_CLOCK / rate + 1) >> 1, 1 to 0xFFFF. */
#define BRIDGE_CLOCK 7372800u
#define BRIDGE_RATE_LIMIT_PURGE_MAX_MS 1000u
#define BRIDGE_REJECTED_RATES 8u
/* The special device: this idVendor with a bcdDevice of at most BRIDGE_SPECIAL_LAST_RELEASE. */
#define BRIDGE_SPECIAL_VENDOR 0x7175
#define BRIDGE_SPECIAL_LAST_RELEASE 0x0100

/* The rates the device refused, oldest first, with a filter word of their hashes. */
struct RejectedRateCache {
    ULONG Filter;
    ULONG Count;
    ULONG Rates[BRIDGE_REJECTED_RATES];
};

/* The bridge context (non-paged pool, PORT_POOL_TAG, zeroed), from bind to unbind. */
struct UartBridgeContext {
    ULONG RateLimitPurgeMS;             /* at most BRIDGE_RATE_LIMIT_PURGE_MAX_MS */
    ULONG TimeIncrement;
    LONGLONG LastPurgeTime;             /* 100-ns units */
    LONGLONG NextPurgeTime;
    RejectedRateCache RejectedRates;
    UCHAR Properties[BRIDGE_PROPERTIES_LENGTH];
    ULONG SuppressDevicePurge;
    ULONG SendRequestForCommStatus;
};

/* The bridge context of a bound port, or null. */
inline UartBridgeContext *BridgeContextOf(PortExtension *Port)
{
    return static_cast<UartBridgeContext *>(Port->PersonalityContext);
}

extern "C" {

extern const PortPersonality UartBridgePersonality;
extern SerialIoctlHandler *const UartBridgeSerialIoctlTable[SERIAL_IOCTL_SLOT_COUNT];
/* The AltModemStatus remap of the device's status bits 0 to 5 (index: the byte & 0x3F). */
extern const UCHAR BridgeAltModemStatusMap[64];

/* The filter bit of a rate. */
ULONG ORVAMODEM_BridgeRateHashBit(ULONG Rate);
/* Main spin lock held. TRUE when the rate is in the cache. */
BOOLEAN ORVAMODEM_BridgeRateRejected(const RejectedRateCache *Cache, ULONG Rate);
/* Main spin lock held. Appends a refused rate, dropping the oldest of eight; rebuilds the filter. */
VOID ORVAMODEM_BridgeRememberRejectedRate(RejectedRateCache *Cache, ULONG Rate);
/* The port's device is the special device. */
BOOLEAN ORVAMODEM_BridgeIsSpecialDevice(const FdoExtension *Fdo);

BindingMatchCallback ORVAMODEM_BridgeMatch;
BindingBindCallback ORVAMODEM_BridgeBind;
BindingUnbindCallback ORVAMODEM_BridgeUnbind;

PersonalityStartOperation ORVAMODEM_BridgeStartDevice;
PersonalityOpenOperation ORVAMODEM_BridgeOpen;
PersonalityCloseOperation ORVAMODEM_BridgeClose;

SerialIoctlHandler ORVAMODEM_BridgeSetBaudRate;
SerialIoctlHandler ORVAMODEM_BridgeSetLineControl;
SerialIoctlHandler ORVAMODEM_BridgeSetBreakOn;
SerialIoctlHandler ORVAMODEM_BridgeSetBreakOff;
SerialIoctlHandler ORVAMODEM_BridgeImmediateChar;
SerialIoctlHandler ORVAMODEM_BridgeSetDtr;
SerialIoctlHandler ORVAMODEM_BridgeResetDevice;
SerialIoctlHandler ORVAMODEM_BridgeSetRts;
SerialIoctlHandler ORVAMODEM_BridgeSetXoff;
SerialIoctlHandler ORVAMODEM_BridgeSetXon;
SerialIoctlHandler ORVAMODEM_BridgePurge;
SerialIoctlHandler ORVAMODEM_BridgeSetChars;
SerialIoctlHandler ORVAMODEM_BridgeSetHandflow;
SerialIoctlHandler ORVAMODEM_BridgeGetModemStatus;
SerialIoctlHandler ORVAMODEM_BridgeGetCommStatus;
SerialIoctlHandler ORVAMODEM_BridgeGetProperties;
SerialIoctlHandler ORVAMODEM_BridgeLsrMstInsert;

ControlRequestFinisher ORVAMODEM_BridgeSetBaudRateDone;
ControlRequestFinisher ORVAMODEM_BridgeSetLineControlDone;
ControlRequestFinisher ORVAMODEM_BridgeSetCharsDone;
ControlRequestFinisher ORVAMODEM_BridgeImmediateCharDone;
ControlRequestFinisher ORVAMODEM_BridgeModemStatusDone;
ControlRequestFinisher ORVAMODEM_BridgeGetCommStatusDone;
ControlRequestFinisher ORVAMODEM_BridgeGetPropertiesDone;
/* Main spin lock taken. Word length, stop bits, parity and the data mask from a line control. */
VOID ORVAMODEM_BridgeStoreLineControl(PortExtension *Port, const SERIAL_LINE_CONTROL *Line);
/* The purge queue's start routine of the bridge. */
SerialStartRoutine ORVAMODEM_BridgePurgeWorker;

}  /* extern "C" */
