/*
 * SQLite helpers for the sample writer. SampleDb owns one connection, creates its file fresh and
 * hands out Statements that borrow it. Each Statement::run inserts one row and readies the
 * statement for the next. Failures come back as Error values carrying SQLite's message.
 */
#include "tools/SampleDb.h"

#include "support/Files.h"
#include "support/Strings.h"

namespace kf::sample {
namespace {

Error sqliteError(sqlite3* db, const std::string& what) {
    return Error{Error::Kind::system, 0, what + ": " + (db ? sqlite3_errmsg(db) : "out of memory")};
}

}  // namespace

// hi supplies the first 16 hex digits and lo the last 16. hi's bits 12 to 15 become 4 and lo's top
// two bits become binary 10, so 122 random bits remain.
std::string uuidText(std::uint64_t hi, std::uint64_t lo) {
    return Strings::format("%08llX-%04llX-%04llX-%04llX-%012llX", (unsigned long long)(hi >> 32),
                           (unsigned long long)((hi >> 16) & 0xFFFF), (unsigned long long)((hi & 0x0FFF) | 0x4000),
                           (unsigned long long)(((lo >> 48) & 0x3FFF) | 0x8000),
                           (unsigned long long)(lo & 0xFFFFFFFFFFFFull));
}

// Reset and clear run even after a failed step, so the next row starts from a clean statement with
// every parameter NULL until bound.
Status Statement::run() {
    int rc = sqlite3_step(st_);
    sqlite3_reset(st_);
    sqlite3_clear_bindings(st_);
    if (rc != SQLITE_DONE && rc != SQLITE_ROW) return sqliteError(db_, "insert failed");
    return okStatus();
}

Result<SampleDb> SampleDb::create(const std::string& path) {
    // The old sidecar files go with the database, so no earlier -wal or journal is left beside the
    // new file.
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) Files::remove(path + suffix);
    if (auto made = Files::makeDirs(Files::dirName(path), 0755); !made) return made.error();
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK) {
        Error e = sqliteError(db, "cannot create " + path);
        sqlite3_close(db);
        return e;
    }
    return SampleDb(db);
}

SampleDb::~SampleDb() {
    if (db_) sqlite3_close_v2(db_);
}

Error SampleDb::error(const std::string& what) const { return sqliteError(db_, what); }

Status SampleDb::exec(const std::string& sql) {
    char* msg = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &msg) != SQLITE_OK) {
        Error e{Error::Kind::system, 0, "SQL failed: " + std::string(msg ? msg : "?")};
        sqlite3_free(msg);
        return e;
    }
    return okStatus();
}

Result<Statement> SampleDb::prepare(const std::string& sql) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) return error("cannot prepare");
    return Statement(db_, st);
}

Status SampleDb::close() {
    if (db_ && sqlite3_close_v2(db_) != SQLITE_OK) return error("cannot close");
    db_ = nullptr;
    return okStatus();
}

}  // namespace kf::sample
