#pragma once
// Small file helpers shared by every subsystem. Paths are plain UTF-8 strings.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "support/FileSystem.h"
#include "support/Result.h"

namespace kf::Files {

bool exists(const std::string& path);
bool isRegularFile(const std::string& path);
bool isExecutableFile(const std::string& path);
std::optional<std::uint64_t> size(const std::string& path);

// Whole-file read; nothing when the file cannot be opened or read.
std::optional<std::string> read(const std::string& path);
// Whole-file read that also requires valid UTF-8.
std::optional<std::string> readUtf8(const std::string& path);

// The real file system's FileSystem::writeAtomic: the old file or the new
// one, whole, with `mode` (0600 by default: everything we write is private).
Status writeAtomic(const std::string& path, std::string_view bytes, unsigned mode = 0600,
                   FileSystem::Mode how = FileSystem::Mode::set);
// Opens for append and writes; when the file cannot be opened it is created.
Status append(const std::string& path, std::string_view bytes, unsigned mode = 0600);

Status copy(const std::string& from, const std::string& to, unsigned mode = 0600);
Status rename(const std::string& from, const std::string& to);
bool remove(const std::string& path);       // false when it was not there or failed
void removeTree(const std::string& path);   // failures ignored
Status makeDirs(const std::string& path, unsigned mode = 0700);
// A folder only we may enter: created 0700 with its parents, and tightened to
// 0700 when it exists with a wider mode. Returns `path`; failures are ignored
// (the file operations in it fail where they happen).
const std::string& ensurePrivateDir(const std::string& path);

std::string join(const std::string& dir, const std::string& name);
std::string dirName(const std::string& path);

// A folder of our own for private copies of the user's databases, created
// with mode 0700 in `tempDir` (made first when missing) and named
// <tag>-<pid>-<process start>-<random>; creation fails if the name exists.
// Removed with everything in it when the object is destroyed. The name lets
// a signal handler find this process's folders and a later run tell whether
// a folder's owner still lives.
class PrivateTempDir {
public:
    static Result<PrivateTempDir> create(const std::string& tempDir, const std::string& tag);
    PrivateTempDir(PrivateTempDir&& other) noexcept;
    PrivateTempDir& operator=(PrivateTempDir&&) = delete;
    PrivateTempDir(const PrivateTempDir&) = delete;
    ~PrivateTempDir();
    const std::string& path() const { return path_; }

private:
    explicit PrivateTempDir(std::string path) : path_(std::move(path)) {}
    std::string path_;
};

// Removes every private folder of this process in `tempDir`. Used on the way
// out after a terminating signal.
void removeOwnPrivateDirs(const std::string& tempDir);
// Removes the private folders in `tempDir` that belong to our account and to
// processes that no longer run (a run that was killed or crashed). Folders of
// other accounts and of live runs are left alone.
void removeStalePrivateDirs(const std::string& tempDir);

}  // namespace kf::Files
