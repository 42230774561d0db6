#include "service/Endpoints.h"

#include <cstdlib>

namespace kf::Endpoints {

namespace {
constexpr const char* kDefaultBaseURL = "https://keelfold.app";

bool isUnreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
           c == '-' || c == '.' || c == '_' || c == '~';
}
}  // namespace

std::string baseURL() {
    const char* env = std::getenv("KF_SERVICE_URL");
    if (!env) return kDefaultBaseURL;
    std::string url = env;
    while (!url.empty() && url.back() == '/') url.pop_back();
    return url;
}

std::string profiles() { return baseURL() + "/api/profiles"; }

std::string profile(std::string_view id) {
    return baseURL() + "/api/profiles/" + encodePathSegment(id);
}

std::string reports() { return baseURL() + "/api/reports"; }

std::string reportTrajectory(std::string_view reportId) {
    return baseURL() + "/api/reports/" + encodePathSegment(reportId) + "/trajectory";
}

std::string harness() { return baseURL() + "/harness.js"; }

std::string encodePathSegment(std::string_view segment) {
    // "." and ".." are unreserved but would be read as dot segments and
    // removed by URL normalization, so they are encoded too.
    if (segment == "." || segment == "..") return segment == "." ? "%2E" : "%2E%2E";
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(segment.size());
    for (unsigned char c : segment) {
        if (isUnreserved(c)) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0x0F]);
        }
    }
    return out;
}

}  // namespace kf::Endpoints
