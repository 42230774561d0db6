#pragma once
// The operator's log on a file descriptor (standard error), written in
// batches: a line per request would otherwise cost a system call and a
// contended lock on every answer. A thread writes what has gathered every
// `interval`, or at once for an urgent line or a full buffer; what is left
// is written when the writer ends. When the descriptor does not take lines
// as fast as they come (a stalled pipe), at most `maxPending` bytes wait and
// later lines are counted and dropped, never held without bound.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace kf::server {

class LogWriter {
public:
    explicit LogWriter(int fd, std::chrono::milliseconds interval = std::chrono::milliseconds(100),
                       std::size_t maxPending = 16u << 20);
    ~LogWriter();
    LogWriter(const LogWriter&) = delete;
    LogWriter& operator=(const LogWriter&) = delete;

    // Appends `line` and a newline; `urgent` lines go out without waiting.
    void write(std::string_view line, bool urgent = false);
    // Writes what has gathered, now, from the calling thread.
    void flush();

private:
    void run();
    void writeOut(const std::string& bytes);

    int fd_;
    std::chrono::milliseconds interval_;
    std::size_t maxPending_;
    unsigned long dropped_ = 0;   // lines dropped since the last batch
    std::mutex mutex_;            // guards pending_ and stopping_
    std::mutex outMutex_;         // keeps batches in order on the descriptor
    std::condition_variable wake_;
    std::string pending_;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace kf::server
