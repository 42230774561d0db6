// Supervision of the private Ollama server: finding the program, starting it,
// reusing or replacing a server left behind, clearing orphans.

#include <algorithm>
#include <chrono>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "model/DistillError.h"
#include "model/OllamaClient.h"
#include "model/OllamaJson.h"
#include "model/Processes.h"
#include "support/Files.h"
#include "support/Http.h"
#include "support/Paths.h"

namespace kf::OllamaClient {

namespace {

constexpr int kParallel = 4;
constexpr const char* kKeepAlive = "30m";
constexpr const char* kRecordFile = "server.json";
constexpr int kStartProbes = 20;
constexpr auto kStartPollPause = std::chrono::milliseconds(500);
constexpr auto kReplacePause = std::chrono::seconds(1);

struct Timeouts {
    Session session{900'000, 3'600'000};
    Session pull{300'000, 86'400'000};
    long probeMs = 2'000;
};

std::mutex timeoutsMutex;
Timeouts& timeouts() {
    static Timeouts t;
    return t;
}

std::string recordPath() { return Files::join(Paths::supportDir(), kRecordFile); }

// True when "server.json" is a map of text to integers whose "parallel" is ours.
bool recordedAsOurs() {
    auto bytes = Files::read(recordPath());
    if (!bytes) return false;
    auto doc = nlohmann::json::parse(*bytes, nullptr, false);
    if (!doc.is_object()) return false;
    for (const auto& [key, value] : doc.items())
        if (!Json::integer(value)) return false;
    auto parallel = doc.find("parallel");
    return parallel != doc.end() && Json::integer(*parallel) == kParallel;
}

}  // namespace

const std::string& baseURL() {
    static const std::string url = "http://127.0.0.1:" + std::to_string(kPort);
    return url;
}

Session session() {
    std::lock_guard<std::mutex> lock(timeoutsMutex);
    return timeouts().session;
}

Session pullSession() {
    std::lock_guard<std::mutex> lock(timeoutsMutex);
    return timeouts().pull;
}

long probeTimeoutMs() {
    std::lock_guard<std::mutex> lock(timeoutsMutex);
    return timeouts().probeMs;
}

void setTimeoutsForTesting(Session session, Session pullSession, long probeTimeoutMs) {
    std::lock_guard<std::mutex> lock(timeoutsMutex);
    timeouts() = Timeouts{session, pullSession, probeTimeoutMs};
}

bool isUp() {
    Http::Request probe;
    probe.url = baseURL() + "/api/version";
    probe.totalTimeoutMs = probeTimeoutMs();
    // Any HTTP answer counts, whatever its status.
    return Http::send(probe).ok();
}

std::optional<std::string> binaryPath() {
    std::vector<std::string> candidates;
    if (auto dir = Paths::executableDir()) candidates.push_back(Files::join(*dir, "ollama"));
    for (const char* fixed : {"/opt/homebrew/bin/ollama", "/usr/local/bin/ollama",
                              "/Applications/Ollama.app/Contents/Resources/ollama", "/usr/bin/ollama"})
        candidates.emplace_back(fixed);
    for (const auto& path : candidates)
        if (Files::isExecutableFile(path)) return path;
    return std::nullopt;
}

Status ensureServer() {
    if (isUp()) {
        if (recordedAsOurs()) return okStatus();
        killServerOnPort();
        std::this_thread::sleep_for(kReplacePause);
    }
    auto path = binaryPath();
    if (!path) return DistillError::makeOllamaNotFound();

    // A failed start shows as the poll running out below.
    (void)Processes::spawnDetached(*path, {"serve"},
                                   {{"OLLAMA_HOST", "127.0.0.1:" + std::to_string(kPort)},
                                    {"OLLAMA_NUM_PARALLEL", std::to_string(kParallel)},
                                    {"OLLAMA_KEEP_ALIVE", kKeepAlive}});
    for (int probe = 0; probe < kStartProbes; ++probe) {
        std::this_thread::sleep_for(kStartPollPause);
        if (isUp()) {
            (void)Files::writeAtomic(recordPath(), nlohmann::json{{"parallel", kParallel}}.dump(), 0600);
            return okStatus();
        }
    }
    return DistillError::makeOllamaFailed("couldn't start the Ollama server");
}

void killServerOnPort() {
    // Only listeners are listed, never our own process, so a kept-alive probe
    // connection of ours cannot make us a target.
    for (pid_t pid : Processes::listenersOfPort(kPort)) Processes::kill(pid);
}

void killOrphanedServers() {
    auto listeners = Processes::listenersOfPort(kPort);
    if (listeners.empty()) return;
    for (const auto& process : Processes::withCommandLineContaining("ollama")) {
        if (!Processes::isOrphan(process)) continue;
        bool ours = std::any_of(listeners.begin(), listeners.end(), [&](pid_t listener) {
            return process.pid == listener || Processes::descendsFrom(process.pid, listener);
        });
        if (ours) Processes::kill(process.pid);
    }
}

}  // namespace kf::OllamaClient
