/*
 * Descriptor builder for simulated devices and tests: device, configuration,
 * interface, endpoint, interface-association, string and class-specific
 * descriptors as the bytes a device returns, including deliberately malformed
 * forms (short, overlong, bLength 0, running past wTotalLength).
 */
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace usbsim {

using Bytes = std::vector<uint8_t>;

namespace desc {

/* Appends bytes (by size and copy: GCC 12 misreads range inserts of small temporaries). */
inline void Append(Bytes &to, const uint8_t *from, size_t n)
{
    if (n == 0)
        return;
    const size_t at = to.size();
    to.resize(at + n);
    std::memcpy(to.data() + at, from, n);
}
inline void Append(Bytes &to, const Bytes &from) { Append(to, from.data(), from.size()); }

/* Descriptor types and the class-specific interface type. */
constexpr uint8_t kDevice = 0x01;
constexpr uint8_t kConfiguration = 0x02;
constexpr uint8_t kString = 0x03;
constexpr uint8_t kInterface = 0x04;
constexpr uint8_t kEndpoint = 0x05;
constexpr uint8_t kInterfaceAssociation = 0x0B;
constexpr uint8_t kCsInterface = 0x24;

/* Endpoint transfer types (bmAttributes bits 0-1). */
constexpr uint8_t kControl = 0;
constexpr uint8_t kIsochronous = 1;
constexpr uint8_t kBulk = 2;
constexpr uint8_t kInterrupt = 3;

/* Configuration bmAttributes. */
constexpr uint8_t kBusPowered = 0x80;
constexpr uint8_t kSelfPowered = 0x40;
constexpr uint8_t kRemoteWakeup = 0x20;

/* The fields of an 18-byte device descriptor. */
struct DeviceFields {
    uint16_t bcdUSB = 0x0200;
    uint8_t deviceClass = 0;
    uint8_t deviceSubClass = 0;
    uint8_t deviceProtocol = 0;
    uint8_t maxPacketSize0 = 64;
    uint16_t vendorId = 0;
    uint16_t productId = 0;
    uint16_t bcdDevice = 0x0100;
    uint8_t iManufacturer = 0;
    uint8_t iProduct = 0;
    uint8_t iSerialNumber = 0;
    uint8_t numConfigurations = 1;
};

Bytes Device(const DeviceFields &fields);

/* A configuration descriptor with everything that follows it. wTotalLength,
 * bNumInterfaces (distinct interface numbers) and each interface's bNumEndpoints
 * (endpoints up to the next interface) are computed at Build unless overridden. */
class Config {
public:
    explicit Config(uint8_t configurationValue = 1, uint8_t attributes = kBusPowered, uint8_t maxPower = 50,
                    uint8_t iConfiguration = 0);

    Config &Interface(uint8_t number, uint8_t alternate, uint8_t cls, uint8_t subClass, uint8_t protocol,
                      uint8_t iInterface = 0);
    Config &Endpoint(uint8_t address, uint8_t attributes, uint16_t maxPacketSize, uint8_t interval = 0);
    Config &Iad(uint8_t firstInterface, uint8_t interfaceCount, uint8_t cls, uint8_t subClass, uint8_t protocol,
                uint8_t iFunction = 0);
    /* A class-specific descriptor: bLength and bDescriptorType are prepended to body. */
    Config &ClassSpecific(uint8_t type, const Bytes &body);
    /* Bytes appended exactly as given (any length, any content). */
    Config &Raw(const Bytes &bytes);

    /* Malformed forms. */
    Config &NumEndpoints(uint8_t count);        // of the last interface descriptor added
    Config &LengthOfLast(uint8_t bLength);      // bLength of the last descriptor added (0, short or overlong)
    Config &TotalLength(uint16_t wTotalLength); // wTotalLength written instead of the computed one
    Config &NumInterfaces(uint8_t count);

    uint8_t Value() const { return value_; }
    uint8_t Attributes() const { return attributes_; }
    Bytes Build() const;

private:
    struct Item {
        Bytes bytes;
        bool isInterface = false;
        bool isEndpoint = false;
        int numEndpoints = -1;   // override, for an interface
        int length = -1;         // bLength override
    };
    uint8_t value_;
    uint8_t attributes_;
    uint8_t maxPower_;
    uint8_t iConfiguration_;
    int totalLength_ = -1;
    int numInterfaces_ = -1;
    std::vector<Item> items_;
};

/* String descriptors: a UTF-16LE string, and the language list of string 0. */
Bytes String(const std::u16string &text);
Bytes Languages(const std::vector<uint16_t> &langIds);

/* CDC functional descriptors (type CS_INTERFACE). */
Bytes CdcHeader(uint16_t bcdCDC = 0x0110);
Bytes CdcCallManagement(uint8_t capabilities, uint8_t dataInterface);
Bytes CdcAcm(uint8_t capabilities);
Bytes CdcUnion(uint8_t controlInterface, const std::vector<uint8_t> &subordinates);
Bytes CdcObex(uint16_t bcdVersion = 0x0100);
/* Mobile Direct Line Model: bcdVersion and a 16-byte GUID as it stands in the descriptor. */
Bytes CdcMdlm(const uint8_t (&guid)[16], uint16_t bcdVersion = 0x0100);
Bytes CdcMdlmDetail(uint8_t guidDescriptorType, const Bytes &detail);
/* Ethernet Networking: the MAC string's index, bmEthernetStatistics, wMaxSegmentSize,
 * wNumberMCFilters and bNumberPowerFilters. */
Bytes CdcEthernetNetworking(uint8_t iMacAddress, uint32_t statistics = 0, uint16_t maxSegmentSize = 1514,
                            uint16_t mcFilters = 0, uint8_t powerFilters = 0);
/* The mode list of an MCPC vendor interface: a descriptor of type 0x44 or CS_INTERFACE with
 * subtype 0x11 (link 0) or 0x12 (link 1), a reserved byte, then the mode values from offset 4. */
constexpr uint8_t kMcpcModeListHeader = 4;
Bytes McpcModeList(uint8_t type, uint8_t subtype, const Bytes &modes = {0x01});

/* The body (after bLength and bDescriptorType) of a descriptor from ClassSpecific's point of view. */
inline Bytes Body(const Bytes &descriptor) { return descriptor.size() > 2 ? Bytes(descriptor.begin() + 2, descriptor.end()) : Bytes(); }

/* A copy of descriptor bytes cut to n, or with bLength replaced. */
Bytes Truncated(const Bytes &bytes, size_t n);
Bytes WithLength(const Bytes &bytes, uint8_t bLength);

/* Little-endian reads of descriptor fields. */
inline uint16_t Word(const Bytes &b, size_t offset)
{
    return offset + 1 < b.size() ? (uint16_t)(b[offset] | b[offset + 1] << 8) : 0;
}

}  // namespace desc
}  // namespace usbsim
