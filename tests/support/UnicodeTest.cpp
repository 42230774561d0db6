/*
 * Checks the text helpers: counting and slicing by grapheme, repairing and validating UTF-8,
 * spotting number characters, lower-casing, grouping digits, and reading and writing dates in the
 * local zone.
 */
#include <gtest/gtest.h>

#include "support/Unicode.h"

using namespace kf;

TEST(Unicode, GraphemeCountsUserPerceivedCharacters) {
    struct Case { const char* text; std::size_t count; } cases[] = {
        {"", 0},
        {"abc", 3},
        {"a\r\nb", 3},
        {"e\xCC\x81", 1},                                   // e + combining acute
        {"\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD", 1},            // thumbs up + skin tone
        {"\xF0\x9F\x87\xAB\xF0\x9F\x87\xB7", 1},            // flag FR
        {"caf\xC3\xA9 \xF0\x9F\x9A\x80", 6},
    };
    // Each multi-byte sequence or cluster counts once, so the count is never the number of bytes.
    for (const auto& c : cases) EXPECT_EQ(Unicode::graphemeCount(c.text), c.count) << c.text;
}

TEST(Unicode, SlicesByGrapheme) {
    EXPECT_EQ(Unicode::firstGraphemes("hello", 3), "hel");
    EXPECT_EQ(Unicode::lastGraphemes("hello", 3), "llo");
    // Asking for more graphemes than the text holds returns all of it.
    EXPECT_EQ(Unicode::lastGraphemes("hi", 5), "hi");
    std::string rocket = "\xF0\x9F\x9A\x80";
    // A multi-byte grapheme is never split when slicing.
    EXPECT_EQ(Unicode::firstGraphemes(rocket + "ab", 1), rocket);
    EXPECT_EQ(Unicode::lastGraphemes("ab" + rocket, 2), "b" + rocket);
}

TEST(Unicode, RepairsIllFormedSequencesByMaximalSubpart) {
    EXPECT_EQ(Unicode::repairUtf8("ok"), "ok");
    // A single bad byte becomes one replacement, and the bytes on each side are kept.
    EXPECT_EQ(Unicode::repairUtf8("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
    // A truncated 3-byte sequence is one replacement, then the next byte.
    EXPECT_EQ(Unicode::repairUtf8("\xE2\x82" "x"), "\xEF\xBF\xBD" "x");
    // Surrogates encoded in UTF-8 are ill-formed: one U+FFFD per byte.
    EXPECT_EQ(Unicode::repairUtf8("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
    // isValidUtf8 rejects this two-byte sequence but accepts a well-formed four-byte one.
    EXPECT_FALSE(Unicode::isValidUtf8("\xC0\x80"));
    EXPECT_TRUE(Unicode::isValidUtf8("\xF0\x9F\x9A\x80"));
}

TEST(Unicode, NumbersLowerCaseAndGrouping) {
    EXPECT_TRUE(Unicode::isNumberCodePoint(U'7'));
    EXPECT_TRUE(Unicode::isNumberCodePoint(0x0663));   // Arabic-Indic three
    EXPECT_TRUE(Unicode::isNumberCodePoint(0x00BD));   // one half
    EXPECT_FALSE(Unicode::isNumberCodePoint(U'+'));
    EXPECT_FALSE(Unicode::isNumberCodePoint(U'a'));
    EXPECT_EQ(Unicode::lowerCase("JOHN@Example.COM"), "john@example.com");
    // Lower-casing covers letters outside ASCII too.
    EXPECT_EQ(Unicode::lowerCase("\xC3\x80\xC3\x89"), "\xC3\xA0\xC3\xA9");
    EXPECT_EQ(Unicode::groupedNumber(12345), "12,345");
    EXPECT_EQ(Unicode::groupedNumber(0), "0");
}

TEST(Unicode, DatesInTheUserZone) {
    // Setting TZ fixes the zone so the results don't depend on the machine; it stays set for the
    // rest of the test process.
    setenv("TZ", "UTC", 1);
    EXPECT_EQ(Unicode::localHour(1700000000), 22);   // 2023-11-14T22:13:20Z
    EXPECT_EQ(Unicode::formatDate(1700000000, "yyyy-MM-dd"), "2023-11-14");
    EXPECT_EQ(Unicode::formatDate(1700000000, "MMM yyyy"), "Nov 2023");
    auto day = Unicode::parseDay("2023-11-14");
    ASSERT_TRUE(day);
    // parseDay gives local midnight in seconds: 1700000000 − 1699920000 = 80000 s = 22 h 13 min 20
    // s, which matches the hour of 22 above.
    EXPECT_DOUBLE_EQ(*day, 1699920000);
    // The month must have two digits, and an impossible day is rejected rather than rolled over.
    EXPECT_FALSE(Unicode::parseDay("2023-1-14"));
    EXPECT_FALSE(Unicode::parseDay("2023-02-30"));
    EXPECT_FALSE(Unicode::parseDay("not a date"));
}
