#pragma once
// The real file system with faults switched on by the test: a full disk, an
// I/O error, a short write, a failing sync, a read that breaks off, and the
// process dying between writing a temporary file and renaming it into place.
// Faults hit only the files whose path contains the chosen text, and stay on
// until cleared, so a test can fail one file of several and then let the
// program go on.

#include <map>
#include <mutex>
#include <ostream>
#include <set>
#include <string>

#include "support/FileSystem.h"

namespace kf::test {

// Thrown by rename() under Fault::crashBeforeRename. It stands in for the
// process dying: nothing after the rename runs, and the test catches it
// where the process would have ended.
struct Crash {};

class FaultyFileSystem : public FileSystem {
public:
    enum class Fault {
        none,
        noSpace,             // write fails with ENOSPC
        ioError,             // write fails with EIO
        shortWrite,          // write takes half of its bytes, then fails with ENOSPC
        failedSync,          // sync fails with EIO
        failedRename,        // rename fails with EIO
        crashBeforeRename,   // rename throws Crash
        brokenRead,          // read hands over half of what it read, then fails with EIO
    };

    // From now on, fails the files whose path contains `pathPart` (every
    // file when it is empty) in the way `fault` says.
    void inject(Fault fault, std::string pathPart = {});
    void clear() { inject(Fault::none); }
    // How many operations the fault has failed so far.
    int failures() const;

    int open(const std::string& path, int flags, unsigned mode) override;
    ssize_t write(int fd, const char* data, std::size_t size) override;
    ssize_t read(int fd, char* data, std::size_t size) override;
    int sync(int fd) override;
    int close(int fd) override;
    int rename(const std::string& from, const std::string& to) override;

private:
    // Whether `fault` is on for the file at `path`; counts it when it is.
    bool hits(Fault fault, const std::string& path);
    std::string pathOf(int fd) const;

    mutable std::mutex mutex_;
    Fault fault_ = Fault::none;
    std::string pathPart_;
    int failures_ = 0;
    std::map<int, std::string> paths_;   // open descriptors
    std::set<int> cut_;                  // descriptors whose short write or broken read has begun
};

// "noSpace", "shortWrite", ...: for test names and messages.
const char* faultName(FaultyFileSystem::Fault fault);
inline void PrintTo(FaultyFileSystem::Fault fault, std::ostream* os) { *os << faultName(fault); }
// A parameterised test's name from its Fault parameter.
inline auto faultTestName = [](const auto& info) { return std::string(faultName(info.param)); };

}  // namespace kf::test
