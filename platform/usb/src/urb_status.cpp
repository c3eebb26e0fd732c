/*
 * The IRP status the hub gives a failed URB, by the USBD status in the URB header:
 * the stack's own refusals map to their NTSTATUS, errors on the wire (stall, time-outs,
 * bit errors) to STATUS_UNSUCCESSFUL.
 */
#include "hub_internal.h"

namespace usbsim {

namespace {

struct StatusMapping {
    LONG usbd;
    NTSTATUS status;
};

const StatusMapping kStatusMappings[] = {
    {USBD_STATUS_SUCCESS, STATUS_SUCCESS},                                  // SUCCESS
    {USBD_STATUS_CANCELED, STATUS_CANCELLED},                               // CANCELED
    {USBD_STATUS_DEVICE_GONE, STATUS_DEVICE_NOT_CONNECTED},                 // DEVICE_GONE
    {USBD_STATUS_DEV_NOT_RESPONDING, STATUS_DEVICE_DATA_ERROR},             // DEV_NOT_RESPONDING
    {USBD_STATUS_NO_MEMORY, STATUS_INSUFFICIENT_RESOURCES},                 // NO_MEMORY
    {USBD_STATUS_INSUFFICIENT_RESOURCES, STATUS_INSUFFICIENT_RESOURCES},    // INSUFFICIENT_RESOURCES
    {USBD_STATUS_INVALID_URB_FUNCTION, STATUS_INVALID_PARAMETER},           // INVALID_URB_FUNCTION
    {USBD_STATUS_INVALID_PARAMETER, STATUS_INVALID_PARAMETER},              // INVALID_PARAMETER
    {USBD_STATUS_INVALID_PIPE_HANDLE, STATUS_INVALID_PARAMETER},            // INVALID_PIPE_HANDLE
    {USBD_STATUS_INAVLID_CONFIGURATION_DESCRIPTOR, STATUS_INVALID_PARAMETER},  // INVALID_CONFIGURATION_DESCRIPTOR
    {USBD_STATUS_INTERFACE_NOT_FOUND, STATUS_INVALID_PARAMETER},            // INTERFACE_NOT_FOUND
    {USBD_STATUS_BUFFER_TOO_SMALL, STATUS_BUFFER_TOO_SMALL},                // BUFFER_TOO_SMALL
    {USBD_STATUS_ERROR_BUSY, STATUS_DEVICE_BUSY},                           // ERROR_BUSY
    {USBD_STATUS_NOT_SUPPORTED, STATUS_NOT_SUPPORTED},                      // NOT_SUPPORTED
    {USBD_STATUS_TIMEOUT, STATUS_IO_TIMEOUT},                               // TIMEOUT
};

}  // namespace

NTSTATUS StatusFromUsbd(LONG usbd)
{
    for (const StatusMapping &m : kStatusMappings) {
        if (m.usbd == usbd)
            return m.status;
    }
    return USBD_SUCCESS(usbd) ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

}  // namespace usbsim
