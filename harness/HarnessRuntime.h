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
    std::string userClaims = {};    // what host.userClaims() gives, as JSON; empty: no claims
};

// Removes the harness logs of earlier runs (harness.log, harness.prev.log):
// they quote the conversations of a profile that is being deleted.
void removeLogs(const std::string& supportDir, FileSystem& files = FileSystem::real());

// How the reading went, counted by the host from the model calls themselves,
// so that any harness, old or new, is judged the same way. An excerpt is one
// distinct prompt to the default model; a prompt answered at least once counts
// as read, however often the harness retried it. The harness's progress total
// is not the plan: it may count something else (conversations, steps).
struct Reading {
    std::int64_t attempted = 0;     // the excerpts sent to the model
    std::int64_t read = 0;          // answered by the model
    std::int64_t progressTotal = 0; // the harness's own progress total: not what judges the reading
    std::int64_t synthesisCalls = 0;
    std::int64_t synthesisAnswered = 0;
    bool interrupted = false;       // the run was stopped or ran out of time

    // Excerpts the model was asked for and never answered.
    std::int64_t unread() const { return attempted > read ? attempted - read : 0; }
    // The synthesis was asked for and never answered: the harness wrote the
    // profile from its notes.
    bool composedFromNotes() const { return synthesisCalls > 0 && synthesisAnswered == 0; }
};

// A run's result: the profile, and what the harness returned beside it.
struct Outcome {
    std::string profile;
    // The harness's claims and their sources, as JSON text (an array); empty
    // when the harness returned only the profile text.
    std::string claims;
};

// Runs the harness on the calling thread, which it blocks until the run ends
// (model calls run on threads of their own). Every error is
// DistillError::ollamaFailed, but for a stop request (Kind::cancelled).
// `reading`, when given, is filled in whatever the outcome.
Result<Outcome> execute(const std::string& script, const std::string& origin, const CorpusIndex& corpus,
                        const Callbacks& callbacks, const Host& host, Reading* reading = nullptr);

}  // namespace kf::HarnessRuntime
