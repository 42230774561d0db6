#pragma once
// The local model as a build uses it: make sure a server runs, check for and
// download the model, warm it up, and generate. The application's tests put
// a scripted implementation in its place; the product uses OllamaClient.
//
// Every operation may be called from any thread, generations from up to four
// at once. A stop request ends an operation promptly with a Kind::cancelled
// error; a request in flight is aborted, not left to run to its time-out.

#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>

#include <vector>

#include "model/ModelCatalog.h"
#include "support/Result.h"

namespace kf {

class ModelClient {
public:
    using PullProgress = std::function<void(std::int64_t completed, std::int64_t total)>;

    virtual ~ModelClient() = default;

    // On success a server of ours answers.
    virtual Status ensureServer(std::stop_token stop) = 0;
    // True when `model` is installed; a name without a tag matches any tag.
    virtual Result<bool> hasModel(const std::string& model, std::stop_token stop) = 0;
    // Downloads `model`, reporting (completed, total) at most once per whole
    // percent, from the downloading thread.
    virtual Status pull(const std::string& model, const PullProgress& progress, std::stop_token stop) = 0;
    // One tiny generation that loads the model, recovering once from a stale server.
    virtual Status warmup(const std::string& model, std::stop_token stop) = 0;
    // One generation; `numPredict` limits the reply's tokens when given.
    virtual Result<std::string> generate(const std::string& prompt, const std::string& model,
                                         std::optional<int> numPredict, std::stop_token stop) = 0;
    // Everything besides the prompt and the token limit that decides `model`'s
    // answers (the installed model's digest, the fixed generation options), as
    // text; two equal texts mean the same model answering the same way. Empty
    // when that cannot be told: such answers are never cached.
    virtual Result<std::string> answerIdentity(const std::string& model, std::stop_token stop) {
        (void)model;
        (void)stop;
        return std::string();
    }
    // An answer its reader could not use: a client that keeps answers drops
    // this one, so that the next build asks again instead of reusing it.
    virtual void forget(const std::string& prompt, const std::string& model, std::optional<int> numPredict) {
        (void)prompt;
        (void)model;
        (void)numPredict;
    }
    // The models the server has, for the user to choose from.
    virtual Result<std::vector<InstalledModel>> installedModels(std::stop_token stop) {
        (void)stop;
        return std::vector<InstalledModel>();
    }
    // At quit: frees the memory of what this client loaded on a server that
    // others share, and nothing else.
    virtual Status unloadOwn(std::stop_token stop) {
        (void)stop;
        return okStatus();
    }
};

}  // namespace kf
