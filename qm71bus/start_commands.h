/*
 * Start commands: the configuration step of the bus device's start, with the scenario's
 * readiness poll and start command and the mapping of a SETUP packet to its URB.
 */
#pragma once

#include <framework/framework.h>

#include <usb.h>

/* The scenario values of the readiness poll and the start command ("Scenarios\Scenario_%u\..."),
 * with the poll's defaults. */
#define SCENARIO_VALUE_PATH L"Scenarios\\Scenario_%u\\%ls"
#define READINESS_ENABLE_VALUE L"EnableCR6293"
#define READINESS_VALUE_VALUE L"CR6293_AC_wValue"
#define READINESS_INDEX_VALUE L"CR6293_AC_wIndex"
#define READINESS_DELAY_VALUE L"CR6293_AC_RetryDelayInMs"
#define READINESS_ATTEMPTS_VALUE L"CR6293_AC_RetryCount"
#define START_COMMAND_VALUE L"DeviceStartCommand"
#define READINESS_DEFAULT_VALUE 2
#define READINESS_DEFAULT_INDEX 0
#define READINESS_DEFAULT_DELAY_MS 1024
#define READINESS_DEFAULT_ATTEMPTS 3

/* The readiness request: a vendor device request, device to host, answered with 3 bytes whose
 * third byte is 1 or 2 once the handset is ready. */
#define READINESS_REQUEST_TYPE 0xC0
#define READINESS_REQUEST 0x11
#define READINESS_REPLY_LENGTH 3
#define READINESS_STATE_OFFSET 2
#define READINESS_STATE_READY_FIRST 1
#define READINESS_STATE_READY_LAST 2

/* The start command's value: the 8-byte SETUP packet, then wLength bytes of data. */
#define SETUP_PACKET_LENGTH 8
#define SETUP_DIRECTION_IN 0x80

/* The header length of every URB the mapping builds. */
#define SETUP_URB_LENGTH 136

/* bmRequestType's type (bits 5-6) and recipient (bits 0-4). */
#define SETUP_TYPE_SHIFT 5
#define SETUP_TYPE_MASK 0x3
#define SETUP_RECIPIENT_MASK 0x1F
#define SETUP_TYPE_STANDARD 0
#define SETUP_TYPE_CLASS 1
#define SETUP_TYPE_VENDOR 2
#define SETUP_RECIPIENT_COUNT 4            /* device, interface, endpoint, other */
#define SETUP_ANY_REQUEST 0xFFFF
#define SETUP_NO_FUNCTION 0xFFFF

/* Which URB fields a mapped request fills. */
enum SetupUrbForm {
    SetupFormVendorOrClass,
    SetupFormDescriptor,
    SetupFormFeature,
    SetupFormStatus,
    SetupFormConfiguration,
    SetupFormInterface,
};

/* One row of the SETUP-packet-to-URB mapping: the type and request it takes, the URB function
 * per recipient (SETUP_NO_FUNCTION where refused), and whether only device-to-host is taken. */
struct SetupUrbRow {
    UCHAR Type;
    USHORT Request;                              /* bRequest, or SETUP_ANY_REQUEST */
    BOOLEAN DeviceToHostOnly;
    ULONG Form;                                  /* SetupUrbForm */
    USHORT Functions[SETUP_RECIPIENT_COUNT];
};
extern const SetupUrbRow SetupUrbRows[];
extern const ULONG SetupUrbRowCount;

extern "C" {

/* PASSIVE_LEVEL. The descriptor's configure hook: the scenario's readiness poll (its result
 * ignored), then the configuration chosen through ORVAUSB_ChooseConfiguration. */
NTSTATUS ORVACDCBUS_ConfigureDevice(PDEVICE_OBJECT DeviceObject);
/* PASSIVE_LEVEL. The descriptor's choose-configuration hook: the scenario's start command (its
 * result ignored), then the configuration by number. */
NTSTATUS ORVACDCBUS_ChooseConfiguration(FdoExtension *Fdo);
/* PASSIVE_LEVEL. The poll when the scenario enables it; success when it does not. */
NTSTATUS ORVACDCBUS_PollDeviceReadiness(FdoExtension *Fdo, ULONG Scenario);
/* PASSIVE_LEVEL. At most Attempts readiness requests (at least one), each not-ready answer
 * followed by a wait of DelayMs; success when ready or out of attempts. */
NTSTATUS ORVACDCBUS_SendReadinessRequest(FdoExtension *Fdo, ULONG Value, ULONG Index, ULONG DelayMs,
                                         ULONG Attempts);
/* PASSIVE_LEVEL. Sends a host-to-device SETUP packet with its data (Value, Length bytes; the
 * caller keeps it) synchronously; STATUS_INVALID_PARAMETER when the value is malformed. */
NTSTATUS ORVACDCBUS_SendDeviceStartCommand(PDEVICE_OBJECT DeviceObject, const UCHAR *Value, ULONG Length);
/* Any IRQL. Fills the zeroed Urb for the SETUP packet with Data (DataLength bytes, kept by the
 * caller); STATUS_INVALID_PARAMETER for a combination the mapping does not take. */
NTSTATUS ORVACDCBUS_BuildSetupUrb(PDEVICE_OBJECT DeviceObject, PURB Urb, const USB_DEFAULT_PIPE_SETUP_PACKET *Setup,
                                  PVOID Data, ULONG DataLength);

}  /* extern "C" */
