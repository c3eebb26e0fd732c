/*
 * Small shared pieces of the descriptor, configuration and binding routines: the OsVersionCode
 * of a device, the descriptor sizes they test and the walk bounds of a configuration copy.
 */
#pragma once

#include <framework/binding.h>
#include <framework/descriptors.h>

/* Sizes of the standard descriptors. */
#define DEVICE_DESCRIPTOR_LENGTH 18
#define CONFIGURATION_DESCRIPTOR_LENGTH 9
#define INTERFACE_DESCRIPTOR_LENGTH 9
#define ENDPOINT_DESCRIPTOR_LENGTH 7

/* bmAttributes of a configuration that can wake the host. */
#define CONFIGURATION_REMOTE_WAKEUP 0x20

/* OsVersionCode values whose interrupt-interval rule differs. */
#define OS_VERSION_MINIMUM_INTERVAL_FIRST 4
#define OS_VERSION_MINIMUM_INTERVAL_LAST 5

inline ULONG OsVersionOf(const FdoExtension *Fdo)
{
    return Fdo != NULL && Fdo->Globals != NULL ? Fdo->Globals->OsVersionCode : 0;
}

/* The device object's extension through a tree node, or none. */
inline FdoExtension *FdoOfConfiguration(const ConfigurationNode *Node)
{
    return Node != NULL && Node->Tree != NULL ? FdoOf(Node->Tree->DeviceObject) : NULL;
}

inline PUCHAR ConfigurationEnd(PUSB_CONFIGURATION_DESCRIPTOR Configuration)
{
    return reinterpret_cast<PUCHAR>(Configuration) + Configuration->wTotalLength;
}

/* Size of a USBD_INTERFACE_INFORMATION with Pipes pipe records. */
inline ULONG InterfaceInformationSize(ULONG Pipes)
{
    return (ULONG)(FIELD_OFFSET(USBD_INTERFACE_INFORMATION, Pipes) + Pipes * sizeof(USBD_PIPE_INFORMATION));
}

/* PASSIVE_LEVEL. One GET_DESCRIPTOR_FROM_DEVICE of Length bytes into Buffer through the
 * stall-recovering call; *Transferred is what came back (0 after a failure). */
NTSTATUS ReadDescriptorFromDevice(PDEVICE_OBJECT DeviceObject, UCHAR Type, UCHAR Index, USHORT LanguageId,
                                  PVOID Buffer, ULONG Length, PULONG Transferred);
