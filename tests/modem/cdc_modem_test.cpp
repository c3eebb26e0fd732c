/* The modem build's port on simulated CDC modems: the CDC modem personality bound by the modem
 * build's binding table, driven through the Plug and Play manager and the comm API. */
#include "data_fixture.h"

#include "qm71mdm.h"

namespace porttest {
namespace {

using CdcModemTest = PortTest;

TEST_F(CdcModemTest, ACdcModemRunsWithTheCdcModemPersonality)
{
    PDEVICE_OBJECT device = Plug();
    ASSERT_NE(device, nullptr);
    EXPECT_EQ(Port(device)->Personality, &CdcModemPersonality);
    HANDLE h = Open(device);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_TRUE(CloseHandle(h));
}

}  // namespace
}  // namespace porttest
