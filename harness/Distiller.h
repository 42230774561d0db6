#pragma once
// One distillation: model server and model ready, harness sourced, harness
// run over the corpus index.

#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <variant>
#include <vector>

#include "corpus/CorpusIndex.h"
#include "corpus/CorpusStats.h"
#include "messages/ChatDB.h"
#include "messages/Contacts.h"
#include "model/ModelClient.h"
#include "model/Trajectory.h"
#include "support/FileSystem.h"
#include "support/Result.h"
#include "support/Settings.h"

namespace kf {

// What a distillation reports while it runs: one of four kinds.
struct StatusEvent {
    std::string text;
};
struct FactEvent {
    std::string bullet;   // the fact as a Markdown bullet ("- ...")
};
struct ChunkEvent {
    std::int64_t done = 0;
    std::int64_t total = 0;
};
struct DownloadEvent {
    std::int64_t completed = 0;   // bytes of the model downloaded so far
    std::int64_t total = 0;
};
using DistillEvent = std::variant<StatusEvent, FactEvent, ChunkEvent, DownloadEvent>;

// Receives events on whatever thread produced them (the distiller's, the
// download's): a sink that drives an interface hands each one to its own
// thread.
using DistillSink = std::function<void(const DistillEvent&)>;

// One progress report in the record form the displays read: every field of
// the other kinds at its empty value.
struct DistillProgress {
    std::int64_t completedChunks = 0;
    std::int64_t totalChunks = 0;
    std::vector<std::string> latestInsights;
    std::optional<std::string> status;
    std::optional<std::int64_t> downloadCompleted;
    std::optional<std::int64_t> downloadTotal;

    static DistillProgress from(const DistillEvent& event);
};

// Everything one distillation reads. The distiller reads no environment,
// clock or address book of its own.
struct DistillRequest {
    const ExtractionResult& extraction;
    const NameMap& names;
    const CorpusStats& stats;
    const Settings& settings;
    std::string harnessURL;   // where the published harness is downloaded from
    double now = 0;           // the present, seconds since the epoch
    std::stop_token stop;     // ends the run within a second, its model calls aborted
    // The user's struck and pinned claims for the harness to honour, as
    // {"struck": [...], "pinned": [...]}; empty: none.
    std::string userClaims = {};
    // Ask the model for every answer again, even those cached from earlier
    // builds; the fresh answers replace them in the cache.
    bool freshAnswers = false;
};

// A finished distillation.
struct Distillation {
    std::string profile;
    // The harness's claims with their sources, as JSON text; empty when the
    // harness returned the profile alone. Never leaves the computer.
    std::string claims;
    // The model's summary failed and the profile was written from the notes
    // taken while reading.
    bool composedFromNotes = false;
    // Filled in by the application's build around the distiller: what the
    // extraction read, and whether the build ended before distilling because
    // that was what the last build read too (the profile is then empty).
    MessagesMark source{};
    bool sourceUnchanged = false;
};

namespace Distiller {

inline constexpr const char* kWarmingUp = "Warming up the local model\u2026";
inline constexpr const char* kStudying = "Studying your conversations\u2026";

// What a distillation talks to; they outlive the run.
struct Services {
    ModelClient& model;
    Trajectory& log;
    FileSystem& files = FileSystem::real();
};

// Blocks the calling thread for the whole distillation (minutes, at worst
// hours): call it from a background thread. The harness runs on the calling
// thread; model calls run on threads of their own. Returns the profile, the
// first error, or a Kind::cancelled error after a stop. A run in which more
// than a quarter of the excerpts sent to the model went unanswered fails with
// DistillError::modelStopped, whatever the harness made of the rest: a
// profile from a few excerpts would stand in for the whole history.
Result<Distillation> run(const Services& services, const DistillRequest& request, const DistillSink& sink);

// The fact as a Markdown bullet: unchanged when it already starts with "- ".
std::string factBullet(const std::string& fact);

// The harness's claims with each source's chat named for later: its
// identifier in the Messages database ("chatKey") and its display name
// ("chatName") beside the corpus's chat number, which means nothing once the
// run is over.
std::string namedSources(const std::string& claims, const CorpusIndex& index);

// True when the unread excerpts are too many for the profile to stand.
bool tooManyUnread(std::int64_t unread, std::int64_t attempted);

}  // namespace Distiller

}  // namespace kf
