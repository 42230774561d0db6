// Planted facts in a generated history: the key says exactly what the
// database holds, and planting changes nothing else.

#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <set>

#include "messages/ChatDB.h"
#include "support/Files.h"
#include "testsupport/MessagesFixture.h"
#include "testsupport/TestSupport.h"
#include "tools/PlantedFacts.h"
#include "tools/SampleGen.h"

using namespace kf;
using nlohmann::json;
using kf::test::textOf;

namespace {

// Generates a 6000-message sample history with a fixed seed, with and without planted facts, reads
// it back through ChatDB::extract, and checks the JSON key against what extraction returns. The
// first test indexes extracted texts by text, direction and UTC day, and requires each keyed
// statement to appear there exactly once, under per-kind speaker and chat rules. The second test
// compares both histories message by message, letting only keyed texts differ, then regenerates to
// test that the key is reproduced and removed. A failed generate is reported as a non-fatal
// failure and returns an empty summary.
sample::GenSummary generate(const test::TempDir& dir, const std::string& name, bool plant) {
    sample::GenOptions options;
    options.dbPath = dir.file(name + "/chat.db");
    options.addressBookPath = dir.file(name + "/AddressBook-v22.abcddb");
    options.messages = 6000;
    options.seed = 5;
    options.plant = plant;
    auto summary = sample::SampleGen::generate(options);
    EXPECT_TRUE(summary) << (summary ? "" : summary.error().description);
    return summary ? *summary : sample::GenSummary{};
}

// A failed extraction is reported as a non-fatal failure and yields an empty result, so callers
// loop over no chats instead of dereferencing an error.
ExtractionResult extract(const test::TempDir& dir, const std::string& name) {
    auto result = ChatDB::extract(dir.file(name + "/chat.db"), dir.path());
    EXPECT_TRUE(result) << (result ? "" : result.error().description);
    return result ? std::move(*result) : ExtractionResult{};
}

// Drops the fractional seconds and formats the day in UTC, so 86400.5 gives "1970-01-02"; the
// key's statement dates are matched against these strings.
std::string isoDay(double unixSeconds) {
    const std::time_t t = static_cast<std::time_t>(unixSeconds);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[16];
    std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
    return buf;
}

}  // namespace

TEST(PlantedHistory, KeyDescribesTheMessagesThatStateEachFact) {
    test::TempDir dir;
    const sample::GenSummary summary = generate(dir, "planted", true);
    ASSERT_EQ(summary.keyPath, dir.file("planted/planted-facts.json"));
    const json key = json::parse(test::readFile(summary.keyPath));
    ASSERT_EQ(key["facts"].size(), sample::plantedFacts().size()) << "every fact finds messages to say it";
    EXPECT_EQ(summary.plantedFacts, static_cast<std::int64_t>(key["facts"].size()));

    // Where each text sits in what Keelfold reads: (text, from me, day) -> how often.
    std::map<std::tuple<std::string, bool, std::string>, int> said;
    // Messages without text are skipped; a text said twice the same way on the same day counts 2,
    // which the exactly-once check below rejects.
    for (const Chat& chat : extract(dir, "planted").chats)
        for (const Message& m : chat.messages)
            if (m.text()) ++said[{*m.text(), m.isFromMe, isoDay(m.date)}];
    std::map<std::pair<std::string, bool>, int> anyDay;
    for (const auto& [where, n] : said) anyDay[{std::get<0>(where), std::get<1>(where)}] += n;
    // operator[] inserts a missing triple as 0, so an absent statement fails the check for 1
    // instead of throwing.
    auto times = [&](const json& text, bool byMe, const json& date) {
        return said[{text.get<std::string>(), byMe, date.get<std::string>()}];
    };

    std::map<std::string, int> byEra;
    std::int64_t statements = 0;
    for (const json& fact : key["facts"]) {
        const std::string kind = fact["kind"];
        // User facts must be spoken by Me and news by someone else; other kinds carry no speaker
        // rule here.
        const bool user = kind == "user";
        if (user) ++byEra[fact["era"].get<std::string>()];
        std::set<std::string> chats;
        for (const json& s : fact["statements"]) {
            ++statements;
            const bool byMe = s["speaker"] == "Me";
            EXPECT_EQ(times(s["text"], byMe, s["date"]), 1) << fact["id"] << ": " << s["text"];
            if (user) {
                EXPECT_TRUE(byMe) << fact["id"];
            }
            if (kind == "news") {
                EXPECT_FALSE(byMe) << fact["id"];
            }
            // The reply is looked up in the opposite direction: a statement by Me is answered by
            // the other side, and the reverse.
            if (s.contains("reply")) {
                // The answer comes within hours, maybe the next day.
                EXPECT_GT((anyDay[{s["reply"]["text"].get<std::string>(), !byMe}]), 0) << fact["id"];
            }
            chats.insert(s["chatGuid"].get<std::string>());
        }
        // A set of chat guids shrinks below the statement count when two statements of one fact
        // share a chat.
        EXPECT_EQ(chats.size(), fact["statements"].size()) << fact["id"] << ": each statement in another chat";
        if (user) {
            EXPECT_EQ(fact["statements"].size(), 2u) << fact["id"];
        } else if (fact["whose"]["name"] != "user") {
            // Told by someone else: the key's sentence names them.
            const std::string sentence = fact["fact"], teller = fact["whose"]["name"];
            EXPECT_NE(sentence.find(teller), std::string::npos) << sentence;
        }
    }
    // Across all facts the statements must total the generator's count, and the user facts must
    // split 4, 4 and 6 over the three eras.
    EXPECT_EQ(statements, summary.plantedStatements);
    EXPECT_EQ(byEra["lastYear"], 4);
    EXPECT_EQ(byEra["oneToThree"], 4);
    EXPECT_EQ(byEra["older"], 6);
}

TEST(PlantedHistory, ChangesOnlyTheTextsOfItsStatementsAndTheirReplies) {
    test::TempDir dir;
    const sample::GenSummary planted = generate(dir, "planted", true);
    const sample::GenSummary plain = generate(dir, "plain", false);
    EXPECT_EQ(planted.messages, plain.messages);
    EXPECT_TRUE(plain.keyPath.empty());
    EXPECT_FALSE(Files::exists(dir.file("plain/planted-facts.json")));

    // Statement and reply texts from the key are the only texts allowed to differ between the two
    // histories.
    std::set<std::string> plantedTexts;
    const json key = json::parse(test::readFile(planted.keyPath));
    for (const json& fact : key["facts"])
        for (const json& s : fact["statements"]) {
            plantedTexts.insert(s["text"].get<std::string>());
            if (s.contains("reply")) plantedTexts.insert(s["reply"]["text"].get<std::string>());
        }

    // Chats and messages are paired by position, so both extractions must order them alike; the
    // identifier and size asserts stop at the first misalignment.
    const ExtractionResult a = extract(dir, "planted"), b = extract(dir, "plain");
    ASSERT_EQ(a.chats.size(), b.chats.size());
    int changed = 0;
    for (std::size_t c = 0; c < a.chats.size(); ++c) {
        ASSERT_EQ(a.chats[c].identifier, b.chats[c].identifier);
        ASSERT_EQ(a.chats[c].messages.size(), b.chats[c].messages.size());
        for (std::size_t m = 0; m < a.chats[c].messages.size(); ++m) {
            const Message &x = a.chats[c].messages[m], &y = b.chats[c].messages[m];
            EXPECT_EQ(x.date, y.date);
            EXPECT_EQ(x.isFromMe, y.isFromMe);
            if (textOf(x) == textOf(y)) continue;
            ++changed;
            EXPECT_TRUE(x.text() && plantedTexts.count(*x.text())) << "an unplanted change: " << textOf(x).value_or("(none)");
        }
    }
    // The count of changed messages must reach at least the number of planted statements; changed
    // replies may add to it.
    EXPECT_GE(changed, static_cast<int>(planted.plantedStatements));

    // The same options give the same key, byte for byte; a run without
    // planting removes a key left beside its database.
    const std::string first = test::readFile(planted.keyPath);
    // Regenerating into the same folder overwrites it, and the key must come out identical to the
    // one read before.
    generate(dir, "planted", true);
    EXPECT_EQ(test::readFile(planted.keyPath), first);
    generate(dir, "planted", false);
    EXPECT_FALSE(Files::exists(planted.keyPath));
}
