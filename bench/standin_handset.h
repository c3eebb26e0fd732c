/* The framework benchmarks' setting: a fresh boot in which the simulator's stand-in driver has
 * started on the simulated handset, the modem's data sinking what it is sent. */
#pragma once

#include "standin_driver.h"

#include <ntmodel/model.h>
#include <ntmodel/pnp.h>
#include <usbmodel/handset.h>
#include <usbmodel/usbsim.h>

#include <stdexcept>
#include <string>

namespace qm71bench {

struct StandInHandset {
    usbsim::Port *port = nullptr;
    PDEVICE_OBJECT device = nullptr;   // the framework device
    USBD_PIPE_HANDLE out = nullptr;    // the modem's bulk OUT pipe
};

/* Boots, binds the stand-in driver, plugs the handset and waits for the start; throws when the
 * driver does not start or selects no bulk OUT pipe. */
inline StandInHandset StartStandInOnHandset()
{
    ntm::Boot();
    ntm::pnp::BindDriver(u"USB\\VID_4D71&PID_0701", "qm71bench", qm71sim::StandInDriverEntry);
    StandInHandset h;
    h.port = usbsim::PlugHandset();
    static_cast<usbsim::Handset *>(&h.port->Dev())->Modem().Data().SetSink();
    ntm::RunUntil([&] {
        auto n = ntm::pnp::FindNode(h.port->Pdo());
        return n && n->state == ntm::pnp::NodeState::Started;
    }, 10 * ntm::kSecond);
    auto node = ntm::pnp::FindNode(h.port->Pdo());
    if (!node || node->state != ntm::pnp::NodeState::Started)
        throw std::runtime_error(std::string("the framework driver did not start on the handset: ") +
                                 (node ? ntm::pnp::NodeStateName(node->state) : "no device node"));
    h.device = node->stack.back();
    h.out = qm71sim::FindModemPipes(h.device).out;
    if (h.out == nullptr)
        throw std::runtime_error("no bulk OUT pipe selected");
    return h;
}

/* Unplugs the handset and shuts the boot down. */
inline void StopStandInOnHandset(StandInHandset &h)
{
    usbsim::Unplug(h.port);
    usbsim::Stop();
    ntm::RunUntilIdle();
    ntm::Shutdown();
}

}  // namespace qm71bench
