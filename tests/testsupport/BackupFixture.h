#pragma once
// Unencrypted iPhone backup folders made by the tests: a Manifest.db that
// lists the files by domain and path, each stored under its hashed name.

#include <optional>
#include <string>

namespace kf::test {

// The phone address book's two tables, as far as the reader uses them.
extern const char* const phoneBookSchema;

struct PhoneBackup {
    std::string folder;
    std::string messages;      // the stored messages database
    std::string addressBook;   // the stored address book ("" when none)
};

// Writes a backup into `folder` (created): the messages database with the
// Messages tables plus `messagesSql`, and, when given, the address book with
// phoneBookSchema plus `contactsSql`.
PhoneBackup writePhoneBackup(const std::string& folder, const std::string& messagesSql,
                             const std::optional<std::string>& contactsSql = std::nullopt);

}  // namespace kf::test
