#pragma once
// Reading other programs' SQLite databases through private copies. The live
// files are only ever read by a plain file copy; SQLite opens the copy, which
// may then fold the write-ahead log into itself without touching the original.

#include <sqlite3.h>

#include <optional>
#include <string>
#include <string_view>

#include "support/Result.h"

namespace kf::SqliteCopy {

// Copies `source` to `target`, then its "-wal" and "-shm" companions when they
// exist. Fails with the file system's error when the database or its log
// cannot be copied (without the log the copy would be an older history read
// as if current); the shared-memory index is rebuilt when its copy fails.
Status copyWithCompanions(const std::string& source, const std::string& target);

// An open connection to a private copy; closed with the object.
class Database {
public:
    // Opens read-write (the log is folded into the copy), tunes the connection
    // for a throwaway file and checkpoints. Nothing when SQLite cannot open the
    // file; `message` then holds SQLite's text.
    static std::optional<Database> open(const std::string& path, std::string& message);

    Database(Database&& other) noexcept : db_(other.db_) { other.db_ = nullptr; }
    Database& operator=(Database&&) = delete;
    Database(const Database&) = delete;
    ~Database();

    sqlite3* handle() const { return db_; }
    std::string errorMessage() const { return sqlite3_errmsg(db_); }

private:
    explicit Database(sqlite3* db) : db_(db) {}
    sqlite3* db_;
};

// A prepared statement, finalized with the object. `ok()` is false when the
// text could not be prepared.
class Statement {
public:
    Statement(const Database& db, std::string_view sql);
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    ~Statement() { sqlite3_finalize(stmt_); }

    bool ok() const { return stmt_ != nullptr; }
    // SQLITE_ROW, SQLITE_DONE or SQLite's error code.
    int step() { return sqlite3_step(stmt_); }
    sqlite3_stmt* get() const { return stmt_; }

private:
    sqlite3_stmt* stmt_ = nullptr;
};

// The column through SQLite's text accessor, read as a NUL-terminated string
// with ill-formed UTF-8 replaced by U+FFFD; nothing for NULL.
std::optional<std::string> columnText(sqlite3_stmt* stmt, int column);

}  // namespace kf::SqliteCopy
