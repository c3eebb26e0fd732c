/* The descriptor builder: byte layouts of the standard and CDC descriptors. */
#include <usbmodel/descriptors.h>

#include <algorithm>
#include <set>

namespace usbsim::desc {

namespace {

void PutWord(Bytes &b, uint16_t v)
{
    b.push_back((uint8_t)(v & 0xFF));
    b.push_back((uint8_t)(v >> 8));
}

Bytes WithHeader(uint8_t type, const Bytes &body)
{
    Bytes b;
    b.push_back((uint8_t)(2 + body.size()));
    b.push_back(type);
    Append(b, body);
    return b;
}

}  // namespace

Bytes Device(const DeviceFields &f)
{
    Bytes b{18, kDevice};
    PutWord(b, f.bcdUSB);
    b.push_back(f.deviceClass);
    b.push_back(f.deviceSubClass);
    b.push_back(f.deviceProtocol);
    b.push_back(f.maxPacketSize0);
    PutWord(b, f.vendorId);
    PutWord(b, f.productId);
    PutWord(b, f.bcdDevice);
    b.push_back(f.iManufacturer);
    b.push_back(f.iProduct);
    b.push_back(f.iSerialNumber);
    b.push_back(f.numConfigurations);
    return b;
}

Config::Config(uint8_t configurationValue, uint8_t attributes, uint8_t maxPower, uint8_t iConfiguration)
    : value_(configurationValue), attributes_(attributes), maxPower_(maxPower), iConfiguration_(iConfiguration)
{
}

Config &Config::Interface(uint8_t number, uint8_t alternate, uint8_t cls, uint8_t subClass, uint8_t protocol,
                          uint8_t iInterface)
{
    Item item;
    item.bytes = {9, kInterface, number, alternate, 0, cls, subClass, protocol, iInterface};
    item.isInterface = true;
    items_.push_back(item);
    return *this;
}

Config &Config::Endpoint(uint8_t address, uint8_t attributes, uint16_t maxPacketSize, uint8_t interval)
{
    Item item;
    item.bytes = {7, kEndpoint, address, attributes};
    PutWord(item.bytes, maxPacketSize);
    item.bytes.push_back(interval);
    item.isEndpoint = true;
    items_.push_back(item);
    return *this;
}

Config &Config::Iad(uint8_t firstInterface, uint8_t interfaceCount, uint8_t cls, uint8_t subClass, uint8_t protocol,
                    uint8_t iFunction)
{
    Item item;
    item.bytes = {8, kInterfaceAssociation, firstInterface, interfaceCount, cls, subClass, protocol, iFunction};
    items_.push_back(item);
    return *this;
}

Config &Config::ClassSpecific(uint8_t type, const Bytes &body)
{
    Item item;
    item.bytes = WithHeader(type, body);
    items_.push_back(item);
    return *this;
}

Config &Config::Raw(const Bytes &bytes)
{
    Item item;
    item.bytes = bytes;
    items_.push_back(item);
    return *this;
}

Config &Config::NumEndpoints(uint8_t count)
{
    for (auto it = items_.rbegin(); it != items_.rend(); ++it) {
        if (it->isInterface) {
            it->numEndpoints = count;
            break;
        }
    }
    return *this;
}

Config &Config::LengthOfLast(uint8_t bLength)
{
    if (!items_.empty())
        items_.back().length = bLength;
    return *this;
}

Config &Config::TotalLength(uint16_t wTotalLength)
{
    totalLength_ = wTotalLength;
    return *this;
}

Config &Config::NumInterfaces(uint8_t count)
{
    numInterfaces_ = count;
    return *this;
}

Bytes Config::Build() const
{
    std::set<uint8_t> numbers;
    Bytes body;
    for (size_t i = 0; i < items_.size(); i++) {
        Bytes bytes = items_[i].bytes;
        if (items_[i].isInterface) {
            numbers.insert(bytes[2]);
            int endpoints = 0;
            for (size_t j = i + 1; j < items_.size() && !items_[j].isInterface; j++)
                endpoints += items_[j].isEndpoint ? 1 : 0;
            bytes[4] = (uint8_t)(items_[i].numEndpoints >= 0 ? items_[i].numEndpoints : endpoints);
        }
        if (items_[i].length >= 0 && !bytes.empty())
            bytes[0] = (uint8_t)items_[i].length;
        Append(body, bytes);
    }
    Bytes b{9, kConfiguration};
    PutWord(b, (uint16_t)(totalLength_ >= 0 ? totalLength_ : 9 + body.size()));
    b.push_back((uint8_t)(numInterfaces_ >= 0 ? numInterfaces_ : numbers.size()));
    b.push_back(value_);
    b.push_back(iConfiguration_);
    b.push_back(attributes_);
    b.push_back(maxPower_);
    Append(b, body);
    return b;
}

Bytes String(const std::u16string &text)
{
    Bytes body;
    for (char16_t c : text)
        PutWord(body, (uint16_t)c);
    return WithHeader(kString, body);
}

Bytes Languages(const std::vector<uint16_t> &langIds)
{
    Bytes body;
    for (uint16_t id : langIds)
        PutWord(body, id);
    return WithHeader(kString, body);
}

Bytes CdcHeader(uint16_t bcdCDC)
{
    Bytes b{5, kCsInterface, 0x00};
    PutWord(b, bcdCDC);
    return b;
}

Bytes CdcCallManagement(uint8_t capabilities, uint8_t dataInterface)
{
    return {5, kCsInterface, 0x01, capabilities, dataInterface};
}

Bytes CdcAcm(uint8_t capabilities) { return {4, kCsInterface, 0x02, capabilities}; }

Bytes CdcUnion(uint8_t controlInterface, const std::vector<uint8_t> &subordinates)
{
    Bytes b{(uint8_t)(4 + subordinates.size()), kCsInterface, 0x06, controlInterface};
    Append(b, subordinates);
    return b;
}

Bytes CdcObex(uint16_t bcdVersion)
{
    Bytes b{5, kCsInterface, 0x15};
    PutWord(b, bcdVersion);
    return b;
}

Bytes CdcMdlm(const uint8_t (&guid)[16], uint16_t bcdVersion)
{
    Bytes b{21, kCsInterface, 0x12};
    PutWord(b, bcdVersion);
    Append(b, guid, 16);
    return b;
}

Bytes CdcMdlmDetail(uint8_t guidDescriptorType, const Bytes &detail)
{
    Bytes b{(uint8_t)(4 + detail.size()), kCsInterface, 0x13, guidDescriptorType};
    Append(b, detail);
    return b;
}

Bytes CdcEthernetNetworking(uint8_t iMacAddress, uint32_t statistics, uint16_t maxSegmentSize, uint16_t mcFilters,
                            uint8_t powerFilters)
{
    Bytes b{13, kCsInterface, 0x0F, iMacAddress};
    PutWord(b, (uint16_t)(statistics & 0xFFFF));
    PutWord(b, (uint16_t)(statistics >> 16));
    PutWord(b, maxSegmentSize);
    PutWord(b, mcFilters);
    b.push_back(powerFilters);
    return b;
}

Bytes McpcModeList(uint8_t type, uint8_t subtype, const Bytes &modes)
{
    Bytes b{(uint8_t)(kMcpcModeListHeader + modes.size()), type, subtype, 0x00};
    Append(b, modes);
    return b;
}

Bytes Truncated(const Bytes &bytes, size_t n) { return Bytes(bytes.begin(), bytes.begin() + (long)std::min(n, bytes.size())); }

Bytes WithLength(const Bytes &bytes, uint8_t bLength)
{
    Bytes b = bytes;
    if (!b.empty())
        b[0] = bLength;
    return b;
}

}  // namespace usbsim::desc
