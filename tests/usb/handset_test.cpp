/* The default composite handset as a driver reads it through the hub: its device,
 * configuration and string descriptors, and functions a bus driver can group by Union. */
#include "usb_client.h"

using namespace usbtest;
using namespace usbsim;

namespace {

struct Block {
    uint8_t number, alternate, cls, subClass, protocol, iInterface;
    std::vector<Bytes> classSpecific;
    std::vector<Bytes> endpoints;
};

std::vector<Block> Blocks(const Bytes &cfg)
{
    std::vector<Block> out;
    for (size_t pos = cfg[0]; pos + 2 <= cfg.size(); pos += cfg[pos]) {
        Bytes d(cfg.begin() + (long)pos, cfg.begin() + (long)(pos + cfg[pos]));
        if (d[1] == desc::kInterface)
            out.push_back(Block{d[2], d[3], d[5], d[6], d[7], d[8], {}, {}});
        else if (d[1] == desc::kCsInterface)
            out.back().classSpecific.push_back(d);
        else if (d[1] == desc::kEndpoint)
            out.back().endpoints.push_back(d);
    }
    return out;
}

Bytes Endpoint(uint8_t address, uint8_t type, uint16_t mps, uint8_t interval)
{
    return {7, 5, address, type, (uint8_t)(mps & 0xFF), (uint8_t)(mps >> 8), interval};
}

}  // namespace

class HandsetTest : public UsbTest {
protected:
    Bytes Read(UsbClient *client, UCHAR type, UCHAR index, USHORT language = 0)
    {
        RequestPtr r = client->GetDescriptor(type, index, language, 1024);
        EXPECT_TRUE(r->Wait());
        return r->Data();
    }
};

TEST_F(HandsetTest, ItsDescriptorsDescribeTheModemObexAndDiagnosticFunctions)
{
    UsbClient *client = PlugAndAttach(MakeHandset());
    Bytes device = Read(client, USB_DEVICE_DESCRIPTOR_TYPE, 0);
    EXPECT_EQ(device, (Bytes{18, 1, 0x00, 0x02, 0, 0, 0, 64, 0x71, 0x4D, 0x01, 0x07, 0x00, 0x01, 1, 2, 3, 1}));
    Bytes cfg = Read(client, USB_CONFIGURATION_DESCRIPTOR_TYPE, 0);
    ASSERT_GE(cfg.size(), 9u);
    EXPECT_EQ(desc::Word(cfg, 2), cfg.size());
    EXPECT_EQ(cfg[4], 5) << "bNumInterfaces";
    EXPECT_EQ(cfg[5], 1) << "bConfigurationValue";
    EXPECT_EQ(cfg[7], 0xA0) << "bus powered with remote wakeup";
    const uint8_t guid[16] = {0xC2, 0x29, 0x9F, 0xCC, 0xD4, 0x89, 0x40, 0x66, 0x89, 0x2B, 0x10, 0xC3, 0x41, 0xDD, 0x98, 0xA9};
    Bytes mdlm{21, 0x24, 0x12, 0x00, 0x01};
    mdlm.insert(mdlm.end(), guid, guid + 16);
    const Bytes header{5, 0x24, 0x00, 0x10, 0x01};
    const Bytes mdlmDetail{6, 0x24, 0x13, 0x00, 0x00, 0x00};
    std::vector<Block> expected = {
        {0, 0, 0x02, 0x02, 0x01, 4, {header, {5, 0x24, 0x01, 0x01, 1}, {4, 0x24, 0x02, 0x07}, {5, 0x24, 0x06, 0, 1}},
         {Endpoint(0x81, 3, 16, 8)}},
        {1, 0, 0x0A, 0x00, 0x00, 0, {}, {Endpoint(0x82, 2, 512, 0), Endpoint(0x02, 2, 512, 0)}},
        {2, 0, 0x02, 0x0B, 0x00, 5, {header, {5, 0x24, 0x15, 0x00, 0x01}, {5, 0x24, 0x06, 2, 3}}, {}},
        {3, 0, 0x0A, 0x00, 0x00, 0, {}, {}},
        {3, 1, 0x0A, 0x00, 0x00, 0, {}, {Endpoint(0x83, 2, 512, 0), Endpoint(0x03, 2, 512, 0)}},
        {4, 0, 0x02, 0x0A, 0x00, 6, {header, mdlm, mdlmDetail},
         {Endpoint(0x84, 2, 512, 0), Endpoint(0x04, 2, 512, 0)}},
    };
    std::vector<Block> got = Blocks(cfg);
    ASSERT_EQ(got.size(), expected.size());
    for (size_t i = 0; i < expected.size(); i++) {
        SCOPED_TRACE("interface " + std::to_string(expected[i].number) + " setting " + std::to_string(expected[i].alternate));
        EXPECT_EQ(got[i].number, expected[i].number);
        EXPECT_EQ(got[i].alternate, expected[i].alternate);
        EXPECT_EQ(got[i].cls, expected[i].cls);
        EXPECT_EQ(got[i].subClass, expected[i].subClass);
        EXPECT_EQ(got[i].protocol, expected[i].protocol);
        EXPECT_EQ(got[i].iInterface, expected[i].iInterface);
        EXPECT_EQ(got[i].classSpecific, expected[i].classSpecific);
        EXPECT_EQ(got[i].endpoints, expected[i].endpoints);
    }
    struct StringCase {
        UCHAR index;
        std::u16string text;
    } strings[] = {{1, u"QM71 Mobile"}, {2, u"QM71 Handset"}, {3, u"0123456789"},
                   {4, u"QM71 Modem"},  {5, u"QM71 OBEX"},    {6, u"QM71 Diagnostic Serial"}};
    for (const StringCase &s : strings)
        EXPECT_EQ(Read(client, USB_STRING_DESCRIPTOR_TYPE, s.index, 0x0409), desc::String(s.text)) << (int)s.index;
}

TEST_F(HandsetTest, EveryUnionNamesItsOwnInterfaceAndExistingDataInterfaces)
{
    auto handset = MakeHandset();
    std::vector<Block> blocks = Blocks(handset->ConfigurationDescriptor(0));
    auto classOf = [&blocks](uint8_t number) {
        for (const Block &b : blocks) {
            if (b.number == number && b.alternate == 0)
                return (int)b.cls;
        }
        return -1;
    };
    int unions = 0;
    for (const Block &b : blocks) {
        for (const Bytes &cs : b.classSpecific) {
            if (cs[2] != 0x06)
                continue;
            unions++;
            EXPECT_EQ(cs[3], b.number) << "the Union's control interface";
            for (size_t i = 4; i < cs.size(); i++)
                EXPECT_EQ(classOf(cs[i]), 0x0A) << "subordinate " << (int)cs[i];
        }
    }
    EXPECT_EQ(unions, 2) << "the modem and the OBEX function";
}

TEST_F(HandsetTest, AFullSpeedHandsetHasFullSpeedPacketSizesAndIntervals)
{
    HandsetOptions options;
    options.speed = Speed::Full;
    HandsetSetup h = PlugConfiguredHandset(options);
    EXPECT_EQ(desc::Word(h.handset->DeviceDescriptor(), 2), 0x0110) << "bcdUSB 1.10";
    for (uint8_t ep : {h.handset->Modem().DataIn(), h.handset->Modem().DataOut(), h.handset->Diag().DataIn(),
                       h.handset->Diag().DataOut()}) {
        ASSERT_NE(h.selection.Pipe(ep), nullptr);
        EXPECT_EQ(h.selection.Pipe(ep)->maxPacket, 64) << (int)ep;
    }
    const PipeInfo *notify = h.selection.Pipe(h.handset->Modem().NotifyEndpoint());
    EXPECT_EQ(notify->maxPacket, 16);
    EXPECT_EQ(notify->interval, 16) << "16 ms in frames";
}
