#include "messages/Contacts.h"

#include <dirent.h>
#include <unistd.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "messages/SqliteCopy.h"
#include "support/Files.h"
#include "support/Unicode.h"

namespace kf::Contacts {

namespace {

constexpr const char* bookFile = "AddressBook-v22.abcddb";
constexpr std::size_t keptNumberCharacters = 10;
// Shorter numbers (service codes and the like) would match too many handles.
constexpr std::size_t shortestPhoneKey = 7;

struct Normalized {
    std::string text;
    std::size_t characters = 0;
};

Normalized normalizeCounted(std::string_view s) {
    Normalized out;
    if (Unicode::isAscii(s)) {
        // Every ASCII character is its own cluster here (CR LF is not a number).
        for (char c : s)
            if (c >= '0' && c <= '9') out.text += c;
        out.characters = out.text.size();
        if (out.characters > keptNumberCharacters) {
            out.text.erase(0, out.characters - keptNumberCharacters);
            out.characters = keptNumberCharacters;
        }
        return out;
    }
    std::vector<std::string_view> kept;
    Unicode::forEachGrapheme(s, [&](std::string_view cluster) {
        if (Unicode::isNumberCodePoint(Unicode::firstCodePoint(cluster))) kept.push_back(cluster);
    });
    std::size_t from = kept.size() > keptNumberCharacters ? kept.size() - keptNumberCharacters : 0;
    for (std::size_t i = from; i < kept.size(); ++i) out.text += kept[i];
    out.characters = kept.size() - from;
    return out;
}

std::vector<std::string> candidateFiles(const std::string& base) {
    std::vector<std::string> files{Files::join(base, bookFile)};
    const std::string sources = Files::join(base, "Sources");
    if (DIR* dir = ::opendir(sources.c_str())) {
        while (const dirent* entry = ::readdir(dir)) {
            std::string_view name = entry->d_name;
            if (name == "." || name == "..") continue;
            files.push_back(sources + "/" + entry->d_name + "/" + bookFile);
        }
        ::closedir(dir);
    }
    return files;
}

using Records = std::unordered_map<std::int64_t, std::string>;

// Steps through the rows while they come; a statement that did not prepare
// gives none.
template <class RowFn>
void forEachRow(SqliteCopy::Statement& stmt, RowFn&& onRow) {
    if (!stmt.ok()) return;
    while (stmt.step() == SQLITE_ROW) onRow(stmt.get());
}

// Rows of (owner, value): a value whose owner has a name record is stored
// under keyOf(value), unless that gives nothing or the key is already taken.
template <class KeyFn>
void addKeys(const SqliteCopy::Database& db, std::string_view sql, const Records& records,
             NameMap& names, KeyFn&& keyOf) {
    SqliteCopy::Statement stmt(db, sql);
    forEachRow(stmt, [&](sqlite3_stmt* row) {
        auto value = SqliteCopy::columnText(row, 1);
        if (!value) return;
        auto owner = records.find(sqlite3_column_int64(row, 0));
        if (owner == records.end()) return;
        if (auto key = keyOf(*value)) names.try_emplace(std::move(*key), owner->second);
    });
}

// The queries that read one kind of address book, with the same columns:
// (row id, first name, last name, organization), then (owner, number) and
// (owner, address).
struct BookQueries {
    std::string_view people;
    std::string_view phones;
    std::string_view emails;
};

constexpr BookQueries macBook{
    "SELECT Z_PK, ZFIRSTNAME, ZLASTNAME, ZORGANIZATION FROM ZABCDRECORD",
    "SELECT ZOWNER, ZFULLNUMBER FROM ZABCDPHONENUMBER",
    "SELECT ZOWNER, ZADDRESS FROM ZABCDEMAILADDRESS",
};

// A phone's book keeps numbers (property 3) and addresses (property 4) in one table.
constexpr BookQueries phoneBook{
    "SELECT ROWID, First, Last, Organization FROM ABPerson",
    "SELECT record_id, value FROM ABMultiValue WHERE property = 3",
    "SELECT record_id, value FROM ABMultiValue WHERE property = 4",
};

// Adds the names of one address-book file to `names`; keys already there stay.
void readBook(const std::string& file, const BookQueries& queries, const std::string& tempDir,
              NameMap& names) {
    auto folder = Files::PrivateTempDir::create(tempDir, "ab");
    if (!folder) return;
    const std::string copyPath = Files::join(folder->path(), "ab.db");
    if (!SqliteCopy::copyWithCompanions(file, copyPath)) return;
    std::string message;
    auto db = SqliteCopy::Database::open(copyPath, message);
    if (!db) return;

    // Row ids are only meaningful within one file.
    Records records;

    SqliteCopy::Statement people(*db, queries.people);
    forEachRow(people, [&](sqlite3_stmt* row) {
        std::string name;
        bool any = false;
        for (int column : {1, 2}) {
            if (auto part = SqliteCopy::columnText(row, column)) {
                if (any) name += ' ';
                name += *part;
                any = true;
            }
        }
        if (name.empty()) {
            auto organization = SqliteCopy::columnText(row, 3);
            if (!organization || organization->empty()) return;
            name = std::move(*organization);
        }
        records[sqlite3_column_int64(row, 0)] = std::move(name);
    });

    addKeys(*db, queries.phones, records, names,
            [](const std::string& number) -> std::optional<std::string> {
                Normalized key = normalizeCounted(number);
                if (key.characters < shortestPhoneKey) return std::nullopt;
                return std::move(key.text);
            });
    addKeys(*db, queries.emails, records, names,
            [](const std::string& address) -> std::optional<std::string> {
                return Unicode::lowerCase(address);
            });
}

}  // namespace

NameMap nameMap(const std::string& baseFolder, const std::string& tempDir) {
    NameMap names;
    for (const std::string& file : candidateFiles(baseFolder))
        if (::access(file.c_str(), R_OK) == 0) readBook(file, macBook, tempDir, names);
    return names;
}

void addPhoneBook(const std::string& file, const std::string& tempDir, NameMap& names) {
    if (::access(file.c_str(), R_OK) == 0) readBook(file, phoneBook, tempDir, names);
}

std::string normalize(std::string_view s) { return normalizeCounted(s).text; }

std::string handleKey(std::string_view handle) {
    if (handle.find('@') != std::string_view::npos) return Unicode::lowerCase(handle);
    return normalize(handle);
}

const std::string* lookup(const NameMap& names, std::string_view handle) {
    auto it = names.find(handleKey(handle));
    return it == names.end() ? nullptr : &it->second;
}

}  // namespace kf::Contacts
