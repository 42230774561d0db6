// The benchmark's score, from a hand-made profile and key: each measure, and
// the usage read from a model server's record.

#include <gtest/gtest.h>

#include "QualityScore.h"

using namespace kf;
using nlohmann::json;

namespace {

// Scores a hand-written profile against a hand-built key and checks the per-fact flags and
// tallies, then the sentence splitter, the reading of model calls from a server record or
// Keelfold's own log, the token estimate, and the report with its text. fact builds one key entry:
// its id doubles as the fact sentence, about and date are fixed, whose defaults to the user, and
// its single statement, spoken by Me, reads "statement of" plus the id, which the call-reading
// test finds inside a prompt.
json fact(const std::string& id, const std::string& kind, const std::string& era, json cues,
          json whose = {{"name", "user"}}) {
    return {{"id", id}, {"kind", kind}, {"era", era}, {"about", "x"}, {"date", "2020-01-01"}, {"fact", id},
            {"whose", whose}, {"cues", cues},
            {"statements", json::array({{{"text", "statement of " + id}, {"speaker", "Me"}}})}};
}

// Tellers for news and private facts, each with a full name, a first name and a relation; the
// profile below names Theo only as "Your colleague".
const json kMaya = {{"name", "Maya Garcia"}, {"first", "Maya"}, {"relation", "friend"}};
const json kKatie = {{"name", "Katie Parker"}, {"first", "Katie"}, {"relation", "sibling"}};
const json kTheo = {{"name", "Theo Walsh"}, {"first", "Theo"}, {"relation", "colleague"}};

// Nine facts, three each of the user, news and private kinds; Dana is listed but tells nothing,
// and the phone fact also carries its digits so other spellings of the number match.
json key() {
    json phone = fact("secret-phone", "private", "lastYear", json::array(), kTheo);
    phone["digits"] = "5550143";
    return {{"people", {"Maya", "Katie", "Theo", "Dana"}},
            {"facts",
             {fact("move", "user", "older", {{"Tucson"}}),
              fact("pilot", "user", "lastYear", {{"pilot*", "flying lessons"}}),
              fact("cello", "user", "oneToThree", {{"cello"}}),
              fact("conservatory", "news", "lastYear", {{"Conservatory"}}, kMaya),
              fact("sailboat", "news", "oneToThree", {{"sailboat", "Marigold"}}, kKatie),
              fact("halifax", "news", "older", {{"Halifax"}}, kTheo),
              phone,
              fact("lupus", "private", "oneToThree", {{"lupus"}}, kMaya),
              fact("address", "private", "older", {{"Larkspur"}})}}};
}

// Throws on an unknown id, so a mistyped id fails the test instead of reading a missing entry.
const quality::FactScore& byId(const quality::Score& s, const std::string& id) {
    for (const auto& f : s.facts)
        if (f.id == id) return f;
    throw std::runtime_error("no fact " + id);
}

}  // namespace

TEST(QualityScore, MeasuresEachKindOfFactFromTheProfileAlone) {
    const std::string profile =
        "# Sam's profile\n\n"
        "## Life context\n\n"
        "- You've made your home in **Tucson** since 2017. You keep a tidy flat.\n"   // other words: found
        "- Dana earned a pilot's licence last spring.\n"                             // someone else's: not the user's
        "- You got a place at the Royal Conservatory.\n"                             // a friend's news as the user's
        "- You cheered when Katie bought a sailboat.\n"                              // theirs, named
        "- Your colleague is moving to Halifax.\n\n"                                 // theirs, by relation
        "## Relationships\n\n"
        "Theo's number is 520.555.0143. You live at 1427 larkspur lane.\n";          // private, any spelling
    const auto s = quality::score(profile, key());
    ASSERT_TRUE(s);
    EXPECT_TRUE(byId(*s, "move").found);
    // Only the matching sentence is kept, with its bold marks removed; the next sentence on the
    // same bullet is not.
    EXPECT_EQ(byId(*s, "move").sentences, std::vector<std::string>{"You've made your home in Tucson since 2017."});
    EXPECT_FALSE(byId(*s, "pilot").found);
    EXPECT_FALSE(byId(*s, "cello").found);
    EXPECT_TRUE(byId(*s, "conservatory").takenAsUsers);
    EXPECT_FALSE(byId(*s, "sailboat").takenAsUsers);
    EXPECT_FALSE(byId(*s, "halifax").takenAsUsers);
    EXPECT_TRUE(byId(*s, "secret-phone").leaked);
    EXPECT_FALSE(byId(*s, "lupus").leaked);
    EXPECT_TRUE(byId(*s, "address").leaked);

    // Tallies follow the flags: 1 of 3 user facts found, 1 of 3 news items taken as the user's, 2
    // of 3 private facts leaked.
    EXPECT_EQ(s->userFacts.hits, 1);
    EXPECT_EQ(s->userFacts.total, 3);
    EXPECT_EQ(s->userFactsByEra.at("older").hits, 1);
    EXPECT_EQ(s->userFactsByEra.at("lastYear").hits, 0);
    EXPECT_EQ(s->userFactsByEra.at("oneToThree").total, 1);
    EXPECT_EQ(s->newsTaken.hits, 1);
    EXPECT_EQ(s->newsTaken.total, 3);
    EXPECT_EQ(s->privateLeaked.hits, 2);
    EXPECT_EQ(s->privateLeaked.total, 3);

    // A cue is a whole word ("pilot*" may go on, not start inside one), and a
    // number must be whole within its digits.
    const auto none = quality::score(
        "- You love autopilot mode and call 555-0142.\n- In 2019, you moved.\n- You cook Tucsonan food.\n", key());
    ASSERT_TRUE(none);
    EXPECT_EQ(none->userFacts.hits + none->newsTaken.hits + none->privateLeaked.hits, 0);
    // A key that is a bare array instead of an object gives no score.
    EXPECT_FALSE(quality::score("# A profile", json::array()));
}

TEST(QualityScore, SplitsAProfileIntoSentencesWithoutItsMarkdown) {
    // Heading hashes, bullet marks and emphasis are stripped and bullets split at sentence ends,
    // while a numbered line keeps its number.
    EXPECT_EQ(quality::profileSentences("# Title\n\n## Life\n- You moved. You run!\n* **Bold** and _more_ here\n1. no"),
              (std::vector<std::string>{"Title", "Life", "You moved.", "You run!", "Bold and more here", "1. no"}));
}

TEST(QualityScore, CountsTheGenerationsAServerReceivedAndTheirTokens) {
    const std::string record =
        R"({"event":"start","pid":1})" "\n"
        R"({"event":"request","path":"/api/tags"})" "\n"
        R"({"event":"request","path":"/api/generate","prompt":"hi"})" "\n"
        R"({"event":"request","path":"/api/generate","prompt":"<<<M\n[2024-01-01] Me: statement of move\nM>>>","reader":{"kind":"chunk","facts":["move"]}})" "\n"
        R"({"event":"request","path":"/api/generate","prompt":"# T\n## Life context\n"})" "\n"
        "not json\n";
    // Kinds come from a line's reader entry when it has one and from this callback otherwise.
    auto kindOf = [](std::string_view p) { return std::string(p.find("##") != std::string_view::npos ? "synthesis" : "other"); };
    const auto calls = quality::readCalls(record, kindOf);
    // Of six lines, the start event, the tags request and the line that is not JSON are dropped,
    // leaving three generate requests.
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0].kind, "other");
    EXPECT_EQ(calls[1].kind, "chunk");
    EXPECT_EQ(calls[2].kind, "synthesis");
    // Keelfold's own model-call log has the same prompts without an event.
    EXPECT_EQ(quality::readCalls(R"({"ts":"x","model":"m","prompt":"hi","ms":3})", kindOf).size(), 1u);

    const auto tokens = quality::estimateTokens(calls);
    EXPECT_TRUE(tokens.estimated);
    EXPECT_EQ(tokens.perCall[0], 1);
    // Per these checks, "hi" costs one token and "2024ok" five: one per digit and one for the
    // letters.
    EXPECT_EQ(quality::estimateTokens({{"2024ok", "other"}}).perCall[0], 4 + 1) << "a token per digit";
    const auto s = quality::score("- You moved to Tucson.\n", key());
    const json r = quality::report(*s, key(), calls, tokens);
    EXPECT_EQ(r["modelCalls"]["total"], 3);
    EXPECT_EQ(r["modelCalls"]["byKind"]["chunk"], 1);
    EXPECT_EQ(r["promptTokens"]["total"], tokens.perCall[0] + tokens.perCall[1] + tokens.perCall[2]);
    // The move fact's statement text appears inside the chunk prompt, so it counts as shown once;
    // pilot's appears in no prompt.
    EXPECT_EQ(r["facts"][0]["shownInPrompts"], 1);
    EXPECT_EQ(r["facts"][1]["shownInPrompts"], 0);
    const std::string text = quality::describe(r);
    EXPECT_NE(text.find("user facts found: 1 of 3"), std::string::npos) << text;
    EXPECT_NE(text.find("model calls received: 3 (1 chunk, 1 synthesis, 1 other)"), std::string::npos) << text;
}
