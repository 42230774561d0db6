#pragma once
// What the service reads out of a request before it does any work: how large
// its body may be, and the two JSON bodies it takes. Pure functions of the
// request's text, so they can be fed anything; a request they turn down gets
// the status and text of the Refusal.

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace kf::server::Requests {

// Body limits, in bytes; larger bodies answer 413 before they are read.
constexpr std::size_t kMaxProfileBody = 256 * 1024;
constexpr std::size_t kMaxReportBody = 1024 * 1024;
constexpr std::size_t kMaxTrajectoryBody = 49'999'999;
constexpr std::size_t kMaxOtherBody = 64 * 1024;

struct Refusal {
    int status = 400;
    std::string text;
};

// Either what was read or why the request is refused.
template <class T>
using Read = std::variant<T, Refusal>;

// The largest body a request to `path` may carry. Only the trajectory upload
// ("/api/reports/" + one path segment + "/trajectory") may be large: it is
// written to disk as it arrives, while every other body is held in memory.
std::size_t bodyLimit(std::string_view path);

// Checks the Content-Length header's text of a request to `path`: nothing
// when the body may be read, 400 when the text is not a length, 413 when the
// length is over the path's limit.
std::optional<Refusal> checkLength(std::string_view path, const std::string& contentLength);

// Everything about a request's head that decides whether its body is read:
// the length of the body it may then carry, or why it is refused. In order:
// a NUL byte anywhere in the head (400), a body without a length or chunked
// (411), a compressed body (415), more than one Content-Length (400), a
// length that is no number (400) or over the path's limit (413).
using Headers = std::vector<std::pair<std::string, std::string>>;
Read<std::size_t> checkHead(std::string_view method, std::string_view path, const Headers& headers);

// Whether an Accept-Encoding value lets the answer be gzip.
bool acceptsGzip(std::string_view acceptEncoding);

// The text of a {"profile": "..."} body (other keys are ignored); 400 for
// any other body.
Read<std::string> profileText(std::string_view body);

// The fields of a report body, a JSON object whose every value is a string;
// 400 for any other body.
using ReportFields = std::map<std::string, std::string>;
Read<ReportFields> reportFields(std::string_view body);

}  // namespace kf::server::Requests
