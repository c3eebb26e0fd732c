/* The fixture every model-driven test uses: a fresh boot per test, and a clean
 * shutdown (no verifier stop, no pool or device object left) checked at the end. */
#pragma once

#include <gtest/gtest.h>
#include <ntmodel/model.h>

#include <functional>

namespace qm71test {

class ModelTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    /* Options for the boot; a test's constructor may change them before SetUp. */
    ntm::BootOptions boot_;
};

/* A relative time-out or due time of `units` 100-ns units, as the kernel routines take one. */
inline LARGE_INTEGER Relative(LONGLONG units)
{
    LARGE_INTEGER t;
    t.QuadPart = -units;
    return t;
}

/* Runs fn in a system thread at PASSIVE_LEVEL, as a driver call from the start path does, and
 * returns its result once it has returned (it throws when it does not). */
NTSTATUS RunAtPassive(const std::function<NTSTATUS()> &fn);

/* Wide literal to std::u16string for comparisons that must not print wchar_t. */
inline std::u16string W(PCWSTR s) { return ntm::U16(s); }

}  // namespace qm71test
