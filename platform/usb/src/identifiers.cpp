/*
 * The identifiers the hub gives a device, formed from its descriptors as Windows
 * forms them: device and hardware ids from the vendor, product and revision, compatible
 * ids from the class codes (the device's, or the first interface's when the device
 * leaves them to its interfaces) and USB\COMPOSITE for a composite device, the instance
 * id from the serial number when it is a usable one, otherwise generated from the port.
 */
#include "hub_internal.h"

#include <algorithm>
#include <cstdio>

namespace usbsim {

namespace {

constexpr uint8_t kMiscellaneousClass = 0xEF;
constexpr uint8_t kCommonSubClass = 0x02;
constexpr uint8_t kIadProtocol = 0x01;

std::u16string Ascii(const char *s)
{
    std::u16string out;
    for (; *s; s++)
        out.push_back((char16_t)(unsigned char)*s);
    return out;
}

std::u16string Format(const char *format, unsigned a, unsigned b = 0, unsigned c = 0)
{
    char buf[96];
    snprintf(buf, sizeof buf, format, a, b, c);
    return Ascii(buf);
}

/* bDeviceClass, bDeviceSubClass, bDeviceProtocol, and the first interface's triple. */
struct ClassCodes {
    uint8_t cls = 0, sub = 0, proto = 0;
};

ClassCodes FirstInterfaceCodes(const Device &device)
{
    Bytes cfg = device.ConfigurationDescriptor(0);
    size_t total = std::min<size_t>(cfg.size(), desc::Word(cfg, 2));
    for (size_t pos = cfg.empty() ? 0 : cfg[0]; pos + 2 <= total;) {
        uint8_t length = cfg[pos];
        if (length < 2 || pos + length > total)
            break;
        if (cfg[pos + 1] == desc::kInterface && length >= 9)
            return ClassCodes{cfg[pos + 5], cfg[pos + 6], cfg[pos + 7]};
        pos += length;
    }
    return ClassCodes();
}

/* A serial number Windows accepts as an instance id: printable ASCII without commas. */
bool UsableSerial(const std::u16string &serial)
{
    if (serial.empty())
        return false;
    for (char16_t c : serial) {
        if (c < 0x20 || c > 0x7F || c == u',')
            return false;
    }
    return true;
}

}  // namespace

bool IsComposite(const Device &device)
{
    Bytes d = device.DeviceDescriptor();
    Bytes cfg = device.ConfigurationDescriptor(0);
    if (d.size() < 18 || cfg.size() < 9)
        return false;
    bool classInInterfaces = d[4] == 0 || (d[4] == kMiscellaneousClass && d[5] == kCommonSubClass && d[6] == kIadProtocol);
    return classInInterfaces && d[17] == 1 && cfg[4] > 1;
}

std::vector<std::u16string> DeviceIds(Port::State *port, BUS_QUERY_ID_TYPE type)
{
    auto it = port->idOverrides.find((int)type);
    if (it != port->idOverrides.end())
        return it->second;
    const Device &device = *port->device;
    Bytes d = device.DeviceDescriptor();
    d.resize(18, 0);
    unsigned vid = desc::Word(d, 8), pid = desc::Word(d, 10), rev = desc::Word(d, 12);
    switch (type) {
    case BusQueryDeviceID:
        return {Format("USB\\VID_%04X&PID_%04X", vid, pid)};
    case BusQueryHardwareIDs:
        return {Format("USB\\VID_%04X&PID_%04X&REV_%04X", vid, pid, rev), Format("USB\\VID_%04X&PID_%04X", vid, pid)};
    case BusQueryCompatibleIDs: {
        if (IsComposite(device)) {
            return {Format("USB\\DevClass_%02X&SubClass_%02X&Prot_%02X", d[4], d[5], d[6]),
                    Format("USB\\DevClass_%02X&SubClass_%02X", d[4], d[5]), Format("USB\\DevClass_%02X", d[4]),
                    u"USB\\COMPOSITE"};
        }
        ClassCodes codes{d[4], d[5], d[6]};
        if (codes.cls == 0)
            codes = FirstInterfaceCodes(device);
        return {Format("USB\\Class_%02X&SubClass_%02X&Prot_%02X", codes.cls, codes.sub, codes.proto),
                Format("USB\\Class_%02X&SubClass_%02X", codes.cls, codes.sub), Format("USB\\Class_%02X", codes.cls)};
    }
    case BusQueryInstanceID:
        return {port->instanceId};
    case BusQueryDeviceSerialNumber: {
        std::u16string serial = d[16] != 0 ? device.StringText(d[16]) : std::u16string();
        if (serial.empty())
            return {};
        return {serial};
    }
    default:
        return {};
    }
}

std::u16string GeneratedInstanceId(int port) { return Format("6&1A2B3C4D&0&%u", (unsigned)port); }

std::u16string InstanceIdFor(const Device &device, int port)
{
    Bytes d = device.DeviceDescriptor();
    if (d.size() >= 17 && d[16] != 0) {
        std::u16string serial = device.StringText(d[16]);
        if (UsableSerial(serial))
            return serial;
    }
    return GeneratedInstanceId(port);
}

std::u16string DeviceText(Port::State *port, DEVICE_TEXT_TYPE type)
{
    if (type == DeviceTextLocationInformation)
        return Format("Port_#%04u.Hub_#0001", (unsigned)port->number);
    Bytes d = port->device->DeviceDescriptor();
    std::u16string product = d.size() >= 16 && d[15] != 0 ? port->device->StringText(d[15]) : std::u16string();
    return product.empty() ? u"USB Device" : product;
}

}  // namespace usbsim
