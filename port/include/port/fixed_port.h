/*
 * The plain serial ports of the OBEX and diagnostic-serial builds: a CDC interface offered as a
 * serial port whose lines are set once at start (CTS and DSR on) and whose settings stay local.
 * Their personalities' start, close and open-data-interface operations, the one SerialIoctlTable
 * of both builds (DefaultSerialIoctlTable with five handlers of its own) and those handlers, which
 * check against the build's FixedCommProp and send no request to the device but the immediate
 * character.
 */
#pragma once

#include "data_interface.h"
#include "extension.h"
#include "personality.h"
#include "start_state.h"

/* EnableCloseProcessingHeuristics of the OBEX port: the last close leaves the data interface's
 * setting as it is. */
#define CLOSE_PROCESSING_KEEP_DATA_SETTING 0x2u

/* The provider text of a FixedCommProp, in UTF-16 characters. */
#define FIXED_COMMPROP_PROVIDER_CHARS 20u
/* What IOCTL_SERIAL_GET_PROPERTIES returns of it. */
#define FIXED_COMMPROP_REPORTED_BYTES 64u

/* A build's constant SERIAL_COMMPROP with its 20-character provider text: 100 bytes, the
 * platform's SERIAL_COMMPROP layout up to ProvChar. */
struct FixedCommProperties {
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
    WCHAR ProvChar[FIXED_COMMPROP_PROVIDER_CHARS];
};

static_assert(sizeof(FixedCommProperties) == 100, "a FixedCommProp is 100 bytes");
static_assert(FIELD_OFFSET(FixedCommProperties, ServiceMask) == 4 && FIELD_OFFSET(FixedCommProperties, MaxTxQueue) == 12 &&
                  FIELD_OFFSET(FixedCommProperties, SettableBaud) == 36 &&
                  FIELD_OFFSET(FixedCommProperties, SettableData) == 40 &&
                  FIELD_OFFSET(FixedCommProperties, SettableStopParity) == 42 &&
                  FIELD_OFFSET(FixedCommProperties, CurrentTxQueue) == 44 &&
                  FIELD_OFFSET(FixedCommProperties, ProvSpec2) == 56 && FIELD_OFFSET(FixedCommProperties, ProvChar) == 60,
              "a FixedCommProp has the platform's SERIAL_COMMPROP layout");
static_assert(FIELD_OFFSET(FixedCommProperties, ProvChar) == FIELD_OFFSET(SERIAL_COMMPROP, ProvChar),
              "the provider text starts where SERIAL_COMMPROP's does");

/* The properties of both builds, with the build's provider text. */
constexpr FixedCommProperties FixedCommPropWith(const WCHAR (&Provider)[FIXED_COMMPROP_PROVIDER_CHARS + 1])
{
    FixedCommProperties properties = {
        100,                    /* PacketLength */
        2,                      /* PacketVersion */
        SERIAL_SP_SERIALCOMM,   /* ServiceMask */
        0,                      /* Reserved1 */
        0x1000,                 /* MaxTxQueue */
        0x1000,                 /* MaxRxQueue */
        SERIAL_BAUD_USER,       /* MaxBaud */
        SERIAL_SP_RS232,        /* ProvSubType */
        0xFF,                   /* ProvCapabilities */
        0x7F,                   /* SettableParams */
        0x1007FFFF,             /* SettableBaud: every standard rate and SERIAL_BAUD_USER */
        0x000F,                 /* SettableData: 5 to 8 data bits */
        0x1F07,                 /* SettableStopParity: 1, 1.5, 2 stop bits; no, odd, even, mark, space parity */
        0x1000,                 /* CurrentTxQueue */
        0x1000,                 /* CurrentRxQueue */
        0,                      /* ProvSpec1 */
        0,                      /* ProvSpec2 */
        {},                     /* ProvChar */
    };
    for (ULONG i = 0; i < FIXED_COMMPROP_PROVIDER_CHARS; i++)
        properties.ProvChar[i] = Provider[i];
    return properties;
}

extern "C" {

/* The build's properties (each of qm71obex and qm71hsdp defines its own). */
extern const FixedCommProperties FixedCommProp;

/* The control-code table of both builds' personalities (slot = function number - 1). */
extern SerialIoctlHandler *const FixedSerialIoctlTable[SERIAL_IOCTL_SLOT_COUNT];

/* Below DISPATCH_LEVEL; settings change under the main spin lock; no request reaches the device.
 * SET_BAUD_RATE: any rate FixedCommProp's SettableBaud admits (every non-zero one). */
SerialIoctlHandler ORVAMODEM_FixedSetBaudRate;
/* SET_LINE_CONTROL: data bits and parity within FixedCommProp, stop bits 0, 1 or 2; the receive
 * data mask follows the word length unless SuppressDataMasking. */
SerialIoctlHandler ORVAMODEM_FixedSetLineControl;
/* IMMEDIATE_CHAR: the CDC personality's, a one-byte bulk OUT transfer on the request. */
SerialIoctlHandler ORVAMODEM_FixedImmediateChar;
/* GET_MODEMSTATUS: the low byte of the line-state word (DTR and RTS with CTS and DSR) as the new
 * modem status, and the byte that update gives back. */
SerialIoctlHandler ORVAMODEM_FixedGetModemStatus;
/* GET_PROPERTIES: the first 64 bytes of FixedCommProp. */
SerialIoctlHandler ORVAMODEM_FixedGetProperties;

/* PASSIVE_LEVEL, the start hook's personality start; takes the main spin lock. The line-state
 * word and the reported modem status keep DTR and RTS and gain CTS and DSR; nothing is sent.
 * The serial start first takes EnableCR1146 and, when set, the PortIdentityString. */
PersonalityStartOperation ORVAMODEM_ObexStartDevice;
PersonalityStartOperation ORVAMODEM_SerialStartDevice;
/* PASSIVE_LEVEL, the last close under the open mutex: setting 0 of the data interface when a
 * class object is bound; the OBEX port keeps the setting with CLOSE_PROCESSING_KEEP_DATA_SETTING. */
PersonalityCloseOperation ORVAMODEM_ObexClose;
PersonalityCloseOperation ORVAMODEM_SerialClose;
/* PASSIVE_LEVEL, the first open: ORVAMODEM_OpenBulkDataInterface whose IN pipe is reset before the
 * first transfer of every open, the reopen inside a device power-up included. */
PersonalityDeviceOperation ORVAMODEM_FixedOpenDataInterface;

}  /* extern "C" */
