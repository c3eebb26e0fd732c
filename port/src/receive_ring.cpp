/*
 * Insertion of received data into the ReceiveRing with the serial semantics: the data mask, NUL
 * stripping, the event character (counted atomically for the read path), the line-status escape
 * (the escape character is followed by a 0), overrun (counted, the error character, the error
 * abort), the receive events and the feeding of a read that waits for data.
 *
 * Data that landed at the write position (a bulk transfer into the ring) is not copied when it is
 * stored as it came. When it must be changed it is changed in place: first compacted forwards
 * (masked, NULs dropped), then, when escapes make it longer, spread out from its end, the part
 * that passes the ring's end moved to the base first; so no byte is overwritten before it is read.
 * The positions change under the main spin lock; the bytes between them are written outside it.
 */
#include <port/modem_status.h>
#include <port/read_write.h>
#include <port/receive.h>

namespace {

/* The settings insertion follows, taken under the main spin lock. */
struct InsertRules {
    UCHAR Mask;
    BOOLEAN StripNul;
    BOOLEAN CountEventChar;
    UCHAR EventChar;
    UCHAR Escape;                  /* 0: none */
    BOOLEAN Changes() const { return Mask != 0xFF || StripNul || CountEventChar || Escape != 0; }
};

/* The output stream's bytes in the ring: Contiguous positions at Write, then from Base. */
struct RingWindow {
    PUCHAR Write;
    PUCHAR Base;
    ULONG Contiguous;
    PUCHAR At(ULONG Position) const { return Position < Contiguous ? Write + Position : Base + (Position - Contiguous); }
};

/* Compacts Data[0, Length) into Target (Target <= Data, or apart): masks, drops stripped NULs,
 * counts event characters and escapes, and stops before a byte whose output (an escape takes two)
 * would pass Budget. Returns the input consumed; *Kept the bytes kept, *Output their output length. */
ULONG Compact(const InsertRules &Rules, PUCHAR Data, ULONG Length, PUCHAR Target, ULONG Budget, PULONG Kept,
              PULONG Output, PULONG EventChars)
{
    ULONG consumed = 0, kept = 0, output = 0, events = 0;
    for (; consumed < Length; consumed++) {
        const UCHAR b = (UCHAR)(Data[consumed] & Rules.Mask);
        if (b == 0 && Rules.StripNul)
            continue;
        const ULONG need = Rules.Escape != 0 && b == Rules.Escape ? 2 : 1;
        if (output + need > Budget)
            break;
        if (Rules.CountEventChar && b == Rules.EventChar)
            events++;
        Target[kept++] = b;
        output += need;
    }
    *Kept = kept;
    *Output = output;
    *EventChars = events;
    return consumed;
}

/* Writes Source[From, To) forwards at output positions from Position, each escape followed by 0. */
VOID SpreadForward(const RingWindow &Ring, UCHAR Escape, const UCHAR *Source, ULONG From, ULONG To, ULONG Position)
{
    for (ULONG i = From; i < To; i++) {
        const UCHAR b = Source[i];
        *Ring.At(Position++) = b;
        if (Escape != 0 && b == Escape)
            *Ring.At(Position++) = 0;
    }
}

/* Writes the kept bytes that lie at the write position themselves, [0, Count), backwards so that
 * they end at output position End (each output position is at or after its source). */
VOID SpreadBackward(const RingWindow &Ring, UCHAR Escape, ULONG Count, ULONG End)
{
    for (ULONG i = Count; i-- > 0;) {
        const UCHAR b = Ring.Write[i];
        if (Escape != 0 && b == Escape)
            *Ring.At(--End) = 0;
        *Ring.At(--End) = b;
    }
}

/* Stores the kept bytes, which lie at the write position, at their output positions. */
VOID SpreadInPlace(const RingWindow &Ring, UCHAR Escape, ULONG Kept)
{
    /* The first kept byte whose output passes the contiguous part: it and the rest go to the base
     * first, from sources the prefix's spreading has not reached yet. */
    ULONG split = 0, position = 0;
    while (split < Kept && position < Ring.Contiguous) {
        position += Escape != 0 && Ring.Write[split] == Escape ? 2 : 1;
        split++;
    }
    SpreadForward(Ring, Escape, Ring.Write, split, Kept, position);
    if (Escape != 0)
        SpreadBackward(Ring, Escape, split, position);
}

/* Copies Length bytes from Source to the output positions from 0 (the ring and the source apart,
 * or the source at or after the write position). */
VOID StoreAsItCame(const RingWindow &Ring, const UCHAR *Source, ULONG Length)
{
    const ULONG first = Length < Ring.Contiguous ? Length : Ring.Contiguous;
    if (Source == Ring.Write) {
        /* In place already; only a part past the ring's end moves to the base. */
    } else if (Source > Ring.Write && Source < Ring.Write + Ring.Contiguous) {
        RtlMoveMemory(Ring.Write, Source, first);
    } else {
        RtlCopyMemory(Ring.Write, Source, first);
    }
    if (Length > first)
        RtlMoveMemory(Ring.Base, Source + first, Length - first);
}

}  // namespace

extern "C" {

ULONG ORVAMODEM_InsertRing(PortExtension *Port, PUCHAR Data, ULONG Length)
{
    ReceiveRing *ring = Port->Ring;
    KIRQL irql;
    KeAcquireSpinLock(&Port->MainLock, &irql);
    Port->Stats.ReceivedCount += Length;
    InsertRules rules;
    rules.Mask = Port->DataMask;
    rules.StripNul = (Port->Handflow.FlowReplace & SERIAL_NULL_STRIPPING) != 0;
    rules.CountEventChar = (Port->WaitMask & SERIAL_EV_RXFLAG) != 0;
    rules.EventChar = Port->Chars.EventChar;
    rules.Escape = Port->EscapeChar;
    const RingSpace space = RingSpaceAtWrite(ring);
    const RingWindow window{ring->Write, ring->Base, space.Contiguous};
    KeReleaseSpinLock(&Port->MainLock, irql);

    /* Data that lies at or after the write position (within the ring) is worked on in place. */
    const BOOLEAN inRing = Data >= window.Write && Data < ring->End;
    const ULONG budget = space.Contiguous + space.Wrapped;
    ULONG consumed, output, eventChars = 0;
    if (!rules.Changes()) {
        consumed = output = Length < budget ? Length : budget;
        StoreAsItCame(window, Data, output);
    } else {
        ULONG kept;
        PUCHAR target = inRing ? window.Write : Data;
        consumed = Compact(rules, Data, Length, target, budget, &kept, &output, &eventChars);
        if (inRing)
            SpreadInPlace(window, rules.Escape, kept);
        else
            SpreadForward(window, rules.Escape, Data, 0, kept, 0);
    }
    const BOOLEAN overrun = consumed < Length;
    if (eventChars != 0)
        InterlockedExchangeAdd(&Port->PendingEventChars, (LONG)eventChars);

    ULONG events = consumed != 0 ? SERIAL_EV_RXCHAR : 0;
    if (eventChars != 0)
        events |= SERIAL_EV_RXFLAG;
    BOOLEAN feed = FALSE;
    KeAcquireSpinLock(&Port->MainLock, &irql);
    PUCHAR write = ring->Write + output;
    if (write >= ring->End)
        write = ring->Base + (write - ring->End);
    ring->Write = write;
    Port->ReceivedSinceIntervalCheck += Length;
    if (Port->ReadWaitingForData) {
        Port->ReadWaitingForData = FALSE;
        feed = TRUE;
    }
    KeReleaseSpinLock(&Port->MainLock, irql);

    if (feed)
        ORVAMODEM_FeedRead(Port);

    KeAcquireSpinLock(&Port->MainLock, &irql);
    ULONG held = RingBytesHeld(ring);
    if (held >= Port->HighWaterMark)
        events |= SERIAL_EV_RX80FULL;
    if (overrun) {
        Port->Stats.BufferOverrunErrorCount++;
        Port->ErrorWord |= SERIAL_ERROR_QUEUEOVERRUN;
        if ((Port->Handflow.FlowReplace & SERIAL_ERROR_CHAR) && held != 0)
            *(ring->Write == ring->Base ? ring->End - 1 : ring->Write - 1) = Port->Chars.ErrorChar;
    }
    const BOOLEAN abort = overrun && (Port->Handflow.ControlHandShake & SERIAL_ERROR_ABORT) != 0;
    KeReleaseSpinLock(&Port->MainLock, irql);

    if (events & SERIAL_EV_RXFLAG)
        InterlockedDecrement(&Port->PendingEventChars);   /* the events signalled now cover one */
    if (events != 0)
        ORVAMODEM_SignalEvents(Port, events, FALSE);
    if (abort)
        KeInsertQueueDpc(&Port->ErrorAbortDpc, NULL, NULL);
    return Port->RingSize - held - 1;
}

}  /* extern "C" */
