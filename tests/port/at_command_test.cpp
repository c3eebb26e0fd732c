/*
 * ORVAMODEM_SendAtCmd through the personality's send operation while an application holds the port
 * open (reception runs only then), against the simulated modem's AT responder: OK, ERROR, answer
 * time-outs, a transmission slower than 500 ms, a stalled OUT pipe, bad lengths, a call above
 * PASSIVE_LEVEL, the echo filter, and the transfer's own request and bytes.
 */
#include "data_fixture.h"

#include <port/at_command.h>
#include <port/cdc_modem.h>

namespace porttest {
namespace {

// Delays given to the simulator and differences of ntm::Now() are in this one unit, so 1200 * kMs
// compares directly with a measured wait.
constexpr LONGLONG kMs = ntm::kMillisecond;

class AtCommandTest : public DataPortTest {
protected:
    void SetUp() override
    {
        DataPortTest::SetUp();
        // The personality is shared and outlives the test, so the operation put in here stays
        // until TearDown takes it out again.
        TestPortPersonality.SendAtCommand = ORVAMODEM_SendAtCmd;
    }
    void TearDown() override
    {
        DataPortTest::TearDown();
        // Cleared after the base's tear-down, so a port that still exists while that runs keeps
        // its send operation.
        TestPortPersonality.SendAtCommand = nullptr;
    }

    /* A port on a modem answering AT commands, opened by an application; the AT copies as the CDC
     * start takes them. */
    OpenPort PlugAndOpenAt(ULONG filter = 0, ULONG answerTimeoutMs = 5000,
                           std::function<void(usbsim::CdcAcmModem &)> script = nullptr)
    {
        PortPlug plug;
        plug.plugged = [script](usbsim::Port &, usbsim::CdcAcmModem &modem) {
            // Command mode is set before the script runs, so the script adjusts a modem that
            // already answers commands and has the last word on its settings.
            modem.SetDataMode(false);
            if (script)
                script(modem);
        };
        // The filter and time-out go in through the callback, while the port is being brought up;
        // a test that needs other values plugs a new port.
        OpenPort p = PlugAndOpen(plug, 8, [filter, answerTimeoutMs](PDEVICE_OBJECT device) {
            Port(device)->At.EnableAtCmdFilter = filter;
            Port(device)->At.AtCmdTimeOutInMs = answerTimeoutMs;
        });
        return p;
    }

    /* The personality's send operation at PASSIVE_LEVEL, as a caller of the personality runs it. */
    NTSTATUS Send(const OpenPort &p, const std::string &command, ULONG timeoutMs = 0)
    {
        return SendLength(p, command, (ULONG)command.size(), timeoutMs);
    }
    // The length is passed on as given and need not match the string, which lets a test announce
    // more bytes than exist. Such a call must be refused before the command is read.
    NTSTATUS SendLength(const OpenPort &p, const std::string &command, ULONG length, ULONG timeoutMs = 0)
    {
        return qm71test::RunAtPassive([&] {
            return p.port->Personality->SendAtCommand(p.device, length, reinterpret_cast<const UCHAR *>(command.data()),
                                                      timeoutMs);
        });
    }

    static size_t Count(const OpenPort &p, USHORT function)
    {
        size_t n = 0;
        // The count runs over the whole log, including the start of the device, so callers take a
        // count before the step and compare the difference.
        for (const usbsim::LogEntry &e : p.usb->Log())
            n += e.kind == usbsim::EntryKind::Urb && e.function == function ? 1 : 0;
        return n;
    }
};

TEST_F(AtCommandTest, TheFinalResultDecidesAndTheAnswerStaysOutOfTheRing)
{
    struct Case {
        const char *command;
        NTSTATUS expected;
    } cases[] = {
        {"AT", STATUS_SUCCESS},
        {"ATI", STATUS_SUCCESS},
        {"AT+BOGUS", STATUS_UNSUCCESSFUL},
    };
    OpenPort p = PlugAndOpenAt();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.command);
        // The Send in the message is evaluated only when the comparison fails, so a passing case
        // puts one command on the wire.
        EXPECT_EQ(c.expected, Send(p, c.command)) << StatusText(Send(p, c.command));
        EXPECT_EQ(c.command, p.modem->At().Commands().back());
        const std::vector<usbsim::LogEntry> out = OutTransfers(p);
        ASSERT_FALSE(out.empty());
        // The carriage return is added on the way out: "AT" leaves as the three bytes "AT\r",
        // while the modem's own list of commands shows it without the terminator.
        EXPECT_EQ(std::string(c.command) + "\r", std::string(out.back().outData.begin(), out.back().outData.end()));
        EXPECT_TRUE(ReadHeld(p).empty());
        EXPECT_FALSE(p.port->At.CommandInFlight);
    }
}

TEST_F(AtCommandTest, WithoutAFinalAnswerTheCommandFailsAtItsTimeOut)
{
    struct Case {
        const char *name;
        ULONG copy;         // the AtCmdTimeOutInMs copy
        ULONG timeoutMs;    // the caller's
        LONGLONG waited;
    } cases[] = {
        {"the caller's time-out", 5000, 1200, 1200 * kMs},
        {"the copy when the caller passes 0", 2000, 0, 2000 * kMs},
        {"5000 ms when the copy is 0 too", 0, 0, 5000 * kMs},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Silence means no final result can end the wait, so its length shows which time-out was
        // in force. The caller's non-zero value goes first, then the port's copy, then 5000 ms.
        OpenPort p = PlugAndOpenAt(0, c.copy, [](usbsim::CdcAcmModem &m) { m.At().On("AT+SLOW", usbsim::AtReply::Silence()); });
        const LONGLONG start = ntm::Now();
        EXPECT_EQ(STATUS_UNSUCCESSFUL, Send(p, "AT+SLOW", c.timeoutMs));
        const LONGLONG took = ntm::Now() - start;
        EXPECT_GE(took, c.waited);
        // The narrow upper bound tells the sources apart: in the first case the wait must lie from
        // 1200 up to but not including 1300 ms, which the copy's 5000 ms would miss.
        EXPECT_LT(took, c.waited + 100 * kMs);
        CloseAndUnplug(p);
    }
}

TEST_F(AtCommandTest, ATransmissionSlowerThan500MsAbortsTheOutPipe)
{
    struct Case {
        const char *name;
        usbsim::Rule rule;
    } cases[] = {
        {"never completing", usbsim::Rule{usbsim::Match(), 0, 1, std::nullopt, usbsim::Completion::Never, 0}},
        {"600 ms late, the answer would have come",
         usbsim::Rule{usbsim::Match(), 0, 1, std::nullopt, usbsim::Completion::Bus, 600 * kMs}},
    };
    // Each case is taken by value because its rule needs the OUT pipe of a modem that exists only
    // once the port is plugged.
    for (Case c : cases) {
        SCOPED_TRACE(c.name);
        OpenPort p = PlugAndOpenAt();
        c.rule.match = usbsim::Match::Pipe(p.modem->DataOut());
        p.usb->AddRule(c.rule);
        const size_t aborts = Count(p, URB_FUNCTION_ABORT_PIPE);
        // The caller passes 0 and the copy is 5000 ms, so the 500 ms limit on the transmission is
        // separate from the wait for an answer. It also has its own status, where a missing answer
        // gives STATUS_UNSUCCESSFUL.
        EXPECT_EQ(STATUS_IO_TIMEOUT, Send(p, "AT"));
        EXPECT_EQ(aborts + 1, Count(p, URB_FUNCTION_ABORT_PIPE));
        // The engine has let go of the request before returning; a leftover pointer or transfer
        // mark would stand in the way of the next command.
        EXPECT_EQ(nullptr, p.port->At.TransmitIrp);
        EXPECT_EQ(0, p.port->At.TransferOut);
        /* The port goes on: the next command is answered. */
        EXPECT_EQ(STATUS_SUCCESS, Send(p, "AT"));
        CloseAndUnplug(p);
    }
}

TEST_F(AtCommandTest, AStalledOutPipeIsResetAndTheCommandFails)
{
    OpenPort p = PlugAndOpenAt(0, 1000);
    p.usb->Inject(usbsim::Match::Pipe(p.modem->DataOut()), usbsim::Fault::Stall());
    const size_t resets = Count(p, URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL);
    EXPECT_EQ(STATUS_UNSUCCESSFUL, Send(p, "AT"));
    // Outstanding work is run before counting, so the test does not depend on the pipe reset being
    // complete when Send returns.
    ntm::RunUntilIdle();
    EXPECT_EQ(resets + 1, Count(p, URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL));
    // Checked before the second Send, which records a transmit status of its own.
    EXPECT_EQ(STATUS_UNSUCCESSFUL, p.port->At.TransmitStatus);
    EXPECT_EQ(STATUS_SUCCESS, Send(p, "AT"));
}

TEST_F(AtCommandTest, BadLengthsAndCallsAboveDispatchAreRefusedBeforeAnythingIsSent)
{
    OpenPort p = PlugAndOpenAt();
    const std::string longest(AT_COMMAND_MAXIMUM_LENGTH, 'A');
    const size_t sent = OutTransfers(p).size();
    // Adding one for the carriage return to 0xFFFFFFFF wraps to 0 in a ULONG, so a limit checked
    // on the sum would let this length through.
    EXPECT_EQ(STATUS_INVALID_PARAMETER, SendLength(p, "AT", 0xFFFFFFFFu));
    const std::string tooLong(AT_COMMAND_MAXIMUM_LENGTH + 1, 'A');
    EXPECT_EQ(STATUS_INVALID_PARAMETER, Send(p, tooLong));
    // A starting value the call is not expected to return, so a body that never ran cannot pass
    // for a refusal.
    NTSTATUS atDispatch = STATUS_PENDING;
    ntm::RunAtIrql(DISPATCH_LEVEL, [&] {
        // Called directly, because the Send helper would bring the call back to PASSIVE_LEVEL.
        // DISPATCH_LEVEL itself is already too high.
        atDispatch = ORVAMODEM_SendAtCmd(p.device, 2, reinterpret_cast<const UCHAR *>("AT"), 0);
    });
    EXPECT_EQ(STATUS_NONCONTINUABLE_EXCEPTION, atDispatch);
    EXPECT_EQ(sent, OutTransfers(p).size());
    /* The longest command fills the echo buffer exactly; the modem refuses a line that long. */
    EXPECT_EQ(STATUS_UNSUCCESSFUL, Send(p, longest, 300));
    EXPECT_EQ(sent + 1, OutTransfers(p).size());
}

TEST_F(AtCommandTest, TheFilterDropsTheEchoAndLeavesUnsolicitedLinesToTheRing)
{
    for (ULONG filter : {0u, 1u}) {
        SCOPED_TRACE("EnableAtCmdFilter " + std::to_string(filter));
        OpenPort p = PlugAndOpenAt(filter, 5000, [](usbsim::CdcAcmModem &m) {
            usbsim::AtReply reply = usbsim::AtReply::Ok();
            reply.splits = {3};   // "AT\r" | "\r\nOK\r\n"
            // The gap brings the echo in a chunk of its own. The filter drops a chunk holding the
            // echo as a whole, so an answer in the same chunk would be lost with it.
            reply.splitGap = 2 * kMs;
            m.At().On("AT", reply);
        });
        EXPECT_EQ(STATUS_SUCCESS, Send(p, "AT"));
        // Without the filter the response holds all nine bytes, the three of the echo and the six
        // of the answer; with it the first chunk is dropped and six remain.
        EXPECT_EQ(filter ? std::string("\r\nOK\r\n") : std::string("AT\r\r\nOK\r\n"),
                  std::string(reinterpret_cast<char *>(p.port->At.ResponseBuffer), p.port->At.ResponseLength));
        EXPECT_TRUE(ReadHeld(p).empty());
        CloseAndUnplug(p);
    }
    /* With the filter, a ring line before the answer is the application's. */
    OpenPort p = PlugAndOpenAt(1, 5000, [](usbsim::CdcAcmModem &m) {
        // With the echo off the filter never meets the command's text, so the ring line cannot be
        // taken for part of the answer. It is no final result either, and the command runs into
        // its 500 ms time-out.
        m.At().echo = false;
        m.At().On("ATA", usbsim::AtReply::Raw("\r\nRING\r\n"), 1);
    });
    EXPECT_EQ(STATUS_UNSUCCESSFUL, Send(p, "ATA", 500));
    const std::vector<uint8_t> held = ReadHeld(p);
    EXPECT_EQ("\r\nRING\r\n", std::string(held.begin(), held.end()));
}

TEST_F(AtCommandTest, TheCommandIsInFlightBeforeItsTransferGoesDownAndNotAfterAFailedSend)
{
    OpenPort p = PlugAndOpenAt();
    bool inFlightAtSend = false;
    // The flag is sampled at the moment the request is handed down. Were it set later, a quick
    // answer could arrive while no command seemed to be waiting and end up in the ring.
    ntm::Forcing f = ntm::ForceAtCall("IoCallDriver", ntm::forced::Call([&] {
        inFlightAtSend = p.port->At.CommandInFlight != 0;
    }));
    EXPECT_EQ(STATUS_SUCCESS, Send(p, "AT"));
    EXPECT_TRUE(f.Ran());
    EXPECT_TRUE(inFlightAtSend);

    /* The request's allocation fails (after the command's copy): nothing is sent, nothing left. */
    const size_t blocks = ntm::PoolBlocksInUse(kPortTag);
    const size_t sent = OutTransfers(p).size();
    ntm::FailPoolAllocation(2, kPortTag);
    EXPECT_EQ(STATUS_INSUFFICIENT_RESOURCES, Send(p, "AT"));
    EXPECT_FALSE(p.port->At.CommandInFlight);
    // An unchanged block count shows that the copy of the command, made by the first allocation,
    // is freed when the second one fails.
    EXPECT_EQ(blocks, ntm::PoolBlocksInUse(kPortTag));
    EXPECT_EQ(sent, OutTransfers(p).size());
}

TEST_F(AtCommandTest, CommandsGoOutUnpaddedInBytePaddingMode)
{
    // Set before the plug, because the port takes its own copy while starting.
    TestPort.BytePadding = TRUE;
    OpenPort p = PlugAndOpenAt();
    // Without this check the test would pass just as well on a port that never entered the padding
    // mode.
    ASSERT_EQ(1u, p.port->BytePadding);
    EXPECT_EQ(STATUS_SUCCESS, Send(p, "AT"));
    const std::vector<usbsim::LogEntry> out = OutTransfers(p);
    ASSERT_FALSE(out.empty());
    EXPECT_EQ("AT\r", std::string(out.back().outData.begin(), out.back().outData.end()));
}

}  // namespace
}  // namespace porttest
