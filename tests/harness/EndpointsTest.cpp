#include <gtest/gtest.h>

#include "service/Endpoints.h"
#include "testsupport/TestSupport.h"

namespace kf {
namespace {

using test::ScopedEnv;

TEST(Endpoints, BaseURLComesFromTheSettingWithoutTrailingSlashes) {
    struct Case {
        std::optional<std::string> env;
        std::string base;
    } cases[] = {
        {std::nullopt, "https://keelfold.app"},
        {"http://127.0.0.1:8080", "http://127.0.0.1:8080"},
        {"http://127.0.0.1:8080/", "http://127.0.0.1:8080"},
        {"https://example.test//", "https://example.test"},
        {"", ""},
    };
    for (const auto& c : cases) {
        ScopedEnv env("KF_SERVICE_URL", c.env);
        SCOPED_TRACE(c.env.value_or("(unset)"));
        EXPECT_EQ(Endpoints::baseURL(), c.base);
        EXPECT_EQ(Endpoints::profiles(), c.base + "/api/profiles");
        EXPECT_EQ(Endpoints::profile("abc123"), c.base + "/api/profiles/abc123");
        EXPECT_EQ(Endpoints::reports(), c.base + "/api/reports");
        EXPECT_EQ(Endpoints::reportTrajectory("r-9"), c.base + "/api/reports/r-9/trajectory");
        EXPECT_EQ(Endpoints::harness(), c.base + "/harness.js");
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
    ScopedEnv env("KF_SERVICE_URL", "http://svc");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        EXPECT_EQ(Endpoints::encodePathSegment(c.id), c.encoded);
        EXPECT_EQ(Endpoints::profile(c.id), "http://svc/api/profiles/" + c.encoded);
        EXPECT_EQ(Endpoints::reportTrajectory(c.id), "http://svc/api/reports/" + c.encoded + "/trajectory");
    }
}

}  // namespace
}  // namespace kf
