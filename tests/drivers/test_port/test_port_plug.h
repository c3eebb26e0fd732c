/*
 * The test port driver in a model outside the tests' fixture (the fuzz targets, the benchmarks):
 * driver-key and device-key values staged for the next AddDevice, the binding of the test port's hardware
 * identifier, a simulated modem plugged until its port has started and unplugged until it is gone,
 * and an application's overlapped handle on the port. Model-side code, not part of the driver.
 */
#pragma once

#include <ntmodel/registry.h>
#include <usbmodel/cdc_modem.h>
#include <usbmodel/usbsim.h>

#include <windows.h>

#include <memory>
#include <vector>

namespace testport {

/* The values the next port's AddDevice writes into its driver key first, and into its device key
 * ("Device Parameters", where the Ports class installer puts PortName). */
void Stage(std::vector<ntm::reg::Value> values, std::vector<ntm::reg::Value> deviceValues = {});
/* Binds the test port driver to the modems Plug makes (once per boot, after usbsim::Start). */
void Bind();
/* Plugs a device with the modem; the started port's device object, or null when it did not start. */
PDEVICE_OBJECT Plug(std::shared_ptr<usbsim::CdcAcmModem> modem, usbsim::Speed speed, usbsim::Port **port);
void Unplug(usbsim::Port *port);
/* The port opened through its device interface (overlapped), or INVALID_HANDLE_VALUE. */
HANDLE Open(PDEVICE_OBJECT device);

}  // namespace testport
