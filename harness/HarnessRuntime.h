#pragma once
// Harness sourcing and the JavaScriptCore host bridge.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "corpus/CorpusIndex.h"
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

std::string supportDir();
std::string remoteURL();
Script loadScript();

// Runs the harness on the calling thread; every error is DistillError::ollamaFailed.
// The run is limited to KF_HARNESS_TIMEOUT_SECONDS (default 7200) of wall time.
Result<std::string> execute(const std::string& script, const std::string& origin,
                            const CorpusIndex& corpus, const Callbacks& callbacks);

}  // namespace kf::HarnessRuntime
