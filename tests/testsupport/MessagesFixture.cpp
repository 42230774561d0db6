/*
 * Builds SQLite files for tests through TestDb. Its constructor and exec report problems as
 * non-fatal test failures instead of throwing, so a test goes on and lists every broken statement.
 * writeMessagesDB and execSQL each open a short-lived connection, which closes when its TestDb
 * goes out of scope. The literal helpers build SQL text for inserts.
 */
#include "testsupport/MessagesFixture.h"

#include <dirent.h>
#include <gtest/gtest.h>

#include <algorithm>

namespace kf::test {

TestDb::TestDb(const std::string& path) {
    if (sqlite3_open(path.c_str(), &db_) != SQLITE_OK)
        ADD_FAILURE() << "cannot create " << path << ": " << sqlite3_errmsg(db_);
    // Fixtures need no durability; syncing every statement only slows the tests.
    exec("PRAGMA synchronous=OFF;");
}

TestDb::~TestDb() { sqlite3_close(db_); }

void TestDb::exec(const std::string& sql) {
    char* err = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK)
        ADD_FAILURE() << (err ? err : "?") << "\nin: " << sql;
    sqlite3_free(err);
}

const char* const chatSchema = R"sql(
CREATE TABLE chat (ROWID INTEGER PRIMARY KEY AUTOINCREMENT, guid TEXT, style INTEGER,
  state INTEGER, chat_identifier TEXT, service_name TEXT, display_name TEXT, is_archived INTEGER DEFAULT 0);
CREATE TABLE handle (ROWID INTEGER PRIMARY KEY AUTOINCREMENT, id TEXT NOT NULL,
  country TEXT, service TEXT NOT NULL DEFAULT 'iMessage');
CREATE TABLE chat_handle_join (chat_id INTEGER, handle_id INTEGER);
CREATE TABLE chat_message_join (chat_id INTEGER, message_id INTEGER, message_date INTEGER DEFAULT 0);
CREATE TABLE message (ROWID INTEGER PRIMARY KEY AUTOINCREMENT, guid TEXT, text TEXT,
  handle_id INTEGER DEFAULT 0, subject TEXT, attributedBody BLOB, date INTEGER,
  date_read INTEGER, is_from_me INTEGER DEFAULT 0, is_read INTEGER DEFAULT 0,
  associated_message_type INTEGER DEFAULT 0, associated_message_guid TEXT,
  cache_has_attachments INTEGER DEFAULT 0, item_type INTEGER DEFAULT 0, payload_data BLOB);
)sql";

void writeMessagesDB(const std::string& path, const std::string& sql) {
    TestDb db(path);
    db.exec(std::string(chatSchema) + sql);
}

void execSQL(const std::string& path, const std::string& sql) { TestDb(path).exec(sql); }

std::string blobLiteral(std::string_view bytes) {
    // Each byte becomes two uppercase hex digits, high half first: the bytes 0x1F and 0xA0 give
    // X'1FA0'.
    static const char* digits = "0123456789ABCDEF";
    std::string out = "X'";
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 0xF];
    }
    return out + "'";
}

std::string textLiteral(std::string_view text) {
    std::string out = "'";
    for (char c : text) {
        // A quote is doubled, so it's becomes 'it''s'.
        if (c == '\'') out += '\'';
        out += c;
    }
    return out + "'";
}

std::vector<std::string> listFolder(const std::string& path) {
    std::vector<std::string> names;
    if (DIR* dir = ::opendir(path.c_str())) {
        while (const dirent* e = ::readdir(dir)) {
            std::string name = e->d_name;
            if (name != "." && name != "..") names.push_back(name);
        }
        ::closedir(dir);
    }
    // readdir gives no order, so the names are sorted to make listings comparable. A folder that
    // cannot be opened gives an empty list.
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace kf::test
