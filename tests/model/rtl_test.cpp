/* The Rtl string, memory and time routines, against their documented results. */
#include <model_test.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using qm71test::ModelTest;
using qm71test::W;

// The pool tag under which the conversion test counts blocks and makes an allocation fail. Those
// checks depend on the Rtl routines allocating with this same tag.
constexpr ULONG kRtlTag = ntm::MakeTag("RtlS");

/* A caller's counted-string buffer, filled with a sentinel so that writes past Length show. */
struct Buffer {
    // The value is not zero, so the slot after a string tells three outcomes apart: 0 means a
    // terminator was written, the sentinel means the slot was not touched, and anything else is a
    // stray character.
    static constexpr WCHAR kSentinel = 0x7E7E;
    // The storage has four characters more than maxBytes declares, so the slot after a full string
    // can still be read. With maxBytes 10 there are 9 slots, and "abcde" leaves index 5 readable.
    // The initial text is copied without a terminator and is not checked against maxBytes, so the
    // caller must pass text that fits.
    explicit Buffer(USHORT maxBytes, const char16_t *initial = u"") : chars(maxBytes / 2 + 4, kSentinel)
    {
        size_t n = std::char_traits<char16_t>::length(initial);
        for (size_t i = 0; i < n; ++i)
            chars[i] = (WCHAR)initial[i];
        // us points into the storage of chars, so the vector must not be resized while us is in
        // use, and a copied Buffer would still refer to the storage of the one it came from.
        us.Buffer = chars.data();
        us.Length = (USHORT)(n * sizeof(WCHAR));
        us.MaximumLength = maxBytes;
    }
    // Reads only the counted characters, so it works whether or not the string is terminated.
    std::u16string Text() const { return ntm::U16(&us); }
    std::vector<WCHAR> chars;
    UNICODE_STRING us;
};

// The result points at the caller's characters and owns nothing. The text must outlive it, and
// since the tests pass literals, it may serve only as a source, never as a destination.
UNICODE_STRING Counted(PCWSTR s)
{
    UNICODE_STRING us;
    RtlInitUnicodeString(&us, s);
    return us;
}

using RtlStringTest = ModelTest;

TEST_F(RtlStringTest, InitSetsLengthsAndCapsWhatAUShortCannotCount)
{
    UNICODE_STRING us;
    // A null source is allowed and gives an empty string with no buffer.
    RtlInitUnicodeString(&us, nullptr);
    EXPECT_EQ(us.Length, 0);
    EXPECT_EQ(us.MaximumLength, 0);
    EXPECT_EQ(us.Buffer, nullptr);

    // Length counts bytes without the terminator and MaximumLength counts it: 3 characters give 6
    // and 8.
    RtlInitUnicodeString(&us, L"abc");
    EXPECT_EQ(us.Length, 6);
    EXPECT_EQ(us.MaximumLength, 8);

    // MaximumLength must hold the text and a two-byte terminator in a USHORT. 32766 characters
    // take 65532 bytes (0xFFFC), or 0xFFFE with the terminator. One more character would need
    // 0x10000, so longer text is cut to 0xFFFC.
    struct Case {
        size_t chars;
        USHORT length, maximum;
    } cases[] = {
        {32765, 0xFFFA, 0xFFFC},  // fits with its terminator
        {32766, 0xFFFC, 0xFFFE},  // the largest that fits
        {32767, 0xFFFC, 0xFFFE},  // capped
        {40000, 0xFFFC, 0xFFFE},  // capped
    };
    for (const Case &c : cases) {
        std::vector<WCHAR> text(c.chars + 1, L'x');
        text[c.chars] = 0;
        RtlInitUnicodeString(&us, text.data());
        EXPECT_EQ(us.Length, c.length) << c.chars;
        EXPECT_EQ(us.MaximumLength, c.maximum) << c.chars;
    }

    // With one-byte characters the limit is one byte below the maximum: 70000 is cut to 65534,
    // which leaves the last countable byte for the terminator.
    std::string ansi(70000, 'y');
    ANSI_STRING as;
    RtlInitAnsiString(&as, ansi.c_str());
    EXPECT_EQ(as.Length, 0xFFFE);
    EXPECT_EQ(as.MaximumLength, 0xFFFF);
    RtlInitString(&as, "hi");
    EXPECT_EQ(as.Length, 2);
    EXPECT_EQ(as.MaximumLength, 3);
}

TEST_F(RtlStringTest, AppendAddsAllOrNothing)
{
    // The terminator is optional here, unlike in the conversions tested below: an append succeeds
    // when the characters fit, and it terminates only if two more bytes are free. "ab" plus "cd"
    // takes 8 bytes, so a maximum of 12 has room for the terminator and 9 has not.
    struct Case {
        const char16_t *initial;
        USHORT maxBytes;
        PCWSTR append;
        NTSTATUS status;
        const char16_t *result;
        bool terminated;
    } cases[] = {
        {u"ab", 12, L"cd", STATUS_SUCCESS, u"abcd", true},
        {u"ab", 10, L"cde", STATUS_SUCCESS, u"abcde", false},   // exactly full: no room for a terminator
        {u"ab", 9, L"cd", STATUS_SUCCESS, u"abcd", false},      // one byte left is no room for one either
        {u"ab", 10, L"cdef", STATUS_BUFFER_TOO_SMALL, u"ab", false},
        {u"", 0, L"", STATUS_SUCCESS, u"", false},
    };
    for (const Case &c : cases) {
        // Each row runs through both append routines, which must agree. The Buffer is built anew
        // each time because a successful append changes it.
        for (bool counted : {false, true}) {
            Buffer b(c.maxBytes, c.initial);
            UNICODE_STRING source = Counted(c.append);
            NTSTATUS status = counted ? RtlAppendUnicodeStringToString(&b.us, &source)
                                      : RtlAppendUnicodeToString(&b.us, c.append);
            EXPECT_EQ(status, c.status) << ntm::Narrow(c.result) << (counted ? " counted" : " terminated");
            EXPECT_EQ(b.Text(), std::u16string(c.result));
            // Length is in bytes, so half of it is the index just after the last character, where
            // a terminator would stand.
            size_t end = b.us.Length / 2;
            EXPECT_EQ(b.chars[end] == 0, c.terminated) << ntm::Narrow(c.result);
            if (status != STATUS_SUCCESS) {
                // A partial copy would show here even with Length unchanged: for "cdef", the slot
                // after "ab" would hold 'c'.
                EXPECT_EQ(b.chars[end], Buffer::kSentinel) << "the buffer changed although nothing was appended";
            }
        }
    }
    // Appending a null source succeeds and changes nothing.
    Buffer b(8, u"x");
    EXPECT_EQ(RtlAppendUnicodeToString(&b.us, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(b.Text(), u"x");
}

TEST_F(RtlStringTest, CopyTruncatesToTheDestination)
{
    UNICODE_STRING source = Counted(L"abcdef");
    // Six bytes hold three characters, so "abcdef" is cut to "abc" without an error, replacing the
    // old text.
    Buffer small(6, u"zz");
    RtlCopyUnicodeString(&small.us, &source);
    EXPECT_EQ(small.Text(), u"abc");
    Buffer large(20);
    RtlCopyUnicodeString(&large.us, &source);
    EXPECT_EQ(large.Text(), u"abcdef");
    // Twenty bytes leave room after the twelve copied, so a terminator follows at index 6.
    EXPECT_EQ(large.chars[6], 0);
    // A null source empties the destination.
    RtlCopyUnicodeString(&large.us, nullptr);
    EXPECT_EQ(large.us.Length, 0);
}

TEST_F(RtlStringTest, CompareEqualAndPrefixFoldAsciiAndLatin1)
{
    // The fold cannot be a plain subtraction of 0x20: é (0xE9) and É (0xC9) differ by that much,
    // but so do ÷ (0xF7) and ×  (0xD7), which must stay different. ÿ goes the other way, since its
    // capital lies outside Latin-1 at 0x178.
    struct Case {
        PCWSTR a, b;
        BOOLEAN insensitive;
        int sign;
    } cases[] = {
        {L"abc", L"ABC", TRUE, 0},
        {L"abc", L"ABC", FALSE, 1},
        {L"ab", L"abc", TRUE, -1},
        {L"abd", L"abc", TRUE, 1},
        {L"\u00e9t\u00e9", L"\u00c9T\u00c9", TRUE, 0},   // é, É
        {L"\u00ff", L"\u0178", TRUE, 0},                 // ÿ, Ÿ
        {L"\u00f7", L"\u00d7", TRUE, 1},                 // ÷ and × are not a case pair
        {L"", L"", FALSE, 0},
    };
    for (const Case &c : cases) {
        UNICODE_STRING a = Counted(c.a), b = Counted(c.b);
        LONG r = RtlCompareUnicodeString(&a, &b, c.insensitive);
        // Only the sign of the result is checked, not its size, so the difference is reduced to
        // -1, 0 or 1 first.
        EXPECT_EQ((r > 0) - (r < 0), c.sign) << ntm::Narrow(c.a) << " vs " << ntm::Narrow(c.b);
        EXPECT_EQ(RtlEqualUnicodeString(&a, &b, c.insensitive), c.sign == 0) << ntm::Narrow(c.a);
    }

    // The prefix is the first argument. Swapping the two fails because the longer string cannot be
    // a prefix of the shorter.
    UNICODE_STRING prefix = Counted(L"\\REGISTRY\\machine"), full = Counted(L"\\Registry\\Machine\\System");
    EXPECT_TRUE(RtlPrefixUnicodeString(&prefix, &full, TRUE));
    EXPECT_FALSE(RtlPrefixUnicodeString(&prefix, &full, FALSE));
    EXPECT_FALSE(RtlPrefixUnicodeString(&full, &prefix, TRUE));
}

TEST_F(RtlStringTest, UpcaseMapsCasePairsOnly)
{
    // Characters with no single capital, such as 0xDF, map to themselves. The pairs at 0x101 and
    // 0x13A show that a lowercase letter can be odd or even, so no parity rule covers them both.
    struct Case {
        WCHAR in, out;
    } cases[] = {
        {L'a', L'A'}, {L'z', L'Z'}, {L'A', L'A'}, {L'1', L'1'}, {0xE9, 0xC9}, {0xF7, 0xF7},
        {0xFF, 0x178}, {0xDF, 0xDF}, {0x101, 0x100}, {0x13A, 0x139}, {0x436, 0x416}, {0x3C2, 0x3A3},
    };
    for (const Case &c : cases)
        EXPECT_EQ(RtlUpcaseUnicodeChar(c.in), c.out) << std::hex << (unsigned)c.in;

    UNICODE_STRING source = Counted(L"Port\u00e9");
    UNICODE_STRING upper;
    // TRUE makes the routine allocate the result, so upper needs no setup but must be freed
    // afterwards.
    ASSERT_EQ(RtlUpcaseUnicodeString(&upper, &source, TRUE), STATUS_SUCCESS);
    EXPECT_EQ(ntm::U16(&upper), u"PORT\u00c9");
    RtlFreeUnicodeString(&upper);

    // Source and destination may be the same string, as each character maps to exactly one of the
    // same size.
    Buffer inPlace(16, u"com3");
    ASSERT_EQ(RtlUpcaseUnicodeString(&inPlace.us, &inPlace.us, FALSE), STATUS_SUCCESS);
    EXPECT_EQ(inPlace.Text(), u"COM3");
    // "Porté" needs 10 bytes and the buffer has 4, which is refused, not truncated as in a copy.
    Buffer tooSmall(4);
    EXPECT_EQ(RtlUpcaseUnicodeString(&tooSmall.us, &source, FALSE), STATUS_BUFFER_OVERFLOW);
}

TEST_F(RtlStringTest, IntegerToStringInEachBase)
{
    // Base 0 means decimal. The maximum must cover the terminator too: 32 binary digits take 64
    // bytes and need 66, and "123" needs 8.
    struct Case {
        ULONG value, base;
        USHORT maxBytes;
        NTSTATUS status;
        const char16_t *text;
        bool terminated;
    } cases[] = {
        {0, 10, 16, STATUS_SUCCESS, u"0", true},
        {4294967295u, 0, 24, STATUS_SUCCESS, u"4294967295", true},
        {255, 16, 16, STATUS_SUCCESS, u"FF", true},
        {8, 8, 16, STATUS_SUCCESS, u"10", true},
        {0xFFFFFFFFu, 2, 66, STATUS_SUCCESS, u"11111111111111111111111111111111", true},
        {123, 10, 8, STATUS_SUCCESS, u"123", true},
        {123, 10, 6, STATUS_BUFFER_OVERFLOW, u"", false},   // the digits fit, the terminator does not
        {123, 10, 4, STATUS_BUFFER_OVERFLOW, u"", false},
        {123, 3, 16, STATUS_INVALID_PARAMETER, u"", false},
    };
    for (const Case &c : cases) {
        Buffer b(c.maxBytes);
        EXPECT_EQ(RtlIntegerToUnicodeString(c.value, c.base, &b.us), c.status) << c.value << " base " << c.base;
        // After a failure the text must still be empty, so nothing may have been counted into
        // Length.
        EXPECT_EQ(b.Text(), std::u16string(c.text)) << c.value << " base " << c.base;
        if (c.status == STATUS_SUCCESS) {
            EXPECT_EQ(b.chars[b.us.Length / 2] == 0, c.terminated) << c.value;
        }
    }
}

TEST_F(RtlStringTest, StringToIntegerFollowsTheDocumentedExamples)
{
    // Parsing skips leading blanks, takes a sign and stops at the first character that is no digit
    // of the base: "789" in base 8 gives 7. No digits at all still succeeds with 0. Prefixes count
    // only with base 0, so "0x1F" in base 16 stops at the x and gives 0. Negative values wrap, so
    // -345 becomes 4294966951.
    struct Case {
        PCWSTR text;
        ULONG base;
        ULONG value;
    } cases[] = {
        {L"123", 10, 123},          {L"  -345", 10, (ULONG)-345}, {L"xyz", 10, 0},
        {L"   +678abc", 10, 678},   {L"   +678abc", 16, 0x678ABC}, {L"007", 10, 7},
        {L"789", 8, 7},             {L"FGH", 16, 15},             {L"      ", 10, 0},
        {L"0x1F", 0, 31},           {L"0o17", 0, 15},             {L"0b101", 0, 5},
        {L"-0x10", 0, (ULONG)-16},  {L"0x1F", 16, 0},             {L"4294967295", 0, 4294967295u},
        {L"12", 0, 12},
    };
    for (const Case &c : cases) {
        UNICODE_STRING s = Counted(c.text);
        // Starting from a value no row expects shows that the routine really stores its result,
        // even when that is 0.
        ULONG value = 0xDEAD;
        EXPECT_EQ(RtlUnicodeStringToInteger(&s, c.base, &value), STATUS_SUCCESS) << ntm::Narrow(c.text);
        EXPECT_EQ(value, c.value) << ntm::Narrow(c.text) << " base " << c.base;
    }

    UNICODE_STRING counted = Counted(L"12");
    // The '2' is still in memory after the counted part, so a routine that read up to the
    // terminator would return 12.
    counted.Length = sizeof(WCHAR);  // only "1" is the string
    ULONG value = 0;
    EXPECT_EQ(RtlUnicodeStringToInteger(&counted, 10, &value), STATUS_SUCCESS);
    EXPECT_EQ(value, 1u);

    // A string of length zero is refused, whereas one of blanks only, in the table above, succeeds
    // with 0.
    UNICODE_STRING empty = Counted(L"");
    EXPECT_EQ(RtlUnicodeStringToInteger(&empty, 10, &value), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(RtlUnicodeStringToInteger(&counted, 7, &value), STATUS_INVALID_PARAMETER);
}

TEST_F(RtlStringTest, AnsiConversionsAllocateOrUseTheCallersBuffer)
{
    ANSI_STRING ansi;
    RtlInitAnsiString(&ansi, "Caf\xe9");
    UNICODE_STRING wide;
    ASSERT_EQ(RtlAnsiStringToUnicodeString(&wide, &ansi, TRUE), STATUS_SUCCESS);
    EXPECT_EQ(ntm::U16(&wide), u"Caf\u00e9");
    // Four characters take 8 bytes, and the terminator makes it 10.
    EXPECT_EQ(wide.MaximumLength, 10);
    EXPECT_EQ(wide.Buffer[4], 0);
    EXPECT_EQ(ntm::PoolBlocksInUse(kRtlTag), 1u);

    ANSI_STRING back;
    // This reads from wide, so it must come before wide is freed.
    ASSERT_EQ(RtlUnicodeStringToAnsiString(&back, &wide, TRUE), STATUS_SUCCESS);
    EXPECT_EQ(std::string(back.Buffer, back.Length), "Caf\xe9");
    EXPECT_EQ(back.Buffer[back.Length], 0);
    RtlFreeUnicodeString(&wide);
    RtlFreeAnsiString(&back);
    // Freeing also resets the string, so no pointer to the released block is left behind.
    EXPECT_EQ(wide.Buffer, nullptr);
    EXPECT_EQ(wide.MaximumLength, 0);
    EXPECT_EQ(back.Buffer, nullptr);
    EXPECT_EQ(ntm::PoolBlocksInUse(kRtlTag), 0u);

    // A refused conversion must leave the old text in place. "Café" needs 10 bytes, so 6 is too
    // few.
    Buffer tooSmall(6, u"ok");
    EXPECT_EQ(RtlAnsiStringToUnicodeString(&tooSmall.us, &ansi, FALSE), STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(tooSmall.Text(), u"ok");
    /* The result is terminated: a buffer that holds the characters but not the terminator is too small. */
    Buffer exact(8, u"ok");
    EXPECT_EQ(RtlAnsiStringToUnicodeString(&exact.us, &ansi, FALSE), STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(exact.Text(), u"ok");
    Buffer roomy(10);
    EXPECT_EQ(RtlAnsiStringToUnicodeString(&roomy.us, &ansi, FALSE), STATUS_SUCCESS);
    EXPECT_EQ(roomy.Text(), u"Caf\u00e9");
    EXPECT_EQ(roomy.chars[4], 0);

    // U+0416 has no Latin-1 equivalent and becomes '?', while the call still succeeds.
    UNICODE_STRING beyondLatin1 = Counted(L"a\u0416b");
    // The array is filled with 'x' so that a zero in the last byte can only be the terminator.
    char chars[4] = {'x', 'x', 'x', 'x'};
    ANSI_STRING into{0, 4, chars};
    EXPECT_EQ(RtlUnicodeStringToAnsiString(&into, &beyondLatin1, FALSE), STATUS_SUCCESS);
    EXPECT_EQ(std::string(into.Buffer, into.Length), "a?b");
    EXPECT_EQ(chars[3], 0);
    into.MaximumLength = 3;   // the characters fit, the terminator does not
    // Length is 3 from the call before. Clearing it lets the check below show that the failed call
    // did not set it.
    into.Length = 0;
    EXPECT_EQ(RtlUnicodeStringToAnsiString(&into, &beyondLatin1, FALSE), STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(into.Length, 0);

    // Makes the allocation fail, so the allocating form must report STATUS_NO_MEMORY and leave no
    // block behind.
    ntm::FailPoolAllocation(1, kRtlTag);
    UNICODE_STRING failed{};
    EXPECT_EQ(RtlAnsiStringToUnicodeString(&failed, &ansi, TRUE), STATUS_NO_MEMORY);
    EXPECT_EQ(ntm::PoolBlocksInUse(kRtlTag), 0u);
}

TEST_F(RtlStringTest, GuidStringRoundTrip)
{
    const GUID guid = {0x4d36e978, 0xe325, 0x11ce, {0xbf, 0xc1, 0x08, 0x00, 0x2b, 0xe1, 0x03, 0x18}};
    UNICODE_STRING text;
    ASSERT_EQ(RtlStringFromGUID(guid, &text), STATUS_SUCCESS);
    EXPECT_EQ(ntm::U16(&text), u"{4D36E978-E325-11CE-BFC1-08002BE10318}");
    // 32 digits, 4 dashes and 2 braces make 38 characters, or 76 bytes, and 78 with the terminator
    // at index 38.
    EXPECT_EQ(text.Length, 76);
    EXPECT_EQ(text.MaximumLength, 78);
    EXPECT_EQ(text.Buffer[38], 0);
    GUID parsed{};
    ASSERT_EQ(RtlGUIDFromString(&text, &parsed), STATUS_SUCCESS);
    EXPECT_TRUE(parsed == guid);
    RtlFreeUnicodeString(&text);

    UNICODE_STRING lower = Counted(L"{4d36e978-e325-11ce-bfc1-08002be10318}");
    // Cleared so that the match below cannot come from the earlier parse. Output is in capitals,
    // but lowercase digits are accepted as input.
    parsed = GUID{};
    ASSERT_EQ(RtlGUIDFromString(&lower, &parsed), STATUS_SUCCESS);
    EXPECT_TRUE(parsed == guid);

    PCWSTR bad[] = {
        L"4D36E978-E325-11CE-BFC1-08002BE10318",     // no braces
        L"{4D36E978-E325-11CE-BFC1-08002BE1031}",    // a digit short
        L"{4D36E978-E325-11CE-BFC1-08002BE10318}x",  // something after it
        L"{4D36E978-E325-11CE+BFC1-08002BE10318}",   // a dash missing
        L"{4D36E978-E325-11CE-BFC1-08002BE1031G}",   // not hex
        L"",
    };
    for (PCWSTR s : bad) {
        UNICODE_STRING us = Counted(s);
        // A refused string must leave the caller's GUID as it was, so it is set beforehand and
        // compared afterwards.
        GUID untouched = guid;
        EXPECT_EQ(RtlGUIDFromString(&us, &untouched), STATUS_INVALID_PARAMETER) << ntm::Narrow(s);
        EXPECT_TRUE(untouched == guid) << ntm::Narrow(s);
    }
}

TEST_F(RtlStringTest, CompareMemoryCountsTheMatchingPrefix)
{
    // The arrays differ at index 3 but match again at index 4. The count stops at the first
    // difference, so it is 3, not 4.
    const uint8_t a[] = {1, 2, 3, 4, 5};
    const uint8_t b[] = {1, 2, 3, 9, 5};
    EXPECT_EQ(RtlCompareMemory(a, b, 5), 3u);
    EXPECT_EQ(RtlCompareMemory(a, a, 5), 5u);
    EXPECT_EQ(RtlCompareMemory(a, b, 0), 0u);
}

TEST_F(RtlStringTest, StringRoutinesStopAboveTheirIrql)
{
    UNICODE_STRING a = Counted(L"a");
    // Only the comparison runs at the raised IRQL. The strings are equal and its return value is
    // dropped, as the test is about the verifier stop alone.
    EXPECT_VERIFIER_STOP(ntm::Rule::IrqlTooHigh,
                         ntm::RunAtIrql(DISPATCH_LEVEL, [&] { RtlEqualUnicodeString(&a, &a, TRUE); }));
}

using RtlTimeTest = ModelTest;

TEST_F(RtlTimeTest, TimeFieldsOfKnownDates)
{
    // Ticks are 100-nanosecond units since 1 January 1601, a Monday (Weekday 1).
    // 116444736000000000 ticks are 134774 days, 3 more than whole weeks, which gives Thursday (4)
    // for 1970. The rows for 1900 and 2000 cover both century rules: 1900 has no 29 February, 2000
    // has one.
    struct Case {
        LONGLONG ticks;
        TIME_FIELDS fields;  // Year, Month, Day, Hour, Minute, Second, Milliseconds, Weekday
    } cases[] = {
        {0, {1601, 1, 1, 0, 0, 0, 0, 1}},
        {116444736000000000LL, {1970, 1, 1, 0, 0, 0, 0, 4}},
        {94405824000000000LL, {1900, 3, 1, 0, 0, 0, 0, 4}},
        {125963012967890000LL, {2000, 2, 29, 12, 34, 56, 789, 2}},
        {133801631999990000LL, {2024, 12, 31, 23, 59, 59, 999, 2}},
        {157469400000000000LL, {2100, 1, 1, 6, 0, 0, 0, 5}},
    };
    for (const Case &c : cases) {
        LARGE_INTEGER t;
        t.QuadPart = c.ticks;
        TIME_FIELDS f;
        RtlTimeToTimeFields(&t, &f);
        EXPECT_EQ(f.Year, c.fields.Year) << c.ticks;
        EXPECT_EQ(f.Month, c.fields.Month) << c.ticks;
        EXPECT_EQ(f.Day, c.fields.Day) << c.ticks;
        EXPECT_EQ(f.Hour, c.fields.Hour) << c.ticks;
        EXPECT_EQ(f.Minute, c.fields.Minute) << c.ticks;
        EXPECT_EQ(f.Second, c.fields.Second) << c.ticks;
        EXPECT_EQ(f.Milliseconds, c.fields.Milliseconds) << c.ticks;
        EXPECT_EQ(f.Weekday, c.fields.Weekday) << c.ticks;

        TIME_FIELDS in = c.fields;
        // No row has weekday 6, so the value passed in contradicts the date every time.
        in.Weekday = 6;  // ignored
        LARGE_INTEGER back;
        ASSERT_TRUE(RtlTimeFieldsToTime(&in, &back)) << c.ticks;
        // The round trip is exact because each row is a whole number of milliseconds, that is a
        // multiple of 10000 ticks. Finer ticks have no field to hold them.
        EXPECT_EQ(back.QuadPart, c.ticks);
    }
}

TEST_F(RtlTimeTest, TimeFieldsOutOfRangeAreRefused)
{
    // Each row breaks one rule and is otherwise valid, so a refusal points to that rule. The last
    // date is the day before the count of ticks begins.
    TIME_FIELDS bad[] = {
        {1900, 2, 29, 0, 0, 0, 0, 0},   // 1900 is not a leap year
        {2023, 13, 1, 0, 0, 0, 0, 0},
        {2023, 4, 31, 0, 0, 0, 0, 0},
        {2023, 1, 0, 0, 0, 0, 0, 0},
        {2023, 1, 1, 24, 0, 0, 0, 0},
        {2023, 1, 1, 0, 60, 0, 0, 0},
        {2023, 1, 1, 0, 0, 60, 0, 0},
        {2023, 1, 1, 0, 0, 0, 1000, 0},
        {1600, 12, 31, 0, 0, 0, 0, 0},
    };
    for (TIME_FIELDS &f : bad) {
        LARGE_INTEGER t;
        // A refused date must not touch the output, so the 42 has to survive the call.
        t.QuadPart = 42;
        EXPECT_FALSE(RtlTimeFieldsToTime(&f, &t)) << f.Year << "-" << f.Month << "-" << f.Day;
        EXPECT_EQ(t.QuadPart, 42);
    }
}

TEST_F(RtlTimeTest, LocalTimeIsSystemTime)
{
    LARGE_INTEGER system, local;
    system.QuadPart = 133801631999990000LL;
    ExSystemTimeToLocalTime(&system, &local);
    // The model applies no time zone offset, so code under test gets the same ticks back from the
    // conversion.
    EXPECT_EQ(local.QuadPart, system.QuadPart);
}

}  // namespace
