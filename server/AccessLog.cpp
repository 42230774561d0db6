/*
 * Formats access-log lines and thins out logged refusals. redactPath walks the path segment by
 * segment, shortening long ones, then masks unprintable bytes and caps the length; line builds the
 * whole entry around it. RefusalSummary keeps a window start and per-status counts under one
 * mutex, shared by note and flush.
 */
#include "server/AccessLog.h"

#include "support/Strings.h"
#include "support/Time.h"

namespace kf::server::AccessLog {

namespace {
constexpr std::size_t kKeep = 4;
constexpr std::size_t kLongSegment = 16;
constexpr std::size_t kMaxLength = 120;

// Control characters, spaces and non-ASCII bytes become '?': one request is one line.
void printableOnly(std::string& s) {
    for (char& c : s)
        if (static_cast<unsigned char>(c) < 0x21 || static_cast<unsigned char>(c) > 0x7e) c = '?';
}
}  // namespace

std::string redactPath(std::string_view path) {
    std::string out;
    std::size_t start = 0;
    // Using <= lets an empty path or one ending in '/' produce a final empty segment, so "/a/"
    // comes out as "/a/".
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        std::string_view segment = path.substr(start, end - start);
        // Example: "/p/" followed by a 32-character id gives "/p/", the id's first four characters
        // and "...".
        if (segment.size() >= kLongSegment) {
            out.append(segment.substr(0, kKeep));
            out += "...";
        } else {
            out.append(segment);
        }
        if (end == path.size()) break;
        out += '/';
        start = end + 1;
    }
    printableOnly(out);
    // A longer result keeps 117 characters and gains "...", exactly 120.
    if (out.size() > kMaxLength) out = out.substr(0, kMaxLength - 3) + "...";
    return out;
}

std::string line(double when, std::string_view method, std::string_view path, int status, double durationMs,
                 double storeMs) {
    // The method is cut to 16 bytes before masking.
    std::string m(method.substr(0, 16));
    printableOnly(m);
    std::string duration = durationMs < 0 ? "-" : Strings::format("%.1fms", durationMs);
    std::string out = Time::iso8601UTC(when) + " " + m + " " + redactPath(path) + " " + std::to_string(status) + " " + duration;
    if (storeMs >= 0) out += Strings::format(" (store %.1fms)", storeMs);
    return out;
}

bool RefusalSummary::note(int status, double now, std::string& summary) {
    std::lock_guard lock(mutex_);
    // start_ begins far in the past, so the first refusal always gets a line. With a 10 s window:
    // a refusal at 0 gets a line and opens the window, those at 3 and 5 are counted, and one at 12
    // gets a line with the summary "refused 2 x 429 more in the 12 s before" and opens a new
    // window at 12.
    if (now - start_ < window_) {
        ++counted_[status];
        return false;
    }
    summary = summaryLocked(now);
    start_ = now;
    return true;
}

std::string RefusalSummary::flush(double now) {
    std::lock_guard lock(mutex_);
    return summaryLocked(now);
}

std::string RefusalSummary::summaryLocked(double now) {
    // With nothing counted the result is "", and start_ is never touched here, so flush leaves the
    // window open.
    if (counted_.empty()) return {};
    std::string counts;
    // The map orders statuses ascending: "3 x 408, 1 x 429".
    for (const auto& [status, n] : counted_)
        counts += (counts.empty() ? "" : ", ") + std::to_string(n) + " x " + std::to_string(status);
    counted_.clear();
    return Time::iso8601UTC(now) + " refused " + counts + " more in the " +
           Strings::format("%.0f", now - start_) + " s before (not logged one by one)";
}

}  // namespace kf::server::AccessLog
