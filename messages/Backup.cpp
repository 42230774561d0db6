#include "messages/Backup.h"

#include <sqlite3.h>

#include <memory>
#include <string_view>

#include "messages/ChatDB.h"
#include "messages/SqliteCopy.h"
#include "support/Files.h"

namespace kf::Backup {

namespace {

constexpr std::string_view kDomain = "HomeDomain";
constexpr std::size_t kFileIdLength = 40;   // a SHA-1 in hex

// A backed-up file and the name backups give it: the SHA-1 of its domain, a
// hyphen and its path. The name finds the manifest's row by its key at once,
// where a manifest of a few hundred thousand files has no index on paths.
struct BackedUp {
    std::string_view path;
    std::string_view usualId;
};
constexpr BackedUp kMessages{"Library/SMS/sms.db", "3d0d7e5fb2ce288813306e4d4636395e047a3d28"};
constexpr BackedUp kAddressBook{"Library/AddressBook/AddressBook.sqlitedb",
                                "31bb7ba8914766d4ba40d6dfb6113c8b614be442"};

struct CloseDb {
    void operator()(sqlite3* db) const { sqlite3_close(db); }
};
using Connection = std::unique_ptr<sqlite3, CloseDb>;
struct Finalize {
    void operator()(sqlite3_stmt* stmt) const { sqlite3_finalize(stmt); }
};
using Statement = std::unique_ptr<sqlite3_stmt, Finalize>;

// An SQLite URI for `path`: every byte that could end the path or start an
// escape is percent-encoded.
std::string fileURI(std::string_view path) {
    static const char* hex = "0123456789ABCDEF";
    std::string out = "file:";
    for (unsigned char c : path) {
        if (c == '%' || c == '?' || c == '#' || c < 0x21 || c == 0x7F) {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 0xF];
        } else {
            out += static_cast<char>(c);
        }
    }
    // A backup never changes under us: immutable reads take no lock and write
    // nothing, so the user's files stay exactly as they are without a copy of
    // a manifest that can run to tens of megabytes.
    return out + "?mode=ro&immutable=1";
}

bool isFileId(std::string_view id) {
    if (id.size() != kFileIdLength) return false;
    for (char c : id)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
    return true;
}

// The file id of the row for (domain, path) that `sql` selects; nothing when
// there is none.
std::optional<std::string> fileId(sqlite3* db, const char* sql, const BackedUp& file) {
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &raw, nullptr) != SQLITE_OK) return std::nullopt;
    Statement stmt(raw);
    sqlite3_bind_text(raw, 1, kDomain.data(), static_cast<int>(kDomain.size()), SQLITE_STATIC);
    sqlite3_bind_text(raw, 2, file.path.data(), static_cast<int>(file.path.size()), SQLITE_STATIC);
    sqlite3_bind_text(raw, 3, file.usualId.data(), static_cast<int>(file.usualId.size()), SQLITE_STATIC);
    if (sqlite3_step(raw) != SQLITE_ROW) return std::nullopt;
    return SqliteCopy::columnText(raw, 0);
}

// The stored file of a backed-up file: nothing when the manifest does not
// list it. A file id is used in a path only when it is a plain hash, so the
// manifest cannot point outside the backup.
std::optional<std::string> storedFile(sqlite3* db, const std::string& folder, const BackedUp& file) {
    auto id = fileId(db, "SELECT fileID FROM Files WHERE fileID = ?3 AND domain = ?1 AND relativePath = ?2", file);
    // A tool that names files otherwise is still read, by a scan of the manifest.
    if (!id) id = fileId(db, "SELECT fileID FROM Files WHERE domain = ?1 AND relativePath = ?2 LIMIT 1", file);
    if (!id || !isFileId(*id)) return std::nullopt;
    return Files::join(Files::join(folder, id->substr(0, 2)), *id);
}

Error notABackup(const std::string& folder) {
    return Error{Error::Kind::chatDB, ChatDBError::notFound,
                 "No iPhone backup at " + folder + " (it has no " + kManifest + ")"};
}

}  // namespace

Result<Contents> locate(const std::string& folder, bool withAddressBook) {
    const std::string manifest = Files::join(folder, kManifest);
    if (!Files::exists(manifest)) return notABackup(folder);
    if (!ChatDB::canRead(manifest)) return ChatDBError::makeNotReadable(manifest);

    sqlite3* raw = nullptr;
    int rc = sqlite3_open_v2(fileURI(manifest).c_str(), &raw, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr);
    Connection db(raw);
    if (rc != SQLITE_OK) return ChatDBError::makeSqlite(sqlite3_errmsg(raw));
    // An encrypted backup's manifest is not a database; the first statement says so.
    sqlite3_stmt* probe = nullptr;
    rc = sqlite3_prepare_v2(raw, "SELECT 1 FROM Files LIMIT 1", -1, &probe, nullptr);
    Statement probeStmt(probe);
    if (rc != SQLITE_OK)
        return ChatDBError::makeSqlite(manifest + " can't be read (" + sqlite3_errmsg(raw) +
                                       "); an encrypted backup can't be used, make an unencrypted one");

    auto messages = storedFile(raw, folder, kMessages);
    if (!messages)
        return Error{Error::Kind::chatDB, ChatDBError::notFound,
                     "The iPhone backup at " + folder + " holds no Messages database"};
    Contents contents{*messages, std::nullopt};
    if (withAddressBook) contents.addressBook = storedFile(raw, folder, kAddressBook);
    return contents;
}

}  // namespace kf::Backup
