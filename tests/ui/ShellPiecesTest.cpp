// The shell's pieces without a display: login item, release feed,
// preferences file, keyring without a session bus.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QDateTime>
#include <QSettings>

#include "support/Files.h"
#include "testsupport/TestSupport.h"
#include "ui/DisplayPlatform.h"
#include "ui/LoginItem.h"
#include "ui/QtPlatform.h"
#include "ui/UpdateFeed.h"

namespace kf::test {
namespace {

using ui::LoginItem::Outcome;

// Writes an autostart entry only when an installed path is given. After the first write, the
// preferences remember it, so an entry the user removes is not written again. With fresh
// preferences, an existing user entry is kept as it is, and the next call also reports
// alreadyDone.
TEST(LoginItem, WrittenOnceForAnInstalledCopyAndTheUsersChoiceKept) {
    TempDir config;
    ui::MemoryPreferences prefs;
    const std::string entry = config.file("autostart/keelfold.desktop");

    EXPECT_EQ(ui::LoginItem::ensure(prefs, config.path(), std::nullopt), Outcome::notInstalled);
    EXPECT_FALSE(Files::exists(entry));

    EXPECT_EQ(ui::LoginItem::ensure(prefs, config.path(), "/opt/kf/bin/keelfold"), Outcome::written);
    const std::string text = readFile(entry);
    // Exec holds the path in quotes, while TryExec holds it bare.
    EXPECT_NE(text.find("Exec=\"/opt/kf/bin/keelfold\"\n"), std::string::npos) << text;
    EXPECT_NE(text.find("TryExec=/opt/kf/bin/keelfold\n"), std::string::npos) << text;
    EXPECT_NE(text.find("[Desktop Entry]\nType=Application\n"), std::string::npos);

    // The user removed it: it stays removed.
    Files::remove(entry);
    EXPECT_EQ(ui::LoginItem::ensure(prefs, config.path(), "/opt/kf/bin/keelfold"), Outcome::alreadyDone);
    EXPECT_FALSE(Files::exists(entry));

    // A user's own disabled entry, before we ever wrote one, is left alone.
    ui::MemoryPreferences fresh;
    writeFile(entry, "[Desktop Entry]\nHidden=true\n");
    EXPECT_EQ(ui::LoginItem::ensure(fresh, config.path(), "/opt/kf/bin/keelfold"), Outcome::userEntryKept);
    EXPECT_EQ(readFile(entry), "[Desktop Entry]\nHidden=true\n");
    EXPECT_EQ(ui::LoginItem::ensure(fresh, config.path(), "/opt/kf/bin/keelfold"), Outcome::alreadyDone);
}

// Wraps the path in double quotes and backslash-escapes `$`, `"` and the backtick, each with a
// doubled backslash. It also doubles `%`. A single backslash in the path becomes four in Exec and
// two in TryExec. A path containing a newline is refused as failed, and no file is written, so it
// cannot add a second Exec line.
TEST(LoginItem, ExecIsQuotedSoAPathCannotAddArguments) {
    EXPECT_EQ(ui::LoginItem::execValue("/opt/My Apps/keelfold"), "\"/opt/My Apps/keelfold\"");
    EXPECT_EQ(ui::LoginItem::execValue("/x/$HOME/a\"b`c%u"), "\"/x/\\\\$HOME/a\\\\\"b\\\\`c%%u\"");
    EXPECT_EQ(ui::LoginItem::execValue("/x/back\\slash"), "\"/x/back\\\\\\\\slash\"");
    EXPECT_NE(ui::LoginItem::entryText("/x/back\\slash").find("\nTryExec=/x/back\\\\slash\n"), std::string::npos);
    TempDir config;
    ui::MemoryPreferences prefs;
    EXPECT_EQ(ui::LoginItem::ensure(prefs, config.path(), "/x/a\nExec=/bin/evil"), Outcome::failed);
    EXPECT_FALSE(Files::exists(config.file("autostart/keelfold.desktop")));
}

TEST(UpdateFeed, VersionsCompareNumerically) {
    using ui::UpdateFeed::compareVersions;
    // Compares component by component as numbers. Missing components count as zero, a leading "v"
    // is ignored, a suffix still ranks the longer version higher, and an empty string ranks below
    // 0.0.1.
    EXPECT_GT(compareVersions("1.10", "1.9"), 0);
    EXPECT_LT(compareVersions("0.9.9", "0.10"), 0);
    EXPECT_EQ(compareVersions("1.2", "1.2.0"), 0);
    EXPECT_EQ(compareVersions("v2.0", "2.0"), 0);
    EXPECT_GT(compareVersions("2.0.1-beta", "2.0"), 0);
    EXPECT_LT(compareVersions("", "0.0.1"), 0);
}

TEST(UpdateFeed, OffersOnlyNewerVersionsWithAWebPage) {
    using ui::UpdateFeed::evaluate;
    using Kind = ui::UpdateFeed::Offer::Kind;
    using kf::Release;
    const Error down{Error::Kind::transport, 7, "down"};
    struct Case {
        Result<Release> result;
        bool userInitiated;
        Kind kind;
    };
    // Compared against the running version "0.1.0". A newer version with an https page is offered
    // in both modes. Anything else is silent for a background check, and reports upToDate or
    // failed only when the user asked. A 404 refusal counts as "no feed", so the result is
    // upToDate, while a 500 counts as failed.
    const Case cases[] = {
        {Release{"0.2.0", "https://keelfold.app/download", "Faster builds"}, false, Kind::newer},
        {Release{"0.2.0", "https://keelfold.app/download", ""}, true, Kind::newer},
        {Release{"0.1.0", "https://keelfold.app/download", ""}, false, Kind::nothing},
        {Release{"0.1.0", "https://keelfold.app/download", ""}, true, Kind::upToDate},
        {Release{"0.2.0", "file:///tmp/evil.sh", ""}, false, Kind::nothing},
        {Release{"0.2.0", "javascript:x", ""}, true, Kind::failed},
        {down, false, Kind::nothing},
        {down, true, Kind::failed},
        // A service that publishes no release feed has nothing newer.
        {Error{Error::Kind::refused, 404, "no feed"}, true, Kind::upToDate},
        {Error{Error::Kind::refused, 404, "no feed"}, false, Kind::nothing},
        {Error{Error::Kind::refused, 500, "broken"}, true, Kind::failed},
    };
    for (const Case& c : cases) EXPECT_EQ(evaluate("0.1.0", c.result, c.userInitiated).kind, c.kind);
}

TEST(QtPreferences, ValuesSurviveARestartWithTheirTypes) {
    TempDir dir;
    const QString path = QString::fromStdString(dir.file("Keelfold/Keelfold.conf"));
    {
        ui::QtPreferences prefs(path);
        prefs.setString("updateMode", "manual");
        prefs.setDate("lastPublished", 1'700'000'000.25);
        prefs.setInteger("newInsightCount", 3);
        prefs.setString("gone", "x");
        prefs.remove("gone");
    }
    ui::QtPreferences prefs(path);
    EXPECT_EQ(prefs.string("updateMode"), "manual");
    EXPECT_EQ(prefs.date("lastPublished"), 1'700'000'000.25);
    EXPECT_EQ(prefs.integer("newInsightCount"), 3);
    EXPECT_EQ(prefs.string("gone"), std::nullopt);
    // Another type than the one asked for counts as absent.
    EXPECT_EQ(prefs.integer("updateMode"), std::nullopt);
    EXPECT_EQ(prefs.date("updateMode"), std::nullopt);
    EXPECT_EQ(prefs.string("lastPublished"), std::nullopt);
}

TEST(KeychainStore, WithoutASessionBusItFailsAndNothingIsWrittenToDisk) {
    TempDir home;
    // No bus address, and no bus in the runtime folder where one is looked for.
    ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
    ScopedEnv runtime("XDG_RUNTIME_DIR", home.path());
    ScopedEnv display("DISPLAY", std::nullopt);
    ScopedEnv homeEnv("HOME", home.path());
    ui::KeychainStore store("Keelfold-test");
    auto written = store.write("writeToken", "secret-token-123");
    EXPECT_FALSE(written);
    EXPECT_EQ(store.read("writeToken"), std::nullopt);
    // `|| true` keeps grep's exit status on no match from mattering. Only stdout is checked, so
    // any file under home that contains the token would show up.
    auto r = run({"/bin/sh", "-c", "grep -r secret-token-123 \"$0\" || true", home.path()});
    EXPECT_EQ(r.out, "");
}

}  // namespace
}  // namespace kf::test
