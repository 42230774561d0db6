#pragma once
// Small file helpers shared by every subsystem. Paths are plain UTF-8 strings.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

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

// Replaces the file at once: writes a temporary sibling, fsyncs, renames.
// New files get `mode` (0600 by default: everything we write is private).
Status writeAtomic(const std::string& path, std::string_view bytes, unsigned mode = 0600);
// Opens for append and writes; when the file cannot be opened it is created.
Status append(const std::string& path, std::string_view bytes, unsigned mode = 0600);

Status copy(const std::string& from, const std::string& to, unsigned mode = 0600);
Status rename(const std::string& from, const std::string& to);
bool remove(const std::string& path);       // false when it was not there or failed
void removeTree(const std::string& path);   // failures ignored
Status makeDirs(const std::string& path, unsigned mode = 0700);

std::string join(const std::string& dir, const std::string& name);
std::string dirName(const std::string& path);

// A folder of our own, created with mode 0700 under the temporary folder,
// named prefix + random suffix; creation fails if the name exists. Removed
// with everything in it when the object is destroyed.
class PrivateTempDir {
public:
    static Result<PrivateTempDir> create(const std::string& prefix);
    PrivateTempDir(PrivateTempDir&& other) noexcept;
    PrivateTempDir& operator=(PrivateTempDir&&) = delete;
    PrivateTempDir(const PrivateTempDir&) = delete;
    ~PrivateTempDir();
    const std::string& path() const { return path_; }

private:
    explicit PrivateTempDir(std::string path) : path_(std::move(path)) {}
    std::string path_;
};

}  // namespace kf::Files
