/* The search routines over a configuration descriptor, as pure logic: what each finds from a
 * position, where each stops, and that no walk leaves wTotalLength or trusts a bLength that runs
 * past it. */
#include <framework/framework.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

/* A communication interface with functional descriptors, then a data interface (offsets). */
const Bytes kCdc = {
    9, 2, 70, 0, 2, 1, 0, 0x80, 50,   /*  0 configuration */
    9, 4, 0, 0, 1, 2, 2, 1, 0,        /*  9 interface 0 */
    5, 0x24, 0x00, 0x10, 0x01,        /* 18 header */
    5, 0x24, 0x01, 0x00, 0x01,        /* 23 call management */
    5, 0x24, 0x06, 0x00, 0x01,        /* 28 union */
    2, 0x24,                          /* 33 two bytes: no subtype */
    7, 5, 0x81, 3, 16, 0, 16,         /* 35 interrupt IN */
    9, 4, 1, 0, 2, 0x0A, 0, 0, 0,     /* 42 interface 1 */
    5, 0x24, 0x07, 0x00, 0x00,        /* 51 after interface 1 */
    7, 5, 0x82, 2, 64, 0, 0,          /* 56 bulk IN */
    7, 5, 0x02, 2, 64, 0, 0,          /* 63 bulk OUT */
};

Bytes WithByte(Bytes b, size_t at, uint8_t value)
{
    b[at] = value;
    return b;
}

enum class Routine { Next, Interface, Class };

constexpr long kStart = -1;   /* position: none */
constexpr long kBefore = -2;  /* position: one byte before the buffer */
constexpr long kPast = -3;    /* position: four bytes after wTotalLength */
constexpr long kNone = -1;    /* found: nothing */

struct SearchCase {
    const char *name;
    Bytes buffer;
    Routine routine;
    long position;
    LONG first;    /* type, or interface number */
    LONG second;   /* subtype, or alternate setting (Next: unused) */
    long found;    /* offset of the result */
};

long Search(const SearchCase &c)
{
    /* The buffer sits inside a larger block, so that positions around it stay addressable. */
    std::vector<uint8_t> block(c.buffer.size() + 16, 0xCC);
    std::copy(c.buffer.begin(), c.buffer.end(), block.begin() + 8);
    uint8_t *start = block.data() + 8;
    auto *configuration = reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(start);
    uint8_t *position = c.position == kStart    ? nullptr
                        : c.position == kBefore ? start - 1
                        : c.position == kPast   ? start + configuration->wTotalLength + 4
                                                : start + c.position;
    PVOID result = nullptr;
    switch (c.routine) {
    case Routine::Next:
        result = ORVAUSB_NextDescriptor(configuration, position, c.first);
        break;
    case Routine::Interface:
        result = ORVAUSB_FindInterfaceDescriptor(configuration, position, c.first, c.second);
        break;
    case Routine::Class:
        result = ORVAUSB_FindClassDescriptor(configuration, position, c.first, c.second);
        break;
    }
    return result == nullptr ? kNone : (long)(static_cast<uint8_t *>(result) - start);
}

TEST(DescriptorSearchTest, EachSearchFindsTheNextMatchAndStaysWithinTheSet)
{
    const LONG any = DESCRIPTOR_MATCH_ANY;
    /* An endpoint whose bLength claims more than the set holds. */
    const Bytes overlong = {9, 2, 25, 0, 1, 1, 0, 0x80, 50, 9, 4, 0, 0, 1, 0xFF, 0, 0, 0, 20, 5, 0x81, 2, 64, 0, 0};
    const Bytes zeroLength = {9, 2, 25, 0, 1, 1, 0, 0x80, 50, 9, 4, 0, 0, 1, 0xFF, 0, 0, 0, 0, 5, 0x81, 2, 64, 0, 0};
    const Bytes shortInterface = {9, 2, 32, 0, 2, 1, 0, 0x80, 50, 9, 4, 0, 0, 0, 0xFF, 0, 0, 0,
                                  5, 4, 1, 0, 0, 9, 4, 1, 0, 0, 0xFF, 0, 0, 0};
    const SearchCase cases[] = {
        {"the first descriptor after the header", kCdc, Routine::Next, kStart, any, 0, 9},
        {"the first endpoint", kCdc, Routine::Next, kStart, USB_ENDPOINT_DESCRIPTOR_TYPE, 0, 35},
        {"the next interface after an endpoint", kCdc, Routine::Next, 35, USB_INTERFACE_DESCRIPTOR_TYPE, 0, 42},
        {"nothing after the last descriptor", kCdc, Routine::Next, 63, any, 0, kNone},
        {"a position before the set", kCdc, Routine::Next, kBefore, any, 0, kNone},
        {"a position at the end", kCdc, Routine::Next, 70, any, 0, kNone},
        {"a position past the end", kCdc, Routine::Next, kPast, any, 0, kNone},
        {"a header of 8 bytes", WithByte(kCdc, 0, 8), Routine::Next, kStart, any, 0, kNone},
        {"not a configuration", WithByte(kCdc, 1, 4), Routine::Next, kStart, any, 0, kNone},
        {"a descriptor running past the end", overlong, Routine::Next, kStart, USB_ENDPOINT_DESCRIPTOR_TYPE, 0, kNone},
        {"the interface before it", overlong, Routine::Next, kStart, any, 0, 9},
        {"a descriptor of length 0", zeroLength, Routine::Next, 9, any, 0, kNone},
        {"nothing beyond wTotalLength", WithByte(kCdc, 2, 42), Routine::Interface, kStart, 1, any, kNone},
        {"interface 1", kCdc, Routine::Interface, kStart, 1, any, 42},
        {"the first setting 0", kCdc, Routine::Interface, kStart, any, 0, 9},
        {"the next setting 0", kCdc, Routine::Interface, 9, any, 0, 42},
        {"no such setting", kCdc, Routine::Interface, kStart, 0, 1, kNone},
        {"a short interface descriptor ends the search", shortInterface, Routine::Interface, kStart, 1, any, kNone},
        {"a functional descriptor by subtype", kCdc, Routine::Class, 9, 0x24, 0x06, 28},
        {"the first functional descriptor", kCdc, Routine::Class, 9, 0x24, any, 18},
        {"only the type's low 8 bits count", kCdc, Routine::Class, 9, 0x124, 0x06, 28},
        {"any type by subtype", kCdc, Routine::Class, 9, any, 0x06, 28},
        {"the search ends at the next interface", kCdc, Routine::Class, 9, 0x24, 0x07, kNone},
        {"the next interface's own", kCdc, Routine::Class, 42, 0x24, 0x07, 51},
        {"a two-byte descriptor has a type", kCdc, Routine::Class, 28, 0x24, any, 33},
        {"a two-byte descriptor has no subtype", kCdc, Routine::Class, 28, 0x24, 0x07, kNone},
    };
    for (const SearchCase &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Search(c), c.found);
    }
}

}  // namespace
