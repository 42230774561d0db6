// The command-line build reading an iPhone backup folder as its DATABASE,
// with names from the backup's own address book.

#include <gtest/gtest.h>

#include <filesystem>

#include "testsupport/BackupFixture.h"
#include "testsupport/TestSupport.h"

using namespace kf::test;

namespace {

// Two one-to-one chats: three messages with the first handle and one with the second.
constexpr const char* kHistory = R"SQL(
INSERT INTO handle (ROWID, id) VALUES (1, '+15551234567'), (2, 'sam@example.com');
INSERT INTO chat (ROWID, chat_identifier, style) VALUES (1, '+15551234567', 45), (2, 'sam@example.com', 45);
INSERT INTO chat_handle_join VALUES (1, 1), (2, 2);
INSERT INTO message (ROWID, text, handle_id, date, is_from_me) VALUES
  (1, 'hello there', 1, 721612800, 0), (2, 'hi!', 0, 721616400, 1), (3, 'see you at the wall', 1, 721702800, 0),
  (4, 'ok', 2, 721706400, 0);
INSERT INTO chat_message_join (chat_id, message_id) VALUES (1,1),(1,2),(1,3),(2,4);
)SQL";

TEST(HeadlessBackup, ABackupFolderIsReadWithItsAddressBook) {
    TempDir dir;
    std::filesystem::create_directories(dir.file("home"));
    std::filesystem::create_directories(dir.file("tmp"));
    const std::string backup = dir.file("Backup/00008030-001A");
    // The address book stores the number as 555-123-4567 while the handle is +15551234567, so the
    // name reaches the summary only if the two are matched.
    writePhoneBackup(backup, kHistory,
                     "INSERT INTO ABPerson (ROWID, First, Last) VALUES (1, 'Rosa', 'Diaz');"
                     "INSERT INTO ABMultiValue (record_id, property, value) VALUES (1, 3, '555-123-4567');");
    // HOME, TMPDIR and the data folder all lie inside the temporary folder, and a fixed zone and
    // locale keep the output the same on any machine.
    auto r = run({KF_KEELFOLD_PATH, "--headless", "--no-distill", backup},
                 {{"HOME", dir.file("home")}, {"TMPDIR", dir.file("tmp")}, {"XDG_DATA_HOME", dir.file("data")},
                  {"TZ", "UTC"}, {"LANG", "C.UTF-8"}});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out.rfind("extracting from " + backup + " \u2026\n  2 chats, 4 messages,", 0), 0u) << r.out;
    EXPECT_NE(r.out.find("Most-messaged: Rosa Diaz (3 messages)"), std::string::npos) << r.out;
    // The run must leave nothing behind in its temporary folder.
    EXPECT_TRUE(std::filesystem::is_empty(dir.file("tmp")));

    // A folder without Manifest.db is no backup: the run gives one error line and exit code 1.
    auto notABackup = run({KF_KEELFOLD_PATH, "--headless", "--no-distill", dir.file("home")},
                          {{"HOME", dir.file("home")}, {"TMPDIR", dir.file("tmp")}});
    EXPECT_EQ(notABackup.exitCode, 1);
    EXPECT_EQ(notABackup.err, "error: No iPhone backup at " + dir.file("home") + " (it has no Manifest.db)\n");
}

}  // namespace
