#include "modem_fixture.h"

namespace porttest {

std::vector<ClassRequest> ModemTest::ClassRequests(PDEVICE_OBJECT device, int request)
{
    std::vector<ClassRequest> out;
    for (const usbsim::LogEntry &e : UsbPortOf(device)->Log()) {
        if (e.kind != usbsim::EntryKind::Urb || !e.hasSetup || e.setup.Type() != usbsim::kRequestTypeClass)
            continue;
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

CdcClassObject *ModemTest::ObjectOf(PDEVICE_OBJECT device) { return static_cast<CdcClassObject *>(Fdo(device)->ClassObject); }

bool ModemTest::ChangeCommState(HANDLE handle, const std::function<void(DCB &)> &fn)
{
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    if (!GetCommState(handle, &dcb))
        return false;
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
