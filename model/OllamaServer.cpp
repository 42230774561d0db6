// Supervision of the private Ollama server: finding the program, making sure
// the port is ours, starting it, reusing or replacing a server left behind,
// clearing orphans.

#include <unistd.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "model/DistillError.h"
#include "model/OllamaClient.h"
#include "model/Processes.h"
#include "support/Files.h"
#include "support/Http.h"
#include "support/Json.h"
#include "support/Paths.h"
#include "support/Time.h"

namespace kf {

namespace {
constexpr const char* kKeepAlive = "30m";
constexpr const char* kRecordFile = "server.json";
}  // namespace

std::vector<std::string> OllamaClient::defaultBinaryCandidates() {
    std::vector<std::string> candidates;
    if (auto dir = Paths::executableDir()) candidates.push_back(Files::join(*dir, "ollama"));
    for (const char* fixed : {"/opt/homebrew/bin/ollama", "/usr/local/bin/ollama",
                              "/Applications/Ollama.app/Contents/Resources/ollama", "/usr/bin/ollama"})
        candidates.emplace_back(fixed);
    return candidates;
}

OllamaClient::OllamaClient(Config config, Trajectory& log, FileSystem& files)
    : config_(std::move(config)), log_(log), files_(files) {}

std::string OllamaClient::baseURL() const {
    if (config_.externalURL) return *config_.externalURL;
    return "http://127.0.0.1:" + std::to_string(config_.port);
}

std::string OllamaClient::recordPath() const {
    return Files::join(Files::ensurePrivateDir(config_.supportDir), kRecordFile);
}

// True when "server.json" is a map of text to integers whose "parallel" is ours.
bool OllamaClient::recordedAsOurs() const {
    auto bytes = files_.readAll(recordPath());
    if (!bytes) return false;
    auto doc = nlohmann::json::parse(*bytes, nullptr, false);
    if (!doc.is_object()) return false;
    for (const auto& [key, value] : doc.items())
        if (!Json::integer(value)) return false;
    auto parallel = doc.find("parallel");
    return parallel != doc.end() && Json::integer(*parallel) == kParallel;
}

Status OllamaClient::checkPortOwner() const {
    if (external()) return config_.externalCheck ? config_.externalCheck() : okStatus();
    const uid_t self = ::getuid();
    for (uid_t owner : Processes::listenerAccounts(config_.port)) {
        if (owner == self) continue;
        return DistillError::makeOllamaFailed(
            "a program of another account is listening on 127.0.0.1:" + std::to_string(config_.port) +
            ", where Keelfold runs its private model server; nothing was sent to it. Stop that "
            "program and try again");
    }
    return okStatus();
}

bool OllamaClient::isUp(std::stop_token stop) const {
    Http::Request probe;
    probe.url = baseURL() + "/api/version";
    probe.totalTimeoutMs = static_cast<long>(config_.probeTimeout.count());
    probe.stop = stop;
    // Any HTTP answer counts, whatever its status.
    return Http::send(probe).ok();
}

std::optional<std::string> OllamaClient::binaryPath() const {
    for (const auto& path : config_.binaryCandidates)
        if (Files::isExecutableFile(path)) return path;
    return std::nullopt;
}

Status OllamaClient::ensureServer(std::stop_token stop) {
    // Before anything is sent: a server of another account must get nothing,
    // not even a probe.
    if (Status owner = checkPortOwner(); !owner) return owner;
    if (external()) {
        if (isUp(stop)) return okStatus();
        if (stop.stop_requested()) return cancelledError();
        return DistillError::makeOllamaFailed("the Ollama server at " + baseURL() +
                                              " doesn't answer; start it and try again");
    }
    if (isUp(stop)) {
        if (recordedAsOurs()) return okStatus();
        killServerOnPort();
        if (!Time::sleepFor(config_.replacePause, stop)) return cancelledError();
    }
    if (stop.stop_requested()) return cancelledError();
    auto path = binaryPath();
    if (!path) return DistillError::makeOllamaNotFound();

    // A failed start shows as the poll running out below.
    (void)Processes::spawnDetached(*path, {"serve"},
                                   {{"OLLAMA_HOST", "127.0.0.1:" + std::to_string(config_.port)},
                                    {"OLLAMA_NUM_PARALLEL", std::to_string(kParallel)},
                                    {"OLLAMA_KEEP_ALIVE", kKeepAlive}});
    for (int probe = 0; probe < config_.startProbes; ++probe) {
        if (!Time::sleepFor(config_.startPollPause, stop)) return cancelledError();
        // Our server may have lost the port to someone else's that answers now.
        if (Status owner = checkPortOwner(); !owner) return owner;
        if (isUp(stop)) {
            (void)files_.writeAtomic(recordPath(), nlohmann::json{{"parallel", kParallel}}.dump(), 0600);
            return okStatus();
        }
    }
    if (stop.stop_requested()) return cancelledError();
    return DistillError::makeOllamaFailed("couldn't start the Ollama server");
}

void OllamaClient::killServerOnPort() const {
    if (external()) return;   // never ours to stop
    // Only listeners are listed, never our own process, so a kept-alive probe
    // connection of ours cannot make us a target.
    for (pid_t pid : Processes::listenersOfPort(config_.port)) Processes::kill(pid);
}

void OllamaClient::stopServer() const {
    if (!recordedAsOurs() || !checkPortOwner()) return;
    const auto listeners = Processes::listenersOfPort(config_.port);
    // The runners first: a server killed alone leaves them holding the model.
    for (const auto& process : Processes::withCommandLineContaining("ollama"))
        for (pid_t listener : listeners)
            if (process.pid != listener && Processes::descendsFrom(process.pid, listener)) Processes::kill(process.pid);
    for (pid_t pid : listeners) Processes::kill(pid);
    files_.remove(recordPath());
}

void OllamaClient::killOrphanedServers() const {
    if (external()) return;
    auto listeners = Processes::listenersOfPort(config_.port);
    if (listeners.empty()) return;
    for (const auto& process : Processes::withCommandLineContaining("ollama")) {
        if (!Processes::isOrphan(process)) continue;
        bool ours = std::any_of(listeners.begin(), listeners.end(), [&](pid_t listener) {
            return process.pid == listener || Processes::descendsFrom(process.pid, listener);
        });
        if (ours) Processes::kill(process.pid);
    }
}

}  // namespace kf
