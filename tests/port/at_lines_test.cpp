/*
 * The AT-command engine's receive side as pure logic, on a detached port: the classification
 * table, the line finder, the collector with and without its filter, and the MBN line parser with
 * the indications it reports to a recording client.
 */
#include "mbn_client.h"
#include "model_test.h"

#include <port/at_command.h>
#include <port/receive.h>

#include <string>
#include <vector>

namespace {

using mbnclient::Client;
using mbnclient::DetachedPort;

// Takes an explicit length because the engine's buffers are counted and need not end in a NUL.
std::string Text(const UCHAR *p, ULONG n) { return std::string(reinterpret_cast<const char *>(p), n); }

class AtLinesTest : public qm71test::ModelTest {};

TEST_F(AtLinesTest, LinesAreClassifiedByTheirFirstBytesFirstMatchWinning)
{
    // Several texts share a code: the three error forms give 2, and +CMTI, +CBMI and +CDSI give 9;
    // 0 means no match. OK and CONNECT match with or without a leading CR LF, but +CREG needs it.
    // The closing CR LF is part of the match, so "CONNECT 115200" gives 0. Bytes after the match
    // are not looked at, so "\r\nOK\r\nERROR\r\n" gives 1.
    struct Case {
        const char *line;
        ULONG code;
    } cases[] = {
        {"\r\nOK\r\n", 1}, {"OK\r\n", 1}, {"\r\nOK", 0}, {"OK", 0}, {"\r\nERROR\r\n", 2},
        {"\r\n+CME ERROR: 10\r\n", 2}, {"\r\n+CMS ERROR: 300\r\n", 2}, {"\r\nCONNECT\r\n", 4}, {"CONNECT\r\n", 4},
        {"CONNECT 115200", 0}, {"\r\nCONNECT 115200\r\n", 0}, {"\r\nBUSY\r\n", 3}, {"\r\nNO ANSWER\r\n", 5},
        {"\r\nNO DIALTONE\r\n", 6}, {"\r\nNO CARRIER\r\n", 7}, {"\r\n> ", 8}, {"\r\n+CMTI: \"SM\",3\r\n", 9},
        {"\r\n+CBMI: 1\r\n", 9}, {"\r\n+CDSI: \"SM\",2\r\n", 9}, {"\r\n+CREG: 1\r\n", 10}, {"\r\n+CGREG: 5\r\n", 11},
        {"\r\n+CMGL: 1,0,,24\r\n", 12}, {"\r\nRING\r\n", 0}, {"+CREG: 1\r\n", 0}, {"\r\nOK\r\nERROR\r\n", 1},
        {"", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        const std::string line = c.line;
        EXPECT_EQ(c.code, (ULONG)ORVAMODEM_ClassifyAtLine(reinterpret_cast<const UCHAR *>(line.data()), (ULONG)line.size()));
    }
}

TEST_F(AtLinesTest, ALineEndsAtItsFirstTerminatorAfterALeadingCrLf)
{
    // One leading CR LF is stepped over, then the first CR ends the line, taking an LF that
    // follows. "AT\r\r\n" therefore yields "AT\r", and "\r\n\r\nOK\r\n" yields the empty line
    // "\r\n\r\n". A CR at the very end of the text is not enough, since its LF may still be on the
    // way. The prompt "\r\n> " has no terminator and counts as complete only when nothing follows
    // it.
    struct Case {
        std::string text;
        std::string line;   // empty: no complete line
    } cases[] = {
        {"\r\nOK\r\nrest", "\r\nOK\r\n"},
        {"OK\r\n\r\nERROR\r\n", "OK\r\n"},
        {"\r\n\r\nOK\r\n", "\r\n\r\n"},
        {"AT\r\r\n", "AT\r"},
        {"\r\nAT\r\rX", "\r\nAT\r"},
        {"\r\n> ", "\r\n> "},
        {"\r\n> x", ""},
        {"\r\n+CREG: 1", ""},
        {"abc", ""},
        {"\r\n\r", ""},
        {"ab\r", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        std::string text = c.text;
        // A value no case expects, which shows that the length is set to 0 when there is no
        // complete line.
        ULONG length = 12345;
        PUCHAR line = ORVAMODEM_FindAtLine(reinterpret_cast<PUCHAR>(&text[0]), (ULONG)text.size(), &length);
        if (c.line.empty()) {
            EXPECT_EQ(nullptr, line);
            EXPECT_EQ(0u, length);
        } else {
            // The line starts at the beginning of the text, leading CR LF included, so its length
            // is also the distance to the next line.
            ASSERT_EQ(reinterpret_cast<PUCHAR>(&text[0]), line);
            EXPECT_EQ(c.line, Text(line, length));
        }
    }
}

/* Feeds chunks through the collector as the receive engine does while a command is in flight. */
struct CollectCase {
    const char *name;
    bool filter;
    std::string echo;
    std::vector<std::string> chunks;
    std::vector<bool> consumed;       // per chunk
    bool answered;                    // the response event is set
    // Compared only when the response event is set.
    std::string response;
    // Tells success from failure once an answer has ended: ERROR sets the event as OK does but
    // leaves this false.
    bool ok;
};

TEST_F(AtLinesTest, TheCollectorTakesTheAnswerAndItsFilterLeavesOtherLinesToTheRing)
{
    // With the filter on, nothing is taken until a chunk holding the echo has come, so an early
    // RING or even an early OK is left unconsumed. The end of the answer is sought in the
    // collected bytes, not in the chunk alone, which is why "\r\nOK\r" followed by "\n" completes
    // it. On size, 4092 + 4 = 4096 bytes still fit; 4093 + 4 = 4097 do not, and that chunk is
    // consumed but not stored, as is the next one.
    const CollectCase cases[] = {
        {"echo then OK, filter", true, "AT", {"AT\r\r\n", "\r\nOK\r\n"}, {true, true}, true, "\r\nOK\r\n", true},
        {"echo then OK, no filter", false, "AT", {"AT\r\r\n", "\r\nOK\r\n"}, {true, true}, true, "AT\r\r\n\r\nOK\r\n", true},
        {"ring before the answer goes to the ring", true, "AT", {"\r\nRING\r\n", "AT\r\r\n", "\r\nOK\r\n"},
         {false, true, true}, true, "\r\nOK\r\n", true},
        {"an answer without its echo is not taken", true, "AT", {"\r\nOK\r\n"}, {false}, false, "", false},
        {"ERROR after the echo", true, "ATX", {"ATX\r\r\n", "\r\nERROR\r\n"}, {true, true}, true, "\r\nERROR\r\n", false},
        {"information lines and OK in pieces", true, "ATI",
         {"ATI\r\r\n", "\r\nOK\r\n"}, {true, true}, true, "\r\nOK\r\n", true},
        {"a +CME ERROR line does not end the answer", false, "AT+X", {"\r\n+CME ERROR: 10\r\n"}, {true}, false, "", false},
        {"split inside the final CR LF", false, "AT", {"\r\nOK\r", "\n"}, {true, true}, true, "\r\nOK\r\n", true},
        {"an answer of exactly 4096 bytes", false, "AT",
         {std::string(4092, 'x'), "OK\r\n"}, {true, true}, true, std::string(4092, 'x') + "OK\r\n", true},
        {"a chunk past 4096 bytes is dropped, not put into the ring", false, "AT",
         {std::string(4093, 'x'), "OK\r\n", "\r\nOK\r\n"}, {true, true, true}, false, "", false},
    };
    for (const CollectCase &c : cases) {
        SCOPED_TRACE(c.name);
        DetachedPort bench(12, false);
        AtCommandEngine &at = bench.At();
        at.EnableAtCmdFilter = c.filter ? 1 : 0;
        // No sender runs here, so the test supplies what one leaves behind: the command without
        // its carriage return, bounded by EchoLength and not by a NUL.
        memcpy(at.EchoBuffer, c.echo.data(), c.echo.size());
        at.EchoLength = (ULONG)c.echo.size();
        at.CommandInFlight = TRUE;
        for (size_t i = 0; i < c.chunks.size(); i++) {
            std::string chunk = c.chunks[i];
            // Neither TRUE nor FALSE; left untouched it reads as consumed and fails the cases that
            // expect the chunk to go to the ring.
            BOOLEAN consumed = 7;
            ORVAMODEM_CollectAtResponse(bench.port, reinterpret_cast<PUCHAR>(&chunk[0]), (ULONG)chunk.size(), &consumed);
            EXPECT_EQ(c.consumed[i], consumed != 0) << "chunk " << i;
        }
        // Reads the event without waiting, so a case without an answer does not block.
        EXPECT_EQ(c.answered, KeReadStateEvent(&at.ResponseEvent) != 0);
        if (c.answered) {
            EXPECT_EQ(c.response, bench.Response());
        }
        EXPECT_EQ(c.ok, at.OkSeen != 0);
    }
}

TEST_F(AtLinesTest, TheFilterDecidesOnAChunksFirst4095BytesAndTakesOrPassesTheWhole)
{
    DetachedPort bench(12, false);
    AtCommandEngine &at = bench.At();
    at.EnableAtCmdFilter = 1;
    at.CommandInFlight = TRUE;
    const std::string echo = "AT+LONG";
    memcpy(at.EchoBuffer, echo.data(), echo.size());
    at.EchoLength = (ULONG)echo.size();
    /* The echo in a chunk far longer than the filter's view: dropped whole. */
    std::string longEcho = echo + "\r\r\n" + std::string(6000, 'y');
    BOOLEAN consumed = FALSE;
    ORVAMODEM_CollectAtResponse(bench.port, reinterpret_cast<PUCHAR>(&longEcho[0]), (ULONG)longEcho.size(), &consumed);
    EXPECT_TRUE(consumed);
    // The chunk has 7 + 3 + 6000 = 6010 bytes, more than an answer may hold. It was consumed
    // because of its echo, and none of it was collected.
    EXPECT_EQ(0u, at.CollectedLength);
    /* 4095 line feeds and then the echo: beyond the view, so the chunk is ordinary data. */
    std::string hidden = std::string(4095, '\n') + echo;
    ORVAMODEM_CollectAtResponse(bench.port, reinterpret_cast<PUCHAR>(&hidden[0]), (ULONG)hidden.size(), &consumed);
    // The flag still holds TRUE from the first call, so this also proves that the collector writes
    // FALSE itself.
    EXPECT_FALSE(consumed);
}

/* The parser's cases: chunks received in mobile-broadband mode, what the client is told and what
 * the command waiting (or not) gets. */
struct MbnCase {
    const char *name;
    bool inFlight;
    std::vector<std::string> chunks;
    // These codes are not the classifier's: lines it classes as 9, 10, 11 and 12 are told to the
    // client as 2, 3, 4 and 5.
    std::vector<std::pair<ULONG, std::string>> told;   // code and text, in order
    bool answered;
    std::string response;
    std::string left;                                  // the accumulator afterwards
    // Codes the recording client is to refuse. A refused line is not removed from the accumulator.
    std::set<ULONG> failCodes = {};
};

TEST_F(AtLinesTest, TheMbnParserReportsIndicationsAndEndsAnswersAtAFinalResult)
{
    // A list entry is a header line plus a body line. The CR LF ending the body is reported with
    // it but also stays behind, because the next header may need it as its leading pair. After
    // "body two" this leaves "\r\n\r\nOK\r\n", and the doubled pair is reduced to one in the
    // response. Idle lines of no use are discarded: kept, the last case would pile up 4002 + 16 +
    // 214 = 4232 bytes, past the 4096 at which the longest answer here ends.
    const MbnCase cases[] = {
        {"an idle registration line at once", false, {"\r\n+CREG: 1\r\n"}, {{3, "\r\n+CREG: 1\r\n"}}, false, "", ""},
        {"packet registration and a message", false, {"\r\n+CGREG: 1\r\n\r\n+CMTI: \"SM\",1\r\n"},
         {{4, "\r\n+CGREG: 1\r\n"}, {2, "\r\n+CMTI: \"SM\",1\r\n"}}, false, "", ""},
        {"an indication split across chunks", false, {"\r\n+CR", "EG: 2\r", "\n"}, {{3, "\r\n+CREG: 2\r\n"}}, false, "", ""},
        {"a list entry keeps its body's CR LF for the next header", true,
         {"\r\n+CMGL: 1,0,,24\r\nbody one\r\n+CMGL: 2,0,,24\r\nbody two\r\n\r\nOK\r\n"},
         {{5, "\r\n+CMGL: 1,0,,24\r\nbody one\r\n"}, {5, "\r\n+CMGL: 2,0,,24\r\nbody two\r\n"}}, true, "\r\nOK\r\n", ""},
        {"an idle list entry is reported from the accumulator's start", false,
         {"\r\nJUNK\r\n\r\n+CMGL: 1\r\nbody\r\n"}, {{5, "\r\nJUNK\r\n\r\n+CMGL: 1\r\nbody\r\n"}}, false, "", "\r\n"},
        {"a list entry during a command leaves the answer's lines", true,
         {"\r\n+INFO: 1\r\n\r\n+CMGL: 1\r\nbody\r\n\r\nOK\r\n"}, {{5, "\r\n+CMGL: 1\r\nbody\r\n"}}, true,
         "\r\n+INFO: 1\r\n\r\n\r\nOK\r\n", ""},   /* the body's CR LF stays in front of the next line */
        {"an information line, an empty line and OK are delivered whole", true, {"\r\n+CSQ: 20,99\r\n\r\n\r\nOK\r\n"}, {},
         true, "\r\n+CSQ: 20,99\r\n\r\n\r\nOK\r\n", ""},
        {"two leading CR LF pairs become one", true, {"\r\n\r\nOK\r\n"}, {}, true, "\r\nOK\r\n", ""},
        {"the text prompt alone ends a command", true, {"\r\n> "}, {}, true, "\r\n> ", ""},
        {"CONNECT with a rate is not final", true, {"\r\nCONNECT 115200\r\n"}, {}, false, "", "\r\nCONNECT 115200\r\n"},
        {"an indication after the final line is reported and not kept", true, {"\r\nOK\r\n\r\n+CREG: 1\r\n"},
         {{3, "\r\n+CREG: 1\r\n"}}, true, "\r\nOK\r\n", ""},
        {"an incomplete line after the final one stays", true, {"\r\nOK\r\n\r\n+CRE", "G: 1\r\n"},
         {{3, "\r\n+CREG: 1\r\n"}}, true, "\r\nOK\r\n", ""},
        {"an indication during a command leaves the answer's lines", true,
         {"\r\n+CGMI: QM\r\n", "\r\n+CREG: 1\r\n", "\r\nOK\r\n"}, {{3, "\r\n+CREG: 1\r\n"}}, true,
         "\r\n+CGMI: QM\r\n\r\nOK\r\n", ""},
        {"a refused registration line stays", false, {"\r\n+CREG: 1\r\n"}, {{3, "\r\n+CREG: 1\r\n"}}, false, "",
         "\r\n+CREG: 1\r\n", {3}},
        {"a final line ending at byte 4096", true, {std::string(4090, 'z'), "\r\nOK\r\n"}, {}, true,
         std::string(4090, 'z') + "\r\nOK\r\n", ""},
        {"idle junk does not block later indications", false,
         {std::string(4000, 'j') + "\r\n", "\r\nRING\r\n\r\nRING\r\n", std::string(200, 'k') + "\r\n\r\n+CREG: 5\r\n"},
         {{3, "\r\n+CREG: 5\r\n"}}, false, "", ""},
    };
    for (const MbnCase &c : cases) {
        SCOPED_TRACE(c.name);
        // Declared before the port, which holds a pointer to it, so that it is destroyed after the
        // port.
        Client client;
        client.failCodes = c.failCodes;
        DetachedPort bench(12, true, &client);
        bench.At().CommandInFlight = c.inFlight ? TRUE : FALSE;
        // Each chunk is copied because the parser takes a writable pointer.
        for (std::string chunk : c.chunks)
            ORVAMODEM_CollectMbnRx(bench.port, reinterpret_cast<PUCHAR>(&chunk[0]), (ULONG)chunk.size());
        std::vector<std::pair<ULONG, std::string>> told;
        for (const mbnclient::Indication &i : client.indications) {
            told.emplace_back(i.code, i.text);
            EXPECT_EQ(client.Handle(), i.handle);
            EXPECT_EQ(0u, i.reserved);
        }
        // Comparing the whole list catches a missing, an extra and a misordered indication alike.
        EXPECT_EQ(c.told, told);
        EXPECT_EQ(c.answered, KeReadStateEvent(&bench.At().ResponseEvent) != 0);
        if (c.answered) {
            EXPECT_EQ(c.response, bench.Response());
        }
        // Checked for answered cases too: a delivered answer must be gone from the accumulator, or
        // it would come in front of the next one.
        EXPECT_EQ(c.left, bench.Collected());
    }
}

TEST_F(AtLinesTest, NobodyIsToldWithoutMbnModeOrAcceptedCallbacks)
{
    // Each row takes away one condition, the system code, the mode or the registration, and leaves
    // the other two in place.
    struct Case {
        const char *name;
        ULONG osVersionCode;
        bool mbn;
        bool goodMarks;
        bool registered;
    } cases[] = {
        {"code 11", 11, true, true, true},
        {"UsePortForMBN 0", 12, false, true, true},
        {"no registration mark", 12, true, true, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Client client;
        DetachedPort bench(c.osVersionCode, c.mbn, &client);
        if (!c.registered)
            bench.port->Mbn.Registration = nullptr;
        std::string line = "\r\n+CREG: 1\r\n";
        // Having nobody to tell counts as success. A failure would look like a client's refusal,
        // after which the line is kept.
        EXPECT_EQ(STATUS_SUCCESS, ORVAMODEM_ReportIndication(bench.port, AtResultNetworkRegistration,
                                                             reinterpret_cast<PUCHAR>(&line[0]), (ULONG)line.size()));
        EXPECT_TRUE(client.indications.empty());
    }
    Client client;
    DetachedPort bench(12, true, &client);
    std::string header = "\r\n+CMGL: 1\r\n";
    // All conditions for reporting hold here, so the failure comes from the text: a list entry's
    // header without its body is incomplete and must not reach the client yet.
    EXPECT_EQ(STATUS_UNSUCCESSFUL, ORVAMODEM_ReportIndication(bench.port, AtResultMessageListEntry,
                                                              reinterpret_cast<PUCHAR>(&header[0]), (ULONG)header.size()));
    EXPECT_TRUE(client.indications.empty());
}

TEST_F(AtLinesTest, ASendersEmptyRequestIsTakenBeforeTheNextChunk)
{
    Client client;
    DetachedPort bench(12, true, &client);
    // An unfinished line, which stays in the accumulator because its end may come with the next
    // chunk.
    std::string stale = "\r\n+CSQ: 1";
    ORVAMODEM_CollectMbnRx(bench.port, reinterpret_cast<PUCHAR>(&stale[0]), (ULONG)stale.size());
    EXPECT_EQ(stale, bench.Collected());
    // The sender only raises a flag. The collector does the emptying itself, so the buffer and its
    // length are changed from one side.
    InterlockedExchange(&bench.At().EmptyRequested, 1);
    std::string answer = "\r\nOK\r\n";
    ORVAMODEM_CollectMbnRx(bench.port, reinterpret_cast<PUCHAR>(&answer[0]), (ULONG)answer.size());
    // Had the old bytes stayed, the parser would have seen "\r\n+CSQ: 1\r\nOK\r\n" and the stale
    // text would have run into the new answer.
    EXPECT_EQ("\r\nOK\r\n", bench.Response());
    // The request is cleared as it is taken; left set, it would also throw away the start of an
    // answer that comes in several chunks.
    EXPECT_EQ(0, bench.At().EmptyRequested);
}

/* A sender asking for an empty accumulator while the collector appends (forced at its copy, as
 * another processor would): the chunk lands whole and the request is taken before the next one, so
 * the accumulator always holds whole chunks and its length what it holds. */
TEST_F(AtLinesTest, AnEmptyRequestDuringAnAppendTakesEffectAtTheNextChunk)
{
    Client client;
    DetachedPort bench(12, true, &client);
    bench.At().CommandInFlight = TRUE;
    // The flag goes up at the collector's copy, after this chunk's check for a request and before
    // the append is finished.
    ntm::Forcing f = ntm::ForceAtCall("RtlCopyMemory", ntm::forced::Call([&] {
        InterlockedExchange(&bench.At().EmptyRequested, 1);
    }));
    std::string stale = "\r\n+CSQ: 1";
    ORVAMODEM_CollectMbnRx(bench.port, reinterpret_cast<PUCHAR>(&stale[0]), (ULONG)stale.size());
    EXPECT_TRUE(f.Ran());
    // The late request does not touch the append under way: all nine bytes are there and the
    // length agrees with them.
    EXPECT_EQ(stale, bench.Collected());
    std::string answer = "\r\n+CSQ: 20,99\r\n\r\nOK\r\n";
    ORVAMODEM_CollectMbnRx(bench.port, reinterpret_cast<PUCHAR>(&answer[0]), (ULONG)answer.size());
    // An exact match shows that the nine stale bytes were dropped before this chunk was added, and
    // that the information line in front of OK was kept.
    EXPECT_EQ(answer, bench.Response());
    EXPECT_EQ("", bench.Collected());
}

}  // namespace
