#pragma once
// Test helpers around the fake Ollama server (tests/fakes/fake_ollama.cpp).
//
// FakeOllamaServer starts the fake as a child of the test on 127.0.0.1:11435
// and kills it when it goes away. InstalledOllama lays out a folder holding a
// copy of an executable with the fake beside it as "ollama", which is where the
// app looks first; run the copy as a child process to exercise the real
// server start. Tests that use the port must hold the CTest resource lock
// "ollama_port".

#include <sys/types.h>

#include <initializer_list>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace kf::test {

using EnvOverrides = std::map<std::string, std::optional<std::string>>;

constexpr int kFakeOllamaPort = 11435;

// The built fake_ollama executable.
std::string fakeOllamaPath();

// One request the fake saw.
struct FakeRequest {
    std::string method;
    std::string path;            // "/api/generate", ...
    std::string model;           // "" when the body had none
    std::string prompt;
    nlohmann::json options;      // null when absent
    nlohmann::json line;         // the whole recorded line
};

// The fake's JSON-lines record file, read at one moment.
class FakeOllamaRecord {
public:
    static FakeOllamaRecord read(const std::string& path);

    // Largest number of generations the fake had in flight at once.
    int maxInFlight() const;
    std::vector<FakeRequest> requests() const;
    std::vector<FakeRequest> requests(const std::string& path) const;
    std::vector<FakeRequest> generates() const { return requests("/api/generate"); }
    // Number of times a fake server started with this record file.
    int starts() const;
    // The OLLAMA_* and FAKE_OLLAMA_* variables the last started fake saw.
    std::map<std::string, std::string> environment() const;
    // argv of the last started fake.
    std::vector<std::string> argv() const;

    const std::vector<nlohmann::json>& lines() const { return lines_; }

private:
    std::vector<nlohmann::json> lines_;
};

class FakeOllamaServer {
public:
    // Starts `executable serve` with our environment plus `env` (nullopt
    // removes a variable). OLLAMA_HOST defaults to 127.0.0.1:<port> and
    // FAKE_OLLAMA_RECORD to a file in a private folder. Waits up to 10 s for
    // it to answer; check ok().
    explicit FakeOllamaServer(const EnvOverrides& env, int port = kFakeOllamaPort,
                              const std::string& executable = fakeOllamaPath());
    // The same, for a braced list: FakeOllamaServer server({{"NAME", "value"}}).
    FakeOllamaServer(std::initializer_list<EnvOverrides::value_type> env = {},
                     int port = kFakeOllamaPort)
        : FakeOllamaServer(EnvOverrides(env), port, fakeOllamaPath()) {}
    ~FakeOllamaServer();
    FakeOllamaServer(const FakeOllamaServer&) = delete;
    FakeOllamaServer& operator=(const FakeOllamaServer&) = delete;

    bool ok() const { return up_; }
    pid_t pid() const { return pid_; }
    std::string baseURL() const;
    const std::string& recordPath() const { return recordPath_; }
    FakeOllamaRecord record() const { return FakeOllamaRecord::read(recordPath_); }
    // Kills the server now (SIGKILL) and reaps it. Idempotent.
    void stop();
    // Waits up to timeoutMs for the server to end by itself or by someone
    // else's signal, and reaps it. Returns the signal that ended it (0 for a
    // normal exit), or nothing while it still runs.
    std::optional<int> waitForExit(int timeoutMs);

private:
    pid_t pid_ = -1;
    int port_;
    bool up_ = false;
    std::string ownDir_;
    std::string recordPath_;
};

// A private folder with a copy of `executable` and the fake (or `ollama`) as
// "ollama" beside it. Destruction kills any process still running a program
// from the folder (the server a child started from it), then removes it.
class InstalledOllama {
public:
    explicit InstalledOllama(const std::string& executable,
                             const std::string& ollama = fakeOllamaPath());
    ~InstalledOllama();
    InstalledOllama(const InstalledOllama&) = delete;
    InstalledOllama& operator=(const InstalledOllama&) = delete;

    const std::string& dir() const { return dir_; }
    const std::string& executable() const { return executable_; }   // the copy
    std::string ollama() const { return dir_ + "/ollama"; }
    // Kills processes whose program lives in the folder and waits until they
    // are gone.
    void stopServers() const;

private:
    std::string dir_;
    std::string executable_;
};

// The running test executable (/proc/self/exe), for InstalledOllama.
std::string selfExecutable();

// Kills every process that listens on the port and waits (up to 5 s) until
// the port refuses connections. For cleaning up servers a test did not start
// itself, e.g. one that the app under test started.
void stopServersOnPort(int port = kFakeOllamaPort);

// True when something accepts a TCP connection on 127.0.0.1:port.
bool portAnswers(int port = kFakeOllamaPort);

}  // namespace kf::test
