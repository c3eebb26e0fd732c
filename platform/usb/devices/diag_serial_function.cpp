/* The diagnostic-serial function: one MDLM interface with its GUID (and, unless switched off, an
 * MDLM detail descriptor after it) and its own bulk pair; its malformed and variant forms. */
#include <usbmodel/functions.h>

namespace usbsim {

namespace {
constexpr uint8_t kCommClass = 0x02;
constexpr uint8_t kDataClass = 0x0A;
constexpr uint8_t kInterruptInterval = 1;
/* The MDLM detail descriptor: its GUID descriptor type, then two detail bytes (no control or
 * data capabilities of its own). */
constexpr uint8_t kDetailGuidDescriptorType = 0x00;
/* The cut MDLM descriptor's length, and the class-specific descriptor after it whose bLength
 * is the GUID's last byte. */
constexpr uint8_t kCutMdlmLength = 20;
constexpr uint8_t kVendorSubtype = 0xFF;
}  // namespace

const uint8_t kDiagnosticMdlmGuid[16] = {0xC2, 0x29, 0x9F, 0xCC, 0xD4, 0x89, 0x40, 0x66,
                                         0x89, 0x2B, 0x10, 0xC3, 0x41, 0xDD, 0x98, 0xA9};
const uint8_t kMcpcMdlmGuid[16] = {0x98, 0xB0, 0x6A, 0x49, 0xB0, 0x9E, 0x48, 0x96,
                                   0x94, 0x46, 0xD9, 0x9A, 0x28, 0xCA, 0x4E, 0x5D};

DiagSerialFunction::DiagSerialFunction(const DiagSerialOptions &options) : options_(options) {}

void DiagSerialFunction::Describe(desc::Config &config, Numbering &numbering)
{
    iface_ = ClaimInterface(numbering);
    union_.clear();
    for (uint8_t i = 0; i < options_.unionSubordinates; i++)
        union_.push_back(ClaimInterface(numbering));
    uint8_t number = ClaimEndpointNumber(numbering);
    in_ = (uint8_t)(0x80 | number);
    out_ = number;
    NoteEndpoint(in_);
    NoteEndpoint(out_);
    uint8_t iInterface = options_.interfaceString.empty() ? 0 : ClaimString(numbering, options_.interfaceString);
    uint16_t packet = options_.dataPacketSize.value_or(Dev()->speed == Speed::High ? 512 : 64);
    uint8_t guid[16];
    for (int i = 0; i < 16; i++)
        guid[i] = options_.guid[i];
    Bytes mdlm = desc::CdcMdlm(guid);
    config.Interface(iface_, 0, kCommClass, options_.subClass, 0, iInterface);
    if (options_.header)
        config.Raw(desc::CdcHeader(options_.bcdCDC));
    if (options_.mdlmCut) {
        config.Raw(desc::WithLength(desc::Truncated(mdlm, kCutMdlmLength), kCutMdlmLength));
        config.ClassSpecific(desc::kCsInterface, Bytes((size_t)guid[15] - 2, kVendorSubtype));
    } else if (!options_.mdlmPastTotalLength) {
        config.Raw(mdlm);
    }
    if (options_.mdlmDetail)
        config.Raw(desc::CdcMdlmDetail(kDetailGuidDescriptorType, Bytes{0x00, 0x00}));
    if (!union_.empty())
        config.Raw(desc::CdcUnion(iface_, union_));
    if (options_.interruptIn)
        config.Endpoint(in_, desc::kInterrupt, packet, kInterruptInterval);
    else
        config.Endpoint(in_, desc::kBulk, packet);
    if (options_.secondIn) {
        uint8_t second = (uint8_t)(0x80 | ClaimEndpointNumber(numbering));
        NoteEndpoint(second);
        config.Endpoint(second, desc::kBulk, packet);
    }
    config.Endpoint(out_, desc::kBulk, packet);
    for (uint8_t data : union_) {
        uint8_t endpoint = ClaimEndpointNumber(numbering);
        NoteEndpoint((uint8_t)(0x80 | endpoint));
        NoteEndpoint(endpoint);
        config.Interface(data, 0, kDataClass, 0, 0);
        config.Endpoint((uint8_t)(0x80 | endpoint), desc::kBulk, packet);
        config.Endpoint(endpoint, desc::kBulk, packet);
    }
    if (options_.mdlmPastTotalLength) {
        config.Raw(mdlm);
        config.TotalLength((uint16_t)(config.Build().size() - 1));
    }
    pump_.Bind(Dev(), in_);
}

void DiagSerialFunction::OnOut(uint8_t endpoint, const Bytes &data)
{
    if (endpoint == out_)
        pump_.OnOut(data);
}

std::shared_ptr<Device> MakeSingleFunctionDevice(std::shared_ptr<Function> function, uint16_t vendorId,
                                                 uint16_t productId, Speed speed)
{
    auto device = std::make_shared<Device>();
    device->speed = speed;
    device->Fields().bcdUSB = speed == Speed::High ? 0x0200 : 0x0110;
    device->Fields().vendorId = vendorId;
    device->Fields().productId = productId;
    device->AddFunction(std::move(function));
    return device;
}

}  // namespace usbsim
