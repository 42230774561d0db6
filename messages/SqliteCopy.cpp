#include "messages/SqliteCopy.h"

#include <cstring>

#include "support/Files.h"
#include "support/Unicode.h"

namespace kf::SqliteCopy {

Status copyWithCompanions(const std::string& source, const std::string& target) {
    if (Status s = Files::copy(source, target); !s) return s;
    // Without its log the copy is an older state of the history: that is a
    // failed read, not a quiet one. The shared-memory index is rebuilt from
    // the log when missing.
    if (const std::string log = source + "-wal"; Files::exists(log)) {
        if (Status s = Files::copy(log, target + "-wal"); !s) return s;
    }
    if (const std::string index = source + "-shm"; Files::exists(index)) (void)Files::copy(index, target + "-shm");
    return okStatus();
}

std::optional<Database> Database::open(const std::string& path, std::string& message) {
    sqlite3* db = nullptr;
    // One thread uses the connection; the copy already exists.
    int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX,
                             nullptr);
    if (rc != SQLITE_OK) {
        message = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
        sqlite3_close(db);
        return std::nullopt;
    }
    // The copy is thrown away afterwards: durability buys nothing, and the
    // checkpoint of a large log would otherwise wait on fsync. Failures of
    // these (a file that is not a database, say) show at the first prepare.
    sqlite3_exec(db, "PRAGMA synchronous=OFF;", nullptr, nullptr, nullptr);
    sqlite3_exec(db, "PRAGMA wal_checkpoint(TRUNCATE);", nullptr, nullptr, nullptr);
    return Database(db);
}

Database::~Database() {
    if (db_) sqlite3_close(db_);
}

Statement::Statement(const Database& db, std::string_view sql) {
    if (sqlite3_prepare_v2(db.handle(), sql.data(), static_cast<int>(sql.size()), &stmt_,
                           nullptr) != SQLITE_OK) {
        sqlite3_finalize(stmt_);
        stmt_ = nullptr;
    }
}

std::optional<std::string> columnText(sqlite3_stmt* stmt, int column) {
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt, column));
    if (!p) return std::nullopt;
    auto n = static_cast<std::size_t>(sqlite3_column_bytes(stmt, column));
    // A text value may hold NUL bytes; as a C string it ends at the first.
    if (const void* nul = std::memchr(p, 0, n)) n = static_cast<const char*>(nul) - p;
    return Unicode::repairUtf8(std::string_view(p, n));
}

}  // namespace kf::SqliteCopy
