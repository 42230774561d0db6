// The service's pieces in process: link filtering, log redaction, the rate
// limiter, and the HTTP layer against a store that counts its calls.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "ServerProcess.h"
#include "server/AccessLog.h"
#include "server/Crypto.h"
#include "server/Markdown.h"
#include "server/RateLimiter.h"
#include "server/Service.h"

using namespace kf::server;

TEST(Markdown, KeepsOnlyWebMailAndPhoneLinks) {
    struct Case {
        const char* url;
        bool allowed;
    } cases[] = {
        {"https://example.org/x", true}, {"HTTP://example.org", true}, {"mailto:a@example.org", true},
        {"tel:+15550001111", true},      {"/relative/path", true},     {"#section", true},
        {"page.md", true},               {"//example.org/x", true},    {"javascript:alert(1)", false},
        {"JavaScript:alert(1)", false},  {" \x01javascript:x", false}, {"java\tscript:x", false},
        {"java\nscript:x", false},       {"data:text/html,x", false},  {"data:image/png;base64,AA", false},
        {"vbscript:x", false},           {"file:///etc/passwd", false}, {"blob:https://x/y", false},
    };
    for (const auto& c : cases) EXPECT_EQ(Markdown::allowedLink(c.url), c.allowed) << c.url;
}

TEST(Markdown, TitleIsTheFirstHeadingsText) {
    auto r = Markdown::render("Intro\n\n## The *life* of `Ada`\n\n# Later\n");
    EXPECT_EQ(r.title, "The life of Ada");
    EXPECT_EQ(Markdown::render("no heading").title, "");
}

TEST(AccessLog, CutsIdsAndTokensShort) {
    struct Case {
        std::string path, logged;
    } cases[] = {
        {"/api/profiles", "/api/profiles"},
        {"/api/profiles/0123456789abcdef0123456789abcd", "/api/profiles/0123..."},
        {"/p/0123456789abcdef0123456789abcd.md", "/p/0123..."},
        {"/api/reports/0123456789abcdef0123456789abcd/trajectory", "/api/reports/0123.../trajectory"},
        {"/x/short/\x1b[2Jtext\n", "/x/short/?[2Jtext?"},
        {"/" + std::string(200, 'a') + "/", "/aaaa.../"},
    };
    for (const auto& c : cases) EXPECT_EQ(AccessLog::redactPath(c.path), c.logged) << c.path;
    std::string many;
    for (int i = 0; i < 100; ++i) many += "/abc";
    EXPECT_LE(AccessLog::redactPath(many).size(), 120u);
    EXPECT_EQ(AccessLog::line(0, "GET", "/p/x", 404, 1.25), "1970-01-01T00:00:00Z GET /p/x 404 1.2ms");
}

TEST(RateLimiter, RefillsAtTheRateUpToTheBurst) {
    using namespace std::chrono_literals;
    RateLimiter limiter(2, 4);
    auto t = RateLimiter::Clock::time_point{} + 1000s;
    for (int i = 0; i < 4; ++i) EXPECT_TRUE(limiter.allow("a", t)) << i;
    EXPECT_FALSE(limiter.allow("a", t));
    EXPECT_TRUE(limiter.allow("b", t)) << "each address has its own bucket";
    EXPECT_TRUE(limiter.allow("a", t + 500ms));
    EXPECT_FALSE(limiter.allow("a", t + 500ms));
    // A long pause refills only up to the burst.
    for (int i = 0; i < 4; ++i) EXPECT_TRUE(limiter.allow("a", t + 100s)) << i;
    EXPECT_FALSE(limiter.allow("a", t + 100s));

    RateLimiter off(0, 1);
    for (int i = 0; i < 1000; ++i) ASSERT_TRUE(off.allow("a", t));
}

namespace {

// A store that holds nothing and counts every call.
class CountingStore : public Store {
public:
    std::atomic<int> calls{0};
    kf::Status createProfile(const std::string&, const Crypto::TokenHash&, const std::string&, double) override {
        ++calls;
        return kf::okStatus();
    }
    kf::Result<std::optional<StoredProfile>> profile(const std::string&) override {
        ++calls;
        return std::optional<StoredProfile>();
    }
    kf::Result<bool> replaceProfile(const std::string&, const Crypto::TokenHash&, const std::string&, double) override {
        ++calls;
        return false;
    }
    kf::Result<bool> deleteProfile(const std::string&, const Crypto::TokenHash&) override {
        ++calls;
        return false;
    }
    kf::Status addReport(const Report&) override {
        ++calls;
        return kf::okStatus();
    }
    kf::Result<std::optional<Report>> report(const std::string&) override {
        ++calls;
        return std::optional<Report>();
    }
    kf::Result<bool> attachTrajectory(const std::string&, const std::string&) override {
        ++calls;
        return false;
    }
    std::string stagingDir() const override { return "/nonexistent"; }
    kf::Result<std::vector<Report>> reports() override {
        ++calls;
        return std::vector<Report>();
    }
};

}  // namespace

TEST(Service, MalformedIdsNeverReachTheStore) {
    ASSERT_TRUE(Crypto::init());
    CountingStore store;
    ServiceConfig config;
    config.publicURL = "http://127.0.0.1";
    config.rateLimit = 0;
    config.threads = 2;
    Service service(store, config, [](const std::string&) {});
    auto port = service.bind("127.0.0.1", 0);
    ASSERT_TRUE(port.ok()) << port.error().description;
    std::thread serving([&] { service.run(); });
    while (!service.running()) std::this_thread::sleep_for(std::chrono::milliseconds(2));

    for (const std::string& id : std::vector<std::string>{"abc", std::string(29, 'a'), std::string(31, 'a'), std::string(30, 'A'),
                                 std::string(29, 'a') + "g", std::string(30, 'a') + "x.md"}) {
        EXPECT_EQ(kf::test::request(*port, "GET", "/p/" + id).status, 404) << id;
        EXPECT_EQ(kf::test::request(*port, "PUT", "/api/profiles/" + id, R"({"profile":"x"})",
                                    {{"Authorization", "Bearer t"}})
                      .status,
                  404)
            << id;
        EXPECT_EQ(kf::test::request(*port, "DELETE", "/api/profiles/" + id, "", {{"Authorization", "Bearer t"}}).status,
                  404)
            << id;
        EXPECT_EQ(kf::test::request(*port, "POST", "/api/reports/" + id + "/trajectory", "x", {}, "application/gzip")
                      .status,
                  404)
            << id;
    }
    EXPECT_EQ(store.calls, 0);
    // A well-formed id does reach it.
    EXPECT_EQ(kf::test::request(*port, "GET", "/p/" + std::string(30, 'a')).status, 404);
    EXPECT_EQ(store.calls, 1);

    service.stop();
    serving.join();
}
