#pragma once
// Addresses of the web service, all under one base URL (a setting).

#include <string>
#include <string_view>

namespace kf {

class Endpoints {
public:
    static constexpr long kTimeoutMs = 60000;

    // Trailing slashes of `baseURL` are dropped.
    explicit Endpoints(std::string baseURL);

    const std::string& baseURL() const { return base_; }
    std::string profiles() const;                          // POST
    std::string profile(std::string_view id) const;        // PUT / DELETE
    std::string reports() const;                           // POST
    std::string reportTrajectory(std::string_view reportId) const;
    std::string harness() const;                           // GET
    std::string release() const;                           // GET: the newest version

    // Percent-encodes every byte outside the RFC 3986 unreserved set, so an id
    // can never add a path segment, query or fragment.
    static std::string encodePathSegment(std::string_view segment);

private:
    std::string base_;
};

}  // namespace kf
