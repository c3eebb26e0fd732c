/* The OBEX function: CDC OBEX communication interface and its two-setting data interface. */
#include <usbmodel/functions.h>

namespace usbsim {

namespace {
constexpr uint8_t kCommClass = 0x02;
constexpr uint8_t kObexSubClass = 0x0B;
constexpr uint8_t kDataClass = 0x0A;
}  // namespace

ObexFunction::ObexFunction(const ObexOptions &options) : options_(options) {}

void ObexFunction::Describe(desc::Config &config, Numbering &numbering)
{
    comm_ = ClaimInterface(numbering);
    data_ = ClaimInterface(numbering);
    uint8_t number = ClaimEndpointNumber(numbering);
    in_ = (uint8_t)(0x80 | number);
    out_ = number;
    NoteEndpoint(in_);
    NoteEndpoint(out_);
    uint8_t iInterface = options_.interfaceString.empty() ? 0 : ClaimString(numbering, options_.interfaceString);
    uint16_t packet = options_.dataPacketSize ? options_.dataPacketSize : (Dev()->speed == Speed::High ? 512 : 64);
    config.Interface(comm_, 0, kCommClass, kObexSubClass, 0, iInterface);
    config.Raw(desc::CdcHeader(options_.bcdCDC));
    config.Raw(desc::CdcObex());
    config.Raw(desc::CdcUnion(comm_, {data_}));
    config.Interface(data_, 0, kDataClass, 0, 0);
    config.Interface(data_, 1, kDataClass, 0, 0);
    config.Endpoint(in_, desc::kBulk, packet);
    config.Endpoint(out_, desc::kBulk, packet);
    pump_.Bind(Dev(), in_);
}

void ObexFunction::OnOut(uint8_t endpoint, const Bytes &data)
{
    if (endpoint == out_)
        pump_.OnOut(data);
}

}  // namespace usbsim
