/* The port's private device-control codes (its identity and the wait for its detachment) and the
 * internal codes that set and clear the telephony mark; every other internal code goes down. */
#include "port_fixture.h"

#include <usbioctl.h>

#include <cstring>

namespace porttest {
namespace {

using PrivateCodeTest = PortTest;

/* With the identity codes off, both private codes are unknown codes. */
TEST_F(PrivateCodeTest, WithTheIdentityCodesOffThePrivateCodesAreInvalidRequests)
{
    PDEVICE_OBJECT device = Plug();
    ASSERT_NE(device, nullptr);
    HANDLE h = Open(device);
    uint8_t out[64];
    for (ULONG code : {IOCTL_PORT_GET_IDENTITY, IOCTL_PORT_WAIT_DETACH}) {
        Outcome o = Control(h, code, nullptr, 0, out, sizeof out);
        EXPECT_EQ(o.status, STATUS_INVALID_DEVICE_REQUEST) << std::hex << code;
    }
    EXPECT_TRUE(CloseHandle(h));
}

/* The identity string needs a buffer of at least its length; another private code stays unknown. */
TEST_F(PrivateCodeTest, TheIdentityStringNeedsABufferOfItsLength)
{
    TestPort.IdentityCodes = TRUE;
    PDEVICE_OBJECT device = Plug();
    ASSERT_NE(device, nullptr);
    HANDLE h = Open(device);
    const ULONG length = TestPortIdentityLength;
    ASSERT_EQ(length, 44u);
    std::vector<uint8_t> exact(length, 0xEE);
    Outcome o = Control(h, IOCTL_PORT_GET_IDENTITY, nullptr, 0, exact.data(), length);
    EXPECT_EQ(o.status, STATUS_SUCCESS);
    EXPECT_EQ(o.information, length);
    EXPECT_EQ(memcmp(exact.data(), TestPortIdentityString, length), 0);
    std::vector<uint8_t> large(200, 0xEE);
    o = Control(h, IOCTL_PORT_GET_IDENTITY, nullptr, 0, large.data(), (ULONG)large.size());
    EXPECT_EQ(o.status, STATUS_SUCCESS);
    EXPECT_EQ(o.information, length);
    std::vector<uint8_t> shorter(length - 1, 0xEE);
    o = Control(h, IOCTL_PORT_GET_IDENTITY, nullptr, 0, shorter.data(), length - 1);
    EXPECT_EQ(o.status, STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(o.information, 0u);
    EXPECT_EQ(Control(h, CTL_CODE(FILE_DEVICE_UNKNOWN, 0x802, METHOD_BUFFERED, FILE_ANY_ACCESS), nullptr, 0,
                      large.data(), (ULONG)large.size())
                  .status,
              STATUS_INVALID_DEVICE_REQUEST);
    EXPECT_TRUE(CloseHandle(h));
}

/* A detachment wait needs 4 bytes, is held while it is the only one (a second is cancelled at
 * once), and ends with STATUS_CANCELLED and no data when it is cancelled or its handle is cleaned
 * up. */
TEST_F(PrivateCodeTest, OneDetachmentWaitIsHeldUntilItsHandleIsCleanedUpOrItIsCancelled)
{
    TestPort.IdentityCodes = TRUE;
    PDEVICE_OBJECT device = Plug();
    ASSERT_NE(device, nullptr);
    HANDLE h = Open(device);
    uint8_t three[3];
    EXPECT_EQ(Control(h, IOCTL_PORT_WAIT_DETACH, nullptr, 0, three, sizeof three).status, STATUS_BUFFER_TOO_SMALL);

    auto wait = Start(h, IOCTL_PORT_WAIT_DETACH, nullptr, 0, sizeof(ULONG));
    EXPECT_FALSE(wait->Done());
    EXPECT_TRUE(Port(device)->IdentityWaitHeld);
    auto second = Start(h, IOCTL_PORT_WAIT_DETACH, nullptr, 0, sizeof(ULONG));
    EXPECT_TRUE(second->Done());
    EXPECT_EQ(second->Status(), STATUS_CANCELLED);
    EXPECT_FALSE(wait->Done()) << "the first stays held";

    ASSERT_TRUE(CancelIo(h));
    ntm::RunUntilIdle();
    EXPECT_EQ(wait->Status(), STATUS_CANCELLED);
    EXPECT_EQ(wait->Information(), 0u);
    EXPECT_FALSE(Port(device)->IdentityWaitHeld);

    auto again = Start(h, IOCTL_PORT_WAIT_DETACH, nullptr, 0, sizeof(ULONG));
    EXPECT_FALSE(again->Done()) << "a new wait is held once the first has gone";
    EXPECT_TRUE(CloseHandle(h));
    ntm::RunUntilIdle();
    EXPECT_EQ(again->Status(), STATUS_CANCELLED);
    EXPECT_EQ(again->Information(), 0u);
    EXPECT_FALSE(Port(device)->IdentityWaitHeld);
}

/* Surprise removal ends a held wait as a detachment: success, 4 bytes, the value 1. */
TEST_F(PrivateCodeTest, SurpriseRemovalEndsTheWaitAsADetachment)
{
    TestPort.IdentityCodes = TRUE;
    PDEVICE_OBJECT device = Plug();
    ASSERT_NE(device, nullptr);
    HANDLE h = Open(device);
    auto wait = Start(h, IOCTL_PORT_WAIT_DETACH, nullptr, 0, 16);
    ASSERT_FALSE(wait->Done());
    Unplug(device, true);
    ASSERT_TRUE(wait->Done());
    EXPECT_EQ(wait->Status(), STATUS_SUCCESS);
    EXPECT_EQ(wait->Information(), sizeof(ULONG));
    ULONG value = 0;
    memcpy(&value, wait->output.data(), sizeof value);
    EXPECT_EQ(value, 1u);
    EXPECT_TRUE(CloseHandle(h));
}

/* The telephony mark is set only where EnableSelectiveSuspendHeuristics enables its detection, and
 * cleared in any case; other internal codes go down the stack to the hub. */
TEST_F(PrivateCodeTest, TheInternalCodesSetAndClearTheTelephonyMarkAndOthersGoDown)
{
    struct MarkCase {
        ULONG heuristics;
        ULONG afterActive;
    };
    for (const MarkCase &c : {MarkCase{0, 0}, MarkCase{SELECTIVE_SUSPEND_TELEPHONY_DETECTION,
                                                        SELECTIVE_SUSPEND_TELEPHONY_DETECTION |
                                                            SELECTIVE_SUSPEND_TELEPHONY_MARK}}) {
        SCOPED_TRACE("heuristics " + std::to_string(c.heuristics));
        PDEVICE_OBJECT device = Plug(PortPlug().Dword(u"EnableSelectiveSuspendHeuristics", c.heuristics));
        ASSERT_NE(device, nullptr);
        Outcome o = SendKernelControl(device, IOCTL_PORT_TSP_ACTIVE, true, nullptr, 0, 0);
        EXPECT_EQ(o.status, STATUS_SUCCESS);
        EXPECT_EQ(o.information, 0u);
        EXPECT_EQ(Port(device)->EnableSelectiveSuspendHeuristics, c.afterActive);
        EXPECT_EQ(SendKernelControl(device, IOCTL_PORT_TSP_INACTIVE, true, nullptr, 0, 0).status, STATUS_SUCCESS);
        EXPECT_EQ(Port(device)->EnableSelectiveSuspendHeuristics, c.heuristics);

        usbsim::ClearLog();
        EXPECT_EQ(SendKernelControl(device, IOCTL_INTERNAL_USB_CYCLE_PORT, true, nullptr, 0, 0).status,
                  STATUS_SUCCESS);
        bool reached = false;
        for (const usbsim::LogEntry &e : usbsim::Log())
            reached |= e.kind == usbsim::EntryKind::Ioctl && e.ioctl == IOCTL_INTERNAL_USB_CYCLE_PORT;
        EXPECT_TRUE(reached) << "the hub saw the request";
        Unplug(device);
    }
}

}  // namespace
}  // namespace porttest
