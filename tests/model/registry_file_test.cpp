/*
 * Registry fragments read from files: one clear message for each file that cannot be used
 * (missing, a directory, not a regular file, unreadable, not registry text), naming the file
 * once, and a good file parsed without changing the registry until it is applied.
 */
#include <model_test.h>
#include <scratch_directory.h>
#include <ntmodel/registry.h>

#include <string>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using qm71test::ModelTest;
namespace reg = ntm::reg;

const std::u16string kKey = u"\\Registry\\Machine\\Software\\qm71file";

/* A fresh boot with a scratch directory for the fragment files. */
class RegistryFileTest : public ModelTest {
protected:
    std::string Write(const std::string &name, const std::string &text, mode_t mode = 0644)
    {
        return scratch_.Write(name, text, mode);
    }
    qm71test::ScratchDirectory scratch_;
    const std::string &dir_ = scratch_.Path();
};

TEST_F(RegistryFileTest, EachUnusableFileGetsOneMessageNamingItOnce)
{
    const std::string good = "REGEDIT4\n[HKLM\\Software\\qm71file]\n\"A\"=dword:1\n";
    std::string fifo = dir_ + "/pipe.reg";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    ASSERT_EQ(mkdir((dir_ + "/folder.reg").c_str(), 0755), 0);
    struct Case {
        std::string path;
        std::string error;
    } cases[] = {
        {dir_ + "/absent.reg", ": no such file"},
        {dir_ + "/folder.reg", ": is a directory, not a registry file"},
        {fifo, ": is not a regular file"},
        {Write("empty.reg", ""), ": not registry text: the file is empty"},
        {Write("binary.reg", std::string("\x7f" "ELF\x02\x01\x01\x00\xff\xfe", 10)), ": not registry text: neither UTF-8"},
        {Write("ini.reg", "[EXE]\n1=setup.exe\n"), ": line 1: not registry text: expected REGEDIT4"},
        {Write("dangling.reg", "REGEDIT4\n[HKLM\\Software\\qm71file]\n\"A\"=hex:01,\\\n"),
         ": line 3: the line ends in '\\' but no line continues it"},
    };
    for (const Case &c : cases) {
        reg::Fragment fragment;
        reg::LoadResult r = reg::ParseRegFile(c.path, &fragment);
        EXPECT_FALSE(r.ok) << c.path;
        EXPECT_EQ(r.error.rfind(c.path + c.error, 0), 0u) << "got: " << r.error;
        EXPECT_EQ(r.error.find(c.path, 1), std::string::npos) << "the file is named twice: " << r.error;
        EXPECT_TRUE(fragment.operations.empty());
        EXPECT_FALSE(reg::LoadRegFile(c.path).ok);
    }
    EXPECT_FALSE(reg::KeyExists(kKey));
    EXPECT_TRUE(reg::LoadRegFile(Write("good.reg", good)).ok);
    EXPECT_EQ(reg::GetDword(kKey, u"A"), std::optional<ULONG>(1));
}

TEST_F(RegistryFileTest, AFileItsReaderMayNotReadNamesTheReason)
{
    std::string path = Write("secret.reg", "REGEDIT4\n", 0000);
    /* As root every file is readable: the check runs in a child that gives up root. */
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0))
            _exit(3);
        reg::Fragment fragment;
        reg::LoadResult r = reg::ParseRegFile(path, &fragment);
        _exit(!r.ok && r.error == path + ": cannot be read: Permission denied" ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "expected \"" << path << ": cannot be read: Permission denied\"";
}

TEST_F(RegistryFileTest, AParsedFragmentChangesNothingUntilApplied)
{
    std::string path = Write("order.reg",
                             "Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\Software\\qm71file]\n"
                             "\"EnableSelectiveSuspend\"=dword:00000000\n\"Gone\"=-\n");
    reg::SetDword(kKey, u"Gone", 5);
    reg::Fragment fragment;
    reg::LoadResult r = reg::ParseRegFile(path, &fragment);
    ASSERT_TRUE(r.ok) << r.error;
    ASSERT_EQ(fragment.operations.size(), 3u);
    EXPECT_EQ(fragment.operations[1].kind, reg::FragmentOperation::SetValue);
    EXPECT_EQ(fragment.operations[1].path, kKey);
    EXPECT_EQ(fragment.operations[1].name, u"EnableSelectiveSuspend");
    EXPECT_EQ(fragment.operations[1].line, 4);
    EXPECT_EQ(fragment.operations[2].kind, reg::FragmentOperation::DeleteValue);
    EXPECT_FALSE(reg::ValueExists(kKey, u"EnableSelectiveSuspend"));

    reg::SetDword(kKey, u"EnableSelectiveSuspend", 1);
    reg::ApplyFragment(fragment);
    EXPECT_EQ(reg::GetDword(kKey, u"EnableSelectiveSuspend"), std::optional<ULONG>(0));
    EXPECT_FALSE(reg::ValueExists(kKey, u"Gone"));
}

}  // namespace
