/*
 * The composite handset the simulator plugs in by default: one configuration with the
 * CDC modem (interfaces 0 and 1), the OBEX function (2 and 3) and the diagnostic-serial
 * MDLM function (4); the device leaves its class to the interfaces, so the hub reports
 * it as composite, and a bus driver groups the functions by their Union descriptors.
 */
#pragma once

#include <usbmodel/cdc_modem.h>
#include <usbmodel/functions.h>
#include <usbmodel/usbsim.h>

#include <memory>

namespace usbsim {

constexpr uint16_t kHandsetVendorId = 0x4D71;
constexpr uint16_t kHandsetProductId = 0x0701;

struct HandsetOptions {
    Speed speed = Speed::High;
    uint16_t vendorId = kHandsetVendorId;
    uint16_t productId = kHandsetProductId;
    uint16_t bcdDevice = 0x0100;
    std::u16string manufacturer = u"QM71 Mobile";
    std::u16string product = u"QM71 Handset";
    std::u16string serialNumber = u"0123456789";   // empty: no serial number string
    bool remoteWakeup = true;
    CdcModemOptions modem;
    ObexOptions obex;
    DiagSerialOptions diag;
};

class Handset : public Device {
public:
    explicit Handset(const HandsetOptions &options = HandsetOptions());

    CdcAcmModem &Modem() { return *modem_; }
    ObexFunction &Obex() { return *obex_; }
    DiagSerialFunction &Diag() { return *diag_; }

private:
    std::shared_ptr<CdcAcmModem> modem_;
    std::shared_ptr<ObexFunction> obex_;
    std::shared_ptr<DiagSerialFunction> diag_;
};

std::shared_ptr<Handset> MakeHandset(const HandsetOptions &options = HandsetOptions());

/* Plugs a new handset (starting the hub when needed) and returns its port. */
Port *PlugHandset(const HandsetOptions &options = HandsetOptions());

}  // namespace usbsim
