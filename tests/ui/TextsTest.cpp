// The texts the views compose.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "testsupport/TestSupport.h"
#include "support/Strings.h"
#include "ui/Texts.h"

namespace kf::test {
namespace {

using namespace ui::Texts;

TEST(Texts, ProgressDropsTheFractionAndJoinsTheEstimate) {
    EXPECT_EQ(progressText(0.28, "~2 min"), "28% \u00b7 ~2 min");
    EXPECT_EQ(progressText(0.81, "~40s"), "81% \u00b7 ~40s");
    EXPECT_EQ(progressText(0.999, std::nullopt), "99%");
    EXPECT_EQ(progressText(0.29, std::nullopt), "29%");   // a hair below 0.29 in binary
    EXPECT_EQ(progressText(0, std::nullopt), "0%");
}

TEST(Texts, RelativeUpdatedAtEachBoundary) {
    const double now = 1'000'000;
    struct Case {
        double ageSeconds;
        const char* text;
    };
    for (const Case& c : {Case{30, "updated just now"}, Case{-600, "updated just now"}, Case{60, "updated 1m ago"},
                          Case{59 * 60, "updated 59m ago"}, Case{60 * 60, "updated 1h ago"},
                          Case{1439 * 60, "updated 23h ago"}, Case{1440 * 60, "updated 1d ago"},
                          Case{10 * 1440 * 60 + 5, "updated 10d ago"}})
        EXPECT_EQ(relativeUpdated(now - c.ageSeconds, now), c.text) << c.ageSeconds;
    EXPECT_EQ(relativeUpdated(std::nullopt, now), "");
    EXPECT_EQ(liveStatus(UpdateMode::manual, now - 30, now), "up to date");
    EXPECT_EQ(liveStatus(UpdateMode::automatic, now - 120, now), "updated 2m ago");
}

TEST(Texts, PendingCaptionCountsInsights) {
    EXPECT_EQ(pendingCaption(0), "Updated profile");
    EXPECT_EQ(pendingCaption(1), "Updated profile \u00b7 1 new insight");
    EXPECT_EQ(pendingCaption(3), "Updated profile \u00b7 3 new insights");
}

TEST(Texts, LinksShowWithoutTheSecureSchemeAndOnlyWebLinksCount) {
    EXPECT_EQ(displayedLink("https://keelfold.app/p/abc"), "keelfold.app/p/abc");
    EXPECT_EQ(displayedLink("https://a/https://b"), "a/b");
    EXPECT_EQ(displayedLink("http://plain.example/p"), "http://plain.example/p");
    EXPECT_EQ(displayedLink(std::nullopt), "");
    for (const char* ok : {"https://keelfold.app/p/1", "HTTP://example.com", "http://127.0.0.1:8080/x"})
        EXPECT_TRUE(Strings::isWebAddress(ok)) << ok;
    for (const char* bad : {"", "javascript:alert(1)", "file:///etc/passwd", "https://", "https:///path",
                            "ftp://example.com", "https://exa mple.com", "keelfold://review"})
        EXPECT_FALSE(Strings::isWebAddress(bad)) << bad;
}

TEST(Texts, SizesReadAsPeopleWriteThem) {
    EXPECT_EQ(byteSize(1), "1 byte");
    EXPECT_EQ(byteSize(812), "812 bytes");
    EXPECT_EQ(byteSize(14'200), "14.2 KB");
    EXPECT_EQ(byteSize(3'100'000), "3.1 MB");
}

TEST(Texts, DatabaseFolderAndChoice) {
    TempDir home;
    ::mkdir(home.file("Library").c_str(), 0700);
    EXPECT_EQ(folderToReveal(home.file("Library/Messages/chat.db"), home.path()), home.file("Library"));
    ::mkdir(home.file("Library/Messages").c_str(), 0700);
    EXPECT_EQ(folderToReveal(home.file("Library/Messages/chat.db"), home.path()), home.file("Library/Messages"));
    EXPECT_EQ(folderToReveal("relative/chat.db", home.path()), home.path());

    EXPECT_EQ(databaseChoice("/b/0000-1111/Manifest.db"), "/b/0000-1111");
    EXPECT_EQ(databaseChoice("/copy/chat.db"), "/copy/chat.db");
    EXPECT_EQ(databaseChoice("/copy/NotManifest.db"), "/copy/NotManifest.db");

    EXPECT_EQ(tildePath("/home/ann/Library/Messages/chat.db", "/home/ann"), "~/Library/Messages/chat.db");
    EXPECT_EQ(tildePath("/home/annex/chat.db", "/home/ann"), "/home/annex/chat.db");
}

}  // namespace
}  // namespace kf::test
