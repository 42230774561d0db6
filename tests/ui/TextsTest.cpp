// The texts the views compose.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "testsupport/TestSupport.h"
#include "support/Strings.h"
#include "ui/Texts.h"

namespace kf::test {
namespace {

using namespace ui::Texts;

// Each case shows the percentage cut down to a whole number rather than rounded: 0.999 gives 99%,
// not 100%. An estimate, when given, follows after a middle dot. With no estimate, only the
// percentage is shown.
TEST(Texts, ProgressDropsTheFractionAndJoinsTheEstimate) {
    EXPECT_EQ(progressText(0.28, "~2 min"), "28% \u00b7 ~2 min");
    EXPECT_EQ(progressText(0.81, "~40s"), "81% \u00b7 ~40s");
    EXPECT_EQ(progressText(0.999, std::nullopt), "99%");
    EXPECT_EQ(progressText(0.29, std::nullopt), "29%");   // a hair below 0.29 in binary
    EXPECT_EQ(progressText(0, std::nullopt), "0%");
}

// Each age is counted back from a fixed now. The cases sit on both sides of each unit change: 59
// minutes still reads in minutes, 60 minutes becomes 1h, 1439 minutes is 23h, and 1440 minutes
// becomes 1d.
TEST(Texts, RelativeUpdatedAtEachBoundary) {
    const double now = 1'000'000;
    struct Case {
        double ageSeconds;
        const char* text;
    };
    // A negative age is a time after now, for example from clock skew. It still reads "just now"
    // rather than a negative count. The 10-day case adds 5 seconds to show that leftover seconds
    // are dropped.
    for (const Case& c : {Case{30, "updated just now"}, Case{-600, "updated just now"}, Case{60, "updated 1m ago"},
                          Case{59 * 60, "updated 59m ago"}, Case{60 * 60, "updated 1h ago"},
                          Case{1439 * 60, "updated 23h ago"}, Case{1440 * 60, "updated 1d ago"},
                          Case{10 * 1440 * 60 + 5, "updated 10d ago"}})
        EXPECT_EQ(relativeUpdated(now - c.ageSeconds, now), c.text) << c.ageSeconds;
    // With no update time, the text is empty rather than a placeholder.
    EXPECT_EQ(relativeUpdated(std::nullopt, now), "");
    // In manual mode the status does not depend on the time, while automatic mode shows how long
    // ago the update was.
    EXPECT_EQ(liveStatus(UpdateMode::manual, now - 30, now), "up to date");
    EXPECT_EQ(liveStatus(UpdateMode::automatic, now - 120, now), "updated 2m ago");
}

// The count joins the caption after a middle dot, with the noun singular for one and plural
// otherwise. Zero leaves the count out entirely.
TEST(Texts, PendingCaptionCountsInsights) {
    EXPECT_EQ(pendingCaption(0), "Updated profile");
    EXPECT_EQ(pendingCaption(1), "Updated profile \u00b7 1 new insight");
    EXPECT_EQ(pendingCaption(3), "Updated profile \u00b7 3 new insights");
}

// displayedLink hides only the secure scheme; a plain-http link keeps its scheme in full.
TEST(Texts, LinksShowWithoutTheSecureSchemeAndOnlyWebLinksCount) {
    EXPECT_EQ(displayedLink("https://keelfold.app/p/abc"), "keelfold.app/p/abc");
    EXPECT_EQ(displayedLink("https://a/https://b"), "a/b");
    EXPECT_EQ(displayedLink("http://plain.example/p"), "http://plain.example/p");
    EXPECT_EQ(displayedLink(std::nullopt), "");
    // The scheme is matched regardless of case, and an IP host with a port is accepted.
    for (const char* ok : {"https://keelfold.app/p/1", "HTTP://example.com", "http://127.0.0.1:8080/x"})
        EXPECT_TRUE(Strings::isWebAddress(ok)) << ok;
    // isWebAddress rejects other schemes, the app's own scheme, an empty host, a host with a
    // space, and the empty string.
    for (const char* bad : {"", "javascript:alert(1)", "file:///etc/passwd", "https://", "https:///path",
                            "ftp://example.com", "https://exa mple.com", "keelfold://review"})
        EXPECT_FALSE(Strings::isWebAddress(bad)) << bad;
}

// Only an upload failure names the step in the retry button; a build failure gets the generic
// label.
TEST(Texts, TryingAgainSaysWhatItRepeats) {
    EXPECT_EQ(retryLabel(Stage::failed("x", Stage::Failure::upload)), "Try the upload again");
    EXPECT_EQ(retryLabel(Stage::failed("x", Stage::Failure::build)), "Try again");
    EXPECT_EQ(publishLine(false), "Publishes it at a public link");
    EXPECT_EQ(publishLine(true), "Replaces the previous version at your link");
}

// A long reference is cut to its last six characters. A short one such as "r1" is kept whole, and
// an empty one drops the reference part.
TEST(Texts, AReportShowsTheReferenceTheServiceLooksUp) {
    EXPECT_EQ(reportSent("5c1e0a2b-77aa-4f3c-9d1e-3f9a2c71e4b8"), "Report sent \u00b7 reference 71e4b8");
    EXPECT_EQ(reportSent("r1"), "Report sent \u00b7 reference r1");
    EXPECT_EQ(reportSent(""), "Report sent");
    AppState before, after;
    before.stage = after.stage = Stage::failed("boom");
    before.reportState = ReportState::of(ReportState::Kind::sending);
    after.reportState = ReportState::sent("abcdef123456");
    // The announcement comes from the change of report state between the two snapshots, from
    // sending to sent. The stage is the same in both.
    EXPECT_EQ(announcement(before, after), "Report sent \u00b7 reference 123456");
}

TEST(Texts, APendingSnippetLeadsWithWhatIsNew) {
    const std::string profile =
        "# Your Profile\n\n## Life\nYou live by the sea and work from home.\n\n## Interests\n- Triathlon training and coffee.\n";
    std::string pending = profile;
    // The replaced span is exactly the 20 characters of "- Triathlon training". The bullet keeps
    // its tail " and coffee.", so the changed sentence becomes "Half-Ironman training (this fall!)
    // and coffee.".
    pending.replace(pending.find("- Triathlon training"), 20, "- Half-Ironman training (this fall!)");
    pending += "- You started learning the cello this spring!\n";
    // The changed and added sentences are joined by a space, without their list markers and
    // without any unchanged text.
    EXPECT_EQ(pendingHighlights(profile, pending),
              "Half-Ironman training (this fall!) and coffee. You started learning the cello this spring!");
    // Nothing new (a sentence dropped): the whole update.
    const std::string shorter = "# Your Profile\n\n## Life\nYou live by the sea and work from home.\n";
    // When the update has nothing new, the whole pending text comes back unchanged rather than an
    // empty snippet.
    EXPECT_EQ(pendingHighlights(profile, shorter), shorter);
    // A new heading alone is no news.
    EXPECT_EQ(pendingHighlights(profile, profile + "\n## Places you love\n"), profile + "\n## Places you love\n");
}

TEST(Texts, WhatAnAutomaticUpdateChanged) {
    struct Case {
        std::size_t added, leftOut;
        const char* line;
    } cases[] = {{2, 2, "2 sentences added, 2 left out"}, {1, 0, "1 sentence added"}, {0, 1, "1 sentence left out"},
                 {1, 3, "1 sentence added, 3 left out"}, {0, 0, ""}};
    for (const Case& c : cases) {
        AppState::UpdateChange change{std::vector<std::string>(c.added, "You bake."),
                                      std::vector<std::string>(c.leftOut, "You sing."), 0};
        EXPECT_EQ(changeLine(change), c.line);
    }
}

// struckLine switches between "the claim" for one and "the N claims" for more.
TEST(Texts, AfterADeletion) {
    EXPECT_EQ(struckLine(1), "Keelfold still leaves out the claim you removed.");
    EXPECT_EQ(struckLine(3), "Keelfold still leaves out the 3 claims you removed.");
    AppState before, after;
    before.stage = Stage::of(Stage::Kind::live);
    after.stage = Stage::of(Stage::Kind::deleted);
    EXPECT_EQ(announcement(before, after), "Your profile is deleted from this computer");
    // The page the service still owed goes later, and that is told too.
    AppState owed = after, settled = after;
    owed.deletionsOwed = 1;
    settled.publicPageRemoved = true;
    EXPECT_EQ(announcement(owed, settled), "Your public page is removed");
    EXPECT_EQ(announcement(settled, settled), std::nullopt);
    // The question no longer promises a rebuild nobody asked for.
    for (bool published : {true, false}) {
        const ui::Question q = deleteQuestion(published);
        EXPECT_NE(q.text.find("only when you ask"), std::string::npos);
        EXPECT_EQ(q.text.find("builds a new one"), std::string::npos);
        EXPECT_EQ(q.text.find("public link") != std::string::npos, published);
    }
}

// The units are decimal: 14,200 bytes divides by 1000 to 14.2 KB, where 1024 would give 13.9. The
// byte count is exact, with "byte" singular for one.
TEST(Texts, SizesReadAsPeopleWriteThem) {
    EXPECT_EQ(byteSize(1), "1 byte");
    EXPECT_EQ(byteSize(812), "812 bytes");
    EXPECT_EQ(byteSize(14'200), "14.2 KB");
    EXPECT_EQ(byteSize(3'100'000), "3.1 MB");
}

// folderToReveal climbs from the database's folder to the nearest one that exists. At first only
// Library exists, so Library is shown; once Messages is made, it is shown instead.
TEST(Texts, DatabaseFolderAndChoice) {
    TempDir home;
    ::mkdir(home.file("Library").c_str(), 0700);
    EXPECT_EQ(folderToReveal(home.file("Library/Messages/chat.db"), home.path()), home.file("Library"));
    ::mkdir(home.file("Library/Messages").c_str(), 0700);
    EXPECT_EQ(folderToReveal(home.file("Library/Messages/chat.db"), home.path()), home.file("Library/Messages"));
    // A relative database path falls back to the home folder.
    EXPECT_EQ(folderToReveal("relative/chat.db", home.path()), home.path());

    // A path whose file name is exactly Manifest.db picks its enclosing folder. Any other name,
    // including one that only ends in Manifest.db, is kept as the full path.
    EXPECT_EQ(databaseChoice("/b/0000-1111/Manifest.db"), "/b/0000-1111");
    EXPECT_EQ(databaseChoice("/copy/chat.db"), "/copy/chat.db");
    EXPECT_EQ(databaseChoice("/copy/NotManifest.db"), "/copy/NotManifest.db");

    // The home prefix becomes "~" only at a path boundary, so /home/annex is not taken to be
    // inside /home/ann.
    EXPECT_EQ(tildePath("/home/ann/Library/Messages/chat.db", "/home/ann"), "~/Library/Messages/chat.db");
    EXPECT_EQ(tildePath("/home/annex/chat.db", "/home/ann"), "/home/annex/chat.db");
}

}  // namespace
}  // namespace kf::test
