#pragma once
// Addresses of the web service.

#include <string>
#include <string_view>

namespace kf::Endpoints {

constexpr long kTimeoutMs = 60000;

// KF_SERVICE_URL when defined (trailing slashes dropped), else https://keelfold.app.
std::string baseURL();
std::string profiles();                               // POST
std::string profile(std::string_view id);             // PUT / DELETE
std::string reports();                                // POST
std::string reportTrajectory(std::string_view reportId);
std::string harness();                                // GET
// Percent-encodes every byte outside the RFC 3986 unreserved set, so an id
// can never add a path segment, query or fragment.
std::string encodePathSegment(std::string_view segment);

}  // namespace kf::Endpoints
