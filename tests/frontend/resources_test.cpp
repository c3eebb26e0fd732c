/* The program's resources as windres compiled them: the manifest (administrator level, the
 * common-controls 6.0 assembly), the version block read with the version routines, the icon and
 * the terms of use, all in Japanese (1041). */
#include "frontend_fixture.h"

#include <winver.h>

using namespace frontendtest;

namespace {

// Runs no start-up at all: each test takes the program's resource list from w32::ProgramResources
// and checks entries in it directly. Find looks entries up by numeric type and name, and
// VersionText reads one string out of a version block. The tests assert the pointer an entry
// lookup returns before they read its language or bytes, so a missing resource fails that test
// instead of crashing it.
const w32::Resource *Find(const std::vector<w32::Resource> &resources, WORD type, WORD name)
{
    return w32::FindResourceEntry(resources, {type, ""}, {name, ""});
}

/* A text value of the version block's Japanese string table, read with VerQueryValueW. */
std::u16string VersionText(const std::vector<uint8_t> &block, const std::u16string &name)
{
    // The key is the language and code page in hex: 0411 is 1041, Japanese, and 04b0 is 1200,
    // UTF-16. A block compiled for another pair yields "(none)".
    std::u16string path = u"\\StringFileInfo\\041104b0\\" + name;
    std::vector<WCHAR> wide(path.begin(), path.end());
    wide.push_back(0);
    LPVOID value = nullptr;
    UINT length = 0;
    // The length is in characters and counts the closing null, which the return below drops. A
    // length of 0 has to be caught here, as length - 1 would wrap round to a huge unsigned value.
    if (!VerQueryValueW(block.data(), wide.data(), &value, &length) || length == 0)
        return u"(none)";
    const WCHAR *text = static_cast<const WCHAR *>(value);
    return std::u16string(text, text + length - 1);
}

TEST_F(FrontEndTest, TheManifestAsksForTheAdministratorAndCommonControls6)
{
    std::vector<w32::Resource> resources = w32::ProgramResources(kProgram);
    // 24 is RT_MANIFEST, and 1 is the name under which Windows looks for an executable's own
    // manifest.
    const w32::Resource *manifest = Find(resources, 24, 1);
    ASSERT_NE(manifest, nullptr);
    EXPECT_EQ(manifest->language, 1041);
    std::string xml(manifest->data.begin(), manifest->data.end());
    for (const char *part : {"level=\"requireAdministrator\" uiAccess=\"false\"", "name=\"PB07VN USB Driver\"",
                             "name=\"Microsoft.Windows.Common-Controls\" version=\"6.0.0.0\"",
                             "processorArchitecture=\"x86\" publicKeyToken=\"6595b64144ccf1df\""})
        EXPECT_NE(xml.find(part), std::string::npos) << part;
}

TEST_F(FrontEndTest, TheVersionBlock)
{
    std::vector<w32::Resource> resources = w32::ProgramResources(kProgram);
    const w32::Resource *version = Find(resources, 16, 1);
    ASSERT_NE(version, nullptr);
    EXPECT_EQ(version->language, 1041);
    VS_FIXEDFILEINFO *fixed = nullptr;
    UINT length = 0;
    // A lone backslash asks for the block's root, the fixed binary part, rather than for a string.
    WCHAR root[] = {'\\', 0};
    ASSERT_TRUE(VerQueryValueW(version->data.data(), root, reinterpret_cast<LPVOID *>(&fixed), &length));
    ASSERT_EQ(length, sizeof(VS_FIXEDFILEINFO));
    EXPECT_EQ(fixed->dwSignature, 0xFEEF04BDu);
    // The high word is the major number and the low word the minor, so 0x00010000 is 1.0.
    EXPECT_EQ(fixed->dwFileVersionMS, 0x00010000u);
    EXPECT_EQ(fixed->dwFileVersionLS, 0u);
    EXPECT_EQ(fixed->dwProductVersionMS, 0x00010000u);
    EXPECT_EQ(fixed->dwProductVersionLS, 0u);
    EXPECT_EQ(VersionText(version->data, u"ProductName"), u"zo TQ40RX USB Driver");
    EXPECT_EQ(VersionText(version->data, u"FileDescription"), u"zo TQ40RX USB Driver");
    EXPECT_EQ(VersionText(version->data, u"InternalName"), u"zo TQ40RX USB Driver");
    EXPECT_EQ(VersionText(version->data, u"OriginalFilename"), u"tq40rx_driver.exe");
    // An absent CompanyName and an empty one both pass, as VersionText answers "(none)" for
    // either.
    EXPECT_EQ(VersionText(version->data, u"CompanyName"), u"(none)");
}

TEST_F(FrontEndTest, TheIconStringsAndTermsAreJapaneseResources)
{
    std::vector<w32::Resource> resources = w32::ProgramResources(kProgram);
    // 14 is RT_GROUP_ICON, the directory that LoadIcon looks up by name, not one of the single
    // images.
    const w32::Resource *icon = Find(resources, 14, 110);
    ASSERT_NE(icon, nullptr);
    EXPECT_EQ(icon->language, 1041);
    // String tables hold 16 strings each and are numbered from 1, so block 7 begins at (7 - 1) *
    // 16 = 96.
    const w32::Resource *strings = Find(resources, 6, 7);   // strings 96 to 111
    ASSERT_NE(strings, nullptr);
    EXPECT_EQ(strings->language, 1041);
    const w32::Resource *terms = w32::FindResourceEntry(resources, kTermsType, kTermsName);
    ASSERT_NE(terms, nullptr);
    EXPECT_EQ(terms->language, 1041);
    ASSERT_GE(terms->data.size(), 2u);
    // FF FE is the UTF-16 little-endian byte-order mark.
    EXPECT_EQ(terms->data[0], 0xFF);
    EXPECT_EQ(terms->data[1], 0xFE);
}

}  // namespace
