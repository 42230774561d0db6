/*
 * Checks CorpusStats::compute, which reduces an ExtractionResult's chats and a name map to totals,
 * first and last dates, top contacts, the busiest hour for sending, the median length of sent
 * texts and the tapbacks given. Headlines are strings built from those fields, in a fixed order.
 * Each case builds chats with the fixture helpers, wraps them through statsOf and compares fields
 * and headlines. Some headline parts depend on the data: the span line needs dates, and the empty
 * case shows no busiest hour or tapback part. One case compares the stats' character counting
 * against Unicode::graphemeCount across wide code-point ranges.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "Fixtures.h"
#include "corpus/CorpusStats.h"
#include "support/Unicode.h"

using namespace kf;
using namespace kf::test;

namespace {

// Wraps the chats in an otherwise default ExtractionResult, the input compute() takes.
ExtractionResult resultOf(std::vector<Chat> chats) {
    ExtractionResult r;
    r.chats = std::move(chats);
    return r;
}

// Computes stats from chats alone; names defaults to an empty map, so identifiers stay unresolved.
CorpusStats statsOf(std::vector<Chat> chats, const NameMap& names = {}) {
    return CorpusStats::compute(resultOf(std::move(chats)), names);
}

}  // namespace

// Nothing to count gives zeros and empty optionals, and the headlines fall back to three plain
// count lines.
TEST(CorpusStats, EmptyResultGivesZerosAndThreeHeadlines) {
    CorpusStats s = statsOf({});
    EXPECT_EQ(s.totalMessages, 0);
    EXPECT_EQ(s.sentMessages, 0);
    EXPECT_EQ(s.chatCount, 0);
    EXPECT_FALSE(s.firstDate);
    EXPECT_FALSE(s.lastDate);
    EXPECT_TRUE(s.topContacts.empty());
    EXPECT_FALSE(s.busiestHour);
    EXPECT_EQ(s.medianSentLength, 0);
    EXPECT_EQ(s.tapbacksGiven, 0);
    EXPECT_FALSE(s.spanDescription());
    EXPECT_EQ(s.headlines(), (std::vector<std::string>{
                                 "0 messages found",
                                 "0 conversations \u2014 you sent 0 of the messages",
                                 "Median text length: 0 characters",
                             }));
}

TEST(CorpusStats, SpanDescription) {
    // The span is the time from the first to the last message. It is counted in whole days rounded
    // down, with a minimum of one day, up to 365 days. Beyond that it is years to one decimal,
    // with a 365.25-day year of 31,557,600 seconds, so 366 days is 366 / 365.25 ≈ 1.002, printed
    // "1.0".
    struct Case { double seconds; const char* span; } cases[] = {
        {0, "1 day"},
        {4 * kHour, "1 day"},                 // one afternoon
        {2 * kDay - 1, "1 day"},
        {2 * kDay, "2 days"},
        {365 * kDay, "365 days"},
        {366 * kDay, "1.0 years"},            // 366 days is just over an average year
        {3.2 * 31557600, "3.2 years"},
    };
    for (const auto& c : cases) {
        CorpusStats s = statsOf({oneToOne("+15551234567", {received(kMar1, "a"),
                                                           received(kMar1 + c.seconds, "b")})});
        ASSERT_TRUE(s.spanDescription()) << c.seconds;
        EXPECT_EQ(*s.spanDescription(), c.span) << c.seconds;
        EXPECT_EQ(s.headlines().front(), std::string("2 messages across ") + c.span + " of history");
    }
}

TEST(CorpusStats, BusiestHourInLocalTimeOnTheTwelveHourClock) {
    // Only sent messages fill the local-hour histogram; the highest count wins, ties go to the
    // earlier hour, and the headline uses the 12-hour clock, with hour 0 as 12am and 12 as 12pm.
    struct Case { std::vector<int> hours; int busiest; const char* line; } cases[] = {
        {{9, 21, 9, 21}, 9, "You text most around 9am"},   // tie: earliest hour wins
        {{0}, 0, "You text most around 12am"},
        {{12}, 12, "You text most around 12pm"},
        {{23, 23, 1}, 23, "You text most around 11pm"},
    };
    for (const auto& c : cases) {
        std::vector<Message> messages;
        // kMar1 is local midnight, so each message lands ten minutes into hour h.
        for (int h : c.hours) messages.push_back(sent(kMar1 + h * kHour + 600, "x"));
        // Received messages never enter the histogram.
        for (int i = 0; i < 5; ++i) messages.push_back(received(kMar1 + 5 * kHour, "y"));
        CorpusStats s = statsOf({oneToOne("a@b.c", messages)});
        ASSERT_TRUE(s.busiestHour);
        EXPECT_EQ(*s.busiestHour, c.busiest);
        auto lines = s.headlines();
        EXPECT_NE(std::find(lines.begin(), lines.end(), c.line), lines.end()) << c.line;
    }
}

TEST(CorpusStats, MedianOfOwnTextLengthsInCharacters) {
    using Texts = std::vector<std::optional<std::string>>;
    // Lengths of sent texts in user-perceived characters; with an even count the upper middle is
    // taken, so lengths 1, 3, 5, 7 give 5.
    struct Case { Texts texts; std::int64_t median; } cases[] = {
        {{}, 0},
        {{"abc"}, 3},
        {{"a", "aaaaaaa", "aaa", "aaaaa"}, 5},               // even count: upper middle
        {{"", "ab", "abcd"}, 2},                             // empty text counts as 0
        {{std::nullopt, "ab", "abcd"}, 4},                   // absent text does not count
        {{"\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD\xF0\x9F\x91\x8D"}, 2},   // emoji are one character each
        {{"e\xCC\x81t\xC3\xA9"}, 3},
    };
    for (const auto& c : cases) {
        std::vector<Message> messages;
        double t = kMar1;
        // t advances a minute per message, so the messages keep their order.
        for (const auto& text : c.texts) messages.push_back(sent(t += 60, text));
        // Incoming texts and own reactions never enter the median.
        messages.push_back(received(t += 60, "a much longer incoming text"));
        messages.push_back(reaction(t += 60, true));
        CorpusStats s = statsOf({oneToOne("a@b.c", messages)});
        EXPECT_EQ(s.medianSentLength, c.median) << ::testing::PrintToString(c.texts);
        EXPECT_EQ(s.headlines().back(), "Median text length: " + std::to_string(c.median) +
                                            " characters \u00B7 1 tapbacks given");
    }
}

// The median counts user-perceived characters as the full segmentation does,
// whatever shortcut it takes for common texts.
TEST(CorpusStats, SentLengthsAgreeWithTheFullSegmentation) {
    // A single sent text makes the median equal that text's length, which can then be compared
    // directly with Unicode::graphemeCount.
    const auto medianOf = [](const std::string& text) {
        return statsOf({oneToOne("a@b.c", {sent(kMar1, text)})}).medianSentLength;
    };
    const std::vector<std::string> texts = {
        "plain ascii", "line\r\nbreak\n\r", "\r\n\r\n", "it\xE2\x80\x99s \xE2\x80\x9C" "fine\xE2\x80\x9D\xE2\x80\xA6",
        "caf\xC3\xA9", "cafe\xCC\x81", "\xC3\xA9\xCC\x81", "\xE2\x80\x94\xCC\x81",   // combining marks join
        "soft\xC2\xADhyphen", "a\xE2\x80\x8D" "b", "a\xE2\x80\x8C" "b", "\xE2\x82\xAC" "5",
        "\xEF\xBF\xBC photo", "\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD", "\xF0\x9F\x87\xAB\xF0\x9F\x87\xB7",
        "\xE1\x84\x80\xE1\x85\xA1", "\xED\x95\x9C\xEA\xB8\x80", "\xE2\x9D\xA4\xEF\xB8\x8F",
        std::string("nul\0inside", 10), "\xC0\x81", "\xE0\x80\x81", "\xC3", "\x80", "\xED\xA0\x80",
        "\xE2\x80\x99\xCC\x88", "\xCA\xB0\xCC\x81", "\xCC\x81\xCC\x81x", "\n\xCC\x81\xEF\xB8\x8F",
        "1\xEF\xB8\x8F\xE2\x83\xA3", "\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x92\xBB",
        "\xE4\xBA\x86\xEF\xBC\x9F", "\xF4\x90\x80\x80", "\xF0\x80\x80\x80",
        "\xF0\x9F\x87\xAB\xF0\x9F\x87\xB7\xF0\x9F\x87\xAB", "\xF0\x9F\x87\xAB\xCC\x81\xF0\x9F\x87\xB7",
        "\xE2\x80\x8D", "a\xE2\x80\x8D", "\xF0\x9F\x91\xA9\xE2\x80\x8D",
        "\xF0\x9F\x91\xA9\xE2\x80\x8D\xEF\xB8\x8F\xF0\x9F\x92\xBB",
        "\xE2\x9D\xA4\xEF\xB8\x8F\xE2\x80\x8D\xF0\x9F\x94\xA5",
        "\xF0\x9F\xA4\xA6\xF0\x9F\x8F\xBD\xE2\x80\x8D\xE2\x99\x80\xEF\xB8\x8F",
    };
    for (const std::string& text : texts)
        EXPECT_EQ(medianOf(text), static_cast<std::int64_t>(Unicode::graphemeCount(text)))
            << ::testing::PrintToString(text);
    // Every code point of the blocks common in texts (every seventh of the
    // large ones), between letters, doubled, after and before marks and
    // controls.
    std::vector<char32_t> points;
    // Appends every step-th code point in [from, to).
    const auto range = [&](char32_t from, char32_t to, char32_t step = 1) {
        for (char32_t c = from; c < to; c += step) points.push_back(c);
    };
    range(1, 0x400);
    range(0x1100, 0x1200);
    range(0x2000, 0x2C00);
    range(0x3000, 0x3100);
    range(0x4E00, 0xA000, 7);
    range(0xAC00, 0xD7B0, 7);
    range(0xFE00, 0xFE10);
    range(0xFF00, 0x10000);
    range(0x1F000, 0x1FB00);
    range(0xE0000, 0xE0080);
    // Encodes a code point as UTF-8 by hand, one to four bytes with six payload bits per
    // continuation byte: 0xE9 becomes 0xC0|3 = 0xC3 and 0x80|0x29 = 0xA9. None of the ranges above
    // reach the surrogate block, so each output is well formed.
    const auto utf8 = [](char32_t c) {
        std::string out;
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | c >> 6);
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += static_cast<char>(0xE0 | c >> 12);
            out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | c >> 18);
            out += static_cast<char>(0x80 | (c >> 12 & 0x3F));
            out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
        return out;
    };
    // Mismatches are counted as well as reported one by one, so the final check gives a single
    // total.
    std::size_t differing = 0;
    for (char32_t c : points) {
        const std::string u = utf8(c);
        // Each code point is tried in thirteen texts, next to letters, itself, combining marks,
        // line breaks, emoji, joiners and regional pairs.
        for (const std::string& text : {"a" + u + "b", u + u, u + "\xCC\x81", "\xCC\x81" + u, "\r" + u, u + "\n",
                                        "\xF0\x9F\x91\x8D" + u, u + "\xEF\xB8\x8F\xF0\x9F\x8F\xBD",
                                        "\xF0\x9F\x91\xA9\xE2\x80\x8D" + u, u + "\xE2\x80\x8D\xF0\x9F\x92\xBB",
                                        u + "\xF0\x9F\x8F\xBD\xE2\x80\x8D\xE2\x99\x80", "\xF0\x9F\x87\xAB" + u,
                                        u + "\xF0\x9F\x87\xAB\xF0\x9F\x87\xB7"})
            if (medianOf(text) != static_cast<std::int64_t>(Unicode::graphemeCount(text))) {
                ++differing;
                ADD_FAILURE() << "U+" << std::hex << static_cast<std::uint32_t>(c) << " in "
                              << ::testing::PrintToString(text);
            }
    }
    EXPECT_EQ(differing, 0u);
}

TEST(CorpusStats, OnlyReactionsSent) {
    // Reactions from me count as sent messages and tapbacks and fill the hour histogram, but add
    // no text length; the one from them counts for none of these, and hour 11 wins with two.
    CorpusStats s = statsOf({oneToOne("a@b.c", {reaction(kMar1 + 10 * kHour, true),
                                                reaction(kMar1 + 11 * kHour, true),
                                                reaction(kMar1 + 11 * kHour + 1, true),
                                                reaction(kMar1 + 12 * kHour, false)})});
    EXPECT_EQ(s.sentMessages, 3);
    EXPECT_EQ(s.tapbacksGiven, 3);
    EXPECT_EQ(s.medianSentLength, 0);
    ASSERT_TRUE(s.busiestHour);
    EXPECT_EQ(*s.busiestHour, 11);
    EXPECT_EQ(s.headlines().back(), "Median text length: 0 characters \u00B7 3 tapbacks given");
}

TEST(CorpusStats, ReceivedMessagesMoveOnlyDatesAndTotal) {
    // Received messages and system events add to the total and stretch the first and last dates,
    // from 10 days before to 21 days after kMar1, 31 days. They leave the sent count, median and
    // hour to the single sent message at local midnight.
    Chat chat = oneToOne("a@b.c", {received(kMar1 - 10 * kDay, "early"), sent(kMar1, "mine"),
                                   received(kMar1 + 20 * kDay, "late")});
    chat.messages.push_back(systemEvent(kMar1 + 21 * kDay));
    CorpusStats s = statsOf({chat});
    EXPECT_EQ(s.totalMessages, 4);
    EXPECT_EQ(s.sentMessages, 1);
    EXPECT_EQ(*s.firstDate, kMar1 - 10 * kDay);
    EXPECT_EQ(*s.lastDate, kMar1 + 21 * kDay);
    EXPECT_EQ(s.medianSentLength, 4);
    EXPECT_EQ(*s.busiestHour, 0);
    EXPECT_EQ(s.headlines()[0], "4 messages across 31 days of history");
    EXPECT_EQ(s.headlines()[1], "1 conversations \u2014 you sent 1 of the messages");
}

TEST(CorpusStats, TopContactsMergeByNameAndSkipGroups) {
    // Top contacts come from one-to-one chats only, summed per resolved name, so Ann gets 700 +
    // 534 = 1,234. They are sorted by count descending and cut to five, which leaves out the count
    // of 1. The chat named "Own Name" stays apart from Ann despite sharing her number.
    NameMap names = {{"5551234567", "Ann Lee"}, {"ann@example.com", "Ann Lee"}};
    std::vector<Chat> chats = {
        group({"+15551234567", "+15559876543"}, series(kMar1, 1000)),      // never a top contact
        oneToOne("+1 (555) 123-4567", series(kMar1, 700)),                 // Ann by number
        oneToOne("Ann@Example.com", series(kMar1, 534)),                   // Ann by address
        oneToOne("+15550000001", series(kMar1, 600)),                      // unresolved: the identifier
        oneToOne("+15550000002", series(kMar1, 3)),
        oneToOne("+15550000003", series(kMar1, 2)),
        oneToOne("+15550000004", series(kMar1, 4)),
        oneToOne("+15550000005", series(kMar1, 1)),
    };
    Chat named = oneToOne("+15551234567", series(kMar1, 5));
    named.displayName = "Own Name";                                        // the chat's own name wins
    chats.push_back(named);

    CorpusStats s = statsOf(chats, names);
    using Top = std::vector<std::pair<std::string, std::int64_t>>;
    EXPECT_EQ(s.topContacts, (Top{{"Ann Lee", 1234}, {"+15550000001", 600}, {"Own Name", 5},
                                  {"+15550000004", 4}, {"+15550000002", 3}}));
    EXPECT_EQ(s.chatCount, 9);
    // The total is 1,000 + 700 + 534 + 600 + 3 + 2 + 4 + 1 + 5 = 2,849, the group's messages
    // included, printed with a thousands separator.
    EXPECT_EQ(s.headlines()[0].substr(0, 15), "2,849 messages ");
    EXPECT_EQ(s.headlines()[2], "Most-messaged: Ann Lee (1,234 messages)");
}
