/*
 * Rtl string and memory routines: counted Unicode and ANSI strings, integer and GUID
 * conversions, case mapping and comparison. The model's ANSI code page is Latin-1
 * (byte 0xnn is U+00nn); a character beyond it converts to '?'. Buffers these routines
 * allocate come from paged pool under the tag 'RtlS'; callers free them with
 * RtlFreeUnicodeString, RtlFreeAnsiString or ExFreePool.
 */
#include "internal.h"

#include <algorithm>
#include <cstring>

namespace ntm {

WCHAR UpcaseUnicodeChar(WCHAR c);

namespace {

constexpr ULONG kRtlStringTag = MakeTag("RtlS");
/* The largest even byte count a UNICODE_STRING can describe. */
constexpr size_t kMaxUnicodeStringBytes = 0xFFFE;
constexpr size_t kMaxAnsiStringBytes = 0xFFFF;
constexpr char kUnmappableAnsiChar = '?';
/* "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" */
constexpr size_t kGuidStringChars = 38;

void RequireArgument(bool present, const char *routine, const char *what)
{
    if (!present)
        Stop(Rule::InvalidParameter, routine, std::string(what) + " is null");
}

size_t WideLength(PCWSTR s)
{
    size_t n = 0;
    while (s[n] != 0)
        ++n;
    return n;
}

/* Writes a terminator after Length when MaximumLength has room for one. */
void TerminateIfRoom(PUNICODE_STRING s)
{
    if ((size_t)s->Length + sizeof(WCHAR) <= s->MaximumLength)
        s->Buffer[s->Length / sizeof(WCHAR)] = 0;
}

WCHAR Fold(WCHAR c, BOOLEAN caseInSensitive) { return caseInSensitive ? UpcaseUnicodeChar(c) : c; }

PVOID AllocateString(SIZE_T bytes) { return ExAllocatePoolWithTag(PagedPool, bytes != 0 ? bytes : 1, kRtlStringTag); }

int HexDigitValue(WCHAR c)
{
    if (c >= L'0' && c <= L'9')
        return c - L'0';
    if (c >= L'a' && c <= L'f')
        return c - L'a' + 10;
    if (c >= L'A' && c <= L'F')
        return c - L'A' + 10;
    return -1;
}

}  // namespace

/* The case mapping of RtlUpcaseUnicodeChar: ASCII, Latin-1, Latin Extended-A, basic Greek
 * and Cyrillic, and the fullwidth Latin letters. Any IRQL. */
WCHAR UpcaseUnicodeChar(WCHAR c)
{
    if (c < L'a')
        return c;
    if (c <= L'z')
        return (WCHAR)(c - 0x20);
    if (c < 0xE0)
        return c;
    if (c <= 0xFE)
        return c == 0xF7 ? c : (WCHAR)(c - 0x20);  // 0xF7 is the division sign
    if (c == 0xFF)
        return 0x178;
    if (c <= 0x17F) {
        bool pairEvenUpper = (c >= 0x100 && c <= 0x137 && c != 0x130 && c != 0x131) || (c >= 0x14A && c <= 0x177);
        bool pairOddUpper = (c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E);
        if (pairEvenUpper && (c & 1) != 0)
            return (WCHAR)(c - 1);
        if (pairOddUpper && (c & 1) == 0)
            return (WCHAR)(c - 1);
        return c;
    }
    if (c == 0x3C2)
        return 0x3A3;  // final sigma
    if ((c >= 0x3B1 && c <= 0x3CB) || (c >= 0x430 && c <= 0x44F) || (c >= 0xFF41 && c <= 0xFF5A))
        return (WCHAR)(c - 0x20);
    if (c >= 0x450 && c <= 0x45F)
        return (WCHAR)(c - 0x50);
    return c;
}

/* A paged-pool buffer of bytes under the Rtl string tag, for strings handed to callers. */
PWSTR AllocateRtlStringBuffer(SIZE_T bytes) { return static_cast<PWSTR>(AllocateString(bytes)); }

}  // namespace ntm

using namespace ntm;

extern "C" {

/* Any IRQL for resident memory. Returns how many leading bytes match. */
SIZE_T RtlCompareMemory(const VOID *Source1, const VOID *Source2, SIZE_T Length)
{
    const uint8_t *a = static_cast<const uint8_t *>(Source1);
    const uint8_t *b = static_cast<const uint8_t *>(Source2);
    SIZE_T n = 0;
    while (n < Length && a[n] == b[n])
        ++n;
    return n;
}

/* IRQL <= DISPATCH_LEVEL. Points the string at SourceString; a source longer than a counted
 * string can describe gets Length 0xFFFC and MaximumLength 0xFFFE, as documented. */
VOID RtlInitUnicodeString(PUNICODE_STRING DestinationString, PCWSTR SourceString)
{
    RequireIrqlAtMost(DISPATCH_LEVEL, "RtlInitUnicodeString");
    RequireArgument(DestinationString != nullptr, "RtlInitUnicodeString", "DestinationString");
    DestinationString->Buffer = const_cast<PWSTR>(SourceString);
    if (SourceString == nullptr) {
        DestinationString->Length = DestinationString->MaximumLength = 0;
        return;
    }
    size_t bytes = WideLength(SourceString) * sizeof(WCHAR);
    if (bytes > kMaxUnicodeStringBytes - sizeof(WCHAR))
        bytes = kMaxUnicodeStringBytes - sizeof(WCHAR);
    DestinationString->Length = (USHORT)bytes;
    DestinationString->MaximumLength = (USHORT)(bytes + sizeof(WCHAR));
}

/* IRQL <= DISPATCH_LEVEL. The ANSI form of RtlInitUnicodeString (cap 0xFFFE/0xFFFF). */
VOID RtlInitAnsiString(PANSI_STRING DestinationString, PCSZ SourceString)
{
    RequireIrqlAtMost(DISPATCH_LEVEL, "RtlInitAnsiString");
    RequireArgument(DestinationString != nullptr, "RtlInitAnsiString", "DestinationString");
    DestinationString->Buffer = const_cast<PCHAR>(SourceString);
    if (SourceString == nullptr) {
        DestinationString->Length = DestinationString->MaximumLength = 0;
        return;
    }
    size_t bytes = std::strlen(SourceString);
    if (bytes > kMaxAnsiStringBytes - 1)
        bytes = kMaxAnsiStringBytes - 1;
    DestinationString->Length = (USHORT)bytes;
    DestinationString->MaximumLength = (USHORT)(bytes + 1);
}

VOID RtlInitString(PSTRING DestinationString, PCSZ SourceString) { RtlInitAnsiString(DestinationString, SourceString); }

/* IRQL <= DISPATCH_LEVEL for resident buffers. Copies what fits in the destination;
 * a null source empties it. Terminates the copy when there is room. */
VOID RtlCopyUnicodeString(PUNICODE_STRING DestinationString, PCUNICODE_STRING SourceString)
{
    RequireIrqlAtMost(DISPATCH_LEVEL, "RtlCopyUnicodeString");
    RequireArgument(DestinationString != nullptr, "RtlCopyUnicodeString", "DestinationString");
    if (SourceString == nullptr) {
        DestinationString->Length = 0;
        return;
    }
    size_t n = std::min<size_t>(SourceString->Length, DestinationString->MaximumLength) & ~(size_t)1;
    if (n != 0)
        std::memmove(DestinationString->Buffer, SourceString->Buffer, n);
    DestinationString->Length = (USHORT)n;
    TerminateIfRoom(DestinationString);
}

/* IRQL <= DISPATCH_LEVEL for resident buffers. Appends all of Source or nothing
 * (STATUS_BUFFER_TOO_SMALL); terminates when there is room. */
NTSTATUS RtlAppendUnicodeStringToString(PUNICODE_STRING Destination, PCUNICODE_STRING Source)
{
    RequireIrqlAtMost(DISPATCH_LEVEL, "RtlAppendUnicodeStringToString");
    RequireArgument(Destination != nullptr && Source != nullptr, "RtlAppendUnicodeStringToString", "a string");
    size_t n = Source->Length;
    if (n == 0)
        return STATUS_SUCCESS;
    if ((size_t)Destination->Length + n > Destination->MaximumLength)
        return STATUS_BUFFER_TOO_SMALL;
    std::memmove(Destination->Buffer + Destination->Length / sizeof(WCHAR), Source->Buffer, n);
    Destination->Length = (USHORT)(Destination->Length + n);
    TerminateIfRoom(Destination);
    return STATUS_SUCCESS;
}

/* IRQL <= DISPATCH_LEVEL for resident buffers. As RtlAppendUnicodeStringToString for a
 * null-terminated source (its terminator is not counted). */
NTSTATUS RtlAppendUnicodeToString(PUNICODE_STRING Destination, PCWSTR Source)
{
    RequireIrqlAtMost(DISPATCH_LEVEL, "RtlAppendUnicodeToString");
    RequireArgument(Destination != nullptr, "RtlAppendUnicodeToString", "Destination");
    if (Source == nullptr)
        return STATUS_SUCCESS;
    size_t n = WideLength(Source) * sizeof(WCHAR);
    if ((size_t)Destination->Length + n > Destination->MaximumLength)
        return STATUS_BUFFER_TOO_SMALL;
    std::memmove(Destination->Buffer + Destination->Length / sizeof(WCHAR), Source, n);
    Destination->Length = (USHORT)(Destination->Length + n);
    TerminateIfRoom(Destination);
    return STATUS_SUCCESS;
}

/* PASSIVE_LEVEL. Negative, zero or positive as String1 sorts before, with or after String2
 * (character by character, then the shorter first). */
LONG RtlCompareUnicodeString(PCUNICODE_STRING String1, PCUNICODE_STRING String2, BOOLEAN CaseInSensitive)
{
    RequireIrqlAtMost(PASSIVE_LEVEL, "RtlCompareUnicodeString");
    RequireArgument(String1 != nullptr && String2 != nullptr, "RtlCompareUnicodeString", "a string");
    size_t n1 = String1->Length / sizeof(WCHAR), n2 = String2->Length / sizeof(WCHAR);
    for (size_t i = 0; i < n1 && i < n2; ++i) {
        WCHAR a = Fold(String1->Buffer[i], CaseInSensitive), b = Fold(String2->Buffer[i], CaseInSensitive);
        if (a != b)
            return (LONG)a - (LONG)b;
    }
    return (LONG)String1->Length - (LONG)String2->Length;
}

/* PASSIVE_LEVEL. */
BOOLEAN RtlEqualUnicodeString(PCUNICODE_STRING String1, PCUNICODE_STRING String2, BOOLEAN CaseInSensitive)
{
    RequireIrqlAtMost(PASSIVE_LEVEL, "RtlEqualUnicodeString");
    RequireArgument(String1 != nullptr && String2 != nullptr, "RtlEqualUnicodeString", "a string");
    if (String1->Length != String2->Length)
        return FALSE;
    return RtlCompareUnicodeString(String1, String2, CaseInSensitive) == 0;
}

/* PASSIVE_LEVEL. TRUE when String1 is a prefix of String2. */
BOOLEAN RtlPrefixUnicodeString(PCUNICODE_STRING String1, PCUNICODE_STRING String2, BOOLEAN CaseInSensitive)
{
    RequireIrqlAtMost(PASSIVE_LEVEL, "RtlPrefixUnicodeString");
    RequireArgument(String1 != nullptr && String2 != nullptr, "RtlPrefixUnicodeString", "a string");
    if (String1->Length > String2->Length)
        return FALSE;
    for (size_t i = 0; i < String1->Length / sizeof(WCHAR); ++i)
        if (Fold(String1->Buffer[i], CaseInSensitive) != Fold(String2->Buffer[i], CaseInSensitive))
            return FALSE;
    return TRUE;
}

/* PASSIVE_LEVEL. Frees a buffer an Rtl routine allocated (ExFreePool) and empties the string. */
VOID RtlFreeUnicodeString(PUNICODE_STRING UnicodeString)
{
    RequireIrqlAtMost(PASSIVE_LEVEL, "RtlFreeUnicodeString");
    RequireArgument(UnicodeString != nullptr, "RtlFreeUnicodeString", "UnicodeString");
    if (UnicodeString->Buffer != nullptr)
        ExFreePool(UnicodeString->Buffer);
    UnicodeString->Buffer = nullptr;
    UnicodeString->Length = UnicodeString->MaximumLength = 0;
}

/* PASSIVE_LEVEL. As RtlFreeUnicodeString. */
VOID RtlFreeAnsiString(PANSI_STRING AnsiString)
{
    RequireIrqlAtMost(PASSIVE_LEVEL, "RtlFreeAnsiString");
    RequireArgument(AnsiString != nullptr, "RtlFreeAnsiString", "AnsiString");
    if (AnsiString->Buffer != nullptr)
        ExFreePool(AnsiString->Buffer);
    AnsiString->Buffer = nullptr;
    AnsiString->Length = AnsiString->MaximumLength = 0;
}

/* PASSIVE_LEVEL. Digits in upper case without a prefix, terminated: the digits and the
 * terminator must fit in MaximumLength (else STATUS_BUFFER_OVERFLOW, the string unchanged). */
NTSTATUS RtlIntegerToUnicodeString(ULONG Value, ULONG Base, PUNICODE_STRING String)
{
    RequireIrqlAtMost(PASSIVE_LEVEL, "RtlIntegerToUnicodeString");
    RequireArgument(String != nullptr, "RtlIntegerToUnicodeString", "String");
    if (Base == 0)
        Base = 10;
    if (Base != 2 && Base != 8 && Base != 10 && Base != 16)
        return STATUS_INVALID_PARAMETER;
    static const char kDigits[] = "0123456789ABCDEF";
    WCHAR digits[32];
    size_t n = 0;
    do {
        digits[n++] = (WCHAR)kDigits[Value % Base];
        Value /= Base;
    } while (Value != 0);
    if ((n + 1) * sizeof(WCHAR) > String->MaximumLength)
        return STATUS_BUFFER_OVERFLOW;
    for (size_t i = 0; i < n; ++i)
        String->Buffer[i] = digits[n - 1 - i];
    String->Length = (USHORT)(n * sizeof(WCHAR));
    String->Buffer[n] = 0;
    return STATUS_SUCCESS;
}

/* PASSIVE_LEVEL. Leading blanks, then an optional sign, then (Base 0) an optional 0x, 0o or
 * 0b prefix; digits run to the first character that is not one. Overflow wraps modulo 2^32. */
NTSTATUS RtlUnicodeStringToInteger(PCUNICODE_STRING String, ULONG Base, PULONG Value)
{
    RequireIrqlAtMost(PASSIVE_LEVEL, "RtlUnicodeStringToInteger");
    RequireArgument(String != nullptr && Value != nullptr, "RtlUnicodeStringToInteger", "String or Value");
    if (Base != 0 && Base != 2 && Base != 8 && Base != 10 && Base != 16)
        return STATUS_INVALID_PARAMETER;
    size_t n = String->Length / sizeof(WCHAR), i = 0;
    if (n == 0)
        return STATUS_INVALID_PARAMETER;
    PCWSTR s = String->Buffer;
    while (i < n && s[i] <= L' ')
        ++i;
    bool negative = false;
    if (i < n && (s[i] == L'+' || s[i] == L'-'))
        negative = s[i++] == L'-';
    if (Base == 0) {
        Base = 10;
        if (i + 1 < n && s[i] == L'0') {
            WCHAR p = s[i + 1];
            ULONG prefixed = (p == L'x' || p == L'X')   ? 16
                             : (p == L'o' || p == L'O') ? 8
                             : (p == L'b' || p == L'B') ? 2
                                                        : 0;
            if (prefixed != 0) {
                Base = prefixed;
                i += 2;
            }
        }
    }
    ULONG result = 0;
    for (; i < n; ++i) {
        int d = HexDigitValue(s[i]);
        if (d < 0 || (ULONG)d >= Base)
            break;
        result = result * Base + (ULONG)d;
    }
    *Value = negative ? 0u - result : result;
    return STATUS_SUCCESS;
}

/* PASSIVE_LEVEL. The result is terminated. Allocating: the buffer holds the string and the
 * terminator. Into the caller's buffer: both must fit (else STATUS_BUFFER_OVERFLOW and nothing
 * converted). */
NTSTATUS RtlAnsiStringToUnicodeString(PUNICODE_STRING DestinationString, PCANSI_STRING SourceString,
                                      BOOLEAN AllocateDestinationString)
{
    RequireIrqlAtMost(PASSIVE_LEVEL, "RtlAnsiStringToUnicodeString");
    RequireArgument(DestinationString != nullptr && SourceString != nullptr, "RtlAnsiStringToUnicodeString",
                    "a string");
    size_t bytes = (size_t)SourceString->Length * sizeof(WCHAR);
    if (bytes > kMaxUnicodeStringBytes - sizeof(WCHAR))
        return STATUS_INVALID_PARAMETER_2;
    if (AllocateDestinationString) {
        PWSTR buffer = static_cast<PWSTR>(AllocateString(bytes + sizeof(WCHAR)));
        if (buffer == nullptr)
            return STATUS_NO_MEMORY;
        DestinationString->Buffer = buffer;
        DestinationString->MaximumLength = (USHORT)(bytes + sizeof(WCHAR));
    } else if (bytes + sizeof(WCHAR) > DestinationString->MaximumLength) {
        return STATUS_BUFFER_OVERFLOW;
    }
    for (size_t i = 0; i < SourceString->Length; ++i)
        DestinationString->Buffer[i] = (WCHAR)(uint8_t)SourceString->Buffer[i];
    DestinationString->Length = (USHORT)bytes;
    DestinationString->Buffer[SourceString->Length] = 0;
    return STATUS_SUCCESS;
}

/* PASSIVE_LEVEL. The reverse of RtlAnsiStringToUnicodeString, with the same buffer rules. */
NTSTATUS RtlUnicodeStringToAnsiString(PANSI_STRING DestinationString, PCUNICODE_STRING SourceString,
                                      BOOLEAN AllocateDestinationString)
{
    RequireIrqlAtMost(PASSIVE_LEVEL, "RtlUnicodeStringToAnsiString");
    RequireArgument(DestinationString != nullptr && SourceString != nullptr, "RtlUnicodeStringToAnsiString",
                    "a string");
    size_t chars = SourceString->Length / sizeof(WCHAR);
    if (AllocateDestinationString) {
        PCHAR buffer = static_cast<PCHAR>(AllocateString(chars + 1));
        if (buffer == nullptr)
            return STATUS_NO_MEMORY;
        DestinationString->Buffer = buffer;
        DestinationString->MaximumLength = (USHORT)(chars + 1);
    } else if (chars + 1 > DestinationString->MaximumLength) {
        return STATUS_BUFFER_OVERFLOW;
    }
    for (size_t i = 0; i < chars; ++i) {
        WCHAR c = SourceString->Buffer[i];
        DestinationString->Buffer[i] = c <= 0xFF ? (CHAR)c : kUnmappableAnsiChar;
    }
    DestinationString->Length = (USHORT)chars;
    DestinationString->Buffer[chars] = 0;
    return STATUS_SUCCESS;
}

/* IRQL <= APC_LEVEL. */
WCHAR RtlUpcaseUnicodeChar(WCHAR SourceCharacter)
{
    RequireIrqlAtMost(APC_LEVEL, "RtlUpcaseUnicodeChar");
    return UpcaseUnicodeChar(SourceCharacter);
}

/* PASSIVE_LEVEL. Destination and source may be the same string. Allocating: MaximumLength
 * is the source's Length. Into the caller's buffer: STATUS_BUFFER_OVERFLOW when it is shorter. */
NTSTATUS RtlUpcaseUnicodeString(PUNICODE_STRING DestinationString, PCUNICODE_STRING SourceString,
                                BOOLEAN AllocateDestinationString)
{
    RequireIrqlAtMost(PASSIVE_LEVEL, "RtlUpcaseUnicodeString");
    RequireArgument(DestinationString != nullptr && SourceString != nullptr, "RtlUpcaseUnicodeString", "a string");
    USHORT bytes = SourceString->Length;
    if (AllocateDestinationString) {
        PWSTR buffer = static_cast<PWSTR>(AllocateString(bytes));
        if (buffer == nullptr)
            return STATUS_NO_MEMORY;
        DestinationString->Buffer = buffer;
        DestinationString->MaximumLength = bytes;
    } else if (bytes > DestinationString->MaximumLength) {
        return STATUS_BUFFER_OVERFLOW;
    }
    for (size_t i = 0; i < bytes / sizeof(WCHAR); ++i)
        DestinationString->Buffer[i] = UpcaseUnicodeChar(SourceString->Buffer[i]);
    DestinationString->Length = bytes;
    return STATUS_SUCCESS;
}

/* PASSIVE_LEVEL. "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" in upper case, in an allocated,
 * terminated buffer the caller frees with RtlFreeUnicodeString. */
NTSTATUS RtlStringFromGUID(REFGUID Guid, PUNICODE_STRING GuidString)
{
    RequireIrqlAtMost(PASSIVE_LEVEL, "RtlStringFromGUID");
    RequireArgument(GuidString != nullptr, "RtlStringFromGUID", "GuidString");
    char text[kGuidStringChars + 1];
    snprintf(text, sizeof text, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", Guid.Data1, Guid.Data2,
             Guid.Data3, Guid.Data4[0], Guid.Data4[1], Guid.Data4[2], Guid.Data4[3], Guid.Data4[4], Guid.Data4[5],
             Guid.Data4[6], Guid.Data4[7]);
    size_t bytes = (kGuidStringChars + 1) * sizeof(WCHAR);
    PWSTR buffer = static_cast<PWSTR>(AllocateString(bytes));
    if (buffer == nullptr)
        return STATUS_NO_MEMORY;
    for (size_t i = 0; i <= kGuidStringChars; ++i)
        buffer[i] = (WCHAR)text[i];
    GuidString->Buffer = buffer;
    GuidString->Length = (USHORT)(kGuidStringChars * sizeof(WCHAR));
    GuidString->MaximumLength = (USHORT)bytes;
    return STATUS_SUCCESS;
}

/* PASSIVE_LEVEL. Reads exactly the braced form RtlStringFromGUID writes (either case);
 * anything else is STATUS_INVALID_PARAMETER and Guid is left as it was. */
NTSTATUS RtlGUIDFromString(PCUNICODE_STRING GuidString, GUID *Guid)
{
    RequireIrqlAtMost(PASSIVE_LEVEL, "RtlGUIDFromString");
    RequireArgument(GuidString != nullptr && Guid != nullptr, "RtlGUIDFromString", "GuidString or Guid");
    if (GuidString->Length != kGuidStringChars * sizeof(WCHAR))
        return STATUS_INVALID_PARAMETER;
    PCWSTR s = GuidString->Buffer;
    if (s[0] != L'{' || s[9] != L'-' || s[14] != L'-' || s[19] != L'-' || s[24] != L'-' || s[37] != L'}')
        return STATUS_INVALID_PARAMETER;
    /* The hex digits, field by field, with the dashes skipped. */
    uint8_t nibbles[32];
    size_t n = 0;
    for (size_t i = 1; i < kGuidStringChars - 1; ++i) {
        if (i == 9 || i == 14 || i == 19 || i == 24)
            continue;
        int d = HexDigitValue(s[i]);
        if (d < 0)
            return STATUS_INVALID_PARAMETER;
        nibbles[n++] = (uint8_t)d;
    }
    auto field = [&](size_t first, size_t count) {
        uint32_t v = 0;
        for (size_t i = 0; i < count; ++i)
            v = v << 4 | nibbles[first + i];
        return v;
    };
    GUID g;
    g.Data1 = field(0, 8);
    g.Data2 = (USHORT)field(8, 4);
    g.Data3 = (USHORT)field(12, 4);
    for (size_t i = 0; i < 8; ++i)
        g.Data4[i] = (UCHAR)field(16 + 2 * i, 2);
    *Guid = g;
    return STATUS_SUCCESS;
}

} /* extern "C" */
