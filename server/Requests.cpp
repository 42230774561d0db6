#include "server/Requests.h"

#include <cerrno>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "support/Strings.h"

namespace kf::server::Requests {

namespace {
using json = nlohmann::json;
constexpr std::string_view kReports = "/api/reports/";
constexpr std::string_view kTrajectory = "/trajectory";
}  // namespace

std::size_t bodyLimit(std::string_view path) {
    if (Strings::startsWith(path, "/api/profiles")) return kMaxProfileBody;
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
    unsigned long long length = std::strtoull(text.c_str(), &end, 10);
    if (text.empty() || errno != 0 || *end != '\0' || text[0] == '-') return Refusal{400, "bad Content-Length"};
    if (length > bodyLimit(path)) return Refusal{413, "the body is larger than this service accepts here"};
    return std::nullopt;
}

Read<std::string> profileText(std::string_view body) {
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
        if (!value.is_string()) return refused;
        fields.emplace(key, value.get<std::string>());
    }
    return fields;
}

}  // namespace kf::server::Requests
