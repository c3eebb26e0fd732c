/*
 * What the fixtures that run a driver on simulated USB devices share: the hub started and the
 * driver bound to a vendor and product, a device plugged until the Plug and Play manager has
 * added it (and started it, or given up), unplugged until its stack is gone, the driver and hub
 * taken down at the end, and driver calls made from a system thread at PASSIVE_LEVEL.
 */
#pragma once

#include <ntmodel/model.h>
#include <usbmodel/usbsim.h>

#include <functional>
#include <memory>

namespace qm71test {

/* Starts the hub and binds the service (entry as its DriverEntry) to USB\VID_vvvv&PID_pppp. */
void StartUsbDriverTest(const char *service, PDRIVER_INITIALIZE entry, uint16_t vendorId, uint16_t productId);
/* Stops the hub and unloads the service's driver, expecting that to succeed; after a verifier
 * stop only forgets the hub. */
void StopUsbDriverTest(const char *service);

/* Plugs the device (beforeAdd runs once its port exists) and runs until the manager has handled
 * its node beyond adding it, then until nothing can run; false when that did not happen in time. */
bool PlugUntilAdded(std::shared_ptr<usbsim::Device> device, usbsim::Port **port,
                    const std::function<void(usbsim::Port *)> &beforeAdd = nullptr,
                    LONGLONG timeout = 60 * ntm::kSecond);
/* Unplugs the device and runs until its node is gone, then until nothing can run. */
bool UnplugUntilRemoved(usbsim::Port *port, LONGLONG timeout = 10 * ntm::kSecond);

/* A driver call in a system thread: done once fn has returned its status. */
struct PassiveCall {
    bool done = false;
    NTSTATUS status = STATUS_PENDING;
};
std::shared_ptr<PassiveCall> StartAtPassive(const std::function<NTSTATUS()> &fn);
/* Runs fn there until it returns (its status) or the time has passed (STATUS_PENDING, *returned
 * false). */
NTSTATUS RunAtPassive(const std::function<NTSTATUS()> &fn, LONGLONG timeout, bool *returned);

}  // namespace qm71test
