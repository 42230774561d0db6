// The build: the function both kinds of build share, the visible build's
// ending, and how the distiller's reports become the progress display.

#include <dlfcn.h>
#include <malloc.h>

#include <algorithm>
#include <cmath>

#include "app/ModelPrivate.h"
#include "corpus/CorpusStats.h"
#include "messages/ChatDB.h"
#include "messages/MessageSource.h"
#include "service/Endpoints.h"

namespace kf {

namespace {

constexpr auto kFactRotationInterval = std::chrono::milliseconds(4000);
constexpr std::size_t kRecentFactsKept = 8;
constexpr double kExtractedProgress = 0.06;
constexpr double kDownloadedProgress = 0.55;
constexpr double kDownloadShare = 0.49;   // of the bar, from 0.06 to 0.55
constexpr double kLastProgress = 0.98;
constexpr double kEtaAfterDownloadFraction = 0.02;

std::string withoutBullet(const std::string& insight) {
    return insight.rfind("- ", 0) == 0 ? insight.substr(2) : insight;
}

}  // namespace

Result<Distillation> buildProfile(const Settings& settings, ModelClient& model, Trajectory& log,
                                 FileSystem& files, const std::string& databasePath, const BuildOptions& options,
                                 double now, const DistillSink& onProgress,
                                 const std::function<void()>& onExtracted, std::stop_token stop,
                                 const std::string& userClaims) {
    auto loaded = MessageSource::load(databasePath, settings.addressBookDir, settings.tempDir);
    if (!loaded) return loaded.error();
    if (stop.stop_requested()) return cancelledError();
    const ExtractionResult& extraction = loaded->extraction;
    if (options.unchangedIf && *options.unchangedIf == extraction.mark) {
        Distillation unchanged;
        unchanged.source = extraction.mark;
        unchanged.sourceUnchanged = true;
        return unchanged;
    }
    // Nothing to read: said at once, before the model is started or warmed.
    if (std::all_of(extraction.chats.begin(), extraction.chats.end(),
                    [](const auto& chat) { return chat.messages.empty(); }))
        return ChatDBError::makeNoConversations(databasePath);
    const CorpusStats stats = CorpusStats::compute(extraction, loaded->names);
    onExtracted();
    DistillRequest request{extraction, loaded->names, stats, settings,
                           Endpoints(settings.serviceURL).harness(), now, stop, userClaims, options.freshAnswers};
    auto distilled = Distiller::run({model, log, files}, request, onProgress);
    if (distilled) distilled->source = extraction.mark;
    return distilled;
}

std::string AppModel::eta(double seconds) {
    if (std::isnan(seconds)) seconds = 0;
    if (seconds < 90) {
        long long v = static_cast<long long>(seconds / 5) * 5;
        if (v <= 5) v = 5;
        return "~" + std::to_string(v) + "s";
    }
    // Rounded half away from zero; a figure beyond any sensible wait is capped.
    double minutes = std::min(std::round(seconds / 60), 1e9);
    return "~" + std::to_string(static_cast<long long>(minutes)) + " min";
}

std::string AppModel::stageDescription() const {
    switch (state_.stage.kind) {
        case Stage::Kind::needsGrant: return "needs grant";
        case Stage::Kind::accessLost: return "access lost";
        case Stage::Kind::building:
            return "building (" + std::to_string(static_cast<long long>(state_.progress * 100)) + "% \u2014 " +
                   state_.statusText + ")";
        case Stage::Kind::ready: return "ready (unpublished)";
        case Stage::Kind::live: return "live (" + rawValue(state_.mode) + ")";
        case Stage::Kind::updatePending: return "update pending";
        case Stage::Kind::deleted: return "deleted";
        case Stage::Kind::failed: return "failed: " + state_.stage.message;
    }
    return {};
}

// Each build starts its display afresh: a previous build's download or its
// last chunk hours ago says nothing about this one.
void AppModel::Private::resetBuildDisplay() {
    recentFacts.clear();
    factIndex = 0;
    downloadStart.reset();
    chunkEvents = 0;
    chunksFrom = now();
}

BuildFunction AppModel::Private::buildFunction(double now) const {
    if (m.deps_.build) return m.deps_.build;
    return [settings = m.deps_.settings, &model = m.deps_.model, &log = m.deps_.log, &files = m.deps_.files,
            now, claims = m.state_.userClaims.forHarness()](
               const std::string& path, const BuildOptions& options, const DistillSink& onProgress,
               const std::function<void()>& onExtracted, std::stop_token stop) -> Result<Distillation> {
        return buildProfile(settings, model, log, files, path, options, now, onProgress, onExtracted, stop, claims);
    };
}

void AppModel::Private::launchVisibleBuild(bool freshAnswers) {
    // Nothing goes to any model server before the user said which.
    if (m.state_.serverOffer) {
        heldBuild = freshAnswers;
        m.state_.statusText = "Choose where the model runs…";
        m.changed();
        return;
    }
    auto task = std::make_shared<Task>();
    visibleBuild = task;
    Platform& platform = this->platform();
    std::weak_ptr<AppModel> weak = m.weak_from_this();
    BuildFunction build = buildFunction(now());
    std::string path = m.state_.databasePath;
    // Taken before the copy: messages that arrive while it is read make the
    // next refresh read again.
    auto stamp = MessageSource::stamp(path);
    BuildOptions options{freshAnswers, std::nullopt};
    platform.background([&platform, weak, task, build = std::move(build), path = std::move(path), options,
                         stamp = std::move(stamp)] {
        // Every report costs one main-thread task; they run in order, none merged.
        DistillSink onProgress = [&platform, weak, task](const DistillEvent& event) {
            postToModel(platform, weak, [task, p = DistillProgress::from(event)](AppModel& model) {
                if (model.p_->visibleBuild == task && !task->discarded) model.p_->applyBuildProgress(p);
            });
        };
        auto onExtracted = [&platform, weak, task] {
            postToModel(platform, weak, [task](AppModel& model) {
                if (model.p_->visibleBuild != task || task->discarded) return;
                model.state_.progress = std::max(model.state_.progress, kExtractedProgress);
                model.changed();
            });
        };
        Result<Distillation> result = build(path, options, onProgress, onExtracted, task->stop.get_token());
        returnBuildMemory();
        postToModel(platform, weak, [task, result = std::move(result), stamp](AppModel& model) {
            if (model.p_->visibleBuild != task || task->discarded) return;
            model.p_->finishVisibleBuild(result, stamp);
        });
    });
}

// A build holds the whole history in memory while it reads; once it is over,
// the pages it freed go back to the system instead of staying with the
// process for the rest of its life in the tray. On the build's own thread:
// the JavaScript engine keeps the pages the harness used in that thread's
// cache of its allocator (some 10 MB) until the thread ends or it is asked.
// That call is exported by the engine's library but is no public interface:
// it is looked up, and skipped by a library without it.
void returnBuildMemory() {
    using Release = void (*)();
    for (const char* symbol : {"_ZN3WTF40releaseFastMallocFreeMemoryForThisThreadEv",
                               "_ZN3WTF27releaseFastMallocFreeMemoryEv"}) {
        if (auto release = reinterpret_cast<Release>(::dlsym(RTLD_DEFAULT, symbol))) release();
    }
    ::malloc_trim(0);
}

void AppModel::Private::finishVisibleBuild(Result<Distillation> result,
                                           const std::optional<MessageSource::Stamp>& stamp) {
    AppState& s = m.state_;
    visibleBuild.reset();
    factTimer.reset();
    if (result) {
        recordSource(stamp, result->source);
        // Shown and used even when the file cannot be written. The new text
        // replaces any pending update too: it is newer.
        m.foldEdits();
        m.clearPending();
        s.composedFromNotes = result->composedFromNotes;
        adoptBuiltProfile(withUserClaims(result->profile), ClaimOrigins::parse(result->claims));
        setLastBuilt(now());
        s.stage = Stage::of(Stage::Kind::ready);
        m.changed();
        return;
    }
    const Error& error = result.error();
    if (error.is(Error::Kind::chatDB, ChatDBError::notReadable)) {
        s.stage = Stage::of(Stage::Kind::accessLost);
        m.changed();
        m.startGrantPolling();
        return;
    }
    s.stage = Stage::failed(AppModel::shownMessage(error),
                            error.kind == Error::Kind::chatDB ? Stage::Failure::database : Stage::Failure::build);
    m.changed();
}

std::string AppModel::shownMessage(const Error& error) {
    // The harness's own words, without the runtime's labels in front of
    // them: "harness error: " and the plain "Error: " of a thrown Error.
    std::string text = error.description;
    constexpr std::string_view kHarnessLabel = "harness error: ", kErrorLabel = "Error: ";
    const auto at = text.find(kHarnessLabel);
    if (at == std::string::npos) return text;
    text.erase(at, kHarnessLabel.size());
    if (std::string_view(text).substr(at, kErrorLabel.size()) == kErrorLabel) text.erase(at, kErrorLabel.size());
    return text;
}

void AppModel::Private::applyBuildProgress(const DistillProgress& p) {
    AppState& s = m.state_;
    if (!s.stage.is(Stage::Kind::building)) return;

    if (!p.latestInsights.empty()) {
        for (const std::string& insight : p.latestInsights) recentFacts.push_back(withoutBullet(insight));
        if (recentFacts.size() > kRecentFactsKept)
            recentFacts.erase(recentFacts.begin(), recentFacts.end() - kRecentFactsKept);
        factIndex = 0;
        s.currentFact = withoutBullet(p.latestInsights.front());
    }

    if (p.downloadCompleted && p.downloadTotal && *p.downloadTotal > 0) {
        const double completed = static_cast<double>(*p.downloadCompleted);
        const double total = static_cast<double>(*p.downloadTotal);
        if (!downloadStart) downloadStart = now();
        const double fraction = completed / total;
        s.progress = fraction * kDownloadShare + kExtractedProgress;
        s.statusText = "Downloading the local model\u2026";
        if (fraction > kEtaAfterDownloadFraction) {
            const double elapsed = now() - *downloadStart;
            const double rate = std::max(completed / elapsed, 1.0);
            s.etaText = AppModel::eta((total - completed) / rate);
        }
        m.changed();
        return;
    }

    if (p.totalChunks < 1) {
        if (p.status) s.statusText = *p.status;
        m.changed();
        return;
    }

    // After a download the distillation's share of the bar starts later.
    const double distillStart = downloadStart ? kDownloadedProgress : kExtractedProgress;
    const double target = distillStart + (static_cast<double>(p.completedChunks) / static_cast<double>(p.totalChunks)) *
                                             (kLastProgress - distillStart);
    s.progress = std::max(s.progress, target);
    // The mean time between progress events since the build began.
    const double mean = (now() - chunksFrom) / static_cast<double>(++chunkEvents);
    s.etaText = AppModel::eta(mean * static_cast<double>(p.totalChunks - p.completedChunks));
    m.changed();
}

void AppModel::Private::startFactRotation() {
    std::weak_ptr<AppModel> weak = m.weak_from_this();
    factTimer.reset();
    factTimer = platform().repeat(kFactRotationInterval, [weak] {
        if (auto model = weak.lock()) model->p_->advanceFact();
    });
}

// The newest insight first, then back through the older ones.
void AppModel::Private::advanceFact() {
    if (recentFacts.empty()) return;
    const std::size_t i = factIndex % recentFacts.size();
    m.state_.currentFact = recentFacts[recentFacts.size() - 1 - i];
    factIndex += 1;
    m.changed();
}

}  // namespace kf
