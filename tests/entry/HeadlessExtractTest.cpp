// The executable from the outside: modes, the extraction summary and headlines,
// and every way a bad database ends the run.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "testsupport/MessagesFixture.h"
#include "testsupport/TestSupport.h"

using namespace kf::test;

namespace {

// Path of the built executable, fixed at compile time; every run in these tests starts from it.
const std::string kKeelfold = KF_KEELFOLD_PATH;

// A home with no address book and a private TMPDIR, so each run is isolated.
struct Sandbox {
    TempDir dir;
    // home and tmp are paths inside dir, so they must stay declared after dir, which is
    // initialized first.
    std::string home = dir.file("home");
    std::string tmp = dir.file("tmp");
    Sandbox() {
        std::filesystem::create_directories(home);
        std::filesystem::create_directories(tmp);
    }
    // args is taken by value so that putting the executable in front leaves the caller's vector
    // untouched. TZ=UTC fixes the hour in the "You text most around" headline, and XDG_DATA_HOME
    // keeps any data the run writes inside the sandbox.
    ProcessResult run(std::vector<std::string> args) const {
        args.insert(args.begin(), kKeelfold);
        return kf::test::run(args, {{"HOME", home}, {"TMPDIR", tmp}, {"TZ", "UTC"},
                                    {"XDG_DATA_HOME", dir.file("data")}, {"LANG", "C.UTF-8"}});
    }
    // True when the run left nothing at all in its TMPDIR, including no private copy of the
    // database.
    bool tmpIsEmpty() const { return std::filesystem::is_empty(tmp); }
};

// 2023-11-14 is 721,612,800 s after 2001-01-01; two people, one group.
constexpr const char* kSmallHistory = R"SQL(
INSERT INTO handle (ROWID, id) VALUES (1, '+15551234567'), (2, 'sam@example.com');
INSERT INTO chat (ROWID, chat_identifier, display_name, style) VALUES
  (1, '+15551234567', NULL, 45), (2, 'chat77', 'Climbing', 43);
INSERT INTO chat_handle_join VALUES (1, 1), (2, 1), (2, 2);
INSERT INTO message (ROWID, text, handle_id, date, is_from_me, associated_message_type) VALUES
  (1, 'hello there', 1, 721612800, 0, 0),
  (2, 'hi!', 0, 721616400, 1, 0),
  (3, 'Loved "hi!"', 1, 721620000000000000, 0, 2000),
  (4, 'see you at the wall', 0, 721702800, 1, 0),
  (5, 'ok', 2, 721706400, 0, 0),
  (6, 'Liked "ok"', 0, 721710000, 1, 2001);
INSERT INTO chat_message_join (chat_id, message_id) VALUES (1,1),(1,2),(1,3),(2,4),(2,5),(2,6);
)SQL";

}  // namespace

// --help wins even when it follows another argument and comes before --version, as long as no mode
// is given; its text must name both the --headless mode and the KF_MODEL variable.
TEST(Entry, HelpAndVersionOnlyWithoutAMode) {
    Sandbox s;
    for (auto args : std::vector<std::vector<std::string>>{{"--help"}, {"x", "--help", "--version"}}) {
        auto r = s.run(args);
        EXPECT_EQ(r.exitCode, 0);
        EXPECT_NE(r.out.find("--headless"), std::string::npos);
        EXPECT_NE(r.out.find("KF_MODEL"), std::string::npos);
    }
    auto v = s.run({"--no-distill", "--version"});
    EXPECT_EQ(v.exitCode, 0);
    // rfind with position 0 is a prefix test: the version line must begin with "keelfold ".
    EXPECT_EQ(v.out.rfind("keelfold ", 0), 0u);

    // With a mode they are ordinary arguments: here the database path.
    auto headless = s.run({"--headless", "--no-distill", "--help"});
    // With --headless the first non-flag argument is the database, so "--help" is looked up as a
    // file and fails as a missing database.
    EXPECT_EQ(headless.exitCode, 1);
    EXPECT_EQ(headless.err, "error: No Messages database at --help\n");
}

// The numbers trace from kSmallHistory: messages 2, 4 and 6 are from me, so 3 sent; chat 1 has 3
// messages, so +15551234567 is most-messaged; two of my texts fall at 1am UTC; only message 6 is
// my tapback (type 2001), since message 3 is someone else's.
TEST(Entry, NoDistillPrintsSummaryAndHeadlines) {
    Sandbox s;
    std::string db = s.dir.file("chat.db");
    writeMessagesDB(db, kSmallHistory);
    auto r = s.run({"--headless", "--no-distill", db});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out,
              "extracting from " + db + " \u2026\n"
              "  2 chats, 6 messages, 0 texts recovered from attributedBody\n"
              "  \u00B7 6 messages across 1 day of history\n"
              "  \u00B7 2 conversations \u2014 you sent 3 of the messages\n"
              "  \u00B7 Most-messaged: +15551234567 (3 messages)\n"
              "  \u00B7 You text most around 1am\n"
              "  \u00B7 Median text length: 19 characters \u00B7 1 tapbacks given\n");
    // The private copy made during extraction must be gone after a successful run.
    EXPECT_TRUE(s.tmpIsEmpty());
}

TEST(Entry, BadDatabasesFailWithOneErrorLine) {
    Sandbox s;
    std::string notSqlite = s.dir.file("notes.txt");
    // 4096 bytes of 'x' have no SQLite header, which gives the "not an SQLite database" case.
    writeFile(notSqlite, std::string(4096, 'x'));
    std::string noTables = s.dir.file("empty.db");
    // A real SQLite file that lacks a message table, which gives the "no message table" case.
    execSQL(noTables, "CREATE TABLE other (x);");
    std::string truncated = s.dir.file("truncated.db");
    {
        std::string full = s.dir.file("full.db");
        std::string rows;
        // 3000 rows of 200-character texts make the file large. Cutting it in half keeps a valid
        // header but loses pages, so the failure shows up only while reading.
        for (int i = 0; i < 3000; ++i)
            rows += "INSERT INTO message (text, date) VALUES ('" + std::string(200, 'a') + "', " +
                    std::to_string(i) + ");\n";
        writeMessagesDB(full, "INSERT INTO chat (ROWID) VALUES (1);" + rows);
        std::string bytes = readFile(full);
        writeFile(truncated, bytes.substr(0, bytes.size() / 2));
    }
    // errorStart is a prefix, because the truncated case carries a database message whose wording
    // the test does not pin.
    struct Case {
        std::string db;
        std::string errorStart;
    } cases[] = {
        {s.dir.file("nope.db"), "error: No Messages database at " + s.dir.file("nope.db") + "\n"},
        {notSqlite, "error: This file is not a Messages database (not an SQLite database)\n"},
        {noTables, "error: This file is not a Messages database (no message table)\n"},
        {truncated, "error: Database error: "},
    };
    // Each bad file must print the "extracting from" line first, exit 1 rather than crash on a
    // signal, write exactly one stderr line, and leave TMPDIR empty.
    for (const auto& c : cases) {
        auto r = s.run({"--headless", "--no-distill", c.db});
        EXPECT_EQ(r.exitCode, 1) << c.db << "\n" << r.err;
        EXPECT_EQ(r.signal, 0);
        EXPECT_EQ(r.out, "extracting from " + c.db + " \u2026\n");
        EXPECT_EQ(r.err.rfind(c.errorStart, 0), 0u) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_TRUE(s.tmpIsEmpty()) << c.db;
    }
}

// --snapshot is not treated as a flag once --headless is given; it becomes the database path.
TEST(Entry, SnapshotAfterHeadlessIsTakenAsTheDatabase) {
    Sandbox s;
    auto r = s.run({"--headless", "--snapshot"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, "error: No Messages database at --snapshot\n");
}

// The folder is opened to everyone so that an unprivileged user reaches the file itself. The
// refusal then comes from the file's own 0000 mode, not from a directory.
TEST(Entry, UnreadableDatabaseNeedsTheAccessRight) {
    // As root, permission bits do not stop reads: run as nobody instead.
    Sandbox s;
    ::chmod(s.dir.path().c_str(), 0755);
    ::chmod(s.home.c_str(), 0777);
    ::chmod(s.tmp.c_str(), 0777);
    std::string db = s.dir.file("locked.db");
    writeMessagesDB(db, kSmallHistory);
    ::chmod(db.c_str(), 0000);
    std::vector<std::string> argv{kKeelfold, "--headless", "--no-distill", db};
    // Only root needs setpriv: uid and gid 65534 with no supplementary groups drop the privilege
    // that would otherwise read past mode 0000.
    if (::geteuid() == 0) {
        if (::access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "running as root without setpriv";
        argv.insert(argv.begin(), {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
    }
    // Only HOME, TMPDIR and XDG_DATA_HOME are given; the data folder shares the world-writable tmp
    // so that the unprivileged user can write there.
    auto r = run(argv, {{"HOME", s.home}, {"TMPDIR", s.tmp}, {"XDG_DATA_HOME", s.tmp}});
    // Exit 127 or a setpriv message means the user switch itself failed, so the case is skipped
    // rather than counted as a failure.
    if (r.exitCode == 127 || r.err.find("setpriv") != std::string::npos)
        GTEST_SKIP() << "cannot run as an unprivileged user here: " << r.err;
    EXPECT_EQ(r.exitCode, 1);
    // The message names the path and points at its permissions, ending in one newline.
    EXPECT_EQ(r.err, "error: Can't read " + db + " \u2014 check that your account may read this file (its permissions)\n");
}
