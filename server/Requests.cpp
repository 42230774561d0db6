/*
 * Checks an HTTP request's head before its body is read, and parses the small JSON bodies the API
 * takes. checkHead rejects NUL bytes, chunked or compressed bodies, and missing or repeated
 * Content-Length headers; checkLength compares the declared length with the limit bodyLimit picks
 * from the path. Each rejection is a Refusal carrying an HTTP status and a message. acceptsGzip
 * interprets an Accept-Encoding value, and profileText and reportFields read JSON without
 * throwing.
 */
#include "server/Requests.h"

#include <cerrno>
#include <cstdlib>
#include <strings.h>

#include <nlohmann/json.hpp>

#include "support/Strings.h"

namespace kf::server::Requests {

namespace {
using json = nlohmann::json;
constexpr std::string_view kReports = "/api/reports/";
constexpr std::string_view kTrajectory = "/trajectory";
}  // namespace

// Order matters: the trajectory route must be tested before the broader /api/reports prefix, which
// would otherwise give it the report limit.
std::size_t bodyLimit(std::string_view path) {
    if (Strings::startsWith(path, "/api/profiles")) return kMaxProfileBody;
    // Matches /api/reports/<id>/trajectory with no slash inside <id>.
    // "/api/reports/abc/trajectory" gets the trajectory limit, while "/api/reports/a/b/trajectory"
    // falls through to the report limit.
    if (Strings::startsWith(path, kReports) && path.size() >= kReports.size() + kTrajectory.size() &&
        path.substr(path.size() - kTrajectory.size()) == kTrajectory &&
        path.substr(kReports.size(), path.size() - kReports.size() - kTrajectory.size()).find('/') ==
            std::string_view::npos)
        return kMaxTrajectoryBody;
    if (Strings::startsWith(path, "/api/reports")) return kMaxReportBody;
    return kMaxOtherBody;
}

std::optional<Refusal> checkLength(std::string_view path, const std::string& text) {
    char* end = nullptr;
    errno = 0;
    // errno is cleared first so a stale value is not mistaken for overflow (ERANGE).
    unsigned long long length = std::strtoull(text.c_str(), &end, 10);
    // Rejects empty text, overflow, and trailing characters ("12abc" stops at 'a'). A leading
    // minus is rejected explicitly because strtoull would wrap a negative number to a huge value.
    if (text.empty() || errno != 0 || *end != '\0' || text[0] == '-') return Refusal{400, "bad Content-Length"};
    if (length > bodyLimit(path)) return Refusal{413, "the body is larger than this service accepts here"};
    return std::nullopt;
}

namespace {
// ASCII case-insensitive comparison of the full names; names of different lengths never match.
bool sameName(std::string_view a, std::string_view b) {
    return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}
}  // namespace

// Returns the body length to read, or a Refusal. The checks run in a fixed order, so a request
// with several problems gets the first one's status.
Read<std::size_t> checkHead(std::string_view method, std::string_view path, const Headers& headers) {
    const std::string* length = nullptr;
    int lengths = 0;
    bool chunked = false;
    std::string encoding;
    for (const auto& [name, value] : headers) {
        if (name.find('\0') != std::string::npos || value.find('\0') != std::string::npos)
            return Refusal{400, "a header holds a NUL byte"};
        // Counting rather than remembering one header catches repeated Content-Length, even when
        // the copies agree.
        if (sameName(name, "Content-Length")) length = &value, ++lengths;
        else if (sameName(name, "Transfer-Encoding")) chunked = true;
        else if (sameName(name, "Content-Encoding")) encoding = Strings::trim(value);
    }
    if (path.find('\0') != std::string_view::npos) return Refusal{400, "the address holds a NUL byte"};
    // Any Transfer-Encoding header is refused, whatever its value, so the body size is always
    // known in advance.
    if (chunked) return Refusal{411, "send the body with a Content-Length"};
    if (!encoding.empty() && !sameName(encoding, "identity"))
        // A compressed body could expand far beyond the limits.
        return Refusal{415, "compressed request bodies are not accepted"};
    if (lengths > 1) return Refusal{400, "more than one Content-Length"};
    // A missing length is fine for other methods, which then have an empty body.
    if (!length) {
        if (method == "POST" || method == "PUT") return Refusal{411, "send the body with a Content-Length"};
        return std::size_t{0};
    }
    if (auto refused = checkLength(path, *length)) return *refused;
    // Safe to parse again: checkLength has already accepted this text.
    return static_cast<std::size_t>(std::strtoull(length->c_str(), nullptr, 10));
}

// True when gzip is acceptable. An explicit gzip or x-gzip entry decides, and otherwise "*" does.
// For example, "gzip;q=0, *" gives false, and "*;q=0.5" gives true.
bool acceptsGzip(std::string_view value) {
    bool gzip = false, star = false, gzipNamed = false;
    std::size_t start = 0;
    // The <= lets the text after the last comma be handled too; an empty item names nothing and
    // changes nothing.
    while (start <= value.size()) {
        std::size_t end = value.find(',', start);
        if (end == std::string_view::npos) end = value.size();
        std::string item = Strings::trim(value.substr(start, end - start));
        start = end + 1;
        std::string name = Strings::trim(std::string_view(item).substr(0, item.find(';')));
        double q = 1;
        if (auto semi = item.find(';'); semi != std::string::npos) {
            std::string param = Strings::trim(std::string_view(item).substr(semi + 1));
            // Only a q= parameter right after the first semicolon is read; any other parameter
            // keeps q at 1.
            if (param.size() > 2 && (param[0] == 'q' || param[0] == 'Q') && param[1] == '=')
                q = std::strtod(param.c_str() + 2, nullptr);
        }
        // A later gzip entry overrides an earlier one.
        if (sameName(name, "gzip") || sameName(name, "x-gzip")) gzipNamed = true, gzip = q > 0;
        else if (name == "*") star = q > 0;
    }
    return gzipNamed ? gzip : star;
}

Read<std::string> profileText(std::string_view body) {
    // Parsing with exceptions off yields a discarded value on malformed input, which is not an
    // object, so it falls through to the refusal.
    json doc = json::parse(body, nullptr, false);
    if (doc.is_object())
        if (auto it = doc.find("profile"); it != doc.end() && it->is_string()) return it->get<std::string>();
    return Refusal{400, "expected a JSON object with a string \"profile\""};
}

Read<ReportFields> reportFields(std::string_view body) {
    const Refusal refused{400, "expected a JSON object of string fields"};
    json doc = json::parse(body, nullptr, false);
    if (!doc.is_object()) return refused;
    ReportFields fields;
    for (const auto& [key, value] : doc.items()) {
        // A single non-string value refuses the whole body rather than skipping that field.
        if (!value.is_string()) return refused;
        fields.emplace(key, value.get<std::string>());
    }
    return fields;
}

}  // namespace kf::server::Requests
