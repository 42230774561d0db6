// The claims of a profile and the user's say over them: how a text splits
// into claims, when two claims say the same thing, and what a build keeps of
// the user's strikes, pins and hand edits.

#include <gtest/gtest.h>

#include "app/Claims.h"

namespace kf {
namespace {

constexpr const char* kProfile =
    "# Alex's profile\n"
    "\n"
    "## Life\n"
    "\n"
    "You live in Leeds with Sam. You work as a nurse at St. James hospital.\n"
    "\n"
    "## Interests\n"
    "\n"
    "- You climb on weekends with Rosa.\n"
    "- You are learning the cello.\n";

std::vector<std::string> texts(const std::vector<Claims::Span>& spans) {
    std::vector<std::string> out;
    for (const auto& s : spans) out.push_back(s.text);
    return out;
}

TEST(Claims, AProfileSplitsIntoBulletsAndSentencesUnderTheirHeadings) {
    auto spans = Claims::split(kProfile);
    EXPECT_EQ(texts(spans), (std::vector<std::string>{"You live in Leeds with Sam.",
                                                      "You work as a nurse at St. James hospital.",
                                                      "You climb on weekends with Rosa.", "You are learning the cello."}));
    EXPECT_EQ(spans[0].section, "Life");
    EXPECT_EQ(spans[2].section, "Interests");
    EXPECT_TRUE(spans[2].bullet);
    EXPECT_FALSE(spans[1].bullet);
    // Each span points at its text.
    for (const auto& s : spans) EXPECT_EQ(std::string(kProfile).substr(s.begin, s.end - s.begin), s.text);
}

TEST(Claims, AHeadingGoesWithItsLastClaim) {
    struct Case {
        const char* text;
        const char* section;
        const char* left;
    } cases[] = {
        {"# P\n\n## Life\n\n\n## Work\n\n- You teach.\n", "Life", "# P\n\n## Work\n\n- You teach.\n"},
        {"# P\n\n## Work\n\n- You teach.\n\n## Life\n\n", "Life", "# P\n\n## Work\n\n- You teach.\n"},
        {"# P\n\n## Life\n\n- You cook.\n", "Life", "# P\n\n## Life\n\n- You cook.\n"},   // not empty
        {"# P\n\n## Life\n### Home\n\n- You cook.\n", "Life", "# P\n\n## Life\n### Home\n\n- You cook.\n"},
        {"# P\n\nYou cook.\n", "", "# P\n\nYou cook.\n"},   // before any heading
    };
    for (const Case& c : cases) EXPECT_EQ(Claims::withoutEmptySection(c.text, c.section), c.left) << c.text;
}

TEST(Claims, ClaimsSayTheSameThingInTheCommonRewordings) {
    const std::vector<std::string> owner{"Alex Moreno"};
    struct Case {
        const char* a;
        const char* b;
        bool same;
    } cases[] = {
        {"You climb on weekends with Rosa.", "You climbed on weekends with Rosa.", true},     // tense
        {"You climb on weekends with Rosa.", "Alex is climbing with Rosa at weekends.", true},  // name, aspect
        {"You climb with Rosa.", "You climb with Rosa every Sunday at the wall in Leeds.", true},   // added detail
        {"You love your greyhound.", "Alex loves a greyhound called Biscuit.", true},
        {"You study Portuguese.", "You studied Portuguese in Lisbon.", true},
        {"You climb with Rosa.", "You are learning the cello.", false},
        {"You live in Leeds.", "Rosa moved to Halifax.", false},
        {"You work as a nurse.", "You are a teacher.", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Claims::saySame(Claims::contentWords(c.a, owner), Claims::contentWords(c.b, owner)), c.same)
            << c.a << " / " << c.b;
}

TEST(UserClaims, AStruckClaimStaysOutOfEveryBuildInOtherWordsToo) {
    UserClaims claims;
    auto spans = Claims::split(kProfile);
    claims.strike(spans[2], 100);   // the climbing
    claims.strike(spans[0], 100);   // living in Leeds with Sam
    const std::string rebuilt =
        "# Alex's profile\n\n## Life\n\nAlex lived in Leeds with Sam for years. You work nights.\n\n"
        "## Interests\n\n- Alex is climbing with Rosa most weekends.\n- You are learning the cello.\n";
    EXPECT_EQ(claims.applyTo(rebuilt, {"Alex Moreno"}),
              "# Alex's profile\n\n## Life\n\nYou work nights.\n\n## Interests\n\n- You are learning the cello.\n");
}

TEST(UserClaims, APinStandsVerbatimInItsSectionWhateverTheModelWrote) {
    UserClaims claims;
    claims.pinned.push_back({"- I restore old bicycles.", "Interests", 1});
    claims.pinned.push_back({"I moved to Leeds in 2019.", "Home", 1});
    // The model wrote nothing like the first, and a weaker version of the second... in no Home section.
    const std::string rebuilt = "# P\n\n## Interests\n\n- You cook.\n\n## Life\n\nYou moved to Leeds.\n";
    EXPECT_EQ(claims.applyTo(rebuilt),
              "# P\n\n## Interests\n\n- You cook.\n- I restore old bicycles.\n\n## Life\n\n## Home\n\n"
              "I moved to Leeds in 2019.\n");
    // A text that has the pin already gets no second copy.
    EXPECT_EQ(claims.applyTo("# P\n\n## Interests\n\n- I restore old bicycles.\n\n## Home\n\nI moved to Leeds in 2019.\n"),
              "# P\n\n## Interests\n\n- I restore old bicycles.\n\n## Home\n\nI moved to Leeds in 2019.\n");
}

TEST(UserClaims, HandEditsBecomeStrikesAndPins) {
    UserClaims claims;
    std::string edited = kProfile;
    edited.replace(edited.find("- You are learning the cello.\n"), 30, "- You play the cello in an orchestra.\n");
    edited.erase(edited.find(" You work as a nurse at St. James hospital."), 43);
    edited += "- You restore old bicycles.\n";
    claims.foldEdits(kProfile, edited, 50);
    // The deleted sentence is struck; the rewritten one is not, its rewrite stands in its place.
    ASSERT_EQ(claims.struck.size(), 1u);
    EXPECT_EQ(claims.struck[0].text, "You work as a nurse at St. James hospital.");
    ASSERT_EQ(claims.pinned.size(), 2u);
    EXPECT_EQ(claims.pinned[0].text, "- You play the cello in an orchestra.");
    EXPECT_EQ(claims.pinned[0].replaces, "You are learning the cello.");
    EXPECT_EQ(claims.pinned[1].text, "- You restore old bicycles.");
    EXPECT_EQ(claims.pinned[1].replaces, "");
    EXPECT_TRUE(claims.isPinned("You restore old bicycles."));

    // Writing a struck sentence back makes it the user's again; deleting a pin unpins it.
    std::string again = edited + "You work as a nurse at St. James hospital.\n";
    again.erase(again.find("- You restore old bicycles.\n"), 28);
    claims.foldEdits(edited, again, 60);
    EXPECT_TRUE(claims.struck.empty());
    EXPECT_FALSE(claims.isPinned("You restore old bicycles."));
    EXPECT_TRUE(claims.isPinned("You work as a nurse at St. James hospital."));
}

TEST(UserClaims, AnEditedClaimReplacesItsOriginalInEveryLaterBuild) {
    const std::string base = "# P\n\n## Life\n\n- You moved to Tucson.\n- You cook most nights.\n";
    const std::string edited = "# P\n\n## Life\n\n- You moved to Tucson in 2019.\n- You cook most nights.\n";
    UserClaims claims;
    claims.foldEdits(base, edited, 50);
    // Not a claim the user removed.
    EXPECT_TRUE(claims.struck.empty());
    ASSERT_EQ(claims.pinned.size(), 1u);
    EXPECT_EQ(claims.pinned[0].replaces, "You moved to Tucson.");

    // The next builds write the original again, in its words or others: the edit stands, once.
    for (const char* rebuilt : {"# P\n\n## Life\n\n- You moved to Tucson.\n- You cook most nights.\n",
                                "# P\n\n## Life\n\n- You cook most nights.\n- Alex moved to Tucson.\n"}) {
        SCOPED_TRACE(rebuilt);
        const UserClaims back = UserClaims::fromJSON(claims.toJSON());
        const std::string text = back.applyTo(rebuilt, {"Alex Moreno"});
        EXPECT_EQ(text, "# P\n\n## Life\n\n- You cook most nights.\n- You moved to Tucson in 2019.\n");
    }

    // Rewritten once more, it still stands for the same original.
    const std::string twice = "# P\n\n## Life\n\n- You moved to Tucson in May 2019.\n- You cook most nights.\n";
    claims.foldEdits(edited, twice, 60);
    ASSERT_EQ(claims.pinned.size(), 1u);
    EXPECT_EQ(claims.pinned[0].text, "- You moved to Tucson in May 2019.");
    EXPECT_EQ(claims.pinned[0].replaces, "You moved to Tucson.");
    EXPECT_TRUE(claims.struck.empty());

    // Deleting the rewrite removes the claim: now the original is one the user removed.
    claims.foldEdits(twice, "# P\n\n## Life\n\n- You cook most nights.\n", 70);
    EXPECT_TRUE(claims.pinned.empty());
    ASSERT_EQ(claims.struck.size(), 1u);
    EXPECT_EQ(claims.struck[0].text, "You moved to Tucson.");
}

TEST(UserClaims, SurviveTheirFileAndTellTheHarness) {
    UserClaims claims;
    claims.struck.push_back({"You live in Leeds.", "Life", 10});
    claims.pinned.push_back({"- I row.", "Interests", 11});
    UserClaims back = UserClaims::fromJSON(claims.toJSON());
    ASSERT_EQ(back.struck.size(), 1u);
    EXPECT_EQ(back.struck[0].text, "You live in Leeds.");
    EXPECT_EQ(back.struck[0].date, 10);
    ASSERT_EQ(back.pinned.size(), 1u);
    EXPECT_EQ(back.pinned[0].section, "Interests");
    EXPECT_EQ(claims.forHarness(),
              R"({"pinned":[{"section":"Interests","text":"- I row."}],"struck":["You live in Leeds."]})");
    EXPECT_TRUE(UserClaims::fromJSON("not json").empty());
}

TEST(ClaimOrigins, ReadTheHarnessClaimsWithTheirNamedSources) {
    const char* claims = R"([{"text":"You row.","facts":[{"text":"You row on Sundays.","sources":[
        {"chat":3,"chatKey":"+15550001111","chatName":"Rosa","from":"2019-03-02","to":"2019-06-30",
         "lines":[{"day":"2019-03-04","fromMe":true,"text":"I joined the rowing club!"}]},
        {"chat":5,"from":"2019-01-01","to":"2019-02-01","lines":[]}]}]},
        {"facts":[]}, 7])";
    auto origins = ClaimOrigins::parse(claims);
    ASSERT_EQ(origins.size(), 1u);
    EXPECT_EQ(origins[0].facts, std::vector<std::string>{"You row on Sundays."});
    ASSERT_EQ(origins[0].sources.size(), 1u);   // a source without its chat's name for later is no use
    EXPECT_EQ(origins[0].sources[0].chatName, "Rosa");
    ASSERT_EQ(origins[0].sources[0].lines.size(), 1u);
    EXPECT_TRUE(origins[0].sources[0].lines[0].fromMe);
    EXPECT_EQ(ClaimOrigins::find(origins, "  You row.  "), &origins[0]);
    EXPECT_EQ(ClaimOrigins::parse(ClaimOrigins::toJSON(origins))[0].sources[0].lines[0].text, "I joined the rowing club!");
}

}  // namespace
}  // namespace kf
