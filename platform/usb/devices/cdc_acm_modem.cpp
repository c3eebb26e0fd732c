/*
 * The CDC abstract-control modem: its descriptors, the ACM class requests on its
 * communication interface, the MCPC vendor requests of a handset (with their confirmations),
 * SERIAL_STATE / NETWORK_CONNECTION / RESPONSE_AVAILABLE and vendor notifications on the
 * interrupt endpoint, and its data pipes served by the AT responder (command mode) or the data
 * pump (data mode). An MCPC handset that gave the handshake answer takes padded OUT data, and
 * once byte padding is confirmed it may end IN data with the padding trailer.
 */
#include <usbmodel/cdc_modem.h>
#include <usbmodel/functions.h>

#include <ntmodel/model.h>

namespace usbsim {

namespace {

constexpr uint8_t kCommClass = 0x02;
constexpr uint8_t kDataClass = 0x0A;
constexpr uint8_t kNotificationRequestType = 0xA1;
constexpr uint8_t kVendorNotificationRequestType = 0xC1;
constexpr uint8_t kMcpcSubClass = 0x88;
constexpr uint8_t kMcpcModeListType = 0x44;
constexpr uint8_t kMdlmSubtype = 0x12;
constexpr size_t kMcpcStopLength = 4;
/* MDLM Detail capabilities of the MCPC preset: control bit 0; data bits 0 and 4 (padding). */
constexpr uint8_t kMcpcControlCapabilities = 0x01;
constexpr uint8_t kMcpcDataCapabilities = 0x11;
constexpr uint16_t kAbstractState = 1;
constexpr uint16_t kCountrySetting = 2;
constexpr size_t kLineCodingLength = 7;
constexpr uint8_t kPadByte = 0xFF;
constexpr size_t kPadBytes = 2;
constexpr size_t kGroupData = 2;
/* IN data of these lengths modulo the packet size carries the trailer. */
constexpr size_t kTrailerRemainderFirst = 1;
constexpr size_t kTrailerRemainderLast = 2;
constexpr uint8_t kFullSpeed16ms = 16;   // 16 frames
constexpr uint8_t kHighSpeed16ms = 8;    // 2^(8-1) microframes

Bytes Notification(uint8_t code, uint16_t value, uint8_t iface, const Bytes &data)
{
    Bytes b{kNotificationRequestType, code, (uint8_t)(value & 0xFF), (uint8_t)(value >> 8), iface, 0,
            (uint8_t)(data.size() & 0xFF), (uint8_t)(data.size() >> 8)};
    desc::Append(b, data);
    return b;
}

}  // namespace

const Bytes kMcpcHandshakeAnswer{'Q', 'M', '7', '1'};
const Bytes kMcpcReceiveTrailer{0xDE, 0xAD, 0xBE, 0xEF};

CdcAcmModem::CdcAcmModem(const CdcModemOptions &options) : options_(options)
{
    at_.SetOutput([this](const Bytes &b) { SendData(b); });
    at_.SetEnterDataMode([this] { dataMode_ = true; });
}

void CdcAcmModem::Describe(desc::Config &config, Numbering &numbering)
{
    comm_ = ClaimInterface(numbering);
    data_ = ClaimInterface(numbering);
    uint8_t notifyNumber = ClaimEndpointNumber(numbering);
    uint8_t dataNumber = ClaimEndpointNumber(numbering);
    notify_ = (uint8_t)(0x80 | notifyNumber);
    in_ = (uint8_t)(0x80 | dataNumber);
    out_ = dataNumber;
    NoteEndpoint(notify_);
    NoteEndpoint(in_);
    NoteEndpoint(out_);
    uint8_t iInterface = options_.interfaceString.empty() ? 0 : ClaimString(numbering, options_.interfaceString);
    uint16_t packet = options_.dataPacketSize ? options_.dataPacketSize : (Dev()->speed == Speed::High ? 512 : 64);

    config.Interface(comm_, 0, kCommClass, options_.subClass, options_.protocol, iInterface);
    config.Raw(desc::CdcHeader(options_.bcdCDC));
    if (options_.callManagement)
        config.Raw(desc::CdcCallManagement(options_.callManagementCapabilities, data_));
    if (options_.acm)
        config.Raw(desc::CdcAcm(options_.acmCapabilities));
    if (options_.unionDescriptor)
        config.Raw(desc::CdcUnion(comm_, {data_}));
    for (const Bytes &extra : options_.extraDescriptors)
        config.Raw(extra);
    /* bInterval counts frames at full speed and is an exponent of microframes at high speed. */
    uint8_t interval = options_.notificationInterval ? options_.notificationInterval
                                                     : (Dev()->speed == Speed::High ? kHighSpeed16ms : kFullSpeed16ms);
    config.Endpoint(notify_, desc::kInterrupt, options_.notificationPacketSize, interval);
    if (options_.dataAlternates) {
        config.Interface(data_, 0, kDataClass, 0, 0);
        config.Interface(data_, 1, kDataClass, 0, 0);
    } else {
        config.Interface(data_, 0, kDataClass, 0, 0);
    }
    const uint8_t dataType = options_.interruptData ? desc::kInterrupt : desc::kBulk;
    const uint8_t dataInterval = options_.interruptData ? options_.dataInterval : 0;
    config.Endpoint(in_, dataType, packet, dataInterval);
    config.Endpoint(out_, dataType, packet, dataInterval);
    pump_.Bind(Dev(), in_);
}

void CdcAcmModem::OnConfigured(bool configured)
{
    if (!configured) {
        serialState_ = 0;
        decodePadding_ = false;
        trailerOn_ = false;
    }
}

void CdcAcmModem::SendData(const Bytes &data)
{
    if (Dev() == nullptr)
        return;
    std::optional<EndpointInfo> in = Dev()->ActiveEndpoint(in_);
    const size_t packet = in && in->maxPacketSize != 0 ? in->maxPacketSize : 0;
    const size_t remainder = packet != 0 ? data.size() % packet : 0;
    if (trailerOn_ && options_.mcpc.receiveTrailer && remainder >= kTrailerRemainderFirst &&
        remainder <= kTrailerRemainderLast) {
        Bytes trailed = data;
        desc::Append(trailed, kMcpcReceiveTrailer);
        Dev()->Send(in_, trailed, Terminate::ZeroLengthIfFull);
        return;
    }
    Dev()->Send(in_, data, Terminate::ZeroLengthIfFull);
}

/* Groups of two pad bytes and two data bytes, the last one possibly with one data byte; the rest
 * of a transfer from a group that is not one is dropped and counted. */
Bytes CdcAcmModem::Unpad(const Bytes &data)
{
    Bytes out;
    size_t at = 0;
    while (at < data.size()) {
        const size_t left = data.size() - at;
        if (left <= kPadBytes || data[at] != kPadByte || data[at + 1] != kPadByte) {
            malformedGroups_++;
            break;
        }
        const size_t n = left >= kPadBytes + kGroupData ? kGroupData : 1;
        out.insert(out.end(), data.begin() + (ptrdiff_t)(at + kPadBytes), data.begin() + (ptrdiff_t)(at + kPadBytes + n));
        at += kPadBytes + n;
    }
    return out;
}

std::optional<ControlAnswer> CdcAcmModem::Control(const SetupPacket &setup, const Bytes &out)
{
    if (setup.Type() == kRequestTypeVendor)
        return McpcControl(setup, out);
    if (setup.Type() != kRequestTypeClass || setup.Recipient() != kRecipientInterface ||
        (setup.wIndex & 0xFF) != comm_)
        return std::nullopt;
    switch (setup.bRequest) {
    case kCdcSendEncapsulatedCommand:
        encapsulated_.push_back(out);
        return ControlAnswer::Ack();
    case kCdcGetEncapsulatedResponse:
        return ControlAnswer::Ack();
    case kCdcSetCommFeature:
        if (out.size() < 2)
            return ControlAnswer::Stall();
        if (setup.wValue == kAbstractState)
            abstractState_ = (uint16_t)(out[0] | out[1] << 8);
        else if (setup.wValue == kCountrySetting)
            countrySetting_ = (uint16_t)(out[0] | out[1] << 8);
        else
            return ControlAnswer::Stall();
        return ControlAnswer::Ack();
    case kCdcGetCommFeature: {
        if (setup.wValue != kAbstractState && setup.wValue != kCountrySetting)
            return ControlAnswer::Stall();
        uint16_t v = CommFeature(setup.wValue);
        return ControlAnswer::Ack({(uint8_t)(v & 0xFF), (uint8_t)(v >> 8)});
    }
    case kCdcClearCommFeature:
        if (setup.wValue == kAbstractState)
            abstractState_ = 0;
        else if (setup.wValue == kCountrySetting)
            countrySetting_ = 0;
        else
            return ControlAnswer::Stall();
        return ControlAnswer::Ack();
    case kCdcSetLineCoding:
        if (out.size() < kLineCodingLength)
            return ControlAnswer::Stall();
        lineCoding_.assign(out.begin(), out.begin() + kLineCodingLength);
        return ControlAnswer::Ack();
    case kCdcGetLineCoding:
        return ControlAnswer::Ack(lineCoding_);
    case kCdcSetControlLineState:
        controlLines_ = setup.wValue;
        controlHistory_.push_back(setup.wValue);
        return ControlAnswer::Ack();
    case kCdcSendBreak:
        breaks_.push_back(setup.wValue);
        return ControlAnswer::Ack();
    default:
        return std::nullopt;
    }
}

void CdcAcmModem::OnOut(uint8_t endpoint, const Bytes &raw)
{
    if (endpoint != out_)
        return;
    const Bytes unpadded = decodePadding_ ? Unpad(raw) : Bytes();
    const Bytes &data = decodePadding_ ? unpadded : raw;
    if (dataMode_) {
        if (data.size() == 3 && data[0] == '+' && data[1] == '+' && data[2] == '+') {
            dataMode_ = false;
            at_.SendRaw("\r\nOK\r\n");
            return;
        }
        pump_.OnOut(data);
    } else {
        at_.Receive(data);
    }
}

/* The handshake, stop and byte-padding query come to the device; link and mode requests to the
 * communication interface. A modem without MCPC answers none of them. */
std::optional<ControlAnswer> CdcAcmModem::McpcControl(const SetupPacket &setup, const Bytes &out)
{
    const McpcOptions &mcpc = options_.mcpc;
    if (!mcpc.enabled)
        return std::nullopt;
    if (setup.Recipient() == kRecipientDevice && setup.DeviceToHost()) {
        switch (setup.bRequest) {
        case kMcpcHandshake:
            mcpcRequests_.push_back(McpcRequest{setup.bRequest, setup.wValue, setup.wIndex, {}});
            decodePadding_ = mcpc.handshake == kMcpcHandshakeAnswer;
            return ControlAnswer::Ack(mcpc.handshake);
        case kMcpcStop:
            mcpcRequests_.push_back(McpcRequest{setup.bRequest, setup.wValue, setup.wIndex, {}});
            decodePadding_ = false;
            trailerOn_ = false;
            return ControlAnswer::Ack(Bytes(kMcpcStopLength, 0));
        case kMcpcBytePadding:
            mcpcRequests_.push_back(McpcRequest{setup.bRequest, setup.wValue, setup.wIndex, {}});
            if (!mcpc.bytePadding || setup.wValue != 1 || (setup.wIndex & 0xFF) != comm_)
                return ControlAnswer::Stall();
            trailerOn_ = *mcpc.bytePadding == 0x01;
            return ControlAnswer::Ack({*mcpc.bytePadding});
        default:
            return std::nullopt;
        }
    }
    if (setup.Recipient() != kRecipientInterface || setup.DeviceToHost() || (setup.wIndex & 0xFF) != comm_)
        return std::nullopt;
    const McpcAnswer *answer = nullptr;
    switch (setup.bRequest) {
    case kMcpcOperationalLink:
        answer = &mcpc.link;
        break;
    case kMcpcLinkRelease:
        answer = &mcpc.release;
        break;
    case kMcpcMode:
        answer = &mcpc.mode;
        break;
    default:
        return std::nullopt;
    }
    mcpcRequests_.push_back(McpcRequest{setup.bRequest, setup.wValue, setup.wIndex, out});
    if (answer->kind == McpcAnswer::Kind::Stall)
        return ControlAnswer::Stall();
    switch (setup.bRequest) {
    case kMcpcOperationalLink:
        linkActive_ = true;
        link_ = setup.wValue;
        if (out.size() >= 2)
            mode_ = out[1];
        break;
    case kMcpcLinkRelease:
        linkActive_ = false;
        break;
    default:
        mode_ = (uint8_t)setup.wValue;
        break;
    }
    return Confirm(*answer);
}

/* Acknowledges an accepted request and sends its confirmation as the answer asks. */
ControlAnswer CdcAcmModem::Confirm(const McpcAnswer &answer)
{
    if (answer.kind == McpcAnswer::Kind::Confirm) {
        if (answer.delay <= 0)
            SendMcpcNotification(kMcpcConfirmation);
        else
            ntm::ScheduleDeviceEvent(ntm::Now() + answer.delay, [this] { SendMcpcNotification(kMcpcConfirmation); });
    }
    return ControlAnswer::Ack();
}

void CdcAcmModem::SendMcpcNotification(uint8_t code, uint16_t value)
{
    if (code == kMcpcConfirmation)
        confirmations_++;
    Bytes b{kVendorNotificationRequestType, code, (uint8_t)(value & 0xFF), (uint8_t)(value >> 8), comm_, 0, 0, 0};
    SendNotification(b);
}

CdcModemOptions McpcAcmModemOptions()
{
    CdcModemOptions options;
    options.extraDescriptors = {desc::CdcMdlm(kMcpcMdlmGuid),
                                desc::CdcMdlmDetail(0, {kMcpcControlCapabilities, kMcpcDataCapabilities})};
    options.mcpc.enabled = true;
    return options;
}

CdcModemOptions McpcVendorModemOptions()
{
    CdcModemOptions options;
    options.subClass = kMcpcSubClass;
    options.extraDescriptors = {desc::McpcModeList(kMcpcModeListType, kMdlmSubtype)};
    options.mcpc.enabled = true;
    return options;
}

ULONG CdcAcmModem::BaudRate() const
{
    return (ULONG)lineCoding_[0] | (ULONG)lineCoding_[1] << 8 | (ULONG)lineCoding_[2] << 16 | (ULONG)lineCoding_[3] << 24;
}

uint16_t CdcAcmModem::CommFeature(uint16_t selector) const
{
    return selector == kAbstractState ? abstractState_ : selector == kCountrySetting ? countrySetting_ : 0;
}

void CdcAcmModem::SetSerialState(uint16_t bitmap)
{
    if (bitmap == serialState_)
        return;
    SendSerialState(bitmap);
}

void CdcAcmModem::SendSerialState(uint16_t bitmap)
{
    serialState_ = bitmap;
    SendNotification(Notification(kCdcSerialState, 0, comm_, {(uint8_t)(bitmap & 0xFF), (uint8_t)(bitmap >> 8)}));
}

void CdcAcmModem::SendNetworkConnection(bool connected)
{
    SendNotification(Notification(kCdcNetworkConnection, connected ? 1 : 0, comm_, {}));
}

void CdcAcmModem::SendResponseAvailable() { SendNotification(Notification(kCdcResponseAvailable, 0, comm_, {})); }

void CdcAcmModem::SendNotification(const Bytes &raw)
{
    if (Dev() != nullptr)
        Dev()->Send(notify_, raw, Terminate::ZeroLengthIfFull);
}

}  // namespace usbsim
