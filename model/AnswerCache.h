#pragma once
// Model answers already paid for, kept so that a rebuild asks the model only
// what it has not asked before. An entry is keyed by everything that decides
// the answer (the scope the caller gives, the model's name and identity, the
// token limit and the whole prompt) and holds the reply text. It lives in a
// private folder of the support folder, one 0600 file an entry, written whole
// and atomically and checked whole when read: anything short, altered or
// foreign is a miss. Past its size bound the entries used least recently go
// first. Nothing here fails a build: a cache that cannot be read or written
// only misses. Never sent anywhere; removed with the profile.

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

#include "model/ModelClient.h"
#include "support/FileSystem.h"

namespace kf {

class AnswerCache {
public:
    static constexpr const char* kFolder = "answers";
    // About ten thousand answers of facts: many builds' worth.
    static constexpr std::uint64_t kDefaultBudgetBytes = 16 * 1024 * 1024;

    explicit AnswerCache(const std::string& supportDir, FileSystem& files = FileSystem::real(),
                         std::uint64_t budgetBytes = kDefaultBudgetBytes);

    // The key of one answer, in lower-case hex.
    static std::string key(const std::string& scope, const std::string& model, const std::string& identity,
                           std::optional<int> numPredict, const std::string& prompt);

    // The answer stored under `key`, whole and as written; nothing otherwise.
    std::optional<std::string> find(const std::string& key);
    // Failures (a full disk, a read-only folder) are ignored.
    void store(const std::string& key, const std::string& answer);
    void remove(const std::string& key);

    // Every entry and the folder, from the support folder `supportDir`.
    static void removeAll(const std::string& supportDir);

private:
    std::string entryPath(const std::string& key) const;
    void trim();

    std::string folder_;
    FileSystem& files_;
    std::uint64_t budget_;
    std::mutex trimming_;
};

// A model client that answers generations from the cache where it can and
// stores what the model it wraps answers; everything else passes through.
// Only answers are stored, never errors. Answers of a model whose identity
// cannot be told are neither looked up nor stored.
class CachingModelClient final : public ModelClient {
public:
    // `scope` keeps apart answers that must not be shared (the harness
    // version asking). `reuse` false asks the model every time and stores the
    // new answers in place of the old.
    CachingModelClient(ModelClient& model, AnswerCache& cache, std::string scope, bool reuse);

    Status ensureServer(std::stop_token stop) override { return model_.ensureServer(stop); }
    Result<bool> hasModel(const std::string& model, std::stop_token stop) override {
        return model_.hasModel(model, stop);
    }
    Status pull(const std::string& model, const PullProgress& progress, std::stop_token stop) override {
        return model_.pull(model, progress, stop);
    }
    Status warmup(const std::string& model, std::stop_token stop) override { return model_.warmup(model, stop); }
    Result<std::string> generate(const std::string& prompt, const std::string& model, std::optional<int> numPredict,
                                 std::stop_token stop) override;
    Result<std::string> answerIdentity(const std::string& model, std::stop_token stop) override;
    void forget(const std::string& prompt, const std::string& model, std::optional<int> numPredict) override;
    Result<std::vector<InstalledModel>> installedModels(std::stop_token stop) override {
        return model_.installedModels(stop);
    }
    Status unloadOwn(std::stop_token stop) override { return model_.unloadOwn(stop); }

    // Generations answered from the cache, and asked of the model.
    std::int64_t hits() const { return hits_; }
    std::int64_t asked() const { return asked_; }

private:
    ModelClient& model_;
    AnswerCache& cache_;
    std::string scope_;
    bool reuse_;
    std::mutex identitiesMutex_;
    std::map<std::string, std::string> identities_;   // asked once per model
    std::atomic<std::int64_t> hits_{0};
    std::atomic<std::int64_t> asked_{0};
};

}  // namespace kf
