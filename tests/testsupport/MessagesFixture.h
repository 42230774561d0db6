#pragma once
// Small SQLite databases made by the tests themselves: the Messages tables
// with the columns the reader queries plus a few of the real table's others.

#include <sqlite3.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "messages/ChatDB.h"

namespace kf::test {

// A connection to a database the test creates; failures are test failures.
class TestDb {
public:
    explicit TestDb(const std::string& path);
    ~TestDb();
    TestDb(const TestDb&) = delete;
    TestDb& operator=(const TestDb&) = delete;
    void exec(const std::string& sql);
    sqlite3* handle() const { return db_; }

private:
    sqlite3* db_ = nullptr;
};

// The empty chat, handle, chat_handle_join, chat_message_join and message tables.
extern const char* const chatSchema;

// Creates `path` with chatSchema, then runs `sql` (inserts) on it.
void writeMessagesDB(const std::string& path, const std::string& sql);
// Runs SQL on a database file, creating it when needed.
void execSQL(const std::string& path, const std::string& sql);

// bytes as an SQL blob literal: X'...'.
std::string blobLiteral(std::string_view bytes);
// text as an SQL string literal.
std::string textLiteral(std::string_view text);

// A message's text as a value to compare; nothing when absent.
inline std::optional<std::string> textOf(const Message& m) {
    return m.text() ? std::optional<std::string>(*m.text()) : std::nullopt;
}

// The handle a message of `chat` names, as a value to compare; nothing when none.
inline std::optional<std::string> senderOf(const Chat& chat, const Message& m) {
    return chat.sender(m) ? std::optional<std::string>(*chat.sender(m)) : std::nullopt;
}

// Names in a folder, sorted; "." and ".." left out.
std::vector<std::string> listFolder(const std::string& path);

}  // namespace kf::test
