/*
 * A small function driver above a hub PDO, standing in for the drivers the hub serves:
 * the PnP manager binds and adds it; it attaches in AddDevice, passes Plug and Play and power requests down (detaching and
 * deleting itself at REMOVE), and sends the test's URBs and internal requests to the PDO
 * from its own device object, each in an IRP of the lower device's stack size with a
 * completion routine, as a driver does. The fixture boots the model and the hub.
 */
#pragma once

#include "model_test.h"

#include <usbmodel/handset.h>
#include <usbmodel/usbsim.h>

#include <usbdlib.h>
#include <usbioctl.h>

#include <functional>
#include <memory>
#include <vector>

namespace usbtest {

using usbsim::Bytes;

/* One request the client has sent: its IRP, URB and buffer stay alive until it is dropped. */
struct Request {
    PIRP irp = nullptr;
    URB urb{};
    std::vector<uint8_t> urbSpace;   // a URB longer than the union (configuration selection)
    Bytes buffer;
    bool completed = false;
    NTSTATUS status = STATUS_PENDING;   // the IRP's final status
    NTSTATUS returned = STATUS_PENDING; // what IoCallDriver returned
    KIRQL completionIrql = 0;
    LONGLONG completedAt = 0;
    bool pendingReturned = false;

    PURB Urb() { return urbSpace.empty() ? &urb : reinterpret_cast<PURB>(urbSpace.data()); }
    LONG UrbStatus() { return Urb()->UrbHeader.Status; }
    ULONG Transferred() { return Urb()->UrbBulkOrInterruptTransfer.TransferBufferLength; }
    Bytes Data() { return Bytes(buffer.begin(), buffer.begin() + Transferred()); }
    /* Runs the model until the request completes (or the virtual timeout passes). */
    bool Wait(LONGLONG timeout = 60 * ntm::kSecond);
    BOOLEAN Cancel();
    ~Request();
};
using RequestPtr = std::shared_ptr<Request>;

/* The pipes and handles a configuration selection returned. */
struct PipeInfo {
    USBD_PIPE_HANDLE handle;
    uint8_t endpoint;
    USBD_PIPE_TYPE type;
    USHORT maxPacket;
    UCHAR interval;
    ULONG maxTransfer;
};
struct InterfaceInfo {
    UCHAR number, alternate, cls, subClass, protocol;
    USBD_INTERFACE_HANDLE handle;
    std::vector<PipeInfo> pipes;
};
struct Selection {
    NTSTATUS status = STATUS_PENDING;
    LONG urbStatus = 0;
    USHORT urbLength = 0;
    USBD_CONFIGURATION_HANDLE handle = nullptr;
    std::vector<InterfaceInfo> interfaces;
    const PipeInfo *Pipe(uint8_t endpoint) const;
};

class UsbClient {
public:
    /* The client the PnP manager added above pdo (bound by the device's hardware id). */
    static UsbClient *Attach(PDEVICE_OBJECT pdo);
    static UsbClient *Of(PDEVICE_OBJECT pdo);
    static NTSTATUS DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING path);
    static NTSTATUS AddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo);
    static void Forget();

    PDEVICE_OBJECT Self() const { return self_; }
    PDEVICE_OBJECT Lower() const { return lower_; }

    /* URBs and internal requests, from PASSIVE_LEVEL unless the caller raised it. */
    RequestPtr Send(RequestPtr request, ULONG ioctl = IOCTL_INTERNAL_USB_SUBMIT_URB, PVOID arg1 = nullptr,
                    PVOID arg2 = nullptr, ULONG inputLength = 0);
    NTSTATUS SendAndWait(RequestPtr request);

    Selection SelectConfiguration(const Bytes &configuration, const std::vector<std::pair<UCHAR, UCHAR>> &which = {},
                                  ULONG maxTransfer = USBD_DEFAULT_MAXIMUM_TRANSFER_SIZE);
    Selection SelectDefaultConfiguration();
    NTSTATUS Deselect();
    Selection SelectInterface(USBD_CONFIGURATION_HANDLE config, UCHAR number, UCHAR alternate, ULONG pipes);

    RequestPtr GetDescriptor(UCHAR type, UCHAR index, USHORT language, ULONG length);
    RequestPtr VendorOrClass(USHORT function, bool in, UCHAR request, USHORT value, USHORT index, const Bytes &out,
                             ULONG inLength = 0);
    RequestPtr Bulk(USBD_PIPE_HANDLE pipe, bool in, const Bytes &out, ULONG inLength = 0, ULONG flags = 0);
    RequestPtr PipeRequest(USHORT function, USBD_PIPE_HANDLE pipe);
    RequestPtr Feature(USHORT function, USHORT selector, USHORT index);
    NTSTATUS PortStatus(ULONG *bits);

    /* PnP and power requests to the top of the stack (this client), as the managers send them. */
    NTSTATUS Pnp(UCHAR minor, ULONG_PTR *information = nullptr, const std::function<void(PIO_STACK_LOCATION)> &fill = nullptr);
    NTSTATUS SetDevicePower(DEVICE_POWER_STATE state);

private:
    PDEVICE_OBJECT self_ = nullptr;
    PDEVICE_OBJECT lower_ = nullptr;
};

/* A request built for pdo's own stack location and sent to pdo itself (not to the top of its
 * stack), as a bus driver above queries its PDO directly; waits for it. */
NTSTATUS SendToPdo(PDEVICE_OBJECT pdo, UCHAR major, UCHAR minor, const std::function<void(PIO_STACK_LOCATION)> &fill,
                   ULONG_PTR *information = nullptr, NTSTATUS preset = STATUS_NOT_SUPPORTED);
/* The strings of a pool buffer answered to QUERY_ID (one string, or a multi-string), freed. */
std::vector<std::u16string> TakeIds(ULONG_PTR information, bool multi);

/* Boots the model and starts the hub; stops the hub before the model shuts down. */
class UsbTest : public qm71test::ModelTest {
protected:
    void SetUp() override;
    void TearDown() override;

    /* Binds the client driver to the device's hardware id, plugs it and lets the PnP manager
     * enumerate it, so that a client sits above its PDO. */
    UsbClient *PlugAndAttach(std::shared_ptr<usbsim::Device> device, usbsim::Port **port = nullptr);
    /* A plugged handset with its client and configuration selected. */
    struct HandsetSetup {
        std::shared_ptr<usbsim::Handset> handset;
        usbsim::Port *port = nullptr;
        UsbClient *client = nullptr;
        Selection selection;
    };
    HandsetSetup PlugConfiguredHandset(const usbsim::HandsetOptions &options = usbsim::HandsetOptions());
};

}  // namespace usbtest
