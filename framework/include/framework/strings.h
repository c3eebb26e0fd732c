/*
 * Counted wide strings that own their buffers (non-paged pool, freed only through
 * ORVAUSB_FreeUnicodeString), a bounded copy into a caller's buffer, and the printf-style
 * formatter that builds names, identifiers and registry texts. None of them uses shared
 * state; all run at up to DISPATCH_LEVEL.
 */
#pragma once

#include <ntddk.h>

/* Upper bound of a formatted string, in characters (its buffer holds one more). */
#define FORMAT_MAX_CHARS 32766

/* The argument list of the formatter: one 64-bit slot per argument (integers in the low 32
 * bits, pointers whole, the counts of "b" and "B" as 64-bit numbers). "%:" takes a wide
 * format and a pointer to another FormatArguments. */
struct FormatArguments {
    const ULONGLONG *Slots;
    ULONG Count;
};

/* What one slot of a format's argument list holds, as ORVAUSB_DescribeFormatArguments finds. */
enum FormatSlotKind {
    FormatSlotInteger,       /* d u o x X c C p, and a "*" width or precision */
    FormatSlotNarrowString,  /* s */
    FormatSlotWideString,    /* ls, S (any alignment) */
    FormatSlotNarrowBuffer,  /* b: a buffer, followed by its count */
    FormatSlotWideBuffer,    /* lb, B */
    FormatSlotCount,         /* the 64-bit character count of a buffer */
    FormatSlotNestedFormat,  /* ":": a wide format, followed by its argument list */
    FormatSlotNestedArguments,
};

/* The sink's context: the string it appends to, the status it recorded, the may-grow flag. */
struct FormatSinkContext {
    PUNICODE_STRING String;
    NTSTATUS Status;
    BOOLEAN MayGrow;
};

/* Takes n characters; returns how many it placed, or -1 when it failed in this call. */
typedef LONG FormatSinkRoutine(PVOID Context, const WCHAR *Chars, ULONG Count);

extern "C" {

/* Frees the buffer (when there is one) and empties the string. */
VOID ORVAUSB_FreeUnicodeString(PUNICODE_STRING String);
/* A copy of Source (empty for none) with a terminating zero; on failure Destination is empty. */
NTSTATUS ORVAUSB_DuplicateUnicodeString(PUNICODE_STRING Destination, PCUNICODE_STRING Source);
/* First + Second + Third with a terminating zero; every part must be given. */
NTSTATUS ORVAUSB_ConcatUnicodeStrings(PUNICODE_STRING Destination, PCUNICODE_STRING First, PCUNICODE_STRING Second,
                                      PCUNICODE_STRING Third);
/* Places min(Length - Offset, Count) bytes at Offset, from Source or zeros without one; 0 when
 * Offset is at or beyond Length. Writes nothing to a null buffer but still returns the count. */
ULONG ORVAUSB_CopyToBufferAt(PVOID Buffer, ULONG Length, ULONG Offset, const VOID *Source, ULONG Count);

/* Appends formatted text to String (callers pass MayGrow 1 and an empty string whose buffer,
 * if any, is pool the string owns). STATUS_UNSUCCESSFUL when the text does not fit in
 * FORMAT_MAX_CHARS or an allocation failed; a final piece that the limit cuts still succeeds. */
NTSTATUS ORVAUSB_FormatUnicodeString(PUNICODE_STRING String, BOOLEAN MayGrow, PCWSTR Format, ...);
/* The same with an explicit argument list. */
NTSTATUS ORVAUSB_FormatUnicodeStringArgs(PUNICODE_STRING String, BOOLEAN MayGrow, PCWSTR Format,
                                         const FormatArguments *Arguments);

/* Classifies the slots Format consumes, in order, into Kinds (at most MaxKinds); returns the
 * number of slots, or -1 when there are more than MaxKinds. */
LONG ORVAUSB_DescribeFormatArguments(PCWSTR Format, FormatSlotKind *Kinds, ULONG MaxKinds);

/* The formatter's parts. The engine returns the characters produced, or -1. */
LONG ORVAUSB_FormatEngine(FormatSinkRoutine *Sink, PVOID Context, PCWSTR Format, const FormatArguments *Arguments);
LONG ORVAUSB_FormatSink(PVOID Context, const WCHAR *Chars, ULONG Count);
/* Writes the digits of Value in Base (8, 10 or 16) backwards into Digits; 0 yields none. */
ULONG ORVAUSB_FormatDigits(ULONGLONG Value, ULONG Base, BOOLEAN UpperCase, WCHAR *Digits);
/* Sends Count copies of Fill to the sink, 16 at a time; -1 unless the sink took them all. */
LONG ORVAUSB_FormatPad(FormatSinkRoutine *Sink, PVOID Context, WCHAR Fill, LONG Count);

}  /* extern "C" */
