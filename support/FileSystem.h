#pragma once
// The file operations that persistent state (profiles, logs, caches, the
// server record) goes through. The base class is the real file system; tests
// derive from it and fail chosen primitives (no space, an I/O error, a short
// write, a crash between write and rename) to show that nothing is lost.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "support/Result.h"

namespace kf {

class FileSystem {
public:
    virtual ~FileSystem() = default;

    // The real file system. It holds no state, so one instance serves all.
    static FileSystem& real();

    // --- primitives, in the manner of the system calls they wrap: -1 with
    // errno set on failure. Overridden by tests to inject faults.
    virtual int open(const std::string& path, int flags, unsigned mode);
    virtual ssize_t write(int fd, const char* data, std::size_t size);
    virtual ssize_t read(int fd, char* data, std::size_t size);
    virtual int sync(int fd);
    virtual int close(int fd);
    virtual int rename(const std::string& from, const std::string& to);
    virtual int unlink(const std::string& path);

    // --- operations built on the primitives.

    // How the written file's permissions are chosen.
    enum class Mode {
        set,        // always `mode`: files only we read (logs, caches, records)
        keepOwn,    // an existing file keeps its permissions, a new one gets `mode`:
                    // files the user owns and may have shared (the profile)
    };
    // Replaces the file at once: writes a temporary sibling, syncs it,
    // renames it into place and syncs the folder, so a reader (or the next
    // start after a crash) sees the old file or the new one, whole.
    Status writeAtomic(const std::string& path, std::string_view bytes, unsigned mode = 0600,
                       Mode how = Mode::set);
    // Appends at the end; a missing file is created with `mode`. A failed
    // append leaves the file as it was.
    Status append(const std::string& path, std::string_view bytes, unsigned mode = 0600);
    // The whole file; nothing when it cannot be opened or read.
    std::optional<std::string> readAll(const std::string& path);
    Status move(const std::string& from, const std::string& to);
    bool remove(const std::string& path);   // false when it was not there or failed

private:
    bool writeAll(int fd, std::string_view bytes);
    Status syncFolderOf(const std::string& path, const std::string& what);
};

}  // namespace kf
