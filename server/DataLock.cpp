/*
 * Takes an exclusive, non-blocking flock on the data folder's "lock" file and keeps its descriptor
 * in a move-only DataLock; the destructor or a move-assignment closes it, which drops the lock.
 * The holder writes its process id into the file, so a second process that fails to lock can name
 * it in its error.
 */
#include "server/DataLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "support/Files.h"

namespace kf::server {

Result<DataLock> DataLock::take(const std::string& dataDir) {
    Status made = Files::makeDirs(dataDir, 0700);
    if (!made) return made.error();
    const std::string path = Files::join(dataDir, "lock");
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return systemError(errno, "Couldn't open " + path);
    // LOCK_NB makes a held lock fail at once with EWOULDBLOCK instead of waiting for it.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        int err = errno;
        char pid[32] = {};
        // Reads at most 31 bytes of the holder's pid; a failed read gives an empty id, and the
        // message then leaves it out.
        ssize_t n = ::pread(fd, pid, sizeof pid - 1, 0);
        ::close(fd);
        std::string pidText(pid, n > 0 ? static_cast<std::size_t>(n) : 0);
        while (!pidText.empty() && pidText.back() == '\n') pidText.pop_back();
        if (err == EWOULDBLOCK)
            return Error{Error::Kind::system, EWOULDBLOCK,
                         "another keelfold-server" + (pidText.empty() ? "" : " (process " + pidText + ")") +
                             " is using the data folder " + dataDir};
        return systemError(err, "Couldn't lock " + path);
    }
    std::string self = std::to_string(::getpid()) + "\n";
    // The old content is cut before writing, so a shorter pid leaves no old digits behind; a
    // failure here is ignored and the lock still holds.
    if (::ftruncate(fd, 0) == 0) (void)::pwrite(fd, self.data(), self.size(), 0);
    return DataLock(fd);
}

DataLock& DataLock::operator=(DataLock&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = other.fd_;
        other.fd_ = -1;
    }
    return *this;
}

DataLock::~DataLock() {
    if (fd_ >= 0) ::close(fd_);
}

}  // namespace kf::server
