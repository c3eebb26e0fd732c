/* Pieces of the bus tests' descriptor sets: CDC, MCPC and audio interfaces with their
 * class-specific descriptors, and the function record of an interface. */
#pragma once

#include "bus_fixture.h"

namespace bustest {

constexpr uint8_t kComm = 0x02, kAcm = 0x02, kWhcm = 0x08, kMcpc = 0x88, kData = 0x0A, kVendor = 0xFF;
constexpr uint8_t kAudio = 0x01, kAudioControl = 0x01, kAudioStreaming = 0x02;

inline Bytes Union(uint8_t control, const std::vector<uint8_t> &subordinates)
{
    return desc::Body(desc::CdcUnion(control, subordinates));
}
/* An MCPC list descriptor: its subtype, the byte before the entries, the mode entries. */
inline Bytes ModeList(uint8_t subtype, const std::vector<uint8_t> &entries)
{
    Bytes b{subtype, 0x00};
    desc::Append(b, entries);
    return b;
}
inline Bytes Link0(const std::vector<uint8_t> &entries) { return ModeList(0x11, entries); }
inline Bytes Link1(const std::vector<uint8_t> &entries) { return ModeList(0x12, entries); }
/* An audio-control header: subtype 1, bcdADC, wTotalLength, bInCollection, the numbers. */
inline Bytes AudioHeader(uint8_t collection, const std::vector<uint8_t> &interfaces)
{
    Bytes b{0x01, 0x00, 0x01, 0x20, 0x00, collection};
    desc::Append(b, interfaces);
    return b;
}
inline std::vector<uint8_t> Repeated(uint8_t value, size_t count) { return std::vector<uint8_t>(count, value); }

inline desc::Config &Vendor(desc::Config &c, uint8_t number)
{
    return c.Interface(number, 0, kVendor, 0, 0).Endpoint((uint8_t)(0x80 | (number + 1)), desc::kBulk, 64);
}
inline desc::Config &Data(desc::Config &c, uint8_t number, uint8_t alternate = 0)
{
    return c.Interface(number, alternate, kData, 0, 0)
        .Endpoint((uint8_t)(0x80 | (number + 1)), desc::kBulk, 64)
        .Endpoint((uint8_t)(number + 1), desc::kBulk, 64);
}
inline desc::Config &Acm(desc::Config &c, uint8_t number, const std::vector<uint8_t> &subordinates)
{
    return c.Interface(number, 0, kComm, kAcm, 0x01)
        .ClassSpecific(desc::kCsInterface, desc::Body(desc::CdcHeader()))
        .ClassSpecific(desc::kCsInterface, Union(number, subordinates))
        .Endpoint((uint8_t)(0x80 | (number + 1)), desc::kInterrupt, 16, 4);
}
inline desc::Config &Mcpc(desc::Config &c, uint8_t number, const std::vector<uint8_t> &subordinates, const Bytes &link0,
                   const Bytes &link1 = Bytes(), uint8_t cls = kComm)
{
    c.Interface(number, 0, cls, kMcpc, 0x01);
    if (!subordinates.empty())
        c.ClassSpecific(desc::kCsInterface, Union(number, subordinates));
    if (!link0.empty())
        c.ClassSpecific(desc::kCsInterface, link0);
    if (!link1.empty())
        c.ClassSpecific(desc::kCsInterface, link1);
    return c.Endpoint((uint8_t)(0x80 | (number + 1)), desc::kInterrupt, 16, 4);
}

/* A function's record by its first interface, among the functions. */
inline FunctionRecord *FunctionAt(BusExtension *bus, ULONG number, ULONG nth = 0)
{
    FunctionRecord *first = bus != nullptr && bus->FunctionList != nullptr ? bus->FunctionList->FirstChild : nullptr;
    for (FunctionRecord *f = first; f != nullptr; f = f->RingNext != first ? f->RingNext : nullptr) {
        if (f->Interface->InterfaceNumber == number && nth-- == 0)
            return f;
    }
    return nullptr;
}

}  // namespace bustest
