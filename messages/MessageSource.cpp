/*
 * Turns the path a user chose into the Messages database to read: a folder goes through
 * Backup::locate, which also yields a phone address book, and anything else is the database
 * itself. Loading and excerpts resolve first, then hand the file to ChatDB; readability and stamps
 * work from the same choice.
 */
#include "messages/MessageSource.h"

#include <sys/stat.h>

#include "messages/Backup.h"

namespace kf::MessageSource {

namespace {

bool isFolder(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// A file stat cannot describe gets the default {-1, 0}; 2 s and 5 ns give 2000000005.
FileStamp fileStamp(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return {};
    return {static_cast<std::int64_t>(st.st_size),
            static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
}

}  // namespace

Result<Resolved> resolve(const std::string& path) {
    // A path that does not exist also lands here, so its failure shows later, when ChatDB opens
    // it.
    if (!isFolder(path)) return Resolved{path, std::nullopt};
    auto contents = Backup::locate(path);
    if (!contents) return contents.error();
    return Resolved{contents->messages, contents->addressBook};
}

bool canRead(const std::string& path) {
    if (!isFolder(path)) return ChatDB::canRead(path);
    auto contents = Backup::locate(path, false);
    return contents && ChatDB::canRead(contents->messages);
}

std::optional<Stamp> stamp(const std::string& path) {
    std::string database = path;
    if (isFolder(path)) {
        auto contents = Backup::locate(path, false);
        if (!contents) return std::nullopt;
        database = std::move(contents->messages);
    }
    Stamp s{database, fileStamp(database), fileStamp(database + "-wal")};
    // Only a missing database gives nothing; a missing log keeps size -1 and still compares.
    if (s.file.size < 0) return std::nullopt;
    return s;
}

Result<Loaded> load(const std::string& path, const std::string& addressBookDir, const std::string& tempDir) {
    auto files = resolve(path);
    if (!files) return files.error();
    auto extraction = ChatDB::extract(files->messages, tempDir);
    if (!extraction) return extraction.error();
    // The Mac books fill the map first, so their keys win over the backup's book, which keeps
    // existing keys.
    Loaded loaded{std::move(extraction).value(), Contacts::nameMap(addressBookDir, tempDir)};
    if (files->addressBook) Contacts::addPhoneBook(*files->addressBook, tempDir, loaded.names);
    return loaded;
}

Result<Chat> readExcerpt(const std::string& path, const std::string& chatKey, double from, double to) {
    auto files = resolve(path);
    if (!files) return files.error();
    return ChatDB::readExcerpt(files->messages, chatKey, from, to);
}

}  // namespace kf::MessageSource
