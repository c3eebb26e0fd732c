/*
 * The AT-command engine's receive side: the collector of an answer outside mobile-broadband mode
 * (with the optional echo and unsolicited-line filter), the MBN line parser that every chunk goes
 * through in that mode, and the line routines both use. They run in the receive completion at up
 * to DISPATCH_LEVEL and take no lock: the receive engine keeps one IN transfer outstanding, so they
 * never run twice at once, and they are the only writer of the accumulator.
 */
#include <port/at_command.h>
#include <port/receive.h>
#include <port/sharing.h>

namespace {

constexpr UCHAR kCr = 0x0D;
constexpr UCHAR kLf = 0x0A;
constexpr char kOkEnd[] = "OK\r\n";
constexpr char kErrorEnd[] = "ERROR\r\n";
constexpr char kPrompt[] = "\r\n> ";
constexpr char kEmptyLinePair[] = "\r\n\r\n";
constexpr ULONG kCrLf = 2;
/* The filter decides on this many bytes of a chunk (its copy's size less the terminator). */
constexpr ULONG kFilterView = AT_BUFFER_BYTES - 1;
/* The parser needs this many bytes for a line. */
constexpr ULONG kShortestLine = 3;

template <ULONG N> BOOLEAN BeginsWith(const UCHAR *Text, ULONG Length, const char (&Pattern)[N])
{
    return Length >= N - 1 && RtlCompareMemory(Text, Pattern, N - 1) == N - 1;
}

template <ULONG N> BOOLEAN EndsWith(const UCHAR *Text, ULONG Length, const char (&Pattern)[N])
{
    return Length >= N - 1 && RtlCompareMemory(Text + Length - (N - 1), Pattern, N - 1) == N - 1;
}

BOOLEAN BeginsWithCrLf(const UCHAR *Text, ULONG Length) { return Length >= kCrLf && Text[0] == kCr && Text[1] == kLf; }

/* A sender's request to start from an empty accumulator, taken before anything is appended. */
VOID TakeEmptyRequest(AtCommandEngine &At)
{
    if (InterlockedExchange(&At.EmptyRequested, 0) != 0)
        At.CollectedLength = 0;
}

/* The client's indication routine when the client may be told: mobile-broadband mode, an accepted
 * callbacks record with a routine, registered, with a client handle. */
MbnIndicationRoutine *ClientIndication(const PortExtension *Port)
{
    const MbnClientLink &client = Port->Mbn;
    if (!PortInMbnMode(Port) || client.Callbacks == NULL || client.Callbacks->Indication == NULL ||
        client.Registration == NULL || client.ClientHandle == NULL)
        return NULL;
    return client.Callbacks->Indication;
}

/* Removes Count bytes of the accumulator at From; the rest moves up. */
VOID RemoveCollected(AtCommandEngine &At, ULONG From, ULONG Count)
{
    RtlMoveMemory(At.CollectBuffer + From, At.CollectBuffer + From + Count, At.CollectedLength - From - Count);
    At.CollectedLength -= Count;
}

/* An overflowing chunk while no command waits: the oldest complete lines go until it fits. */
VOID DropLeadingLines(AtCommandEngine &At, ULONG Needed)
{
    while (At.CollectedLength + Needed > AT_BUFFER_BYTES && At.CollectedLength >= kShortestLine) {
        ULONG line = 0;
        if (ORVAMODEM_FindAtLine(At.CollectBuffer, At.CollectedLength, &line) == NULL)
            return;
        RemoveCollected(At, 0, line);
    }
}

/* The collected answer is complete: it becomes the response and the collection starts again. */
VOID FinishAnswer(AtCommandEngine &At)
{
    RtlCopyMemory(At.ResponseBuffer, At.CollectBuffer, At.CollectedLength);
    At.ResponseLength = At.CollectedLength;
    At.ResponseBuffer[At.ResponseLength] = 0;
    At.CollectedLength = 0;
    KeSetEvent(&At.ResponseEvent, IO_NO_INCREMENT, FALSE);
}

/* The filter, before anything is collected for an answer: TRUE when the chunk belongs to the
 * answer (*Consumed then tells whether it is the echo, which is dropped). It decides on the
 * chunk's first 4095 bytes. */
BOOLEAN FilterTakesChunk(AtCommandEngine &At, const UCHAR *Data, ULONG Length, PBOOLEAN Consumed)
{
    ULONG view = Length < kFilterView ? Length : kFilterView;
    ULONG skip = 0;
    while (skip < view && (Data[skip] == kCr || Data[skip] == kLf))
        skip++;
    const UCHAR *rest = Data + skip;
    view -= skip;
    if (At.EchoLength != 0 && view >= At.EchoLength &&
        RtlCompareMemory(rest, At.EchoBuffer, At.EchoLength) == At.EchoLength) {
        *Consumed = TRUE;
        At.EchoSeen = TRUE;
        return FALSE;
    }
    if (At.EchoSeen && (BeginsWith(rest, view, kOkEnd) || BeginsWith(rest, view, kErrorEnd)))
        return TRUE;
    At.EchoSeen = FALSE;
    return FALSE;
}

/* A message-list entry's body line ends at BodyEnd: the entry from From (its header, or the start
 * of the accumulator) goes to the client as one report and leaves the accumulator, all but the
 * body's closing CR LF, which stays as the next line's leading one. */
VOID ReportListEntry(PortExtension *Port, ULONG From, ULONG BodyEnd)
{
    AtCommandEngine &at = Port->At;
    MbnIndicationRoutine *indication = ClientIndication(Port);
    if (indication != NULL)
        indication(Port->Mbn.ClientHandle, MbnIndicationMessageListEntry, 0, BodyEnd - From, at.CollectBuffer + From);
    ULONG removed = BodyEnd - From;
    if (removed >= kCrLf && at.CollectBuffer[BodyEnd - 2] == kCr && at.CollectBuffer[BodyEnd - 1] == kLf)
        removed -= kCrLf;
    RemoveCollected(at, From, removed);
}

}  // namespace

extern "C" {

PUCHAR ORVAMODEM_FindAtLine(PUCHAR Text, ULONG Length, PULONG LineLength)
{
    *LineLength = 0;
    ULONG i = BeginsWithCrLf(Text, Length) ? kCrLf : 0;
    for (; i + 1 < Length; i++) {
        if (Text[i] != kCr)
            continue;
        if (Text[i + 1] == kLf) {
            *LineLength = i + 2;
            return Text;
        }
        if (Text[i + 1] == kCr) {
            *LineLength = i + 1;
            return Text;
        }
    }
    if (Length == sizeof kPrompt - 1 && BeginsWith(Text, Length, kPrompt)) {
        *LineLength = Length;
        return Text;
    }
    return NULL;
}

AtResultCode ORVAMODEM_ClassifyAtLine(const UCHAR *Line, ULONG Length)
{
    for (ULONG i = 0; i < AtResultTableCount; i++) {
        const AtResultPattern &row = AtResultTable[i];
        if (Length >= row.Length && RtlCompareMemory(Line, row.Text, row.Length) == row.Length)
            return row.Code;
    }
    return AtResultNone;
}

NTSTATUS ORVAMODEM_ReportIndication(PortExtension *Port, AtResultCode Class, PUCHAR Line, ULONG Length)
{
    MbnIndicationRoutine *indication = ClientIndication(Port);
    if (indication == NULL)
        return STATUS_SUCCESS;
    PVOID handle = Port->Mbn.ClientHandle;
    switch (Class) {
    case AtResultMessageIndication:
        indication(handle, MbnIndicationMessage, 0, Length, Line);
        return STATUS_SUCCESS;
    case AtResultNetworkRegistration:
        return indication(handle, MbnIndicationNetworkRegistration, 0, Length, Line);
    case AtResultPacketRegistration:
        return indication(handle, MbnIndicationPacketRegistration, 0, Length, Line);
    case AtResultMessageListEntry:
        return STATUS_UNSUCCESSFUL;
    default:
        return STATUS_SUCCESS;
    }
}

VOID ORVAMODEM_ScanIndications(PortExtension *Port, PUCHAR Text, ULONG Length)
{
    ULONG at = 0;
    while (Length - at >= kShortestLine) {
        ULONG line = 0;
        PUCHAR start = ORVAMODEM_FindAtLine(Text + at, Length - at, &line);
        if (start == NULL)
            return;
        const AtResultCode code = ORVAMODEM_ClassifyAtLine(start, line);
        if (code >= AT_RESULT_INDICATION_FIRST && code <= AT_RESULT_INDICATION_LAST)
            ORVAMODEM_ReportIndication(Port, code, start, line);
        at += line;
    }
}

BOOLEAN ORVAMODEM_ParseMbnResponse(PortExtension *Port, PULONG AnswerLength, PULONG KeptFrom)
{
    AtCommandEngine &at = Port->At;
    PUCHAR buffer = at.CollectBuffer;
    ULONG position = 0;
    ULONG entryStart = 0;   /* the open message-list header */
    AtResultCode previous = AtResultNone;
    while (at.CollectedLength - position >= kShortestLine) {
        ULONG length = 0;
        PUCHAR line = ORVAMODEM_FindAtLine(buffer + position, at.CollectedLength - position, &length);
        if (line == NULL)
            return FALSE;
        const AtResultCode code = ORVAMODEM_ClassifyAtLine(line, length);
        if (code >= AT_RESULT_INDICATION_FIRST && code <= AT_RESULT_INDICATION_LAST) {
            if (!NT_SUCCESS(ORVAMODEM_ReportIndication(Port, code, line, length))) {
                position += length;
                previous = code;
            } else if (at.CommandInFlight) {
                /* Lines before it may be the waiting command's answer: only the indication goes. */
                RemoveCollected(at, position, length);
            } else {
                RemoveCollected(at, 0, position + length);
                position = 0;
                previous = AtResultNone;
            }
        } else if (code >= AT_RESULT_FINAL_FIRST && code <= AT_RESULT_FINAL_LAST) {
            const ULONG end = position + length;
            ORVAMODEM_ScanIndications(Port, buffer + end, at.CollectedLength - end);
            /* What follows the last complete line after the final one stays for the next parse. */
            ULONG kept = end;
            ULONG next = 0;
            while (at.CollectedLength - kept >= kShortestLine &&
                   ORVAMODEM_FindAtLine(buffer + kept, at.CollectedLength - kept, &next) != NULL)
                kept += next;
            *AnswerLength = end;
            *KeptFrom = kept;
            return TRUE;
        } else if (code == AtResultMessageListEntry) {
            entryStart = position;
            position += length;
            previous = code;
        } else if (previous == AtResultMessageListEntry) {
            const ULONG from = at.CommandInFlight ? entryStart : 0;
            ReportListEntry(Port, from, position + length);
            position = from;
            previous = AtResultNone;
        } else {
            position += (length == sizeof kEmptyLinePair - 1 && BeginsWith(line, length, kEmptyLinePair)) ? kCrLf
                                                                                                           : length;
            previous = AtResultNone;
        }
    }
    return FALSE;
}

NTSTATUS ORVAMODEM_CollectAtResponse(PortExtension *Port, PUCHAR Data, ULONG Length, PBOOLEAN Consumed)
{
    AtCommandEngine &at = Port->At;
    TakeEmptyRequest(at);
    at.OkSeen = FALSE;
    *Consumed = FALSE;
    if (at.EnableAtCmdFilter != 0 && at.CollectedLength == 0 && !FilterTakesChunk(at, Data, Length, Consumed))
        return STATUS_SUCCESS;
    *Consumed = TRUE;
    if (at.CollectedLength + Length <= AT_BUFFER_BYTES) {
        RtlCopyMemory(at.CollectBuffer + at.CollectedLength, Data, Length);
        at.CollectedLength += Length;
        if (EndsWith(at.CollectBuffer, at.CollectedLength, kOkEnd)) {
            at.OkSeen = TRUE;
            FinishAnswer(at);
        } else if (EndsWith(at.CollectBuffer, at.CollectedLength, kErrorEnd)) {
            FinishAnswer(at);
        }
    }
    at.EchoSeen = FALSE;
    return STATUS_SUCCESS;
}

NTSTATUS ORVAMODEM_CollectMbnRx(PortExtension *Port, PUCHAR Data, ULONG Length)
{
    AtCommandEngine &at = Port->At;
    TakeEmptyRequest(at);
    at.OkSeen = FALSE;
    if (at.CollectedLength + Length > AT_BUFFER_BYTES && !at.CommandInFlight)
        DropLeadingLines(at, Length);
    if (at.CollectedLength + Length <= AT_BUFFER_BYTES) {
        RtlCopyMemory(at.CollectBuffer + at.CollectedLength, Data, Length);
        at.CollectedLength += Length;
    }
    ULONG answer = 0;
    ULONG kept = 0;
    if (ORVAMODEM_ParseMbnResponse(Port, &answer, &kept)) {
        ULONG skip = 0;
        while (answer - skip > 4 && BeginsWith(at.CollectBuffer + skip, answer - skip, kEmptyLinePair))
            skip += kCrLf;
        at.ResponseLength = answer - skip;
        RtlCopyMemory(at.ResponseBuffer, at.CollectBuffer + skip, at.ResponseLength);
        at.ResponseBuffer[at.ResponseLength] = 0;
        RemoveCollected(at, 0, kept);
        at.AnswerArrived = TRUE;
        KeSetEvent(&at.ResponseEvent, IO_NO_INCREMENT, FALSE);
    }
    at.CollectBuffer[at.CollectedLength] = 0;
    return STATUS_SUCCESS;
}

}  /* extern "C" */
