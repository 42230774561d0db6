#pragma once
// A local model server that speaks the OpenAI-compatible API ("/v1/models",
// "/v1/chat/completions"): llama.cpp's llama-server, LocalAI, LM Studio,
// vLLM, Jan. The user runs it and names it; we neither start nor stop it, and
// it cannot download models, so a model it does not have must be loaded in
// that server. Every generation is timed and written to the call log, as
// with Ollama, and fails with the same texts.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/ModelClient.h"
#include "model/OllamaClient.h"
#include "model/Trajectory.h"

namespace kf {

class OpenAiClient final : public ModelClient {
public:
    struct Config {
        // "http://127.0.0.1:8080"; a "/v1" at the end is dropped.
        std::string baseURL;
        OllamaClient::Session session{900'000, 3'600'000};
        std::chrono::milliseconds probeTimeout{2000};
    };

    OpenAiClient(Config config, Trajectory& log);

    // `url` without trailing slashes and without "/v1", the API's own path,
    // which the requests add.
    static std::string serverRoot(std::string url);

    const std::string& baseURL() const { return config_.baseURL; }

    // On success the server answers at all (it is the user's to start).
    Status ensureServer(std::stop_token stop) override;
    Result<bool> hasModel(const std::string& model, std::stop_token stop) override;
    // These servers download nothing: always fails, saying where to load the model.
    Status pull(const std::string& model, const PullProgress& progress, std::stop_token stop) override;
    // One tiny generation; no recovery, the server is not ours to restart.
    Status warmup(const std::string& model, std::stop_token stop) override;
    Result<std::string> generate(const std::string& prompt, const std::string& model,
                                 std::optional<int> numPredict, std::stop_token stop) override;
    // What the server reports of the model beyond its name (a digest, a file,
    // its size and parameters) with the fixed options; empty when it reports
    // nothing that would change with the model file.
    Result<std::string> answerIdentity(const std::string& model, std::stop_token stop) override;

    // The models the server offers, in its order (it gives no sizes).
    Result<std::vector<InstalledModel>> installedModels(std::stop_token stop) override;
    // The bare exchange, without timing or the call log.
    Result<std::string> generateInner(const std::string& prompt, const std::string& model,
                                      std::optional<int> numPredict, std::stop_token stop) const;

private:
    Config config_;
    Trajectory& log_;
};

// Reading the server's replies; pure, so they can be fed anything.
namespace OpenAiReplies {

// The model list: the "id" of every entry of "data". A body that does not
// decode is an error.
Result<std::vector<std::string>> modelIds(std::string_view body);
// True when `model` is listed, or listed with a tag when it has none.
Result<bool> listsModel(std::string_view body, const std::string& model);
// The stable facts the list gives of `model` (compact JSON), or nothing.
std::optional<std::string> modelFacts(std::string_view body, const std::string& model);
// A chat completion: the first choice's message text, or the server's error
// (a status other than 200 gives the first 300 characters of the body).
Result<std::string> completion(long status, std::string_view body);

}  // namespace OpenAiReplies

}  // namespace kf
