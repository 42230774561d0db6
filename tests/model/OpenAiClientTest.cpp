// The client of an OpenAI-compatible server, against the fake one on a free
// port: what it sends, how it reads replies, errors, cancellation, time-outs
// and the identity the answer cache keys on.

#include <gtest/gtest.h>

#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "FakeOpenAi.h"
#include "model/DistillError.h"
#include "model/OpenAiClient.h"
#include "model/Trajectory.h"
#include "testsupport/TestSupport.h"

using namespace kf;
using nlohmann::json;

namespace {

class OpenAiClientTest : public ::testing::Test {
protected:
    test::TempDir dir_;
    Trajectory log_{dir_.path()};

    // The base is written with /v1/ as a user might type it. The first session value is the idle
    // time-out, which the last test lowers to 300 ms.
    OpenAiClient client(const test::FakeOpenAiServer& server, long idleMs = 900'000) {
        OpenAiClient::Config config;
        config.baseURL = server.baseURL() + "/v1/";   // as a user may write it
        config.session = {idleMs, 3'600'000};
        config.probeTimeout = std::chrono::milliseconds(2000);
        return OpenAiClient(config, log_);
    }
    // The fake reads its rules from the file named by FAKE_OPENAI_SCRIPT.
    std::string script(const json& rules) {
        std::string path = dir_.file("script.json");
        test::writeFile(path, rules.dump());
        return path;
    }
};

}  // namespace

TEST_F(OpenAiClientTest, SendsAChatCompletionWithTheFixedOptions) {
    // One rule: a prompt matching "hello" gets "hi there", and any other prompt gets the fake's
    // default "ok" (checked below).
    test::FakeOpenAiServer server(test::FakeOpenAiServer::Env{{"FAKE_OPENAI_SCRIPT", script(json::array({{{"match", "hello"}, {"response", "hi there"}}}))}});
    ASSERT_TRUE(server.ok());
    OpenAiClient c = client(server);
    EXPECT_EQ(c.baseURL(), server.baseURL()) << "\"/v1/\" is the API's own path, which the requests add";

    // The cap of 7 is sent as max_tokens.
    auto capped = c.generate("hello world", "gemma-3-4b-it-Q4_K_M.gguf", 7, {});
    ASSERT_TRUE(capped) << capped.error().description;
    EXPECT_EQ(capped.value(), "hi there");
    auto open = c.generate("something else", "gemma-3-4b-it-Q4_K_M.gguf", std::nullopt, {});
    ASSERT_TRUE(open);
    EXPECT_EQ(open.value(), "ok");

    // The fake records each request body. The client adds a fixed temperature of 0.3, num_ctx of
    // 16384 and stream false.
    auto sent = server.requests("/v1/chat/completions");
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0]["model"], "gemma-3-4b-it-Q4_K_M.gguf");
    EXPECT_EQ(sent[0]["prompt"], "hello world");
    EXPECT_EQ(sent[0]["temperature"], 0.3);
    EXPECT_EQ(sent[0]["num_ctx"], 16384);
    EXPECT_EQ(sent[0]["stream"], false);
    EXPECT_EQ(sent[0]["max_tokens"], 7);
    EXPECT_FALSE(sent[1].contains("max_tokens")) << "no cap unless asked";
}

TEST_F(OpenAiClientTest, ListsTheServersModelsWithoutSizes) {
    test::FakeOpenAiServer server;
    ASSERT_TRUE(server.ok());
    // A base without /v1 works as well.
    OpenAiClient::Config config;
    config.baseURL = server.baseURL();
    OpenAiClient c(config, log_);
    auto models = c.installedModels({});
    ASSERT_TRUE(models) << models.error().description;
    ASSERT_EQ(models->size(), 1u);
    EXPECT_EQ(models->front().name, "gemma-3-4b-it-Q4_K_M.gguf");
    // The list of an OpenAI-compatible server carries no sizes, so sizeBytes stays empty.
    EXPECT_FALSE(models->front().sizeBytes);
}

TEST_F(OpenAiClientTest, ReadsCompletionRepliesAsOllamaRepliesAreRead) {
    const std::string longBody(400, 'x');
    // A 200 with no choices or null content is an empty answer, not an error. An error field, as a
    // string or as an object with a message, becomes the description. Any other status keeps the
    // raw body, cut to 300 characters, even when it is JSON. A body that isn't JSON, or content of
    // the wrong type, is a decoding error.
    struct Case {
        const char* name;
        long status;
        std::string body;
        std::optional<std::string> text;     // the answer, or
        std::optional<std::string> error;    // the description
        Error::Kind kind = Error::Kind::distill;
    } cases[] = {
        {"text", 200, R"({"choices":[{"message":{"role":"assistant","content":"fine"}}]})", "fine", {}},
        {"no choices", 200, R"({"choices":[]})", "", {}},
        {"null content", 200, R"({"choices":[{"message":{"role":"assistant","content":null}}]})", "", {}},
        {"error object", 200, R"({"error":{"message":"model is loading"}})", {}, "Distillation failed: model is loading"},
        {"error text", 200, R"({"error":"busy"})", {}, "Distillation failed: busy"},
        {"404 body cut", 404, longBody, {}, "Distillation failed: " + std::string(300, 'x')},
        {"500 JSON kept raw", 500, R"({"error":{"message":"boom"}})", {},
         R"(Distillation failed: {"error":{"message":"boom"}})"},
        {"not JSON", 200, "<html>", {}, "The data couldn't be read because it isn't in the correct format.",
         Error::Kind::decoding},
        {"content a number", 200, R"({"choices":[{"message":{"content":3}}]})", {},
         "The data couldn't be read because it isn't in the correct format.", Error::Kind::decoding},
    };
    for (const auto& c : cases) {
        auto r = OpenAiReplies::completion(c.status, c.body);
        if (c.text) {
            ASSERT_TRUE(r) << c.name << ": " << r.error().description;
            EXPECT_EQ(r.value(), *c.text) << c.name;
        } else {
            ASSERT_FALSE(r) << c.name;
            EXPECT_EQ(r.error().description, *c.error) << c.name;
            EXPECT_EQ(r.error().kind, c.kind) << c.name;
        }
    }
}

TEST_F(OpenAiClientTest, FindsModelsByIdAndTag) {
    const std::string list = R"({"object":"list","data":[{"id":"gemma3:4b"},{"id":"qwen.gguf"}]})";
    // A bare name matches an id by the part before its colon, so "gemma3" finds "gemma3:4b", but
    // "qwen" does not find "qwen.gguf". Null or missing data means not listed. Entries without an
    // id, or a body that is not an object, give an error.
    struct Case {
        std::string body, model;
        std::optional<bool> listed;   // nothing: a decoding error
    } cases[] = {
        {list, "gemma3:4b", true}, {list, "gemma3", true},     {list, "gemma3:1b", false},
        {list, "qwen.gguf", true}, {list, "qwen", false},      {R"({"data":null})", "x", false},
        {R"({})", "x", false},     {R"({"data":[{"name":"x"}]})", "x", std::nullopt},
        {"[]", "x", std::nullopt},
    };
    for (const auto& c : cases) {
        auto r = OpenAiReplies::listsModel(c.body, c.model);
        if (!c.listed) {
            EXPECT_FALSE(r) << c.body;
            continue;
        }
        ASSERT_TRUE(r) << c.body;
        EXPECT_EQ(r.value(), *c.listed) << c.body << " / " << c.model;
    }
}

TEST_F(OpenAiClientTest, CachesOnlyWhatTheServerReportsOfTheModelFile) {
    const std::string model = "gemma-3-4b-it-Q4_K_M.gguf";
    {
        // Only an id and a "created" that changes with every request: nothing stable.
        test::FakeOpenAiServer bare;
        ASSERT_TRUE(bare.ok());
        // An empty identity tells the cache not to keep answers of that model.
        auto identity = client(bare).answerIdentity(model, {});
        ASSERT_TRUE(identity);
        EXPECT_EQ(identity.value(), "") << "answers of such a model are not cached";
    }
    // FAKE_OPENAI_META adds file metadata to the fake's model list, and FAKE_OPENAI_MODELS names
    // the two models it serves.
    test::FakeOpenAiServer meta(test::FakeOpenAiServer::Env{{"FAKE_OPENAI_META", "1"}, {"FAKE_OPENAI_MODELS", model + ",other.gguf"}});
    ASSERT_TRUE(meta.ok());
    OpenAiClient c = client(meta);
    auto first = c.answerIdentity(model, {});
    // A wait of more than a second makes "created" differ if it were part of the identity.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));   // a later "created"
    auto second = c.answerIdentity(model, {});
    auto other = c.answerIdentity("other.gguf", {});
    auto missing = c.answerIdentity("absent.gguf", {});
    // The identity is stable across calls, includes the model's id and leaves out "created"; a
    // model the server doesn't list gets an empty one.
    ASSERT_TRUE(first && second && other && missing);
    EXPECT_NE(first.value(), "");
    EXPECT_EQ(first.value(), second.value());
    EXPECT_NE(first.value(), other.value()) << "the id is part of it";
    EXPECT_EQ(first.value().find("created"), std::string::npos);
    EXPECT_EQ(missing.value(), "");
}

TEST_F(OpenAiClientTest, NeitherDownloadsNorRestartsTheUsersServer) {
    test::FakeOpenAiServer server;
    ASSERT_TRUE(server.ok());
    OpenAiClient c = client(server);
    // A running server is only probed, and the probe succeeds.
    EXPECT_TRUE(c.ensureServer({}));
    // The fake lists only the gguf model, so this one is absent.
    auto has = c.hasModel("gemma3:4b", {});
    ASSERT_TRUE(has);
    EXPECT_FALSE(has.value());
    int reported = 0;
    // pull downloads nothing: it returns a sentence naming the server and the model, and the
    // progress callback is never called.
    Status pulled = c.pull("gemma3:4b", [&](std::int64_t, std::int64_t) { ++reported; }, {});
    ASSERT_FALSE(pulled);
    EXPECT_EQ(pulled.error().description, "Distillation failed: the model server at " + server.baseURL() +
                                              " doesn't have gemma3:4b; load it in that server, or choose one it has");
    EXPECT_EQ(reported, 0);

    const std::string url = server.baseURL();
    server.stop();
    // Once the server stops, the same probe fails and nothing restarts it.
    Status gone = c.ensureServer({});
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().description,
              "Distillation failed: the model server at " + url + " doesn't answer; start it and try again");
    auto warm = c.warmup("gemma-3-4b-it-Q4_K_M.gguf", {});
    ASSERT_FALSE(warm);
    // The transport error from warm-up reaches the caller unchanged.
    EXPECT_EQ(warm.error().kind, Error::Kind::transport) << "passed through, as with Ollama";
}

TEST_F(OpenAiClientTest, AStopEndsAGenerationInFlight) {
    // The fake waits a minute before answering, so the generation is still in flight when the stop
    // comes.
    test::FakeOpenAiServer server(test::FakeOpenAiServer::Env{{"FAKE_OPENAI_DELAY_MS", "60000"}});
    ASSERT_TRUE(server.ok());
    OpenAiClient c = client(server);
    std::stop_source stop;
    // Runs on its own thread so this thread can watch for the request and then stop it.
    auto pending = std::async(std::launch::async, [&] { return c.generate("slow", "m", std::nullopt, stop.get_token()); });
    // Once the request is there, stop it.
    for (int i = 0; i < 500 && server.requests("/v1/chat/completions").empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(server.requests("/v1/chat/completions").size(), 1u);
    // The stop must end the waiting request with a cancelled error rather than a time-out.
    stop.request_stop();
    auto r = pending.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, Error::Kind::cancelled);

    // The call log has the call, with its error.
    log_.flush();
    auto text = test::readFile(dir_.file("trajectory.jsonl"));
    // The first line of the call log is this call: its prompt, no response, and the error.
    auto line = json::parse(text.substr(0, text.find('\n')));
    EXPECT_EQ(line["prompt"], "slow");
    EXPECT_FALSE(line.contains("response"));
    EXPECT_TRUE(line.contains("error"));
}

TEST_F(OpenAiClientTest, ASilentServerRunsIntoTheIdleTimeOut) {
    test::FakeOpenAiServer server(test::FakeOpenAiServer::Env{{"FAKE_OPENAI_DELAY_MS", "60000"}});
    ASSERT_TRUE(server.ok());
    // A 300 ms idle time-out against the minute-long delay ends the request with a transport
    // error.
    auto r = client(server, 300).generate("slow", "m", std::nullopt, {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, Error::Kind::transport);
}
