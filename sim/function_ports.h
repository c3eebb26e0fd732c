/*
 * The handset's two other ports in the default scenario: the OBEX port driver (qm71obex) on the
 * OBEX child and the diagnostic-serial port driver (qm71hsdp) on the diagnostic child, bound as an
 * installation binds them, listed with their names, links, COM names and interface classes, and
 * used by an application that moves data through each.
 */
#pragma once

#include "sim.h"

#include <ntmodel/pnp.h>
#include <usbmodel/handset.h>

#include <string>
#include <vector>

namespace qm71sim {

/* One of the two ports: its child's identifier, the service bound to it, its device and driver
 * keys and its COM name. */
struct FunctionPort {
    const char *label;          // "OBEX" or "diagnostic"
    const char *step;           // the name of its data step
    const char16_t *childId;
    const char16_t *instanceId;
    const char16_t *driverKeyName;
    const char16_t *driverKey;
    const char16_t *portName;
    const char *service;
    usbsim::DataPump &(*pump)(usbsim::Handset &);   // its function's data side
};
const std::vector<FunctionPort> &FunctionPorts();

/* Binds both drivers by their children's identifiers and writes their device keys (naming their
 * driver keys, PortName where the Ports class installer writes it) and driver keys (selective
 * suspend as given, which the bus device needs of every started child to suspend the handset). */
void InstallFunctionPorts(const std::u16string &enumKey, ULONG selectiveSuspend);

/* The port driver's device on the child of the bus device that port names, or null. */
PDEVICE_OBJECT FunctionPortDevice(const ntm::pnp::NodeInfo &bus, const FunctionPort &port);

/* Both ports beside the modem: their drivers started on the children, their device names, the
 * links to them, their COM names and the interface classes they enabled. */
bool ListFunctionPorts(Run &run, const ntm::pnp::NodeInfo &bus);

/* Each port opened, 64 KiB through its function's loopback and back, closed. */
bool FunctionPortDataSteps(Run &run, const ntm::pnp::NodeInfo &bus, usbsim::Handset &handset);

}  // namespace qm71sim
