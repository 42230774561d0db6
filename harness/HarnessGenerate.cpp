// The model half of the host bridge: generations run on threads of their own
// while the harness's thread waits, never past the run's deadline.

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "harness/HarnessInternal.h"
#include "model/DistillError.h"
#include "model/OllamaClient.h"

namespace kf::HarnessRuntime {

namespace {

constexpr int kMaxParallel = 4;   // the server's parallel slots

// Counts generation threads that are still running, including the ones a run
// stopped waiting for. Never destroyed, so a thread that outlives main() does
// not touch a dead object.
class ThreadCount {
public:
    static ThreadCount& shared() {
        static auto* instance = new ThreadCount;
        return *instance;
    }
    void started() {
        std::lock_guard lock(mutex_);
        ++running_;
    }
    void finished() {
        std::lock_guard lock(mutex_);
        if (--running_ == 0) idle_.notify_all();
    }
    void waitIdle() {
        std::unique_lock lock(mutex_);
        idle_.wait(lock, [&] { return running_ == 0; });
    }

private:
    std::mutex mutex_;
    std::condition_variable idle_;
    int running_ = 0;
};

// Starts fn on a new thread that is counted while it runs.
template <class Fn>
std::thread countedThread(Fn fn) {
    ThreadCount::shared().started();
    return std::thread([fn = std::move(fn)]() mutable {
        fn();
        ThreadCount::shared().finished();
    });
}

std::string generateText(const std::string& prompt, const std::string& modelName) {
    auto reply = OllamaClient::generateRaw(prompt, modelName, std::nullopt);
    if (reply) return std::move(reply.value());
    return kErrorPrefix + reply.error().description;
}

std::string timedOutText(int limitSeconds) {
    return kErrorPrefix + DistillError::makeOllamaFailed(timedOutMessage(limitSeconds)).description;
}

std::string modelNameFor(const std::optional<std::string>& model) {
    auto resolved = resolveModel(model);
    return resolved ? *resolved : OllamaClient::model();
}

// Joins the threads when their work is done; otherwise lets them finish on
// their own (their state is shared, so nothing they touch goes away).
void release(std::vector<std::thread>& threads, bool done) {
    for (auto& t : threads) {
        if (done) t.join();
        else t.detach();
    }
}

}  // namespace

std::optional<std::string> resolveModel(const std::optional<std::string>& model) {
    if (!model || model->empty() || *model == "null" || *model == "undefined") return std::nullopt;
    if (*model == "synthesis") return OllamaClient::synthesisModel();
    return model;
}

namespace {

// Runs the prompts as a work queue served by up to `limit` threads: each takes
// the next prompt as soon as its previous generation ends, so `limit` stay in
// flight. Waits until all are done or the deadline passes; a position not done
// by then gets the timed-out text and *timedOut is set.
std::vector<std::string> runGenerations(std::vector<std::string> prompts,
                                        const std::optional<std::string>& model, int limit,
                                        Deadline deadline, int limitSeconds, bool* timedOut) {
    struct Shared {
        std::mutex mutex;
        std::condition_variable cv;
        std::vector<std::string> prompts;
        std::vector<std::optional<std::string>> results;
        std::string modelName;
        std::size_t next = 0;       // the next prompt to start
        std::size_t finished = 0;
        bool abandoned = false;     // the waiter left at its deadline
    };
    auto shared = std::make_shared<Shared>();
    shared->results.resize(prompts.size());
    shared->prompts = std::move(prompts);
    shared->modelName = modelNameFor(model);

    std::size_t workers = std::min<std::size_t>(static_cast<std::size_t>(limit),
                                                shared->prompts.size());
    if (std::chrono::steady_clock::now() >= deadline) workers = 0;   // nothing may start
    std::vector<std::thread> threads;
    for (std::size_t w = 0; w < workers; ++w) {
        threads.push_back(countedThread([shared] {
            for (;;) {
                std::size_t index;
                {
                    std::lock_guard lock(shared->mutex);
                    if (shared->abandoned || shared->next >= shared->prompts.size()) return;
                    index = shared->next++;
                }
                std::string text = generateText(shared->prompts[index], shared->modelName);
                std::lock_guard lock(shared->mutex);
                shared->results[index] = std::move(text);
                if (++shared->finished == shared->prompts.size()) shared->cv.notify_all();
            }
        }));
    }

    std::unique_lock lock(shared->mutex);
    const std::size_t total = shared->prompts.size();
    bool done = shared->cv.wait_until(lock, deadline, [&] { return shared->finished == total; });
    std::vector<std::string> out;
    out.reserve(total);
    for (auto& result : shared->results)
        out.push_back(result ? std::move(*result) : timedOutText(limitSeconds));
    if (!done) shared->abandoned = true;
    lock.unlock();
    release(threads, done);
    if (!done && timedOut) *timedOut = true;
    return out;
}

}  // namespace

std::string blockingGenerate(const std::string& prompt, const std::optional<std::string>& model,
                             Deadline deadline, int limitSeconds, bool* timedOut) {
    return std::move(runGenerations({prompt}, model, 1, deadline, limitSeconds, timedOut).front());
}

std::string blockingGenerateParallel(const std::string& promptsJSON,
                                     const std::optional<std::string>& model, int concurrency,
                                     Deadline deadline, int limitSeconds, bool* timedOut) {
    using nlohmann::json;
    json decoded = json::parse(promptsJSON, nullptr, false);
    if (!decoded.is_array()) return "[]";
    std::vector<std::string> prompts;
    for (const auto& item : decoded) {
        if (!item.is_string()) return "[]";
        prompts.push_back(item.get<std::string>());
    }
    const int limit = std::clamp(concurrency, 1, kMaxParallel);
    json out = runGenerations(std::move(prompts), model, limit, deadline, limitSeconds, timedOut);
    try {
        return out.dump(-1, ' ', false, json::error_handler_t::replace);
    } catch (...) {
        return "[]";
    }
}

void waitForAbandonedCalls() { ThreadCount::shared().waitIdle(); }

}  // namespace kf::HarnessRuntime
