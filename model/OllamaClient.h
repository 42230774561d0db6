#pragma once
// The private Ollama server on 127.0.0.1:11435: supervision (start, reuse,
// replace, orphans, whose server it is) and requests (tags, pull, generate,
// warm-up). Every generation is timed and written to the call log. The same
// client serves an Ollama server someone else runs (the system's service, a
// server the user named), which it only probes and never supervises.

#include <chrono>
#include <functional>
#include <mutex>
#include <set>
#include <optional>
#include <string>
#include <vector>

#include "model/ModelClient.h"
#include "model/Trajectory.h"
#include "support/FileSystem.h"

namespace kf {

class OllamaClient final : public ModelClient {
public:
    static constexpr int kDefaultPort = 11435;
    static constexpr int kParallel = 4;   // generation slots the server is started with

    // The time-outs one request runs under.
    struct Session {
        long idleTimeoutMs = 0;    // no byte for this long ends the request
        long totalTimeoutMs = 0;   // the whole transfer
    };

    struct Config {
        int port = kDefaultPort;
        // Probes, the model list and generation; the model download.
        Session session{900'000, 3'600'000};
        Session pullSession{300'000, 86'400'000};
        std::chrono::milliseconds probeTimeout{2000};
        // The server start: up to `startProbes` probes, each after a pause.
        int startProbes = 20;
        std::chrono::milliseconds startPollPause{500};
        std::chrono::milliseconds replacePause{1000};    // after stopping a foreign server
        std::chrono::milliseconds recoveryPause{1000};   // in the warm-up's recovery
        // Where to look for the program, in order (defaultBinaryCandidates()).
        std::vector<std::string> binaryCandidates = defaultBinaryCandidates();
        // Holds "server.json", the record of the server we started.
        std::string supportDir;
        // A server someone else runs (the system's service, one the user
        // named), at this address: it is only probed, never started,
        // replaced or stopped, and `port` is not used.
        std::optional<std::string> externalURL;
        // Before every request to an external server: refuses when it is no
        // longer the server the user chose. Empty: nothing is checked.
        std::function<Status()> externalCheck;
    };

    // "ollama" beside our executable, then the usual install locations.
    static std::vector<std::string> defaultBinaryCandidates();

    OllamaClient(Config config, Trajectory& log, FileSystem& files = FileSystem::real());

    std::string baseURL() const;   // "http://127.0.0.1:<port>", or the external server's
    bool external() const { return config_.externalURL.has_value(); }

    // --- server half ---
    bool isUp(std::stop_token stop = {}) const;
    std::optional<std::string> binaryPath() const;
    Status ensureServer(std::stop_token stop) override;
    void killServerOnPort() const;
    void killOrphanedServers() const;
    // Stops the server this program started, with its model runners, so the
    // model leaves memory at once (on quit). A server we did not start, or
    // one of another account, is left alone.
    void stopServer() const;

    // --- request half ---
    Result<bool> hasModel(const std::string& model, std::stop_token stop) override;
    Status pull(const std::string& model, const PullProgress& progress, std::stop_token stop) override;
    Status warmup(const std::string& model, std::stop_token stop) override;
    Result<std::string> generate(const std::string& prompt, const std::string& model,
                                 std::optional<int> numPredict, std::stop_token stop) override;
    // The installed model's digest (from the model list) with the context
    // window and temperature every generation uses; empty when the model is
    // not installed under that name.
    Result<std::string> answerIdentity(const std::string& model, std::stop_token stop) override;
    // On a shared server, the models our warm-up loaded go out of memory;
    // one that was loaded before we came stays. Our private server keeps its
    // models for the next run.
    Status unloadOwn(std::stop_token stop) override;
    Result<std::vector<InstalledModel>> installedModels(std::stop_token stop) override;
    // The bare exchange, without timing or the call log.
    Result<std::string> generateInner(const std::string& prompt, const std::string& model,
                                      std::optional<int> numPredict, std::stop_token stop) const;

private:
    // Fails, naming the address, when the port is held by another account:
    // our conversations go only to a server of our own. Checked before every
    // request.
    Status checkPortOwner() const;
    bool recordedAsOurs() const;
    std::string recordPath() const;

    // Loaded models of an external server ("api/ps"); nothing when it cannot be told.
    std::optional<std::vector<std::string>> loadedModels(std::stop_token stop) const;

    Config config_;
    Trajectory& log_;
    FileSystem& files_;
    std::mutex loadedMutex_;
    std::set<std::string> loadedByUs_;   // on an external server
};

}  // namespace kf
