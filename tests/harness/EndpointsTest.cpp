/*
 * Checks that Endpoints builds every service address by trimming trailing slashes from the given
 * base and appending a fixed path. Identifiers placed in a path are percent-encoded so they stay
 * inside their own segment. Each table row runs under SCOPED_TRACE, so a failed expectation names
 * the input that caused it.
 */
#include <gtest/gtest.h>

#include "service/Endpoints.h"

namespace kf {
namespace {

TEST(Endpoints, AddressesHangOffTheBaseWithoutTrailingSlashes) {
    struct Case {
        std::string given;
        std::string base;
    } cases[] = {
        {"https://keelfold.app", "https://keelfold.app"},
        {"http://127.0.0.1:8080", "http://127.0.0.1:8080"},
        {"http://127.0.0.1:8080/", "http://127.0.0.1:8080"},
        {"https://example.test//", "https://example.test"},
        {"", ""},
    };
    // The empty base shows the fixed paths are still appended with no host, giving bare paths such
    // as /api/profiles, and a doubled trailing slash is trimmed as fully as a single one.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.given);
        Endpoints e(c.given);
        EXPECT_EQ(e.baseURL(), c.base);
        EXPECT_EQ(e.profiles(), c.base + "/api/profiles");
        EXPECT_EQ(e.profile("abc123"), c.base + "/api/profiles/abc123");
        EXPECT_EQ(e.reports(), c.base + "/api/reports");
        EXPECT_EQ(e.reportTrajectory("r-9"), c.base + "/api/reports/r-9/trajectory");
        EXPECT_EQ(e.harness(), c.base + "/harness.js");
        EXPECT_EQ(e.release(), c.base + "/api/release");
    }
    EXPECT_EQ(Endpoints::kTimeoutMs, 60000);
}

TEST(Endpoints, IdsStayInsideTheirPathSegment) {
    struct Case {
        std::string id;
        std::string encoded;
    } cases[] = {
        {"AZaz09-._~", "AZaz09-._~"},
        {"../x", "..%2Fx"},
        {"a/b", "a%2Fb"},
        {"?admin=1", "%3Fadmin%3D1"},
        {"#frag", "%23frag"},
        {"%2F", "%252F"},
        {"a b+c", "a%20b%2Bc"},
        {"..", "%2E%2E"},
        {".", "%2E"},
        {"...", "..."},
        {"\xC3\xA9", "%C3%A9"},
        {std::string("a\0b", 3), "a%00b"},
        {"", ""},
    };
    // Unreserved characters pass through, but "." and ".." are encoded so the segment cannot act
    // as the current or parent directory, while "..." stays as written. A literal "%2F" becomes
    // "%252F", so it is not decoded a second time.
    Endpoints e("http://svc");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        EXPECT_EQ(Endpoints::encodePathSegment(c.id), c.encoded);
        EXPECT_EQ(e.profile(c.id), "http://svc/api/profiles/" + c.encoded);
        EXPECT_EQ(e.reportTrajectory(c.id), "http://svc/api/reports/" + c.encoded + "/trajectory");
    }
}

}  // namespace
}  // namespace kf
