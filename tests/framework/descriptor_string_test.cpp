/* String descriptors are read in the first language of the device's list (language 0 when it has
 * no usable list), and only a well-formed answer is handed out. */
#include "config_fixture.h"

namespace cfgtest {
namespace {

constexpr UCHAR kIndex = 2;

struct StringCase {
    const char *name;
    std::function<void(usbsim::Device &)> setUp;
    NTSTATUS status;
    std::u16string text;                 /* of a string handed out */
    std::vector<USHORT> languages;       /* the language ids of the requests: string 0, then the string */
};

std::u16string TextOf(const USB_STRING_DESCRIPTOR *s)
{
    std::u16string text;
    auto *bytes = reinterpret_cast<const uint8_t *>(s);
    for (size_t i = 2; i + 1 < s->bLength; i += 2)
        text.push_back((char16_t)(bytes[i] | bytes[i + 1] << 8));
    return text;
}

class StringDescriptorTest : public ConfigTest {
protected:
    void SetUp() override
    {
        ConfigTest::SetUp();
        start_ = [](PDEVICE_OBJECT) { return STATUS_SUCCESS; };
    }
};

TEST_F(StringDescriptorTest, TheLanguageListDecidesTheLanguageAndMalformedStringsAreRefused)
{
    const std::u16string longest(126, u'x');
    const StringCase cases[] = {
        {"the first language of the list",
         [](usbsim::Device &d) {
             d.SetLanguages({0x0407, 0x0409});
             d.SetString(kIndex, u"Zwei", 0x0407);
             d.SetString(kIndex, u"Two", 0x0409);
         },
         STATUS_SUCCESS, u"Zwei", {0, 0x0407}},
        {"no language list",
         [](usbsim::Device &d) {
             d.ClearLanguages();
             d.SetString(kIndex, u"Two", 0);
         },
         STATUS_SUCCESS, u"Two", {0, 0}},
        {"an empty language list",
         [](usbsim::Device &d) {
             d.SetLanguages({});
             d.SetString(kIndex, u"Two", 0);
         },
         STATUS_SUCCESS, u"Two", {0, 0}},
        {"a language list of odd length",
         [](usbsim::Device &d) {
             d.SetRawLanguages({5, 3, 0x09, 0x04, 0x07});
             d.SetString(kIndex, u"Two", 0);
         },
         STATUS_SUCCESS, u"Two", {0, 0}},
        {"a language list of the wrong type",
         [](usbsim::Device &d) {
             d.SetRawLanguages({4, 2, 0x09, 0x04});
             d.SetString(kIndex, u"Two", 0);
         },
         STATUS_SUCCESS, u"Two", {0, 0}},
        {"a language list longer than the answer",
         [](usbsim::Device &d) {
             d.SetRawLanguages({6, 3, 0x09, 0x04});
             d.SetString(kIndex, u"Two", 0);
         },
         STATUS_SUCCESS, u"Two", {0, 0}},
        {"the longest string", [&](usbsim::Device &d) { d.SetString(kIndex, longest, 0x0409); }, STATUS_SUCCESS,
         longest, {0, 0x0409}},
        {"a string of odd length", [](usbsim::Device &d) { d.SetRawString(kIndex, 0x0409, {5, 3, 'a', 0, 'b'}); },
         STATUS_UNSUCCESSFUL, u"", {0, 0x0409}},
        {"a string longer than the answer", [](usbsim::Device &d) { d.SetRawString(kIndex, 0x0409, {8, 3, 'a', 0}); },
         STATUS_UNSUCCESSFUL, u"", {0, 0x0409}},
        {"a string shorter than the answer", [](usbsim::Device &d) { d.SetRawString(kIndex, 0x0409, {2, 3, 'a', 0}); },
         STATUS_UNSUCCESSFUL, u"", {0, 0x0409}},
        {"a string of the wrong type", [](usbsim::Device &d) { d.SetRawString(kIndex, 0x0409, {4, 2, 'a', 0}); },
         STATUS_UNSUCCESSFUL, u"", {0, 0x0409}},
        {"an answer of one byte", [](usbsim::Device &d) { d.SetRawString(kIndex, 0x0409, {1}); }, STATUS_UNSUCCESSFUL,
         u"", {0, 0x0409}},
        {"an empty answer", [](usbsim::Device &d) { d.SetRawString(kIndex, 0x0409, {}); }, STATUS_UNSUCCESSFUL, u"",
         {0, 0x0409}},
        {"no such string", [](usbsim::Device &) {}, STATUS_UNSUCCESSFUL, u"", {0, 0x0409}},
    };
    for (const StringCase &c : cases) {
        SCOPED_TRACE(c.name);
        auto device = MakeDevice({desc::Config(1).Build()});
        c.setUp(*device);
        ASSERT_NE(Plug(device), nullptr);
        usbsim::ClearLog();
        NTSTATUS status = STATUS_PENDING;
        PUSB_STRING_DESCRIPTOR string = nullptr;
        AtPassive([&] {
            string = ORVAUSB_GetStringDescriptor(&status, device_, kIndex);
            return status;
        });
        EXPECT_EQ(status, c.status);
        if (c.status == STATUS_SUCCESS) {
            ASSERT_NE(string, nullptr);
            EXPECT_EQ(ntm::Narrow(TextOf(string)), ntm::Narrow(c.text));
            ExFreePool(string);
        } else {
            EXPECT_EQ(string, nullptr);
        }
        std::vector<USHORT> languages;
        for (const usbsim::LogEntry &e : Urbs(URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE)) {
            EXPECT_EQ(e.setup.wValue >> 8, USB_STRING_DESCRIPTOR_TYPE);
            EXPECT_EQ(e.setup.wLength, STRING_DESCRIPTOR_BUFFER_SIZE);
            languages.push_back(e.setup.wIndex);
        }
        EXPECT_EQ(languages, c.languages);
        Unplug();
    }
}

TEST_F(StringDescriptorTest, AReadWithoutBufferIsRefusedAndAFailedAllocationGivesNoString)
{
    auto device = MakeDevice({desc::Config(1).Build()});
    device->SetString(kIndex, u"Two", 0x0409);
    ASSERT_NE(Plug(device), nullptr);
    usbsim::ClearLog();
    NTSTATUS status = STATUS_PENDING;
    ULONG transferred = 7;
    EXPECT_EQ(AtPassive([&] { return ORVAUSB_GetDescriptor(device_, kIndex, 0x0409, nullptr, &transferred); }),
              STATUS_INVALID_PARAMETER);
    ntm::FailPoolAllocation(1, FRAMEWORK_POOL_TAG);
    EXPECT_EQ(AtPassive([&] { return ORVAUSB_GetStringDescriptor(&status, device_, kIndex) == nullptr ? status : 0; }),
              STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_TRUE(Urbs(URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE).empty());
    /* Without a status place the string is still read. */
    PUSB_STRING_DESCRIPTOR string = nullptr;
    AtPassive([&] {
        string = ORVAUSB_GetStringDescriptor(nullptr, device_, kIndex);
        return STATUS_SUCCESS;
    });
    ASSERT_NE(string, nullptr);
    EXPECT_EQ(ntm::Narrow(TextOf(string)), "Two");
    ExFreePool(string);
}

}  // namespace
}  // namespace cfgtest
