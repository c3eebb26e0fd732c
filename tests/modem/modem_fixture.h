/*
 * The fixture of the modem build's tests: the port fixture with the modem build's own binding
 * table (so a simulated CDC modem runs with the CDC modem personality), and what these tests read
 * from the wire: the class and vendor requests of the default pipe, the transfers of the data
 * pipes, the control lines the modem was given, and the MCPC handset presets.
 */
#pragma once

#include "data_fixture.h"

#include "qm71mdm.h"

#include <usbmodel/descriptors.h>
#include <usbmodel/functions.h>

namespace porttest {

/* A class request on the default pipe as the device received it. */
struct ClassRequest {
    uint8_t request = 0;
    uint16_t value = 0;
    usbsim::Bytes data;
    NTSTATUS status = STATUS_PENDING;
};

class ModemTest : public DataPortTest {
protected:
    /* The class requests the port's device received since it was plugged (of one bRequest when
     * given), in order. */
    std::vector<ClassRequest> ClassRequests(PDEVICE_OBJECT device, int request = -1);
    /* The default-pipe requests of the port's device from log entry From on, as text: the class
     * requests ("SET_COMM_FEATURE 0003", "GET_COMM_FEATURE", "CLEAR_COMM_FEATURE",
     * "SET_LINE_CODING", "SET_CONTROL_LINE_STATE 1", "SEND_BREAK ffff"), vendor requests
     * ("VENDOR fe") and interface selections ("SELECT_INTERFACE 1 0"). */
    std::vector<std::string> Wire(PDEVICE_OBJECT device, size_t from = 0);
    size_t LogSize(PDEVICE_OBJECT device) { return UsbPortOf(device)->Log().size(); }
    /* The bRequest codes of the MCPC vendor requests the modem received, in order. */
    static std::vector<uint8_t> McpcCodes(const usbsim::CdcAcmModem &modem);
    /* The port's CdcClassObject. */
    static CdcClassObject *ObjectOf(PDEVICE_OBJECT device);
    /* GetCommState, changed by fn, SetCommState: its result. */
    static bool ChangeCommState(HANDLE handle, const std::function<void(DCB &)> &fn);
    /* The modem status the application reads (GetCommModemStatus). */
    static DWORD ModemStatus(HANDLE handle);
};

/* An ACM modem that is an MCPC handset with these MDLM Detail capabilities (control, data). */
usbsim::CdcModemOptions McpcModem(uint8_t control = 0x01, uint8_t data = 0x11);
/* A modem of the MCPC vendor subclass 0x88 that also carries the MCPC MDLM and Detail descriptors. */
usbsim::CdcModemOptions McpcVendorModem();

}  // namespace porttest
