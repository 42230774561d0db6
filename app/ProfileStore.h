#pragma once
// The profile on disk between runs: the current profile in "profile.md" and
// a rebuilt one waiting for approval in "pending.md", both in the support
// folder. The text is stored exactly as given; a file that is missing,
// unreadable, not UTF-8 or only white space counts as absent. A write that
// fails says why; the application keeps the text in memory and shows it.

#include <optional>
#include <string>

#include "support/FileSystem.h"

namespace kf {

// What was last published: the digest of the text the service holds, and when.
struct Publication {
    std::string digest;
    double time = 0;   // seconds since the epoch
};

class ProfileStore {
public:
    static constexpr const char* kProfileFile = "profile.md";
    static constexpr const char* kPendingFile = "pending.md";
    static constexpr const char* kPublicationFile = "published.json";
    // The text each profile had when a build made it (hand edits are what
    // changed since), where its claims came from, and the user's struck and
    // pinned claims.
    static constexpr const char* kBaseFile = "profile.base.md";
    static constexpr const char* kPendingBaseFile = "pending.base.md";
    static constexpr const char* kOriginsFile = "sources.json";
    static constexpr const char* kUserClaimsFile = "claims.json";
    // What the last automatic update added and left out.
    static constexpr const char* kLastUpdateFile = "update.json";

    explicit ProfileStore(std::string directory, FileSystem& files = FileSystem::real());

    // The folder, created private (0700) with its parents when missing.
    const std::string& directory() const;

    std::optional<std::string> load() const;
    std::optional<std::string> loadPending() const;
    // Atomic: a reader, or the next start after a crash, finds the old file
    // or the new one, whole. A new profile file is private; a replaced one
    // keeps the permissions its owner gave it.
    Status save(const std::string& text) const;
    Status savePending(const std::string& text) const;
    void remove() const;
    void removePending() const;

    // The record of the last publish; nothing when absent or unreadable.
    std::optional<Publication> loadPublication() const;
    Status savePublication(const Publication& publication) const;
    void removePublication() const;

    // Small private files of their own; nothing when absent or unreadable.
    std::optional<std::string> loadFile(const char* name) const;
    Status saveFile(const char* name, const std::string& text) const;
    void removeFile(const char* name) const;
    // Moves a file that cannot be read aside (to "<name>.damaged-<n>"), so
    // that it is kept and nothing writes over it; the new path, or the error.
    Result<std::string> setAside(const char* name, double now) const;

private:
    std::optional<std::string> read(const char* name) const;
    Status write(const char* name, const std::string& text) const;

    std::string directory_;
    FileSystem& files_;
};

}  // namespace kf
