#pragma once
// The private Ollama server on 127.0.0.1:11435: supervision (start, reuse,
// replace, orphans) and requests (tags, pull, generate, warm-up).

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "support/Result.h"

namespace kf::OllamaClient {

constexpr int kPort = 11435;
const std::string& baseURL();   // "http://127.0.0.1:11435"

// The time-outs a request runs under. `session` carries probes, the model list
// and generation; `pullSession` the model download.
struct Session {
    long idleTimeoutMs = 0;    // no byte for this long ends the request
    long totalTimeoutMs = 0;   // the whole transfer
};
Session session();        // 900 s idle, 3600 s total
Session pullSession();    // 300 s idle, 86400 s total
long probeTimeoutMs();    // 2 s per health probe

// Test hook: replaces the sessions' and the probe's time-outs for the rest of
// the process (or until called again), so a server that never answers can be
// tested in seconds.
void setTimeoutsForTesting(Session session, Session pullSession, long probeTimeoutMs);

// --- server half ---
bool isUp();
std::optional<std::string> binaryPath();
Status ensureServer();
void killServerOnPort();
void killOrphanedServers();

// --- request half ---
std::string model();            // KF_MODEL when defined, else "gemma3:4b"
std::string synthesisModel();   // KF_SYNTH_MODEL when defined, else model()
Result<bool> hasModel();
Status pullModel(const std::function<void(std::int64_t completed, std::int64_t total)>& progress);
Result<std::string> generateRawInner(const std::string& prompt, const std::string& modelName,
                                     std::optional<int> numPredict);
Result<std::string> generateRaw(const std::string& prompt, const std::string& modelName,
                                std::optional<int> numPredict);
Status warmup();

}  // namespace kf::OllamaClient
