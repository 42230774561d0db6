#include "support/Files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "support/Paths.h"
#include "support/Unicode.h"

namespace kf::Files {
namespace fs = std::filesystem;

namespace {

bool writeAll(int fd, std::string_view bytes) {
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

std::optional<std::string> read(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string out;
    struct stat st;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0)
        out.reserve(static_cast<std::size_t>(st.st_size));
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return out;
}

std::optional<std::string> readUtf8(const std::string& path) {
    auto bytes = read(path);
    if (!bytes || !Unicode::isValidUtf8(*bytes)) return std::nullopt;
    return bytes;
}

Status writeAtomic(const std::string& path, std::string_view bytes, unsigned mode) {
    std::string tmp = path + ".tmp-XXXXXX";
    int fd = ::mkstemp(tmp.data());
    if (fd < 0) return systemError(errno, "Couldn't write " + path);
    ::fchmod(fd, mode);
    bool ok = writeAll(fd, bytes) && ::fsync(fd) == 0;
    int err = errno;
    if (::close(fd) != 0 && ok) {
        ok = false;
        err = errno;
    }
    if (!ok) {
        ::unlink(tmp.c_str());
        return systemError(err, "Couldn't write " + path);
    }
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        err = errno;
        ::unlink(tmp.c_str());
        return systemError(err, "Couldn't write " + path);
    }
    return okStatus();
}

Status append(const std::string& path, std::string_view bytes, unsigned mode) {
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, mode);
    if (fd < 0) return systemError(errno, "Couldn't open " + path);
    bool ok = writeAll(fd, bytes);
    int err = errno;
    ::close(fd);
    if (!ok) return systemError(err, "Couldn't write " + path);
    return okStatus();
}

Status copy(const std::string& from, const std::string& to, unsigned mode) {
    int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return systemError(errno, "Couldn't copy " + from);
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
    if (::fstat(in, &st) == 0 && S_ISREG(st.st_mode)) {
        off_t left = st.st_size;
        while (left > 0) {
            ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, static_cast<std::size_t>(left), 0);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            left -= n;
        }
    }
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
        if (!writeAll(out, std::string_view(buf, static_cast<std::size_t>(n)))) {
            ok = false;
            err = errno;
            break;
        }
    }
    ::close(in);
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
    if (::rename(from.c_str(), to.c_str()) != 0)
        return systemError(errno, "Couldn't move " + from);
    return okStatus();
}

bool remove(const std::string& path) { return ::unlink(path.c_str()) == 0; }

void removeTree(const std::string& path) {
    std::error_code ec;
    fs::remove_all(path, ec);
}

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

Result<PrivateTempDir> PrivateTempDir::create(const std::string& prefix) {
    std::string tmpl = join(Paths::tempDir(), prefix + "XXXXXX");
    // mkdtemp creates the folder with mode 0700 and fails if the name exists.
    if (::mkdtemp(tmpl.data()) == nullptr)
        return systemError(errno, "Couldn't create a private temporary folder");
    return PrivateTempDir(tmpl);
}

PrivateTempDir::PrivateTempDir(PrivateTempDir&& other) noexcept : path_(std::move(other.path_)) {
    other.path_.clear();
}

PrivateTempDir::~PrivateTempDir() {
    if (!path_.empty()) removeTree(path_);
}

}  // namespace kf::Files
