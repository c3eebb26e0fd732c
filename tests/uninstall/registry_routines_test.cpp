/* The uninstaller's registry, DACL and GUID routines, called directly by a process of a machine
 * profile (so every open is checked against its token), and what they change in the registry. */
#include "uninstall_fixture.h"

#include "uninstall.h"

#include <ntmodel/registry.h>

#include <cstring>

using namespace uninstalltest;

namespace {

// Turns the registry write log into the list of deleted keys, in the order of deletion. The length
// of the machine root's path is cut from the front of each path, so the results compare directly
// with paths such as "Software\Tree\A".
std::vector<std::string> DeletedKeys()
{
    std::vector<std::string> out;
    std::u16string root = MachineKey(u"");
    for (const ntm::reg::WriteRecord &r : ntm::reg::WriteLog())
        if (r.kind == ntm::reg::WriteKind::DeleteKey)
            out.push_back(ntm::Narrow(r.keyPath.substr(root.size())));
    return out;
}

// A registry key that still has subkeys cannot be deleted by the plain delete call, so the order
// of the log matters as much as its content. The root lists D before A; below A, C comes before B;
// A itself follows its children and Tree comes last.
TEST_F(UninstallTest, DeleteKeyTreeDeletesTheDeepestKeysFirst)
{
    UseMachine("winxp");
    for (const char16_t *key : {u"Software\\Tree\\A\\B", u"Software\\Tree\\A\\C", u"Software\\Tree\\D"})
        ntm::reg::CreateKey(MachineKey(key));
    // Deletions logged before this point would otherwise appear at the front of the expected list.
    ntm::reg::ClearWriteLog();
    AsProcess([] { EXPECT_TRUE(DeleteKeyTree("Software\\Tree")); });
    /* Subkey lists hold the names in the reverse order of enumeration. */
    EXPECT_EQ(DeletedKeys(), (std::vector<std::string>{"Software\\Tree\\D", "Software\\Tree\\A\\C",
                                                       "Software\\Tree\\A\\B", "Software\\Tree\\A", "Software\\Tree"}));
    // The deletion ends at the named key; its parent stays even though the test created nothing
    // else below it.
    EXPECT_TRUE(ntm::reg::KeyExists(MachineKey(u"Software")));
}

TEST_F(UninstallTest, DeleteKeyTreeOnAPathWithoutABackslashDeletesNothing)
{
    UseMachine("winxp");
    // The key exists and has a child, so the first failure below comes from the form of the path
    // and not from a missing key. The second call covers the missing key.
    ntm::reg::CreateKey(MachineKey(u"Lonely\\Child"));
    ntm::reg::ClearWriteLog();
    AsProcess([] {
        EXPECT_FALSE(DeleteKeyTree("Lonely"));
        EXPECT_FALSE(DeleteKeyTree("Software\\Missing"));
    });
    EXPECT_TRUE(DeletedKeys().empty());
    EXPECT_TRUE(ntm::reg::KeyExists(MachineKey(u"Lonely\\Child")));
}

/* A child path that does not fit the 260-byte buffer is left alone (a cut path could name another
 * key), so the key above it stays too. */
TEST_F(UninstallTest, DeleteKeyTreeLeavesAChildPathTooLongToBuild)
{
    UseMachine("winxp");
    // "Software\Long\" is 14 characters, so this name makes a path of 264, too long for 260 bytes.
    // The 200-character name below makes 214 and fits, which shows that the limit applies to the
    // whole path.
    std::u16string longName = ntm::U16(std::string(250, 'k').c_str());
    ntm::reg::CreateKey(MachineKey(u"Software\\Long\\" + longName));
    ntm::reg::CreateKey(MachineKey(u"Software\\Long\\Short"));
    ntm::reg::CreateKey(MachineKey(u"Software\\Long\\" + longName.substr(0, 200)));
    // A false result does not mean that nothing changed: the two children whose paths fit are
    // gone, while the long child and its parent remain.
    AsProcess([] { EXPECT_FALSE(DeleteKeyTree("Software\\Long")); });
    EXPECT_TRUE(ntm::reg::KeyExists(MachineKey(u"Software\\Long\\" + longName)));
    EXPECT_FALSE(ntm::reg::KeyExists(MachineKey(u"Software\\Long\\Short")));
    EXPECT_FALSE(ntm::reg::KeyExists(MachineKey(u"Software\\Long\\" + longName.substr(0, 200))));
    EXPECT_TRUE(ntm::reg::KeyExists(MachineKey(u"Software\\Long")));
}

TEST_F(UninstallTest, NamesLongerThanTheEnumerationBufferAreSkipped)
{
    UseMachine("winxp");
    std::u16string longName = ntm::U16(std::string(1100, 'n').c_str());
    std::u16string key = MachineKey(u"Software\\Names");
    // The long name is created between two short ones, so a listing that stopped at it, instead of
    // going on to the next index, would lose a name.
    for (const std::u16string &sub : {std::u16string(u"a"), longName, std::u16string(u"b")})
        ntm::reg::CreateKey(key + u"\\" + sub);
    for (const std::u16string &value : {std::u16string(u"x"), longName, std::u16string(u"y")})
        ntm::reg::SetDword(key, value, 1);
    AsProcess([] {
        StringNode *subkeys = nullptr, *values = nullptr;
        EXPECT_TRUE(ListSubkeys("Software\\Names", &subkeys));
        EXPECT_TRUE(ListValueNames("Software\\Names", &values));
        // The lists come back in reverse order of enumeration, and the skipped name does not turn
        // the result into a failure.
        EXPECT_EQ(Texts(subkeys), (std::vector<std::string>{"b", "a"}));
        EXPECT_EQ(Texts(values), (std::vector<std::string>{"y", "x"}));
        // The caller owns the returned nodes and has to free both lists.
        FreeStringList(subkeys);
        FreeStringList(values);
        StringNode *none = nullptr;
        EXPECT_FALSE(ListSubkeys("Software\\Missing", &none));
        // This key exists but holds no values. Finding nothing gives false just as a missing key
        // does, and the list pointer stays null, so there is nothing to free.
        EXPECT_FALSE(ListValueNames("Software\\Names\\a", &none));
        EXPECT_EQ(none, nullptr);
    });
}

// One query and its expected outcome. The buffer size is in bytes and includes the terminator; the
// text is converted to the ANSI code page before the comparison, and is empty for a failed query.
struct QueryCase {
    const char16_t *value;
    DWORD bufferSize;
    bool result;
    std::string text;   // UTF-8
};

TEST_F(UninstallTest, QueryStringValueTakesTheStringTypesOnly)
{
    UseMachine("win7");
    std::u16string key = MachineKey(u"Software\\Values");
    ntm::reg::SetString(key, u"Sz", u"C:\\Drivers");
    ntm::reg::SetString(key, u"ExpandSz", u"%SystemRoot%\\inf", REG_EXPAND_SZ);
    ntm::reg::SetMultiString(key, u"MultiSz", {u"first", u"second"});
    ntm::reg::SetDword(key, u"Dword", 5);
    // These bytes are a well-formed UTF-16 "ab" with its terminator, so the refusal can only be
    // due to the REG_BINARY type.
    const uint8_t binary[] = {'a', 0, 'b', 0, 0, 0};
    ntm::reg::SetValue(key, u"Binary", REG_BINARY, binary, sizeof binary);
    ntm::reg::SetValue(key, u"Empty", REG_SZ, nullptr, 0);
    // Six bytes hold "abc" without a terminator. The expected "ab" shows that the last character
    // gives way to the terminator.
    const uint8_t unterminated[] = {'a', 0, 'b', 0, 'c', 0};
    ntm::reg::SetValue(key, u"Unterminated", REG_SZ, unterminated, sizeof unterminated);
    ntm::reg::SetString(key, u"Japanese", u"可能性");
    ntm::reg::SetString(key, u"Long", u"0123456789");
    // The two "Long" rows mark the limit: ten characters need eleven bytes with the terminator, so
    // 11 succeeds and 10 fails with an empty text.
    const QueryCase cases[] = {
        {u"Sz", 260, true, "C:\\Drivers"},
        {u"ExpandSz", 260, true, "%SystemRoot%\\inf"},
        {u"MultiSz", 260, true, "first"},
        {u"Dword", 260, false, ""},
        {u"Binary", 260, false, ""},
        {u"Missing", 260, false, ""},
        {u"Empty", 260, true, ""},
        {u"Unterminated", 260, true, "ab"},   // the text ends at the last byte read
        {u"Japanese", 260, true, "可能性"},
        {u"Long", 11, true, "0123456789"},
        {u"Long", 10, false, ""},             // never a cut text
    };
    AsProcess([&] {
        HKEY k;
        ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software\\Values", 0, KEY_READ, &k), ERROR_SUCCESS);
        for (const QueryCase &c : cases) {
            char buffer[260];
            // The filler exposes a failing query that leaves the buffer untouched, since the
            // comparison below expects an empty string then, and also a text left without its
            // terminator.
            memset(buffer, 'X', sizeof buffer);
            std::string name = ntm::Narrow(c.value);
            EXPECT_EQ(QueryStringValue(k, name.c_str(), buffer, c.bufferSize) != 0, c.result) << name;
            EXPECT_EQ(buffer, w32::ToAnsi(c.text)) << name;
        }
        RegCloseKey(k);
    });
}

TEST_F(UninstallTest, StringValuesAreWrittenOnlyToKeysThatExist)
{
    UseMachine("winxp");
    ntm::reg::CreateKey(MachineKey(u"Software\\Product"));
    AsProcess([] {
        EXPECT_TRUE(WriteStringValue("Software\\Product", "InstallPath", "C:\\Program Files\\zo"));
        EXPECT_FALSE(WriteStringValue("Software\\Missing", "InstallPath", "C:\\x"));
        char buffer[260];
        EXPECT_TRUE(ReadStringValue("Software\\Product", "InstallPath", buffer, sizeof buffer));
        EXPECT_STREQ(buffer, "C:\\Program Files\\zo");
        // The buffer still holds the path from the successful read, so the empty string checked
        // next proves that a failed read clears it.
        EXPECT_FALSE(ReadStringValue("Software\\Missing", "InstallPath", buffer, sizeof buffer));
        EXPECT_STREQ(buffer, "");
        EXPECT_TRUE(KeyExists("Software\\Product"));
        EXPECT_FALSE(KeyExists("Software\\Missing"));
    });
    EXPECT_FALSE(ntm::reg::KeyExists(MachineKey(u"Software\\Missing")));
    std::optional<ntm::reg::Value> v = ntm::reg::GetValue(MachineKey(u"Software\\Product"), u"InstallPath");
    ASSERT_TRUE(v);
    EXPECT_EQ(v->type, (ULONG)REG_SZ);
    // The stored size is in UTF-16 bytes and counts the terminator: 19 characters plus one, times
    // two, is 40.
    EXPECT_EQ(v->data.size(), (std::u16string(u"C:\\Program Files\\zo").size() + 1) * 2);
}

/* ---- A value under a DACL that shuts the administrator out ---- */

const std::u16string kLocked = MachineKey(u"Software\\Locked");

// The deny entry shuts out administrators, and the allow entry names the system account alone.
// Administrators remain the owner, and Windows lets an owner read and change the DACL whatever its
// entries say, which is what makes a temporary DACL possible.
w32::KeySecurity DenyingAdministrators()
{
    w32::KeySecurity s;
    s.owner = w32::kAdministratorsSid;
    s.dacl = {w32::Ace{false, KEY_ALL_ACCESS, w32::kAdministratorsSid, 0},
              w32::Ace{true, KEY_ALL_ACCESS, w32::kSystemSid, 0}};
    return s;
}

// "Other" is a bystander: it shows that the temporary access is used to delete just the named
// value.
void LockTheKey()
{
    ntm::reg::SetString(kLocked, u"Stuck", u"value");
    ntm::reg::SetString(kLocked, u"Other", u"value");
    w32::SetKeySecurity(kLocked, DenyingAdministrators());
}

/* An administrator's token outside the console's INTERACTIVE group (a service or remote run): the
 * temporary DACL must let the Administrators group in, not INTERACTIVE. */
w32::TokenOptions AdministratorNotAtTheConsole()
{
    w32::TokenOptions t;
    t.interactive = false;
    return t;
}

TEST_F(UninstallTest, DeleteValueForcedThroughATemporaryDaclThatIsPutBack)
{
    UseMachine("win7");
    LockTheKey();
    AsProcess([] {
        HKEY k;
        // Confirms that the lock works against this token; otherwise the deletion could succeed
        // without touching the DACL.
        EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software\\Locked", 0, KEY_ALL_ACCESS, &k), ERROR_ACCESS_DENIED);
        EXPECT_TRUE(DeleteValueForced("Software\\Locked", "Stuck"));
    }, AdministratorNotAtTheConsole());
    EXPECT_FALSE(ntm::reg::ValueExists(kLocked, u"Stuck"));
    EXPECT_TRUE(ntm::reg::ValueExists(kLocked, u"Other"));
    EXPECT_EQ(w32::KeySecurityOf(kLocked), DenyingAdministrators());
    // Two changes are expected: the temporary DACL, then the saved one put back.
    ASSERT_EQ(w32::SecurityLog().size(), 2u);
    w32::KeySecurity temporary;
    temporary.owner = w32::kAdministratorsSid;
    temporary.dacl = {w32::Ace{true, KEY_ALL_ACCESS, w32::kAdministratorsSid, 0}};
    EXPECT_EQ(w32::SecurityLog()[0].after, temporary) << w32::Describe(w32::SecurityLog()[0].after);
    EXPECT_EQ(w32::SecurityLog()[1].after, DenyingAdministrators());
}

TEST_F(UninstallTest, AFailedRestoreOfTheDaclFailsDeleteValueForced)
{
    UseMachine("win7");
    LockTheKey();
    // The first call sets the temporary DACL and the second restores the old one, so this fails
    // the restore. The log then holds a single change.
    w32::FailCall("RegSetKeySecurity", 2, ERROR_ACCESS_DENIED, u"Locked");
    AsProcess([] { EXPECT_FALSE(DeleteValueForced("Software\\Locked", "Stuck")); });
    EXPECT_EQ(w32::SecurityLog().size(), 1u);
}

TEST_F(UninstallTest, ADaclThatCannotBeSavedIsNotReplaced)
{
    UseMachine("win7");
    LockTheKey();
    // Without a saved copy the old DACL could not be put back, so the routine has to give up
    // before changing anything, and the value stays.
    w32::FailCall("RegGetKeySecurity", 1, ERROR_ACCESS_DENIED, u"Locked");
    AsProcess([] { EXPECT_FALSE(DeleteValueForced("Software\\Locked", "Stuck")); });
    EXPECT_TRUE(w32::SecurityLog().empty());
    EXPECT_TRUE(ntm::reg::ValueExists(kLocked, u"Stuck"));
}

TEST_F(UninstallTest, DeleteValueForcedLeavesAnOpenKeysDaclAlone)
{
    UseMachine("win7");
    ntm::reg::SetString(MachineKey(u"Software\\Open"), u"Gone", u"value");
    AsProcess([] {
        EXPECT_TRUE(DeleteValueForced("Software\\Open", "Gone"));
        // The value is already gone. A missing value is a plain failure, not a denied access, so
        // it must not lead to a DACL change either.
        EXPECT_FALSE(DeleteValueForced("Software\\Open", "Gone"));
    });
    EXPECT_TRUE(w32::SecurityLog().empty());
    EXPECT_FALSE(ntm::reg::ValueExists(MachineKey(u"Software\\Open"), u"Gone"));
}

/* ---- GUID texts ---- */

struct GuidCase {
    const char *name;
    const char *text;
    bool parses;
};

// The rows that parse spell the same GUID in different letter cases. "DashMoved" and the rows with
// a G or a blank keep the full 38 characters, so a length check alone would let them through.
const GuidCase kGuidCases[] = {
    {"UpperCase", "{17164E14-E08E-4801-8468-6F251B600881}", true},
    {"LowerCase", "{17164e14-e08e-4801-8468-6f251b600881}", true},
    {"MixedCase", "{17164e14-E08e-4801-8468-6F251b600881}", true},
    {"NoBraces", "17164E14-E08E-4801-8468-6F251B600881", false},
    {"GInTheLastGroup", "{17164E14-E08E-4801-8468-6F251B60088G}", false},
    {"GInTheFirstGroup", "{G7164E14-E08E-4801-8468-6F251B600881}", false},
    {"DashMoved", "{17164E1-4E08E-4801-8468-6F251B600881}", false},
    {"OneShort", "{17164E14-E08E-4801-8468-6F251B60088}", false},
    {"OneLong", "{17164E14-E08E-4801-8468-6F251B6008811}", false},
    {"BlankInAGroup", "{17164E14-E08E-4801-8468-6F251B 00881}", false},
    {"Empty", "", false},
};

TEST(GuidTextTest, ParseGuidString)
{
    for (const GuidCase &c : kGuidCases) {
        GUID guid;
        // The pattern reveals a partial write. With a G in the last group, the earlier groups are
        // valid and could already have been stored before the failure.
        memset(&guid, 0xAB, sizeof guid);
        GUID untouched = guid;
        GUID *result = ParseGuidString(&guid, c.text);
        EXPECT_EQ(result != nullptr, c.parses) << c.name;
        // Both parsers use the same variable, so the untouched check below covers the two of them.
        EXPECT_EQ(StringToGuid(c.text, &guid) != 0, c.parses) << c.name;
        if (c.parses) {
            EXPECT_EQ(result, &guid);
            EXPECT_EQ(memcmp(&guid, &kProductInterface, sizeof guid), 0) << c.name;
        } else {
            EXPECT_EQ(memcmp(&guid, &untouched, sizeof guid), 0) << c.name << ": written although it failed";
        }
    }
    GUID guid;
    EXPECT_EQ(ParseGuidString(nullptr, kProductGuid), nullptr);
    EXPECT_EQ(ParseGuidString(&guid, nullptr), nullptr);
    // X is no hexadecimal digit, so the syntax check judges the braces, dashes and length and
    // leaves the digits to the parser.
    EXPECT_TRUE(IsGuidStringSyntax("{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}"));
    EXPECT_FALSE(IsGuidStringSyntax("[17164E14-E08E-4801-8468-6F251B600881]"));
}

TEST(GuidTextTest, HexDigitValue)
{
    // 16 marks a character that is no digit, as it is one above the highest digit value. '\x94' is
    // negative where char is signed, which would break a table lookup indexed by the plain char.
    const struct {
        char c;
        int value;
    } cases[] = {{'0', 0}, {'9', 9}, {'a', 10}, {'f', 15}, {'A', 10}, {'F', 15},
                 {'g', 16}, {'G', 16}, {' ', 16}, {'-', 16}, {'\x94', 16}, {'\0', 16}};
    for (const auto &c : cases)
        EXPECT_EQ(HexDigitValue(c.c), c.value) << (int)(unsigned char)c.c;
}

}  // namespace
