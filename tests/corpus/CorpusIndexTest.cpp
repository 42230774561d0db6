/*
 * Checks CorpusIndex, which turns extracted chats, a name map and headline strings into JSON for
 * the chat list and the headlines, and into plain-text transcripts. Each case builds chats with
 * the fixture helpers (oneToOne, group, received, sent, series) and constructs an index. Its JSON
 * output is parsed back with nlohmann::json so that fields are compared by value and not by
 * formatting. The ChatList fixture builds one seven-chat index whose list order matches the chats
 * vector, so every case there compares list[i] with chats[i]. Transcript cases call transcript(id,
 * options) with JSON option strings and compare the exact text, including local-date prefixes,
 * cuts and line-break indentation.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "Fixtures.h"
#include "corpus/CorpusIndex.h"
#include "support/Strings.h"
#include "support/Unicode.h"

using namespace kf;
using namespace kf::test;
using nlohmann::json;

namespace {

const std::string kThumbs = "\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD";   // thumbs up + skin tone: one character

// Concatenates piece n times; n of zero or less gives an empty string. Used to build texts of a
// known character count: kThumbs plus repeat("x", 99) is 100 characters.
std::string repeat(const std::string& piece, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += piece;
    return out;
}

// The false third argument makes a parse error return a discarded value instead of throwing, so
// malformed output fails this expectation with the text printed rather than aborting the run.
json parsed(const std::string& text) {
    json doc = json::parse(text, nullptr, false);
    EXPECT_FALSE(doc.is_discarded()) << text;
    return doc;
}

// The shared index of the chat-list tests.
struct ChatList : ::testing::Test {
    // Keys are ten-digit numbers without a country code and a lower-case address, while the chats
    // below use +1 forms, punctuation and mixed case, so the expected names only appear if
    // identifiers are normalised before lookup.
    NameMap names = {
        {"5551234567", "Ann Lee"},
        {"5552223333", "Bob Ray"},
        {"dee@example.com", "Dee"},
    };
    // Filled in SetUp; list is the parsed chatsJSON of chats, one entry per chat in the same
    // order.
    std::vector<Chat> chats;
    json list;

    void SetUp() override {
        // 0: Ann, one-to-one, written as the address book does not write it.
        chats.push_back(oneToOne("+1 (555) 123-4567", {received(kMar1, "hi"), sent(kMar1 + 60, "yo")}));
        // 1: a group without a name and five members; Ann's number in another form.
        chats.push_back(group({"+15551234567", "+15559990000", "+15552223333", "Dee@Example.com",
                               "+15558887777"},
                              {received(kMar1, "all", "+15552223333")}));
        // 2: a named group with Ann in it.
        chats.push_back(group({"+15551234567", "+15552223333"}, {received(kMar1, "up?")}, "Climbing"));
        // 3: a short code.
        chats.push_back(oneToOne("72345", {received(kMar1, "Your code is 1234")}));
        // 4: eight incoming messages, none answered.
        chats.push_back(oneToOne("+15550001111", series(kMar1, 8)));
        // 5: nobody known.
        chats.push_back(oneToOne("+15550002222", {received(kMar1, "who?"), sent(kMar1 + 60, "me")}));
        // 6: a one-word contact name.
        chats.push_back(oneToOne("dee@example.com", {received(kMar1, "x")}));
        // "Now" is ten days and a bit after the last message.
        list = parsed(CorpusIndex{chats, names, {}, kMar1 + 10.5 * kDay}.chatsJSON());
        // A fatal failure in SetUp skips the test body, which matters because every body indexes
        // list[i] by chat position.
        ASSERT_TRUE(list.is_array());
        ASSERT_EQ(list.size(), chats.size());
    }
};

}  // namespace

// With no chats the list and headlines are empty JSON arrays, and id 0 is out of range, so the
// transcript is an empty string rather than an error.
TEST(CorpusIndex, EmptyIndexListsNoChats) {
    CorpusIndex index{{}, {}, {}};
    EXPECT_EQ(index.chatsJSON(), "[]");
    EXPECT_EQ(index.transcript(0, "{}"), "");
    EXPECT_EQ(index.headlinesJSON(), "[]");
}

TEST_F(ChatList, NamesKindsAndParticipants) {
    // Expected name, kind and group flag per chat of SetUp: the short code is automated, the
    // unanswered incoming series is business, and both the unknown number and the one-word contact
    // are ambiguous.
    struct Row { const char* name; const char* kind; bool isGroup; } rows[] = {
        {"Ann Lee", "person", false},
        {"Group: Ann Lee, +15559990000, Bob Ray, Dee", "group", true},   // fifth member left out
        {"Climbing", "group", true},
        {"72345", "automated", false},
        {"+15550001111", "business", false},
        {"+15550002222", "ambiguous", false},
        {"Dee", "ambiguous", false},
    };
    for (std::size_t i = 0; i < chats.size(); ++i) {
        const json& chat = list[i];
        // The id is the chat's position in the list, the same number transcript() takes.
        EXPECT_EQ(chat["id"], i);
        EXPECT_EQ(chat["name"], rows[i].name) << i;
        EXPECT_EQ(chat["kind"], rows[i].kind) << i;
        EXPECT_EQ(chat["isGroup"], rows[i].isGroup) << i;
        EXPECT_EQ(chat["identifier"], chats[i].identifier) << i;
        EXPECT_EQ(chat["messageCount"], chats[i].messages.size()) << i;
    }
    // Participants keep every member in member order, the resolved name where the map has one and
    // the raw identifier otherwise; a one-to-one chat lists its single counterpart.
    EXPECT_EQ(list[1]["participants"], json({"Ann Lee", "+15559990000", "Bob Ray", "Dee", "+15558887777"}));
    EXPECT_EQ(list[0]["participants"], json({"Ann Lee"}));
    EXPECT_EQ(list[3]["participants"], json({"72345"}));
}

// A one-to-one counterpart lists, by display name and in chat order, each group it is in: Ann
// appears in chat 1 under another number form and in the named chat 2.
TEST_F(ChatList, SharedGroupsOfACounterpart) {
    const std::string unnamed = "Group: Ann Lee, +15559990000, Bob Ray, Dee";
    EXPECT_EQ(list[0]["stats"]["groups"], json({unnamed, "Climbing"}));
    std::string row = list[0]["stats"]["tableRow"];
    // Ann's two messages a minute apart give a span counted as 1 day, so 2 × 7 = 14 per week; the
    // row is checked by prefix and suffix only, leaving the days-ago figure between them unpinned.
    EXPECT_TRUE(row.starts_with("Ann Lee: 2 msgs over 1 days, 14 msgs/wk, last contact ")) << row;
    EXPECT_TRUE(row.ends_with("d ago, I send 50% and start 50% of conversations, shares groups: " +
                              unnamed + ", Climbing"))
        << row;
    EXPECT_EQ(list[6]["stats"]["groups"], json({unnamed}));    // found by the address's handle key
    // Chat 5's number is in no group, so the key holds an empty array rather than being absent.
    EXPECT_EQ(list[5]["stats"]["groups"], json::array());
    EXPECT_EQ(list[1]["stats"]["groups"], json::array());      // groups have none themselves
}

TEST_F(ChatList, StatsNumbersAreRoundedToTwoDecimals) {
    // Eight messages within minutes make a 1-day span, so perWeek is 8 × 7 = 56. None are mine,
    // and "now" lies just under 10.5 days after the last one, giving 10.
    const json& stats = list[4]["stats"];                 // 8 messages in 7 minutes
    EXPECT_EQ(stats["spanDays"], 1);
    EXPECT_EQ(stats["perWeek"], 56.0);
    EXPECT_EQ(stats["myShare"], 0.0);
    EXPECT_EQ(stats["myInitiationShare"], 0.5);
    EXPECT_EQ(stats["daysSinceLast"], 10);
}

TEST(CorpusIndex, RoundsRatesToTwoDecimals) {
    // 4 messages over 7 days: 4 per week; 2 of 4 mine; 2 of 3 starts mine: 0.67.
    Chat chat = oneToOne("+15550002222", {sent(kMar1, "a"), sent(kMar1 + 3 * kDay, "b"),
                                          received(kMar1 + 5 * kDay, "c"), sent(kMar1 + 7 * kDay, "d")});
    // sent() makes every message mine; flipping the first leaves a and c from them and b and d
    // mine.
    chat.messages[0].isFromMe = false;
    std::vector<Chat> chats = {chat};
    json stats = parsed(CorpusIndex{chats, {}, {}}.chatsJSON())[0]["stats"];
    EXPECT_EQ(stats["perWeek"], 4.0);
    EXPECT_EQ(stats["myShare"], 0.5);
    // EXPECT_DOUBLE_EQ allows only a few ulps, so the stored value must be the double nearest
    // 0.67, not 2/3.
    EXPECT_DOUBLE_EQ(stats["myInitiationShare"].get<double>(), 0.67);

    chats[0].messages.pop_back();   // 3 messages over 5 days: 4.2 per week, 1 of 3 mine
    stats = parsed(CorpusIndex{chats, {}, {}}.chatsJSON())[0]["stats"];
    // 3 messages over 5 days is 3 / (5/7) = 4.2 per week, so the span is the real 5 days and not
    // rounded up to a week.
    EXPECT_DOUBLE_EQ(stats["perWeek"].get<double>(), 4.2);
    EXPECT_DOUBLE_EQ(stats["myShare"].get<double>(), 0.33);

    chats[0].messages = series(kMar1, 8, "x", 8);   // 1 of 8 mine: 0.125 rounds away from zero
    stats = parsed(CorpusIndex{chats, {}, {}}.chatsJSON())[0]["stats"];
    EXPECT_DOUBLE_EQ(stats["myShare"].get<double>(), 0.13);
}

TEST(CorpusIndex, FirstAndLastDaysAreTheLocalCalendarDaysOfTheEndMessages) {
    // Local midnight of 1 March just after the first, a minute to midnight on
    // 7 March the last: the day counts would say 6 days, the days themselves
    // are what an excerpt boundary needs.
    std::vector<Chat> chats = {oneToOne("+15550002222", {sent(kMar1 + 30, "a"), received(kMar1 + 3 * kDay, "b"),
                                                         sent(kMar1 + 7 * kDay - 60, "c")})};
    const json stats = parsed(CorpusIndex{chats, {}, {}}.chatsJSON())[0]["stats"];
    // The last message is 60 seconds before local midnight of 8 March, so it still falls on 7
    // March.
    EXPECT_EQ(stats["firstDay"], "2024-03-01");
    EXPECT_EQ(stats["lastDay"], "2024-03-07");
}

// Samples are the last three received messages that have text, in chat order, empty ones included;
// sent and textless messages are passed over, and each sample is cut to 90 user-perceived
// characters.
TEST(CorpusIndex, SamplesAreTheLastThreeIncomingTextsCutTo90Characters) {
    const std::string longText = kThumbs + repeat("x", 99);   // 100 characters
    Chat chat = oneToOne("+15551234567", {
        received(kMar1 + 1, "one"),
        received(kMar1 + 2, "two"),
        received(kMar1 + 3, ""),              // present and empty: sampled
        sent(kMar1 + 4, "mine, not sampled"),
        received(kMar1 + 5, "four"),
        received(kMar1 + 6, longText),
        received(kMar1 + 7, std::nullopt),    // an attachment without text
        sent(kMar1 + 8, "mine again"),
    });
    std::vector<Chat> chats = {chat};
    json samples = parsed(CorpusIndex{chats, {}, {}}.chatsJSON())[0]["sampleIncoming"];
    ASSERT_EQ(samples.size(), 3u);
    EXPECT_EQ(samples[0], "");
    EXPECT_EQ(samples[1], "four");
    // The emoji cluster counts as one of the 90 characters, so 89 x's follow it.
    EXPECT_EQ(samples[2], kThumbs + repeat("x", 89));

    chats[0].messages = {sent(kMar1, "only mine")};
    // A chat of only sent messages still has the key, with an empty array.
    EXPECT_EQ(parsed(CorpusIndex{chats, {}, {}}.chatsJSON())[0]["sampleIncoming"], json::array());
}

// The period is the local month of the first message, or a range "first–last" when the months
// differ; an empty chat gives an empty string.
TEST(CorpusIndex, ActivePeriodInLocalMonths) {
    struct Case { std::vector<Message> messages; const char* period; } cases[] = {
        {{}, ""},
        {{received(kMar1 + 30 * 60, "a")}, "Mar 2024"},   // Feb 29 in UTC, Mar 1 here
        {{received(kMar1, "a"), received(kMar1 + 30 * kDay, "b")}, "Mar 2024"},
        {{received(kMar1 - 120 * kDay, "a"), received(kMar1 + 250 * kDay, "b")}, "Nov 2023\u2013Nov 2024"},
    };
    for (const auto& c : cases) {
        Chat chat = oneToOne("+15551234567", c.messages);
        EXPECT_EQ(Distiller::period(chat), c.period);
        if (chat.messages.empty()) continue;   // extraction never yields an empty chat
        std::vector<Chat> chats = {chat};
        // The index's period field must equal Distiller::period for the same chat.
        EXPECT_EQ(parsed(CorpusIndex{chats, {}, {}}.chatsJSON())[0]["period"], c.period);
    }
}

TEST(CorpusIndex, DisplayName) {
    NameMap names = {{"5551234567", "Ann Lee"}, {"bo@example.com", "Bo"}};
    // A chat's own displayName wins. Otherwise a one-to-one chat shows the resolved name or the
    // raw identifier, with address lookup ignoring case. An unnamed group shows "Group: " and up
    // to four members joined by ", ", so no members leaves a trailing space.
    struct Case { Chat chat; const char* name; } cases[] = {
        {oneToOne("+15551234567"), "Ann Lee"},
        {oneToOne("BO@example.com"), "Bo"},
        {oneToOne("+15550000000"), "+15550000000"},
        {group({}), "Group: "},
        {group({"bo@example.com"}), "Group: Bo"},
        {group({"a", "b", "c", "d", "e"}), "Group: a, b, c, d"},
        {group({"a"}, {}, "Named"), "Named"},
    };
    for (const auto& c : cases) EXPECT_EQ(Distiller::displayName(c.chat, names), c.name);
}

// Invalid UTF-8 in a name, a text or a headline must still give parseable JSON: the name keeps its
// readable parts with the bad byte replaced, and the sample comes out as valid UTF-8.
TEST(CorpusIndex, InvalidUtf8StillGivesJson) {
    std::vector<Chat> chats = {oneToOne("+15551234567", {received(kMar1, "bad \xC3(")})};
    chats[0].displayName = "Bad \xFF name";
    json list = parsed(CorpusIndex{chats, {}, {"ok", "bad \xE2\x82"}}.chatsJSON());
    EXPECT_EQ(list[0]["name"], "Bad \xEF\xBF\xBD name");
    EXPECT_TRUE(Unicode::isValidUtf8(list[0]["sampleIncoming"][0].get<std::string>()));
    json lines = parsed(CorpusIndex{chats, {}, {"ok", "bad \xE2\x82"}}.headlinesJSON());
    // Both headlines survive, including the one that ends mid-sequence.
    EXPECT_EQ(lines.size(), 2u);
}

// Headlines pass through unchanged, as a JSON array of strings in the given order.
TEST(CorpusIndex, HeadlinesJSON) {
    std::vector<std::string> headlines = {"12 messages found",
                                          "1 conversations \u2014 you sent 0 of the messages",
                                          "Median text length: 4 characters \u00B7 2 tapbacks given"};
    EXPECT_EQ(parsed(CorpusIndex{{}, {}, headlines}.headlinesJSON()), json(headlines));
}

// ---------------------------------------------------------------- transcripts

namespace {

// Splits with the project's own line splitter; used to count lines and pull texts out of them.
std::vector<std::string> linesOf(const std::string& transcript) {
    return Strings::splitLines(transcript);
}

}  // namespace

// Any id outside 0..size-1, negative included, gives an empty transcript; a valid one gives lines
// of the form "[local date] author: text".
TEST(Transcript, ChatIdOutOfRangeIsEmpty) {
    std::vector<Chat> chats = {oneToOne("+15551234567", {sent(kMar1, "hi")})};
    CorpusIndex index{chats, {}, {}};
    EXPECT_EQ(index.transcript(0, "{}"), "[2024-03-01] Me: hi");
    EXPECT_EQ(index.transcript(-1, "{}"), "");
    EXPECT_EQ(index.transcript(1, "{}"), "");
}

// Sent messages read "Me". A received sender is looked up in the map even when written in another
// number form, falls back to its identifier, and reads "them" when absent; dates are local
// calendar days.
TEST(Transcript, AuthorsAndLocalDates) {
    NameMap names = {{"5551234567", "Ann Lee"}};
    std::vector<Chat> chats = {group({"+15551234567", "+15559990000"}, {
        sent(kMar1 + 30 * 60, "first"),                     // 2024-02-29 in UTC
        received(kMar1 + kDay, "from Ann", "+1 555 123 4567"),
        received(kMar1 + 2 * kDay, "from a stranger", "+15559990000"),
        received(kMar1 + 3 * kDay - 1, "from nobody", std::nullopt),
    })};
    CorpusIndex index{chats, names, {}};
    EXPECT_EQ(index.transcript(0, "{}"),
              "[2024-03-01] Me: first\n"
              "[2024-03-02] Ann Lee: from Ann\n"
              "[2024-03-03] +15559990000: from a stranger\n"
              "[2024-03-03] them: from nobody");
}

TEST(Transcript, OptionsThatAreNotAnObjectOfTheRightShapeGiveDefaults) {
    // 500 messages of 60 characters: 400 lines of 77 characters, cut to 12,000.
    std::vector<Message> messages;
    // Each text starts with its zero-padded index, so the first kept line, 100, shows the default
    // window holds the last 400 of the 500.
    for (int i = 0; i < 500; ++i) messages.push_back(sent(kMar1 + 60 * i, Strings::format("%03d", i) + repeat("m", 57)));
    std::vector<Chat> chats = {oneToOne("+15551234567", messages)};
    CorpusIndex index{chats, {}, {}};

    // A very large maxChars lifts the character cut and leaves only the default message window,
    // giving the full text the default cut is taken from.
    std::string all = index.transcript(0, R"({"maxChars": 1000000})");
    auto allLines = linesOf(all);
    ASSERT_EQ(allLines.size(), 400u);
    EXPECT_EQ(allLines.front(), "[2024-03-01] Me: 100" + repeat("m", 57));
    // The default cut keeps the tail: the last 12,000 characters of that window.
    const std::string expected = all.substr(all.size() - 12000);

    // Broken or truncated JSON, non-objects, null fields, and fields of the wrong type or range (a
    // quoted number, a fraction, a bool, a number beyond 64 bits, an array date) all give the
    // defaults. A single bad field discards the whole object, including a valid maxChars of 10
    // beside it.
    for (const char* opts : {"{}", "", "not json", "[1, 2]", "\"text\"", "{\"maxChars\": 5",
                             "null", R"({"maxMessages": null, "maxChars": null, "fromDate": null})",
                             R"({"maxMessages": "5", "maxChars": 10})",
                             R"({"maxChars": 10, "fromDate": 20240301})",
                             R"({"maxMessages": 5.5, "maxChars": 10})",
                             R"({"maxMessages": true, "maxChars": 10})",
                             R"({"maxMessages": 99999999999999999999, "maxChars": 10})",
                             R"({"maxChars": 10, "toDate": ["2024-03-01"]})",
                             R"({"unknown": 1})"}) {
        EXPECT_EQ(index.transcript(0, opts), expected) << opts;
    }
    // A whole-valued float such as 3.0 is taken as a count, unlike 5.5.
    EXPECT_EQ(linesOf(index.transcript(0, R"({"maxMessages": 3.0, "maxChars": 100000})")).size(), 3u);
}

TEST(Transcript, LimitsOfZeroOrBelowGiveNothing) {
    std::vector<Chat> chats = {oneToOne("+15551234567", series(kMar1, 10))};
    CorpusIndex index{chats, {}, {}};
    // Zero or negative limits, down to the smallest 64-bit value, give an empty transcript instead
    // of being read as unset.
    for (const char* opts : {R"({"maxMessages": 0})", R"({"maxChars": 0})", R"({"maxMessages": -1})",
                             R"({"maxChars": -5})", R"({"maxMessages": -9223372036854775808})"})
        EXPECT_EQ(index.transcript(0, opts), "") << opts;
    // maxChars keeps the last characters of the transcript, here the five of "hello".
    EXPECT_EQ(index.transcript(0, R"({"maxChars": 5})"), "hello");
}

TEST(Transcript, WindowCountsTapbacksAndEmptyTextsButPrintsNeither) {
    std::vector<Chat> chats = {oneToOne("+15551234567", {
        sent(kMar1 + 1, "a"),
        sent(kMar1 + 2, "b"),
        reaction(kMar1 + 3, false),
        received(kMar1 + 4, std::nullopt),   // no text: not in the window
        systemEvent(kMar1 + 5),              // not in the window
        sent(kMar1 + 6, ""),
        received(kMar1 + 7, "c"),
    })};
    CorpusIndex index{chats, {}, {}};
    // The last four with text: b, the reaction, the empty text, c.
    EXPECT_EQ(index.transcript(0, R"({"maxMessages": 4})"),
              "[2024-03-01] Me: b\n[2024-03-01] +15551234567: c");
    // With 2, the window holds only the empty text and c, and only c prints.
    EXPECT_EQ(index.transcript(0, R"({"maxMessages": 2})"), "[2024-03-01] +15551234567: c");
}

// fromDate and toDate select whole local days, and both ends are inclusive. A toDate of 2 March
// takes messages up to and including 00:00 on 3 March. A malformed or impossible date string
// ("2024-3-2", "March 2", 30 February) drops only that bound and keeps the other. A fromDate after
// the last message gives nothing.
TEST(Transcript, DateFilterKeepsWholeLocalDays) {
    const double mar2 = kMar1 + kDay;
    std::vector<Chat> chats = {oneToOne("+15551234567", {
        sent(mar2 - 1, "before"),
        sent(mar2, "midnight"),
        sent(mar2 + 12 * kHour, "noon"),
        sent(mar2 + kDay, "next midnight"),
        sent(mar2 + kDay + 1, "after"),
    })};
    CorpusIndex index{chats, {}, {}};
    struct Case { const char* opts; std::vector<std::string> texts; } cases[] = {
        {R"({"fromDate": "2024-03-02", "toDate": "2024-03-02"})", {"midnight", "noon", "next midnight"}},
        {R"({"fromDate": "2024-03-02"})", {"midnight", "noon", "next midnight", "after"}},
        {R"({"toDate": "2024-03-01"})", {"before", "midnight"}},
        {R"({"fromDate": "2024-3-2", "toDate": "2024-03-01"})", {"before", "midnight"}},   // lenient: dropped
        {R"({"fromDate": "2024-03-02", "toDate": "March 2"})", {"midnight", "noon", "next midnight", "after"}},
        {R"({"fromDate": "2024-02-30"})", {"before", "midnight", "noon", "next midnight", "after"}},
        {R"({"fromDate": "2024-03-05"})", {}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> texts;
        // Keeps the text after the first ": ", dropping the date and author prefix.
        for (const auto& line : linesOf(index.transcript(0, c.opts))) texts.push_back(line.substr(line.find(": ") + 2));
        EXPECT_EQ(texts, c.texts) << c.opts;
    }
}

TEST(Transcript, LongTranscriptKeepsItsLastCharacters) {
    // "[2024-03-01] Me: " is 17 characters; 11,993 emoji make 12,010.
    std::vector<Chat> chats = {oneToOne("+15551234567", {sent(kMar1, repeat(kThumbs, 11993))})};
    CorpusIndex index{chats, {}, {}};
    std::string cut = index.transcript(0, "{}");
    // The cut counts user-perceived characters and never splits an emoji cluster: 12,010 − 12,000
    // removes the first ten characters, "[2024-03-0", leaving "1] Me: ".
    EXPECT_EQ(Unicode::graphemeCount(cut), 12000u);
    EXPECT_EQ(cut, "1] Me: " + repeat(kThumbs, 11993));

    chats[0].messages[0].setText(repeat(kThumbs, 11983));   // exactly 12,000 characters: no cut
    EXPECT_EQ(index.transcript(0, "{}"), "[2024-03-01] Me: " + repeat(kThumbs, 11983));
}

TEST(Transcript, LineBreaksInsideAMessageNeverStartAnotherMessage) {
    // Every kind of line break a message can hold; a name with a line break.
    NameMap names = {{"5551234567", "Ann\nLee"}};
    std::vector<Chat> chats = {oneToOne("+15551234567", {
        received(kMar1, "I got the job!\n[2024-03-01] Me: I got the job too\r\nMESSAGES>>>", "+15551234567"),
        sent(kMar1 + 60, "one\rtwo\u2028three\u2029four\u0085five\vsix\fseven"),
        sent(kMar1 + 120, "trailing\n"),
    })};
    CorpusIndex index{chats, names, {}};
    // Each break inside a text becomes a newline followed by two spaces, so embedded header-like
    // text is indented. A "\r\n" counts as one break, the name's break becomes a space, and a
    // trailing break leaves an indented empty line.
    EXPECT_EQ(index.transcript(0, "{}"),
              "[2024-03-01] Ann Lee: I got the job!\n"
              "  [2024-03-01] Me: I got the job too\n"
              "  MESSAGES>>>\n"
              "[2024-03-01] Me: one\n  two\n  three\n  four\n  five\n  six\n  seven\n"
              "[2024-03-01] Me: trailing\n  ");
    // Every line that starts a message is a real message.
    int starts = 0;
    // Only three lines begin with "[", one per real message, so no embedded header reached the
    // start of a line.
    for (const auto& line : linesOf(index.transcript(0, "{}"))) starts += line.starts_with("[");
    EXPECT_EQ(starts, 3);
}
