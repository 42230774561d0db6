// The Ollama client against a server someone else runs (the system's
// service, one the user named): it is only probed, never started or stopped,
// every request is checked first, and quitting unloads only the model our
// warm-up loaded. The server is in-process, on a free port.

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "model/OllamaClient.h"
#include "model/Trajectory.h"
#include "testsupport/TestSupport.h"

using namespace kf;
using nlohmann::json;

namespace {

// An Ollama server with one model that may or may not be in memory already.
class SharedOllama {
public:
    // With loaded_ empty, /api/ps answers 404, standing for a server that can't say what is in
    // memory. Otherwise it lists each name as both name and model.
    explicit SharedOllama(std::optional<std::vector<std::string>> loaded) : loaded_(std::move(loaded)) {
        server_.Get("/api/version", [](const httplib::Request&, httplib::Response& res) {
            res.set_content(R"({"version":"0.6.0"})", "application/json");
        });
        server_.Get("/api/ps", [this](const httplib::Request&, httplib::Response& res) {
            std::lock_guard<std::mutex> lock(mutex_);
            if (!loaded_) {
                res.status = 404;
                return;
            }
            json models = json::array();
            for (const auto& name : *loaded_) models.push_back({{"name", name}, {"model", name}});
            res.set_content(json{{"models", models}}.dump(), "application/json");
        });
        // Warm-ups and unloads both arrive here, so every body is recorded under the lock for the
        // test to count.
        server_.Post("/api/generate", [this](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard<std::mutex> lock(mutex_);
            generations_.push_back(json::parse(req.body, nullptr, false));
            res.set_content(R"({"response":"hi","done":true})", "application/json");
        });
        // Takes any free port, and the constructor spins until the listen thread is running.
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~SharedOllama() {
        server_.stop();
        thread_.join();
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    std::vector<json> generations() {
        std::lock_guard<std::mutex> lock(mutex_);
        return generations_;
    }

private:
    httplib::Server server_;
    std::thread thread_;
    int port_ = 0;
    std::mutex mutex_;
    std::optional<std::vector<std::string>> loaded_;
    std::vector<json> generations_;
};

class OllamaService : public ::testing::Test {
protected:
    test::TempDir dir_;
    Trajectory log_{dir_.path()};

    // Points the client at the given URL instead of a server of its own. The 500 ms probe time-out
    // keeps the closed-port test short.
    OllamaClient::Config external(const std::string& url) {
        OllamaClient::Config config;
        config.supportDir = dir_.path();
        config.externalURL = url;
        config.probeTimeout = std::chrono::milliseconds(500);
        return config;
    }
};

}  // namespace

TEST_F(OllamaService, QuittingUnloadsOnlyWhatOurWarmUpLoaded) {
    struct Case {
        const char* name;
        // "In memory under its tag" asks for "gemma3" while "gemma3:latest" is loaded; the match
        // by tag means the warm-up loaded nothing, so nothing is unloaded. When /api/ps fails the
        // client can't tell, and it keeps the model.
        std::optional<std::vector<std::string>> loaded;   // nothing: the server cannot say
        bool unloads;
    } cases[] = {
        {"not in memory before", std::vector<std::string>{"llama3.2:3b"}, true},
        {"nothing in memory", std::vector<std::string>{}, true},
        {"already in memory", std::vector<std::string>{"gemma3:4b"}, false},
        {"in memory under its tag", std::vector<std::string>{"gemma3:latest"}, false},
        {"the server cannot say", std::nullopt, false},
    };
    for (const auto& c : cases) {
        SharedOllama server(c.loaded);
        OllamaClient client(external(server.url()), log_);
        ASSERT_TRUE(client.ensureServer({})) << c.name;
        // Only the tag case asks for the bare name.
        const std::string model = std::string(c.name) == "in memory under its tag" ? "gemma3" : "gemma3:4b";
        ASSERT_TRUE(client.warmup(model, {})) << c.name;
        ASSERT_TRUE(client.unloadOwn({})) << c.name;
        auto sent = server.generations();
        // The warm-up is one generate with prompt "hi". An unload adds a second generate for the
        // same model with keep_alive 0.
        ASSERT_EQ(sent.size(), c.unloads ? 2u : 1u) << c.name;
        EXPECT_EQ(sent[0]["prompt"], "hi") << c.name;
        if (c.unloads) {
            EXPECT_EQ(sent[1], (json{{"model", model}, {"keep_alive", 0}})) << c.name;
            // Once only.
            ASSERT_TRUE(client.unloadOwn({}));
            EXPECT_EQ(server.generations().size(), 2u) << c.name;
        }
    }
}

TEST_F(OllamaService, IsOnlyProbedAndEveryRequestIsCheckedFirst) {
    SharedOllama server(std::vector<std::string>{});
    bool stillThere = true;
    int checks = 0;
    auto config = external(server.url());
    // Counts each check and fails once stillThere turns false. ensureServer and generate both run
    // it, so at least two checks have happened by the first answer.
    config.externalCheck = [&]() -> Status {
        ++checks;
        if (stillThere) return okStatus();
        return Error{Error::Kind::distill, 0, "Distillation failed: gone"};
    };
    OllamaClient client(config, log_);
    EXPECT_EQ(client.baseURL(), server.url());
    ASSERT_TRUE(client.ensureServer({}));
    ASSERT_TRUE(client.generate("a", "gemma3:4b", std::nullopt, {}));
    EXPECT_GE(checks, 2);
    stillThere = false;
    // The failing check's own error is returned unchanged, and the request never reaches the
    // server.
    auto refused = client.generate("b", "gemma3:4b", std::nullopt, {});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().description, "Distillation failed: gone");
    EXPECT_EQ(server.generations().size(), 1u) << "nothing sent once the check fails";
    // ensureServer runs the same check, so it fails too.
    EXPECT_FALSE(client.ensureServer({}));
}

TEST_F(OllamaService, AServerThatIsNotThereIsNotStarted) {
    // A closed port; our own candidates would start a server, an external one never.
    OllamaClient client(external("http://127.0.0.1:9"), log_);
    // Nothing answers on port 9 here; the probe fails and the client reports it instead of
    // starting anything.
    Status s = client.ensureServer({});
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().description,
              "Distillation failed: the Ollama server at http://127.0.0.1:9 doesn't answer; start it and try again");
    EXPECT_FALSE(std::filesystem::exists(dir_.path() + "/server.json")) << "no record of a server of ours";
}
