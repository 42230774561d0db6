#pragma once
// Shared pieces of the model runtime tests: a private support folder per
// test, in-process servers on the private port, and the child program.

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "FakeOllama.h"
#include "model/OllamaClient.h"
#include "model/Trajectory.h"
#include "testsupport/TestSupport.h"

namespace kf::test {

// The small program that runs one client operation from an installed layout
// (tests/model/ollama_client_child.cpp).
inline std::string clientChildPath() { return KF_CLIENT_CHILD_PATH; }

// Every test gets its own support folder and call log, a client of the
// private port with short pauses, and leaves nothing on the port.
class ModelTest : public ::testing::Test {
protected:
    ModelTest();
    void TearDown() override;
    std::string supportDir() const { return data_.path() + "/Keelfold"; }
    std::string supportFile(const std::string& name) const;
    // The client for `config_`, made at first use (change config_ before).
    OllamaClient& client();

    TempDir data_;
    Trajectory log_{supportDir()};
    OllamaClient::Config config_;

private:
    std::unique_ptr<OllamaClient> client_;
};

// Pauses short enough that a test never waits real seconds for the lifecycle.
void useShortPauses(OllamaClient::Config& config);

// A cpp-httplib server in this process on 127.0.0.1:11435.
class LocalServer {
public:
    explicit LocalServer(const std::function<void(httplib::Server&)>& routes);
    ~LocalServer();
    bool ok() const { return ok_; }

private:
    httplib::Server server_;
    std::thread thread_;
    bool ok_ = false;
};

// A bare TCP listener on 127.0.0.1:11435 that hands each accepted connection,
// one at a time, to `serve`; the socket is closed after it returns. A `serve`
// that stalls should return once `stopping` turns true.
class RawListener {
public:
    using Serve = std::function<void(int fd, const std::atomic<bool>& stopping)>;
    explicit RawListener(Serve serve);
    ~RawListener();
    bool ok() const { return fd_ >= 0; }

private:
    int fd_ = -1;
    std::atomic<bool> stopping_{false};
    Serve serve_;
    std::thread thread_;
};

// Reads one HTTP request head (and whatever body arrived with it) from fd.
std::string readRequestHead(int fd);

// Lines of a JSON-lines file, each parsed (null for a line that is not JSON).
std::vector<nlohmann::json> jsonLines(const std::string& path);

}  // namespace kf::test
