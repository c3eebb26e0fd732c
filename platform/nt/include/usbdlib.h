/*
 * Helpers of the USB driver library: macros that fill in URBs and compute
 * their variable sizes, and the usbd routines that parse configuration
 * descriptors and build configuration requests.
 */
#pragma once

#include "usb.h"

/* A USBD_INTERFACE_INFORMATION with numEndpoints pipe records. */
#define GET_USBD_INTERFACE_SIZE(numEndpoints)                                             \
    (sizeof(USBD_INTERFACE_INFORMATION) + (sizeof(USBD_PIPE_INFORMATION) * (numEndpoints)) - \
     sizeof(USBD_PIPE_INFORMATION))

/* A select-configuration URB for totalInterfaces interfaces with totalPipes pipes between them. */
#define GET_SELECT_CONFIGURATION_REQUEST_SIZE(totalInterfaces, totalPipes)                                   \
    (sizeof(struct _URB_SELECT_CONFIGURATION) + (((totalInterfaces) - 1) * sizeof(USBD_INTERFACE_INFORMATION)) + \
     (((totalPipes) - (totalInterfaces)) * sizeof(USBD_PIPE_INFORMATION)))

/* A select-interface URB for a setting with totalPipes pipes. */
#define GET_SELECT_INTERFACE_REQUEST_SIZE(totalPipes) \
    (sizeof(struct _URB_SELECT_INTERFACE) + (((totalPipes) - 1) * sizeof(USBD_PIPE_INFORMATION)))

/* An isochronous-transfer URB with room for nPackets packet records (one more than needed). */
#define GET_ISO_URB_SIZE(nPackets) \
    (sizeof(struct _URB_ISOCH_TRANSFER) + sizeof(USBD_ISO_PACKET_DESCRIPTOR) * (nPackets))

/* Each UsbBuild* macro expands to a braced block, as on Windows; inside an if/else, brace the call. */

/* A bulk or interrupt transfer on pipeHandle; direction and short-packet policy in transferFlags. */
#define UsbBuildInterruptOrBulkTransferRequest(urb, length, pipeHandle, transferBuffer, transferBufferMDL,  \
                                               transferBufferLength, transferFlags, link)                  \
    {                                                                                                     \
        (urb)->UrbHeader.Function = URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER;                              \
        (urb)->UrbHeader.Length = (USHORT)(length);                                                       \
        (urb)->UrbBulkOrInterruptTransfer.PipeHandle = (pipeHandle);                                      \
        (urb)->UrbBulkOrInterruptTransfer.TransferBufferLength = (transferBufferLength);                  \
        (urb)->UrbBulkOrInterruptTransfer.TransferBufferMDL = (transferBufferMDL);                        \
        (urb)->UrbBulkOrInterruptTransfer.TransferBuffer = (transferBuffer);                              \
        (urb)->UrbBulkOrInterruptTransfer.TransferFlags = (transferFlags);                                \
        (urb)->UrbBulkOrInterruptTransfer.UrbLink = (link);                                               \
    }

/* GET_DESCRIPTOR from the device: descriptorType and descriptorIndex, languageId for strings. */
#define UsbBuildGetDescriptorRequest(urb, length, descriptorType, descriptorIndex, languageId, transferBuffer, \
                                     transferBufferMDL, transferBufferLength, link)                          \
    {                                                                                                       \
        (urb)->UrbHeader.Function = URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE;                                \
        (urb)->UrbHeader.Length = (USHORT)(length);                                                         \
        (urb)->UrbControlDescriptorRequest.TransferBufferLength = (transferBufferLength);                   \
        (urb)->UrbControlDescriptorRequest.TransferBufferMDL = (transferBufferMDL);                         \
        (urb)->UrbControlDescriptorRequest.TransferBuffer = (transferBuffer);                               \
        (urb)->UrbControlDescriptorRequest.DescriptorType = (descriptorType);                               \
        (urb)->UrbControlDescriptorRequest.Index = (descriptorIndex);                                       \
        (urb)->UrbControlDescriptorRequest.LanguageId = (languageId);                                       \
        (urb)->UrbControlDescriptorRequest.UrbLink = (link);                                                \
    }

/* GET_STATUS from the recipient that op (a URB_FUNCTION_GET_STATUS_FROM_* code) names; 2 bytes. */
#define UsbBuildGetStatusRequest(urb, op, index, transferBuffer, transferBufferMDL, link) \
    {                                                                                     \
        (urb)->UrbHeader.Function = (op);                                                 \
        (urb)->UrbHeader.Length = sizeof(struct _URB_CONTROL_GET_STATUS_REQUEST);         \
        (urb)->UrbControlGetStatusRequest.TransferBufferLength = sizeof(USHORT);          \
        (urb)->UrbControlGetStatusRequest.TransferBufferMDL = (transferBufferMDL);        \
        (urb)->UrbControlGetStatusRequest.TransferBuffer = (transferBuffer);              \
        (urb)->UrbControlGetStatusRequest.Index = (index);                                \
        (urb)->UrbControlGetStatusRequest.UrbLink = (link);                               \
    }

/* SET_FEATURE or CLEAR_FEATURE, as op (a URB_FUNCTION_*_FEATURE_TO_* code) names. */
#define UsbBuildFeatureRequest(urb, op, featureSelector, index, link)            \
    {                                                                            \
        (urb)->UrbHeader.Function = (op);                                        \
        (urb)->UrbHeader.Length = sizeof(struct _URB_CONTROL_FEATURE_REQUEST);   \
        (urb)->UrbControlFeatureRequest.FeatureSelector = (featureSelector);     \
        (urb)->UrbControlFeatureRequest.Index = (index);                         \
        (urb)->UrbControlFeatureRequest.UrbLink = (link);                        \
    }

/* Selects configurationDescriptor's configuration, or unconfigures the device when it is null. */
#define UsbBuildSelectConfigurationRequest(urb, length, configurationDescriptor)           \
    {                                                                                     \
        (urb)->UrbHeader.Function = URB_FUNCTION_SELECT_CONFIGURATION;                    \
        (urb)->UrbHeader.Length = (USHORT)(length);                                       \
        (urb)->UrbSelectConfiguration.ConfigurationDescriptor = (configurationDescriptor); \
    }

/* Selects alternateSetting of interfaceNumber in the configuration configurationHandle names. */
#define UsbBuildSelectInterfaceRequest(urb, length, configurationHandle, interfaceNumber, alternateSetting) \
    {                                                                                                      \
        (urb)->UrbHeader.Function = URB_FUNCTION_SELECT_INTERFACE;                                         \
        (urb)->UrbHeader.Length = (USHORT)(length);                                                        \
        (urb)->UrbSelectInterface.Interface.AlternateSetting = (alternateSetting);                         \
        (urb)->UrbSelectInterface.Interface.InterfaceNumber = (interfaceNumber);                           \
        (urb)->UrbSelectInterface.ConfigurationHandle = (configurationHandle);                             \
    }

/* A vendor or class request, as cmd (a URB_FUNCTION_VENDOR_* or URB_FUNCTION_CLASS_* code) names. */
#define UsbBuildVendorRequest(urb, cmd, length, transferFlags, reservedBits, request, value, index,        \
                              transferBuffer, transferBufferMDL, transferBufferLength, link)                \
    {                                                                                                     \
        (urb)->UrbHeader.Function = (cmd);                                                                \
        (urb)->UrbHeader.Length = (USHORT)(length);                                                       \
        (urb)->UrbControlVendorClassRequest.TransferBufferLength = (transferBufferLength);                \
        (urb)->UrbControlVendorClassRequest.TransferBufferMDL = (transferBufferMDL);                      \
        (urb)->UrbControlVendorClassRequest.TransferBuffer = (transferBuffer);                            \
        (urb)->UrbControlVendorClassRequest.RequestTypeReservedBits = (reservedBits);                     \
        (urb)->UrbControlVendorClassRequest.Request = (request);                                          \
        (urb)->UrbControlVendorClassRequest.Value = (value);                                              \
        (urb)->UrbControlVendorClassRequest.Index = (index);                                              \
        (urb)->UrbControlVendorClassRequest.TransferFlags = (transferFlags);                              \
        (urb)->UrbControlVendorClassRequest.UrbLink = (link);                                             \
    }

/* An interface of a configuration request: the descriptor in, the interface record out. */
typedef struct _USBD_INTERFACE_LIST_ENTRY {
    PUSB_INTERFACE_DESCRIPTOR InterfaceDescriptor;
    PUSBD_INTERFACE_INFORMATION Interface;
} USBD_INTERFACE_LIST_ENTRY, *PUSBD_INTERFACE_LIST_ENTRY;

extern "C" {

/* IRQL <= DISPATCH_LEVEL with a nonpaged record. Reports the USBDI version and the
 * highest USB version the stack supports. */
VOID USBD_GetUSBDIVersion(PUSBD_VERSION_INFORMATION VersionInformation);

/* The first descriptor of DescriptorType at or after StartPosition inside the
 * TotalLength bytes at DescriptorBuffer, or null. */
PUSB_COMMON_DESCRIPTOR USBD_ParseDescriptors(PVOID DescriptorBuffer, ULONG TotalLength, PVOID StartPosition,
                                             LONG DescriptorType);

/* IRQL < DISPATCH_LEVEL. The first interface descriptor at or after StartPosition that
 * matches every criterion other than -1, or null. */
PUSB_INTERFACE_DESCRIPTOR USBD_ParseConfigurationDescriptorEx(PUSB_CONFIGURATION_DESCRIPTOR ConfigurationDescriptor,
                                                              PVOID StartPosition, LONG InterfaceNumber,
                                                              LONG AlternateSetting, LONG InterfaceClass,
                                                              LONG InterfaceSubClass, LONG InterfaceProtocol);

/* Older form: interface InterfaceNumber with AlternateSetting, or null. */
PUSB_INTERFACE_DESCRIPTOR USBD_ParseConfigurationDescriptor(PUSB_CONFIGURATION_DESCRIPTOR ConfigurationDescriptor,
                                                            UCHAR InterfaceNumber, UCHAR AlternateSetting);

/* A select-configuration URB from pool for the interfaces of InterfaceList (ended by a
 * null descriptor); fills each entry's Interface. The caller frees it with ExFreePool.
 * Null when pool is short. */
PURB USBD_CreateConfigurationRequestEx(PUSB_CONFIGURATION_DESCRIPTOR ConfigurationDescriptor,
                                       PUSBD_INTERFACE_LIST_ENTRY InterfaceList);

/* Older form: the URB for the first setting of every interface, its size in *Siz. */
PURB USBD_CreateConfigurationRequest(PUSB_CONFIGURATION_DESCRIPTOR ConfigurationDescriptor, PUSHORT Siz);

/* Bytes from InterfaceDescriptor to the next interface descriptor (or BufferEnd),
 * including its endpoint and class descriptors. */
ULONG USBD_GetInterfaceLength(PUSB_INTERFACE_DESCRIPTOR InterfaceDescriptor, PUCHAR BufferEnd);

} /* extern "C" */
