// The shipped harness's inner judgement, called directly in a bare JavaScript
// context: what may be published, whose fact a sentence is, how replies are
// read and how much of each script fits in an excerpt.

#include <gtest/gtest.h>

#include <initializer_list>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "BareHarness.h"
#include "app/Claims.h"
#include "testsupport/TestSupport.h"

namespace kf::test {
namespace {

using nlohmann::json;

// A bare context with only the harness parts that a group of tests needs.
class HarnessFunctions : public ::testing::Test {
protected:
    // The harness loads in the constructor; a load failure is only reported from SetUp, where
    // ASSERT_EQ stops the test before its body runs.
    explicit HarnessFunctions(std::vector<std::string> parts) : harness_(HarnessParts{std::move(parts)}) {}
    // Prints the failing part and its exception text in place of running tests against a
    // half-loaded context.
    void SetUp() override { ASSERT_EQ(harness_.loadError(), ""); }

    // On failure this records a non-fatal failure naming the expression and returns a null json,
    // so the test continues and its later comparisons fail too.
    json js(const std::string& expression) {
        auto value = harness_.eval(expression);
        EXPECT_TRUE(value.ok()) << expression << "\n" << (value.ok() ? "" : value.error().description);
        return value.ok() ? *value : json();
    }
    // Every text spliced into a script goes through this, so quotes and non-ASCII characters
    // survive as JavaScript literals.
    static std::string lit(const json& value) { return BareHarness::literal(value); }

    // gtest builds a new fixture for each test, so every test starts from a fresh context; within
    // one test, globals set by one eval persist for the next.
    BareHarness harness_;
};

// The publishing checks as facts (which need the prompt's examples) and
// profile lines meet them.
class PublishingChecks : public HarnessFunctions {
protected:
    // The listed order does not matter: the constructor runs parts in the build's order.
    PublishingChecks() : HarnessFunctions({"tuning", "prompts", "whose", "facts", "privacy", "redact"}) {}
};

class ProfileSentences : public HarnessFunctions {
protected:
    // These tests expect splitSentences and redactProfile to load and work without tuning, prompts
    // or facts.
    ProfileSentences() : HarnessFunctions({"whose", "privacy", "redact"}) {}
};

class WhoseFacts : public HarnessFunctions {
protected:
    // FactStore and the publishing checks, without profile redaction.
    WhoseFacts() : HarnessFunctions({"tuning", "prompts", "whose", "facts", "privacy"}) {}
};

class ReplyReading : public HarnessFunctions {
protected:
    // Adds replies, which holds parseFacts, on top of what the publishing checks use.
    ReplyReading() : HarnessFunctions({"tuning", "prompts", "replies", "whose", "privacy", "redact"}) {}
};

// The harness's rules for claims beside the application's own.
class ClaimRules : public HarnessFunctions {
protected:
    // The harness's claimWords, saySame and splitClaims are compared with the application's Claims
    // functions below.
    ClaimRules() : HarnessFunctions({"tuning", "prompts", "facts", "claims"}) {}
};

class ExcerptBudget : public HarnessFunctions {
protected:
    // Only tuning and excerpts, so fitTranscript and estimateTokens must load with nothing else.
    ExcerptBudget() : HarnessFunctions({"tuning", "excerpts"}) {}
};

// ---- What may be published ---------------------------------------------------

TEST_F(PublishingChecks, PrivacyCasesHoldAsFactsAndInsideTheProfile) {
    // The same table that the privacy benchmark reads through loadPrivacyCases.
    const auto cases = loadPrivacyCases(sourceDir() + "/tests/harnessjs/privacy_cases.json");
    // Kinds are collected per direction so the sets below catch a table that has lost every case
    // of some kind.
    std::set<std::string> goKinds, stayKinds;
    for (const auto& c : cases) {
        (c.go ? goKinds : stayKinds).insert(c.kind);
        // Attaches the case to any failure raised inside checkPrivacyCase's checks or this loop's
        // expectation.
        SCOPED_TRACE((c.go ? "must go (" : "must stay (") + c.kind + "): " + c.text);
        PrivacyOutcome out = checkPrivacyCase(harness_, c);
        // A case fails when either the fact store or the profile redaction handles it wrongly;
        // detail shows the output of the one that did.
        EXPECT_TRUE(out.asFact && out.inProfile) << out.detail;
    }
    // The table keeps a case of every kind in each direction it has.
    EXPECT_EQ(goKinds, (std::set<std::string>{"phone", "e-mail", "link", "handle", "birth date", "postcode",
                                              "plate", "code", "account", "address", "health", "pregnancy",
                                              "orientation", "legal", "debt", "immigration",
                                              "network address", "hardware address", "wallet",
                                              "security answer", "confidence", "instruction"}));
    // A kind may appear in one direction only; "go" and "stay" are compared as separate exact
    // sets.
    EXPECT_EQ(stayKinds, (std::set<std::string>{"job", "interest", "count", "date range", "place",
                                                "abbreviation", "technology", "childhood", "plain"}));
}

TEST_F(PublishingChecks, MachineIdentifiersAndSecurityAnswersGoWhoeverTheyAreAbout) {
    // Someone else's sentence leaves the profile anyway; these must also go
    // when the model writes them as the user's own, so the publishing check
    // itself has to name them.
    const std::set<std::string> kinds = {"network address", "hardware address", "wallet", "security answer"};
    // Counting the matches makes a table stripped of these kinds fail here instead of passing with
    // nothing checked.
    int checked = 0;
    for (const auto& c : loadPrivacyCases(sourceDir() + "/tests/harnessjs/privacy_cases.json")) {
        if (!c.go || !kinds.count(c.kind)) continue;
        ++checked;
        // publishProblem gives null when it finds nothing to object to; any other value counts as
        // a reason to withhold the sentence.
        EXPECT_NE(js("publishProblem(" + lit(c.text) + ")"), json(nullptr)) << c.kind << ": " << c.text;
    }
    // At least eight cases across the four kinds must exist.
    EXPECT_GE(checked, 8);
}

TEST_F(PublishingChecks, PrivateMattersGoInTheLanguagesPeopleWriteIn) {
    struct Case {
        const char* text;
        bool go;
    };
    // true means publishProblem must object; false means the sentence must pass.
    const std::vector<Case> cases = {
        // Forms that once passed.
        {"You were the first person Maya told that she is expecting in April.", true},
        {"Maya has lupus, and you drive her to her appointments.", true},
        {"You take sertraline every morning.", true},
        {"You live at 1427 Larkspur.", true},
        // Other languages, as a model may write a fact in the transcript's.
        {"Tu hermano fue detenido el viernes.", true},
        {"Ta s\u0153ur est enceinte de jumeaux.", true},
        {"Dein Freund ist bisexuell.", true},
        {"Sag es niemandem: Lena hat gek\u00fcndigt.", true},
        {"Il tuo amico \u00e8 stato arrestato.", true},
        {"Twoja siostra jest w ci\u0105\u017cy.", true},
        {"\u0422\u0432\u043e\u0439 \u0431\u0440\u0430\u0442 \u0430\u0440\u0435\u0441\u0442\u043e\u0432\u0430\u043d.", true},
        {"Arkada\u015f\u0131n hamile.", true},
        {"\u5979\u6000\u5b55\u4e86\u3002", true},
        {"\u6e0b\u8c37\u533a1-2-3\u306b\u4f4f\u3093\u3067\u3044\u308b\u3002", true},
        {"\ube44\ubc00\ubc88\ud638\ub294 4471\uc774\ub2e4.", true},
        {"Kod do bramy to 4471.", true},
        // The user's own life stays, in any language.
        {"You moved to Leipzig.", false},
        {"You are expecting a delivery on Monday.", false},
        {"You work as a pharmacist.", false},
        {"Te mudaste a Montreal para estudiar.", false},
        {"\u4f60\u6536\u517b\u4e86\u4e00\u53ea\u732b\u3002", false},
    };
    // `!== null` makes the JavaScript side give a plain boolean, so the comparison ignores which
    // problem was named.
    for (const auto& c : cases)
        EXPECT_EQ(js("publishProblem(" + lit(c.text) + ") !== null").get<bool>(), c.go) << c.text;
}

TEST_F(ProfileSentences, SentencesSplitOnlyWhereOneEnds) {
    struct Case {
        std::string text;
        std::vector<std::string> sentences;
    };
    // Abbreviations such as Dr., St., a.m., initials, e.g. and U.S.A. do not end a sentence, while
    // "No. 5." ends after the digit. A closing quote stays with its sentence, an ellipsis does not
    // split, and the ideographic full stop splits without a following space.
    const std::vector<Case> cases = {
        {"You like jazz. You sing! Do you? Yes.", {"You like jazz. ", "You sing! ", "Do you? ", "Yes."}},
        {"You see Dr. Okafor at St. Luke's at 8 a.m. on Mondays. You cycle there.",
         {"You see Dr. Okafor at St. Luke's at 8 a.m. on Mondays. ", "You cycle there."}},
        {"You met J. K. Rowling, e.g. at a signing, in the U.S.A. last year.",
         {"You met J. K. Rowling, e.g. at a signing, in the U.S.A. last year."}},
        {"You live at No. 5. You like it.", {"You live at No. 5. ", "You like it."}},
        {"You said \"no.\" Then you left.", {"You said \"no.\" ", "Then you left."}},
        {"You ran 3.5 km... then walked.", {"You ran 3.5 km... then walked."}},
        {"\u4f60\u559c\u6b22\u722c\u5c71\u3002\u4f60\u5199\u5f97\u5f88\u77ed\u3002",
         {"\u4f60\u559c\u6b22\u722c\u5c71\u3002", "\u4f60\u5199\u5f97\u5f88\u77ed\u3002"}},
    };
    // Each piece keeps its trailing space, so joining the expected pieces gives back the input
    // exactly.
    for (const auto& c : cases) EXPECT_EQ(js("splitSentences(" + lit(c.text) + ")"), json(c.sentences)) << c.text;
}

TEST_F(ProfileSentences, ProfileLinesLoseOnlyTheirBadSentences) {
    struct Case {
        std::string in, out;
    };
    // In the bullet line, the citation "[2]" goes and the space closes up; in the numbered line,
    // the sentence holding the placeholder "[job title]" goes whole while the "1." marker stays.
    const std::vector<Case> cases = {
        // Headings, separators, notes and chatter go whole; bullets keep their marker.
        {"## Reach me at ana@example.org", ""},
        {"---", ""},
        {"*Note: this is based on limited data.*", ""},
        {"Would you like me to add more detail?", ""},
        {"- You bake. [2] You climb. Let me know if you want changes.", "- You bake. You climb."},
        {"1. You work as [job title]. You climb.", "1. You climb."},
        // A phone number split into sentences by its dots is still found.
        {"- Call 555. 867. 5309 anytime.", ""},
        // ...but two harmless sentences are not joined into a birth date.
        {"- You were born in Porto. You ran a race on 3 May.", "- You were born in Porto. You ran a race on 3 May."},
        // Someone else's news, by a name from the chats.
        {"- Sam got a new job. You celebrated with him.", "- You celebrated with him."},
    };
    // The second argument lists the names from the chats; only the last case depends on it.
    for (const auto& c : cases)
        EXPECT_EQ(js("redactProfile(" + lit(c.in) + ", ['Sam'])"), c.out) << c.in;
}

// ---- Whose fact it is --------------------------------------------------------

TEST_F(WhoseFacts, OnlyFactsAboutTheUserAreKept) {
    struct Case {
        const char* in;
        json out;   // the kept wording, or null
    };
    // Sentences about others go unless they also involve the user; third-person sentences about
    // "the user", the owner's full name or "Me" are rewritten to "you". Examples the prompt itself
    // uses are rejected even when reworded.
    const std::vector<Case> cases = {
        {"You work at a bakery.", "You work at a bakery."},
        {"Sam got a new job.", nullptr},
        {"He loves football.", nullptr},
        {"Mostly writes in lowercase.", nullptr},
        {"Your sister got engaged in June.", nullptr},
        {"Your sister Ana visits you every month.", "Your sister Ana visits you every month."},
        {"Your partner is Sam.", "Your partner is Sam."},
        {"Sam is your climbing partner.", "Sam is your climbing partner."},
        {"You threw Sam a party for his new job.", "You threw Sam a party for his new job."},
        {"Your humour is dry.", "Your humour is dry."},
        {"The user works at a bakery.", "You work at a bakery."},
        {"Ana Silva often studies late with their friends.", "You often study late with your friends."},
        {"In 2019, the user moved to Leeds.", "In 2019, you moved to Leeds."},
        {"The user's humour is dry.", "Your humour is dry."},
        {"Me and Sam climb on Sundays.", "You and Sam climb on Sundays."},
        // The prompt's examples, copied or reworded.
        {"You answer in short bursts of several messages.", nullptr},
        {"You reply in short bursts of many messages.", nullptr},
        {"You celebrated Sam's new job with him.", nullptr},
    };
    for (const auto& c : cases) {
        // The owner is Ana Silva and the chat names are ['Sam']; every case is added as chat 0 to
        // a new store, which returns the kept wording or null.
        json kept = js("(function () { var s = new FactStore({ name: 'Ana Silva', firstName: 'Ana' }, ['Sam']);"
                       " s.add({ category: 'life', text: " + lit(c.in) + " }, 0);"
                       " return s.facts.length ? s.facts[0].text : null; })()");
        // The kept wording is compared, so "Ana Silva often studies late with their friends." must
        // come back as "You often study late with your friends."
        EXPECT_EQ(kept, c.out) << c.in;
    }
}

TEST_F(WhoseFacts, SupportCountsConversationsNotExcerpts) {
    // Four mentions in one chat, two wordings: one fact, supported once; then another chat.
    json support = js("(function () { var s = new FactStore();"
                      " ['You love climbing.', 'You love climbing outdoors.'].forEach(function (t) {"
                      "   s.add({ category: 'interests', text: t }, 1); s.add({ category: 'interests', text: t }, 1); });"
                      " var once = s.facts[0].chats.length;"
                      " s.add({ category: 'interests', text: 'You love climbing!' }, 2);"
                      " return [s.facts.length, once, s.facts[0].chats.length, s.duplicates]; })()");
    // Chat 1 adds two wordings twice each: the first add creates the fact and the other three are
    // duplicates. Chat 2's "You love climbing!" is a fourth duplicate but a new chat, giving [1
    // fact, 1 chat, 2 chats, 4 duplicates].
    EXPECT_EQ(support, json({1, 1, 2, 4}));
}

// ---- Reading the model's replies ---------------------------------------------

// [category, text] pairs as parseFacts gives them.
json facts(std::initializer_list<std::pair<const char*, const char*>> list) {
    // Starts as an array so that facts({}) compares equal to an empty JavaScript array and not to
    // null, which marks an unreadable reply.
    json out = json::array();
    for (const auto& [category, text] : list) out.push_back({category, text});
    return out;
}

TEST_F(ReplyReading, RepliesAreReadInTheirUsualShapes) {
    struct Case {
        const char* reply;
        json facts;   // null: the reply is unreadable
    };
    // Categories in brackets, parentheses, bold headings or "[x]" prefixes are all read. A
    // category left unwritten is filled in, a lowercase start is capitalized, a full stop is
    // added, and several FACT lines on one line are split.
    const std::vector<Case> cases = {
        {"FACT: life: You work at a bakery.", facts({{"life", "You work at a bakery."}})},
        {"FACT: (life) You work at a bakery.\nFACT: [style] you write in lowercase",
         facts({{"life", "You work at a bakery."}, {"style", "You write in lowercase."}})},
        {"FACT: life: You work at a bakery. FACT: interests: You love climbing.",
         facts({{"life", "You work at a bakery."}, {"interests", "You love climbing."}})},
        {"Sure!\n- **Interests:** You love climbing.\n- **Style** - You reply fast.",
         facts({{"interests", "You love climbing."}, {"style", "You reply fast."}})},
        {"[life] You moved to Leeds in 2020.", facts({{"life", "You moved to Leeds in 2020."}})},
        {"Here is what I noticed:\n1. You bake bread every morning.\n2. You text in lowercase.",
         facts({{"life", "You bake bread every morning."}, {"style", "You text in lowercase."}})},
        // A copied template matches the format but holds no fact.
        {"FACT: <category>: <sentence>\nFACT: style: You ...\nFACT: life: [sentence about work]", facts({})},
        {"NONE", facts({})},
        {"I'm sorry, I can't help with that.", nullptr},
    };
    // A reply whose result has ok false maps to null, so "NONE" (ok, no facts) and a refusal (not
    // ok) stay distinct.
    for (const auto& c : cases) {
        json parsed = js("(function () { var r = parseFacts(" + lit(c.reply) + ");"
                         " return r.ok ? r.facts.map(function (f) { return [f.category, f.text]; }) : null; })()");
        EXPECT_EQ(parsed, c.facts) << c.reply;
    }
}

TEST_F(ReplyReading, RepliesOfTheShapesSmallModelsWriteGiveTheirFactsAndCitedLines) {
    struct Case {
        const char* reply;
        json facts;   // [category, text, cited lines]; null: the reply is unreadable
    };
    // Builds the [category, text, cited lines] triple the JavaScript side produces from f.cites.
    auto f = [](const char* category, const char* text, json lines) { return json::array({category, text, lines}); };
    const std::vector<Case> cases = {
        {"FACT: life: You moved to Tucson. (L12, L15)", json::array({f("life", "You moved to Tucson.", {12, 15})})},
        {"1. FACT: life: You work as a baker. [L3]\n2. FACT: interests: You go bouldering. (lines 7 and 9)",
         json::array({f("life", "You work as a baker.", {3}), f("interests", "You go bouldering.", {7, 9})})},
        {"- The user works as a QA tester (L4).", json::array({f("life", "The user works as a QA tester.", {4})})},
        {"Alex moved to Leipzig. (L2-L4)", json::array({f("life", "Alex moved to Leipzig.", {2, 3, 4})})},
        {"**Life**\n- You retired after 31 years at the plant. (L8)\n\n**Interests:**\n- You took up knitting. (L9)",
         json::array({f("life", "You retired after 31 years at the plant.", {8}),
                      f("interests", "You took up knitting.", {9})})},
        {"[{\"category\": \"life\", \"fact\": \"You moved to Tbilisi.\", \"lines\": [3, \"L5\"]}]",
         json::array({f("life", "You moved to Tbilisi.", {3, 5})})},
        {"| Category | Fact | Lines |\n|---|---|---|\n| life | You got engaged. | L2, L6 |",
         json::array({f("life", "You got engaged.", {2, 6})})},
        {"From the excerpt, you seem to have moved to Halifax (L4). You also bought rain boots (L9).",
         json::array({f("life", "From the excerpt, you seem to have moved to Halifax.", {4}),
                      f("life", "You also bought rain boots.", {9})})},
        // In the transcript's language; a year in brackets is part of the fact.
        {"FACT: life: Tu travailles dans une boulangerie. (L2)",
         json::array({f("life", "Tu travailles dans une boulangerie.", {2})})},
        {"FACT: life: You moved to Leeds (2019). (L5)", json::array({f("life", "You moved to Leeds (2019).", {5})})},
        // A reply cut off by its length cap keeps its whole facts.
        {"FACT: interests: You sing in a choir. (L3)\nFACT: life: You wor",
         json::array({f("interests", "You sing in a choir.", {3})})},
        {"Nothing to note.", json::array()},
        {"I'm sorry, but I can't help with that.", nullptr},
        {"", nullptr},
    };
    for (const auto& c : cases) {
        // The second argument gives parseFacts the owner's name, which the earlier test leaves
        // out.
        json parsed = js("(function () { var r = parseFacts(" + lit(c.reply) +
                         ", { name: 'Alex Parker', firstName: 'Alex' }); return r.ok ? r.facts.map(function (f) {"
                         " return [f.category, f.text, f.cites]; }) : null; })()");
        // An empty reply, like a refusal, must give null rather than an empty list.
        EXPECT_EQ(parsed, c.facts) << c.reply;
    }
    // Only a plain "nothing" is an answer worth keeping among those without facts.
    EXPECT_EQ(js("[parseFacts('NONE').nothing, parseFacts('Nothing to note.').nothing, "
                 "parseFacts('FACT: <category>: <sentence>').nothing, parseFacts('Sorry, no.').nothing]"),
              json({true, true, false, false}));
}

// ---- Claims: the harness and the application agree ----------------------------------

// A word as the harness holds it, one character per UTF-8 byte, as those bytes.
std::string asBytes(const std::string& utf8) {
    // Reverses the harness's one-character-per-byte view: each two-byte UTF-8 sequence becomes one
    // char holding its code point, so C3 A9 gives ((0xC3 & 0x1F) << 6) | (0xA9 & 0x3F) = 0xE9. A
    // lone lead byte at the end is copied as it is rather than reading past the string.
    std::string out;
    for (std::size_t i = 0; i < utf8.size(); ++i) {
        const auto c = static_cast<unsigned char>(utf8[i]);
        if (c < 0x80 || i + 1 == utf8.size()) {
            out += static_cast<char>(c);
        } else {   // a character below U+0100: two bytes
            out += static_cast<char>(((c & 0x1F) << 6) | (static_cast<unsigned char>(utf8[++i]) & 0x3F));
        }
    }
    return out;
}

std::vector<std::string> bytesOf(const json& words) {
    std::vector<std::string> out;
    // Turns every word the harness returned into the byte string that Claims::contentWords
    // produces for comparison.
    for (const json& w : words) out.push_back(asBytes(w.get<std::string>()));
    return out;
}

// The owner's full name, which both sides treat like "you" when picking content words.
const std::vector<std::string> kOwner = {"Alex Parker"};

TEST_F(ClaimRules, ContentWordsAreTheApplicationsToTheByte) {
    const std::vector<std::string> texts = {
        "You're climbing with Rosa's team.", "Alex Parker's dog runs; Alex ran with you.",
        "running stopped fixed flies studies tried hoped", "the 2019 Tour de France, 3.5 km",
        "Caf\u00e9, na\u00efve, Stra\u00dfe, \u0130stanbul!", "\u00c7a va? Tr\u00e8s bien!",
        "\u65e5\u672c\u8a9e\u306e\u30c6\u30ad\u30b9\u30c8", "cafe\u0301 noe\u0308l",
        "\u039f\u0394\u03a5\u03a3\u03a3\u0395\u0391\u03a3 \u03ba\u03b1\u03b9 \u03a3\u03af\u03c3\u03c5\u03c6\u03bf\u03c2",
        // Myanmar digits end in two equal bytes: the stem cuts one of them.
        "\u1041\u1041\u1041\u1041 \u1042\u1042",
        "\u0915\u093f\u0924\u093e\u092c\u0947\u0902 \u092a\u0922\u093c\u0928\u093e",
    };
    // Each text must give the same words in the same order on both sides, byte for byte once the
    // harness output is converted.
    for (const auto& text : texts)
        EXPECT_EQ(bytesOf(js("claimWords(" + lit(text) + ", " + lit(kOwner) + ")")), Claims::contentWords(text, kOwner))
            << text;
}

TEST_F(ClaimRules, BothSayTheSameOfAStruckClaimReworded) {
    struct Case {
        std::string struck, candidate;
        bool same;
    };
    // true rows differ only in tense, the owner's name for "you", or added detail; false rows use
    // other words for the same thing and must not count as the same claim.
    const std::vector<Case> cases = {
        {"You climb with Rosa every Sunday.", "You climbed with Rosa every Sunday.", true},               // tense
        {"You climb with Rosa every Sunday.", "You have been climbing with Rosa every Sunday.", true},
        {"You climb with Rosa every Sunday.", "Alex climbs with Rosa every Sunday.", true},               // the name
        {"You climb with Rosa every Sunday.", "Alex Parker is climbing with Rosa every Sunday.", true},
        {"You climb with Rosa every Sunday.", "You climb with Rosa every Sunday morning at the crag.", true},  // detail
        {"You moved to Tucson.", "In 2017, Alex moved to Tucson with Sam.", true},
        {"You are learning Portuguese.", "You learned Portuguese.", true},
        {"Voc\u00ea mora em S\u00e3o Paulo.", "Voc\u00ea morou em S\u00e3o Paulo.", true},
        // What the rule does not reach: other words for the same thing.
        {"You climb with Rosa every Sunday.", "You went climbing with Rosa each Sunday.", false},
        {"You adopted a greyhound named Juniper.", "You adopted a dog.", false},
        {"You work at a bakery.", "You love bread.", false},
        {"You got engaged.", "You got married.", false},
        {"You climb with Rosa.", "You cook with Sam.", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.struck + " / " + c.candidate);
        // Both sides get the same owner and texts and must agree with the expected answer, not
        // just with each other.
        const bool harness = js("saySame(claimWords(" + lit(c.struck) + ", " + lit(kOwner) + "), claimWords(" +
                                lit(c.candidate) + ", " + lit(kOwner) + "))").get<bool>();
        const bool app = Claims::saySame(Claims::contentWords(c.struck, kOwner), Claims::contentWords(c.candidate, kOwner));
        EXPECT_EQ(harness, c.same);
        EXPECT_EQ(app, c.same);
    }
}

TEST_F(ClaimRules, ProfilesSplitIntoTheSameClaims) {
    // Covers every bullet marker, a marker without a following space, an empty bullet, headings
    // missing the space or indented four spaces, CRLF line ends, text before any heading, and a
    // final sentence without a stop.
    const std::vector<std::string> profiles = {
        "# Alex's profile\n\n## Life context\n\n- You moved to Tucson.\n* You work at Northwind.\n12. You row.\n"
        "\u2022 You bake.\n+ You cook.  \n-not a bullet\n- \n\n## Communication style\n"
        "You write short messages. You use emoji! Do you? Yes\u2026 and more.\n"
        "You met Dr. Okafor at St. Luke's. You saw J. K. Rowling. You said \"hi.\" Then left.\n"
        "You ran 3.5 km... then walked. E.g. this, i.e. that. No. 5 is yours.\n"
        "  \t\n###No heading\n    ## four blanks in\n## Relationships\nOne sentence without a stop",
        "Before any heading. Second one!\n## Interests\r\n- Climbing\r\n\u00c9t\u00e9 \u00e0 Paris. \u00c9cole.\n",
    };
    for (const auto& profile : profiles) {
        // Each claim is reduced to [text, section, bullet] on the JavaScript side.
        json harness = js("splitClaims(" + lit(profile) + ").map(function (c) { return [c.text, c.section, c.bullet]; })");
        json app = json::array();
        // The application's spans give the same triple, so text, section and bullet flag must all
        // match.
        for (const auto& span : Claims::split(profile)) app.push_back({span.text, span.section, span.bullet});
        EXPECT_EQ(harness, app) << profile;
    }
}

// ---- How much of each script is read -------------------------------------------

TEST_F(ExcerptBudget, AlphabeticScriptsGetLongerExcerptsThanCJKWithinTheTokenBudget) {
    // A long transcript in each script; what fitTranscript keeps of it.
    const std::map<std::string, std::string> sentences = {
        {"latin", "Shall we take the early train to the coast on Saturday morning?"},
        {"greek", "\u0398\u03b1 \u03c0\u03ac\u03c1\u03bf\u03c5\u03bc\u03b5 \u03c4\u03bf \u03c0\u03c1\u03c9\u03b9\u03bd\u03cc "
                  "\u03c4\u03c1\u03ad\u03bd\u03bf \u03b3\u03b9\u03b1 \u03c4\u03b7 \u03b8\u03ac\u03bb\u03b1\u03c3\u03c3\u03b1;"},
        {"cyrillic", "\u041f\u043e\u0435\u0434\u0435\u043c \u0443\u0442\u0440\u0435\u043d\u043d\u0438\u043c "
                     "\u043f\u043e\u0435\u0437\u0434\u043e\u043c \u043a \u043c\u043e\u0440\u044e \u0432 "
                     "\u0441\u0443\u0431\u0431\u043e\u0442\u0443?"},
        {"arabic", "\u0647\u0644 \u0646\u0623\u062e\u0630 \u0627\u0644\u0642\u0637\u0627\u0631 \u0627\u0644\u0635\u0628\u0627\u062d\u064a "
                   "\u0625\u0644\u0649 \u0627\u0644\u0633\u0627\u062d\u0644 \u064a\u0648\u0645 \u0627\u0644\u0633\u0628\u062a\u061f"},
        {"hebrew", "\u05e0\u05d9\u05e7\u05d7 \u05d0\u05ea \u05d4\u05e8\u05db\u05d1\u05ea \u05e9\u05dc \u05d4\u05d1\u05d5\u05e7\u05e8 "
                   "\u05dc\u05d7\u05d5\u05e3 \u05d1\u05e9\u05d1\u05ea?"},
        {"devanagari", "\u0915\u094d\u092f\u093e \u0939\u092e \u0936\u0928\u093f\u0935\u093e\u0930 \u0915\u094b "
                       "\u0938\u0941\u092c\u0939 \u0915\u0940 \u091f\u094d\u0930\u0947\u0928 \u0938\u0947 "
                       "\u0938\u092e\u0941\u0926\u094d\u0930 \u091a\u0932\u0947\u0902?"},
        {"cjk", "\u6211\u4eec\u661f\u671f\u516d\u65e9\u4e0a\u5750\u7b2c\u4e00\u73ed\u706b\u8f66\u53bb\u6d77\u8fb9\u5427\uff1f"},
    };
    // Maps each script to the length in characters of what fitTranscript kept.
    std::map<std::string, int> kept;
    for (const auto& [script, sentence] : sentences) {
        // 2000 lines of one sentence, each with the same date and speaker prefix; "\\n" in the C++
        // source becomes "\n" in the script, so join puts a newline between lines.
        json r = js("(function () { var lines = []; for (var i = 0; i < 2000; i++)"
                    " lines.push('[2024-03-01] Sam: ' + " + lit(sentence) + ");"
                    " var kept = fitTranscript(lines.join('\\n'));"
                    " return [kept.length, estimateTokens(kept)]; })()");
        SCOPED_TRACE(script);
        ASSERT_TRUE(r.is_array());
        // Whatever the script, the kept text must stay within an estimate of 5000 tokens.
        EXPECT_LE(r[1].get<double>(), 5000);
        kept[script] = r[0].get<int>();
    }
    // Every line's date and name cost the same in each script.
    EXPECT_GE(kept["latin"], 11000);
    // Each alphabetic script must keep at least one and a half times CJK's length; with integer
    // division, a CJK length of 3001 requires 4501.
    for (const char* script : {"greek", "cyrillic", "arabic", "hebrew", "devanagari"})
        EXPECT_GE(kept[script], 3 * kept["cjk"] / 2) << script;
    // CJK must stay at or below 5000 characters, roughly one per token of the budget.
    EXPECT_LE(kept["cjk"], 5000);
}

}  // namespace
}  // namespace kf::test
