/*
 * Callers of write() append lines to pending_ under mutex_, and a thread started in the
 * constructor swaps that buffer out every interval, or sooner when write() wakes it, and writes
 * the batch out with retries on EINTR. The destructor stops and joins that thread, then flushes
 * once more so nothing already gathered is lost.
 */
#include "server/LogWriter.h"

#include <unistd.h>

#include <cerrno>
#include <string>

namespace kf::server {

namespace {
// A batch this large goes out without waiting for the interval.
constexpr std::size_t kFullBatch = 64 * 1024;
}  // namespace

LogWriter::LogWriter(int fd, std::chrono::milliseconds interval, std::size_t maxPending)
    : fd_(fd), interval_(interval), maxPending_(maxPending), thread_([this] { run(); }) {}

LogWriter::~LogWriter() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_one();
    thread_.join();
    // The thread has ended by now, so this last flush picks up whatever was appended after its
    // final batch.
    flush();
}

void LogWriter::write(std::string_view line, bool urgent) {
    bool now;
    {
        std::lock_guard lock(mutex_);
        // A line that would reach maxPending_ is refused whole, never trimmed; each refusal is
        // counted and reported at the end of the next batch.
        if (pending_.size() + line.size() >= maxPending_) {
            ++dropped_;
            return;
        }
        pending_.append(line);
        pending_ += '\n';
        now = urgent || pending_.size() >= kFullBatch;
    }
    if (now) wake_.notify_one();
}

void LogWriter::flush() {
    std::string batch;
    // outMutex_ is taken before the swap, so a batch swapped out later cannot reach the descriptor
    // ahead of an earlier one.
    std::lock_guard out(outMutex_);
    {
        std::lock_guard lock(mutex_);
        batch.swap(pending_);
        if (dropped_ > 0) {
            batch += std::to_string(dropped_) + " log lines were dropped: the log could not keep up\n";
            dropped_ = 0;
        }
    }
    writeOut(batch);
}

void LogWriter::run() {
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        wake_.wait_for(lock, interval_);
        if (pending_.empty()) continue;
        lock.unlock();
        flush();
        lock.lock();
    }
}

void LogWriter::writeOut(const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;   // nowhere to log to: the service goes on
        done += static_cast<std::size_t>(n);
    }
}

}  // namespace kf::server
