/*
 * Implements the small file helpers: reads, atomic writes, appends, renames and removals go
 * through the real FileSystem, while copying, folder creation and the stat checks call the system
 * directly. Private temporary folders are named <tag>-<pid>-<start time>-<six characters>;
 * ownPrefix and mkdtemp build that name and parsePrivateName reads it back, which lets
 * forEachPrivateDir find them. removeOwnPrivateDirs picks this process's folders by pid alone, and
 * removeStalePrivateDirs keeps only those whose pid still runs with the recorded start time.
 */
#include "support/Files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "support/FileSystem.h"
#include "support/Proc.h"
#include "support/Unicode.h"

namespace kf::Files {
namespace fs = std::filesystem;

namespace {

// The tags of private folders; a folder is one of ours only with one of these.
constexpr const char* kPrivateTags[] = {"kf", "ab"};

bool writeFully(int fd, std::string_view bytes) {
    const char* p = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    return true;
}

// The start time is in the name because pids are reused: a later run can tell a new process with
// the same pid from the folder's owner. When it cannot be read, 0 is written.
std::string ownPrefix(const std::string& tag) {
    const pid_t pid = ::getpid();
    return tag + "-" + std::to_string(pid) + "-" +
           std::to_string(Proc::startTime(pid).value_or(0)) + "-";
}

// The pid and start time read back from a folder name.
struct PrivateName {
    pid_t pid = 0;
    std::uint64_t start = 0;
};

// Parses <tag>-<pid>-<start>-<6 characters> for one of our tags.
std::optional<PrivateName> parsePrivateName(std::string_view name) {
    for (std::string_view tag : kPrivateTags) {
        // A name must begin with a tag and a dash and go on after it; for example
        // "kf-1234-5678-a1B2c3" gives pid 1234 and start 5678.
        if (name.size() <= tag.size() + 1 || name.substr(0, tag.size()) != tag || name[tag.size()] != '-')
            continue;
        std::string rest(name.substr(tag.size() + 1));
        char* end = nullptr;
        unsigned long long pid = std::strtoull(rest.c_str(), &end, 10);
        // A missing number or dash, a pid of 0 or one above 4194304 rejects the name at once
        // rather than trying the next tag.
        if (end == rest.c_str() || *end != '-' || pid == 0 || pid > 4194304) return std::nullopt;
        const char* startText = end + 1;
        unsigned long long start = std::strtoull(startText, &end, 10);
        // What follows the start time must be exactly six characters, the length mkdtemp fills in.
        if (end == startText || *end != '-' || std::strlen(end + 1) != 6) return std::nullopt;
        return PrivateName{static_cast<pid_t>(pid), start};
    }
    return std::nullopt;
}

// Calls fn(path, name) for each folder in tempDir that is one of ours by name
// and is a real folder (not a link) owned by our account.
template <class Fn>
void forEachPrivateDir(const std::string& tempDir, Fn&& fn) {
    // A temporary folder that cannot be opened means nothing to visit; entries such as "." and
    // ".." fail to parse and are skipped.
    DIR* dir = ::opendir(tempDir.c_str());
    if (!dir) return;
    const uid_t uid = ::getuid();
    while (const dirent* entry = ::readdir(dir)) {
        auto name = parsePrivateName(entry->d_name);
        if (!name) continue;
        const std::string path = join(tempDir, entry->d_name);
        struct stat st;
        // lstat rather than stat, so an entry that is a link is skipped even when it points to a
        // folder; folders of other accounts are skipped too.
        if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != uid) continue;
        fn(path, *name);
    }
    ::closedir(dir);
}

}  // namespace


bool exists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

bool isRegularFile(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool isExecutableFile(const std::string& path) {
    return isRegularFile(path) && ::access(path.c_str(), X_OK) == 0;
}

std::optional<std::uint64_t> size(const std::string& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return static_cast<std::uint64_t>(st.st_size);
}

std::optional<std::string> read(const std::string& path) { return FileSystem::real().readAll(path); }

std::optional<std::string> readUtf8(const std::string& path) {
    auto bytes = read(path);
    if (!bytes || !Unicode::isValidUtf8(*bytes)) return std::nullopt;
    return bytes;
}

Status writeAtomic(const std::string& path, std::string_view bytes, unsigned mode, FileSystem::Mode how) {
    return FileSystem::real().writeAtomic(path, bytes, mode, how);
}

Status append(const std::string& path, std::string_view bytes, unsigned mode) {
    return FileSystem::real().append(path, bytes, mode);
}

Status copy(const std::string& from, const std::string& to, unsigned mode) {
    int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return systemError(errno, "Couldn't copy " + from);
    // O_EXCL refuses an existing destination, so on failure `to` can be unlinked knowing this call
    // created it.
    int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (out < 0) {
        int err = errno;
        ::close(in);
        return systemError(err, "Couldn't copy " + from + " to " + to);
    }
    bool ok = true;
    int err = 0;
    // The kernel copies a regular file's known length without a trip through
    // our memory (large databases are copied whole). Whatever it cannot do, and
    // anything appended meanwhile, goes through the read/write loop below.
    struct stat st;
    // copy_file_range with null offsets advances both files' offsets, so the read loop carries on
    // from wherever it stopped; an error or a zero return simply leaves the rest to that loop.
    if (::fstat(in, &st) == 0 && S_ISREG(st.st_mode)) {
        off_t left = st.st_size;
        while (left > 0) {
            ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, static_cast<std::size_t>(left), 0);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            left -= n;
        }
    }
    // The 1 MiB buffer is thread_local so it stays off the stack while threads can still copy at
    // the same time.
    static thread_local char buf[1 << 20];
    for (;;) {
        ssize_t n = ::read(in, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            ok = false;
            err = errno;
            break;
        }
        if (n == 0) break;
        if (!writeFully(out, std::string_view(buf, static_cast<std::size_t>(n)))) {
            ok = false;
            err = errno;
            break;
        }
    }
    ::close(in);
    // Closing the output can report a delayed write error, which counts only when nothing failed
    // before.
    if (::close(out) != 0 && ok) {
        ok = false;
        err = errno;
    }
    if (!ok) {
        ::unlink(to.c_str());
        return systemError(err, "Couldn't copy " + from + " to " + to);
    }
    return okStatus();
}

Status rename(const std::string& from, const std::string& to) {
    return FileSystem::real().move(from, to);
}

bool remove(const std::string& path) { return FileSystem::real().remove(path); }

void removeTree(const std::string& path) {
    std::error_code ec;
    fs::remove_all(path, ec);
}

// Parents are made first, recursing on dirName until a folder exists; for example "a/b" with
// neither present makes "a" (its parent "." exists) and then "a/b". The parent != path test stops
// at "/" and ".". An existing non-folder gives ENOTDIR, and EEXIST from mkdir is accepted since
// the folder may appear in between.
Status makeDirs(const std::string& path, unsigned mode) {
    if (path.empty()) return okStatus();
    struct stat st;
    if (::stat(path.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return okStatus();
        return systemError(ENOTDIR, "Couldn't create " + path);
    }
    std::string parent = dirName(path);
    if (parent != path) {
        Status s = makeDirs(parent, mode);
        if (!s) return s;
    }
    if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST)
        return systemError(errno, "Couldn't create " + path);
    return okStatus();
}

const std::string& ensurePrivateDir(const std::string& path) {
    (void)makeDirs(path, 0700);
    struct stat st;
    // Permissions are tightened only on a real folder (lstat) that our account owns and that
    // grants any group or other bits.
    if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::getuid() &&
        (st.st_mode & 077) != 0)
        ::chmod(path.c_str(), 0700);
    return path;
}

// For example join("", "a") gives "a", join("/tmp/", "a") and join("/tmp", "a") both give
// "/tmp/a".
std::string join(const std::string& dir, const std::string& name) {
    if (dir.empty()) return name;
    if (dir.back() == '/') return dir + name;
    return dir + "/" + name;
}

std::string dirName(const std::string& path) {
    auto pos = path.find_last_of('/');
    if (pos == std::string::npos) return ".";
    if (pos == 0) return "/";
    return path.substr(0, pos);
}

Result<PrivateTempDir> PrivateTempDir::create(const std::string& tempDir, const std::string& tag) {
    // A missing temporary folder (an unusual TMPDIR) is made rather than failing.
    if (Status made = makeDirs(tempDir, 0700); !made) return made.error();
    // mkdtemp replaces the trailing XXXXXX in place, so the template is built in a writable string
    // that then becomes the folder's path.
    std::string tmpl = join(tempDir, ownPrefix(tag) + "XXXXXX");
    // mkdtemp creates the folder with mode 0700 and fails if the name exists.
    if (::mkdtemp(tmpl.data()) == nullptr)
        return systemError(errno, "Couldn't create a private temporary folder");
    return PrivateTempDir(tmpl);
}

// The moved-from object is left with an empty path, so its destructor removes nothing.
PrivateTempDir::PrivateTempDir(PrivateTempDir&& other) noexcept : path_(std::move(other.path_)) {
    other.path_.clear();
}

PrivateTempDir::~PrivateTempDir() {
    if (!path_.empty()) removeTree(path_);
}

void removeOwnPrivateDirs(const std::string& tempDir) {
    const pid_t self = ::getpid();
    forEachPrivateDir(tempDir, [&](const std::string& path, const PrivateName& name) {
        // Any folder named with this pid is removed, whatever start time it records.
        if (name.pid == self) removeTree(path);
    });
}

void removeStalePrivateDirs(const std::string& tempDir) {
    forEachPrivateDir(tempDir, [](const std::string& path, const PrivateName& name) {
        // A live process with the same start time is the folder's owner.
        auto started = Proc::startTime(name.pid);
        if (started && *started == name.start) return;
        removeTree(path);
    });
}

}  // namespace kf::Files
