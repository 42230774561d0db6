#pragma once
// A thin writer's view of SQLite for the sample generator: create a fresh
// database file, run SQL, insert through prepared statements.

#include <sqlite3.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "support/Result.h"

namespace kf::sample {

// A version 4 UUID in canonical upper-case text made from 128 random bits,
// as the Messages app writes its GUIDs.
std::string uuidText(std::uint64_t hi, std::uint64_t lo);

class Statement {
public:
    Statement(sqlite3* db, sqlite3_stmt* st) : db_(db), st_(st) {}
    Statement(Statement&& o) noexcept : db_(o.db_), st_(o.st_) { o.st_ = nullptr; }
    Statement& operator=(Statement&&) = delete;
    Statement(const Statement&) = delete;
    ~Statement() { sqlite3_finalize(st_); }

    void bind(int i, std::int64_t v) { sqlite3_bind_int64(st_, i, v); }
    void bind(int i, int v) { sqlite3_bind_int64(st_, i, v); }
    void bind(int i, double v) { sqlite3_bind_double(st_, i, v); }
    void bind(int i, const char* text) { sqlite3_bind_text(st_, i, text, -1, SQLITE_TRANSIENT); }
    void bind(int i, std::string_view text) {
        sqlite3_bind_text(st_, i, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
    }
    void bind(int i, const std::string& text) { bind(i, std::string_view(text)); }
    void bind(int i, const std::optional<std::string>& text) {
        if (text) bind(i, std::string_view(*text));
        else sqlite3_bind_null(st_, i);
    }
    void bindNull(int i) { sqlite3_bind_null(st_, i); }
    void bindBlob(int i, std::string_view bytes) {
        sqlite3_bind_blob(st_, i, bytes.data(), static_cast<int>(bytes.size()), SQLITE_TRANSIENT);
    }
    // Steps once (an insert), then resets and clears the bindings.
    Status run();

private:
    sqlite3* db_;
    sqlite3_stmt* st_;
};

class SampleDb {
public:
    // Removes any database at `path` (with its journal, -wal and -shm files),
    // creates the parent folders and opens a new, empty database.
    static Result<SampleDb> create(const std::string& path);

    SampleDb(SampleDb&& o) noexcept : db_(o.db_) { o.db_ = nullptr; }
    SampleDb& operator=(SampleDb&&) = delete;
    SampleDb(const SampleDb&) = delete;
    ~SampleDb();

    Status exec(const std::string& sql);
    Result<Statement> prepare(const std::string& sql);
    sqlite3* handle() const { return db_; }
    // Closes now; statements still open are finalized later by their owners.
    Status close();

private:
    explicit SampleDb(sqlite3* db) : db_(db) {}
    Error error(const std::string& what) const;
    sqlite3* db_;
};

}  // namespace kf::sample
