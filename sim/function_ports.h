/*
 * The handset's two other ports in the default scenario: the OBEX port driver (qm71obex) on the
 * OBEX child and the diagnostic-serial port driver (qm71hsdp) on the diagnostic child, as the
 * product's installation binds them, listed with their names, links, COM names and interface
 * classes, and used by an application that moves data through each.
 */
#pragma once

#include "sim.h"

#include <ntmodel/pnp.h>
#include <usbmodel/handset.h>

#include <string>
#include <vector>

namespace qm71sim {

/* One of the two ports: its name in the texts, the name of its data step, the service installed
 * on its child and its function's data side. */
struct FunctionPort {
    const char *label;          // "OBEX" or "diagnostic"
    const char *step;
    const char *service;
    usbsim::DataPump &(*pump)(usbsim::Handset &);
};
const std::vector<FunctionPort> &FunctionPorts();

/* The port driver's device on the started child of the bus device that carries port's service, or
 * null. */
PDEVICE_OBJECT FunctionPortDevice(const ntm::pnp::NodeInfo &bus, const FunctionPort &port);

/* Both ports beside the modem: their drivers started on the children, their device names, the
 * links to them, their COM names and the interface classes they enabled. */
bool ListFunctionPorts(Run &run, const ntm::pnp::NodeInfo &bus);

/* Each port opened, 64 KiB through its function's loopback and back, closed. */
bool FunctionPortDataSteps(Run &run, const ntm::pnp::NodeInfo &bus, usbsim::Handset &handset);

}  // namespace qm71sim
