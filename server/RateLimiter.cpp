#include "server/RateLimiter.h"

#include <algorithm>
#include <cmath>

namespace kf::server {

namespace {
constexpr std::size_t kPruneThreshold = 4096;
}

RateLimiter::RateLimiter(double rate, double burst)
    : rate_(rate), burst_(std::max(1.0, burst)), pruneAt_(kPruneThreshold) {}

bool RateLimiter::allow(const std::string& address, Clock::time_point now) {
    if (rate_ <= 0) return true;
    std::lock_guard lock(mutex_);
    auto [it, fresh] = buckets_.try_emplace(address, Bucket{burst_, now});
    Bucket& b = it->second;
    if (!fresh) {
        double elapsed = std::chrono::duration<double>(now - b.last).count();
        if (elapsed > 0) b.tokens = std::min(burst_, b.tokens + elapsed * rate_);
        b.last = std::max(b.last, now);
    }
    bool allowed = b.tokens >= 1.0;
    if (allowed) b.tokens -= 1.0;
    if (buckets_.size() >= pruneAt_) prune(now);
    return allowed;
}

int RateLimiter::retryAfterSeconds() const {
    return rate_ > 0 ? std::max(1, static_cast<int>(std::ceil(1.0 / rate_))) : 1;
}

void RateLimiter::prune(Clock::time_point now) {
    // A bucket that would be full again carries no state worth keeping.
    const double refillSeconds = burst_ / rate_;
    for (auto it = buckets_.begin(); it != buckets_.end();) {
        double idle = std::chrono::duration<double>(now - it->second.last).count();
        if (idle >= refillSeconds) it = buckets_.erase(it);
        else ++it;
    }
    // Under a flood of distinct addresses, prune again only after the map
    // has grown as much again, so pruning stays linear overall.
    pruneAt_ = std::max(kPruneThreshold, buckets_.size() * 2);
}

}  // namespace kf::server
