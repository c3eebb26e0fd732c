/* The descriptor builder's byte layouts, its malformed forms, and the tolerant endpoint
 * parser the device model uses on them (pure logic). */
#include <gtest/gtest.h>

#include <usbmodel/device.h>

using namespace usbsim;

TEST(DescriptorBuilder, ComputesTotalLengthInterfaceAndEndpointCounts)
{
    Bytes cfg = desc::Config(3, desc::kBusPowered | desc::kRemoteWakeup, 100)
                    .Iad(0, 2, 2, 2, 1)
                    .Interface(0, 0, 2, 2, 1)
                    .ClassSpecific(desc::kCsInterface, {0x00, 0x10, 0x01})
                    .Endpoint(0x81, desc::kInterrupt, 8, 10)
                    .Interface(1, 0, 0x0A, 0, 0)
                    .Interface(1, 1, 0x0A, 0, 0)
                    .Endpoint(0x82, desc::kBulk, 64)
                    .Endpoint(0x02, desc::kBulk, 64)
                    .Build();
    Bytes expected{9, 2, 0, 0, 2, 3, 0, 0xA0, 100,
                   8, 0x0B, 0, 2, 2, 2, 1, 0,
                   9, 4, 0, 0, 1, 2, 2, 1, 0,
                   5, 0x24, 0x00, 0x10, 0x01,
                   7, 5, 0x81, 3, 8, 0, 10,
                   9, 4, 1, 0, 0, 0x0A, 0, 0, 0,
                   9, 4, 1, 1, 2, 0x0A, 0, 0, 0,
                   7, 5, 0x82, 2, 64, 0, 0,
                   7, 5, 0x02, 2, 64, 0, 0};
    expected[2] = (uint8_t)expected.size();
    EXPECT_EQ(cfg, expected);
}

TEST(DescriptorBuilder, BuildsTheMalformedForms)
{
    auto base = [] { return desc::Config().Interface(0, 0, 0xFF, 0, 0).Endpoint(0x81, desc::kBulk, 64); };
    struct Case {
        const char *what;
        Bytes bytes;
        size_t offset;      // where to look
        Bytes expected;     // the bytes there
        uint16_t total;     // wTotalLength written
    } cases[] = {
        {"bLength 0", base().LengthOfLast(0).Build(), 18, {0, 5, 0x81}, 25},
        {"a short endpoint", base().LengthOfLast(6).Build(), 18, {6, 5, 0x81}, 25},
        {"an overlong endpoint", base().LengthOfLast(20).Build(), 18, {20, 5, 0x81}, 25},
        {"running past wTotalLength", base().TotalLength(20).Build(), 18, {7, 5, 0x81}, 20},
        {"a wrong endpoint count", base().NumEndpoints(3).Build(), 9, {9, 4, 0, 0, 3}, 25},
        {"a wrong interface count", base().NumInterfaces(4).Build(), 0, {9, 2, 25, 0, 4}, 25},
        {"raw bytes as they are", base().Raw({3, 0x24}).Build(), 25, {3, 0x24}, 27},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_GE(c.bytes.size(), c.offset + c.expected.size());
        EXPECT_EQ(Bytes(c.bytes.begin() + (long)c.offset, c.bytes.begin() + (long)(c.offset + c.expected.size())), c.expected);
        EXPECT_EQ(desc::Word(c.bytes, 2), c.total);
    }
    EXPECT_EQ(desc::Truncated(desc::CdcUnion(0, {1, 2}), 3), (Bytes{6, 0x24, 0x06}));
    EXPECT_EQ(desc::WithLength(desc::CdcAcm(2), 9), (Bytes{9, 0x24, 0x02, 2}));
}

TEST(DescriptorBuilder, CdcFunctionalDescriptorsAndStrings)
{
    const uint8_t guid[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    struct Case {
        const char *what;
        Bytes got, expected;
    } cases[] = {
        {"Header", desc::CdcHeader(0x0099), {5, 0x24, 0x00, 0x99, 0x00}},
        {"Call Management", desc::CdcCallManagement(3, 1), {5, 0x24, 0x01, 3, 1}},
        {"ACM", desc::CdcAcm(0x06), {4, 0x24, 0x02, 0x06}},
        {"Union of none", desc::CdcUnion(4, {}), {4, 0x24, 0x06, 4}},
        {"OBEX", desc::CdcObex(), {5, 0x24, 0x15, 0x00, 0x01}},
        {"MDLM", desc::CdcMdlm(guid), {21, 0x24, 0x12, 0x00, 0x01, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}},
        {"MDLM detail", desc::CdcMdlmDetail(0x44, {1, 2}), {6, 0x24, 0x13, 0x44, 1, 2}},
        {"a string", desc::String(u"Ab"), {6, 3, 'A', 0, 'b', 0}},
        {"an empty string", desc::String(u""), {2, 3}},
        {"the language list", desc::Languages({0x0409, 0x0411}), {6, 3, 0x09, 0x04, 0x11, 0x04}},
    };
    for (const Case &c : cases)
        EXPECT_EQ(c.got, c.expected) << c.what;
}

TEST(DescriptorBuilder, TheEndpointParserStopsWhereTheBytesStopMakingSense)
{
    auto base = [] {
        return desc::Config().Interface(0, 0, 0xFF, 0, 0).Endpoint(0x81, desc::kBulk, 64).Endpoint(0x02, desc::kBulk, 64);
    };
    struct Case {
        const char *what;
        Bytes cfg;
        std::vector<uint8_t> endpoints;
    } cases[] = {
        {"well formed", base().Build(), {0x81, 0x02}},
        {"bLength 0 ends the walk", base().LengthOfLast(0).Build(), {0x81}},
        {"a descriptor past wTotalLength is not read", base().TotalLength(30).Build(), {0x81}},
        {"a 6-byte endpoint is skipped", desc::Config().Interface(0, 0, 0xFF, 0, 0).Endpoint(0x81, 2, 64).LengthOfLast(6).Raw({7, 5, 0x03, 2, 64, 0, 0}).Build(),
         {}},
        {"an endpoint before any interface is ignored",
         desc::Config().Endpoint(0x85, desc::kBulk, 64).Interface(0, 0, 0xFF, 0, 0).Endpoint(0x86, desc::kBulk, 64).Build(), {0x86}},
        {"a copy cut after the first endpoint", desc::Truncated(base().Build(), 25), {0x81}},
        {"a copy cut inside it", desc::Truncated(base().Build(), 20), {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> got;
        for (const EndpointInfo &e : ParseEndpoints(c.cfg))
            got.push_back(e.address);
        EXPECT_EQ(got, c.endpoints);
    }
}
