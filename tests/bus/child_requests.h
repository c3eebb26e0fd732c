/*
 * Requests a bus test sends straight to a child, as the driver above it would: built at
 * PASSIVE_LEVEL with IoBuildDeviceIoControlRequest (the I/O manager frees them when they
 * complete) and sent with IoCallDriver to the child PDO at the IRQL the test asks for; and the
 * URBs they carry, each in a buffer of exactly its header length unless a test asks otherwise.
 */
#pragma once

#include "bus_fixture.h"

#include <usbdlib.h>

#include <memory>
#include <vector>

namespace bustest {

/* A URB in a zeroed buffer of its own, and what it points to that the test does not keep. */
struct UrbBuffer {
    std::vector<uint8_t> bytes;
    Bytes attached;
    explicit UrbBuffer(size_t size, USHORT function = 0, USHORT length = 0);
    PURB Urb() { return reinterpret_cast<PURB>(bytes.data()); }
    LONG Status() { return Urb()->UrbHeader.Status; }
};
using UrbPtr = std::shared_ptr<UrbBuffer>;

/* The URBs the tests send. */
UrbPtr DescriptorUrb(USHORT function, UCHAR type, UCHAR index, PVOID buffer, ULONG length, PMDL mdl = nullptr);
UrbPtr VendorOrClassUrb(USHORT function, UCHAR request, USHORT value, USHORT index, PVOID buffer, ULONG length,
                        bool in = true);
UrbPtr BulkUrb(USBD_PIPE_HANDLE pipe, PVOID buffer, ULONG length, bool in);
UrbPtr PipeUrb(USHORT function, USBD_PIPE_HANDLE pipe);
UrbPtr FeatureUrb(USHORT function, USHORT selector, USHORT index);
UrbPtr GetConfigurationUrb(PVOID buffer, ULONG length, PMDL mdl = nullptr);
/* A configuration selection of the given configuration descriptor with one entry per setting
 * named ((number, alternate, pipes)), each entry as long as its pipes need; no descriptor:
 * the deselection. */
struct EntrySpec {
    UCHAR number;
    UCHAR alternate;
    ULONG pipes;
};
UrbPtr SelectConfigurationUrb(const Bytes *configuration, const std::vector<EntrySpec> &entries);
UrbPtr SelectInterfaceUrb(USBD_CONFIGURATION_HANDLE handle, UCHAR number, UCHAR alternate, ULONG pipes);
/* The interface entry at index i of a configuration selection (entries as built above). */
PUSBD_INTERFACE_INFORMATION EntryOf(PURB select, size_t i);

/* One request sent to a child; its URB stays alive with it. */
class ChildRequest {
public:
    /* code IOCTL_INTERNAL_USB_SUBMIT_URB with the URB as Argument1 unless told otherwise; with an
     * output length, the system buffer given and no Argument1; cancelled: marked cancelled (as
     * IoCancelIrp would) before it is sent. */
    static std::shared_ptr<ChildRequest> Send(PDEVICE_OBJECT child, UrbPtr urb, KIRQL irql = PASSIVE_LEVEL);
    static std::shared_ptr<ChildRequest> SendCode(PDEVICE_OBJECT child, ULONG code, PVOID argument1,
                                                  KIRQL irql = PASSIVE_LEVEL, PVOID systemBuffer = nullptr,
                                                  ULONG outputLength = 0, bool cancelled = false);
    bool Done() const;
    /* Runs the model until the request has completed (or the virtual timeout passes). */
    bool Wait(LONGLONG timeout = 10 * ntm::kSecond);
    BOOLEAN Cancel();
    NTSTATUS Status() const { return iosb_.Status; }
    ULONG_PTR Information() const { return iosb_.Information; }
    /* What IoCallDriver returned. */
    NTSTATUS Returned() const { return returned_; }
    PURB Urb() { return urb_ != nullptr ? urb_->Urb() : nullptr; }

private:
    KEVENT event_;
    IO_STATUS_BLOCK iosb_{};
    PIRP irp_ = nullptr;
    NTSTATUS returned_ = STATUS_PENDING;
    UrbPtr urb_;
};
using ChildRequestPtr = std::shared_ptr<ChildRequest>;

/* Sends and waits; the final status. */
NTSTATUS SendAndWait(PDEVICE_OBJECT child, UrbPtr urb, KIRQL irql = PASSIVE_LEVEL);

/* The pipe records of the bus device's configuration tree for one endpoint (its current
 * setting's), as the bus device selected them. */
PUSBD_PIPE_INFORMATION BusPipe(FdoExtension *bus, uint8_t endpoint);

}  // namespace bustest
