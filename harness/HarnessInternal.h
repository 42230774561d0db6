#pragma once
// Internals of HarnessRuntime shared between its source files and its tests.

#include <array>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <unordered_map>

#include "harness/HarnessRuntime.h"
#include "model/ModelClient.h"

namespace kf::HarnessRuntime {

using Deadline = std::chrono::steady_clock::time_point;

// --- sourcing ---
constexpr long kFetchTimeoutMs = 5000;

// The Ed25519 key in its base64 form; nothing when it is not a valid key.
std::optional<std::array<unsigned char, 32>> decodePublicKey(const std::string& base64);

// The published harness, when it downloads within the time-out, is UTF-8,
// looks like a harness and carries a valid signature (remoteURL + ".sig")
// under `publicKey`.
std::optional<std::string> fetchRemote(const std::string& remoteURL, const std::string& publicKey,
                                       std::stop_token stop);

// --- execution ---
// "harness timed out after N seconds" (tenths for a limit below whole seconds)
std::string timedOutMessage(std::chrono::milliseconds limit);

// The lines evaluated before every harness.
const std::string& prelude();

constexpr const char* kErrorPrefix = "__ERROR__: ";

// The harness log's size cap: past it, the oldest half of the lines goes.
constexpr std::uint64_t kLogCapBytes = 8'000'000;

// Nothing, "", "null" and "undefined" mean the default model; "synthesis"
// means the synthesis model; anything else is a model name.
std::optional<std::string> resolveModel(const std::optional<std::string>& model,
                                        const std::string& synthesisModel);

// Counts a run's model calls as they end, from any thread.
class ReadingTally {
public:
    void record(const std::string& prompt, bool synthesis, bool answered);
    void plan(std::int64_t total);
    Reading reading() const;

private:
    mutable std::mutex mutex_;
    std::unordered_map<std::size_t, bool> excerpts_;   // prompt hash: answered at least once
    std::int64_t planned_ = 0;
    std::int64_t synthesisCalls_ = 0;
    std::int64_t synthesisAnswered_ = 0;
};

// How the model calls of one run are made and bounded.
struct Generations {
    ModelClient& model;
    std::string defaultModel;
    std::string synthesisModel;
    Deadline deadline;         // the run's time limit
    std::chrono::milliseconds limit{0};
    std::stop_token stop;      // the run's stop; aborts calls in flight
    ReadingTally* tally = nullptr;
};

// What became of a wait for model calls.
enum class Interruption { none, timedOut, stopped };

// One generation on another thread, waited for until it ends, the deadline
// passes or a stop is requested. A failure comes back as kErrorPrefix + its
// description; so does giving up, which also sets *interrupted.
// Drops a cached answer the harness could not use, so the next build asks again.
void forgetAnswer(const Generations& g, const std::string& prompt, const std::optional<std::string>& model);

std::string blockingGenerate(const Generations& g, const std::string& prompt,
                             const std::optional<std::string>& model, Interruption* interrupted);

// Many generations, at most `concurrency` (clamped to 1..4) at once, each
// finished one replaced by the next prompt. `promptsJSON` must be a JSON array
// of strings, else the result is "[]". Returns the texts as a JSON array in
// prompt order. Calls still in flight when the wait ends are aborted and
// waited for, so no thread outlives the call.
std::string blockingGenerateParallel(const Generations& g, const std::string& promptsJSON,
                                     const std::optional<std::string>& model, int concurrency,
                                     Interruption* interrupted);

}  // namespace kf::HarnessRuntime
