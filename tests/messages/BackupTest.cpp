// iPhone backup folders as the source of the messages: the manifest lookup,
// the phone's address book, and every way a folder can fail to be a backup.

#include <gtest/gtest.h>

#include <filesystem>

#include "messages/Backup.h"
#include "messages/MessageSource.h"
#include "testsupport/BackupFixture.h"
#include "testsupport/MessagesFixture.h"
#include "testsupport/TestSupport.h"

using namespace kf;
using namespace kf::test;

namespace {

// Two handles and two chats, each chat joined to one handle. Chat 1 holds messages 1 and 2 and
// chat 2 holds message 3. Message 2 is from the user, with handle 0. The highest row id, 3, and
// the latest date, 721616500, come back as the mark in the stamp test.
constexpr const char* kHistory = R"SQL(
INSERT INTO handle (ROWID, id) VALUES (1, '+15551234567'), (2, 'Ann@Example.com');
INSERT INTO chat (ROWID, chat_identifier, style) VALUES (1, '+15551234567', 45), (2, 'Ann@Example.com', 45);
INSERT INTO chat_handle_join VALUES (1, 1), (2, 2);
INSERT INTO message (ROWID, text, handle_id, date, is_from_me) VALUES
  (1, 'hello from the phone', 1, 721612800, 0), (2, 'hi', 0, 721616400, 1), (3, 'lunch?', 2, 721616500, 0);
INSERT INTO chat_message_join (chat_id, message_id) VALUES (1,1),(1,2),(2,3);
)SQL";

constexpr const char* kPhoneContacts = R"SQL(
INSERT INTO ABPerson (ROWID, First, Last, Organization) VALUES (1, 'Rosa', 'Diaz', NULL), (2, NULL, NULL, 'Ann Co');
INSERT INTO ABMultiValue (record_id, property, value) VALUES
  (1, 3, '(555) 123-4567'), (2, 4, 'ann@example.com'), (2, 3, '12');
)SQL";

// Each test gets a fresh temporary folder. `tmp` receives the private copies a load makes and must
// end up empty; `folder` is where the backup is written.
class BackupSource : public ::testing::Test {
protected:
    TempDir dir;
    // Both paths are built from `dir`, so `dir` must stay declared before them.
    std::string tmp = dir.file("tmp");
    std::string folder = dir.file("backup");
};

// `resolve` must give back exactly the two paths that `writePhoneBackup` reports for the
// manifest's entries.
TEST_F(BackupSource, ReadsTheMessagesAndThePhonesAddressBook) {
    PhoneBackup backup = writePhoneBackup(folder, kHistory, kPhoneContacts);
    auto resolved = MessageSource::resolve(folder);
    ASSERT_TRUE(resolved) << resolved.error().description;
    EXPECT_EQ(resolved->messages, backup.messages);
    EXPECT_EQ(resolved->addressBook, backup.addressBook);
    EXPECT_TRUE(MessageSource::canRead(folder));

    // The address-book folder passed here does not exist, so every name must come from the phone's
    // own address book inside the backup.
    auto loaded = MessageSource::load(folder, dir.file("no-address-book"), tmp);
    ASSERT_TRUE(loaded) << loaded.error().description;
    ASSERT_EQ(loaded->extraction.chats.size(), 2u);
    EXPECT_EQ(textOf(loaded->extraction.chats[0].messages[0]), "hello from the phone");
    EXPECT_EQ(loaded->names.size(), 2u);
    // Lookups normalize their keys: the formatted stored number matches the bare '+1…' form, and
    // the e-mail matches whatever its letter case.
    EXPECT_EQ(*Contacts::lookup(loaded->names, "+15551234567"), "Rosa Diaz");
    EXPECT_EQ(*Contacts::lookup(loaded->names, "ANN@example.com"), "Ann Co");
    // Private copies only, all gone again; the backup itself is untouched.
    EXPECT_TRUE(listFolder(tmp).empty());
    // The backup holds only what `writePhoneBackup` made, so reading it wrote nothing into it.
    EXPECT_EQ(listFolder(folder), (std::vector<std::string>{"31", "3d", "Manifest.db"}));
}

// Without a contacts database in the backup and with no usual folder, the messages still load but
// the names stay empty.
TEST_F(BackupSource, WithoutAnAddressBookNamesComeFromTheUsualFolderOnly) {
    writePhoneBackup(folder, kHistory);
    auto loaded = MessageSource::load(folder, dir.file("none"), tmp);
    ASSERT_TRUE(loaded) << loaded.error().description;
    EXPECT_TRUE(loaded->names.empty());
    EXPECT_EQ(loaded->extraction.chats.size(), 2u);
}

// A path that is a file skips the manifest: it is taken as the messages database itself and has no
// address book.
TEST_F(BackupSource, AFileIsReadAsTheDatabaseItself) {
    std::string db = dir.file("chat.db");
    writeMessagesDB(db, kHistory);
    auto resolved = MessageSource::resolve(db);
    ASSERT_TRUE(resolved);
    EXPECT_EQ(resolved->messages, db);
    EXPECT_FALSE(resolved->addressBook);
    EXPECT_TRUE(MessageSource::canRead(db));
    // A missing file cannot be read, whatever its name.
    EXPECT_FALSE(MessageSource::canRead(dir.file("missing.db")));
}

// Every case must fail the same way through `resolve`, `canRead` and `load`, each with the error
// code and a phrase of the description.
TEST_F(BackupSource, FoldersThatAreNoUsableBackupFailClearly) {
    struct Case {
        std::string name;
        std::function<void(const std::string&)> make;
        // Expected `ChatDBError` code for the case.
        int code;
        std::string textPart;
    } cases[] = {
        {"no manifest", [](const std::string& f) { std::filesystem::create_directories(f); },
         ChatDBError::notFound, "has no Manifest.db"},
        {"encrypted manifest",
         [](const std::string& f) {
             std::filesystem::create_directories(f);
             // 8192 bytes of one repeated byte, so the file has no SQLite header; the resolver
             // reports this as an encrypted backup with an sqlite error.
             writeFile(f + "/Manifest.db", std::string(8192, '\x5a'));
         },
         ChatDBError::sqlite, "encrypted backup"},
        {"no messages listed",
         [](const std::string& f) {
             std::filesystem::create_directories(f);
             // A well-formed manifest whose `Files` table has no rows.
             execSQL(f + "/Manifest.db",
                     "CREATE TABLE Files (fileID TEXT, domain TEXT, relativePath TEXT, flags INTEGER, file BLOB);");
         },
         ChatDBError::notFound, "holds no Messages database"},
        // A manifest is outside input: a name that is not a plain hash never becomes a path.
        {"file id leaving the folder",
         [](const std::string& f) {
             std::filesystem::create_directories(f);
             // The traversal-shaped id is treated as if no Messages entry were listed, so it fails
             // exactly like the empty table above.
             execSQL(f + "/Manifest.db",
                     "CREATE TABLE Files (fileID TEXT, domain TEXT, relativePath TEXT, flags INTEGER, file BLOB);"
                     "INSERT INTO Files VALUES ('../../../../../../../../etc/passwd', 'HomeDomain', "
                     "'Library/SMS/sms.db', 1, NULL);");
         },
         ChatDBError::notFound, "holds no Messages database"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case builds its folder under its own name, so no case sees another's files.
        std::string f = dir.file(c.name);
        c.make(f);
        auto resolved = MessageSource::resolve(f);
        ASSERT_FALSE(resolved);
        EXPECT_TRUE(resolved.error().is(Error::Kind::chatDB, c.code)) << resolved.error().description;
        EXPECT_NE(resolved.error().description.find(c.textPart), std::string::npos) << resolved.error().description;
        EXPECT_FALSE(MessageSource::canRead(f));
        auto loaded = MessageSource::load(f, dir.file("none"), tmp);
        ASSERT_FALSE(loaded);
        // `load` fails with the very same description, so its failure comes from the same
        // resolution step.
        EXPECT_EQ(loaded.error().description, resolved.error().description);
    }
}

// The manifest maps a domain and relative path to a hashed file id, and the file is stored under a
// subfolder named by the id's first two characters.
TEST_F(BackupSource, AFileStoredUnderAnotherNameIsFoundByItsPath) {
    // A 40-character id, the length of the hash names the resolver accepts.
    const std::string id(40, 'a');
    std::filesystem::create_directories(folder + "/aa");
    writeMessagesDB(folder + "/aa/" + id, kHistory);
    // The `fileID` is a primary key here, unlike in the failing cases, which the lookup must also
    // accept.
    execSQL(folder + "/Manifest.db",
            "CREATE TABLE Files (fileID TEXT PRIMARY KEY, domain TEXT, relativePath TEXT, flags INTEGER, file BLOB);"
            "INSERT INTO Files VALUES ('" + id + "', 'HomeDomain', 'Library/SMS/sms.db', 1, NULL);");
    auto resolved = MessageSource::resolve(folder);
    ASSERT_TRUE(resolved) << resolved.error().description;
    // The resolved path joins the backup folder, the two-character subfolder and the full id.
    EXPECT_EQ(resolved->messages, folder + "/aa/" + id);
    EXPECT_TRUE(MessageSource::canRead(folder));
}

TEST_F(BackupSource, AListedDatabaseThatIsMissingIsNotFound) {
    PhoneBackup backup = writePhoneBackup(folder, kHistory);
    // The manifest still lists the database, but its file is gone.
    std::filesystem::remove(backup.messages);
    EXPECT_FALSE(MessageSource::canRead(folder));
    auto loaded = MessageSource::load(folder, dir.file("none"), tmp);
    ASSERT_FALSE(loaded);
    EXPECT_TRUE(loaded.error().is(Error::Kind::chatDB, ChatDBError::notFound));
}

TEST_F(BackupSource, PathCharactersThatMeanSomethingInAnSqliteUriAreReadAsThemselves) {
    // In an SQLite URI '#', '?' and '%' start a fragment, a query and an escape. Both the manifest
    // and the database must open from this folder all the same.
    std::string odd = dir.file("phone backup #1 ?100%");
    writePhoneBackup(odd, kHistory);
    auto loaded = MessageSource::load(odd, dir.file("none"), tmp);
    ASSERT_TRUE(loaded) << loaded.error().description;
    EXPECT_EQ(loaded->extraction.chats.size(), 2u);
}

}  // namespace

// What a refresh compares before it copies anything: the file a choice names
// and its log, as the file system describes them; and what an extraction read.
TEST_F(BackupSource, TheStampAndTheMarkTellNewMessagesFromNone) {
    // The stamp is what a refresh compares before copying: the resolved database path, its size
    // and its log's size.
    PhoneBackup backup = writePhoneBackup(folder, kHistory);
    auto stamp = MessageSource::stamp(folder);
    ASSERT_TRUE(stamp);
    EXPECT_EQ(stamp->database, backup.messages);
    EXPECT_EQ(stamp->file.size, static_cast<std::int64_t>(std::filesystem::file_size(backup.messages)));
    // A log that does not exist has size -1, not 0.
    EXPECT_EQ(stamp->log.size, -1) << "no -wal file";
    // Reading the stamp must not change any file, or a refresh would always see new messages.
    EXPECT_EQ(MessageSource::stamp(folder), stamp) << "asking again changes nothing";

    auto first = MessageSource::load(folder, dir.file("none"), tmp);
    ASSERT_TRUE(first);
    // The mark holds the highest row id, 3, the latest stored date, 721616500, and a third figure
    // of 3 that moves with the join rows in the second load.
    EXPECT_EQ(first->extraction.mark, (MessagesMark{3, 721616500, 3}));

    // A long new message: the file grows, whatever its clock says.
    execSQL(backup.messages,
            "INSERT INTO message (ROWID, text, handle_id, date) VALUES (4, printf('%.20000c', 'x'), 1, 721700000);"
            "INSERT INTO chat_message_join (chat_id, message_id) VALUES (1, 4), (2, 4);");
    // The 20000-character text grows the file, so the size alone tells the stamps apart.
    EXPECT_NE(MessageSource::stamp(folder), stamp);
    auto second = MessageSource::load(folder, dir.file("none"), tmp);
    ASSERT_TRUE(second);
    // Message 4 joins two chats, so the third figure goes from 3 to 5 while the row id and the
    // date move to the new message.
    EXPECT_EQ(second->extraction.mark, (MessagesMark{4, 721700000, 5})) << "one row for each chat it is in";

    // A plain file is its own database; a missing one has no stamp.
    EXPECT_EQ(MessageSource::stamp(backup.messages)->database, backup.messages);
    // A missing file gives no stamp rather than an empty one.
    EXPECT_FALSE(MessageSource::stamp(dir.file("missing.db")));
    // The test's own temporary folder has no manifest, so it has no stamp either.
    EXPECT_FALSE(MessageSource::stamp(dir.path())) << "a folder that is no backup";
}
