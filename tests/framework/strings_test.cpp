/* Counted strings, the bounded copy and the formatter. Pure logic, called directly. */
#include "framework_fixture.h"

#include <climits>
#include <string>

namespace fwtest {
namespace {

using StringTest = FrameworkTest;

UNICODE_STRING Counted(const std::u16string &s)
{
    UNICODE_STRING u;
    u.Buffer = reinterpret_cast<PWSTR>(const_cast<char16_t *>(s.data()));
    u.Length = u.MaximumLength = (USHORT)(s.size() * 2);
    return u;
}

/* A counted string of the given byte length over a large enough buffer of 'x'. */
struct Filler {
    std::u16string text;
    UNICODE_STRING counted;
    explicit Filler(ULONG bytes) : text(bytes / 2 + 1, u'x')
    {
        counted.Buffer = reinterpret_cast<PWSTR>(&text[0]);
        counted.Length = counted.MaximumLength = (USHORT)bytes;
    }
};

TEST_F(StringTest, DuplicateCopiesWithATerminatorOrLeavesTheStringEmpty)
{
    UNICODE_STRING out;
    std::u16string abc = u"abc";
    UNICODE_STRING source = Counted(abc);
    ASSERT_EQ(ORVAUSB_DuplicateUnicodeString(&out, &source), STATUS_SUCCESS);
    EXPECT_EQ(ntm::U16(&out), u"abc");
    EXPECT_EQ(out.MaximumLength, 8);
    EXPECT_EQ(out.Buffer[3], 0);
    ORVAUSB_FreeUnicodeString(&out);
    EXPECT_EQ(out.Buffer, nullptr);
    EXPECT_EQ(out.MaximumLength, 0);

    ASSERT_EQ(ORVAUSB_DuplicateUnicodeString(&out, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(out.Length, 0);
    EXPECT_EQ(out.Buffer[0], 0);
    ORVAUSB_FreeUnicodeString(&out);

    for (ULONG bytes : {3u, 0xFFFEu}) {
        Filler bad(bytes);
        EXPECT_EQ(ORVAUSB_DuplicateUnicodeString(&out, &bad.counted), STATUS_INVALID_PARAMETER) << bytes;
        EXPECT_EQ(out.Buffer, nullptr);
        EXPECT_EQ(out.Length, 0);
    }
    Filler largest(0xFFFC);
    ASSERT_EQ(ORVAUSB_DuplicateUnicodeString(&out, &largest.counted), STATUS_SUCCESS);
    EXPECT_EQ(out.MaximumLength, 0xFFFE);
    ORVAUSB_FreeUnicodeString(&out);

    ntm::FailPoolAllocation(1, 0);
    EXPECT_EQ(ORVAUSB_DuplicateUnicodeString(&out, &source), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(out.Buffer, nullptr);
}

TEST_F(StringTest, ConcatJoinsThreePartsWithinTheCountedLimit)
{
    std::u16string a = u"\\DosDevices\\", b = u"Modem", c = u"##";
    UNICODE_STRING ua = Counted(a), ub = Counted(b), uc = Counted(c);
    UNICODE_STRING out;
    ASSERT_EQ(ORVAUSB_ConcatUnicodeStrings(&out, &ua, &ub, &uc), STATUS_SUCCESS);
    EXPECT_EQ(ntm::U16(&out), u"\\DosDevices\\Modem##");
    EXPECT_EQ(out.MaximumLength, out.Length + 2);
    EXPECT_EQ(out.Buffer[out.Length / 2], 0);
    ORVAUSB_FreeUnicodeString(&out);
    EXPECT_EQ(ORVAUSB_ConcatUnicodeStrings(&out, &ua, nullptr, &uc), STATUS_INVALID_PARAMETER);

    struct Case {
        ULONG first, second, third;
        NTSTATUS status;
    };
    const Case cases[] = {
        {0x7FFC, 0x7FF0, 0x0010, STATUS_SUCCESS},            /* 0xFFFC: the largest */
        {0x7FFE, 0x7FF0, 0x0010, STATUS_INVALID_PARAMETER},  /* 0xFFFE */
        {0x8000, 0x7FF0, 0x0010, STATUS_INVALID_PARAMETER},  /* 0x10000: would wrap the 16-bit size */
        {0xFFFC, 0xFFFC, 0x0008, STATUS_INVALID_PARAMETER},
        {0x0003, 0x0002, 0x0002, STATUS_INVALID_PARAMETER},  /* an odd part */
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(std::to_string(k.first) + "+" + std::to_string(k.second) + "+" + std::to_string(k.third));
        Filler f1(k.first), f2(k.second), f3(k.third);
        NTSTATUS status = ORVAUSB_ConcatUnicodeStrings(&out, &f1.counted, &f2.counted, &f3.counted);
        EXPECT_EQ(status, k.status);
        if (NT_SUCCESS(status)) {
            EXPECT_EQ(out.Length, k.first + k.second + k.third);
            EXPECT_EQ(out.Buffer[out.Length / 2], 0);
        } else {
            EXPECT_EQ(out.Buffer, nullptr);
        }
        ORVAUSB_FreeUnicodeString(&out);
    }
}

TEST_F(StringTest, CopyToBufferAtPlacesOnlyWhatFits)
{
    struct Case {
        ULONG length, offset, count;
        bool source, buffer;
        ULONG placed;
        const char *after;  // the 8-byte buffer afterwards ('.' untouched, 's' source, '0' zero)
    };
    const Case cases[] = {
        {8, 0, 4, true, true, 4, "ssss...."},
        {8, 6, 4, true, true, 2, "......ss"},
        {8, 2, 3, false, true, 3, "..000..."},
        {8, 8, 4, true, true, 0, "........"},
        {8, 9, 4, true, true, 0, "........"},
        {4, 0, 8, true, true, 4, "ssss...."},
        {8, 2, 4, true, false, 4, "........"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.length) + "/" + std::to_string(c.offset) + "/" + std::to_string(c.count));
        char buffer[8];
        memset(buffer, '.', sizeof buffer);
        const char source[8] = {'s', 's', 's', 's', 's', 's', 's', 's'};
        ULONG placed = ORVAUSB_CopyToBufferAt(c.buffer ? buffer : nullptr, c.length, c.offset,
                                              c.source ? source : nullptr, c.count);
        EXPECT_EQ(placed, c.placed);
        for (char &ch : buffer)
            if (ch == 0)
                ch = '0';
        EXPECT_EQ(std::string(buffer, 8), c.after);
    }
}

/* The formatted text as a narrow string, or "<failed>". */
std::string Format(const std::function<NTSTATUS(PUNICODE_STRING)> &format)
{
    UNICODE_STRING s = {0, 0, nullptr};
    NTSTATUS status = format(&s);
    std::string text = NT_SUCCESS(status) ? ntm::Narrow(&s) : "<failed>";
    if (NT_SUCCESS(status) && s.Buffer != nullptr && s.Buffer[s.Length / 2] != 0)
        text += "<unterminated>";
    ORVAUSB_FreeUnicodeString(&s);
    return text;
}

#define FMT(...) [&](PUNICODE_STRING s) { return ORVAUSB_FormatUnicodeString(s, TRUE, __VA_ARGS__); }

TEST_F(StringTest, FormatterConversions)
{
    const char narrow[] = "abcdef";
    const WCHAR wide[] = L"wxyz";
    /* A wide string at an odd address, as "S" and "B" read it. */
    alignas(2) char unalignedStore[16];
    memcpy(unalignedStore + 1, L"odd", 8);
    const WCHAR *unaligned = reinterpret_cast<const WCHAR *>(unalignedStore + 1);
    ULONGLONG nestedSlots[] = {5, (ULONGLONG)(ULONG_PTR) "in"};
    FormatArguments nested = {nestedSlots, 2};

    struct Case {
        const char *name;
        std::function<NTSTATUS(PUNICODE_STRING)> format;
        const char *expected;
    };
    const Case cases[] = {
        {"zero-padded width", FMT(L"%03u", 7), "007"},
        {"left-justified negative", FMT(L"%-4d|", -5), "-5  |"},
        {"alternate hex", FMT(L"%#x", 255), "0xff"},
        {"upper hex", FMT(L"%X", 255), "FF"},
        {"alternate upper hex", FMT(L"%#X", 255), "0XFF"},
        {"octal", FMT(L"%o %#o", 8, 8), "10 010"},
        {"zero with precision 0", FMT(L"[%.0u]", 0), "[]"},
        {"zero by default", FMT(L"%u", 0), "0"},
        {"most negative int", FMT(L"%d", INT_MIN), "-2147483648"},
        {"unsigned of a negative", FMT(L"%u", -1), "4294967295"},
        {"plus and space", FMT(L"%+d % d %+d", 5, 5, -5), "+5  5 -5"},
        {"zero fill after the sign", FMT(L"%05d", -42), "-0042"},
        {"precision inside width", FMT(L"%8.3d|%-6.3x|", 7, 255), "     007|0ff   |"},
        {"star width", FMT(L"%*d|", 4, 7), "   7|"},
        {"negative star width", FMT(L"%*d|", -4, 7), "7|"},
        {"negative star precision", FMT(L"%.*u|", -3, 7), "7|"},
        {"narrow string", FMT(L"%s", narrow), "abcdef"},
        {"wide string", FMT(L"%ls", wide), "wxyz"},
        {"string width and precision", FMT(L"%5.2s|%-4s|", narrow, "ab"), "   ab|ab  |"},
        {"empty precision", FMT(L"[%.s]", narrow), "[]"},
        {"unaligned wide string", FMT(L"%S", unaligned), "odd"},
        {"null strings", FMT(L"%s %ls %S %b %B", nullptr, nullptr, nullptr, nullptr, 0ull, nullptr, 0ull),
         "{NULL} {NULL} {NULL} {NULL} {NULL}"},
        {"narrow buffer", FMT(L"%b", narrow, 4ull), "abcd"},
        {"wide buffer", FMT(L"%lb", wide, 3ull), "wxy"},
        {"buffer cut by precision", FMT(L"%.2b", narrow, 5ull), "ab"},
        {"unaligned wide buffer", FMT(L"%B", unaligned, 2ull), "od"},
        {"characters", FMT(L"%c%C%C", 'A', L'q', L'R'), "AQR"},
        {"floats", FMT(L"%f %e %g %E %G", 1, 2), "no floats yet no floats yet no floats yet NO FLOATS YET NO FLOATS YET"},
        {"percent", FMT(L"100%%"), "100%"},
        {"unknown conversion", FMT(L"%q%y"), "%q%y"},
        {"nested format", FMT(L"a%:c", L"[%u%s]", &nested), "a[5in]c"},
        {"pointer", FMT(L"%p", (const void *)(ULONG_PTR)0x1234), "0000000000001234"},
        {"plain text", FMT(L"\\Device\\qm71mdm"), "\\Device\\qm71mdm"},
        {"empty format", FMT(L""), ""},
        {"percent at the end", FMT(L"100%"), "<failed>"},
        {"conversion cut by the end", FMT(L"%-08l"), "<failed>"},
        {"nested format without its list", FMT(L"%:", L"%u", nullptr), "<failed>"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(Format(c.format), c.expected) << c.name;
}

TEST_F(StringTest, FormatterWidensNarrowCharactersAboveAscii)
{
    UNICODE_STRING s = {0, 0, nullptr};
    ASSERT_EQ(ORVAUSB_FormatUnicodeString(&s, TRUE, L"%c%s", 0xE9, "\xE8"), STATUS_SUCCESS);
    ASSERT_EQ(s.Length, 4);
    EXPECT_EQ(s.Buffer[0], 0xE9);
    EXPECT_EQ(s.Buffer[1], 0xE8);
    ORVAUSB_FreeUnicodeString(&s);
}

/* The string grows as the text needs, up to 32766 characters: a literal that does not fit
 * fails the call, a final converted piece is cut and the call succeeds. */
TEST_F(StringTest, FormatterGrowsTheStringUpToItsLimit)
{
    std::string longText(300, 'a');
    UNICODE_STRING s = {0, 0, nullptr};
    ASSERT_EQ(ORVAUSB_FormatUnicodeString(&s, TRUE, L"%s", longText.c_str()), STATUS_SUCCESS);
    EXPECT_EQ(s.Length, 600);
    EXPECT_GE(s.MaximumLength, 602);
    EXPECT_EQ(s.Buffer[300], 0);
    ORVAUSB_FreeUnicodeString(&s);

    std::u16string hugeLiteral(40000, u'b');
    ASSERT_EQ(ORVAUSB_FormatUnicodeString(&s, TRUE, reinterpret_cast<PCWSTR>(hugeLiteral.c_str())),
              STATUS_UNSUCCESSFUL);
    ORVAUSB_FreeUnicodeString(&s);

    std::string hugeBody(40000, 'c');
    ASSERT_EQ(ORVAUSB_FormatUnicodeString(&s, TRUE, L"%s", hugeBody.c_str()), STATUS_SUCCESS);
    EXPECT_EQ(s.Length / 2, FORMAT_MAX_CHARS - 1);
    EXPECT_EQ(s.MaximumLength / 2, FORMAT_MAX_CHARS);
    EXPECT_EQ(s.Buffer[s.Length / 2], 0);
    ORVAUSB_FreeUnicodeString(&s);

    EXPECT_EQ(ORVAUSB_FormatUnicodeString(&s, TRUE, L"%s-%s", hugeBody.c_str(), "x"), STATUS_UNSUCCESSFUL);
    ORVAUSB_FreeUnicodeString(&s);

    EXPECT_EQ(ORVAUSB_FormatUnicodeString(&s, TRUE, L"%*d", 40000, 1), STATUS_UNSUCCESSFUL);
    ORVAUSB_FreeUnicodeString(&s);
}

TEST_F(StringTest, FormatterFailuresAndEdges)
{
    EXPECT_EQ(ORVAUSB_FormatUnicodeString(nullptr, TRUE, L"x"), STATUS_INVALID_PARAMETER);

    /* An empty result on an empty string: nothing is written through its missing buffer. */
    UNICODE_STRING s = {0, 0, nullptr};
    EXPECT_EQ(ORVAUSB_FormatUnicodeString(&s, TRUE, L"%s", ""), STATUS_SUCCESS);
    EXPECT_EQ(s.Length, 0);
    ORVAUSB_FreeUnicodeString(&s);

    ntm::FailPoolAllocation(1, FRAMEWORK_POOL_TAG);
    EXPECT_EQ(ORVAUSB_FormatUnicodeString(&s, TRUE, L"abc"), STATUS_UNSUCCESSFUL);
    ORVAUSB_FreeUnicodeString(&s);

    /* Without growing, the text is cut to the buffer (and the terminator kept). */
    WCHAR fixed[4];
    UNICODE_STRING f = {0, sizeof fixed, fixed};
    EXPECT_EQ(ORVAUSB_FormatUnicodeString(&f, FALSE, L"%s", "abcdef"), STATUS_SUCCESS);
    EXPECT_EQ(ntm::U16(&f), u"abc");
    EXPECT_EQ(fixed[3], 0);

    /* Appending to text already there counts only the new characters. */
    ASSERT_EQ(ORVAUSB_FormatUnicodeString(&s, TRUE, L"COM"), STATUS_SUCCESS);
    ASSERT_EQ(ORVAUSB_FormatUnicodeString(&s, TRUE, L"%u", 12), STATUS_SUCCESS);
    EXPECT_EQ(ntm::U16(&s), u"COM12");
    ORVAUSB_FreeUnicodeString(&s);
}

TEST_F(StringTest, TheFormatNamesTheKindOfEachArgumentSlot)
{
    FormatSlotKind kinds[8];
    ASSERT_EQ(ORVAUSB_DescribeFormatArguments(L"%*.*lb %s%% %S%:%q", kinds, 8), 8);
    const FormatSlotKind expected[] = {FormatSlotInteger,       FormatSlotInteger,   FormatSlotWideBuffer,
                                       FormatSlotCount,         FormatSlotNarrowString, FormatSlotWideString,
                                       FormatSlotNestedFormat, FormatSlotNestedArguments};
    for (int i = 0; i < 8; i++)
        EXPECT_EQ(kinds[i], expected[i]) << "slot " << i;
    EXPECT_EQ(ORVAUSB_DescribeFormatArguments(L"%d%d%d", kinds, 2), -1);
    EXPECT_EQ(ORVAUSB_DescribeFormatArguments(L"no arguments", kinds, 0), 0);
}

}  // namespace
}  // namespace fwtest
