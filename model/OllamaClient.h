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
