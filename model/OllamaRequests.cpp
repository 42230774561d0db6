// Requests to the private Ollama server: the model list, the download,
// generation and the warm-up.

#include <chrono>
#include <nlohmann/json.hpp>

#include "model/DistillError.h"
#include "model/OllamaClient.h"
#include "model/OllamaReplies.h"
#include "support/Http.h"
#include "support/Time.h"

namespace kf {

namespace {

using nlohmann::json;

constexpr int kContextTokens = 16384;
constexpr double kTemperature = 0.3;

Http::Request request(const std::string& url, const std::string& method,
                      const OllamaClient::Session& s, std::stop_token stop) {
    Http::Request r;
    r.method = method;
    r.url = url;
    r.idleTimeoutMs = s.idleTimeoutMs;
    r.totalTimeoutMs = s.totalTimeoutMs;
    r.stop = std::move(stop);
    return r;
}

std::string compact(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

}  // namespace

Result<bool> OllamaClient::hasModel(const std::string& model, std::stop_token stop) {
    if (Status owner = checkPortOwner(); !owner) return owner.error();
    auto reply = Http::send(request(baseURL() + "/api/tags", "GET", config_.session, stop));
    if (!reply) return reply.error();
    return OllamaReplies::listsModel(reply->body, model);
}

Result<std::string> OllamaClient::answerIdentity(const std::string& model, std::stop_token stop) {
    if (Status owner = checkPortOwner(); !owner) return owner.error();
    auto reply = Http::send(request(baseURL() + "/api/tags", "GET", config_.session, stop));
    if (!reply) return reply.error();
    auto digest = OllamaReplies::modelDigest(reply->body, model);
    if (!digest) return std::string();
    return compact(json{{"digest", *digest}, {"num_ctx", kContextTokens}, {"temperature", kTemperature}});
}

Status OllamaClient::pull(const std::string& model, const PullProgress& progress, std::stop_token stop) {
    if (Status owner = checkPortOwner(); !owner) return owner;
    auto r = request(baseURL() + "/api/pull", "POST", config_.pullSession, stop);
    r.body = compact(json{{"model", model}});

    std::int64_t lastPercent = -1;
    std::optional<std::string> failure;
    auto streamed = Http::sendStreamingLines(r, [&](std::string_view text) {
        auto line = OllamaReplies::pullLine(text);
        if (!line) return true;   // a line that does not decode is skipped
        if (line->error) {
            failure = std::move(line->error);
            return false;
        }
        if (line->total && line->completed && *line->total >= 1) {
            // In 128 bits so that absurd byte counts cannot overflow.
            auto percent = static_cast<std::int64_t>(static_cast<__int128>(*line->completed) * 100 /
                                                     *line->total);
            if (percent != lastPercent) {
                lastPercent = percent;
                progress(*line->completed, *line->total);
            }
        }
        return true;
    });
    if (failure) return DistillError::makeOllamaFailed(*failure);
    if (!streamed) return streamed.error();
    return okStatus();
}

Result<std::string> OllamaClient::generateInner(const std::string& prompt, const std::string& model,
                                                std::optional<int> numPredict,
                                                std::stop_token stop) const {
    // Prompts hold excerpts of the user's conversations: checked every time,
    // as our server may have gone and someone else's taken the port.
    if (Status owner = checkPortOwner(); !owner) return owner.error();
    json options{{"num_ctx", kContextTokens}, {"temperature", kTemperature}};
    if (numPredict) options["num_predict"] = *numPredict;
    auto r = request(baseURL() + "/api/generate", "POST", config_.session, stop);
    r.body = compact(json{{"model", model}, {"prompt", prompt}, {"stream", false}, {"options", options}});
    auto reply = Http::send(r);
    if (!reply) return reply.error();
    return OllamaReplies::generation(reply->status, reply->body);
}

Result<std::string> OllamaClient::generate(const std::string& prompt, const std::string& model,
                                           std::optional<int> numPredict, std::stop_token stop) {
    auto start = std::chrono::steady_clock::now();
    auto result = generateInner(prompt, model, numPredict, stop);
    auto ms = static_cast<std::int64_t>(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    if (result)
        log_.record(model, prompt, result.value(), std::nullopt, ms);
    else
        log_.record(model, prompt, std::nullopt, result.error().description, ms);
    return result;
}

Status OllamaClient::warmup(const std::string& model, std::stop_token stop) {
    auto first = generate("hi", model, 1, stop);
    if (first) return okStatus();
    if (first.error().kind == Error::Kind::cancelled) return first.error();
    // The first failure is not reported: a stale server is the usual cause.
    killOrphanedServers();
    if (!Time::sleepFor(config_.recoveryPause, stop)) return cancelledError();
    if (Status s = ensureServer(stop); !s) return s;
    auto second = generate("hi", model, 1, stop);
    if (!second) return second.error();
    return okStatus();
}

}  // namespace kf
