/*
 * Creation and deletion of a port (the DeviceAdded and DeviceDeleted hooks) and the port-owned
 * requests it allocates. PASSIVE_LEVEL, in the Plug and Play thread, while no other request can
 * reach the port.
 */
#pragma once

#include "extension.h"

/* The ring size without a usable ReceiveQueueSize, by OsVersionCode range, and its lower bound. */
#define PORT_RING_SIZE_IN_RANGE 0xE000u
#define PORT_RING_SIZE_OTHER 0x4000u
#define PORT_RING_SIZE_MINIMUM 512u
#define PORT_MINIMUM_BAUD_RATE 1200u
#define PORT_MAXIMUM_ENCAPSULATED_SIZE 4096u
#define PORT_MINIMUM_URB_TIMEOUT_MS 50u
#define PORT_RX_STREAM_OBJECTS_MINIMUM 2u
#define PORT_RX_STREAM_OBJECTS_MAXIMUM 31u

extern "C" {

/* The DeviceAdded hook: creates the PortExtension and links it from the FdoExtension right after
 * the parameter read, so that the DeviceDeleted hook frees whatever part was built. */
NTSTATUS ORVAMODEM_CreatePort(PDEVICE_OBJECT DeviceObject);
/* The DeviceDeleted hook: undoes what creation set up and frees the PortExtension. */
VOID ORVAMODEM_DeletePort(PDEVICE_OBJECT DeviceObject);
/* DISPATCH_LEVEL or below. A zeroed pool IRP (the port's tag) of the lower device's stack size + 1,
 * initialised and stepped to its first location; *Status, when given, says whether it was made. */
PIRP ORVAMODEM_AllocateIrp(FdoExtension *Fdo, NTSTATUS *Status);
/* DISPATCH_LEVEL or below. Before every reuse of a port-owned IRP: initialised again and stepped
 * to its first location, which the port owns; the next one is the lower driver's. */
VOID ORVAMODEM_ReinitializeIrp(FdoExtension *Fdo, PIRP Irp);
/* The settings an InitialLineControl text gives, by character position ("8N1"): each setting whose
 * characters do not match keeps the value it has. */
VOID ORVAMODEM_ParseLineControl(PCWSTR Text, UCHAR *WordLength, UCHAR *DataMask, UCHAR *Parity, UCHAR *StopBits);

}  /* extern "C" */
