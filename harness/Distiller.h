#pragma once
// One distillation: model server and model ready, harness sourced, harness
// run over the corpus index on its own worker thread.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "corpus/CorpusStats.h"
#include "messages/ChatDB.h"
#include "support/Result.h"

namespace kf {

struct DistillProgress {
    std::int64_t completedChunks = 0;
    std::int64_t totalChunks = 0;
    std::vector<std::string> latestInsights;
    std::optional<std::string> status;
    std::optional<std::int64_t> downloadCompleted;
    std::optional<std::int64_t> downloadTotal;

    static DistillProgress statusReport(std::string text);
    static DistillProgress factReport(const std::string& fact);
    static DistillProgress chunkReport(std::int64_t done, std::int64_t total);
    static DistillProgress downloadReport(std::int64_t completed, std::int64_t total);
};

namespace Distiller {

using ProgressFn = std::function<void(const DistillProgress&)>;

inline constexpr const char* kWarmingUp = "Warming up the local model\u2026";
inline constexpr const char* kStudying = "Studying your conversations\u2026";

// The fact as a Markdown bullet: unchanged when it already starts with "- ".
std::string factBullet(const std::string& fact);

// Runs on the caller's thread except for the harness, which gets a thread
// of its own; `progress` may be called from any thread.
Result<std::string> run(const ExtractionResult& result, const CorpusStats& stats,
                        const ProgressFn& progress);

}  // namespace Distiller
}  // namespace kf
