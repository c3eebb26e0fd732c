/* The normaliser and its growing copy, as pure logic: what the copy holds in the corners the
 * device fixtures do not reach, and the refusals that keep its 8- and 16-bit counts true. */
#include <framework/framework.h>
#include <usbmodel/descriptors.h>

#include "model_test.h"

#include <memory>

namespace {

using usbsim::Bytes;
namespace desc = usbsim::desc;

/* An extension with only what the normaliser reads. */
struct FakeDevice {
    DriverGlobals globals{};
    FdoExtension fdo{};
    FakeDevice(ULONG osVersion, ULONG minimumInterval)
    {
        globals.OsVersionCode = osVersion;
        fdo.Globals = &globals;
        fdo.MinimumIntPipeInterval = minimumInterval;
    }
};

Bytes Filler(uint8_t number)
{
    return {9, 4, number, 0, 0, FILLER_INTERFACE_CLASS, FILLER_INTERFACE_SUBCLASS, FILLER_INTERFACE_PROTOCOL, 0};
}
const Bytes kFillerEndpoint = {7, 5, FILLER_ENDPOINT_ADDRESS, 2, FILLER_ENDPOINT_PACKET_SIZE, 0, 0};

/* A header of bLength 9 and the given counts, then body. */
Bytes Configuration(uint8_t interfaces, const Bytes &body)
{
    Bytes b = {9, 2, 0, 0, interfaces, 1, 0, 0x80, 50};
    b.insert(b.end(), body.begin(), body.end());
    b[2] = (uint8_t)b.size();
    b[3] = (uint8_t)(b.size() >> 8);
    return b;
}

Bytes Cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes &p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

struct NormalizeCase {
    const char *name;
    Bytes raw;
    ULONG osVersion;
    bool fakeMissingInterfaces;
    NTSTATUS status;
    Bytes normalised;
};

class DescriptorNormalizeTest : public qm71test::ModelTest {
protected:
    NTSTATUS Normalize(const Bytes &raw, ULONG osVersion, bool fake, Bytes *out)
    {
        FakeDevice device(osVersion, 0);
        /* The raw set in pool of exactly its size, so a read past it is caught. */
        auto *copy = static_cast<PUSB_CONFIGURATION_DESCRIPTOR>(ExAllocatePoolWithTag(NonPagedPool, raw.size(), 'tseT'));
        memcpy(copy, raw.data(), raw.size());
        PUSB_CONFIGURATION_DESCRIPTOR normalised = nullptr;
        NTSTATUS status = ORVAUSB_NormalizeConfigurationDescriptor(&normalised, &device.fdo, copy, fake ? TRUE : FALSE);
        ExFreePool(copy);
        if (normalised != nullptr) {
            auto *bytes = reinterpret_cast<uint8_t *>(normalised);
            *out = Bytes(bytes, bytes + normalised->wTotalLength);
            ExFreePool(normalised);
        }
        return status;
    }
};

TEST_F(DescriptorNormalizeTest, CornersOfTheCopy)
{
    const Bytes interface0 = {9, 4, 0, 0, 0, 0xFF, 0, 0, 0};
    const Bytes interface2 = {9, 4, 2, 0, 1, 0xFF, 0, 0, 0};
    const Bytes interrupt1 = {7, 5, 0x81, 3, 8, 0, 1};
    Bytes extraHeader = {12, 2, 0, 0, 1, 1, 0, 0x80, 50, 0xAA, 0xBB, 0xCC};
    extraHeader.insert(extraHeader.end(), interface0.begin(), interface0.end());
    extraHeader[2] = (uint8_t)extraHeader.size();
    const NormalizeCase cases[] = {
        {"a longer header keeps 9 bytes", extraHeader, 12, false, STATUS_SUCCESS, Configuration(1, interface0)},
        {"the filler endpoint comes before filler interfaces", Configuration(2, Cat({interface0, interface2, interrupt1})),
         1, true, STATUS_SUCCESS,
         Configuration(3, Cat({{9, 4, 0, 0, 1, 0xFF, 0, 0, 0}, kFillerEndpoint, Filler(1), interface2,
                               {7, 5, 0x81, 3, 8, 0, 2}}))},
        {"a short interface descriptor is copied as it is", Configuration(1, Cat({{5, 4, 0, 0, 0}, interface0})), 1,
         false, STATUS_SUCCESS, Configuration(1, Cat({{5, 4, 0, 0, 0}, {9, 4, 0, 0, 1, 0xFF, 0, 0, 0}, kFillerEndpoint}))},
        {"a short endpoint descriptor is copied as it is", Configuration(1, Cat({interface2, {6, 5, 0x81, 3, 8, 0}})),
         1, false, STATUS_SUCCESS, Configuration(1, Cat({interface2, {6, 5, 0x81, 3, 8, 0}}))},
        {"a trailing byte", Configuration(1, Cat({interface0, {2}})), 12, false, STATUS_INVALID_PARAMETER, {}},
        {"fillers up to 255 interfaces", Configuration(2, Cat({interface0, {9, 4, 254, 0, 0, 0xFF, 0, 0, 0}})), 12,
         true, STATUS_SUCCESS, {}},
        {"fillers past 255 interfaces", Configuration(2, Cat({interface0, {9, 4, 255, 0, 0, 0xFF, 0, 0, 0}})), 12,
         true, STATUS_INVALID_PARAMETER, {}},
    };
    for (const NormalizeCase &c : cases) {
        SCOPED_TRACE(c.name);
        Bytes out;
        EXPECT_EQ(Normalize(c.raw, c.osVersion, c.fakeMissingInterfaces, &out), c.status);
        if (c.status == STATUS_SUCCESS && !c.normalised.empty()) {
            EXPECT_EQ(out, c.normalised);
        }
        if (c.status == STATUS_SUCCESS && out.size() > 4) {
            EXPECT_EQ(out[0], 9);
        }
    }
    Bytes out;
    ASSERT_EQ(Normalize(cases[5].raw, 12, true, &out), STATUS_SUCCESS);
    EXPECT_EQ(out[4], 255);
    EXPECT_EQ(out.size(), cases[5].raw.size() + 253u * 9);
}

/* On the legacy system every interface without endpoints gains 7 bytes: a set that fits in 16
 * bits raw may not fit normalised, and is refused rather than given a wrapped length. */
TEST_F(DescriptorNormalizeTest, ACopyThatWouldOutgrowItsLengthIsRefused)
{
    Bytes body;
    for (int i = 0; i < 7000; i++) {
        Bytes d = {9, 4, 0, (uint8_t)i, 0, 0xFF, 0, 0, 0};
        body.insert(body.end(), d.begin(), d.end());
    }
    const Bytes raw = Configuration(1, body);
    ASSERT_LE(raw.size(), 0xFFFFu);
    Bytes out;
    EXPECT_EQ(Normalize(raw, 12, false, &out), STATUS_SUCCESS);
    EXPECT_EQ(out, raw);
    out.clear();
    EXPECT_EQ(Normalize(raw, 1, false, &out), STATUS_INVALID_PARAMETER);
    EXPECT_TRUE(out.empty());
}

/* The copy grows in steps of 64 bytes in the pool of the second tag; a failed step frees it. */
TEST_F(DescriptorNormalizeTest, TheGrowingCopy)
{
    FakeDevice device(12, 0);
    auto start = [] {
        auto *b = static_cast<PUSB_CONFIGURATION_DESCRIPTOR>(ExAllocatePoolWithTag(NonPagedPool, 9, FRAMEWORK_STRING_TAG));
        const uint8_t header[9] = {9, 2, 9, 0, 0, 1, 0, 0x80, 50};
        memcpy(b, header, 9);
        return b;
    };
    const Bytes interface0 = {9, 4, 0, 0, 0, 0xFF, 0, 0, 0};

    PUSB_CONFIGURATION_DESCRIPTOR buffer = start();
    ULONG length = 9;
    EXPECT_EQ(ORVAUSB_AppendDescriptor(&buffer, &length, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(length, 9u);
    for (int i = 0; i < 8; i++)
        ASSERT_EQ(ORVAUSB_AppendDescriptor(&buffer, &length, interface0.data()), STATUS_SUCCESS);
    EXPECT_EQ(length, 81u);
    EXPECT_EQ(buffer->wTotalLength, 128u);
    EXPECT_EQ(ntm::PoolBytesInUse(FRAMEWORK_STRING_TAG), 128u);
    auto *bytes = reinterpret_cast<uint8_t *>(buffer);
    EXPECT_EQ(Bytes(bytes + 72, bytes + 81), interface0);

    ntm::FailPoolAllocation(1, FRAMEWORK_STRING_TAG);
    for (int i = 0; i < 6 && buffer != nullptr; i++) {
        NTSTATUS status = ORVAUSB_AppendDescriptor(&buffer, &length, interface0.data());
        EXPECT_EQ(status, buffer != nullptr ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES);
    }
    ntm::ClearPoolFailures();
    EXPECT_EQ(buffer, nullptr);
    EXPECT_EQ(ntm::PoolBlocksInUse(FRAMEWORK_STRING_TAG), 0u);

    /* Past 65535 bytes nothing can stand for the length: refused, and freed. */
    buffer = start();
    length = 9;
    const Bytes big(255, 0x24);
    Bytes maximal = big;
    maximal[0] = 255;
    NTSTATUS status = STATUS_SUCCESS;
    while (status == STATUS_SUCCESS && length <= 0xFFFF)
        status = ORVAUSB_AppendDescriptor(&buffer, &length, maximal.data());
    EXPECT_EQ(status, STATUS_INVALID_PARAMETER);
    EXPECT_EQ(buffer, nullptr);
    EXPECT_LE(length, 0xFFFFu);
    EXPECT_EQ(ntm::PoolBlocksInUse(FRAMEWORK_STRING_TAG), 0u);
}

}  // namespace
