/* A directory of a test's own under /tmp for the files it writes, removed with everything in it
 * when the test ends. */
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include <sys/stat.h>

namespace qm71test {

class ScratchDirectory {
public:
    ScratchDirectory()
    {
        char name[] = "/tmp/qm71testXXXXXX";
        if (mkdtemp(name) == nullptr)
            ADD_FAILURE() << "no scratch directory under /tmp";
        else
            path_ = name;
    }
    ~ScratchDirectory()
    {
        if (!path_.empty()) {
            std::string command = "rm -rf '" + path_ + "'";
            EXPECT_EQ(system(command.c_str()), 0);
        }
    }
    ScratchDirectory(const ScratchDirectory &) = delete;
    ScratchDirectory &operator=(const ScratchDirectory &) = delete;

    const std::string &Path() const { return path_; }
    /* Writes a file in it with the given mode; returns its path. */
    std::string Write(const std::string &name, const std::string &text, mode_t mode = 0644) const
    {
        std::string path = path_ + "/" + name;
        std::ofstream(path, std::ios::binary) << text;
        chmod(path.c_str(), mode);
        return path;
    }

private:
    std::string path_;
};

}  // namespace qm71test
