#pragma once
// One line per request for the operator, on standard error. It names the
// method, the path with every id and token cut short, the status and the
// time taken; it never holds a query, a header, a body or an address.

#include <string>
#include <string_view>

namespace kf::server::AccessLog {

// Each path segment of 16 characters or more (ids, tokens) keeps its first
// four characters and "..."; bytes outside printable ASCII become '?'; the
// result is at most 120 characters.
std::string redactPath(std::string_view path);

// "2024-03-01T12:00:00Z GET /p/3f2a... 200 1.4ms"; durationMs < 0 is "-".
std::string line(double when, std::string_view method, std::string_view path, int status, double durationMs);

}  // namespace kf::server::AccessLog
