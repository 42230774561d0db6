/*
 * Prepares the local model server and model, loads the harness script, runs it over a corpus index
 * built from the request, and shapes its result into a Distillation. Every step before the harness
 * runs stops at its first error and returns it. Progress goes to the sink as one of four events,
 * and DistillProgress::from turns each event into a display record. Claims leave with each
 * source's chat named, and a run with too many unread excerpts fails whatever the harness
 * returned.
 */
#include "harness/Distiller.h"

#include <nlohmann/json.hpp>

#include "corpus/CorpusIndex.h"
#include "harness/HarnessRuntime.h"
#include "model/AnswerCache.h"
#include "model/DistillError.h"
#include "support/Digest.h"
#include "support/Paths.h"

namespace kf {

// Only the fields of the event's own kind are set; for example, a FactEvent gives a record whose
// latestInsights holds that one bullet, with zero chunk counts and no status or download figures.
DistillProgress DistillProgress::from(const DistillEvent& event) {
    DistillProgress p;
    if (const auto* status = std::get_if<StatusEvent>(&event)) {
        p.status = status->text;
    } else if (const auto* fact = std::get_if<FactEvent>(&event)) {
        p.latestInsights.push_back(fact->bullet);
    } else if (const auto* chunk = std::get_if<ChunkEvent>(&event)) {
        p.completedChunks = chunk->done;
        p.totalChunks = chunk->total;
    } else if (const auto* download = std::get_if<DownloadEvent>(&event)) {
        p.downloadCompleted = download->completed;
        p.downloadTotal = download->total;
    }
    return p;
}

namespace Distiller {

std::string factBullet(const std::string& fact) {
    // rfind at position 0 is a prefix test: "- a" is returned unchanged, while "a" and the empty
    // fact become "- a" and "- ".
    if (fact.rfind("- ", 0) == 0) return fact;
    return "- " + fact;
}

std::string namedSources(const std::string& claims, const CorpusIndex& index) {
    using nlohmann::json;
    // Parsing does not throw: malformed text gives a discarded value, which is no array, so it and
    // any JSON that is not an array come back as the empty string.
    if (claims.empty()) return claims;
    json all = json::parse(claims, nullptr, false);
    if (!all.is_array()) return {};
    for (json& claim : all) {
        if (!claim.is_object() || !claim.contains("facts") || !claim["facts"].is_array()) continue;
        for (json& fact : claim["facts"]) {
            if (!fact.is_object() || !fact.contains("sources") || !fact["sources"].is_array()) continue;
            for (json& source : fact["sources"]) {
                if (!source.is_object()) continue;
                auto chat = source.find("chat");
                if (chat == source.end() || !chat->is_number_integer()) continue;
                const auto id = chat->get<long long>();
                // A negative or out-of-range chat number leaves that source without chatKey or
                // chatName, but it stays in the output.
                if (id < 0 || static_cast<std::size_t>(id) >= index.chats.size()) continue;
                const Chat& c = index.chats[static_cast<std::size_t>(id)];
                source["chatKey"] = c.identifier;
                source["chatName"] = displayName(c, index.names);
            }
        }
    }
    // The replace handler puts U+FFFD in place of bytes that are not UTF-8 instead of throwing
    // during the dump.
    return all.dump(-1, ' ', false, json::error_handler_t::replace);
}

// For example, 3 unread of 10 attempted fails (12 > 10), while 25 of 100 passes (100 is not >
// 100); with nothing attempted it never fails.
bool tooManyUnread(std::int64_t unread, std::int64_t attempted) { return attempted > 0 && unread * 4 > attempted; }

Result<Distillation> run(const Services& services, const DistillRequest& request, const DistillSink& sink) {
    const Settings& settings = request.settings;
    const std::stop_token& stop = request.stop;
    ModelClient& model = services.model;
    FileSystem& files = services.files;
    services.log.rotate();

    // The steps run in this order: start the server, check for the model, download it if it is
    // absent (reporting bytes as DownloadEvents), then warm it up.
    if (Status s = model.ensureServer(stop); !s) return s.error();

    Result<bool> installed = model.hasModel(settings.model, stop);
    if (!installed) return installed.error();
    if (!installed.value()) {
        Status pulled = model.pull(settings.model, [&](std::int64_t completed, std::int64_t total) {
            sink(DownloadEvent{completed, total});
        }, stop);
        if (!pulled) return pulled.error();
    }

    sink(StatusEvent{kWarmingUp});
    if (Status s = model.warmup(settings.model, stop); !s) return s.error();

    HarnessRuntime::Sources sources{settings.harnessOverride, settings.supportDir, request.harnessURL,
                                    settings.harnessPublicKey, {}};
    for (const auto& dir : {Paths::resourceDir(), Paths::executableDir()})
        if (dir) sources.shippedDirs.push_back(*dir);
    HarnessRuntime::Script script = HarnessRuntime::loadScript(sources, stop, files);
    // loadScript itself returns no error, so a stop made while it runs is caught only by this
    // check.
    if (stop.stop_requested()) return cancelledError();
    sink(StatusEvent{kStudying});

    // Answers paid for in earlier builds are not paid again, as long as the
    // same harness asks the same model the same thing.
    AnswerCache cache(settings.supportDir, files);
    // The cache is keyed by the digest of the script source, so a changed harness reuses no
    // answers; freshAnswers turns reuse off.
    CachingModelClient answers(model, cache, Digest::hex(script.source), !request.freshAnswers);

    CorpusIndex index{request.extraction.chats, request.names, request.stats.headlines(), request.now};
    HarnessRuntime::Callbacks callbacks{
        [&](const std::string& text) { sink(StatusEvent{text}); },
        [&](const std::string& text) { sink(FactEvent{factBullet(text)}); },
        [&](std::int64_t done, std::int64_t total) { sink(ChunkEvent{done, total}); },
    };
    HarnessRuntime::Host host{answers,        settings.model,       settings.synthesisModel,
                              settings.supportDir, std::chrono::seconds(settings.harnessTimeLimitSeconds), stop,
                              files, request.userClaims};
    HarnessRuntime::Reading reading;
    auto outcome = HarnessRuntime::execute(script.source, script.origin, index, callbacks, host, &reading);
    // A stop or the time limit says more than the excerpts it left unread.
    if (!reading.interrupted && tooManyUnread(reading.unread(), reading.attempted))
        return DistillError::makeModelStopped(reading.unread(), reading.attempted);
    // The harness's error is reported only after the unread check, so a run that both failed and
    // left too much unread reports modelStopped.
    if (!outcome) return outcome.error();
    return Distillation{std::move(outcome->profile), namedSources(outcome->claims, index),
                        reading.composedFromNotes()};
}

}  // namespace Distiller
}  // namespace kf
