#pragma once
// Harness sourcing and the JavaScriptCore host bridge.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "corpus/CorpusIndex.h"
#include "model/ModelClient.h"
#include "support/FileSystem.h"
#include "support/Result.h"

namespace kf::HarnessRuntime {

struct Callbacks {
    std::function<void(const std::string&)> status;
    std::function<void(const std::string&)> fact;
    std::function<void(std::int64_t done, std::int64_t total)> progress;
};

struct Script {
    std::string source;
    std::string origin;   // "env:<path>", "dev-override", "remote", "cache", "bundled", "missing"
};

// Where a harness may come from, in the order they are tried.
struct Sources {
    std::optional<std::string> overridePath;   // a developer's own file, run as it is
    std::string supportDir;                    // harness-dev.js and harness-cached.js
    std::string remoteURL;                     // the published harness
    std::string publicKey;                     // base64 Ed25519; empty: nothing downloaded runs
    std::vector<std::string> shippedDirs;      // folders that may hold a shipped harness.js
};

// The first harness that the sources yield; the empty text with origin
// "missing" when none does. A downloaded harness is cached and run only with
// a valid signature. Never fails.
Script loadScript(const Sources& sources, std::stop_token stop = {},
                  FileSystem& files = FileSystem::real());

// What a run uses besides the script and the corpus.
struct Host {
    ModelClient& model;
    std::string defaultModel;       // for prompts that name no model
    std::string synthesisModel;     // for prompts that name "synthesis"
    std::string supportDir;         // harness.log and harness.prev.log
    std::chrono::milliseconds timeLimit{std::chrono::hours(2)};   // wall time for the whole run
    std::stop_token stop;           // ends the run promptly; its model calls are aborted
    FileSystem& files = FileSystem::real();
};

// Runs the harness on the calling thread, which it blocks until the run ends
// (model calls run on threads of their own). Every error is
// DistillError::ollamaFailed, but for a stop request (Kind::cancelled).
Result<std::string> execute(const std::string& script, const std::string& origin,
                            const CorpusIndex& corpus, const Callbacks& callbacks, const Host& host);

}  // namespace kf::HarnessRuntime
