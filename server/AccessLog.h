#pragma once
// One line per request for the operator, on standard error. It names the
// method, the path with every id and token cut short, the status and the
// time taken; it never holds a query, a header, a body or an address.

#include <map>
#include <mutex>
#include <string>
#include <string_view>

namespace kf::server::AccessLog {

// Each path segment of 16 characters or more (ids, tokens) keeps its first
// four characters and "..."; bytes outside printable ASCII become '?'; the
// result is at most 120 characters.
std::string redactPath(std::string_view path);

// "2024-03-01T12:00:00Z GET /p/3f2a... 200 1.4ms"; durationMs < 0 is "-".
// A request that went to the store's workers also says how long it spent
// with them, queued and at work: "... 200 12.9ms (store 12.5ms)".
std::string line(double when, std::string_view method, std::string_view path, int status, double durationMs,
                 double storeMs = -1);

// Refusals under load (408, 429 and 503) would flood the
// log: the first of a window gets its own line, the others are counted and
// told in one line when a later refusal or `flush` ends the window.
class RefusalSummary {
public:
    explicit RefusalSummary(double windowSeconds = 10) : window_(windowSeconds) {}
    // True when this refusal gets its own line; `summary` then receives the
    // line for the refusals counted before it ("" when none were).
    bool note(int status, double now, std::string& summary);
    // The line for the refusals counted so far ("" when none were).
    std::string flush(double now);

private:
    std::string summaryLocked(double now);
    double window_;
    std::mutex mutex_;
    double start_ = -1e300;
    std::map<int, long> counted_;
};

}  // namespace kf::server::AccessLog
