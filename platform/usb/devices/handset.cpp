/* The default composite handset: device descriptor, strings and its three functions. */
#include <usbmodel/handset.h>

namespace usbsim {

namespace {
constexpr uint8_t kManufacturerString = 1;
constexpr uint8_t kProductString = 2;
constexpr uint8_t kSerialString = 3;
constexpr uint8_t kMaxPower500mA = 250;
}  // namespace

Handset::Handset(const HandsetOptions &options)
{
    speed = options.speed;
    desc::DeviceFields &f = Fields();
    f.bcdUSB = options.speed == Speed::High ? 0x0200 : 0x0110;
    f.maxPacketSize0 = 64;
    f.vendorId = options.vendorId;
    f.productId = options.productId;
    f.bcdDevice = options.bcdDevice;
    f.iManufacturer = kManufacturerString;
    f.iProduct = kProductString;
    f.iSerialNumber = options.serialNumber.empty() ? 0 : kSerialString;
    SetString(kManufacturerString, options.manufacturer);
    SetString(kProductString, options.product);
    if (!options.serialNumber.empty())
        SetString(kSerialString, options.serialNumber);
    SetBuiltConfigurationAttributes(
        (uint8_t)(desc::kBusPowered | (options.remoteWakeup ? desc::kRemoteWakeup : 0)), kMaxPower500mA);

    CdcModemOptions modem = options.modem;
    if (modem.interfaceString.empty())
        modem.interfaceString = u"QM71 Modem";
    ObexOptions obex = options.obex;
    if (obex.interfaceString.empty())
        obex.interfaceString = u"QM71 OBEX";
    DiagSerialOptions diag = options.diag;
    if (diag.interfaceString.empty())
        diag.interfaceString = u"QM71 Diagnostic Serial";
    modem_ = std::make_shared<CdcAcmModem>(modem);
    obex_ = std::make_shared<ObexFunction>(obex);
    diag_ = std::make_shared<DiagSerialFunction>(diag);
    AddFunction(modem_);
    AddFunction(obex_);
    AddFunction(diag_);
}

std::shared_ptr<Handset> MakeHandset(const HandsetOptions &options) { return std::make_shared<Handset>(options); }

Port *PlugHandset(const HandsetOptions &options) { return Plug(MakeHandset(options)); }

}  // namespace usbsim
