// The fake server itself: other suites rely on its scripting and its record.

#include <gtest/gtest.h>

#include <thread>

#include "FakeOllama.h"
#include "model/Processes.h"
#include "support/Files.h"
#include "support/Http.h"
#include "support/Strings.h"
#include "testsupport/TestSupport.h"

using namespace kf;
using nlohmann::json;

namespace {

// Sends a JSON body with a 10 s total limit; a transport failure fails the test and yields a
// default Response, so callers keep going.
Http::Response post(const test::FakeOllamaServer& server, const std::string& path, const json& body) {
    Http::Request r;
    r.method = "POST";
    r.url = server.baseURL() + path;
    r.body = body.dump();
    r.totalTimeoutMs = 10000;
    auto res = Http::send(r);
    EXPECT_TRUE(res) << (res ? "" : res.error().description);
    return res ? *res : Http::Response{};
}

// Same as post without setting a method or body.
Http::Response get(const test::FakeOllamaServer& server, const std::string& path) {
    Http::Request r;
    r.url = server.baseURL() + path;
    r.totalTimeoutMs = 10000;
    auto res = Http::send(r);
    EXPECT_TRUE(res) << (res ? "" : res.error().description);
    return res ? *res : Http::Response{};
}

// Packs status and raw body into one JSON object, so checks can compare either field.
json generate(const test::FakeOllamaServer& server, const std::string& prompt) {
    auto res = post(server, "/api/generate",
                    {{"model", "gemma3:4b"}, {"prompt", prompt}, {"stream", false},
                     {"options", {{"num_ctx", 16384}}}});
    return {{"status", res.status}, {"body", res.body}};
}

}  // namespace

// The prompt that contains a rule's match word gets that rule: status plus body gives that body
// verbatim, error gives an "error" field, response a "response" field; anything unmatched gets the
// default. Every generation is recorded, failed ones too, and the fake is started as "serve" with
// the environment passed in plus OLLAMA_HOST.
TEST(FakeOllama, AnswersGenerationsFromItsScriptAndRecordsThem) {
    test::TempDir dir;
    test::writeFile(dir.file("script.json"), R"({
        "rules": [
            {"match": "broken", "status": 500, "body": {"error": "model crashed"}},
            {"match": "refuse", "error": "no such thing"},
            {"match": "greet", "response": "Hello \u2014 there"}
        ],
        "default": {"response": "fallback"}
    })");
    test::FakeOllamaServer server({{"FAKE_OLLAMA_SCRIPT", dir.file("script.json")},
                                   {"FAKE_OLLAMA_MARKER", "inherited"}});
    ASSERT_TRUE(server.ok());

    auto greet = generate(server, "please greet me");
    EXPECT_EQ(greet["status"], 200);
    EXPECT_EQ(json::parse(greet["body"].get<std::string>())["response"], "Hello \u2014 there");
    auto broken = generate(server, "this is broken");
    EXPECT_EQ(broken["status"], 500);
    EXPECT_EQ(broken["body"], R"({"error":"model crashed"})");
    auto refused = generate(server, "refuse it");
    EXPECT_EQ(json::parse(refused["body"].get<std::string>())["error"], "no such thing");
    auto other = generate(server, "anything else");
    EXPECT_EQ(json::parse(other["body"].get<std::string>())["response"], "fallback");

    auto record = server.record();
    EXPECT_EQ(record.starts(), 1);
    EXPECT_EQ(record.argv(), (std::vector<std::string>{test::fakeOllamaPath(), "serve"}));
    EXPECT_EQ(record.environment()["FAKE_OLLAMA_MARKER"], "inherited");
    EXPECT_EQ(record.environment()["OLLAMA_HOST"], "127.0.0.1:11435");
    auto gens = record.generates();
    ASSERT_EQ(gens.size(), 4u);
    EXPECT_EQ(gens[0].prompt, "please greet me");
    EXPECT_EQ(gens[0].model, "gemma3:4b");
    EXPECT_EQ(gens[0].options, json({{"num_ctx", 16384}}));
}

// The second fake finds kFakeOllamaPort taken and reports not ok; only the first one's pid listens
// there.
TEST(FakeOllama, ASecondServerCannotTakeATakenPort) {
    test::FakeOllamaServer first;
    ASSERT_TRUE(first.ok());
    test::FakeOllamaServer second;
    EXPECT_FALSE(second.ok());
    EXPECT_EQ(Processes::listenersOfPort(test::kFakeOllamaPort), std::vector<pid_t>{first.pid()});
}

// The 300 ms delay keeps all four requests open at once, so the record's peak reaches 4.
TEST(FakeOllama, CountsGenerationsInFlight) {
    test::FakeOllamaServer server({{"FAKE_OLLAMA_DELAY_MS", "300"}});
    ASSERT_TRUE(server.ok());
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) threads.emplace_back([&] { generate(server, "x"); });
    for (auto& t : threads) t.join();
    EXPECT_EQ(server.record().maxInFlight(), 4);
    EXPECT_EQ(server.record().generates().size(), 4u);
}

// An empty FAKE_OLLAMA_MODELS starts with no models. Total 2000 in 2 steps streams completed 0,
// 1000 and 2000, ends with "success" and then lists the model; with a pull error the last line
// carries it and nothing is installed.
TEST(FakeOllama, PullStreamsProgressAndInstallsOnlyOnSuccess) {
    {
        test::FakeOllamaServer server({{"FAKE_OLLAMA_MODELS", ""},
                                       {"FAKE_OLLAMA_PULL_TOTAL", "2000"},
                                       {"FAKE_OLLAMA_PULL_STEPS", "2"}});
        ASSERT_TRUE(server.ok());
        EXPECT_EQ(json::parse(get(server, "/api/tags").body)["models"], json::array());
        auto lines = Strings::splitLines(post(server, "/api/pull", {{"model", "gemma3:4b"}}).body);
        std::vector<long long> completed;
        for (const auto& l : lines) {
            auto j = json::parse(l);
            if (j.contains("completed")) completed.push_back(j["completed"]);
        }
        EXPECT_EQ(completed, (std::vector<long long>{0, 1000, 2000}));
        EXPECT_EQ(json::parse(lines.back())["status"], "success");
        EXPECT_EQ(json::parse(get(server, "/api/tags").body)["models"][0]["name"], "gemma3:4b");
    }
    {
        test::FakeOllamaServer server({{"FAKE_OLLAMA_MODELS", ""},
                                       {"FAKE_OLLAMA_PULL_ERROR", "disk full"}});
        ASSERT_TRUE(server.ok());
        auto lines = Strings::splitLines(post(server, "/api/pull", {{"model", "gemma3:4b"}}).body);
        EXPECT_EQ(json::parse(lines.back())["error"], "disk full");
        EXPECT_EQ(json::parse(get(server, "/api/tags").body)["models"], json::array());
    }
}

// The fake is placed beside a copy of this executable in a temporary folder; stopServers must
// leave the port silent, and the folder is gone once installed leaves scope.
TEST(FakeOllama, InstalledLayoutPutsTheFakeBesideACopyAndCleansUp) {
    std::string dir;
    {
        test::InstalledOllama installed(test::selfExecutable());
        dir = installed.dir();
        EXPECT_TRUE(Files::isExecutableFile(installed.executable()));
        EXPECT_TRUE(Files::isExecutableFile(installed.ollama()));
        EXPECT_EQ(Files::dirName(installed.ollama()), Files::dirName(installed.executable()));
        // A server started from the folder, as the app under test would.
        test::FakeOllamaServer server({}, test::kFakeOllamaPort, installed.ollama());
        ASSERT_TRUE(server.ok());
        installed.stopServers();
        EXPECT_FALSE(test::portAnswers());
    }
    EXPECT_FALSE(Files::exists(dir));
}
