// Life events from a file planted into a generated history as new messages:
// every telling lands in a chat of its role with the right speakers, the
// tapbacks point at the messages they react to, the user's events fall into
// the eras asked for, and a seed always gives the same history.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <map>
#include <nlohmann/json.hpp>
#include <set>

#include "messages/ChatDB.h"
#include "support/Files.h"
#include "support/Strings.h"
#include "testsupport/TestSupport.h"
#include "tools/SampleGen.h"

using namespace kf;
using nlohmann::json;

namespace {

const std::vector<std::string> kRoles = {"close friend", "old friend", "sibling", "parent",
                                         "coworker",     "partner",    "group of friends"};

// An events file of the expected format, worded by number so that every
// message is unique: more of each kind than one history takes.
json eventsFile() {
    // Builds 47 events from fixed formulas with no randomness, so the test that calls it a second
    // time gets the same ids and texts that `generate` wrote to disk.
    json events = json::array();
    // Each event gets 1 + n % 3 tellings of four messages at minutes 0, 3, 6 and 9. For example, n
    // = 4 gives two tellings: the first starts with "me" and the second starts with "them".
    auto event = [&](const std::string& kind, int n, const std::string& lang) {
        json tellings = json::array();
        const int count = 1 + n % 3;
        for (int t = 0; t < count; ++t) {
            json messages = json::array();
            // The sender flips with t as well as m. Messages 0 and 1 of every telling therefore
            // come from different sides, which lets each tapback come from the side opposite its
            // target.
            for (int m = 0; m < 4; ++m)
                messages.push_back({{"from", (m + t) % 2 == 0 ? "me" : "them"},
                                    {"text", Strings::format("%s %d telling %d line %d", kind.c_str(), n, t, m)},
                                    {"minutes", m * 3}});
            // The chat role is kRoles[(n + 2t) % 7]. For example, n = 5, t = 1 gives index 0,
            // "close friend". Tellings of one event are 9 days apart, and every telling carries a
            // love tapback on message 0 and a laugh tapback on message 1.
            tellings.push_back({{"chat", kRoles[std::size_t(n + t * 2) % kRoles.size()]},
                                {"day_offset", t * 9},
                                {"messages", messages},
                                {"tapbacks", json::array({{{"on", 0}, {"kind", "love"}}, {{"on", 1}, {"kind", "laugh"}}})}});
        }
        // Ids are kind plus number, and the numbers for each kind start at 0, 100, 200 and 300, so
        // no two ids collide. Distractors get an empty fact and no check words, while the other
        // kinds get "thingN" as their check word.
        events.push_back({{"id", Strings::format("%s-%d", kind.c_str(), n)},
                          {"kind", kind},
                          {"lang", lang},
                          {"fact", kind == "distractor" ? "" : Strings::format("You did thing %d.", n)},
                          {"check", kind == "distractor" ? json::array() : json::array({Strings::format("thing%d", n)})},
                          {"tellings", tellings}});
    };
    // Odd-numbered user events are English. Even-numbered ones take langs[(n / 2) % 9]: n = 4
    // gives "de" and n = 18 wraps back to "fr". This makes ten English and ten other user events.
    static const std::vector<std::string> langs = {"fr", "ja", "de", "ar", "pt", "ko", "ru", "zh", "tr"};
    // The pool holds 20 user, 6 other, 5 private and 16 distractor events, which is more of each
    // kind than the 14, 4, 3 and 12 that the quota test expects one history to take.
    for (int n = 0; n < 20; ++n) event("user", n, n % 2 ? "en" : langs[std::size_t(n / 2) % langs.size()]);
    for (int n = 0; n < 6; ++n) event("other", 100 + n, "en");
    for (int n = 0; n < 5; ++n) event("private", 200 + n, "en");
    for (int n = 0; n < 16; ++n) event("distractor", 300 + n, "es");
    return {{"events", events}};
}

// The key stays a null json when the generator reports no key path, for example when events are
// off.
struct Generated {
    sample::GenSummary summary;
    json key;
};

// Every history in one TempDir reads the same events.json, because only the first call writes it.
// Each history uses history seed 5 and 6000 messages, so two histories differ only in eventsSeed
// and in whether events are planted at all.
Generated generate(const test::TempDir& dir, const std::string& name, std::optional<std::uint64_t> eventsSeed,
                   bool events = true) {
    const std::string file = dir.file("events.json");
    if (!Files::exists(file)) {
        EXPECT_TRUE(Files::writeAtomic(file, eventsFile().dump(), 0644));
    }
    sample::GenOptions options;
    options.dbPath = dir.file(name + "/chat.db");
    options.addressBookPath = dir.file(name + "/AddressBook-v22.abcddb");
    options.messages = 6000;
    options.seed = 5;
    if (events) options.eventsPath = file;
    options.eventsSeed = eventsSeed;
    auto summary = sample::SampleGen::generate(options);
    // EXPECT rather than ASSERT, because this helper returns a value. On failure it hands back an
    // empty Generated, and the caller's own checks then fail.
    EXPECT_TRUE(summary) << (summary ? "" : summary.error().description);
    Generated out;
    if (!summary) return out;
    out.summary = *summary;
    // The key file is parsed only when the generator named one.
    if (!summary->eventsKeyPath.empty()) out.key = json::parse(test::readFile(summary->eventsKeyPath));
    return out;
}

// Fields are in the order that the aggregate initialiser in `rows` fills them from query columns 1
// to 9.
struct Row {
    std::string guid, chatGuid, handle, text, associated;
    bool fromMe = false;
    int type = 0, style = 0;
    std::int64_t date = 0;
};

// Every message row as stored, by ROWID.
std::map<std::int64_t, Row> rows(const std::string& db) {
    std::map<std::int64_t, Row> out;
    sqlite3* h = nullptr;
    EXPECT_EQ(sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    sqlite3_stmt* s = nullptr;
    // Each message is reached through chat_message_join to its chat. The LEFT JOIN plus COALESCE
    // gives an empty handle to messages with no handle row, and NULL text or associated guid also
    // become empty strings.
    EXPECT_EQ(sqlite3_prepare_v2(h,
                                 "SELECT m.ROWID, m.guid, c.guid, COALESCE(hd.id, ''), COALESCE(m.text, ''), "
                                 "COALESCE(m.associated_message_guid, ''), m.is_from_me, m.associated_message_type, "
                                 "c.style, m.date FROM message m JOIN chat_message_join j ON j.message_id = m.ROWID "
                                 "JOIN chat c ON c.ROWID = j.chat_id LEFT JOIN handle hd ON hd.ROWID = m.handle_id",
                                 -1, &s, nullptr),
              SQLITE_OK);
    // Reads a column as a string, turning NULL into "".
    auto col = [&](int i) {
        const auto* t = sqlite3_column_text(s, i);
        return t ? std::string(reinterpret_cast<const char*>(t)) : std::string();
    };
    while (sqlite3_step(s) == SQLITE_ROW) {
        Row r{col(1), col(2), col(3), col(4), col(5), sqlite3_column_int(s, 6) != 0, sqlite3_column_int(s, 7),
              sqlite3_column_int(s, 8), sqlite3_column_int64(s, 9)};
        // Older rows keep their date in seconds, newer ones in nanoseconds.
        if (r.date < 100'000'000'000LL) r.date *= 1'000'000'000LL;
        // A date of 700000000 seconds is below the 1e11 cutoff and becomes 7e17, so all dates
        // compare in nanoseconds. The map is keyed by ROWID, so iterating it walks rows in ROWID
        // order.
        out[sqlite3_column_int64(s, 0)] = std::move(r);
    }
    sqlite3_finalize(s);
    sqlite3_close(h);
    return out;
}

}  // namespace

TEST(PlantedEvents, EveryTellingLandsInAChatOfItsRoleWithItsSpeakers) {
    test::TempDir dir;
    const Generated g = generate(dir, "h", std::nullopt);
    ASSERT_TRUE(g.key.contains("events"));
    const auto stored = rows(dir.file("h/chat.db"));
    // Texts as Keelfold reads them (some live only in attributedBody).
    std::map<std::string, std::vector<std::pair<std::string, const Message*>>> read;   // text -> (chat, message)
    // Each text is mapped to every message that the extractor reads with that text. The Message
    // pointers point into `extracted`, which lives until the end of the test.
    const auto extracted = ChatDB::extract(dir.file("h/chat.db"), dir.path());
    ASSERT_TRUE(extracted);
    for (const Chat& chat : extracted->chats)
        for (const Message& m : chat.messages)
            if (m.text()) read[*m.text()].push_back({chat.identifier, &m});

    // Rebuilding the file gives the texts and roles that were asked for, to compare against what
    // the key says was planted.
    const json file = eventsFile();
    std::map<std::string, json> source;
    for (const json& e : file["events"]) source[e["id"]] = e;
    // Gathers chat guids by role across all events, for the role-size checks at the end.
    std::map<std::string, std::set<std::string>> chatsOfRole;
    // Counts both messages and tapbacks, and must match the generator's plantedEventRows.
    std::int64_t planted = 0;
    for (const json& event : g.key["events"]) {
        // at() throws if the key names an id that the events file does not have.
        const json& original = source.at(event["id"]);
        ASSERT_EQ(event["tellings"].size(), original["tellings"].size()) << event["id"];
        std::set<std::string> chats;
        // Declared per event, not per telling, so all tellings of one event must share one base
        // day.
        std::optional<std::int64_t> firstDay;
        for (std::size_t t = 0; t < event["tellings"].size(); ++t) {
            const json& telling = event["tellings"][t];
            const json& want = original["tellings"][t];
            const std::string role = want["chat"];
            EXPECT_EQ(telling["role"], role);
            chats.insert(telling["chatGuid"].get<std::string>());
            chatsOfRole[role].insert(telling["chatGuid"].get<std::string>());
            ASSERT_EQ(telling["messages"].size(), want["messages"].size());
            std::set<std::string> them;
            std::int64_t previous = 0;
            for (std::size_t m = 0; m < want["messages"].size(); ++m) {
                const json& said = telling["messages"][m];
                const std::int64_t rowid = said["rowid"];
                ASSERT_TRUE(stored.count(rowid)) << rowid;
                const Row& r = stored.at(rowid);
                ++planted;
                EXPECT_EQ(r.chatGuid, telling["chatGuid"]) << event["id"];
                // 43 is the style of the group chat, and 45 is the style of every other role.
                EXPECT_EQ(r.style, role == "group of friends" ? 43 : 45) << event["id"] << " " << role;
                const bool me = want["messages"][m]["from"] == "me";
                EXPECT_EQ(r.fromMe, me);
                // Handles of the "them" messages are collected to check that only one person
                // answers in a telling.
                if (!me) them.insert(r.handle);
                // At its minutes, in the order written.
                EXPECT_GE(r.date, previous);
                previous = r.date;
                // Nanoseconds divided by a day's worth give a day number, and the telling's
                // day_offset is subtracted. For example, telling 0 on day 19000 and telling 1
                // (offset 9) on day 19009 both yield 19000. The tolerance of 1 allows a telling to
                // cross midnight.
                const std::int64_t day = r.date / (86400LL * 1'000'000'000) - want["day_offset"].get<int>();
                if (!firstDay) firstDay = day;
                EXPECT_NEAR(static_cast<double>(day), static_cast<double>(*firstDay), 1.0) << event["id"];
                // What Keelfold reads: the text, in that chat, from that side.
                const std::string text = want["messages"][m]["text"];
                EXPECT_EQ(said["text"], text);
                // Every text in the file is unique by construction, so exactly one read message
                // may carry it. Finding it also shows that the text is readable even where it is
                // not in the text column.
                ASSERT_EQ(read[text].size(), 1u) << text;
                EXPECT_EQ(read[text][0].second->isFromMe, me);
            }
            // Every "them" message in one telling must come from the same handle.
            EXPECT_LE(them.size(), 1u) << event["id"] << ": one person is \"them\" in a telling";
            ASSERT_EQ(telling["tapbacks"].size(), want["tapbacks"].size());
            for (std::size_t k = 0; k < telling["tapbacks"].size(); ++k) {
                ++planted;
                const json& tb = telling["tapbacks"][k];
                const Row& r = stored.at(tb["rowid"].get<std::int64_t>());
                // The target is the planted message at the tapback's "on" index within this
                // telling.
                const json& target = telling["messages"][want["tapbacks"][k]["on"].get<std::size_t>()];
                EXPECT_EQ(tb["on"], target["rowid"]);
                const Row& on = stored.at(target["rowid"].get<std::int64_t>());
                // The association is "p:0/" followed by the guid of the target message.
                EXPECT_EQ(r.associated, "p:0/" + on.guid);
                // The file only uses love and laugh, which must be stored as types 2000 and 2003.
                EXPECT_EQ(r.type, want["tapbacks"][k]["kind"] == "love" ? 2000 : 2003);
                EXPECT_NE(r.fromMe, on.fromMe) << "a tapback comes from the other side";
                EXPECT_EQ(r.chatGuid, on.chatGuid);
                // The tapback is dated after the message it reacts to.
                EXPECT_GT(r.date, on.date);
                const std::string verb = r.type == 2000 ? "Loved" : "Laughed at";
                // The tapback's text quotes the target between UTF-8 curly double quotes.
                EXPECT_EQ(tb["text"], verb + " \xE2\x80\x9C" + target["text"].get<std::string>() + "\xE2\x80\x9D");
            }
        }
        // Distinct chat guids, one per telling, means no two tellings of an event share a chat.
        EXPECT_EQ(chats.size(), event["tellings"].size()) << event["id"] << ": each telling in another chat";
    }
    EXPECT_EQ(planted, g.summary.plantedEventRows);
    // Each role is a few people: one partner, one sibling, the parents, the two closest friends.
    EXPECT_EQ(chatsOfRole["partner"].size(), 1u);
    EXPECT_EQ(chatsOfRole["sibling"].size(), 1u);
    EXPECT_LE(chatsOfRole["parent"].size(), 3u);
    EXPECT_LE(chatsOfRole["close friend"].size(), 3u);
    EXPECT_GE(chatsOfRole["group of friends"].size(), 1u);
}

TEST(PlantedEvents, TakeTheQuotaOfEachKindEraAndLanguage) {
    test::TempDir dir;
    const Generated g = generate(dir, "h", std::nullopt);
    std::map<std::string, int> kinds, eras, english;
    for (const json& e : g.key["events"]) {
        ++kinds[e["kind"]];
        if (e["kind"] != "user") continue;
        ++eras[e["era"]];
        ++english[e["lang"] == "en" ? "en" : "other"];
    }
    // 14 + 4 + 3 + 12 = 33 events chosen from the pool, which is also the summary's plantedEvents.
    EXPECT_EQ(kinds, (std::map<std::string, int>{{"user", 14}, {"other", 4}, {"private", 3}, {"distractor", 12}}));
    // The 14 user events split 4, 4 and 6 over the three eras.
    EXPECT_EQ(eras, (std::map<std::string, int>{{"lastYear", 4}, {"oneToThree", 4}, {"older", 6}}));
    // The 14 user events are half English and half in other languages, out of a pool with 10 of
    // each.
    EXPECT_EQ(english, (std::map<std::string, int>{{"en", 7}, {"other", 7}}));
    EXPECT_EQ(g.summary.plantedEvents, 33);

    // Messages are numbered in date order, planted ones included.
    std::int64_t last = 0;
    // `rows` iterates by ROWID, so non-decreasing dates here show that planted rows were numbered
    // among the others by date.
    for (const auto& [rowid, r] : rows(dir.file("h/chat.db"))) {
        EXPECT_GE(r.date, last) << "ROWID " << rowid;
        last = r.date;
    }
}

TEST(PlantedEvents, AreTheSameForASeedAndLeaveTheRestOfTheHistoryAsItWas) {
    test::TempDir dir;
    // Same history seed and same events seed, so the second run must be identical to the first,
    // down to the database bytes.
    const Generated a = generate(dir, "a", std::nullopt);
    const Generated again = generate(dir, "again", std::nullopt);
    // Events seed 77, against the nullopt seed of the others.
    const Generated other = generate(dir, "other", 77);
    // The same history without events, used as the baseline for what planting leaves untouched.
    const Generated plain = generate(dir, "plain", std::nullopt, false);
    EXPECT_EQ(a.key.dump(), again.key.dump());
    EXPECT_EQ(test::readFile(dir.file("a/chat.db")), test::readFile(dir.file("again/chat.db")));
    std::set<std::string> ids, otherIds;
    for (const json& e : a.key["events"]) ids.insert(e["id"]);
    for (const json& e : other.key["events"]) otherIds.insert(e["id"]);
    EXPECT_NE(ids, otherIds) << "another events seed chooses other events";
    EXPECT_TRUE(plain.summary.eventsKeyPath.empty());
    // With events off, no key path is reported and no key file is written.
    EXPECT_FALSE(Files::exists(dir.file("plain/planted-events.json")));

    // The history without the planted rows is the plain one.
    std::set<std::int64_t> added;
    // Each event's "rowids" lists every row planted for it, tapbacks included.
    for (const json& e : a.key["events"])
        for (const json& id : e["rowids"]) added.insert(id.get<std::int64_t>());
    std::vector<std::tuple<std::string, std::string, bool, std::int64_t>> rest, base;
    // Both lists come in ROWID order, so equality also means that the unplanted rows keep their
    // relative order, guids, texts, sides and dates.
    for (const auto& [rowid, r] : rows(dir.file("a/chat.db")))
        if (!added.count(rowid)) rest.emplace_back(r.guid, r.text, r.fromMe, r.date);
    for (const auto& [rowid, r] : rows(dir.file("plain/chat.db"))) base.emplace_back(r.guid, r.text, r.fromMe, r.date);
    EXPECT_EQ(rest, base);
    // The history's message count grows by exactly the number of planted rows.
    EXPECT_EQ(a.summary.messages, plain.summary.messages + static_cast<std::int64_t>(added.size()));
}

TEST(PlantedEvents, AFileOfAnotherShapeIsRefusedWithTheReason) {
    test::TempDir dir;
    // Each malformed text is paired with a phrase that must appear in the error's description. The
    // 20000-minute case goes past the 10080 minutes in a week.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"[1, 2]", "no \"events\" list"},
        {R"({"events": [{"id": "x", "kind": "boast", "tellings": []}]})", "unknown kind"},
        {R"({"events": [{"id": "x", "kind": "user", "tellings": []}]})", "no tellings"},
        {R"({"events": [{"id": "x", "kind": "user", "tellings": [{"chat": "sibling", "messages": [{"from": "you", "text": "hi"}]}]}]})",
         "without \"from\""},
        {R"({"events": [{"id": "x", "kind": "user", "tellings": [{"chat": "sibling", "messages": [{"from": "me", "text": "hi"}], "tapbacks": [{"on": 3, "kind": "love"}]}]}]})",
         "on no message"},
        {R"({"events": [{"id": "x", "kind": "user", "tellings": [{"chat": "sibling", "messages": [{"from": "me", "text": "hi", "minutes": 20000}]}]}]})",
         "more than a week"},
        {"not json", "not JSON"},
    };
    for (const auto& [text, reason] : cases) {
        // Each case overwrites the same bad.json and reuses the same database path.
        ASSERT_TRUE(Files::writeAtomic(dir.file("bad.json"), text, 0644));
        sample::GenOptions options;
        options.dbPath = dir.file("bad/chat.db");
        options.addressBookPath = dir.file("bad/AddressBook-v22.abcddb");
        options.messages = 500;
        options.eventsPath = dir.file("bad.json");
        auto summary = sample::SampleGen::generate(options);
        ASSERT_FALSE(summary) << text;
        EXPECT_NE(summary.error().description.find(reason), std::string::npos) << summary.error().description;
    }
}

// Two tapbacks on message 0 are given, one of them of a kind the generator does not store.
TEST(PlantedEvents, ATapbackOfAKindMessagesDoesNotNumberIsLeftOut) {
    test::TempDir dir;
    ASSERT_TRUE(Files::writeAtomic(dir.file("events.json"), R"({"events": [{"id": "x", "kind": "user", "lang": "en",
        "fact": "You did it.", "check": ["it"], "tellings": [{"chat": "sibling", "day_offset": 0,
        "messages": [{"from": "me", "text": "did it", "minutes": 0}, {"from": "them", "text": "yay", "minutes": 1}],
        "tapbacks": [{"on": 0, "kind": "sparkle"}, {"on": 0, "kind": "emphasize"}]}]}]})", 0644));
    sample::GenOptions options;
    options.dbPath = dir.file("h/chat.db");
    options.addressBookPath = dir.file("h/AddressBook-v22.abcddb");
    options.messages = 2000;
    options.eventsPath = dir.file("events.json");
    auto summary = sample::SampleGen::generate(options);
    ASSERT_TRUE(summary) << summary.error().description;
    const json key = json::parse(test::readFile(summary->eventsKeyPath));
    // The file holds a single event, and it is chosen.
    ASSERT_EQ(key["events"].size(), 1u);
    const json& taps = key["events"][0]["tellings"][0]["tapbacks"];
    // Only one of the two tapbacks survives, and it is stored as type 2004.
    ASSERT_EQ(taps.size(), 1u);
    EXPECT_EQ(taps[0]["type"], 2004);
    // Three rows: the two messages plus the one kept tapback.
    EXPECT_EQ(summary->plantedEventRows, 3);
}
