/* The fuzz targets' descriptor-answering lower device. */
#include "descriptor_device.h"

#include <ntmodel/model.h>
#include <usb.h>
#include <usbioctl.h>

#include <cstring>

namespace fuzzdevice {

namespace {

// Plays the USB device beneath the driver under test, answering descriptor reads from one shared
// pair of byte strings. A target fills that pair through the accessor and creates the lower
// device; each submitted URB then reaches the dispatch routine, which copies out what the pair
// holds at that moment.
Answers g_answers{DeviceDescriptor(1), {}};

NTSTATUS LowerInternalControl(PDEVICE_OBJECT, PIRP irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    auto *urb = static_cast<PURB>(stack->Parameters.Others.Argument1);
    NTSTATUS status = STATUS_NOT_SUPPORTED;
    if (stack->Parameters.DeviceIoControl.IoControlCode == IOCTL_INTERNAL_USB_SUBMIT_URB && urb != nullptr &&
        urb->UrbHeader.Function == URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE) {
        struct _URB_CONTROL_DESCRIPTOR_REQUEST &request = urb->UrbControlDescriptorRequest;
        // A named empty vector keeps both branches lvalues, so the reference binds without copying
        // an answer.
        static const std::vector<uint8_t> none;
        // Every index below the device answer's configuration count gets the same bytes: with a
        // count of 2, indexes 0 and 1 match and index 2 gets nothing.
        const std::vector<uint8_t> &answer =
            request.DescriptorType == USB_DEVICE_DESCRIPTOR_TYPE ? g_answers.device
            : request.DescriptorType == USB_CONFIGURATION_DESCRIPTOR_TYPE &&
                    request.Index < g_answers.device[kNumConfigurationsOffset]
                ? g_answers.configuration
                : none;
        // A 9-byte read of a 40-byte answer yields 9 bytes; a 64-byte read yields 40, reported
        // back below.
        size_t n = answer.size() < request.TransferBufferLength ? answer.size() : request.TransferBufferLength;
        if (n > 0)
            memcpy(request.TransferBuffer, answer.data(), n);
        request.TransferBufferLength = (ULONG)n;
        urb->UrbHeader.Status = USBD_STATUS_SUCCESS;
        status = STATUS_SUCCESS;
    }
    // Set before completion, after which the IRP must not be touched; hence the local status is
    // returned.
    irp->IoStatus.Status = status;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

NTSTATUS LowerEntry(PDRIVER_OBJECT driver, PUNICODE_STRING)
{
    driver->MajorFunction[IRP_MJ_INTERNAL_DEVICE_CONTROL] = LowerInternalControl;
    return STATUS_SUCCESS;
}

}  // namespace

Answers &CurrentAnswers() { return g_answers; }

std::vector<uint8_t> DeviceDescriptor(uint8_t configurations)
{
    return {18, 1, 0, 2, 0, 0, 0, 64, 0x34, 0x12, 0x78, 0x56, 0, 1, 0, 0, 0, configurations};
}

PDEVICE_OBJECT CreateLowerDevice()
{
    PDRIVER_OBJECT driver = ntm::LoadDriver("fuzzusbdevice", LowerEntry);
    PDEVICE_OBJECT lower = nullptr;
    if (driver == nullptr || !NT_SUCCESS(IoCreateDevice(driver, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &lower)))
        __builtin_trap();
    lower->Flags &= ~DO_DEVICE_INITIALIZING;
    return lower;
}

}  // namespace fuzzdevice
