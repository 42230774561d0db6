#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "Fixtures.h"
#include "corpus/CorpusIndex.h"
#include "corpus/Disclosures.h"

using namespace kf;
using namespace kf::test;
using nlohmann::json;

namespace {

// A tapback of the other side on the message at `target`.
Message tapbackOn(double date, std::int32_t target, std::string_view kind) {
    Message m = received(date, "Loved \u201C\u2026\u201D");
    m.setTapback(kind);
    m.reactsTo = target;
    return m;
}

// The scan's entry for chat `chat`, message `index`; null when it is not listed.
json entry(const json& list, int chat, int index) {
    for (const json& e : list)
        if (e["chat"] == chat && e["index"] == index) return e;
    return nullptr;
}

bool has(const json& words, const std::string& w) {
    return std::find(words.begin(), words.end(), w) != words.end();
}

TEST(Disclosures, WordsOfAnyScript) {
    EXPECT_EQ(Disclosures::words("I moved to HALIFAX, eh? Nova-Scotia!"),
              (std::vector<std::string>{"halifax", "moved", "nova", "scotia"}));
    EXPECT_EQ(Disclosures::words("Premier jour \u00C0 la boulangerie"),
              (std::vector<std::string>{"boulangerie", "jour", "premier"}));
    // Scripts without spaces are split by dictionary; two characters make a word.
    const auto zh = Disclosures::words("\u6211\u4ECA\u5929\u642C\u5230\u4E0A\u6D77\u4E86");
    EXPECT_TRUE(has(json(zh), "\u4E0A\u6D77")) << json(zh).dump();
    // Hangul writes a syllable a character: two make a word.
    EXPECT_EQ(Disclosures::words("\uC6B4\uC804\uBA74\uD5C8 \uB530\uC50C\uC5B4"),
              (std::vector<std::string>{"\uB530\uC50C\uC5B4", "\uC6B4\uC804\uBA74\uD5C8"}));
    const auto ja = Disclosures::words("\u5927\u962A\u652F\u793E\u306B\u8EE2\u52E4\u304C\u6C7A\u307E\u3063\u305F");
    EXPECT_FALSE(ja.empty());
}

// One chat with every signal on its own message, a second chat for news told twice.
struct Scan : ::testing::Test {
    std::vector<Chat> chats;
    json list;
    void SetUp() override {
        const double start = kMar1 - 400 * kDay;
        std::vector<Message> a;
        for (int i = 0; i < 40; ++i) a.push_back(i % 2 ? received(start + i * kDay, "ok see you then")
                                                       : sent(start + i * kDay, "sounds good to me"));
        const double t = kMar1;
        a.push_back(sent(t, "guess who is moving to halifax"));                // 40: told in two chats
        a.push_back(sent(t + kDay, "we did it"));                              // 41: loved and emphasized
        a.push_back(tapbackOn(t + kDay + 60, 41, "loved"));
        a.push_back(tapbackOn(t + kDay + 90, 41, "emphasized"));
        a.push_back(sent(t + 2 * kDay, "the audition went well"));             // 44: a lively burst of answers
        a.push_back(received(t + 2 * kDay + 60, "NO WAY!!"));
        a.push_back(received(t + 2 * kDay + 90, "noooooo \U0001F389\U0001F389"));
        a.push_back(received(t + 2 * kDay + 120, "tell me more"));
        a.push_back(sent(t + 3 * kDay, "cello lessons start monday"));         // 48: a new word that stays
        a.push_back(sent(t + 20 * kDay, "cello again tonight"));
        a.push_back(sent(t + 40 * kDay, "my cello teacher is patient"));
        chats.push_back(oneToOne("+15551234567", a));
        chats.push_back(oneToOne("+15559876543", {
            sent(start, "hello there friend"),
            sent(t + 5 * kDay, "halifax here we come"),
            received(t + 5 * kDay + 60, "wow"),
        }));
        list = json::parse(CorpusIndex{chats, {}, {}}.disclosuresJSON(R"({"limit": 100})"));
        ASSERT_TRUE(list.is_array());
    }
};

TEST_F(Scan, EachSignalIsMeasuredOnItsMessage) {
    const json loved = entry(list, 0, 41);
    ASSERT_FALSE(loved.is_null()) << list.dump();
    EXPECT_EQ(loved["love"], 1);
    EXPECT_EQ(loved["emphasize"], 1);
    EXPECT_EQ(loved["day"], "2024-03-02");

    const json burst = entry(list, 0, 44);
    ASSERT_FALSE(burst.is_null());
    EXPECT_EQ(burst["answers"], 3);
    EXPECT_GT(burst["excitement"].get<double>(), 2.0);
    EXPECT_EQ(burst["firstReplyMinutes"], 1.0);

    const json told = entry(list, 0, 40);
    ASSERT_FALSE(told.is_null());
    EXPECT_TRUE(has(told["retold"], "halifax")) << told.dump();
    const json toldAgain = entry(list, 1, 1);
    ASSERT_FALSE(toldAgain.is_null());
    EXPECT_TRUE(has(toldAgain["retold"], "halifax"));

    const json fresh = entry(list, 0, 48);
    ASSERT_FALSE(fresh.is_null());
    EXPECT_TRUE(has(fresh["newWords"], "cello")) << fresh.dump();
    // Only its first use is new; ordinary talk stands out in nothing.
    const json later = entry(list, 0, 49);
    EXPECT_TRUE(later.is_null() || !has(later["newWords"], "cello"));
    EXPECT_TRUE(entry(list, 0, 2).is_null());
    // Only the user's messages are listed.
    for (const json& e : list) EXPECT_TRUE(chats[e["chat"].get<std::size_t>()].messages[e["index"].get<std::size_t>()].isFromMe);
}

TEST_F(Scan, WeightsAndLimitChooseWhatIsReturned) {
    const json onlyLove = json::parse(CorpusIndex{chats, {}, {}}.disclosuresJSON(
        R"({"limit": 1, "weights": {"love": 10, "emphasize": 0, "answers": 0, "excitement": 0, "quickReply": 0,
            "retold": 0, "newWords": 0, "length": 0, "exclaim": 0}})"));
    ASSERT_EQ(onlyLove.size(), 1u);
    EXPECT_EQ(onlyLove[0]["index"], 41);
    EXPECT_EQ(onlyLove[0]["score"], 10);
    // Bad options give the defaults.
    const CorpusIndex index{chats, {}, {}};
    for (const char* bad : {"not json", "[]", R"({"limit": "many"})"})
        EXPECT_EQ(json::parse(index.disclosuresJSON(bad)), list) << bad;
    const CorpusIndex empty{{}, {}, {}};
    EXPECT_EQ(empty.disclosuresJSON("{}"), "[]");
}

}  // namespace
