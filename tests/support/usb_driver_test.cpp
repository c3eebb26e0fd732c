/*
 * Binds a driver to a simulated USB device's hardware id and runs the model until Plug and Play
 * has caught up. StartUsbDriverTest comes before any plug, and StopUsbDriverTest ends the test.
 * The waits for plug, unplug and driver calls have a time limit and report a timeout to the caller
 * instead of throwing.
 */
#include "usb_driver_test.h"

#include <gtest/gtest.h>
#include <ntmodel/pnp.h>

#include <cstdio>

namespace qm71test {

void StartUsbDriverTest(const char *service, PDRIVER_INITIALIZE entry, uint16_t vendorId, uint16_t productId)
{
    usbsim::Start();
    char id[64];
    // Four upper-case hex digits each, padded with zeros: 0x4D71 and 0x701 give
    // USB\VID_4D71&PID_0701.
    snprintf(id, sizeof id, "USB\\VID_%04X&PID_%04X", vendorId, productId);
    ntm::pnp::BindDriver(ntm::U16(id), service, entry);
}

void StopUsbDriverTest(const char *service)
{
    if (!ntm::Booted() || !ntm::Stops().empty()) {
        usbsim::Abandon();
        return;
    }
    usbsim::Stop();
    ntm::RunUntilIdle();
    PDRIVER_OBJECT driver = ntm::FindDriver(service);
    if (driver != nullptr) {
        EXPECT_TRUE(ntm::UnloadDriver(driver));
    }
}

bool PlugUntilAdded(std::shared_ptr<usbsim::Device> device, usbsim::Port **port,
                    const std::function<void(usbsim::Port *)> &beforeAdd, LONGLONG timeout)
{
    *port = usbsim::Plug(device);
    // Runs before the model is pumped, so the test can prepare the port ahead of the driver's
    // start.
    if (beforeAdd)
        beforeAdd(*port);
    PDEVICE_OBJECT pdo = (*port)->Pdo();
    bool added = ntm::RunUntil([pdo] {
        std::optional<ntm::pnp::NodeInfo> node = ntm::pnp::FindNode(pdo);
        // A node that has failed to start also ends the wait, so true does not mean started.
        return node && node->state != ntm::pnp::NodeState::Initialized && node->state != ntm::pnp::NodeState::Added;
    }, timeout);
    ntm::RunUntilIdle();
    return added;
}

bool UnplugUntilRemoved(usbsim::Port *port, LONGLONG timeout)
{
    PDEVICE_OBJECT pdo = port->Pdo();
    usbsim::Unplug(port);
    bool removed = ntm::RunUntil([pdo] { return !ntm::pnp::FindNode(pdo); }, timeout);
    ntm::RunUntilIdle();
    return removed;
}

std::shared_ptr<PassiveCall> StartAtPassive(const std::function<NTSTATUS()> &fn)
{
    // Shared with the thread, so a call that outlives its waiter's time limit still has somewhere
    // to write its result.
    auto call = std::make_shared<PassiveCall>();
    ntm::StartThread("driver call", [fn, call] {
        call->status = fn();
        call->done = true;
    });
    return call;
}

NTSTATUS RunAtPassive(const std::function<NTSTATUS()> &fn, LONGLONG timeout, bool *returned)
{
    std::shared_ptr<PassiveCall> call = StartAtPassive(fn);
    *returned = ntm::RunUntil([call] { return call->done; }, timeout);
    return *returned ? call->status : STATUS_PENDING;
}

}  // namespace qm71test
