#pragma once
// One server at a time in a data folder: an exclusive lock on its "lock"
// file, held for the life of the object (and let go by the kernel when the
// process dies, however it dies).

#include <string>

#include "support/Result.h"

namespace kf::server {

class DataLock {
public:
    // Creates the folder (0700) when missing; fails with a message naming
    // the process that holds the lock when another server does.
    static Result<DataLock> take(const std::string& dataDir);
    DataLock(DataLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    DataLock& operator=(DataLock&& other) noexcept;
    DataLock(const DataLock&) = delete;
    DataLock& operator=(const DataLock&) = delete;
    ~DataLock();

private:
    explicit DataLock(int fd) : fd_(fd) {}
    int fd_ = -1;
};

}  // namespace kf::server
