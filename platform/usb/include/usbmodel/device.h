/*
 * The simulated USB device: its descriptors (device, configurations, strings per
 * language), the standard requests it answers on the default pipe, its endpoints
 * (halt, IN data queued as packets, OUT capture) and the functions that make it up
 * (each owning interfaces and endpoints, answering class and vendor requests and
 * consuming OUT data). The hub model talks to it through the "wire" members below.
 */
#pragma once

#include <usbmodel/descriptors.h>

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace usbsim {

enum class Speed { Full, High };

/* The 8-byte setup packet of a control transfer. */
struct SetupPacket {
    uint8_t bmRequestType = 0;
    uint8_t bRequest = 0;
    uint16_t wValue = 0;
    uint16_t wIndex = 0;
    uint16_t wLength = 0;

    bool DeviceToHost() const { return (bmRequestType & 0x80) != 0; }
    uint8_t Type() const { return (bmRequestType >> 5) & 3; }   // 0 standard, 1 class, 2 vendor
    uint8_t Recipient() const { return bmRequestType & 0x1F; }  // 0 device, 1 interface, 2 endpoint, 3 other
};

constexpr uint8_t kRequestTypeStandard = 0;
constexpr uint8_t kRequestTypeClass = 1;
constexpr uint8_t kRequestTypeVendor = 2;
constexpr uint8_t kRecipientDevice = 0;
constexpr uint8_t kRecipientInterface = 1;
constexpr uint8_t kRecipientEndpoint = 2;
constexpr uint8_t kRecipientOther = 3;

/* How the device answers a control request: data (IN) or acknowledgement, a stall,
 * or nothing at all (the request stays outstanding until it is cancelled). */
struct ControlAnswer {
    enum class Kind { Ack, Stall, NoAnswer };
    Kind kind = Kind::Ack;
    Bytes data;

    static ControlAnswer Ack(Bytes data = {}) { return ControlAnswer{Kind::Ack, std::move(data)}; }
    static ControlAnswer Stall() { return ControlAnswer{Kind::Stall, {}}; }
    static ControlAnswer NoAnswer() { return ControlAnswer{Kind::NoAnswer, {}}; }
};

/* How queued IN data ends: a short packet ends a transfer; data that fills whole packets
 * is followed by a zero-length packet (a message) or not (a stream). */
enum class Terminate { ZeroLengthIfFull, None };

class Device;

/* Interface numbers and endpoint numbers handed out while the functions describe themselves. */
struct Numbering {
    uint8_t nextInterface = 0;
    uint8_t nextEndpoint = 1;
    uint8_t nextString = 4;   // 1-3: manufacturer, product, serial number
};

/* One function of a device: a set of interfaces with their endpoints. Models of
 * particular functions (CDC modem, OBEX, vendor converters) derive from it. */
class Function {
public:
    virtual ~Function() = default;

    /* Appends the function's descriptors to configuration 1. */
    virtual void Describe(desc::Config &config, Numbering &numbering) = 0;
    /* A class or vendor request addressed to one of its interfaces or endpoints (or, when
     * the recipient is the device or other, to every function in turn); nullopt: not mine. */
    virtual std::optional<ControlAnswer> Control(const SetupPacket &, const Bytes & /*out*/) { return std::nullopt; }
    /* OUT data that arrived on one of its endpoints (called at DISPATCH_LEVEL). */
    virtual void OnOut(uint8_t /*endpoint*/, const Bytes & /*data*/) {}
    virtual void OnConfigured(bool /*configured*/) {}
    virtual void OnAlternateSetting(uint8_t /*interfaceNumber*/, uint8_t /*alternate*/) {}
    virtual void OnSuspend(bool /*suspended*/) {}

    bool OwnsInterface(uint8_t number) const;
    bool OwnsEndpoint(uint8_t address) const;
    const std::vector<uint8_t> &Interfaces() const { return interfaces_; }
    Device *Dev() const { return device_; }

protected:
    uint8_t ClaimInterface(Numbering &numbering);
    /* An endpoint number; the function uses it with or without the IN bit. */
    uint8_t ClaimEndpointNumber(Numbering &numbering);
    void NoteEndpoint(uint8_t address) { endpoints_.push_back(address); }
    uint8_t ClaimString(Numbering &numbering, const std::u16string &text);

private:
    friend class Device;
    Device *device_ = nullptr;
    std::vector<uint8_t> interfaces_;
    std::vector<uint8_t> endpoints_;
    std::vector<std::pair<uint8_t, std::u16string>> strings_;
};

/* What the hub needs to hear from a device between requests. */
class DeviceLink {
public:
    virtual ~DeviceLink() = default;
    virtual void InReady(uint8_t endpoint) = 0;   // IN data was queued
    virtual void WakeSignal() = 0;                // remote wake
};

/* An endpoint of the active configuration, as the descriptors describe it. */
struct EndpointInfo {
    uint8_t address = 0;
    uint8_t attributes = 0;
    uint16_t maxPacketSize = 0;
    uint8_t interval = 0;
    uint8_t interfaceNumber = 0;
    uint8_t alternate = 0;
    uint8_t Type() const { return attributes & 3; }
};

class Device {
public:
    explicit Device(const desc::DeviceFields &fields = desc::DeviceFields());
    virtual ~Device();
    Device(const Device &) = delete;
    Device &operator=(const Device &) = delete;

    /* ---- What the device is (set before it is plugged) ---- */
    Speed speed = Speed::Full;
    desc::DeviceFields &Fields() { return fields_; }
    /* The device descriptor answered instead of the one built from Fields(). */
    void SetDeviceDescriptor(const Bytes &raw) { rawDevice_ = raw; }
    Bytes DeviceDescriptor() const;
    /* A configuration, by index in the order added; when the request asks for at most
     * headerAnswer.size() bytes, headerAnswer is what is returned instead. Without any,
     * configuration 1 is built from the functions. */
    void AddConfiguration(const Bytes &raw, const Bytes &headerAnswer = Bytes());
    size_t ConfigurationCount() const;
    Bytes ConfigurationDescriptor(size_t index) const;
    void AddFunction(std::shared_ptr<Function> function);
    const std::vector<std::shared_ptr<Function>> &Functions() const { return functions_; }
    /* Configuration attributes for the configuration built from the functions. */
    void SetBuiltConfigurationAttributes(uint8_t attributes, uint8_t maxPower);

    /* Strings: the language list of string 0 (none: string 0 stalls), strings per language,
     * and raw answers for malformed forms (language 0xFFFF: any language). */
    void SetLanguages(const std::vector<uint16_t> &langIds);
    void ClearLanguages();
    void SetRawLanguages(const Bytes &raw);
    void SetString(uint8_t index, const std::u16string &text, uint16_t langId = 0x0409);
    void SetRawString(uint8_t index, uint16_t langId, const Bytes &raw);
    void RemoveString(uint8_t index);
    /* The text of a string as the device holds it in the first language, empty when none. */
    std::u16string StringText(uint8_t index) const;

    /* A test's handler sees every control request first; nullopt lets the device answer. */
    using ControlHandler = std::function<std::optional<ControlAnswer>(const SetupPacket &, const Bytes &)>;
    void SetControlHandler(ControlHandler handler) { controlHandler_ = std::move(handler); }

    /* ---- Endpoints ---- */
    void Send(uint8_t endpoint, const Bytes &data, Terminate terminate = Terminate::ZeroLengthIfFull);
    /* Packets exactly as given (short, zero-length, or longer than the packet size). */
    void SendPackets(uint8_t endpoint, const std::vector<Bytes> &packets);
    size_t QueuedInBytes(uint8_t endpoint) const;
    void ClearIn(uint8_t endpoint);
    /* Every OUT transfer received on an endpoint, in order (none while capture is off: the
     * hub's bounded log mode turns it off for long runs). */
    const std::vector<Bytes> &Received(uint8_t endpoint) const;
    Bytes ReceivedBytes(uint8_t endpoint) const;
    void ClearReceived(uint8_t endpoint);
    void SetCaptureOut(bool capture);
    /* A test's consumer of OUT data, instead of the owning function's. */
    void SetOutHandler(uint8_t endpoint, std::function<void(const Bytes &)> handler);
    void Halt(uint8_t endpoint);
    bool Halted(uint8_t endpoint) const;
    /* Signals remote wake to the hub (honoured when the host enabled it and waits for it). */
    void RemoteWake();

    /* ---- State the host has put the device in ---- */
    uint8_t Configuration() const { return configuration_; }
    uint8_t AlternateSetting(uint8_t interfaceNumber) const;
    bool Suspended() const { return suspended_; }
    bool RemoteWakeEnabled() const { return remoteWakeEnabled_; }
    bool RemoteWakeCapable() const;
    bool Plugged() const { return link_ != nullptr; }

    /* ---- The wire, for the hub ---- */
    ControlAnswer HandleControl(const SetupPacket &setup, const Bytes &out);
    std::optional<EndpointInfo> ActiveEndpoint(uint8_t address) const;
    bool HasInPacket(uint8_t endpoint) const;
    const Bytes &PeekInPacket(uint8_t endpoint) const;
    void PopInPacket(uint8_t endpoint);
    /* Delivers a completed OUT transfer; false when the endpoint stalls it. */
    bool DeliverOut(uint8_t endpoint, const Bytes &data);
    void SetSuspended(bool suspended);
    void Attach(DeviceLink *link);
    void Detach();
    /* Puts the device back in its unconfigured state (bus reset). */
    void Reset();

private:
    struct EndpointState {
        bool halted = false;
        std::deque<Bytes> in;
        std::vector<Bytes> received;
        std::function<void(const Bytes &)> outHandler;
    };
    bool captureOut_ = true;
    struct ConfigBlob {
        Bytes full;
        Bytes header;
    };
    void BuildFromFunctions() const;
    ControlAnswer Standard(const SetupPacket &setup, const Bytes &out);
    ControlAnswer GetDescriptor(const SetupPacket &setup);
    bool SelectConfiguration(uint8_t value);
    bool InterfaceHasAlternate(uint8_t interfaceNumber, uint8_t alternate) const;
    Function *FunctionForInterface(uint8_t number) const;
    Function *FunctionForEndpoint(uint8_t address) const;
    const ConfigBlob *ActiveConfig() const;
    uint16_t InPacketSize(uint8_t endpoint) const;

    desc::DeviceFields fields_;
    Bytes rawDevice_;
    mutable std::vector<ConfigBlob> configs_;
    mutable bool built_ = false;
    uint8_t builtAttributes_ = desc::kBusPowered | desc::kRemoteWakeup;
    uint8_t builtMaxPower_ = 250;
    std::vector<std::shared_ptr<Function>> functions_;
    bool hasLanguages_ = true;
    std::vector<uint16_t> languages_{0x0409};
    Bytes rawLanguages_;
    std::map<std::pair<uint8_t, uint16_t>, Bytes> strings_;
    ControlHandler controlHandler_;

    uint8_t configuration_ = 0;
    std::map<uint8_t, uint8_t> alternates_;
    std::map<uint8_t, EndpointState> endpoints_;
    bool suspended_ = false;
    bool remoteWakeEnabled_ = false;
    DeviceLink *link_ = nullptr;
};

/* The endpoints a configuration descriptor gives each interface setting (tolerant of
 * malformed descriptors: parsing stops where the bytes stop making sense). */
std::vector<EndpointInfo> ParseEndpoints(const Bytes &configuration);

}  // namespace usbsim
