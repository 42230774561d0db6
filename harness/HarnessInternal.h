#pragma once
// Internals of HarnessRuntime shared between its source files and its tests.

#include <array>
#include <chrono>
#include <optional>
#include <string>

namespace kf::HarnessRuntime {

using Deadline = std::chrono::steady_clock::time_point;

// --- sourcing ---
constexpr long kFetchTimeoutMs = 5000;

// The Ed25519 key that signs the published harness: KF_HARNESS_PUBKEY (base64
// of the 32 bytes) when defined, else the built-in one. Nothing when neither
// is a valid key; then no downloaded harness is accepted.
std::optional<std::array<unsigned char, 32>> harnessPublicKey();

// The published harness, when it downloads within the time-out, is UTF-8,
// looks like a harness and carries a valid signature (remoteURL() + ".sig").
std::optional<std::string> fetchRemote();

// --- execution ---
constexpr int kDefaultTimeLimitSeconds = 7200;
// KF_HARNESS_TIMEOUT_SECONDS when it is a positive whole number, else 7200.
int timeLimitSeconds();
// "harness timed out after N seconds"
std::string timedOutMessage(int seconds);

// The 13 lines evaluated before every harness.
const std::string& prelude();

constexpr const char* kErrorPrefix = "__ERROR__: ";

// Nothing, "", "null" and "undefined" mean the default model; "synthesis"
// means OllamaClient::synthesisModel(); anything else is a model name.
std::optional<std::string> resolveModel(const std::optional<std::string>& model);

// One generation on another thread, waited for until it ends or the deadline
// passes. A failure comes back as kErrorPrefix + its description; giving up at
// the deadline sets *timedOut and returns such a text too.
std::string blockingGenerate(const std::string& prompt, const std::optional<std::string>& model,
                             Deadline deadline, int limitSeconds, bool* timedOut);

// Many generations, at most `concurrency` (clamped to 1..4) at once, each
// finished one replaced by the next prompt. `promptsJSON` must be a JSON array
// of strings, else the result is "[]". Returns the texts as a JSON array in
// prompt order.
std::string blockingGenerateParallel(const std::string& promptsJSON,
                                     const std::optional<std::string>& model, int concurrency,
                                     Deadline deadline, int limitSeconds, bool* timedOut);

// Waits until every model call that a run gave up on at its deadline has
// ended (they finish on their own, bounded by the HTTP time-outs).
void waitForAbandonedCalls();

}  // namespace kf::HarnessRuntime
