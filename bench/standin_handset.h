/* The framework benchmarks' setting: a fresh boot in which the simulator's stand-in driver has
 * started on the simulated handset, the modem in data mode (so no byte reaches its AT
 * responder), its sink counting what it is sent without keeping it and the hub's log bounded,
 * so that memory stays flat however long a benchmark runs. */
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
    usbsim::Handset *handset = nullptr;
    PDEVICE_OBJECT device = nullptr;   // the framework device
    USBD_PIPE_HANDLE out = nullptr;    // the modem's bulk OUT pipe
    USBD_PIPE_HANDLE in = nullptr;     // and its bulk IN pipe
};

/* Boots, binds the stand-in driver, plugs the handset and waits for the start; throws when the
 * driver does not start or selects no bulk pipe pair. */
inline StandInHandset StartStandInOnHandset()
{
    ntm::Boot();
    ntm::pnp::BindDriver(u"USB\\VID_4D71&PID_0701", "qm71bench", qm71sim::StandInDriverEntry);
    usbsim::SetLogMode(usbsim::LogMode::Bounded);
    StandInHandset h;
    h.port = usbsim::PlugHandset();
    h.handset = static_cast<usbsim::Handset *>(&h.port->Dev());
    h.handset->Modem().SetDataMode(true);
    h.handset->Modem().Data().SetSink(0, false);
    ntm::RunUntil([&] {
        auto n = ntm::pnp::FindNode(h.port->Pdo());
        return n && n->state == ntm::pnp::NodeState::Started;
    }, 10 * ntm::kSecond);
    auto node = ntm::pnp::FindNode(h.port->Pdo());
    if (!node || node->state != ntm::pnp::NodeState::Started)
        throw std::runtime_error(std::string("the framework driver did not start on the handset: ") +
                                 (node ? ntm::pnp::NodeStateName(node->state) : "no device node"));
    h.device = node->stack.back();
    qm71sim::ModemPipes pipes = qm71sim::FindModemPipes(h.device);
    h.out = pipes.out;
    h.in = pipes.in;
    if (h.out == nullptr || h.in == nullptr)
        throw std::runtime_error("the modem's bulk pipes were not selected");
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
