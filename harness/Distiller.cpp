#include "harness/Distiller.h"

#include <thread>

#include "corpus/CorpusIndex.h"
#include "harness/HarnessRuntime.h"
#include "messages/Contacts.h"
#include "model/OllamaClient.h"
#include "model/Trajectory.h"

namespace kf {

DistillProgress DistillProgress::statusReport(std::string text) {
    DistillProgress p;
    p.status = std::move(text);
    return p;
}

DistillProgress DistillProgress::factReport(const std::string& fact) {
    DistillProgress p;
    p.latestInsights.push_back(Distiller::factBullet(fact));
    return p;
}

DistillProgress DistillProgress::chunkReport(std::int64_t done, std::int64_t total) {
    DistillProgress p;
    p.completedChunks = done;
    p.totalChunks = total;
    return p;
}

DistillProgress DistillProgress::downloadReport(std::int64_t completed, std::int64_t total) {
    DistillProgress p;
    p.downloadCompleted = completed;
    p.downloadTotal = total;
    return p;
}

namespace Distiller {

std::string factBullet(const std::string& fact) {
    if (fact.rfind("- ", 0) == 0) return fact;
    return "- " + fact;
}

Result<std::string> run(const ExtractionResult& result, const CorpusStats& stats,
                        const ProgressFn& progress) {
    Trajectory::rotate();

    if (Status s = OllamaClient::ensureServer(); !s) return s.error();

    Result<bool> installed = OllamaClient::hasModel();
    if (!installed) return installed.error();
    if (!installed.value()) {
        Status pulled = OllamaClient::pullModel([&](std::int64_t completed, std::int64_t total) {
            progress(DistillProgress::downloadReport(completed, total));
        });
        if (!pulled) return pulled.error();
    }

    progress(DistillProgress::statusReport(kWarmingUp));
    if (Status s = OllamaClient::warmup(); !s) return s.error();

    HarnessRuntime::Script script = HarnessRuntime::loadScript();
    progress(DistillProgress::statusReport(kStudying));

    CorpusIndex index{result.chats, Contacts::nameMap(), stats.headlines()};
    HarnessRuntime::Callbacks callbacks{
        [&](const std::string& text) { progress(DistillProgress::statusReport(text)); },
        [&](const std::string& text) { progress(DistillProgress::factReport(text)); },
        [&](std::int64_t done, std::int64_t total) {
            progress(DistillProgress::chunkReport(done, total));
        },
    };

    // The harness blocks its thread while model calls run on other threads,
    // so it gets a dedicated thread rather than one the model calls may need.
    std::optional<Result<std::string>> outcome;
    std::thread worker([&] {
        outcome.emplace(HarnessRuntime::execute(script.source, script.origin, index, callbacks));
    });
    worker.join();
    return std::move(*outcome);
}

}  // namespace Distiller
}  // namespace kf
