#pragma once
// The capped, rotating log of every model call. Its owner creates it, hands
// it to the model client, and flushes or destroys it; records are written in
// order on the log's own thread, so callers never wait for the file.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "support/FileSystem.h"

namespace kf {

class Trajectory {
public:
    static constexpr std::uint64_t kCapBytes = 64000000;
    static constexpr const char* kCurrentFile = "trajectory.jsonl";
    static constexpr const char* kPreviousFile = "trajectory.prev.jsonl";

    // The files live in `supportDir` (created when first written).
    explicit Trajectory(std::string supportDir, FileSystem& files = FileSystem::real());
    // Writes every queued record, then stops the log's thread.
    ~Trajectory();
    Trajectory(const Trajectory&) = delete;
    Trajectory& operator=(const Trajectory&) = delete;

    // Queues one record and returns at once.
    void record(const std::string& model, const std::string& prompt,
                const std::optional<std::string>& response,
                const std::optional<std::string>& error, std::int64_t ms);
    // Starts a fresh current file; every record queued before lands in the
    // previous one. Returns when done.
    void rotate();
    // Returns once every record queued before has been written.
    void flush();
    // Removes both files once every record queued before has been written
    // (the profile they served is deleted). Returns when done.
    void clear();
    // The previous and current files joined for upload, read as they are now.
    std::string combinedForUpload() const;

private:
    void post(std::function<void()> job);
    void runOnQueue(std::function<void()> job);   // waits
    void work();
    void write(const std::string& model, const std::string& prompt,
               const std::optional<std::string>& response, const std::optional<std::string>& error,
               std::int64_t ms);
    std::string currentPath() const;
    std::string previousPath() const;

    const std::string supportDir_;
    FileSystem& files_;
    bool truncated_ = false;   // touched on the log's thread only

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> jobs_;
    bool stopping_ = false;
    std::thread worker_;   // last: starts after everything it uses exists
};

}  // namespace kf
