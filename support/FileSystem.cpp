/*
 * Implements the FileSystem class: the virtual primitives pass straight to the POSIX calls, and
 * the composite operations (atomic replace, append, whole read, move) do their opening, reading,
 * writing, syncing and renaming through those primitives, so a subclass that overrides one changes
 * how the operations behave when it fails. Atomic replacement writes a temporary sibling, syncs
 * it, renames it over the target and then syncs the folder; move ends with the same folder sync.
 * Failures come back as a Status built from the errno of the step that failed.
 */
#include "support/FileSystem.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>

namespace kf {

// A function-local static is built once, even when the first calls come from several threads at
// the same time; the class keeps no data, so one instance is enough.
FileSystem& FileSystem::real() {
    static FileSystem instance;
    return instance;
}

// O_CLOEXEC is added to every open, so the descriptors are not inherited by programs this process
// executes.
int FileSystem::open(const std::string& path, int flags, unsigned mode) {
    return ::open(path.c_str(), flags | O_CLOEXEC, static_cast<mode_t>(mode));
}

ssize_t FileSystem::write(int fd, const char* data, std::size_t size) { return ::write(fd, data, size); }

ssize_t FileSystem::read(int fd, char* data, std::size_t size) { return ::read(fd, data, size); }

int FileSystem::sync(int fd) { return ::fsync(fd); }

int FileSystem::close(int fd) { return ::close(fd); }

int FileSystem::rename(const std::string& from, const std::string& to) {
    return ::rename(from.c_str(), to.c_str());
}

int FileSystem::unlink(const std::string& path) { return ::unlink(path.c_str()); }

// Loops until every byte is taken: a partial write moves on by what was written, an interrupted
// one is retried, and a write that takes nothing becomes EIO so the loop cannot spin.
bool FileSystem::writeAll(int fd, std::string_view bytes) {
    const char* p = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
        ssize_t n = write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (n == 0) {
            errno = EIO;
            return false;
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    return true;
}

Status FileSystem::writeAtomic(const std::string& path, std::string_view bytes, unsigned mode, Mode how) {
    struct stat st;
    // With keepOwn, an existing target's permission bits (07777 also keeps setuid, setgid and
    // sticky) replace `mode`; when the target is missing, `mode` stays.
    if (how == Mode::keepOwn && ::stat(path.c_str(), &st) == 0) mode = st.st_mode & 07777;

    // A fresh random name per attempt; O_EXCL refuses anything already there.
    std::random_device random;
    std::string tmp;
    int fd = -1;
    // At most eight names of eight characters from 36 letters and digits are tried; only a name
    // collision (EEXIST) tries again, and any other error stops at once.
    for (int attempt = 0; attempt < 8 && fd < 0; ++attempt) {
        static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
        tmp = path + ".tmp-";
        for (int i = 0; i < 8; ++i) tmp += kAlphabet[random() % (sizeof kAlphabet - 1)];
        fd = open(tmp, O_WRONLY | O_CREAT | O_EXCL, 0600);
        if (fd < 0 && errno != EEXIST) break;
    }
    if (fd < 0) return systemError(errno, "Couldn't write " + path);
    ::fchmod(fd, static_cast<mode_t>(mode));   // exact bits, whatever the umask

    // errno is saved right after the write and sync, because close may change it; a close failure
    // replaces it only when nothing failed before.
    bool ok = writeAll(fd, bytes) && sync(fd) == 0;
    int err = errno;
    if (close(fd) != 0 && ok) {
        ok = false;
        err = errno;
    }
    // On any failure the temporary file is unlinked and the target is left as it was.
    if (!ok) {
        unlink(tmp);
        return systemError(err, "Couldn't write " + path);
    }
    if (rename(tmp, path) != 0) {
        err = errno;
        unlink(tmp);
        return systemError(err, "Couldn't write " + path);
    }
    // Only the folder sync remains; its failure is reported even though the new file is already in
    // place.
    return syncFolderOf(path, "Couldn't write " + path);
}

// A rename lasts through a power cut only once its folder is synced. File
// systems that cannot sync a folder (EINVAL) have nothing to sync.
Status FileSystem::syncFolderOf(const std::string& path, const std::string& what) {
    // The folder is the part before the last slash: "a/b/c" gives "a/b", "/c" gives "/", and a
    // bare "c" gives ".".
    const auto slash = path.find_last_of('/');
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    const int fd = open(folder, O_RDONLY | O_DIRECTORY, 0);
    if (fd < 0) return systemError(errno, what);
    const int synced = sync(fd);
    const int err = errno;
    close(fd);
    if (synced != 0 && err != EINVAL) return systemError(err, what);
    return okStatus();
}

Status FileSystem::append(const std::string& path, std::string_view bytes, unsigned mode) {
    int fd = open(path, O_WRONLY | O_APPEND | O_CREAT, mode);
    if (fd < 0) return systemError(errno, "Couldn't open " + path);
    // A write that fails part-way is cut back to where the file ended, so the
    // next append does not run on from half a record.
    struct stat st;
    // The size is taken before writing; if fstat fails, a failed write cannot be cut back.
    const bool sized = ::fstat(fd, &st) == 0;
    bool ok = writeAll(fd, bytes);
    int err = errno;
    if (!ok && sized) (void)::ftruncate(fd, st.st_size);
    close(fd);
    if (!ok) return systemError(err, "Couldn't write " + path);
    return okStatus();
}

// A regular file's size only sets how much memory to reserve; reading goes on in 64 KiB pieces
// until read returns 0, so a file that grows meanwhile is read to its new end, and a read error
// other than EINTR gives nothing.
std::optional<std::string> FileSystem::readAll(const std::string& path) {
    int fd = open(path, O_RDONLY, 0);
    if (fd < 0) return std::nullopt;
    std::string out;
    struct stat st;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0)
        out.reserve(static_cast<std::size_t>(st.st_size));
    char buf[65536];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            close(fd);
            return std::nullopt;
        }
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    close(fd);
    return out;
}

// Renames, then syncs the destination's folder so the new name lasts.
Status FileSystem::move(const std::string& from, const std::string& to) {
    if (rename(from, to) != 0) return systemError(errno, "Couldn't move " + from);
    return syncFolderOf(to, "Couldn't move " + from);
}

bool FileSystem::remove(const std::string& path) { return unlink(path) == 0; }

}  // namespace kf
