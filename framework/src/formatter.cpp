/*
 * The printf-style formatter. The engine reads its arguments from an explicit list of 64-bit
 * slots, so both targets behave the same; the variadic front end fills that list from its
 * arguments by the kinds the format names. Text goes to a sink piece by piece: a literal or
 * a fill must be taken whole, a converted body may be cut (the string's size limit).
 */
#include <stdarg.h>

#include <framework/extension.h>
#include <framework/strings.h>

namespace {

constexpr ULONG kMaxArguments = 32;
constexpr ULONG kMaxNesting = 8;
constexpr ULONG kPadChunk = 16;
constexpr ULONG kWidenChunk = 32;
constexpr LONG kMaxWidth = 0x00FFFFFF; /* far beyond any string: a larger one fails in the sink */
constexpr ULONG kGrowSlackChars = 256;

enum FlagBits : ULONG {
    FlagLeft = 1u << 0,   /* - */
    FlagZero = 1u << 1,   /* 0 */
    FlagPlus = 1u << 2,   /* + */
    FlagSpace = 1u << 3,  /* ' ' */
    FlagAlternate = 1u << 4, /* # */
};

/* One parsed conversion. */
struct Conversion {
    ULONG Flags;
    BOOLEAN WidthFromArgument;
    LONG Width;
    BOOLEAN PrecisionGiven;
    BOOLEAN PrecisionFromArgument;
    LONG Precision;
    BOOLEAN Wide;     /* "l" */
    WCHAR Type;       /* 0 when the format ended inside the conversion */
};

LONG ParseNumber(const WCHAR *&p)
{
    LONG n = 0;
    while (*p >= L'0' && *p <= L'9') {
        if (n < kMaxWidth)
            n = n * 10 + (*p - L'0');
        p++;
    }
    return n > kMaxWidth ? kMaxWidth : n;
}

/* p points after the '%'; on return it points after the conversion character. */
VOID ParseConversion(const WCHAR *&p, Conversion *c)
{
    *c = Conversion();
    for (;; p++) {
        if (*p == L'-')
            c->Flags |= FlagLeft;
        else if (*p == L'0')
            c->Flags |= FlagZero;
        else if (*p == L'+')
            c->Flags |= FlagPlus;
        else if (*p == L' ')
            c->Flags |= FlagSpace;
        else if (*p == L'#')
            c->Flags |= FlagAlternate;
        else
            break;
    }
    if (*p == L'*') {
        c->WidthFromArgument = TRUE;
        p++;
    } else {
        c->Width = ParseNumber(p);
    }
    if (*p == L'.') {
        p++;
        c->PrecisionGiven = TRUE;
        if (*p == L'*') {
            c->PrecisionFromArgument = TRUE;
            p++;
        } else {
            c->Precision = ParseNumber(p);
        }
    }
    if (*p == L'l') {
        c->Wide = TRUE;
        p++;
    }
    c->Type = *p;
    if (*p != 0)
        p++;
}

/* The slots a conversion's value takes (after any "*" width and precision). */
ULONG ValueKinds(const Conversion &c, FormatSlotKind *kinds)
{
    switch (c.Type) {
    case L'd': case L'u': case L'o': case L'x': case L'X': case L'c': case L'C': case L'p':
        kinds[0] = FormatSlotInteger;
        return 1;
    case L's':
        kinds[0] = c.Wide ? FormatSlotWideString : FormatSlotNarrowString;
        return 1;
    case L'S':
        kinds[0] = FormatSlotWideString;
        return 1;
    case L'b':
        kinds[0] = c.Wide ? FormatSlotWideBuffer : FormatSlotNarrowBuffer;
        kinds[1] = FormatSlotCount;
        return 2;
    case L'B':
        kinds[0] = FormatSlotWideBuffer;
        kinds[1] = FormatSlotCount;
        return 2;
    case L':':
        kinds[0] = FormatSlotNestedFormat;
        kinds[1] = FormatSlotNestedArguments;
        return 2;
    default:
        return 0;
    }
}

/* Where one run of the engine sends its text, and the arguments it reads. */
struct Run {
    FormatSinkRoutine *Sink;
    PVOID Context;
    const FormatArguments *Arguments;
    ULONG Next;
    LONG Total;
};

BOOLEAN TakeSlot(Run &r, ULONGLONG *value)
{
    if (r.Arguments == NULL || r.Arguments->Slots == NULL || r.Next >= r.Arguments->Count)
        return FALSE;
    *value = r.Arguments->Slots[r.Next++];
    return TRUE;
}

/* A piece that must be taken whole (literal text, a prefix). */
BOOLEAN SendWhole(Run &r, const WCHAR *chars, ULONG n)
{
    if (n == 0)
        return TRUE;
    LONG placed = r.Sink(r.Context, chars, n);
    if (placed < 0 || (ULONG)placed < n)
        return FALSE;
    r.Total += placed;
    return TRUE;
}

BOOLEAN SendFill(Run &r, WCHAR fill, LONG n)
{
    if (n <= 0)
        return TRUE;
    LONG placed = ORVAUSB_FormatPad(r.Sink, r.Context, fill, n);
    if (placed < 0)
        return FALSE;
    r.Total += placed;
    return TRUE;
}

/* The characters of a converted value, read from one of its sources. */
struct Body {
    enum Source { Wide, Unaligned, Narrow } From;
    const VOID *Chars;
    ULONG Count;
};

WCHAR BodyChar(const Body &b, ULONG i)
{
    switch (b.From) {
    case Body::Narrow:
        return (WCHAR)(UCHAR) static_cast<const CHAR *>(b.Chars)[i];
    case Body::Unaligned: {
        WCHAR c;
        RtlCopyMemory(&c, static_cast<const UCHAR *>(b.Chars) + i * sizeof(WCHAR), sizeof c);
        return c;
    }
    default:
        return static_cast<const WCHAR *>(b.Chars)[i];
    }
}

/* A body goes to the sink as one piece, so that the sink can grow the string for all of it;
 * narrow and unaligned characters are first widened into a buffer of their own. The sink may
 * cut the piece: the characters placed count, and the run goes on. FALSE when the sink or the
 * buffer's allocation failed. */
BOOLEAN SendBody(Run &r, const Body &b)
{
    if (b.Count == 0)
        return TRUE;
    const WCHAR *chars = static_cast<const WCHAR *>(b.Chars);
    WCHAR local[kWidenChunk];
    WCHAR *widened = NULL;
    if (b.From != Body::Wide) {
        widened = b.Count <= kWidenChunk
                      ? local
                      : static_cast<WCHAR *>(ExAllocatePoolWithTag(NonPagedPool, (SIZE_T)b.Count * sizeof(WCHAR),
                                                                   FRAMEWORK_POOL_TAG));
        if (widened == NULL)
            return FALSE;
        for (ULONG i = 0; i < b.Count; i++)
            widened[i] = BodyChar(b, i);
        chars = widened;
    }
    LONG placed = r.Sink(r.Context, chars, b.Count);
    if (widened != NULL && widened != local)
        ExFreePoolWithTag(widened, FRAMEWORK_POOL_TAG);
    if (placed < 0)
        return FALSE;
    r.Total += placed;
    return TRUE;
}

/* Lays out prefix, precision zeros and body within the width, as the flags say. */
BOOLEAN Emit(Run &r, const Conversion &c, const WCHAR *prefix, ULONG prefixLength, ULONG zeros, const Body &body)
{
    LONGLONG used = (LONGLONG)prefixLength + zeros + body.Count;
    LONG fill = c.Width > used ? (LONG)(c.Width - used) : 0;
    if ((c.Flags & FlagZero) && !(c.Flags & FlagLeft))
        return SendWhole(r, prefix, prefixLength) && SendFill(r, L'0', fill) && SendFill(r, L'0', (LONG)zeros) &&
               SendBody(r, body);
    if (c.Flags & FlagLeft)
        return SendWhole(r, prefix, prefixLength) && SendFill(r, L'0', (LONG)zeros) && SendBody(r, body) &&
               SendFill(r, L' ', fill);
    return SendFill(r, L' ', fill) && SendWhole(r, prefix, prefixLength) && SendFill(r, L'0', (LONG)zeros) &&
           SendBody(r, body);
}

BOOLEAN EmitNumber(Run &r, const Conversion &c, ULONGLONG magnitude, ULONG base, BOOLEAN upper, const WCHAR *prefix,
                   ULONG prefixLength, LONG defaultPrecision)
{
    WCHAR backwards[24];
    WCHAR digits[24];
    ULONG n = ORVAUSB_FormatDigits(magnitude, base, upper, backwards);
    for (ULONG i = 0; i < n; i++)
        digits[i] = backwards[n - 1 - i];
    LONG precision = c.PrecisionGiven ? c.Precision : defaultPrecision;
    ULONG zeros = (ULONG)precision > n ? (ULONG)precision - n : 0;
    return Emit(r, c, prefix, prefixLength, zeros, Body{Body::Wide, digits, n});
}

const WCHAR kNullText[] = L"{NULL}";
const CHAR kNoFloats[] = "no floats yet";
const CHAR kNoFloatsUpper[] = "NO FLOATS YET";

/* The length of a zero-terminated string, at most limit characters. */
ULONG StringLength(const Body &b, BOOLEAN limited, ULONG limit)
{
    ULONG n = 0;
    while ((!limited || n < limit) && BodyChar(b, n) != 0)
        n++;
    return n;
}

LONG RunFormat(Run &r, PCWSTR format, ULONG depth);

/* One conversion; FALSE ends the run with -1. */
BOOLEAN Convert(Run &r, Conversion &c, ULONG depth)
{
    ULONGLONG slot = 0;
    if (c.WidthFromArgument) {
        if (!TakeSlot(r, &slot))
            return FALSE;
        LONG width = (LONG)(ULONG)slot;
        c.Width = width < 0 ? 0 : (width > kMaxWidth ? kMaxWidth : width);
    }
    if (c.PrecisionFromArgument) {
        if (!TakeSlot(r, &slot))
            return FALSE;
        LONG precision = (LONG)(ULONG)slot;
        c.Precision = precision < 0 ? 0 : (precision > kMaxWidth ? kMaxWidth : precision);
    }
    FormatSlotKind kinds[2];
    ULONG taken = ValueKinds(c, kinds);
    ULONGLONG values[2] = {0, 0};
    for (ULONG i = 0; i < taken; i++) {
        if (!TakeSlot(r, &values[i]))
            return FALSE;
    }
    const ULONG low = (ULONG)values[0];
    const Body nullBody = {Body::Wide, kNullText, 6};
    switch (c.Type) {
    case L'd': {
        const LONG value = (LONG)low;
        /* The magnitude in unsigned arithmetic: the most negative value has no positive twin. */
        const ULONG magnitude = value < 0 ? 0u - low : low;
        WCHAR sign = value < 0 ? L'-' : (c.Flags & FlagPlus) ? L'+' : (c.Flags & FlagSpace) ? L' ' : 0;
        return EmitNumber(r, c, magnitude, 10, FALSE, &sign, sign != 0 ? 1 : 0, 1);
    }
    case L'u':
        return EmitNumber(r, c, low, 10, FALSE, NULL, 0, 1);
    case L'o': {
        static const WCHAR zero[] = L"0";
        return EmitNumber(r, c, low, 8, FALSE, zero, (c.Flags & FlagAlternate) ? 1 : 0, 1);
    }
    case L'x':
    case L'X': {
        const BOOLEAN upper = c.Type == L'X';
        const WCHAR *prefix = upper ? L"0X" : L"0x";
        return EmitNumber(r, c, low, 16, upper, prefix, (c.Flags & FlagAlternate) ? 2 : 0, 1);
    }
    case L'p':
        return EmitNumber(r, c, values[0], 16, FALSE, NULL, 0, 16);
    case L'c': {
        WCHAR ch = (WCHAR)(UCHAR)low;
        return Emit(r, c, NULL, 0, 0, Body{Body::Wide, &ch, 1});
    }
    case L'C': {
        WCHAR ch = (WCHAR)(USHORT)low;
        if (ch >= L'a' && ch <= L'z')
            ch = (WCHAR)(ch - L'a' + L'A');
        return Emit(r, c, NULL, 0, 0, Body{Body::Wide, &ch, 1});
    }
    case L's':
    case L'S': {
        const VOID *p = (const VOID *)(ULONG_PTR)values[0];
        if (p == NULL)
            return Emit(r, c, NULL, 0, 0, nullBody);
        Body b = {c.Type == L'S' ? Body::Unaligned : c.Wide ? Body::Wide : Body::Narrow, p, 0};
        b.Count = StringLength(b, c.PrecisionGiven, (ULONG)c.Precision);
        return Emit(r, c, NULL, 0, 0, b);
    }
    case L'b':
    case L'B': {
        const VOID *p = (const VOID *)(ULONG_PTR)values[0];
        if (p == NULL)
            return Emit(r, c, NULL, 0, 0, nullBody);
        ULONGLONG count = values[1];
        if (c.PrecisionGiven && count > (ULONGLONG)c.Precision)
            count = (ULONGLONG)c.Precision;
        if (count > MAXLONG)
            return FALSE;
        Body b = {c.Type == L'B' ? Body::Unaligned : c.Wide ? Body::Wide : Body::Narrow, p, (ULONG)count};
        return Emit(r, c, NULL, 0, 0, b);
    }
    case L'e': case L'f': case L'g':
        return Emit(r, c, NULL, 0, 0, Body{Body::Narrow, kNoFloats, sizeof kNoFloats - 1});
    case L'E': case L'G':
        return Emit(r, c, NULL, 0, 0, Body{Body::Narrow, kNoFloatsUpper, sizeof kNoFloatsUpper - 1});
    case L'%': {
        static const WCHAR percent = L'%';
        return Emit(r, c, NULL, 0, 0, Body{Body::Wide, &percent, 1});
    }
    case L':': {
        PCWSTR nested = (PCWSTR)(ULONG_PTR)values[0];
        if (nested == NULL || depth + 1 >= kMaxNesting)
            return FALSE;
        Run inner = {r.Sink, r.Context, (const FormatArguments *)(ULONG_PTR)values[1], 0, 0};
        LONG n = RunFormat(inner, nested, depth + 1);
        if (n < 0)
            return FALSE;
        r.Total += n;
        return TRUE;
    }
    default: {
        WCHAR text[2] = {L'%', c.Type};
        return SendWhole(r, text, 2);
    }
    }
}

LONG RunFormat(Run &r, PCWSTR format, ULONG depth)
{
    const WCHAR *p = format;
    for (;;) {
        const WCHAR *literal = p;
        while (*p != 0 && *p != L'%')
            p++;
        if (!SendWhole(r, literal, (ULONG)(p - literal)))
            return -1;
        if (*p == 0)
            return r.Total;
        p++;
        Conversion c;
        ParseConversion(p, &c);
        if (c.Type == 0 || !Convert(r, c, depth))
            return -1;
    }
}

}  // namespace

extern "C" {

ULONG ORVAUSB_FormatDigits(ULONGLONG Value, ULONG Base, BOOLEAN UpperCase, WCHAR *Digits)
{
    const WCHAR *set = UpperCase ? L"0123456789ABCDEF" : L"0123456789abcdef";
    ULONG n = 0;
    while (Value != 0) {
        if (Base == 16) {
            Digits[n++] = set[Value & 0xF];
            Value >>= 4;
        } else if (Base == 8) {
            Digits[n++] = set[Value & 0x7];
            Value >>= 3;
        } else {
            Digits[n++] = set[Value % 10];
            Value /= 10;
        }
    }
    return n;
}

LONG ORVAUSB_FormatPad(FormatSinkRoutine *Sink, PVOID Context, WCHAR Fill, LONG Count)
{
    WCHAR chunk[kPadChunk];
    for (ULONG i = 0; i < kPadChunk; i++)
        chunk[i] = Fill;
    LONG total = 0;
    while (Count > 0) {
        ULONG n = (ULONG)Count < kPadChunk ? (ULONG)Count : kPadChunk;
        LONG placed = Sink(Context, chunk, n);
        if (placed < 0 || (ULONG)placed < n)
            return -1;
        total += placed;
        Count -= (LONG)n;
    }
    return total;
}

/* Grows the string when allowed (up to FORMAT_MAX_CHARS) and places what fits. */
LONG ORVAUSB_FormatSink(PVOID Context, const WCHAR *Chars, ULONG Count)
{
    auto *sink = static_cast<FormatSinkContext *>(Context);
    PUNICODE_STRING s = sink->String;
    ULONG capacity = s->MaximumLength / sizeof(WCHAR);
    ULONG length = s->Length / sizeof(WCHAR);
    ULONG room = length >= capacity ? 0 : capacity - length - 1;
    BOOLEAN failed = FALSE;
    if (Count > room && sink->MayGrow) {
        ULONGLONG wanted = (ULONGLONG)length + Count + kGrowSlackChars;
        if (wanted > FORMAT_MAX_CHARS)
            wanted = FORMAT_MAX_CHARS;
        if (wanted > capacity) {
            SIZE_T bytes = (SIZE_T)wanted * sizeof(WCHAR);
            PWSTR grown = static_cast<PWSTR>(ExAllocatePoolWithTag(NonPagedPool, bytes, FRAMEWORK_POOL_TAG));
            if (grown != NULL) {
                RtlZeroMemory(grown, bytes);
                if (s->Buffer != NULL) {
                    RtlCopyMemory(grown, s->Buffer, s->Length);
                    ExFreePool(s->Buffer);
                }
                s->Buffer = grown;
                s->MaximumLength = (USHORT)bytes;
                capacity = (ULONG)wanted;
                room = capacity - length - 1;
            } else {
                sink->Status = STATUS_INSUFFICIENT_RESOURCES;
                failed = TRUE;
            }
        } else {
            sink->Status = STATUS_BUFFER_TOO_SMALL;
            failed = TRUE;
        }
    }
    ULONG n = Count > room ? room : Count;
    ULONG placed = ORVAUSB_CopyToBufferAt(s->Buffer, s->MaximumLength, s->Length, Chars, n * sizeof(WCHAR)) /
                   sizeof(WCHAR);
    s->Length = (USHORT)(s->Length + placed * sizeof(WCHAR));
    return failed ? -1 : (LONG)placed;
}

LONG ORVAUSB_FormatEngine(FormatSinkRoutine *Sink, PVOID Context, PCWSTR Format, const FormatArguments *Arguments)
{
    if (Format == NULL)
        return -1;
    Run r = {Sink, Context, Arguments, 0, 0};
    return RunFormat(r, Format, 0);
}

LONG ORVAUSB_DescribeFormatArguments(PCWSTR Format, FormatSlotKind *Kinds, ULONG MaxKinds)
{
    ULONG n = 0;
    for (const WCHAR *p = Format; *p != 0;) {
        if (*p++ != L'%')
            continue;
        Conversion c;
        ParseConversion(p, &c);
        FormatSlotKind value[2];
        FormatSlotKind all[4];
        ULONG count = 0;
        if (c.WidthFromArgument)
            all[count++] = FormatSlotInteger;
        if (c.PrecisionFromArgument)
            all[count++] = FormatSlotInteger;
        ULONG taken = ValueKinds(c, value);
        for (ULONG i = 0; i < taken; i++)
            all[count++] = value[i];
        for (ULONG i = 0; i < count; i++) {
            if (n >= MaxKinds)
                return -1;
            Kinds[n++] = all[i];
        }
        if (c.Type == 0)
            break;
    }
    return (LONG)n;
}

NTSTATUS ORVAUSB_FormatUnicodeStringArgs(PUNICODE_STRING String, BOOLEAN MayGrow, PCWSTR Format,
                                         const FormatArguments *Arguments)
{
    if (String == NULL || Format == NULL)
        return STATUS_INVALID_PARAMETER;
    FormatSinkContext sink = {String, STATUS_SUCCESS, MayGrow};
    const ULONG before = String->Length / sizeof(WCHAR);
    LONG produced = ORVAUSB_FormatEngine(ORVAUSB_FormatSink, &sink, Format, Arguments);
    if (produced < 0)
        return STATUS_UNSUCCESSFUL;
    /* The terminator goes through the bounded copy: nothing is written without a buffer. */
    const WCHAR zero = 0;
    ORVAUSB_CopyToBufferAt(String->Buffer, String->MaximumLength, String->Length, &zero, sizeof zero);
    return (ULONG)produced == String->Length / sizeof(WCHAR) - before ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

NTSTATUS ORVAUSB_FormatUnicodeString(PUNICODE_STRING String, BOOLEAN MayGrow, PCWSTR Format, ...)
{
    if (String == NULL || Format == NULL)
        return STATUS_INVALID_PARAMETER;
    FormatSlotKind kinds[kMaxArguments];
    LONG count = ORVAUSB_DescribeFormatArguments(Format, kinds, kMaxArguments);
    if (count < 0)
        return STATUS_INVALID_PARAMETER;
    ULONGLONG slots[kMaxArguments];
    va_list arguments;
    va_start(arguments, Format);
    for (LONG i = 0; i < count; i++) {
        switch (kinds[i]) {
        case FormatSlotInteger:
            slots[i] = (ULONG)va_arg(arguments, int);
            break;
        case FormatSlotCount:
            slots[i] = va_arg(arguments, ULONGLONG);
            break;
        default:
            slots[i] = (ULONGLONG)(ULONG_PTR)va_arg(arguments, const VOID *);
            break;
        }
    }
    va_end(arguments);
    FormatArguments list = {slots, (ULONG)count};
    return ORVAUSB_FormatUnicodeStringArgs(String, MayGrow, Format, &list);
}

}  /* extern "C" */
