#pragma once
// Unencrypted iPhone backups, as the usual backup tools write them: a folder
// whose Manifest.db lists every backed-up file by domain and path, each stored
// under the hash of its name in a subfolder named by the hash's first two
// characters.

#include <optional>
#include <string>

#include "support/Result.h"

namespace kf::Backup {

inline constexpr const char* kManifest = "Manifest.db";

// What a backup holds for us: the messages database (the same tables as a
// Mac's chat.db) and, when it was backed up, the phone's address book.
struct Contents {
    std::string messages;
    std::optional<std::string> addressBook;
};

// The files the backup at `folder` lists; the address book only when asked
// for (an access check needs the messages alone). Fails with ChatDBError's
// cases: notFound when there is no manifest or no messages database in it,
// notReadable when the manifest cannot be read, sqlite when the manifest is
// not a database (an encrypted backup's is not).
Result<Contents> locate(const std::string& folder, bool withAddressBook = true);

}  // namespace kf::Backup
