/* The OBEX function: CDC OBEX communication interface and its two-setting data interfaces. */
#include <usbmodel/functions.h>

#include <algorithm>

namespace usbsim {

namespace {
constexpr uint8_t kCommClass = 0x02;
constexpr uint8_t kObexSubClass = 0x0B;
constexpr uint8_t kDataClass = 0x0A;
constexpr uint8_t kInterruptInterval = 1;
constexpr uint16_t kNotificationPacketSize = 16;
}  // namespace

ObexFunction::ObexFunction(const ObexOptions &options) : options_(options) {}

// All interface numbers are claimed before any descriptor is added, because the Union descriptor
// must list the data interfaces that follow it.
void ObexFunction::Describe(desc::Config &config, Numbering &numbering)
{
    comm_ = ClaimInterface(numbering);
    std::vector<uint8_t> data;
    // A subordinates count of 0 still claims one data interface, so data[0] below exists.
    for (uint8_t i = 0; i < std::max<uint8_t>(options_.subordinates, 1); i++)
        data.push_back(ClaimInterface(numbering));
    data_ = data[0];
    uint8_t iInterface = options_.interfaceString.empty() ? 0 : ClaimString(numbering, options_.interfaceString);
    uint16_t packet = options_.dataPacketSize.value_or(Dev()->speed == Speed::High ? 512 : 64);
    uint8_t interval = options_.dataType == desc::kInterrupt ? kInterruptInterval : 0;
    config.Interface(comm_, 0, kCommClass, kObexSubClass, 0, iInterface);
    if (options_.header)
        config.Raw(desc::CdcHeader(options_.bcdCDC));
    config.Raw(desc::CdcObex());
    config.Raw(desc::CdcUnion(comm_, data));
    if (options_.notification) {
        notification_ = (uint8_t)(0x80 | ClaimEndpointNumber(numbering));
        NoteEndpoint(notification_);
        config.Endpoint(notification_, desc::kInterrupt, kNotificationPacketSize, kInterruptInterval);
    }
    for (uint8_t number : data) {
        // One number serves both directions: 2 gives 0x82 for IN and 0x02 for OUT.
        uint8_t endpoint = ClaimEndpointNumber(numbering);
        uint8_t in = (uint8_t)(0x80 | endpoint);
        NoteEndpoint(in);
        NoteEndpoint(endpoint);
        // Only the first data interface's pair is remembered; further pairs are described but
        // never reach the pump.
        if (number == data_) {
            in_ = in;
            out_ = endpoint;
        }
        // Setting 0 has no endpoints. Config counts endpoints up to the next interface descriptor,
        // so both must be added after setting 1.
        config.Interface(number, 0, kDataClass, 0, 0);
        config.Interface(number, 1, kDataClass, 0, 0);
        config.Endpoint(in, options_.dataType, packet, interval);
        config.Endpoint(endpoint, options_.dataType, packet, interval);
    }
    // Must follow the loop, which sets in_; earlier, the pump would get a stale address.
    pump_.Bind(Dev(), in_);
}

void ObexFunction::OnOut(uint8_t endpoint, const Bytes &data)
{
    // OUT data for the other subordinates' endpoints is dropped here.
    if (endpoint == out_)
        pump_.OnOut(data);
}

}  // namespace usbsim
