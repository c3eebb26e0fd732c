/* INF inspection without drivers: which INF files of the INF folder the scan takes (the
 * "ORVAOptions" keywords on each Windows, and the models lines' first hardware ids), and whether
 * the product's driver is installed (a USB-class driver key's MatchingDeviceId at fixed character
 * positions, or the product key's first INF). */
#include "uninstall_fixture.h"

#include <ntmodel/registry.h>

using namespace uninstalltest;

namespace {

using Strings = std::vector<std::string>;

/* An INF whose options line and models are given. */
std::string Inf(const std::string &options, const std::string &manufacturer = "%Mfg%=Models,NTamd64",
                const std::string &models = "[Models]\n%Desc%=Install,USB\\Vid_4D71&Pid_0701&Mi_00\n")
{
    return "[Version]\nSignature=\"$Windows NT$\"\nClass=Ports\n\n[Manufacturer]\n" + manufacturer + "\n\n" + models +
           "\n[Strings]\nMfg=\"zo\"\nDesc=\"A port\"\n" + (options.empty() ? "" : "ORVAOptions=\"" + options + "\"\n");
}

class InfInspectionTest : public UninstallTest {
protected:
    bool Uninstallable(const std::string &text, OsCode code, bool skip = false)
    {
        w32::AddFile("C:\\Windows\\inf\\test.inf", text);
        bool result = false;
        AsProcess([&] { result = IsUninstallableInf("C:\\Windows\\inf\\test.inf", code, skip) != 0; });
        return result;
    }
    bool ModelsMatch(const std::string &text)
    {
        w32::AddFile("C:\\Windows\\inf\\test.inf", text);
        bool result = false;
        AsProcess([&] {
            StringNode *ids = nullptr;
            PushString(&ids, "4D71/0701");
            result = InfModelsMatch("C:\\Windows\\inf\\test.inf", ids, nullptr) != 0;
            FreeStringList(ids);
        });
        return result;
    }
};

/* "uninstallable" is needed; each "notinstallonwin<name>" excludes the systems its name accepts
 * (the first name of the table that the text begins with). */
TEST_F(InfInspectionTest, TheOptionsKeywordsOnEachWindows)
{
    UseMachine("win7");
    struct Case {
        std::string options;
        OsCode code;
        bool taken;
    };
    const Case cases[] = {
        {"uninstallable", kOsWindowsXp, true},
        {"UNINSTALLABLE", kOsWindows7 + 1, true},
        {"", kOsWindowsXp, false},
        {"installable", kOsWindowsXp, false},
        {"uninstallable notinstallonwinxp", kOsWindowsXp, false},
        {"uninstallable notinstallonwinxp", kOsWindows2000, true},
        {"uninstallable notinstallonwinxp", kOsVista, true},
        {"notinstallonwin7,uninstallable", kOsWindows7, false},
        {"notinstallonwin7,uninstallable", kOsWindows7 + 1, false},
        {"notinstallonwin7,uninstallable", kOsWindows7 + 2, false},
        {"uninstallable;notinstallonwinserv2003", kOsServer2003, false},
        {"uninstallable;notinstallonwinserv2003", kOsServer2003 + 1, true},
        {"uninstallable notinstallonwinvista", kOsVista, false},
        {"uninstallable notinstallonwinvista", kOsWindows7, true},
        {"uninstallable notinstallonwinver5", kOsWindows2000, false},
        {"uninstallable notinstallonwinver5", kOsWindows7 + 2, false},
        {"uninstallable notinstallonwin10 notinstallonwinfoo", kOsWindows7, true},
        {"uninstallable notinstallonwin2k notinstallonwin7", kOsWindows7, false},
        {"uninstallable notinstallonwinnotinstallonwin7", kOsWindows7, false},
    };
    for (const Case &c : cases)
        EXPECT_EQ(Uninstallable(Inf(c.options), c.code), c.taken) << "\"" << c.options << "\" on " << c.code;
    /* With -skip_inf_validation every INF passes, not even opened. */
    EXPECT_TRUE(Uninstallable(Inf(""), kOsWindowsXp, true));
    EXPECT_TRUE(Uninstallable("not an INF at all", kOsWindowsXp, true));
    EXPECT_FALSE(Uninstallable("not an INF at all", kOsWindowsXp));
    EXPECT_FALSE(Uninstallable("[Version]\nSignature=\"$Windows 3.1$\"\n[Strings]\nORVAOptions=uninstallable\n",
                               kOsWindowsXp));
    /* An options text longer than its 1024-byte buffer is not read. */
    EXPECT_FALSE(Uninstallable(Inf("uninstallable " + std::string(1100, 'x')), kOsWindowsXp));
}

/* The models sections are the [Manufacturer] lines' field 1 without decorations; each line's
 * first hardware id (field 2) is matched in lower case. */
TEST_F(InfInspectionTest, ModelsLinesAndTheirFirstHardwareId)
{
    UseMachine("win7");
    EXPECT_TRUE(ModelsMatch(Inf("uninstallable")));
    EXPECT_TRUE(ModelsMatch(Inf("", "%Mfg%=Models", "[Models]\nA=I,usb\\vid_4d71&pid_0701&mi_02\n")));
    /* Only the decorated section names the handset: it is never searched. */
    EXPECT_FALSE(ModelsMatch(Inf("", "%Mfg%=Models,NTamd64",
                                 "[Models]\nA=I,USB\\VID_1111&PID_2222\n[Models.NTamd64]\nA=I,USB\\VID_4D71&PID_0701\n")));
    /* A later id of a line is no first hardware id. */
    EXPECT_FALSE(ModelsMatch(Inf("", "%Mfg%=Models", "[Models]\nA=I,USB\\VID_1111&PID_2222,USB\\VID_4D71&PID_0701\n")));
    /* Any manufacturer's section may match. */
    EXPECT_TRUE(ModelsMatch(Inf("", "Other=Nothing\n%Mfg%=Models", "[Models]\nA=I,USB\\VID_4D71&PID_0701\n")));
    EXPECT_FALSE(ModelsMatch(Inf("", "%Mfg%=Missing", "")));
}

/* The scan takes each matching uninstallable INF with its .pnf, in the order the folder lists them. */
TEST_F(InfInspectionTest, TheScanTakesMatchingUninstallableInfsWithTheirPnf)
{
    UseMachine("winxp");
    w32::AddFile("C:\\WINDOWS\\inf\\oem2.inf", Inf("uninstallable"));
    w32::AddFile("C:\\WINDOWS\\inf\\oem3.inf", Inf(""));
    w32::AddFile("C:\\WINDOWS\\inf\\oem4.inf", Inf("uninstallable notinstallonwinxp"));
    w32::AddFile("C:\\WINDOWS\\inf\\oem5.inf", Inf("uninstallable", "%Mfg%=Models", "[Models]\nA=I,PCI\\VEN_1\n"));
    w32::AddFile("C:\\WINDOWS\\inf\\oem6.inf", Inf("uninstallable"));
    w32::AddFile("C:\\WINDOWS\\inf\\readme.txt", Inf("uninstallable"));
    Strings files;
    AsProcess([&] {
        UninstallContext context = NewContext();
        PushString(&context.vidPids, "4D71/0701");
        EXPECT_TRUE(ScanInfDirectory("C:\\WINDOWS\\inf", context.vidPids, nullptr, context.osCode,
                                     &context.filesToDelete, FALSE));
        files = Texts(context.filesToDelete);
        FreeRemovalPlan(&context);
    });
    EXPECT_EQ(files, (Strings{"C:\\WINDOWS\\inf\\oem6.pnf", "C:\\WINDOWS\\inf\\oem6.inf", "C:\\WINDOWS\\inf\\oem2.pnf",
                              "C:\\WINDOWS\\inf\\oem2.inf"}));
}

/* Installed: a USB-class driver key whose MatchingDeviceId holds "vid_" + the entry's first four
 * characters + "&pid_" + the four from its sixth on, the class key chosen by the OS code; or the
 * product key under ORVA with a non-empty "0000". Otherwise not, and the run ends with 12. */
TEST_F(InfInspectionTest, TheInstalledDriverCheck)
{
    const std::u16string ntUsb = MachineKey(u"SYSTEM\\CurrentControlSet\\Control\\Class\\{36FC9E60-C465-11CF-8056-444553540000}");
    const std::u16string nineXUsb = MachineKey(u"SYSTEM\\CurrentControlSet\\Services\\Class\\USB");
    const std::u16string orva = MachineKey(u"SOFTWARE\\ORVA\\{17164E14-E08E-4801-8468-6F251B600881}");
    struct Case {
        const char *name;
        std::function<void()> setup;
        std::vector<const char *> ids;
        OsCode code;
        int installed;
    };
    auto matching = [](const std::u16string &key, const char16_t *id) {
        return [=] { ntm::reg::SetString(key + u"\\0003", u"MatchingDeviceId", id); };
    };
    const Case cases[] = {
        {"HandsetOnXp", matching(ntUsb, u"USB\\VID_4D71&PID_0701"), {"4D71/0701"}, kOsWindowsXp, 1},
        {"ChildIdInMixedCase", matching(ntUsb, u"usb\\Vid_4D71&Pid_0701&Mi_00"), {"4D71/0701"}, kOsWindows7, 1},
        {"AnotherProduct", matching(ntUsb, u"usb\\vid_4d71&pid_0702"), {"4D71/0701"}, kOsWindowsXp, 0},
        {"BareVendorEndsAfterPid", matching(ntUsb, u"usb\\vid_0000&pid_1234"), {"0000"}, kOsWindowsXp, 1},
        {"FixedPositionsNotTheSlash", matching(ntUsb, u"usb\\vid_4d71&pid_0701"), {"4D71-0701"}, kOsWindowsXp, 1},
        {"NineXKeyOn98", matching(nineXUsb, u"usb\\vid_4d71&pid_0701"), {"4D71/0701"}, kOsWindows98Se, 1},
        {"NtKeyIsNotReadOn98", matching(ntUsb, u"usb\\vid_4d71&pid_0701"), {"4D71/0701"}, kOsWindows98Se, 0},
        {"NineXKeyIsNotReadOnXp", matching(nineXUsb, u"usb\\vid_4d71&pid_0701"), {"4D71/0701"}, kOsWindowsXp, 0},
        {"EmptyEntrySkipped", matching(ntUsb, u"usb\\vid_&pid_"), {""}, kOsWindowsXp, 0},
        {"ProductKeyWithAnInf", [=] { ntm::reg::SetString(orva, u"0000", u"C:\\WINDOWS\\inf\\oem3.inf"); },
         {"4D71/0701"}, kOsWindowsXp, 1},
        {"ProductKeyWithAnEmptyInf", [=] { ntm::reg::SetString(orva, u"0000", u""); }, {"4D71/0701"}, kOsWindowsXp, 0},
        {"ProductKeyWithoutAnInf", [=] { ntm::reg::CreateKey(orva); }, {"4D71/0701"}, kOsWindowsXp, 0},
        {"ProductKeyOfAnotherCompany",
         [=] { ntm::reg::SetString(MachineKey(u"SOFTWARE\\zo\\{17164E14-E08E-4801-8468-6F251B600881}"), u"0000", u"x.inf"); },
         {"4D71/0701"}, kOsWindowsXp, 0},
        {"Nothing", [] {}, {"4D71/0701"}, kOsWindows7, 0},
    };
    UseMachine("winxp");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        for (const std::u16string &key : {ntUsb + u"\\0003", nineXUsb + u"\\0003", orva,
                                          MachineKey(u"SOFTWARE\\zo")})
            ntm::reg::DeleteKeyTree(key);
        c.setup();
        int installed = -1;
        AsProcess([&] {
            StringNode *ids = nullptr;
            for (const char *id : c.ids)
                PushString(&ids, id);
            installed = CheckInstalledDriver(ids, c.code, kProductGuid);
            FreeStringList(ids);
        });
        EXPECT_EQ(installed, c.installed);
    }
}

}  // namespace
