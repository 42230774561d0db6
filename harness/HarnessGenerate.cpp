// The model half of the host bridge: generations run on threads of their own
// while the harness's thread waits, never past the run's deadline or a stop.

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "harness/HarnessInternal.h"
#include "model/DistillError.h"

namespace kf::HarnessRuntime {

namespace {

constexpr int kMaxParallel = 4;   // the server's parallel slots
// Every reply has a length cap: a model caught in a loop would otherwise run
// to the end of its window. Notes on an excerpt are a few hundred tokens, a
// profile under two thousand.
constexpr int kReplyTokens = 1536;
constexpr int kSynthesisTokens = 3072;

int replyCap(bool synthesis) { return synthesis ? kSynthesisTokens : kReplyTokens; }

std::string interruptedText(const Generations& g, Interruption why) {
    Error e = why == Interruption::timedOut ? DistillError::makeOllamaFailed(timedOutMessage(g.limit))
                                            : cancelledError();
    return kErrorPrefix + e.description;
}

// Runs the prompts as a work queue served by up to `limit` threads: each takes
// the next prompt as soon as its previous generation ends, so `limit` stay in
// flight. Waits until all are done, the deadline passes or a stop is
// requested; then calls still running are aborted and every thread is joined.
std::vector<std::string> runGenerations(const Generations& g, std::vector<std::string> prompts,
                                        const std::optional<std::string>& model, int limit,
                                        Interruption* interrupted) {
    std::mutex mutex;
    std::condition_variable_any cv;
    std::vector<std::optional<std::string>> results(prompts.size());
    std::size_t next = 0;       // the next prompt to start
    std::size_t finished = 0;
    // Ends the calls in flight when the wait gives up; follows the run's stop.
    std::stop_source abort;
    std::stop_callback follow(g.stop, [&abort] { abort.request_stop(); });

    auto resolved = resolveModel(model, g.synthesisModel);
    const std::string modelName = resolved ? *resolved : g.defaultModel;
    // The role the harness asked for, whatever model serves it.
    const bool synthesis = model && *model == "synthesis";

    std::size_t workers = std::min<std::size_t>(static_cast<std::size_t>(limit), prompts.size());
    if (std::chrono::steady_clock::now() >= g.deadline || g.stop.stop_requested()) workers = 0;
    std::vector<std::thread> threads;
    threads.reserve(workers);
    for (std::size_t w = 0; w < workers; ++w) {
        threads.emplace_back([&] {
            for (;;) {
                std::size_t index;
                {
                    std::lock_guard lock(mutex);
                    if (abort.stop_requested() || next >= prompts.size()) return;
                    index = next++;
                }
                auto reply = g.model.generate(prompts[index], modelName, replyCap(synthesis), abort.get_token());
                // An aborted call leaves its place empty: the wait's reason fills it.
                if (!reply && reply.error().kind == Error::Kind::cancelled && abort.stop_requested()) return;
                if (g.tally) g.tally->record(prompts[index], synthesis, static_cast<bool>(reply));
                std::string text = reply ? std::move(reply.value()) : kErrorPrefix + reply.error().description;
                std::lock_guard lock(mutex);
                results[index] = std::move(text);
                if (++finished == prompts.size()) cv.notify_all();
            }
        });
    }

    Interruption why = Interruption::none;
    {
        std::unique_lock lock(mutex);
        const std::size_t total = prompts.size();
        bool done = cv.wait_until(lock, g.stop, g.deadline, [&] { return finished == total; });
        if (!done) why = g.stop.stop_requested() ? Interruption::stopped : Interruption::timedOut;
    }
    if (why != Interruption::none) abort.request_stop();
    for (auto& t : threads) t.join();

    std::vector<std::string> out;
    out.reserve(results.size());
    for (auto& result : results)
        out.push_back(result ? std::move(*result) : interruptedText(g, why));
    if (why != Interruption::none && interrupted) *interrupted = why;
    return out;
}

}  // namespace

void ReadingTally::record(const std::string& prompt, bool synthesis, bool answered) {
    std::lock_guard lock(mutex_);
    if (synthesis) {
        ++synthesisCalls_;
        if (answered) ++synthesisAnswered_;
        return;
    }
    bool& read = excerpts_[std::hash<std::string>{}(prompt)];
    read = read || answered;
}

void ReadingTally::plan(std::int64_t total) {
    std::lock_guard lock(mutex_);
    planned_ = std::max(planned_, total);
}

Reading ReadingTally::reading() const {
    std::lock_guard lock(mutex_);
    Reading r;
    for (const auto& [hash, read] : excerpts_)
        if (read) ++r.read;
    r.attempted = static_cast<std::int64_t>(excerpts_.size());
    r.progressTotal = planned_;
    r.synthesisCalls = synthesisCalls_;
    r.synthesisAnswered = synthesisAnswered_;
    return r;
}

std::optional<std::string> resolveModel(const std::optional<std::string>& model,
                                        const std::string& synthesisModel) {
    if (!model || model->empty() || *model == "null" || *model == "undefined") return std::nullopt;
    if (*model == "synthesis") return synthesisModel;
    return model;
}

void forgetAnswer(const Generations& g, const std::string& prompt, const std::optional<std::string>& model) {
    auto resolved = resolveModel(model, g.synthesisModel);
    g.model.forget(prompt, resolved ? *resolved : g.defaultModel, replyCap(model && *model == "synthesis"));
}

std::string blockingGenerate(const Generations& g, const std::string& prompt,
                             const std::optional<std::string>& model, Interruption* interrupted) {
    return std::move(runGenerations(g, {prompt}, model, 1, interrupted).front());
}

std::string blockingGenerateParallel(const Generations& g, const std::string& promptsJSON,
                                     const std::optional<std::string>& model, int concurrency,
                                     Interruption* interrupted) {
    using nlohmann::json;
    json decoded = json::parse(promptsJSON, nullptr, false);
    if (!decoded.is_array()) return "[]";
    std::vector<std::string> prompts;
    for (const auto& item : decoded) {
        if (!item.is_string()) return "[]";
        prompts.push_back(item.get<std::string>());
    }
    const int limit = std::clamp(concurrency, 1, kMaxParallel);
    json out = runGenerations(g, std::move(prompts), model, limit, interrupted);
    try {
        return out.dump(-1, ' ', false, json::error_handler_t::replace);
    } catch (...) {
        return "[]";
    }
}

}  // namespace kf::HarnessRuntime
