/* What an application does with the modem port in the scenarios: open it by its COM name or by
 * its device interface, set the line, drive the lines and a break, talk AT, move data, watch the
 * modem status; each as one step of the run. */
#pragma once

#include "sim.h"

#include <windows.h>

#include <usbmodel/cdc_modem.h>

#include <string>

namespace qm71sim {

/* The port opened as an application opens it: by "\\.\<comName>" when the port has a COM name,
 * else by the first device interface of the port class. INVALID_HANDLE_VALUE when it cannot. */
struct PortHandle {
    HANDLE handle = INVALID_HANDLE_VALUE;
    std::string path;     // what CreateFile was given
    bool byComName = false;
};
PortHandle OpenModemPort(const std::u16string &comName);

/* The steps, each recorded in the run; false when the step failed. */
bool SetLineStep(Run &run, HANDLE port, usbsim::CdcAcmModem &modem);
bool ControlLinesStep(Run &run, HANDLE port, usbsim::CdcAcmModem &modem);
bool BreakStep(Run &run, HANDLE port, usbsim::CdcAcmModem &modem);
/* AT commands ending with a dial that puts the modem in data mode. */
bool AtStep(Run &run, HANDLE port, usbsim::CdcAcmModem &modem);
/* 1 MiB through the modem's loopback in 64 KiB writes and reads, each direction timed. */
bool DataStep(Run &run, HANDLE port, usbsim::CdcAcmModem &modem);
/* SERIAL_STATE changes of the modem ending WaitCommEvent and read by GetCommModemStatus. */
bool StatusStep(Run &run, HANDLE port, usbsim::CdcAcmModem &modem);

/* One command and its answer up to a final result code (empty when none came). */
std::string AtCommand(HANDLE port, const std::string &command, bool *final);
/* Leaves data mode ("+++"); true when the modem answered OK. */
bool LeaveDataMode(HANDLE port);
std::string Printable(const std::string &s);

}  // namespace qm71sim
