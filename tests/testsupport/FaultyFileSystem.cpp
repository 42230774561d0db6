/*
 * Passes the real file system calls through, and first checks each one, under a mutex, against the
 * single armed fault and the path text it targets. open records each descriptor's path, so write,
 * read and sync, which get only a descriptor, can be matched against that text; close forgets it,
 * and rename is matched on its destination. Short writes and broken reads take two steps: the
 * first call on a descriptor marks it in cut_ and moves half the bytes, and a later call on that
 * marked descriptor fails. inject rearms the fault and drops the marks but never resets the
 * failure count.
 */
#include "testsupport/FaultyFileSystem.h"

#include <unistd.h>

#include <cerrno>

namespace kf::test {

const char* faultName(FaultyFileSystem::Fault fault) {
    using Fault = FaultyFileSystem::Fault;
    switch (fault) {
        case Fault::none: return "none";
        case Fault::noSpace: return "noSpace";
        case Fault::ioError: return "ioError";
        case Fault::shortWrite: return "shortWrite";
        case Fault::failedSync: return "failedSync";
        case Fault::failedRename: return "failedRename";
        case Fault::crashBeforeRename: return "crashBeforeRename";
        case Fault::brokenRead: return "brokenRead";
    }
    return "?";
}

void FaultyFileSystem::inject(Fault fault, std::string pathPart) {
    std::lock_guard lock(mutex_);
    fault_ = fault;
    pathPart_ = std::move(pathPart);
    cut_.clear();
}

int FaultyFileSystem::failures() const {
    std::lock_guard lock(mutex_);
    return failures_;
}

// Callers hold mutex_. An empty pathPart_ matches every path, because find of an empty string
// returns 0; a descriptor that open() never recorded has an empty path, so only an empty pathPart_
// matches it.
bool FaultyFileSystem::hits(Fault fault, const std::string& path) {
    if (fault_ != fault || path.find(pathPart_) == std::string::npos) return false;
    ++failures_;
    return true;
}

std::string FaultyFileSystem::pathOf(int fd) const {
    auto it = paths_.find(fd);
    return it == paths_.end() ? std::string() : it->second;
}

int FaultyFileSystem::open(const std::string& path, int flags, unsigned mode) {
    int fd = FileSystem::open(path, flags, mode);
    if (fd >= 0) {
        std::lock_guard lock(mutex_);
        paths_[fd] = path;
        cut_.erase(fd);
    }
    return fd;
}

ssize_t FaultyFileSystem::write(int fd, const char* data, std::size_t size) {
    {
        std::lock_guard lock(mutex_);
        const std::string path = pathOf(fd);
        // A short write's second part, or one too small to cut, fails.
        const bool cutNow = cut_.count(fd) > 0 || size < 2;
        // For a 10-byte write under shortWrite, the first call marks the descriptor and writes 5
        // bytes, and the next call on it fails with ENOSPC. A write of 0 or 1 bytes fails at once.
        if (hits(Fault::noSpace, path) || (cutNow && hits(Fault::shortWrite, path))) {
            errno = ENOSPC;
            return -1;
        }
        if (hits(Fault::ioError, path)) {
            errno = EIO;
            return -1;
        }
        if (fault_ == Fault::shortWrite && path.find(pathPart_) != std::string::npos) {
            cut_.insert(fd);
            size /= 2;
        }
    }
    return FileSystem::write(fd, data, size);
}

ssize_t FaultyFileSystem::read(int fd, char* data, std::size_t size) {
    {
        std::lock_guard lock(mutex_);
        const std::string path = pathOf(fd);
        if (cut_.count(fd) && hits(Fault::brokenRead, path)) {
            errno = EIO;
            return -1;
        }
        if (fault_ == Fault::brokenRead && path.find(pathPart_) != std::string::npos) {
            cut_.insert(fd);
            ssize_t got = FileSystem::read(fd, data, size);
            if (got < 2) return got;
            // Half is handed over; the rest stays unread, where the error comes.
            ::lseek(fd, -(got - got / 2), SEEK_CUR);
            // With got = 9, lseek steps back 5 bytes and 4 are returned. The next read on this
            // descriptor then fails before it reaches those 5.
            return got / 2;
        }
    }
    return FileSystem::read(fd, data, size);
}

int FaultyFileSystem::sync(int fd) {
    {
        std::lock_guard lock(mutex_);
        if (hits(Fault::failedSync, pathOf(fd))) {
            errno = EIO;
            return -1;
        }
    }
    return FileSystem::sync(fd);
}

int FaultyFileSystem::close(int fd) {
    {
        std::lock_guard lock(mutex_);
        paths_.erase(fd);
        cut_.erase(fd);
    }
    return FileSystem::close(fd);
}

int FaultyFileSystem::rename(const std::string& from, const std::string& to) {
    {
        std::lock_guard lock(mutex_);
        if (hits(Fault::crashBeforeRename, to)) throw Crash{};
        if (hits(Fault::failedRename, to)) {
            errno = EIO;
            return -1;
        }
    }
    return FileSystem::rename(from, to);
}

}  // namespace kf::test
