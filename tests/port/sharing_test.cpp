/*
 * The sharing interface in mobile-broadband mode (OsVersionCode 12, UsePortForMBN 1), driven by the
 * simulated client in its calling order against the simulated modem: the query's gates, the result
 * words of Register, Open and Close, the port's exclusive open, commands and indications, abort,
 * stop and surprise removal, and the references the contexts hold.
 */
#include "data_fixture.h"
#include "mbn_client.h"

#include <port/at_command.h>
#include <port/sharing.h>

#include <framework/selective_suspend.h>

namespace porttest {
namespace {

using mbnclient::Client;
using mbnclient::ConnectBehaviour;
using mbnclient::QueryShape;

// Each test plugs a simulated modem port, walks a simulated client through the sharing interface
// and checks both what the client is told and what the port and the device's reference count look
// like afterwards. The order is fixed: Query obtains the context, Register and Open make the
// connection, the port's own open lets answers be received, and ClosePort, Close and Dereference
// undo these in reverse. Time is simulated, so a wait lasting minutes is driven by advancing the
// clock, and a call that blocks must run on its own thread while the test does so. The device
// reference count is the common yardstick: one for the context, one more for a connection.
constexpr LONGLONG kMs = ntm::kMillisecond;


// The helpers build on each other: PlugMbn supplies the port, Connect brings a client up to the
// point where commands work, and SendCommand or StartCommand then issues one, either waiting for
// it or leaving it running.
class SharingTest : public DataPortTest {
protected:
    /* A port in mobile-broadband mode on a modem answering AT commands (script run at the plug). */
    OpenPort PlugMbn(ULONG usePortForMbn = 1, std::function<void(usbsim::CdcAcmModem &)> script = nullptr,
                     std::function<void(PortPlug &)> more = nullptr)
    {
        PortPlug plug;
        plug.Dword(u"UsePortForMBN", usePortForMbn);
        // The script is captured by value because the hook is stored in the plug and called later.
        // A test without a script still gets a callable hook that does nothing.
        plug.plugged = [script](usbsim::Port &, usbsim::CdcAcmModem &modem) {
            if (script)
                script(modem);
        };
        // Runs after the settings above are in place, so a test can add to them or replace them
        // before the device is plugged.
        if (more)
            more(plug);
        OpenPort p;
        p.device = Plug(plug);
        // ADD_FAILURE is used because gtest's fatal assertions need a function returning void. The
        // port, modem and USB port are looked up from the device, so they are left unset here.
        if (p.device == nullptr) {
            ADD_FAILURE() << "the port was not added";
            return p;
        }
        p.port = Port(p.device);
        p.modem = &ModemOf(p.device);
        p.usb = UsbPortOf(p.device);
        return p;
    }

    /* Query, Register, Open and the port's open: the client's calling order up to its commands. */
    void Connect(Client &client, const OpenPort &p, bool openPort = true)
    {
        // Each step depends on the one before it, so a failure ends the sequence at once instead
        // of producing a trail of later errors.
        ASSERT_EQ(STATUS_SUCCESS, client.Query(p.device));
        ASSERT_EQ(SHARING_RESULT_SUCCESS, client.Register());
        ASSERT_EQ(SHARING_RESULT_SUCCESS, client.Open(client.Handle()));
        // Tests that are only about the connection, or that need the port to stay idle, pass false
        // and get a connected client without an open port.
        if (openPort) {
            ASSERT_EQ(STATUS_SUCCESS, RunAtPassive([&] { return client.OpenPort(); }));
        }
        ntm::AdvanceTime(10 * kMs);
    }

    // Inside the class this name hides the namespace function, so the forward has to be qualified;
    // without that it would call itself.
    static NTSTATUS RunAtPassive(const std::function<NTSTATUS()> &fn) { return qm71test::RunAtPassive(fn); }

    /* A command from a thread of the client's, left running. */
    struct Command {
        // Stays pending until Send has returned, so an unfinished command cannot be mistaken for
        // one that succeeded.
        NTSTATUS status = STATUS_PENDING;
        std::string response;
        ULONG length = 0;
        bool done = false;
        ntm::Thread thread;
    };
    std::unique_ptr<Command> StartCommand(Client &client, const std::string &text)
    {
        // The thread writes through the raw pointer, so the command lives on the heap, where its
        // address survives the move to the caller. The caller must join the thread before dropping
        // or replacing the command.
        auto c = std::make_unique<Command>();
        Command *raw = c.get();
        c->thread = ntm::StartThread("client command", [&client, raw, text] {
            raw->status = client.Send(text, &raw->response, &raw->length);
            // Set last, so whoever sees done as true finds the status, response and length already
            // stored.
            raw->done = true;
        });
        // Lets the new thread run as far as it can, so that on return the command is under way and
        // not merely created.
        ntm::RunUntilIdle();
        return c;
    }
    NTSTATUS SendCommand(Client &client, const std::string &text, std::string *response = nullptr,
                         ULONG *length = nullptr)
    {
        // Returns only when the command has ended. A command that is expected to hang goes through
        // StartCommand, since here nobody would be left to abort it.
        return RunAtPassive([&] { return client.Send(text, response, length); });
    }
};

TEST_F(SharingTest, TheQueryIsAnsweredOnlyInMbnModeAndWithAWellFormedRequest)
{
    // The hook field is the status expected from the direct call; what the client sees through the
    // stack is derived from it further down.
    struct Case {
        const char *name;
        ULONG osVersionCode;
        ULONG usePortForMbn;
        QueryShape shape;
        NTSTATUS hook;
    };
    QueryShape right;
    // Each malformed shape is a copy of the right one with a single field changed, so a refusal
    // can be put down to that field alone.
    QueryShape otherType = right, small = right, version0 = right, noBuffer = right, specific = right;
    otherType.rightType = false;
    small.size = 48;
    version0.version = 0;
    noBuffer.interfaceBuffer = false;
    specific.specificData = true;
    const Case cases[] = {
        {"OsVersionCode 11", 11, 1, right, STATUS_UNSUCCESSFUL},
        {"UsePortForMBN 0", 12, 0, right, STATUS_UNSUCCESSFUL},
        {"another interface type", 12, 1, otherType, STATUS_UNSUCCESSFUL},
        {"Size 48", 12, 1, small, STATUS_BUFFER_TOO_SMALL},
        {"Version 0", 12, 1, version0, STATUS_INVALID_PARAMETER},
        {"no Interface buffer", 12, 1, noBuffer, STATUS_INVALID_PARAMETER},
        {"InterfaceSpecificData set", 12, 1, specific, STATUS_INVALID_PARAMETER},
        {"well formed", 12, 1, right, STATUS_SUCCESS},
        {"code 13", 13, 1, right, STATUS_SUCCESS},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ntm::SetOsVersionCode(c.osVersionCode);
        OpenPort p = PlugMbn(c.usePortForMbn);
        // Taken after the plug, so it counts whatever the device holds by itself and the checks
        // below see just what the query adds and gives back.
        const LONG_PTR references = ntm::DeviceReferenceCount(p.device);
        /* The hook's own answer. */
        IO_STACK_LOCATION stack{};
        PortSharingInterface received{};
        // Only the address matters: the case is about the pointer being non-null, not about what
        // it points to.
        static uint8_t specificData;
        static const GUID kOtherType = {0x12345678, 0x1234, 0x1234, {1, 2, 3, 4, 5, 6, 7, 8}};
        stack.Parameters.QueryInterface.InterfaceType = c.shape.rightType ? &PortSharingInterfaceGuid : &kOtherType;
        stack.Parameters.QueryInterface.Size = c.shape.size;
        stack.Parameters.QueryInterface.Version = c.shape.version;
        stack.Parameters.QueryInterface.Interface = c.shape.interfaceBuffer ? reinterpret_cast<PINTERFACE>(&received) : nullptr;
        stack.Parameters.QueryInterface.InterfaceSpecificData = c.shape.specificData ? &specificData : nullptr;
        // Calling the hook directly shows its exact status, which is lost on the way through the
        // stack.
        EXPECT_EQ(c.hook, RunAtPassive([&] { return ORVAMODEM_QueryInterface(Fdo(p.device), nullptr, &stack); }));
        if (c.hook == STATUS_SUCCESS) {
            EXPECT_EQ(sizeof(PortSharingInterface), received.Size);
            EXPECT_EQ(1, received.Version);
            EXPECT_EQ(references + 1, ntm::DeviceReferenceCount(p.device));
            // A successful answer hands over a reference along with the context. Without this
            // release the pool and reference checks that follow would fail.
            received.InterfaceDereference(received.Context);
        }
        EXPECT_EQ(0u, ntm::PoolBlocksInUse(SHARING_CONTEXT_POOL_TAG));
        EXPECT_EQ(references, ntm::DeviceReferenceCount(p.device));
        /* Through the stack: a refusal leaves the status the devices below set. */
        Client client;
        // For Size 48, for example, the hook answers STATUS_BUFFER_TOO_SMALL but the client gets
        // STATUS_NOT_SUPPORTED, so a client cannot learn from the status why it was refused.
        const NTSTATUS status = client.Query(p.device, c.shape);
        EXPECT_EQ(c.hook == STATUS_SUCCESS ? STATUS_SUCCESS : STATUS_NOT_SUPPORTED, status) << StatusText(status);
        EXPECT_EQ(c.hook == STATUS_SUCCESS, client.HasInterface());
        /* Outside mobile-broadband mode an application opens the port as usual. */
        const bool mbn = c.osVersionCode >= 12 && c.usePortForMbn != 0;
        // The mode depends on the version code and the setting, not on the query: after the Size
        // 48 request the port is still closed to applications, while with code 11 the same open
        // succeeds.
        HANDLE h = Open(p.device);
        EXPECT_EQ(!mbn, h != INVALID_HANDLE_VALUE);
        if (h != INVALID_HANDLE_VALUE) {
            CloseHandle(h);
        } else {
            EXPECT_EQ((DWORD)ERROR_ACCESS_DENIED, GetLastError());
        }
        // The context holds a device reference, so it is released before the device is unplugged.
        if (client.HasInterface())
            client.Dereference();
        Unplug(p.device);
    }
}

TEST_F(SharingTest, RegisterOpenAndCloseAnswerTheirResultWords)
{
    OpenPort p = PlugMbn();
    // Taken before the query: the context brings the count to baseline + 1 and a connection to
    // baseline + 2.
    const LONG_PTR baseline = ntm::DeviceReferenceCount(p.device);
    Client client;
    ASSERT_EQ(STATUS_SUCCESS, client.Query(p.device));
    uint32_t word = 0;
    /* Malformed records: a wrong size leaves the result word alone. */
    EXPECT_EQ(SHARING_RESULT_MALFORMED, client.Register(false, 63, 0, true, &word));
    EXPECT_EQ(Client::kPoison, word);
    EXPECT_EQ(SHARING_RESULT_MALFORMED, client.Register(false, 65, 0, true, &word));
    EXPECT_EQ(Client::kPoison, word);
    EXPECT_EQ(SHARING_RESULT_MALFORMED, client.RegisterNull());
    // With the right size the record is judged by its contents and the refusal is written into the
    // word as well, whereas 63 and 65 leave the poison in place.
    EXPECT_EQ(SHARING_RESULT_MALFORMED, client.Register(false, 64, 1, true, &word));
    EXPECT_EQ(SHARING_RESULT_MALFORMED, word);
    EXPECT_EQ(SHARING_RESULT_MALFORMED, client.Register(false, 64, 0, false, &word));
    EXPECT_EQ(SHARING_RESULT_MALFORMED, client.Open(client.Handle(), 16, &word));
    EXPECT_EQ(Client::kPoison, word);
    EXPECT_EQ(SHARING_RESULT_MALFORMED, client.Close(24, &word));
    EXPECT_EQ(Client::kPoison, word);
    /* Close before any connect, Register twice. */
    EXPECT_EQ(SHARING_RESULT_NOT_CONNECTED, client.Close(sizeof(SharingCloseRequest), &word));
    EXPECT_EQ(SHARING_RESULT_NOT_CONNECTED, word);
    // This first good Register succeeds after all the refused ones, which shows that a malformed
    // record leaves nothing registered.
    EXPECT_EQ(SHARING_RESULT_SUCCESS, client.Register(false, 64, 0, true, &word));
    EXPECT_EQ(SHARING_RESULT_SUCCESS, word);
    EXPECT_EQ(SHARING_RESULT_ALREADY, client.Register(false, 64, 0, true, &word));
    EXPECT_EQ(SHARING_RESULT_ALREADY, word);
    /* Open connects (one device reference), a second Open is answered 0 without another. */
    EXPECT_EQ(SHARING_RESULT_SUCCESS, client.Open(client.Handle(), 24, &word));
    EXPECT_EQ(SHARING_RESULT_SUCCESS, word);
    EXPECT_EQ(baseline + 2, ntm::DeviceReferenceCount(p.device));
    EXPECT_EQ(SHARING_RESULT_SUCCESS, client.Open(client.Handle()));
    EXPECT_EQ(baseline + 2, ntm::DeviceReferenceCount(p.device));
    // The second Open is answered from the existing connection, without calling the client's
    // connect routine again.
    EXPECT_EQ(1, client.connectCalls);
    EXPECT_EQ(client.Handle(), p.port->Mbn.ClientHandle);
    EXPECT_EQ(&client.Callbacks(), p.port->Mbn.Callbacks);
    EXPECT_NE(nullptr, p.port->Mbn.Registration);
    /* The port's open: once. */
    EXPECT_EQ(STATUS_SUCCESS, RunAtPassive([&] { return client.OpenPort(); }));
    // The port's open is exclusive even towards the client that already holds it.
    EXPECT_EQ(STATUS_ACCESS_DENIED, RunAtPassive([&] { return client.OpenPort(); }));
    // ClosePort yields no status while the helper expects one, hence the constant return value.
    RunAtPassive([&] {
        client.ClosePort();
        return STATUS_SUCCESS;
    });
    /* Close, then Close again. */
    EXPECT_EQ(SHARING_RESULT_SUCCESS, client.Close(sizeof(SharingCloseRequest), &word));
    EXPECT_EQ(SHARING_RESULT_SUCCESS, word);
    // Fatal on a wrong count, because the next lines index the first entry.
    ASSERT_EQ(1u, client.disconnects.size());
    EXPECT_EQ(client.Handle(), client.disconnects[0].ClientHandle);
    EXPECT_EQ(client.Interface().Context, client.disconnects[0].Context);
    EXPECT_EQ(nullptr, p.port->Mbn.Callbacks);
    EXPECT_EQ(nullptr, p.port->Mbn.ClientHandle);
    EXPECT_EQ(nullptr, p.port->Mbn.Registration);
    EXPECT_EQ(SHARING_RESULT_NOT_CONNECTED, client.Close());
    // Close gave back the connection's reference only; the context's own one remains until the
    // Dereference below.
    EXPECT_EQ(baseline + 1, ntm::DeviceReferenceCount(p.device));
    client.Dereference();
    EXPECT_EQ(baseline, ntm::DeviceReferenceCount(p.device));
    EXPECT_EQ(0u, ntm::PoolBlocksInUse(SHARING_CONTEXT_POOL_TAG));
}

TEST_F(SharingTest, TheConnectRoutineDecidesTheConnection)
{
    // The expected result and portTold are separate columns because they can differ: with the
    // completion field emptied the result is 0, yet the port never receives the callbacks.
    struct Case {
        const char *name;
        bool routine;
        ConnectBehaviour behaviour;
        bool connectNow;
        ULONG result;
        bool portTold;        // the port holds the client's callbacks
        bool ownHandle;
    } cases[] = {
        {"accepted", true, ConnectBehaviour::Accept, false, 0, true, false},
        {"its own handle", true, ConnectBehaviour::SetOwnHandle, false, 0, true, true},
        {"refused by its return", true, ConnectBehaviour::RefuseByReturn, false, 0x301, false, false},
        {"refused by the refusal status", true, ConnectBehaviour::RefuseByStatus, false, 0x301, false, false},
        {"completion field emptied", true, ConnectBehaviour::ClearCompletion, false, 0, false, false},
        {"completion wrapped", true, ConnectBehaviour::WrapCompletion, false, 0, true, false},
        {"no connect routine, connecting at Register", false, ConnectBehaviour::Accept, true, 0, true, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        OpenPort p = PlugMbn();
        const LONG_PTR baseline = ntm::DeviceReferenceCount(p.device);
        Client client;
        client.withConnectRoutine = c.routine;
        client.connect = c.behaviour;
        ASSERT_EQ(STATUS_SUCCESS, client.Query(p.device));
        // With connectNow the connection is made inside Register, so Open is skipped and its
        // result stands for the whole attempt.
        ULONG result = client.Register(c.connectNow);
        if (!c.connectNow)
            result = client.Open(client.Handle());
        EXPECT_EQ(c.result, result);
        EXPECT_EQ(c.portTold, p.port->Mbn.Callbacks == &client.Callbacks());
        if (c.portTold) {
            // A connection made at Register never passed a handle, so the port holds null;
            // otherwise it holds the handle given to Open, unless the connect routine put its own
            // in place.
            EXPECT_EQ(c.ownHandle ? client.OwnHandle() : (c.connectNow ? nullptr : client.Handle()), p.port->Mbn.ClientHandle);
        }
        // The count follows the result, not portTold: the emptied completion counts as connected
        // and gives baseline + 2, while a refusal leaves baseline + 1.
        EXPECT_EQ(baseline + (result == 0 ? 2 : 1), ntm::DeviceReferenceCount(p.device));
        /* A connected context closes (whatever its handle), an unconnected one answers 0x106. */
        EXPECT_EQ(result == 0 ? SHARING_RESULT_SUCCESS : SHARING_RESULT_NOT_CONNECTED, client.Close());
        // The wrapped completion must have been called exactly once, with 0.
        if (c.behaviour == ConnectBehaviour::WrapCompletion) {
            EXPECT_EQ((std::vector<ULONG>{0}), client.completions);
        }
        EXPECT_EQ(nullptr, p.port->Mbn.Callbacks);
        EXPECT_EQ(baseline + 1, ntm::DeviceReferenceCount(p.device));
        client.Dereference();
        EXPECT_EQ(baseline, ntm::DeviceReferenceCount(p.device));
        Unplug(p.device);
    }
}

TEST_F(SharingTest, TheLastDereferenceClosesAConnectionAndASecondClientIsTurnedAway)
{
    OpenPort p = PlugMbn();
    const LONG_PTR baseline = ntm::DeviceReferenceCount(p.device);
    Client first, second;
    Connect(first, p, false);
    ASSERT_EQ(STATUS_SUCCESS, second.Query(p.device));
    // Registration belongs to the context, so a second client may register while the first is
    // connected; only its Open meets the occupied port.
    EXPECT_EQ(SHARING_RESULT_SUCCESS, second.Register());
    EXPECT_EQ(SHARING_RESULT_ALREADY, second.Open(second.Handle()));
    // The refusal comes before the client's connect routine is reached.
    EXPECT_EQ(0, second.connectCalls);
    EXPECT_EQ(&first.Callbacks(), p.port->Mbn.Callbacks);
    // The extra reference takes the context from one to two and back, so the connection survives
    // this pair and ends with the next Dereference.
    first.Reference();
    first.Dereference();
    EXPECT_TRUE(first.disconnects.empty());
    first.Dereference();
    EXPECT_EQ(1u, first.disconnects.size());
    EXPECT_EQ(nullptr, p.port->Mbn.Callbacks);
    EXPECT_EQ(nullptr, p.port->Mbn.Registration);
    /* Now the second one may connect. */
    EXPECT_EQ(SHARING_RESULT_SUCCESS, second.Open(second.Handle()));
    EXPECT_EQ(&second.Callbacks(), p.port->Mbn.Callbacks);
    EXPECT_EQ(SHARING_RESULT_SUCCESS, second.Close());
    second.Dereference();
    EXPECT_EQ(baseline, ntm::DeviceReferenceCount(p.device));
    EXPECT_EQ(0u, ntm::PoolBlocksInUse(SHARING_CONTEXT_POOL_TAG));
}

TEST_F(SharingTest, ThePortBelongsToTheClientAndItsDataToTheParser)
{
    OpenPort p = PlugMbn(1, [](usbsim::CdcAcmModem &m) {
        // With echo off the answers hold the modem's text alone and can be compared whole.
        m.At().echo = false;
        m.At().On("AT+CSQ", usbsim::AtReply::Info({"+CSQ: 20,99"}));
        m.At().On("AT+CMGS=20", usbsim::AtReply::Raw("\r\n> "));
    });
    Client client;
    Connect(client, p);
    /* Applications are refused; query-remove succeeds although the port is open. */
    EXPECT_EQ(INVALID_HANDLE_VALUE, Open(p.device));
    EXPECT_EQ((DWORD)ERROR_ACCESS_DENIED, GetLastError());
    PIRP irp = ntm::BuildIrp(p.device, IRP_MJ_PNP, IRP_MN_QUERY_REMOVE_DEVICE);
    EXPECT_EQ(STATUS_SUCCESS, ntm::SendIrpSync(p.device, irp));
    // Cancels the pending removal so that the port can go on being used by the rest of the test.
    irp = ntm::BuildIrp(p.device, IRP_MJ_PNP, IRP_MN_CANCEL_REMOVE_DEVICE);
    EXPECT_EQ(STATUS_SUCCESS, ntm::SendIrpSync(p.device, irp));

    /* Commands: an answer, an error, the text prompt. */
    std::string response;
    ULONG length = 0;
    EXPECT_EQ(STATUS_SUCCESS, SendCommand(client, "AT+CSQ", &response, &length));
    EXPECT_EQ("\r\n+CSQ: 20,99\r\n\r\nOK\r\n", response);
    EXPECT_EQ(response.size(), length);
    // The status tells whether an answer came back, not whether the modem liked the command: ERROR
    // is a complete answer and so a success.
    EXPECT_EQ(STATUS_SUCCESS, SendCommand(client, "AT+BOGUS", &response));
    EXPECT_EQ("\r\nERROR\r\n", response);
    // The prompt ends the wait by itself, although no OK or ERROR follows it.
    EXPECT_EQ(STATUS_SUCCESS, SendCommand(client, "AT+CMGS=20", &response));
    EXPECT_EQ("\r\n> ", response);

    /* Idle indications reach the client at once; a list entry keeps its CR LF. */
    client.indications.clear();
    p.modem->At().Unsolicited("+CREG: 1,\"00C3\",\"0A2B\"");
    ntm::AdvanceTime(5 * kMs);
    ASSERT_EQ(1u, client.indications.size());
    EXPECT_EQ(3u, client.indications[0].code);
    EXPECT_EQ("\r\n+CREG: 1,\"00C3\",\"0A2B\"\r\n", client.indications[0].text);
    EXPECT_LE(client.indications[0].irql, DISPATCH_LEVEL);
    p.modem->At().SendRaw("\r\n+CMGL: 1,\"REC READ\",\"+81\"\r\nhello\r\n", {9, 33});
    ntm::AdvanceTime(20 * kMs);
    // The header and the message line arrive as one indication, not as two.
    ASSERT_EQ(2u, client.indications.size());
    EXPECT_EQ(5u, client.indications[1].code);
    EXPECT_EQ("\r\n+CMGL: 1,\"REC READ\",\"+81\"\r\nhello\r\n", client.indications[1].text);
    // The client was given all 36 bytes of the entry, and the last two of them are still held in
    // the collect buffer.
    EXPECT_EQ("\r\n", std::string(reinterpret_cast<char *>(p.port->At.CollectBuffer), p.port->At.CollectedLength));
    /* Nothing entered the ring. */
    EXPECT_EQ(0u, RingBytesHeld(p.port->Ring));

    RunAtPassive([&] {
        client.ClosePort();
        return STATUS_SUCCESS;
    });
    EXPECT_EQ(SHARING_RESULT_SUCCESS, client.Close());
    client.Dereference();
}

TEST_F(SharingTest, WrongMarksMeanNoIndicationsWhileCommandsWork)
{
    // The run with good marks is the control: it shows that the same event does arrive, so its
    // absence in the other run is due to the marks.
    for (bool goodMarks : {false, true}) {
        SCOPED_TRACE(goodMarks ? "good marks" : "wrong marks");
        OpenPort p = PlugMbn();
        Client client;
        client.goodMarks = goodMarks;
        Connect(client, p);
        EXPECT_EQ(STATUS_SUCCESS, SendCommand(client, "AT"));
        p.modem->At().Unsolicited("+CGREG: 1");
        ntm::AdvanceTime(5 * kMs);
        EXPECT_EQ(goodMarks ? 1u : 0u, client.indications.size());
        RunAtPassive([&] {
            client.ClosePort();
            return STATUS_SUCCESS;
        });
        client.Close();
        client.Dereference();
        Unplug(p.device);
    }
}

TEST_F(SharingTest, A300SecondWaitTimesOutWithoutAnAnswerAndAnAbortEndsItAtOnce)
{
    OpenPort p = PlugMbn(1, [](usbsim::CdcAcmModem &m) {
        m.At().On("AT+SLOW", usbsim::AtReply::Silence());
        m.At().On("AT+CSQ", usbsim::AtReply::Info({"+CSQ: 9,99"}));
    });
    Client client;
    Connect(client, p);
    EXPECT_EQ(STATUS_SUCCESS, SendCommand(client, "AT+CSQ"));
    /* The time-out: STATUS_TIMEOUT, no answer (not the previous one). */
    const LONGLONG start = ntm::Now();
    // Started on its own thread because the test itself has to move the clock through the 300
    // seconds.
    std::unique_ptr<Command> c = StartCommand(client, "AT+SLOW");
    // The limit lies well beyond the expected time so that a late end is reported by the range
    // checks below rather than by this wait.
    ASSERT_TRUE(ntm::RunUntil([&] { return c->done; }, 400 * ntm::kSecond));
    EXPECT_GE(ntm::Now() - start, 300 * ntm::kSecond);
    EXPECT_LT(ntm::Now() - start, 301 * ntm::kSecond);
    EXPECT_EQ(STATUS_TIMEOUT, c->status);
    EXPECT_EQ(0u, c->length);
    EXPECT_EQ("", c->response);
    c->thread.Join();
    /* An abort from another thread in the answer phase: at once, STATUS_SUCCESS and no answer. */
    c = StartCommand(client, "AT+SLOW");
    // Gives the transfer time to complete, so the abort meets a command that is waiting for its
    // answer.
    ntm::AdvanceTime(1 * ntm::kSecond);
    EXPECT_FALSE(c->done);
    const LONGLONG aborted = ntm::Now();
    ntm::Thread aborter = ntm::StartThread("abort", [&] { client.Abort(); });
    aborter.Join();
    ASSERT_TRUE(ntm::RunUntil([&] { return c->done; }, 10 * kMs));
    EXPECT_LT(ntm::Now() - aborted, 10 * kMs);
    EXPECT_EQ(STATUS_SUCCESS, c->status);
    EXPECT_EQ(0u, c->length);
    c->thread.Join();
    /* An abort while the transfer is out: the OUT pipe is aborted and the transfer's completion
     * waited for before the command fails. */
    p.usb->AddRule(usbsim::Rule{usbsim::Match::Pipe(p.modem->DataOut()), 0, 1, std::nullopt, usbsim::Completion::Never, 0});
    // This command is normally answered at once, so its still running after 100 ms shows that it
    // is held up by the transfer that never completes.
    c = StartCommand(client, "AT+CSQ");
    ntm::AdvanceTime(100 * kMs);
    EXPECT_FALSE(c->done);
    ntm::Thread second = ntm::StartThread("abort", [&] { client.Abort(); });
    second.Join();
    ASSERT_TRUE(ntm::RunUntil([&] { return c->done; }, 50 * kMs));
    // Unlike an abort in the answer phase, the command never got out, so the caller is told of a
    // failure.
    EXPECT_EQ(STATUS_UNSUCCESSFUL, c->status);
    // Nothing may be left in flight once the command has returned, or a late completion would
    // touch the state of the next one.
    EXPECT_EQ(0, p.port->At.TransferOut);
    EXPECT_EQ(nullptr, p.port->At.TransmitIrp);
    c->thread.Join();
    std::string response;
    EXPECT_EQ(STATUS_SUCCESS, SendCommand(client, "AT+CSQ", &response));
    // Echo is on in this test, so the answer starts with the command and its CR, followed by the
    // CR LF that opens the information line.
    EXPECT_EQ("AT+CSQ\r\r\n+CSQ: 9,99\r\n\r\nOK\r\n", response);
    RunAtPassive([&] {
        client.ClosePort();
        return STATUS_SUCCESS;
    });
    client.Close();
    client.Dereference();
}

TEST_F(SharingTest, StopTellsTheClientAndSurpriseRemovalEndsAWaitingCommand)
{
    OpenPort p = PlugMbn(1, [](usbsim::CdcAcmModem &m) { m.At().On("AT+SLOW", usbsim::AtReply::Silence()); });
    Client client;
    Connect(client, p);
    std::unique_ptr<Command> c = StartCommand(client, "AT+SLOW");
    ntm::AdvanceTime(1 * ntm::kSecond);
    Unplug(p.device, true);
    // Checked without advancing the clock: the waiting command must already have ended when the
    // unplug returns, long before its 300 seconds are up.
    ASSERT_TRUE(c->done);
    EXPECT_EQ(STATUS_UNSUCCESSFUL, c->status);
    EXPECT_EQ(0u, c->length);
    c->thread.Join();
    ASSERT_FALSE(client.indications.empty());
    // The stop is announced with code 1 and no text, and it is the last thing the client hears.
    EXPECT_EQ(1u, client.indications.back().code);
    EXPECT_EQ("", client.indications.back().text);
    /* The client lets the port go: the removal that waited for its close is performed. */
    RunAtPassive([&] {
        client.ClosePort();
        return STATUS_SUCCESS;
    });
    /* The deleted device object stays while the client's context and connection reference it. */
    EXPECT_TRUE(ntm::RunUntil([&] { return ntm::DeviceReferenceCount(p.device) == 2; }, 10 * ntm::kSecond));
    // The port is gone from here on, so the remaining checks go through the device object and the
    // client and must not touch p.port.
    EXPECT_EQ(nullptr, PortOf(p.device));
    // Close still works without a port, as it needs only the context. The count goes from 2 to 1
    // here and to 0 with the Dereference.
    EXPECT_EQ(SHARING_RESULT_SUCCESS, client.Close());
    EXPECT_EQ(1, ntm::DeviceReferenceCount(p.device));
    client.Dereference();
    EXPECT_EQ(0, ntm::DeviceReferenceCount(p.device));
    EXPECT_EQ(0u, ntm::PoolBlocksInUse(kPortTag));
    EXPECT_EQ(0u, ntm::PoolBlocksInUse(SHARING_CONTEXT_POOL_TAG));
}

TEST_F(SharingTest, ACommandRestartsAPausedReception)
{
    OpenPort p = PlugMbn();
    Client client;
    Connect(client, p);
    /* A failed IN transfer pauses reception. */
    p.usb->Inject(usbsim::Match::Pipe(p.modem->DataIn()), usbsim::Fault::Fail(STATUS_UNSUCCESSFUL, USBD_STATUS_BUFFER_OVERRUN));
    // The modem needs something to send so that the IN transfer runs into the injected failure.
    p.modem->At().Unsolicited("+CREG: 2");
    ntm::AdvanceTime(10 * kMs);
    ASSERT_FALSE(Armed(p));
    std::string response;
    // The answer can only arrive if sending the command armed reception again, so its text is the
    // proof of the restart.
    EXPECT_EQ(STATUS_SUCCESS, SendCommand(client, "AT", &response));
    EXPECT_EQ("AT\r\r\nOK\r\n", response);
    RunAtPassive([&] {
        client.ClosePort();
        return STATUS_SUCCESS;
    });
    client.Close();
    client.Dereference();
}

TEST_F(SharingTest, ACommandWakesASuspendedPort)
{
    OpenPort p = PlugMbn(1, [](usbsim::CdcAcmModem &m) { m.At().On("AT+CSQ", usbsim::AtReply::Info({"+CSQ: 3,99"})); },
                         [](PortPlug &plug) { plug.Dword(u"EnableSelectiveSuspend", 1); });
    Client client;
    // The port is left unopened because an open port would keep the device from being suspended.
    Connect(client, p, false);
    /* Nobody holds the port: after two idle periods it is suspended. */
    ASSERT_TRUE(ntm::RunUntil([&] { return p.usb->PowerState() == PowerDeviceD2 && Fdo(p.device)->SelectiveSuspendState == SsSuspended; },
                              60 * ntm::kSecond));
    ntm::RunUntilIdle();
    // Counted beforehand so that the wait below can tell the new command from those already
    // received.
    const size_t commands = p.modem->At().Commands().size();
    std::unique_ptr<Command> c = StartCommand(client, "AT+CSQ");
    // Waits for the modem to see the command, not for the command to end, since it cannot end by
    // itself yet.
    ASSERT_TRUE(ntm::RunUntil([&] { return p.modem->At().Commands().size() > commands; }, ntm::kSecond));
    EXPECT_EQ("AT+CSQ", p.modem->At().Commands().back());
    EXPECT_EQ(PowerDeviceD0, p.usb->PowerState());
    /* The port is not open, so no answer is received: the client gives up. */
    ntm::Thread aborter = ntm::StartThread("abort", [&] { client.Abort(); });
    aborter.Join();
    ASSERT_TRUE(ntm::RunUntil([&] { return c->done; }, 10 * kMs));
    c->thread.Join();
    // The same outcome as any abort in the answer phase, as the transfer had already gone out to
    // the woken modem.
    EXPECT_EQ(STATUS_SUCCESS, c->status);
    EXPECT_EQ(0u, c->length);
    // No ClosePort comes first, because this client never opened the port.
    client.Close();
    client.Dereference();
}

}  // namespace
}  // namespace porttest
