/*
 * Wall-clock helpers: epoch time as fractional seconds, its UTC ISO 8601 text, and a sleep that a
 * stop_token can cut short.
 */
#include "support/Time.h"

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <ctime>
#include <mutex>

namespace kf::Time {

double now() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

std::string iso8601UTC(double t) {
    // floor rounds toward earlier times, so 1.9 becomes 1 and -0.5 becomes -1 whole seconds.
    std::time_t secs = static_cast<std::time_t>(std::floor(t));
    std::tm tm{};
    gmtime_r(&secs, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return buf;
}

bool sleepFor(std::chrono::milliseconds duration, std::stop_token stop) {
    // The mutex and condition variable are local and nothing notifies them. Only the timeout or a
    // stop request ends the wait.
    std::mutex mutex;
    std::condition_variable_any cv;
    std::unique_lock<std::mutex> lock(mutex);
    // The predicate is only ever true through the stop request.
    return !cv.wait_for(lock, stop, duration, [] { return false; });
}

}  // namespace kf::Time
