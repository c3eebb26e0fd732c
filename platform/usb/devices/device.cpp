/*
 * The simulated device: descriptors and strings, the standard requests of the
 * default pipe, endpoint state (halt, IN packets, OUT capture) and the dispatch of
 * class and vendor requests and OUT data to the functions that own them.
 */
#include <usbmodel/device.h>

#include <algorithm>

namespace usbsim {

namespace {

constexpr uint8_t kGetStatus = 0x00;
constexpr uint8_t kClearFeature = 0x01;
constexpr uint8_t kSetFeature = 0x03;
constexpr uint8_t kSetAddress = 0x05;
constexpr uint8_t kGetDescriptor = 0x06;
constexpr uint8_t kGetConfiguration = 0x08;
constexpr uint8_t kSetConfiguration = 0x09;
constexpr uint8_t kGetInterface = 0x0A;
constexpr uint8_t kSetInterface = 0x0B;
constexpr uint16_t kFeatureEndpointHalt = 0;
constexpr uint16_t kFeatureRemoteWakeup = 1;
constexpr uint16_t kAnyLanguage = 0xFFFF;

ControlAnswer Answer(Bytes data, uint16_t wLength)
{
    if (data.size() > wLength)
        data.resize(wLength);
    return ControlAnswer::Ack(std::move(data));
}

}  // namespace

/* ---- Function ---- */

bool Function::OwnsInterface(uint8_t number) const
{
    return std::find(interfaces_.begin(), interfaces_.end(), number) != interfaces_.end();
}

bool Function::OwnsEndpoint(uint8_t address) const
{
    return std::find(endpoints_.begin(), endpoints_.end(), address) != endpoints_.end();
}

uint8_t Function::ClaimInterface(Numbering &numbering)
{
    uint8_t n = numbering.nextInterface++;
    interfaces_.push_back(n);
    return n;
}

uint8_t Function::ClaimEndpointNumber(Numbering &numbering) { return numbering.nextEndpoint++; }

uint8_t Function::ClaimString(Numbering &numbering, const std::u16string &text)
{
    uint8_t index = numbering.nextString++;
    strings_.emplace_back(index, text);
    return index;
}

/* ---- Parsing ---- */

std::vector<EndpointInfo> ParseEndpoints(const Bytes &cfg)
{
    std::vector<EndpointInfo> out;
    size_t total = std::min<size_t>(cfg.size(), desc::Word(cfg, 2));
    size_t pos = cfg.empty() ? 0 : cfg[0];
    bool inInterface = false;
    uint8_t number = 0, alternate = 0;
    while (pos + 2 <= total) {
        uint8_t length = cfg[pos];
        uint8_t type = cfg[pos + 1];
        if (length < 2 || pos + length > total)
            break;
        if (type == desc::kInterface && length >= 9) {
            inInterface = true;
            number = cfg[pos + 2];
            alternate = cfg[pos + 3];
        } else if (type == desc::kEndpoint && length >= 7 && inInterface) {
            EndpointInfo e;
            e.address = cfg[pos + 2];
            e.attributes = cfg[pos + 3];
            e.maxPacketSize = (uint16_t)((cfg[pos + 4] | cfg[pos + 5] << 8) & 0x7FF);
            e.interval = cfg[pos + 6];
            e.interfaceNumber = number;
            e.alternate = alternate;
            out.push_back(e);
        }
        pos += length;
    }
    return out;
}

/* ---- Device: descriptors ---- */

Device::Device(const desc::DeviceFields &fields) : fields_(fields) {}

Device::~Device() = default;

Bytes Device::DeviceDescriptor() const
{
    if (!rawDevice_.empty())
        return rawDevice_;
    return desc::Device(fields_);
}

void Device::AddConfiguration(const Bytes &raw, const Bytes &headerAnswer)
{
    configs_.push_back(ConfigBlob{raw, headerAnswer});
    built_ = true;
    fields_.numConfigurations = (uint8_t)configs_.size();
}

void Device::AddFunction(std::shared_ptr<Function> function)
{
    function->device_ = this;
    functions_.push_back(std::move(function));
}

void Device::SetBuiltConfigurationAttributes(uint8_t attributes, uint8_t maxPower)
{
    builtAttributes_ = attributes;
    builtMaxPower_ = maxPower;
}

void Device::BuildFromFunctions() const
{
    if (built_)
        return;
    built_ = true;
    desc::Config config(1, builtAttributes_, builtMaxPower_);
    Numbering numbering;
    auto *self = const_cast<Device *>(this);
    for (const auto &f : functions_) {
        f->interfaces_.clear();
        f->endpoints_.clear();
        f->strings_.clear();
        f->Describe(config, numbering);
        for (const auto &s : f->strings_) {
            for (uint16_t lang : self->languages_)
                self->strings_[{s.first, lang}] = desc::String(s.second);
        }
    }
    configs_.push_back(ConfigBlob{config.Build(), Bytes()});
}

size_t Device::ConfigurationCount() const
{
    BuildFromFunctions();
    return configs_.size();
}

Bytes Device::ConfigurationDescriptor(size_t index) const
{
    BuildFromFunctions();
    return index < configs_.size() ? configs_[index].full : Bytes();
}

void Device::SetLanguages(const std::vector<uint16_t> &langIds)
{
    hasLanguages_ = true;
    languages_ = langIds;
    rawLanguages_.clear();
}

void Device::ClearLanguages()
{
    hasLanguages_ = false;
    rawLanguages_.clear();
}

void Device::SetRawLanguages(const Bytes &raw)
{
    hasLanguages_ = true;
    rawLanguages_ = raw;
}

void Device::SetString(uint8_t index, const std::u16string &text, uint16_t langId)
{
    strings_[{index, langId}] = desc::String(text);
}

void Device::SetRawString(uint8_t index, uint16_t langId, const Bytes &raw) { strings_[{index, langId}] = raw; }

void Device::RemoveString(uint8_t index)
{
    for (auto it = strings_.begin(); it != strings_.end();) {
        if (it->first.first == index)
            it = strings_.erase(it);
        else
            ++it;
    }
}

std::u16string Device::StringText(uint8_t index) const
{
    BuildFromFunctions();
    uint16_t lang = languages_.empty() ? 0x0409 : languages_.front();
    auto it = strings_.find({index, lang});
    if (it == strings_.end())
        it = strings_.find({index, kAnyLanguage});
    if (it == strings_.end())
        return std::u16string();
    const Bytes &b = it->second;
    std::u16string text;
    size_t end = std::min<size_t>(b.size(), b.empty() ? 0 : b[0]);
    for (size_t i = 2; i + 1 < end; i += 2)
        text.push_back((char16_t)(b[i] | b[i + 1] << 8));
    return text;
}

bool Device::RemoteWakeCapable() const
{
    BuildFromFunctions();
    const ConfigBlob *c = ActiveConfig();
    if (c == nullptr && !configs_.empty())
        c = &configs_.front();
    return c != nullptr && c->full.size() > 7 && (c->full[7] & desc::kRemoteWakeup) != 0;
}

/* ---- Device: endpoints ---- */

uint16_t Device::InPacketSize(uint8_t endpoint) const
{
    std::optional<EndpointInfo> e = ActiveEndpoint(endpoint);
    if (e && e->maxPacketSize > 0)
        return e->maxPacketSize;
    for (const auto &cfg : configs_) {
        for (const EndpointInfo &info : ParseEndpoints(cfg.full)) {
            if (info.address == endpoint && info.maxPacketSize > 0)
                return info.maxPacketSize;
        }
    }
    return speed == Speed::High ? 512 : 64;
}

void Device::Send(uint8_t endpoint, const Bytes &data, Terminate terminate)
{
    BuildFromFunctions();
    size_t mps = InPacketSize(endpoint);
    EndpointState &ep = endpoints_[endpoint];
    for (size_t pos = 0; pos < data.size(); pos += mps)
        ep.in.emplace_back(data.begin() + (long)pos, data.begin() + (long)std::min(pos + mps, data.size()));
    if (data.empty() || (terminate == Terminate::ZeroLengthIfFull && data.size() % mps == 0))
        ep.in.emplace_back();
    if (link_ != nullptr)
        link_->InReady(endpoint);
}

void Device::SendPackets(uint8_t endpoint, const std::vector<Bytes> &packets)
{
    EndpointState &ep = endpoints_[endpoint];
    for (const Bytes &p : packets)
        ep.in.push_back(p);
    if (link_ != nullptr)
        link_->InReady(endpoint);
}

size_t Device::QueuedInBytes(uint8_t endpoint) const
{
    auto it = endpoints_.find(endpoint);
    size_t n = 0;
    if (it != endpoints_.end()) {
        for (const Bytes &p : it->second.in)
            n += p.size();
    }
    return n;
}

void Device::ClearIn(uint8_t endpoint) { endpoints_[endpoint].in.clear(); }

const std::vector<Bytes> &Device::Received(uint8_t endpoint) const
{
    static const std::vector<Bytes> none;
    auto it = endpoints_.find(endpoint);
    return it == endpoints_.end() ? none : it->second.received;
}

Bytes Device::ReceivedBytes(uint8_t endpoint) const
{
    Bytes all;
    for (const Bytes &b : Received(endpoint))
        desc::Append(all, b);
    return all;
}

void Device::ClearReceived(uint8_t endpoint) { endpoints_[endpoint].received.clear(); }

void Device::SetCaptureOut(bool capture)
{
    captureOut_ = capture;
    if (!capture)
        for (auto &ep : endpoints_)
            ep.second.received.clear();
}

void Device::SetOutHandler(uint8_t endpoint, std::function<void(const Bytes &)> handler)
{
    endpoints_[endpoint].outHandler = std::move(handler);
}

void Device::Halt(uint8_t endpoint) { endpoints_[endpoint].halted = true; }

bool Device::Halted(uint8_t endpoint) const
{
    auto it = endpoints_.find(endpoint);
    return it != endpoints_.end() && it->second.halted;
}

void Device::RemoteWake()
{
    if (link_ != nullptr)
        link_->WakeSignal();
}

uint8_t Device::AlternateSetting(uint8_t interfaceNumber) const
{
    auto it = alternates_.find(interfaceNumber);
    return it == alternates_.end() ? 0 : it->second;
}

/* ---- Device: the wire ---- */

const Device::ConfigBlob *Device::ActiveConfig() const
{
    if (configuration_ == 0)
        return nullptr;
    for (const ConfigBlob &c : configs_) {
        if (c.full.size() > 5 && c.full[5] == configuration_)
            return &c;
    }
    return nullptr;
}

std::optional<EndpointInfo> Device::ActiveEndpoint(uint8_t address) const
{
    const ConfigBlob *c = ActiveConfig();
    if (c == nullptr)
        return std::nullopt;
    for (const EndpointInfo &e : ParseEndpoints(c->full)) {
        if (e.address == address && e.alternate == AlternateSetting(e.interfaceNumber))
            return e;
    }
    return std::nullopt;
}

bool Device::HasInPacket(uint8_t endpoint) const
{
    auto it = endpoints_.find(endpoint);
    return it != endpoints_.end() && !it->second.in.empty();
}

const Bytes &Device::PeekInPacket(uint8_t endpoint) const { return endpoints_.at(endpoint).in.front(); }

void Device::PopInPacket(uint8_t endpoint) { endpoints_.at(endpoint).in.pop_front(); }

bool Device::DeliverOut(uint8_t endpoint, const Bytes &data)
{
    EndpointState &ep = endpoints_[endpoint];
    if (ep.halted)
        return false;
    if (captureOut_)
        ep.received.push_back(data);
    if (ep.outHandler) {
        std::function<void(const Bytes &)> handler = ep.outHandler;
        handler(data);
    } else if (Function *f = FunctionForEndpoint(endpoint)) {
        f->OnOut(endpoint, data);
    }
    return true;
}

void Device::SetSuspended(bool suspended)
{
    if (suspended_ == suspended)
        return;
    suspended_ = suspended;
    for (const auto &f : functions_)
        f->OnSuspend(suspended);
}

void Device::Attach(DeviceLink *link)
{
    BuildFromFunctions();
    link_ = link;
}

void Device::Detach() { link_ = nullptr; }

void Device::Reset()
{
    bool wasConfigured = configuration_ != 0;
    configuration_ = 0;
    alternates_.clear();
    remoteWakeEnabled_ = false;
    suspended_ = false;
    for (auto &e : endpoints_)
        e.second.halted = false;
    if (wasConfigured) {
        for (const auto &f : functions_)
            f->OnConfigured(false);
    }
}

Function *Device::FunctionForInterface(uint8_t number) const
{
    for (const auto &f : functions_) {
        if (f->OwnsInterface(number))
            return f.get();
    }
    return nullptr;
}

Function *Device::FunctionForEndpoint(uint8_t address) const
{
    for (const auto &f : functions_) {
        if (f->OwnsEndpoint(address))
            return f.get();
    }
    return nullptr;
}

bool Device::InterfaceHasAlternate(uint8_t interfaceNumber, uint8_t alternate) const
{
    const ConfigBlob *c = ActiveConfig();
    if (c == nullptr)
        return false;
    const Bytes &cfg = c->full;
    size_t total = std::min<size_t>(cfg.size(), desc::Word(cfg, 2));
    for (size_t pos = cfg.empty() ? 0 : cfg[0]; pos + 2 <= total;) {
        uint8_t length = cfg[pos];
        if (length < 2 || pos + length > total)
            break;
        if (cfg[pos + 1] == desc::kInterface && length >= 9 && cfg[pos + 2] == interfaceNumber &&
            cfg[pos + 3] == alternate)
            return true;
        pos += length;
    }
    return false;
}

bool Device::SelectConfiguration(uint8_t value)
{
    if (value == 0) {
        Reset();
        return true;
    }
    for (const ConfigBlob &c : configs_) {
        if (c.full.size() > 5 && c.full[5] == value) {
            configuration_ = value;
            alternates_.clear();
            for (auto &e : endpoints_)
                e.second.halted = false;
            for (const auto &f : functions_)
                f->OnConfigured(true);
            return true;
        }
    }
    return false;
}

ControlAnswer Device::GetDescriptor(const SetupPacket &setup)
{
    uint8_t type = (uint8_t)(setup.wValue >> 8);
    uint8_t index = (uint8_t)(setup.wValue & 0xFF);
    switch (type) {
    case desc::kDevice:
        return Answer(DeviceDescriptor(), setup.wLength);
    case desc::kConfiguration:
        if (index >= configs_.size())
            return ControlAnswer::Stall();
        if (!configs_[index].header.empty() && setup.wLength <= configs_[index].header.size())
            return Answer(configs_[index].header, setup.wLength);
        return Answer(configs_[index].full, setup.wLength);
    case desc::kString: {
        if (index == 0) {
            if (!hasLanguages_)
                return ControlAnswer::Stall();
            return Answer(rawLanguages_.empty() ? desc::Languages(languages_) : rawLanguages_, setup.wLength);
        }
        auto it = strings_.find({index, setup.wIndex});
        if (it == strings_.end())
            it = strings_.find({index, kAnyLanguage});
        if (it == strings_.end())
            return ControlAnswer::Stall();
        return Answer(it->second, setup.wLength);
    }
    default:
        return ControlAnswer::Stall();
    }
}

ControlAnswer Device::Standard(const SetupPacket &setup, const Bytes &)
{
    uint8_t recipient = setup.Recipient();
    switch (setup.bRequest) {
    case kGetDescriptor:
        return GetDescriptor(setup);
    case kSetAddress:
        return ControlAnswer::Ack();
    case kSetConfiguration:
        return SelectConfiguration((uint8_t)setup.wValue) ? ControlAnswer::Ack() : ControlAnswer::Stall();
    case kGetConfiguration:
        return Answer({configuration_}, setup.wLength);
    case kSetInterface: {
        uint8_t number = (uint8_t)setup.wIndex;
        uint8_t alternate = (uint8_t)setup.wValue;
        if (!InterfaceHasAlternate(number, alternate))
            return ControlAnswer::Stall();
        alternates_[number] = alternate;
        for (const EndpointInfo &e : ParseEndpoints(ActiveConfig()->full)) {
            if (e.interfaceNumber == number && e.alternate == alternate)
                endpoints_[e.address].halted = false;
        }
        if (Function *f = FunctionForInterface(number))
            f->OnAlternateSetting(number, alternate);
        return ControlAnswer::Ack();
    }
    case kGetInterface:
        if (configuration_ == 0)
            return ControlAnswer::Stall();
        return Answer({AlternateSetting((uint8_t)setup.wIndex)}, setup.wLength);
    case kGetStatus: {
        uint16_t status = 0;
        if (recipient == kRecipientDevice) {
            const ConfigBlob *c = ActiveConfig();
            if (c != nullptr && c->full.size() > 7 && (c->full[7] & desc::kSelfPowered))
                status |= 1;
            if (remoteWakeEnabled_)
                status |= 2;
        } else if (recipient == kRecipientEndpoint) {
            status = Halted((uint8_t)setup.wIndex) ? 1 : 0;
        }
        return Answer({(uint8_t)(status & 0xFF), (uint8_t)(status >> 8)}, setup.wLength);
    }
    case kClearFeature:
    case kSetFeature: {
        bool set = setup.bRequest == kSetFeature;
        if (recipient == kRecipientEndpoint && setup.wValue == kFeatureEndpointHalt) {
            endpoints_[(uint8_t)setup.wIndex].halted = set;
            return ControlAnswer::Ack();
        }
        if (recipient == kRecipientDevice && setup.wValue == kFeatureRemoteWakeup) {
            if (set && !RemoteWakeCapable())
                return ControlAnswer::Stall();
            remoteWakeEnabled_ = set;
            return ControlAnswer::Ack();
        }
        return ControlAnswer::Stall();
    }
    default:
        return ControlAnswer::Stall();
    }
}

ControlAnswer Device::HandleControl(const SetupPacket &setup, const Bytes &out)
{
    BuildFromFunctions();
    if (controlHandler_) {
        std::optional<ControlAnswer> answer = controlHandler_(setup, out);
        if (answer)
            return answer->kind == ControlAnswer::Kind::Ack ? Answer(answer->data, setup.wLength) : *answer;
    }
    if (setup.Type() == kRequestTypeStandard)
        return Standard(setup, out);
    /* The owner of the interface or endpoint named in wIndex first; then every function in
     * turn (device and other recipients, and vendor requests whose wIndex is no number of
     * theirs, such as a register address). */
    std::optional<ControlAnswer> answer;
    Function *owner = nullptr;
    if (setup.Recipient() == kRecipientInterface)
        owner = FunctionForInterface((uint8_t)setup.wIndex);
    else if (setup.Recipient() == kRecipientEndpoint)
        owner = FunctionForEndpoint((uint8_t)setup.wIndex);
    if (owner != nullptr)
        answer = owner->Control(setup, out);
    for (size_t i = 0; !answer && i < functions_.size(); i++) {
        if (functions_[i].get() != owner)
            answer = functions_[i]->Control(setup, out);
    }
    if (!answer)
        return ControlAnswer::Stall();
    if (answer->kind == ControlAnswer::Kind::Ack)
        return Answer(answer->data, setup.wLength);
    return *answer;
}

}  // namespace usbsim
