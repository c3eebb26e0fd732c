/* The OS code of every release the uninstaller tells apart: GetOsCode on the machine profile, and
 * what a run shows of it (9 for the unsupported codes, 15 under WOW64, and otherwise -ensure_win
 * with the code's own name goes on while a name of another system stops the run). */
#include "uninstall_fixture.h"

#include "uninstall.h"

using namespace uninstalltest;

namespace {

struct OsCase {
    std::string name;
    std::string profile;
    std::function<void(w32::MachineProfile *)> change;
    OsCode code;
    int exitCode;               // of a run with -quiet (and the name below)
    std::string ensureName;     // a name that accepts the code; empty when the run stops earlier
};

void NoChange(w32::MachineProfile *) {}

auto Version(DWORD major, DWORD minor, DWORD build = 0)
{
    return [=](w32::MachineProfile *p) {
        p->majorVersion = major;
        p->minorVersion = minor;
        if (build != 0)
            p->buildNumber = build;
    };
}

auto ServicePack(const char *csd, DWORD build)
{
    return [=](w32::MachineProfile *p) {
        p->csdVersion = csd;
        p->buildNumber = build;
    };
}

const std::vector<OsCase> kCases = {
    {"Windows95", "win95", NoChange, 1, 9, ""},
    {"Windows95ServicePackA", "win95", ServicePack(" A", 0x040003B6), 1, 9, ""},
    {"Windows95Osr2B", "win95osr2", NoChange, 2, 9, ""},
    {"Windows95Osr2C", "win95osr2", ServicePack(" C", 0x04000457), 2, 9, ""},
    {"Windows98", "win98", NoChange, 3, 0, "win98"},
    {"Windows98SecondEdition", "win98se", NoChange, 4, 0, "win98se"},
    {"Windows98SeBeforeTheBuild3000Test", "win98se", ServicePack(" A ", 0x040A0BB8), 4, 0, "win98se"},
    {"Build3000Of4Point10IsMe", "win98", ServicePack(" ", 0x040A0BB8), 5, 0, "winme"},
    {"WindowsMe", "winme", NoChange, 5, 0, "winme"},
    {"Windows9xOfAnotherVersion", "win98", Version(4, 20), 0, 9, ""},
    {"WindowsNt4", "winnt4", NoChange, 6, 9, ""},
    {"WindowsNt351", "winnt4", Version(3, 51, 1057), 6, 9, ""},
    {"Windows2000", "win2000", NoChange, 7, 0, "win2k"},
    {"WindowsXp", "winxp", NoChange, 8, 0, "winxp"},
    {"Server2003", "win2003", NoChange, 9, 0, "winserv2003"},
    {"XpX64", "winxp-x64", NoChange, 10, 15, ""},
    {"Server2003Itanium", "win2003-ia64", NoChange, 11, 15, ""},
    {"Vista", "vista", NoChange, 12, 0, "winvista"},
    {"VistaX64", "vista-x64", NoChange, 13, 15, ""},
    {"Server2008Itanium", "win2008-ia64", NoChange, 14, 15, ""},
    {"Windows7", "win7", NoChange, 15, 0, "win7"},
    {"Windows7X64", "win7-x64", NoChange, 16, 15, ""},
    {"Server2008R2Itanium", "win2008r2-ia64", NoChange, 17, 15, ""},
    {"Windows8", "win8", NoChange, 0, 9, ""},
    {"Windows81", "win81-x64", NoChange, 0, 15, ""},
    {"Windows10", "win10", NoChange, 0, 9, ""},
    {"Nt5Point3", "win2003", Version(5, 3), 0, 9, ""},
    {"Nt6Point3", "win7", Version(6, 3), 0, 9, ""},
    {"Nt7", "win7", Version(7, 0), 18, 9, ""},
    {"Nt10", "win7", Version(10, 0, 19045), 18, 9, ""},
    {"AnotherPlatform", "win7", [](w32::MachineProfile *p) { p->platformId = VER_PLATFORM_WIN32s; }, 0, 9, ""},
    /* Without GetNativeSystemInfo the architecture is unknown (0xFFFF): no code for 5.2 to 6.1. */
    {"NoNativeSystemInfoOn2003", "win2003", [](w32::MachineProfile *p) { p->exportsGetNativeSystemInfo = false; },
     0, 9, ""},
    {"NoNativeSystemInfoOnXpStillXp", "winxp", [](w32::MachineProfile *p) { p->exportsGetNativeSystemInfo = false; },
     8, 0, "winxp"},
    {"AnotherArchitecture", "win7", [](w32::MachineProfile *p) { p->nativeArchitecture = 5; }, 0, 15, ""},
};

void PrintTo(const OsCase &c, std::ostream *os) { *os << c.name; }

class OsCodeTest : public UninstallTest, public ::testing::WithParamInterface<OsCase> {
protected:
    void UseCaseMachine()
    {
        w32::MachineProfile profile = w32::Profile(GetParam().profile);
        GetParam().change(&profile);
        UseMachine(profile);
    }
};

TEST_P(OsCodeTest, GetOsCode)
{
    UseCaseMachine();
    EXPECT_EQ(GetOsCode(), GetParam().code);
}

TEST_P(OsCodeTest, WhatARunShows)
{
    const OsCase &c = GetParam();
    UseCaseMachine();
    MarkDriverInstalled();
    std::vector<Action> failureAnswer = c.exitCode == 0 ? std::vector<Action>{} : std::vector<Action>{AnswerOk};
    /* 9 is shown whatever the switches; 15 only without -quiet. -msi_mode keeps a removal's
     * restart from the exit code. */
    std::string quiet = c.exitCode == 15 ? "" : "-quiet -msi_mode ";
    EXPECT_EQ(Run(quiet + (c.ensureName.empty() ? "" : "-ensure_" + c.ensureName), failureAnswer).exitCode,
              c.exitCode);
    if (!c.ensureName.empty()) {
        std::string other = c.ensureName == "winxp" ? "win7" : "winxp";
        EXPECT_EQ(Run("-quiet -ensure_" + other).exitCode, 10);
    }
}

INSTANTIATE_TEST_SUITE_P(Uninstaller, OsCodeTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<OsCase> &info) { return info.param.name; });

/* The routine GetNativeSystemInfo is looked up in the system folder's kernel32.dll by full path. */
TEST_F(UninstallTest, NativeArchitectureComesFromTheSystemFoldersKernel32)
{
    UseMachine("winxp-x64");
    EXPECT_EQ(GetNativeProcessorArchitecture(), PROCESSOR_ARCHITECTURE_AMD64);
    w32::MachineProfile without = w32::Profile("winxp-x64");
    without.exportsGetNativeSystemInfo = false;
    UseMachine(without);
    EXPECT_EQ(GetNativeProcessorArchitecture(), 0xFFFF);
}

}  // namespace
