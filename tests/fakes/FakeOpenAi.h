#pragma once
// Test helper around the fake OpenAI-compatible server
// (tests/fakes/fake_openai.cpp): starts it as a child of the test on a free
// loopback port, reads what it was asked, and kills it when it goes away.
// It needs no fixed port, so tests that use it run beside any other.

#include <sys/types.h>

#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace kf::test {

// The built fake_openai executable.
std::string fakeOpenAiPath();

class FakeOpenAiServer {
public:
    using Env = std::map<std::string, std::optional<std::string>>;

    // Starts the fake with our environment plus `env` (nullopt removes a
    // variable); FAKE_OPENAI_RECORD defaults to a file in a private folder.
    // Waits up to 10 s for it to answer; check ok().
    explicit FakeOpenAiServer(const Env& env = {});
    ~FakeOpenAiServer();
    FakeOpenAiServer(const FakeOpenAiServer&) = delete;
    FakeOpenAiServer& operator=(const FakeOpenAiServer&) = delete;

    bool ok() const { return port_ > 0; }
    int port() const { return port_; }
    std::string baseURL() const;   // "http://127.0.0.1:<port>"
    // Every request line recorded so far, and those of one path.
    std::vector<nlohmann::json> requests() const;
    std::vector<nlohmann::json> requests(const std::string& path) const;
    // True once the fake has ended by itself (FAKE_OPENAI_DIE_AFTER).
    bool died();
    void stop();   // SIGKILL and reap; idempotent

private:
    pid_t pid_ = -1;
    int port_ = 0;
    std::string dir_;
    std::string record_;
};

}  // namespace kf::test
