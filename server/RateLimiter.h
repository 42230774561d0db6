#pragma once
// A token bucket per client address: `rate` requests a second on average,
// up to `burst` at once. Thread-safe. Buckets of clients that have gone
// quiet are dropped, so memory stays bounded by the active clients.

#include <chrono>
#include <mutex>
#include <string>
#include <unordered_map>

namespace kf::server {

class RateLimiter {
public:
    using Clock = std::chrono::steady_clock;

    // rate 0 lets everything through.
    RateLimiter(double rate, double burst);

    // Takes one token from the address's bucket; false when it is empty.
    bool allow(const std::string& address, Clock::time_point now = Clock::now());
    // Whole seconds until the address has a token again (at least 1).
    int retryAfterSeconds() const;

private:
    struct Bucket {
        double tokens;
        Clock::time_point last;
    };
    void prune(Clock::time_point now);

    double rate_;
    double burst_;
    std::mutex mutex_;
    std::unordered_map<std::string, Bucket> buckets_;
    std::size_t pruneAt_;
};

}  // namespace kf::server
