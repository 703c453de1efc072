// String and number routines: the double-byte rules and the number conversions.

#include <gtest/gtest.h>

#include <string.h>

#include "KvString.h"

using namespace Kelvra;

// By these cases, Shift-JIS lead bytes are 0x81–0x9F and 0xE0–0xFC, and 0xA0–0xDF are single-byte.
// Each other set is checked only at the byte listed.
TEST(StringTest, LeadBytesPerCharacterSet) {
    struct Case {
        unsigned char byte;
        int kind;
        int lead;
    } cases[] = {
        {0x80, CharSetShiftJis, 0}, {0x81, CharSetShiftJis, 1}, {0x9F, CharSetShiftJis, 1},
        {0xA0, CharSetShiftJis, 0}, {0xDF, CharSetShiftJis, 0}, {0xE0, CharSetShiftJis, 1},
        {0xFC, CharSetShiftJis, 1}, {0xFD, CharSetShiftJis, 0}, {0x41, CharSetShiftJis, 0},
        {0x81, CharSetDefault, 1},  {0x80, CharSetHangul, 1},   {0x7F, CharSetBig5, 0},
        {0xA0, CharSetGb2312, 1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(IsLeadByte(c.byte, c.kind), c.lead) << std::hex << int(c.byte) << " kind " << c.kind;
    }
}

TEST(StringTest, FindCharStepsOverDoubleByteCharacters) {
    // StrFindChar takes no character-set argument, so the set chosen here decides which bytes are
    // lead bytes.
    SetCharSet(CharSetShiftJis, 932);
    // "表" is 0x95 0x5C in Shift-JIS: its trail byte is '\'.
    const char* path = "\x95\x5C" "a\\b";
    const char* found = StrFindChar(path, '\\');
    ASSERT_NE(found, nullptr);
    // Bytes 0–1 are one character, whose trail byte is skipped. Byte 2 is 'a', so the first real
    // '\' is at 3.
    EXPECT_EQ(found - path, 3);
    EXPECT_EQ(StrFindChar("\x95\x5C", '\\'), nullptr);
    // A lead byte right before the terminator does not carry the walk past it.
    EXPECT_EQ(StrFindChar("ab\x95", 'z'), nullptr);
}

TEST(StringTest, ByteKindAt) {
    const char* text = "a\x95\x5C" "b";
    // The kinds returned are 0 for a single byte, 1 for a lead byte, 2 for a trail byte, and -1 at
    // index 4, the terminator.
    EXPECT_EQ(ByteKindAt(text, 0, CharSetShiftJis), 0);
    EXPECT_EQ(ByteKindAt(text, 1, CharSetShiftJis), 1);
    EXPECT_EQ(ByteKindAt(text, 2, CharSetShiftJis), 2);
    EXPECT_EQ(ByteKindAt(text, 3, CharSetShiftJis), 0);
    EXPECT_EQ(ByteKindAt(text, 4, CharSetShiftJis), -1);
}

TEST(StringTest, ToUpperLeavesDoubleByteCharactersAlone) {
    SetCharSet(CharSetShiftJis, 932);
    // 0x83 0x61 is "ャ": its trail byte is 'a' and must stay.
    char text[] = "ab\x83\x61z";
    StrToUpper(text);
    EXPECT_STREQ(text, "AB\x83\x61Z");
}

TEST(StringTest, CompareOnlyTellsEqualFromDifferent) {
    // The result is 1 for any difference, in either order, so it can't be used for sorting.
    EXPECT_EQ(StrCompare("abc", "abd"), 1);
    EXPECT_EQ(StrCompare("abd", "abc"), 1);
    EXPECT_EQ(StrCompare("abc", "abc"), 0);
    EXPECT_EQ(StrCompareN("abcx", "abcy", 3), 0);
    EXPECT_EQ(MemCompare("ab", "ac", 2), 1);
}

TEST(StringTest, CopyWithLimitAlwaysTerminates) {
    char out[8] = "zzzzzzz";
    // A limit of 4 copies 3 characters plus the terminator. A limit of 0 still writes a terminator
    // at out[0].
    StrCopyN(out, "abcdefghij", 4);
    EXPECT_STREQ(out, "abc");
    StrCopyN(out, "q", 0);
    EXPECT_STREQ(out, "");
    EXPECT_EQ(StrFindString("", "a"), nullptr);
    EXPECT_STREQ(StrFindString("xxabyy", "ab"), "abyy");
}

TEST(StringTest, MemMoveHandlesOverlapBothWays) {
    char a[] = "abcdef";
    // The destination lies after the source, so the copy must run from the back to avoid reading
    // bytes it has already overwritten.
    MemMove(a + 2, a, 4);
    EXPECT_STREQ(a, "ababcd");
    char b[] = "abcdef";
    MemMove(b, b + 2, 4);
    EXPECT_STREQ(b, "cdefef");
}

TEST(StringTest, IntToText) {
    struct Case {
        int value;
        int base;
        const char* text;
    } cases[] = {{255, 16, "ff"}, {-10, 10, "-10"}, {0, 10, "0"}, {5, 2, "101"},
                 {-2147483647 - 1, 10, "-2147483648"}, {35, 36, "z"}};
    for (const Case& c : cases) {
        char text[40];
        IntToText(c.value, text, c.base);
        EXPECT_STREQ(text, c.text);
    }
}

TEST(StringTest, TruncationTowardZero) {
    EXPECT_EQ(FloatToInt(2.9f), 2);
    EXPECT_EQ(FloatToInt(-2.9f), -2);
    EXPECT_EQ(DoubleToInt(-0.5), 0);
    float four[4] = {1.5f, -1.5f, 3.99f, -3.99f};
    int out[4];
    Float4ToInt(four, out);
    EXPECT_EQ(out[0], 1);
    EXPECT_EQ(out[1], -1);
    EXPECT_EQ(out[2], 3);
    EXPECT_EQ(out[3], -3);
}

TEST(StringTest, Exact128BitProductAndQuotient) {
    UInt128 p = Mul64To128(0xFFFFFFFFFFFFFFFFull, 0xFFFFFFFFFFFFFFFFull);
    // (2^64 - 1)^2 = 2^128 - 2^65 + 1, so the high word is 2^64 - 2 and the low word is 1.
    EXPECT_EQ(p.high, 0xFFFFFFFFFFFFFFFEull);
    EXPECT_EQ(p.low, 1u);
    // A counter value whose product with 1,000,000 overflows 64 bits.
    const uint64_t counter = 0x0000123456789ABCull * 1000;
    const uint64_t frequency = 10000000;
    UInt128 scaled = Mul64To128(counter, 1000000);
    EXPECT_NE(scaled.high, 0u);
    // counter * 10^6 / 10^7 = counter / 10, exact because counter is a multiple of 1000.
    EXPECT_EQ(Div128By64(scaled, frequency), counter / 10);
    EXPECT_EQ(Div128By64(Mul64To128(12345, 67890), 67890), 12345u);
    // Dividing by zero returns 0 instead of trapping.
    EXPECT_EQ(Div128By64(p, 0), 0u);
}

TEST(StringTest, CodePageRoundTrip) {
    wchar_t wide[16];
    ASSERT_GT(MultiToWide(932, "漢字", wide, 16), 0);
    EXPECT_EQ(wide[0], 0x6F22);
    char back[16];
    ASSERT_GT(WideToMulti(932, wide, back, sizeof(back)), 0);
    EXPECT_STREQ(back, "漢字");
}
