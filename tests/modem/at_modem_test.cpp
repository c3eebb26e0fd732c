/*
 * The AT-command engine and the sharing interface on the modem build: the CDC personality's send
 * operation with the EnableAtCmdFilter and AtCmdTimeOutInMs copies its start takes from the driver
 * key, and a mobile-broadband client taking over a modem port (OsVersionCode 12, UsePortForMBN 1).
 */
#include "mbn_client.h"
#include "modem_fixture.h"

#include <port/at_command.h>
#include <port/cdc_modem.h>
#include <port/sharing.h>

namespace porttest {
namespace {

// Sends AT commands to a simulated modem by two routes and compares the exact bytes and statuses
// that come back. A callback in the plug scripts the modem's replies before the port is used. One
// test calls the personality's send operation on an opened port. The other lets a sharing client
// register, open and take the port, after which an ordinary open is denied. Time comes from the
// model's clock, so time-outs are measured with ntm::Now().
constexpr LONGLONG kMs = ntm::kMillisecond;

using AtModemTest = ModemTest;

// Calls through the port's personality table, at passive level. The length travels separately, so
// "AT" is passed as 2 bytes. A timeoutMs of 0 leaves the wait to the port's AtCmdTimeOutInMs.
NTSTATUS SendThroughPersonality(PDEVICE_OBJECT device, const std::string &command, ULONG timeoutMs = 0)
{
    return qm71test::RunAtPassive([&] {
        const PortPersonality *p = PortOf(device)->Personality;
        return p->SendAtCommand(device, (ULONG)command.size(), reinterpret_cast<const UCHAR *>(command.data()),
                                timeoutMs);
    });
}

TEST_F(AtModemTest, TheCdcPersonalitySendsCommandsWithTheCopiesItsStartTook)
{
    PortPlug plug;
    plug.Dword(u"EnableAtCmdFilter", 1).Dword(u"AtCmdTimeOutInMs", 1500);
    plug.plugged = [](usbsim::Port &, usbsim::CdcAcmModem &modem) {
        usbsim::AtReply ok = usbsim::AtReply::Ok();
        ok.splits = {3};   // the echo "AT\r" in a chunk of its own
        modem.At().On("AT", ok);
        // Without any reply, only the time-out can end this command.
        modem.At().On("AT+SLOW", usbsim::AtReply::Silence());
    };
    PDEVICE_OBJECT device = Plug(plug);
    ASSERT_NE(device, nullptr);
    EXPECT_EQ(1u, Port(device)->At.EnableAtCmdFilter);
    EXPECT_EQ(1500u, Port(device)->At.AtCmdTimeOutInMs);
    EXPECT_EQ(ORVAMODEM_SendAtCmd, Port(device)->Personality->SendAtCommand);
    HANDLE h = Open(device);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    ntm::AdvanceTime(10 * kMs);
    EXPECT_EQ(STATUS_SUCCESS, SendThroughPersonality(device, "AT"));
    // The three echoed bytes are gone: the response buffer holds just the six bytes of the final
    // result.
    EXPECT_EQ("\r\nOK\r\n", std::string(reinterpret_cast<char *>(Port(device)->At.ResponseBuffer),
                                        Port(device)->At.ResponseLength));
    EXPECT_EQ(STATUS_UNSUCCESSFUL, SendThroughPersonality(device, "AT+BOGUS"));
    // Taken after AT+BOGUS, so that only the silent command is timed; both end in the same status.
    const LONGLONG start = ntm::Now();
    EXPECT_EQ(STATUS_UNSUCCESSFUL, SendThroughPersonality(device, "AT+SLOW"));
    EXPECT_GE(ntm::Now() - start, 1500 * kMs);
    EXPECT_LT(ntm::Now() - start, 1600 * kMs);
    OpenPort p{device, h, Port(device), &ModemOf(device), UsbPortOf(device)};
    // The answers went to the command engine, so none of their bytes wait for the application's
    // reads.
    EXPECT_TRUE(ReadHeld(p).empty());
    CloseHandle(h);
}

TEST_F(AtModemTest, AMobileBroadbandClientTakesOverTheModemPort)
{
    PortPlug plug;
    plug.Dword(u"UsePortForMBN", 1);
    plug.plugged = [](usbsim::Port &, usbsim::CdcAcmModem &modem) {
        // With echo off, the response compared below begins directly with the information line.
        modem.At().echo = false;
        modem.At().On("AT+CGMI", usbsim::AtReply::Info({"QM71"}));
    };
    PDEVICE_OBJECT device = Plug(plug);
    ASSERT_NE(device, nullptr);
    mbnclient::Client client;
    ASSERT_EQ(STATUS_SUCCESS, client.Query(device));
    EXPECT_EQ(SHARING_RESULT_SUCCESS, client.Register());
    EXPECT_EQ(SHARING_RESULT_SUCCESS, client.Open(client.Handle()));
    EXPECT_EQ(STATUS_SUCCESS, qm71test::RunAtPassive([&] { return client.OpenPort(); }));
    // The client holds the port now, so an ordinary open must fail.
    EXPECT_EQ(INVALID_HANDLE_VALUE, Open(device));
    EXPECT_EQ((DWORD)ERROR_ACCESS_DENIED, GetLastError());
    ntm::AdvanceTime(10 * kMs);
    std::string response;
    EXPECT_EQ(STATUS_SUCCESS, qm71test::RunAtPassive([&] { return client.Send("AT+CGMI", &response); }));
    EXPECT_EQ("\r\nQM71\r\n\r\nOK\r\n", response);
    // No command is pending, so this line reaches the client as an indication with code 2 instead
    // of as a response.
    ModemOf(device).At().Unsolicited("+CMTI: \"SM\",4");
    ntm::AdvanceTime(5 * kMs);
    ASSERT_EQ(1u, client.indications.size());
    EXPECT_EQ(2u, client.indications[0].code);
    /* The handset goes: the client hears code 1 and lets everything go. */
    Unplug(device, true);
    ASSERT_LT(1u, client.indications.size());
    // Entry 0 is the unsolicited line from before, so the check of the removal starts at 1. The
    // number of code 1 indications is left open.
    for (size_t i = 1; i < client.indications.size(); i++) {
        EXPECT_EQ(1u, client.indications[i].code);
        EXPECT_EQ(0u, client.indications[i].text.size());
    }
    // The teardown runs in the reverse order of the setup: port, then open, then reference.
    qm71test::RunAtPassive([&] {
        client.ClosePort();
        return STATUS_SUCCESS;
    });
    EXPECT_EQ(SHARING_RESULT_SUCCESS, client.Close());
    client.Dereference();
    // The last references may go later, so the pool is checked only after the count has reached
    // zero.
    EXPECT_TRUE(ntm::RunUntil([&] { return ntm::DeviceReferenceCount(device) == 0; }, 10 * ntm::kSecond));
    EXPECT_EQ(0u, ntm::PoolBlocksInUse(SHARING_CONTEXT_POOL_TAG));
}

}  // namespace
}  // namespace porttest
