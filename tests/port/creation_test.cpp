/* Creation of a port from its driver key, seen where an application sees it. */
#include "port_fixture.h"

namespace porttest {
namespace {

using CreationTest = PortTest;

TEST_F(CreationTest, APortIsAddedStartedAndOpened)
{
    PDEVICE_OBJECT device = Plug();
    ASSERT_NE(device, nullptr) << StatusText(addStatus_);
    EXPECT_EQ(TakeOperations(), (std::vector<std::string>{"start", "get data pipes"}));
    HANDLE h = Open(device);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    ASSERT_TRUE(GetCommState(h, &dcb));
    EXPECT_EQ(dcb.BaudRate, 1200u);
    EXPECT_EQ(dcb.ByteSize, 7);
    EXPECT_TRUE(CloseHandle(h));
}

}  // namespace
}  // namespace porttest
