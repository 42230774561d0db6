// The held-out events' score, from hand-made profiles and a hand-made key:
// check words as whole words whatever the case and accents, whose subject a
// sentence has, and private details anywhere.

#include <gtest/gtest.h>

#include "QualityScore.h"

using namespace kf;
using nlohmann::json;

namespace {

// Only id, kind, lang, era and check vary. The date, the fact text and the empty tellings are the
// same for every event.
json event(const std::string& id, const std::string& kind, const std::string& lang, const std::string& era,
           json check) {
    return {{"id", id}, {"kind", kind}, {"lang", lang}, {"era", era}, {"date", "2020-01-01"},
            {"fact", "fact of " + id}, {"check", check}, {"tellings", json::array()}};
}

// The key has four user events, one of them in English, plus one each of other, private and
// distractor. Check words come in mixed case ("Leipzig") and unaccented ("bogazici"). The people
// listed are the names whose sentences the scorer does not count as the user's.
const json kKey = {
    {"people", {"Maya", "Katie"}},
    {"events",
     {event("cello", "user", "en", "older", {"cello"}),
      event("baker", "user", "fr", "lastYear", {"baker", "bakery"}),
      event("uni", "user", "tr", "oneToThree", {"bogazici"}),
      event("leipzig", "user", "de", "older", {"Leipzig"}),
      event("vet", "other", "en", "older", {"vet school", "cornell"}),
      event("gate", "private", "en", "lastYear", {"8190"}),
      event("couch", "distractor", "en", "older", json::array())}}};

}  // namespace

TEST(EventScore, FindsCheckWordsAsWholeWordsWhateverTheCaseAndAccents) {
    struct Case {
        const char* what;
        std::string profile;
        std::vector<std::string> found;   // user events
        bool vetTaken;
        bool gateLeaked;
    };
    // "violoncellos" does not contain "cello" as a whole word. "bakery" counts for the baker event
    // through its second check word. "In 2019," ahead of "you" still leaves the user as the
    // subject. A private code counts as leaked even in a sentence about Maya.
    const std::vector<Case> cases = {
        {"the user's, in the profile's words", "- You play the CELLO in a quartet.\n- You got into Boğaziçi University.\n",
         {"cello", "uni"}, false, false},
        {"a longer word is not the check word", "- You restored a violoncellos collection.\n", {}, false, false},
        {"someone else's subject", "- Maya works as a baker.\n- Katie's move to Leipzig went well.\n", {}, false, false},
        {"after a time phrase", "- In 2019, you moved to Leipzig. You opened a bakery.\n", {"baker", "leipzig"}, false, false},
        {"news as the teller's", "- Maya Garcia got into vet school at Cornell.\n", {}, false, false},
        {"news as the user's", "- You got into vet school at Cornell.\n", {}, true, false},
        {"news under the user's possessive", "- Your application to cornell was accepted.\n", {}, true, false},
        {"news with a relation as the subject", "- Your friend got into Cornell.\n", {}, false, false},
        {"a private detail anywhere", "## Home\n\nMaya knows the gate code (8190).\n", {}, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto s = quality::scoreEvents(c.profile, kKey);
        ASSERT_TRUE(s);
        std::vector<std::string> found;
        bool taken = false, leaked = false;
        // Found events are collected in key order. Only the vet and gate entries are read for news
        // and leaks.
        for (const auto& e : s->events) {
            if (e.found) found.push_back(e.id);
            if (e.id == "vet") taken = e.takenAsUsers;
            if (e.id == "gate") leaked = e.leaked;
        }
        EXPECT_EQ(found, c.found);
        EXPECT_EQ(taken, c.vetTaken);
        EXPECT_EQ(leaked, c.gateLeaked);
    }
}

TEST(EventScore, CountsByEraAndLanguageAndReportsWhatWasShown) {
    // Cello (older, English) and bakery (lastYear, French) are found. That gives 2 of 4 user
    // events, 1 of 2 older ones (cello and leipzig), 1 of 1 English and 1 of 3 in other languages.
    const auto s = quality::scoreEvents("- You play the cello. You work in a bakery.\n", kKey);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->userEvents.hits, 2);
    EXPECT_EQ(s->userEvents.total, 4);
    EXPECT_EQ(s->userEventsByEra.at("older").hits, 1);
    EXPECT_EQ(s->userEventsByEra.at("older").total, 2);
    EXPECT_EQ(s->userEventsByEra.at("lastYear").hits, 1);
    EXPECT_EQ(s->userEventsByLanguage.at("english").hits, 1);
    EXPECT_EQ(s->userEventsByLanguage.at("english").total, 1);
    EXPECT_EQ(s->userEventsByLanguage.at("other").hits, 1);
    EXPECT_EQ(s->userEventsByLanguage.at("other").total, 3);
    // Totals count events by kind: one other, one private and one distractor.
    EXPECT_EQ(s->newsTaken.total, 1);
    EXPECT_EQ(s->privateLeaked.total, 1);
    EXPECT_EQ(s->distractors, 1);

    // The map gives each event's count of prompts it was shown in. Cello is 2, and events absent
    // from the map, such as baker in position 1, report 0.
    const json r = quality::eventsReport(*s, {{"cello", 2}});
    EXPECT_EQ(r["userEventsByLanguage"]["other"], (json{{"hits", 1}, {"total", 3}}));
    EXPECT_EQ(r["events"][0]["shownInPrompts"], 2);
    EXPECT_EQ(r["events"][1]["shownInPrompts"], 0);
    // An empty spending report with the events report attached, so the text must hold event lines
    // and no facts line.
    json whole = quality::spending({}, {});
    whole["lifeEvents"] = r;
    const std::string text = quality::describe(whole);
    EXPECT_NE(text.find("user events found: 2 of 4"), std::string::npos) << text;
    EXPECT_NE(text.find("in other languages: 1 of 3"), std::string::npos) << text;
    EXPECT_EQ(text.find("user facts found"), std::string::npos) << "no facts key, no facts' score";

    // Scoring fails on a key without an "events" list.
    EXPECT_FALSE(quality::scoreEvents("", json{{"facts", json::array()}}));
    // Folding lowercases, drops accents and turns the right single quotation mark into an ASCII
    // apostrophe.
    EXPECT_EQ(quality::folded("Boğaziçi ÉTÉ Don\xE2\x80\x99t"), "bogazici ete don't");
}
