#pragma once
// The way out on SIGINT, SIGTERM and SIGHUP: this process's private copies of
// the user's databases are removed first, then the process ends with the
// conventional status 128 + the signal's number.

#include <pthread.h>

#include <string>
#include <thread>

namespace kf {

class CleanupOnSignals {
public:
    // Blocks the signals in the calling thread, so construct this on the main
    // thread before any other thread starts (they inherit the mask); one
    // thread of ours then waits for them.
    explicit CleanupOnSignals(std::string tempDir);
    ~CleanupOnSignals();
    CleanupOnSignals(const CleanupOnSignals&) = delete;
    CleanupOnSignals& operator=(const CleanupOnSignals&) = delete;

private:
    void wait();

    std::string tempDir_;
    pthread_t waiter_{};
    std::thread thread_;
};

}  // namespace kf
