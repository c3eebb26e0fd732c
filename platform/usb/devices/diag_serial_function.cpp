/* The diagnostic-serial function: one MDLM interface with its GUID (and, unless switched off, an
 * MDLM detail descriptor after it) and its own bulk pair. */
#include <usbmodel/functions.h>

namespace usbsim {

namespace {
constexpr uint8_t kCommClass = 0x02;
constexpr uint8_t kMdlmSubClass = 0x0A;
/* The MDLM detail descriptor: its GUID descriptor type, then two detail bytes (no control or
 * data capabilities of its own). */
constexpr uint8_t kDetailGuidDescriptorType = 0x00;
}  // namespace

const uint8_t kDiagnosticMdlmGuid[16] = {0xC2, 0x29, 0x9F, 0xCC, 0xD4, 0x89, 0x40, 0x66,
                                         0x89, 0x2B, 0x10, 0xC3, 0x41, 0xDD, 0x98, 0xA9};
const uint8_t kMcpcMdlmGuid[16] = {0x98, 0xB0, 0x6A, 0x49, 0xB0, 0x9E, 0x48, 0x96,
                                   0x94, 0x46, 0xD9, 0x9A, 0x28, 0xCA, 0x4E, 0x5D};

DiagSerialFunction::DiagSerialFunction(const DiagSerialOptions &options) : options_(options) {}

void DiagSerialFunction::Describe(desc::Config &config, Numbering &numbering)
{
    iface_ = ClaimInterface(numbering);
    uint8_t number = ClaimEndpointNumber(numbering);
    in_ = (uint8_t)(0x80 | number);
    out_ = number;
    NoteEndpoint(in_);
    NoteEndpoint(out_);
    uint8_t iInterface = options_.interfaceString.empty() ? 0 : ClaimString(numbering, options_.interfaceString);
    uint16_t packet = options_.dataPacketSize ? options_.dataPacketSize : (Dev()->speed == Speed::High ? 512 : 64);
    uint8_t guid[16];
    for (int i = 0; i < 16; i++)
        guid[i] = options_.guid[i];
    config.Interface(iface_, 0, kCommClass, kMdlmSubClass, 0, iInterface);
    config.Raw(desc::CdcHeader(options_.bcdCDC));
    config.Raw(desc::CdcMdlm(guid));
    if (options_.mdlmDetail)
        config.Raw(desc::CdcMdlmDetail(kDetailGuidDescriptorType, Bytes{0x00, 0x00}));
    config.Endpoint(in_, desc::kBulk, packet);
    config.Endpoint(out_, desc::kBulk, packet);
    pump_.Bind(Dev(), in_);
}

void DiagSerialFunction::OnOut(uint8_t endpoint, const Bytes &data)
{
    if (endpoint == out_)
        pump_.OnOut(data);
}

}  // namespace usbsim
