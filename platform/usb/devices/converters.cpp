/* The KLSI converter and the UART bridge: their descriptors, vendor requests and data framing. */
#include <usbmodel/converters.h>

namespace usbsim {

namespace {

constexpr uint16_t kFixupRegister = 0x046A;
constexpr uint32_t kFixupValue = 0xC024FFFF;
constexpr uint16_t kRegisterReadValue = 7;
constexpr size_t kRegisterWriteBytes = 11;
constexpr uint8_t kRegisterWriteHead[5] = {0xB6, 0xC3, 0x04, 0x00, 0x00};
constexpr size_t kSetDataBytes = 5;

void PutU32(Bytes &b, size_t at, uint32_t v)
{
    for (int i = 0; i < 4; i++)
        b[at + i] = (uint8_t)(v >> (8 * i));
}

void PutU16(Bytes &b, size_t at, uint16_t v)
{
    b[at] = (uint8_t)v;
    b[at + 1] = (uint8_t)(v >> 8);
}

VendorRequest Record(const SetupPacket &setup, const Bytes &out)
{
    VendorRequest r;
    r.bmRequestType = setup.bmRequestType;
    r.request = setup.bRequest;
    r.value = setup.wValue;
    r.index = setup.wIndex;
    r.data = out;
    return r;
}

}  // namespace

/* ---- KLSI converter ---- */

KlsiConverter::KlsiConverter(const KlsiOptions &options) : options_(options)
{
    registers_[kFixupRegister] = options.register046ASet ? kFixupValue : 0;
    registers_[0xC024] = 0x00001000;
    registers_[0xC028] = 0x00000100;
}

void KlsiConverter::Describe(desc::Config &config, Numbering &numbering)
{
    iface_ = ClaimInterface(numbering);
    uint8_t number = ClaimEndpointNumber(numbering);
    in_ = (uint8_t)(0x80 | number);
    out_ = number;
    NoteEndpoint(in_);
    NoteEndpoint(out_);
    config.Interface(iface_, 0, options_.interfaceClass, options_.interfaceSubClass, options_.interfaceProtocol);
    config.Endpoint(in_, desc::kBulk, options_.packetSize);
    config.Endpoint(out_, desc::kBulk, options_.packetSize);
    if (options_.endpoints >= 3) {
        interrupt_ = (uint8_t)(0x80 | ClaimEndpointNumber(numbering));
        NoteEndpoint(interrupt_);
        config.Endpoint(interrupt_, desc::kInterrupt, 8, 10);
    }
    pump_.Bind(Dev(), in_);
    pump_.SetInWriter([this](const Bytes &data, Terminate) { SendFramed(data); });
}

std::optional<ControlAnswer> KlsiConverter::RegisterRequest(const SetupPacket &setup, const Bytes &out)
{
    if (setup.DeviceToHost()) {
        if (setup.wValue != kRegisterReadValue || failing_.count(setup.wIndex) != 0)
            return ControlAnswer::Stall();
        Bytes value(4);
        PutU32(value, 0, registers_[setup.wIndex]);
        if (short_.count(setup.wIndex) != 0)
            value.resize(2);
        return ControlAnswer::Ack(value);
    }
    if (out.size() != kRegisterWriteBytes)
        return ControlAnswer::Stall();
    for (size_t i = 0; i < sizeof kRegisterWriteHead; i++) {
        if (out[i] != kRegisterWriteHead[i])
            return ControlAnswer::Stall();
    }
    const uint16_t address = (uint16_t)(out[5] | out[6] << 8);
    if (failing_.count(address) != 0)
        return ControlAnswer::Stall();
    registers_[address] = (uint32_t)out[7] | (uint32_t)out[8] << 8 | (uint32_t)out[9] << 16 | (uint32_t)out[10] << 24;
    return ControlAnswer::Ack();
}

std::optional<ControlAnswer> KlsiConverter::Control(const SetupPacket &setup, const Bytes &out)
{
    if (setup.Type() != kRequestTypeVendor || setup.Recipient() != kRecipientInterface)
        return std::nullopt;
    requests_.push_back(Record(setup, out));
    if (stalling.count(setup.bRequest) != 0)
        return ControlAnswer::Stall();
    switch (setup.bRequest) {
    case kSetData:
        if (out.size() != kSetDataBytes || out[0] != kSetDataBytes) {
            badSetData_++;
            return ControlAnswer::Stall();
        }
        settings_.push_back(KlsiLineSettings{out[1], out[2], out[3], out[4]});
        return ControlAnswer::Ack();
    case kStatus:
        switch (statusAnswer) {
        case StatusAnswer::Lines:
            return ControlAnswer::Ack({lines, 0x00});
        case StatusAnswer::Empty:
            return ControlAnswer::Ack();
        case StatusAnswer::Stall:
            break;
        }
        return ControlAnswer::Stall();
    case kLineState:
    case kFlow:
        return ControlAnswer::Ack();
    case kRegister:
        return RegisterRequest(setup, out);
    default:
        return ControlAnswer::Stall();
    }
}

std::vector<uint16_t> KlsiConverter::ValuesOf(uint8_t request) const
{
    std::vector<uint16_t> values;
    for (const VendorRequest &r : requests_) {
        if (r.request == request)
            values.push_back(r.value);
    }
    return values;
}

void KlsiConverter::OnOut(uint8_t endpoint, const Bytes &data)
{
    if (endpoint != out_)
        return;
    if (data.size() % kFrameBytes != 0) {
        badOut_++;
        return;
    }
    Bytes decoded;
    for (size_t at = 0; at < data.size(); at += kFrameBytes) {
        const uint16_t length = (uint16_t)(data[at] | data[at + 1] << 8);
        if (length > kFrameData) {
            badOut_++;
            return;
        }
        desc::Append(decoded, data.data() + at + 2, length);
    }
    pump_.OnOut(decoded);
}

void KlsiConverter::SendFramed(const Bytes &data)
{
    const size_t room = 2u * options_.packetSize - 2;
    for (size_t at = 0; at < data.size(); at += room) {
        const size_t n = data.size() - at < room ? data.size() - at : room;
        Bytes frame(2);
        PutU16(frame, 0, (uint16_t)n);
        desc::Append(frame, data.data() + at, n);
        /* A frame that fills the two packets a transfer asks for ends it; a shorter one in whole
         * packets needs a zero-length packet to end its transfer. */
        Dev()->Send(in_, frame, frame.size() == 2u * options_.packetSize ? Terminate::None : Terminate::ZeroLengthIfFull);
    }
}

void KlsiConverter::SendRawPackets(const std::vector<Bytes> &packets) { Dev()->SendPackets(in_, packets); }

/* ---- UART bridge ---- */

UartBridge::UartBridge(const UartBridgeOptions &options)
    : properties(CommProp(921600, 0x1000, 0x1006FFFF, 0x000F, 0x1F07)),
      commStatus(CommStatus(0, 0, 0, 0, 0, 0)),
      options_(options)
{
}

void UartBridge::Describe(desc::Config &config, Numbering &numbering)
{
    iface_ = ClaimInterface(numbering);
    uint8_t number = ClaimEndpointNumber(numbering);
    in_ = (uint8_t)(0x80 | number);
    out_ = number;
    NoteEndpoint(in_);
    NoteEndpoint(out_);
    config.Interface(iface_, 0, options_.interfaceClass, options_.interfaceSubClass, 0);
    config.Endpoint(in_, desc::kBulk, options_.packetSize);
    config.Endpoint(out_, desc::kBulk, options_.packetSize);
    pump_.Bind(Dev(), in_);
}

std::optional<ControlAnswer> UartBridge::Control(const SetupPacket &setup, const Bytes &out)
{
    if (setup.Type() != kRequestTypeVendor || setup.Recipient() != kRecipientInterface)
        return std::nullopt;
    requests_.push_back(Record(setup, out));
    if (stalling.count(setup.bRequest) != 0)
        return ControlAnswer::Stall();
    switch (setup.bRequest) {
    case kBaudDivisor:
        if (refusedDivisors.count(setup.wValue) != 0)
            return ControlAnswer::Stall();
        return ControlAnswer::Ack();
    case kModemStatus:
        return ControlAnswer::Ack({modemStatus});
    case kProperties: {
        Bytes answer = properties;
        if (answer.size() > setup.wLength)
            answer.resize(setup.wLength);
        return ControlAnswer::Ack(answer);
    }
    case kCommStatus: {
        Bytes answer = commStatus;
        answer.resize(commStatusLength, 0);
        return ControlAnswer::Ack(answer);
    }
    case kEnable:
    case kLineControl:
    case kBreak:
    case kImmediateChar:
    case kModemControl:
    case kXon:
    case kXoff:
    case kReset:
    case kPurge:
    case kFlowControl:
    case kLsrMstInsert:
    case kSpecialChars:
        return ControlAnswer::Ack();
    default:
        return ControlAnswer::Stall();
    }
}

void UartBridge::OnOut(uint8_t endpoint, const Bytes &data)
{
    if (endpoint == out_)
        pump_.OnOut(data);
}

std::vector<VendorRequest> UartBridge::RequestsOf(uint8_t request) const
{
    std::vector<VendorRequest> out;
    for (const VendorRequest &r : requests_) {
        if (r.request == request)
            out.push_back(r);
    }
    return out;
}

Bytes UartBridge::CommProp(uint32_t maxBaudRate, uint32_t maxRxQueue, uint32_t settableBaud, uint16_t settableData,
                           uint16_t settableStopParity)
{
    Bytes b(64, 0);
    PutU16(b, 0, 64);            /* PacketLength */
    PutU16(b, 2, 2);             /* PacketVersion */
    PutU32(b, 4, 1);             /* ServiceMask */
    PutU32(b, 12, 0x2000);       /* MaxTxQueue */
    PutU32(b, 16, maxRxQueue);   /* MaxRxQueue */
    PutU32(b, 20, maxBaudRate);  /* MaxBaud, as a rate */
    PutU32(b, 24, 6);            /* ProvSubType */
    PutU32(b, 28, 0x3F);         /* ProvCapabilities */
    PutU32(b, 32, 0x7F);         /* SettableParams */
    PutU32(b, 36, settableBaud);
    PutU16(b, 40, settableData);
    PutU16(b, 42, settableStopParity);
    PutU32(b, 44, 0x2000);       /* CurrentTxQueue */
    PutU32(b, 48, 0x0800);       /* CurrentRxQueue */
    return b;
}

Bytes UartBridge::CommStatus(uint32_t errors, uint32_t holdReasons, uint32_t inQueue, uint32_t outQueue, uint8_t eof,
                             uint8_t waitForImmediate)
{
    Bytes b(19, 0);
    PutU32(b, 0, errors);
    PutU32(b, 4, holdReasons);
    PutU32(b, 8, inQueue);
    PutU32(b, 12, outQueue);
    b[16] = eof;
    b[17] = waitForImmediate;
    return b;
}

}  // namespace usbsim
