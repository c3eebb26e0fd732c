/*
 * Reads the simulated USB port's log back as request text or structs that tests can compare, and
 * changes comm settings through the application's own handle. The log readers keep log order and
 * leave out entries that carry no setup packet. The two option builders start from a preset and
 * give the modem the MDLM descriptors.
 */
#include "modem_fixture.h"

#include <cstdio>

namespace porttest {

std::vector<std::string> ModemTest::Wire(PDEVICE_OBJECT device, size_t from)
{
    std::vector<std::string> out;
    const std::vector<usbsim::LogEntry> log = UsbPortOf(device)->Log();
    for (size_t i = from; i < log.size(); i++) {
        const usbsim::LogEntry &e = log[i];
        if (e.kind != usbsim::EntryKind::Urb || !e.hasSetup)
            continue;
        char text[64];
        // Text left empty marks a request with no name here, such as other standard requests, and
        // it is dropped below.
        text[0] = 0;
        // Tested by URB function before the request type: wIndex is the interface and wValue its
        // alternate setting.
        if (e.function == URB_FUNCTION_SELECT_INTERFACE) {
            snprintf(text, sizeof text, "SELECT_INTERFACE %u %u", e.setup.wIndex, e.setup.wValue);
        } else if (e.setup.Type() == usbsim::kRequestTypeVendor) {
            snprintf(text, sizeof text, "VENDOR %02x", e.setup.bRequest);
        } else if (e.setup.Type() == usbsim::kRequestTypeClass) {
            switch (e.setup.bRequest) {
            case 0x02: {
                // The value is little-endian in the data stage: bytes 03 00 print as 0003. Fewer
                // than two bytes print ffffffff, which no real 16-bit value can.
                const unsigned v = e.outData.size() >= 2 ? (unsigned)(e.outData[0] | e.outData[1] << 8) : 0xFFFFFFFFu;
                snprintf(text, sizeof text, "SET_COMM_FEATURE %04x", v);
                break;
            }
            case 0x03: snprintf(text, sizeof text, "GET_COMM_FEATURE"); break;
            case 0x04: snprintf(text, sizeof text, "CLEAR_COMM_FEATURE"); break;
            case 0x20: snprintf(text, sizeof text, "SET_LINE_CODING"); break;
            case 0x22: snprintf(text, sizeof text, "SET_CONTROL_LINE_STATE %x", e.setup.wValue); break;
            case 0x23: snprintf(text, sizeof text, "SEND_BREAK %x", e.setup.wValue); break;
            default: snprintf(text, sizeof text, "CLASS %02x", e.setup.bRequest); break;
            }
        }
        if (text[0] != 0)
            out.push_back(text);
    }
    return out;
}

std::vector<ClassRequest> ModemTest::ClassRequests(PDEVICE_OBJECT device, int request)
{
    std::vector<ClassRequest> out;
    for (const usbsim::LogEntry &e : UsbPortOf(device)->Log()) {
        if (e.kind != usbsim::EntryKind::Urb || !e.hasSetup || e.setup.Type() != usbsim::kRequestTypeClass)
            continue;
        // A negative request number accepts every class request.
        if (request >= 0 && e.setup.bRequest != request)
            continue;
        out.push_back(ClassRequest{e.setup.bRequest, e.setup.wValue, e.setup.DeviceToHost() ? e.inData : e.outData,
                                   e.status});
    }
    return out;
}

std::vector<uint8_t> ModemTest::McpcCodes(const usbsim::CdcAcmModem &modem)
{
    std::vector<uint8_t> out;
    for (const usbsim::McpcRequest &r : modem.McpcRequests())
        out.push_back(r.request);
    return out;
}

// The cast is unchecked, so the device must be one whose ClassObject really is a CdcClassObject.
CdcClassObject *ModemTest::ObjectOf(PDEVICE_OBJECT device) { return static_cast<CdcClassObject *>(Fdo(device)->ClassObject); }

bool ModemTest::ChangeCommState(HANDLE handle, const std::function<void(DCB &)> &fn)
{
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    if (!GetCommState(handle, &dcb))
        return false;
    // Starting from the current settings keeps every field that fn leaves alone. When they can't
    // be read, fn is not called.
    fn(dcb);
    return SetCommState(handle, &dcb) != FALSE;
}

DWORD ModemTest::ModemStatus(HANDLE handle)
{
    DWORD status = 0xFFFFFFFF;
    EXPECT_TRUE(GetCommModemStatus(handle, &status));
    return status;
}

usbsim::CdcModemOptions McpcModem(uint8_t control, uint8_t data)
{
    usbsim::CdcModemOptions options = usbsim::McpcAcmModemOptions();
    // Assignment replaces any descriptors of the preset, while McpcVendorModem appends to them.
    options.extraDescriptors = {usbsim::desc::CdcMdlm(usbsim::kMcpcMdlmGuid), usbsim::desc::CdcMdlmDetail(0, {control, data})};
    return options;
}

usbsim::CdcModemOptions McpcVendorModem()
{
    usbsim::CdcModemOptions options = usbsim::McpcVendorModemOptions();
    options.extraDescriptors.push_back(usbsim::desc::CdcMdlm(usbsim::kMcpcMdlmGuid));
    options.extraDescriptors.push_back(usbsim::desc::CdcMdlmDetail(0, {0x01, 0x11}));
    return options;
}

}  // namespace porttest
