#pragma once
// Builds small Messages databases for tests: the tables and columns the reader
// queries, plus a few of the real table's other columns.

#include <string>

namespace kf::test {

// Creates `path` with empty chat, handle, chat_handle_join, chat_message_join
// and message tables, then runs `sql` (inserts) on it. Throws on SQL errors.
void writeMessagesDB(const std::string& path, const std::string& sql);

// Runs SQL on an existing database file. Throws on errors.
void execSQL(const std::string& path, const std::string& sql);

}  // namespace kf::test
