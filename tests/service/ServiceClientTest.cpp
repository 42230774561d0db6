// The request layer on its own: the release feed, failures in plain words,
// and gzip.

#include <gtest/gtest.h>

#include <curl/curl.h>

#include <nlohmann/json.hpp>

#include "FakeService.h"
#include "service/Gzip.h"
#include "service/ServiceClient.h"
#include "support/Http.h"
#include "testsupport/Gunzip.h"

namespace kf {
namespace {

using test::FakeService;

TEST(ServiceClient, ReadsTheReleaseFeed) {
    FakeService service;
    ServiceClient client(service.baseURL() + "/");
    struct Case {
        FakeService::Reply reply;
        std::optional<Release> expected;
    } cases[] = {
        {{200, R"({"version":"0.2.0","url":"https://e.test/dl","notes":"Faster builds."})", "application/json", 0},
         Release{"0.2.0", "https://e.test/dl", "Faster builds."}},
        {{200, R"({"version":"0.2.0","url":"https://e.test/dl","extra":1})", "application/json", 0},
         Release{"0.2.0", "https://e.test/dl", ""}},
        {{200, R"({"url":"https://e.test/dl"})", "application/json", 0}, std::nullopt},
        {{200, R"({"version":2,"url":"https://e.test/dl"})", "application/json", 0}, std::nullopt},
        {{200, R"({"version":"1","url":"u","notes":["x"]})", "application/json", 0}, std::nullopt},
        {{404, "", "text/plain", 0}, std::nullopt},
        {{200, "not json", "text/plain", 0}, std::nullopt},
    };
    for (const auto& c : cases) {
        service.reply("GET", "/api/release", c.reply);
        auto release = client.release();
        ASSERT_EQ(release.ok(), c.expected.has_value()) << c.reply.body;
        if (release) {
            EXPECT_EQ(release->version, c.expected->version);
            EXPECT_EQ(release->url, c.expected->url);
            EXPECT_EQ(release->notes, c.expected->notes);
        } else if (c.reply.status == 404) {
            // A service without a release feed: the update check reads it as nothing newer.
            EXPECT_TRUE(release.error().is(Error::Kind::refused, 404));
        } else {
            EXPECT_EQ(release.error().description, "the server's answer was not understood");
        }
    }
}

TEST(ServiceClient, TransportFailuresReadAsPlainWords) {
    const std::pair<int, const char*> cases[] = {
        {CURLE_OPERATION_TIMEDOUT, "the request timed out"},
        {Http::kIdleTimeout, "the request timed out"},
        {CURLE_COULDNT_CONNECT, "the server couldn't be reached"},
        {CURLE_COULDNT_RESOLVE_HOST, "the server couldn't be reached"},
        {CURLE_PEER_FAILED_VERIFICATION, "a secure connection to the server couldn't be made"},
        {CURLE_RECV_ERROR, "the network connection was lost"},
        {CURLE_GOT_NOTHING, "the network connection was lost"},
    };
    for (const auto& [code, text] : cases)
        EXPECT_EQ(ServiceError::describe(Error{Error::Kind::transport, code, curl_easy_strerror(CURLcode(code))})
                      .description,
                  text);
    // Other errors pass through unchanged.
    Error other{Error::Kind::system, 5, "Input/output error"};
    EXPECT_EQ(ServiceError::describe(other).description, "Input/output error");

    // A real refused connection.
    ServiceClient closed("http://127.0.0.1:1");
    auto record = closed.createProfile("x");
    ASSERT_FALSE(record);
    EXPECT_EQ(record.error().description, "the server couldn't be reached");
}

TEST(ServiceClient, AStopRequestEndsARequestAtOnce) {
    FakeService service;
    service.reply("POST", "/api/reports", {200, R"({"ok":true,"id":"r"})", "application/json", 0});
    ServiceClient client(service.baseURL());
    std::stop_source stop;
    stop.request_stop();
    auto id = client.postReport({{"trigger", "manual"}}, stop.get_token());
    ASSERT_FALSE(id);
    EXPECT_EQ(id.error().kind, Error::Kind::cancelled);
}

TEST(ServiceClient, ProfileBodiesStayJsonWhateverTheText) {
    FakeService service;
    service.reply("POST", "/api/profiles", {200, R"({"url":"https://e.test/p/1","id":"1","token":"t","x":"y"})",
                                            "application/json", 0});
    ServiceClient client(service.baseURL());
    auto record = client.createProfile("quote \" backslash \\ bad \xFF byte");
    ASSERT_TRUE(record) << record.error().description;
    EXPECT_EQ(record->url, "https://e.test/p/1");
    EXPECT_EQ(record->id, "1");
    EXPECT_EQ(record->token, "t");
    auto body = nlohmann::json::parse(service.requests()[0].body);
    EXPECT_EQ(body["profile"], "quote \" backslash \\ bad \xEF\xBF\xBD byte");
}

TEST(Gzip, CompressesToAStreamGzipReads) {
    std::string text;
    for (int i = 0; i < 20000; ++i) text += "{\"model\":\"gemma3:4b\",\"prompt\":\"line " + std::to_string(i) + "\"}\n";
    for (const std::string& data : {std::string(), std::string("x"), text}) {
        auto compressed = Gzip::compress(data);
        ASSERT_TRUE(compressed);
        EXPECT_EQ(compressed->substr(0, 2), "\x1f\x8b");
        EXPECT_EQ(test::gunzip(*compressed), data);
    }
    auto whole = Gzip::compress(text);
    ASSERT_TRUE(whole);
    EXPECT_LT(whole->size(), text.size() / 5);
    // Past the limit it gives up rather than produce an oversized body.
    EXPECT_TRUE(Gzip::compress(text, whole->size()));
    EXPECT_FALSE(Gzip::compress(text, whole->size() - 1));
}

}  // namespace
}  // namespace kf
