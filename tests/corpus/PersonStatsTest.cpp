/*
 * Checks the numbers PersonStats::compute derives from one-to-one chats built in memory, the
 * summary line PersonStats::tableRow renders from those fields, and how Heuristics::classify sorts
 * a counterpart by identifier, message counts and name. The computed cases build their chat
 * through statsOf, so each received message names a fixture handle and each user message comes
 * from sent. Every time is placed relative to the fixed kNow rather than the clock, which keeps
 * whole-day counts such as daysSinceLast stable.
 */
#include <gtest/gtest.h>

#include "Fixtures.h"
#include "corpus/PersonStats.h"

using namespace kf;
using namespace kf::test;

namespace {

// A fixed "now" 100 days after kMar1, so a message less than a day after kMar1 is 99 whole days
// old.
constexpr double kNow = kMar1 + 100 * kDay;

// Wraps compute with the name "Contact", which begins every expected row, and no groups; `now` can
// be changed per call.
PersonStats statsOf(std::vector<Message> messages, double now = kNow) {
    return PersonStats::compute(oneToOne("+15551234567", std::move(messages)), "Contact", {}, now);
}

}  // namespace

// 120 messages over 45 days, the last one 2 days ago, 48 (40 %) by the user,
// 20 conversation starts of which 11 (55 %) by the user.
TEST(PersonStats, TableRowOfTheReferenceContact) {
    // One hour past two whole days, so daysSinceLast must cut down to 2 rather than round.
    const double last = kNow - 2 * kDay - kHour;
    const double first = last - 45 * kDay - kHour;
    // 21 blocks: block 0 opens the chat and each of blocks 1 to 20 begins a conversation, which
    // gives the 20 starts.
    std::vector<int> blockSizes(21, 6);
    for (int b = 15; b < 21; ++b) blockSizes[b] = 5;               // 15 x 6 + 6 x 5 = 120
    // Spreads the blocks so that the last message of the final 5-message block, 4 minutes after
    // its first, lands exactly on `last`; the gap is about 2.25 days, far beyond the four hours
    // that part conversations.
    const double blockGap = (last - first - (blockSizes.back() - 1) * 60.0) / 20;

    std::vector<Message> messages;
    // 48 user messages in all, minus the 11 that open blocks 1 to 11.
    int mineLeft = 48 - 11;
    for (int b = 0; b < 21; ++b) {
        for (int j = 0; j < blockSizes[b]; ++j) {
            double t = first + b * blockGap + j * 60.0;
            // Openers are the user's only in blocks 1 to 11, which gives 11 of 20 starts; block
            // 0's opener is theirs and counts as no start. Other messages go to the user while
            // mineLeft is positive: the post-decrement tests the old value, so exactly 37 are
            // taken.
            bool mine = j == 0 ? (b >= 1 && b <= 11) : (mineLeft > 0 && mineLeft--);
            messages.push_back(mine ? sent(t, "x") : received(t, "y"));
        }
    }
    // Guards the layout arithmetic, so the span and recency checks below test the intended
    // numbers.
    ASSERT_DOUBLE_EQ(messages.back().date, last);

    PersonStats s = statsOf(messages);
    EXPECT_EQ(s.messageCount, 120);
    EXPECT_EQ(s.spanDays, 45);
    EXPECT_EQ(s.daysSinceLast, 2);
    EXPECT_DOUBLE_EQ(s.myShare, 0.4);
    EXPECT_DOUBLE_EQ(s.myInitiationShare, 0.55);
    // 120 messages over 45 days give 120 × 7 / 45 ≈ 18.7 a week, printed as 19.
    EXPECT_EQ(s.tableRow(),
              "Contact: 120 msgs over 45 days, 19 msgs/wk, last contact 2d ago, I send 40% "
              "and start 55% of conversations");
}

// The weekly rate is count × 7 / spanDays in every case; for example, 3 messages within one day
// give 21, and 3 over 28 days give 0.75.
TEST(PersonStats, ComputedNumbers) {
    struct Case {
        const char* what;
        std::vector<Message> messages;
        std::int64_t spanDays, daysSinceLast;
        double perWeek, myShare, myInitiationShare;
    } cases[] = {
        {"no messages: both ends are now", {}, 1, 0, 0, 0, 0.5},
        {"single message: no starts", {sent(kNow - 3 * kDay, "a")}, 1, 3, 7, 1, 0.5},
        {"one day: span 1, seven times the count per week",
         {received(kMar1, "a"), sent(kMar1 + 12 * kHour, "b"), received(kMar1 + 23 * kHour, "c")},
         1, 99, 21, 1.0 / 3, 0.5},
        {"10:00, 13:59, 18:00: only 18:00 starts",
         {received(kMar1 + 10 * kHour, "a"), received(kMar1 + 13 * kHour + 59 * 60, "b"),
          sent(kMar1 + 18 * kHour, "c")},
         1, 99, 21, 1.0 / 3, 1},
        {"a gap of exactly four hours is no start",
         {sent(kMar1 + 10 * kHour, "a"), sent(kMar1 + 14 * kHour, "b")}, 1, 99, 14, 1, 0.5},
        {"a start by them",
         {sent(kMar1, "a"), received(kMar1 + 5 * kHour, "b")}, 1, 99, 14, 0.5, 0},
        {"last message in the future",
         {received(kNow - 10 * kDay, "a"), received(kNow + 3 * kDay, "b")}, 13, 0, 14.0 / 13, 0, 0},
        {"reactions and system events count",
         {reaction(kMar1, true), systemEvent(kMar1 + 14 * kDay), reaction(kMar1 + 28 * kDay, false)},
         28, 72, 0.75, 1.0 / 3, 0},
    };
    for (const auto& c : cases) {
        PersonStats s = statsOf(c.messages);
        // Every message counts, reactions and system events included, as the last case checks.
        EXPECT_EQ(s.messageCount, static_cast<std::int64_t>(c.messages.size())) << c.what;
        EXPECT_EQ(s.spanDays, c.spanDays) << c.what;
        // Recency never goes below zero: a last message 3 days in the future gives 0, while its
        // span from 10 days back is 13.
        EXPECT_EQ(s.daysSinceLast, c.daysSinceLast) << c.what;
        EXPECT_DOUBLE_EQ(s.perWeek, c.perWeek) << c.what;
        EXPECT_DOUBLE_EQ(s.myShare, c.myShare) << c.what;
        // With no starts at all the share is 0.5, as in the empty, single-message and
        // exactly-four-hours cases; a gap of 4 h 01 is a start, but 3 h 59 and 4 h are not.
        EXPECT_DOUBLE_EQ(s.myInitiationShare, c.myInitiationShare) << c.what;
    }
}

// One message has no conversation start, so the row shows the neutral 50%; a message 5 hours ago
// reads as 0d.
TEST(PersonStats, SingleMessageRowShowsFiftyPercentStarts) {
    PersonStats s = statsOf({received(kNow - 5 * kHour, "hi")});
    EXPECT_EQ(s.tableRow(), "Contact: 1 msgs over 1 days, 7 msgs/wk, last contact 0d ago, I send 0% "
                            "and start 50% of conversations");
}

// Rows from set fields: spans over 365 days switch to years with one decimal (366 gives 1.0, 1000
// gives 2.7); weekly rates below 1 keep one decimal, others are whole (18.5 prints 18); shares are
// cut down, so 0.999 is 99% and 0.259 is 25%.
TEST(PersonStats, TableRowFormatting) {
    struct Case {
        std::int64_t spanDays;
        double perWeek, myShare;
        std::vector<std::string> groups;
        const char* row;
    } cases[] = {
        {365, 5, 0.5, {}, "N: 10 msgs over 365 days, 5 msgs/wk, last contact 3d ago, I send 50% and start 25% of conversations"},
        {366, 5, 0.5, {}, "N: 10 msgs over 1.0 yrs, 5 msgs/wk, last contact 3d ago, I send 50% and start 25% of conversations"},
        {1000, 5, 0.5, {}, "N: 10 msgs over 2.7 yrs, 5 msgs/wk, last contact 3d ago, I send 50% and start 25% of conversations"},
        {30, 0.96, 0.5, {}, "N: 10 msgs over 30 days, 1.0 msgs/wk, last contact 3d ago, I send 50% and start 25% of conversations"},
        {30, 0.04, 0.5, {}, "N: 10 msgs over 30 days, 0.0 msgs/wk, last contact 3d ago, I send 50% and start 25% of conversations"},
        {30, 1.0, 0.5, {}, "N: 10 msgs over 30 days, 1 msgs/wk, last contact 3d ago, I send 50% and start 25% of conversations"},
        {30, 18.5, 0.5, {}, "N: 10 msgs over 30 days, 18 msgs/wk, last contact 3d ago, I send 50% and start 25% of conversations"},
        {30, 2, 0.999, {}, "N: 10 msgs over 30 days, 2 msgs/wk, last contact 3d ago, I send 99% and start 25% of conversations"},
        {30, 2, 1, {"Climbing", "Group: Ann, Bo"},
         "N: 10 msgs over 30 days, 2 msgs/wk, last contact 3d ago, I send 100% and start 25% of conversations, "
         "shares groups: Climbing, Group: Ann, Bo"},
    };
    for (const auto& c : cases) {
        PersonStats s;
        s.name = "N";
        s.messageCount = 10;
        s.spanDays = c.spanDays;
        s.daysSinceLast = 3;
        s.perWeek = c.perWeek;
        s.myShare = c.myShare;
        s.myInitiationShare = 0.259;
        // Groups are appended comma-joined, so a group name that contains a comma reads like two
        // names.
        s.groups = c.groups;
        EXPECT_EQ(s.tableRow(), c.row);
    }
}

// Short codes of 4 to 6 digits in any script, and no-reply addresses, are automated even with a
// contact name; 3 or 7 digits or a leading "+" are not. A one-sided number is business from 8
// received messages, or when the user's share falls below 5 %; at exactly 5 % a two-word name
// gives person.
TEST(Heuristics, Classify) {
    using K = CounterpartKind;
    struct Case {
        const char* identifier;
        int received, sent;
        std::optional<std::string> name;
        std::optional<K> kind;
    } cases[] = {
        {"12345", 1, 1, "Ann Lee", K::automated},                  // short code beats a name
        {"1234", 1, 1, std::nullopt, K::automated},
        {"123456", 1, 1, std::nullopt, K::automated},
        {"\xD9\xA1\xD9\xA2\xD9\xA3\xD9\xA4\xD9\xA5", 1, 1, std::nullopt, K::automated},  // Arabic-Indic digits
        {"123", 1, 1, std::nullopt, std::nullopt},
        {"1234567", 1, 1, std::nullopt, std::nullopt},
        {"+1234", 1, 1, std::nullopt, std::nullopt},                // "+" is no number
        {"NoReply@Bank.example", 1, 1, "Ann Lee", K::automated},
        {"alerts-no-reply@x.example", 1, 1, std::nullopt, K::automated},
        {"DoNotReply@x.example", 1, 1, std::nullopt, K::automated},
        {"+15551234567", 8, 0, "Ann Lee", K::business},
        {"+15551234567", 7, 0, std::nullopt, std::nullopt},
        {"+15551234567", 19, 1, std::nullopt, std::nullopt},       // exactly 5 %: not below
        {"+15551234567", 39, 1, std::nullopt, K::business},        // 2.5 %
        {"+15551234567", 19, 1, "Ann Lee", K::person},
        {"+15551234567", 1, 1, "Ann", std::nullopt},
        {"+15551234567", 1, 1, "ann lee@x.example", std::nullopt},
        {"+15551234567", 1, 1, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        // series with mineEvery 0 makes every message a received one from kSenders[0], one minute
        // apart; the user's messages follow a day later, one second apart.
        std::vector<Message> messages = series(kMar1, c.received);
        for (int i = 0; i < c.sent; ++i) messages.push_back(sent(kMar1 + kDay + i, "me"));
        // nullopt means that no kind was chosen.
        auto kind = Heuristics::classify(oneToOne(c.identifier, messages), c.name);
        EXPECT_EQ(kind, c.kind) << c.identifier << " " << c.received << "/" << c.sent << " "
                                << c.name.value_or("-");
    }
}
