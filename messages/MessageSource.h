#pragma once
// Where a build's messages come from: the database the user chose, which is
// either a Messages database file (a copy of a Mac's chat.db) or an iPhone
// backup folder.

#include <cstdint>
#include <optional>
#include <string>

#include "messages/ChatDB.h"
#include "messages/Contacts.h"
#include "support/Result.h"

namespace kf::MessageSource {

// The database file a choice names, and the phone's address book for a backup.
struct Resolved {
    std::string messages;
    std::optional<std::string> addressBook;
};

// A folder is read as a backup; anything else is the database file itself.
Result<Resolved> resolve(const std::string& path);

// What "access to the messages" means: the database file that `path` names
// opens for reading. Cheap enough for a poll every few seconds.
bool canRead(const std::string& path);

// A file as the file system describes it, without reading it.
struct FileStamp {
    std::int64_t size = -1;          // -1: there is no such file
    std::int64_t modifiedNs = 0;     // modification time, nanoseconds since the epoch
    bool operator==(const FileStamp&) const = default;
};

// What can be known of the messages without copying them: the database file
// a choice names and its write-ahead log. New messages change one of them;
// the same stamp means the same messages.
struct Stamp {
    std::string database;   // the file read (a backup's messages database for a folder)
    FileStamp file;
    FileStamp log;          // the "-wal" companion
    bool operator==(const Stamp&) const = default;
};

// The stamp of the messages `path` names; nothing when it names none. A few
// system calls (and the manifest's keyed lookup for a backup folder).
std::optional<Stamp> stamp(const std::string& path);

struct Loaded {
    ExtractionResult extraction;
    NameMap names;
};

// The conversations and the name map: the address books in `addressBookDir`
// first, then a backup's own book. Errors are ChatDBError's.
Result<Loaded> load(const std::string& path, const std::string& addressBookDir, const std::string& tempDir);

// One chat's messages between two times, for a look at the lines behind a
// claim (ChatDB::readExcerpt), from a database file or a backup folder, with
// their senders.
Result<Chat> readExcerpt(const std::string& path, const std::string& chatKey, double from, double to);

}  // namespace kf::MessageSource
