/*
 * Builds a phone backup on disk for tests. Each stored file sits under a folder named by the first
 * two characters of its id. A Manifest.db table maps each id to a domain and relative path. The
 * message database is always written, and an address book is written and listed only when contact
 * SQL is given.
 */
#include "testsupport/BackupFixture.h"

#include <filesystem>

#include "testsupport/MessagesFixture.h"

namespace kf::test {

namespace {

// SHA-1 of "HomeDomain-" followed by the relative path, as backups name files.
constexpr const char* kMessagesId = "3d0d7e5fb2ce288813306e4d4636395e047a3d28";
// Named in the same way as kMessagesId.
constexpr const char* kAddressBookId = "31bb7ba8914766d4ba40d6dfb6113c8b614be442";

std::string storedPath(const std::string& folder, const std::string& id) {
    // Makes the two-character folder as it goes, so callers can write to the returned path at
    // once.
    std::filesystem::create_directories(folder + "/" + id.substr(0, 2));
    return folder + "/" + id.substr(0, 2) + "/" + id;
}

}  // namespace

// A person table and a table of multi-valued fields linked by record_id; the caller's contact rows
// are run after it.
const char* const phoneBookSchema = R"sql(
CREATE TABLE ABPerson (ROWID INTEGER PRIMARY KEY AUTOINCREMENT, First TEXT, Last TEXT, Middle TEXT,
  Organization TEXT, Nickname TEXT);
CREATE TABLE ABMultiValue (UID INTEGER PRIMARY KEY, record_id INTEGER, property INTEGER,
  identifier INTEGER, label INTEGER, value TEXT);
)sql";

PhoneBackup writePhoneBackup(const std::string& folder, const std::string& messagesSql,
                             const std::optional<std::string>& contactsSql) {
    std::filesystem::create_directories(folder);
    // addressBook stays empty when no contacts are given.
    PhoneBackup backup{folder, storedPath(folder, kMessagesId), ""};
    writeMessagesDB(backup.messages, messagesSql);
    // Besides the message database's row, a row for its containing path has a different flags
    // value and no stored file.
    std::string manifest =
        "CREATE TABLE Files (fileID TEXT PRIMARY KEY, domain TEXT, relativePath TEXT, flags INTEGER, file BLOB);\n"
        "INSERT INTO Files VALUES ('" + std::string(kMessagesId) + "', 'HomeDomain', 'Library/SMS/sms.db', 1, NULL);\n"
        "INSERT INTO Files VALUES ('0000000000000000000000000000000000000001', 'HomeDomain', 'Library/SMS', 2, NULL);\n";
    if (contactsSql) {
        backup.addressBook = storedPath(folder, kAddressBookId);
        execSQL(backup.addressBook, std::string(phoneBookSchema) + *contactsSql);
        manifest += "INSERT INTO Files VALUES ('" + std::string(kAddressBookId) +
                    "', 'HomeDomain', 'Library/AddressBook/AddressBook.sqlitedb', 1, NULL);\n";
    }
    // The manifest is written last, once every file it lists exists.
    execSQL(folder + "/Manifest.db", manifest);
    return backup;
}

}  // namespace kf::test
