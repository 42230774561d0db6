#include "service/Endpoints.h"

namespace kf {

namespace {
bool isUnreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
           c == '-' || c == '.' || c == '_' || c == '~';
}
}  // namespace

Endpoints::Endpoints(std::string baseURL) : base_(std::move(baseURL)) {
    while (!base_.empty() && base_.back() == '/') base_.pop_back();
}

std::string Endpoints::profiles() const { return base_ + "/api/profiles"; }

std::string Endpoints::profile(std::string_view id) const {
    return base_ + "/api/profiles/" + encodePathSegment(id);
}

std::string Endpoints::reports() const { return base_ + "/api/reports"; }

std::string Endpoints::reportTrajectory(std::string_view reportId) const {
    return base_ + "/api/reports/" + encodePathSegment(reportId) + "/trajectory";
}

std::string Endpoints::harness() const { return base_ + "/harness.js"; }

std::string Endpoints::release() const { return base_ + "/api/release"; }

std::string Endpoints::encodePathSegment(std::string_view segment) {
    // "." and ".." are unreserved but would be read as dot segments and
    // removed by URL normalization, so they are encoded too.
    if (segment == "." || segment == "..") return segment == "." ? "%2E" : "%2E%2E";
    // Each byte outside A-Z, a-z, 0-9 and "-._~" becomes "%" and two uppercase hex digits, so a
    // space (0x20) becomes "%20" and "/" (0x2F) becomes "%2F".
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    // Only a lower bound: each escaped byte takes three characters, so the string may still grow.
    out.reserve(segment.size());
    for (unsigned char c : segment) {
        if (isUnreserved(c)) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            // The high four bits give the first digit and the low four the second: the UTF-8 byte
            // 0xC3 becomes "%C3".
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0x0F]);
        }
    }
    return out;
}

}  // namespace kf
