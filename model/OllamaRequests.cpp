// Requests to the Ollama server (our own, or one the user chose): the model
// list, the download, generation, the warm-up and the unload at quit.

#include <algorithm>
#include <chrono>
#include <nlohmann/json.hpp>

#include "model/DistillError.h"
#include "model/ModelCatalog.h"
#include "model/ModelHttp.h"
#include "model/OllamaClient.h"
#include "model/OllamaReplies.h"
#include "support/Http.h"
#include "support/Time.h"

namespace kf {

namespace {

using nlohmann::json;
using ModelHttp::compact;
using ModelHttp::request;

// These two values go into every generation and into answerIdentity, so changing either also
// changes the identity string.
constexpr int kContextTokens = 16384;
constexpr double kTemperature = 0.3;

}  // namespace

// Before any byte is sent: for the private server, refuses when another account listens on the
// port; for an external server, runs its externalCheck instead.
Result<bool> OllamaClient::hasModel(const std::string& model, std::stop_token stop) {
    if (Status owner = checkPortOwner(); !owner) return owner.error();
    // hasModel, installedModels and answerIdentity each fetch the model list afresh; nothing is
    // cached between calls.
    auto reply = Http::send(request(baseURL() + "/api/tags", "GET", config_.session, stop));
    if (!reply) return reply.error();
    return OllamaReplies::listsModel(reply->body, model);
}

Result<std::vector<InstalledModel>> OllamaClient::installedModels(std::stop_token stop) {
    if (Status owner = checkPortOwner(); !owner) return owner.error();
    auto reply = Http::send(request(baseURL() + "/api/tags", "GET", config_.session, stop));
    if (!reply) return reply.error();
    return ModelCatalog::fromOllamaTags(reply->body);
}

Result<std::string> OllamaClient::answerIdentity(const std::string& model, std::stop_token stop) {
    if (Status owner = checkPortOwner(); !owner) return owner.error();
    auto reply = Http::send(request(baseURL() + "/api/tags", "GET", config_.session, stop));
    if (!reply) return reply.error();
    auto digest = OllamaReplies::modelDigest(reply->body, model);
    // A model not installed under that name gives an empty identity rather than an error.
    if (!digest) return std::string();
    // For example {"digest":D,"num_ctx":16384,"temperature":0.3}, serialized compactly.
    return compact(json{{"digest", *digest}, {"num_ctx", kContextTokens}, {"temperature", kTemperature}});
}

Status OllamaClient::pull(const std::string& model, const PullProgress& progress, std::stop_token stop) {
    if (Status owner = checkPortOwner(); !owner) return owner;
    auto r = request(baseURL() + "/api/pull", "POST", config_.pullSession, stop);
    r.body = compact(json{{"model", model}});

    // Starts at -1 so the first line carrying sizes always reports, even at 0%.
    std::int64_t lastPercent = -1;
    std::optional<std::string> failure;
    auto streamed = Http::sendStreamingLines(r, [&](std::string_view text) {
        auto line = OllamaReplies::pullLine(text);
        // Returning true keeps the stream going; false stops it.
        if (!line) return true;   // a line that does not decode is skipped
        if (line->error) {
            // The server's own error stops the stream and is kept, so it is reported ahead of
            // whatever the transfer itself returns.
            failure = std::move(line->error);
            return false;
        }
        // A total of at least 1 keeps the division below from dividing by zero.
        if (line->total && line->completed && *line->total >= 1) {
            // In 128 bits so that absurd byte counts cannot overflow.
            auto percent = static_cast<std::int64_t>(static_cast<__int128>(*line->completed) * 100 /
                                                     *line->total);
            // Progress is called only when the whole percentage changes: with a total of 2048,
            // completed counts of 512 and 520 both give 25, so only the first is reported.
            if (percent != lastPercent) {
                lastPercent = percent;
                progress(*line->completed, *line->total);
            }
        }
        return true;
    });
    // Checked before the transfer's result, so the server's message is what the caller sees.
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
    // numPredict caps the number of generated tokens; the warm-up passes 1.
    if (numPredict) options["num_predict"] = *numPredict;
    auto r = request(baseURL() + "/api/generate", "POST", config_.session, stop);
    // "stream": false asks for a single JSON reply, which OllamaReplies::generation decodes.
    r.body = compact(json{{"model", model}, {"prompt", prompt}, {"stream", false}, {"options", options}});
    auto reply = Http::send(r);
    if (!reply) return reply.error();
    return OllamaReplies::generation(reply->status, reply->body);
}

Result<std::string> OllamaClient::generate(const std::string& prompt, const std::string& model,
                                           std::optional<int> numPredict, std::stop_token stop) {
    // ModelHttp::logged receives the log, the model and the prompt and runs generateInner inside,
    // so generateInner stays the unlogged exchange.
    return ModelHttp::logged(log_, model, prompt, [&] { return generateInner(prompt, model, numPredict, stop); });
}

std::optional<std::vector<std::string>> OllamaClient::loadedModels(std::stop_token stop) const {
    // No owner check here; warmup makes it before calling.
    auto reply = Http::send(request(baseURL() + "/api/ps", "GET", config_.session, stop));
    // A failed request, a non-200 status or an unexpected shape gives nothing, which means "cannot
    // be told"; entries without a string name are skipped rather than failing the list.
    if (!reply || reply->status != 200) return std::nullopt;
    auto body = json::parse(reply->body, nullptr, false);
    if (!body.is_object() || !body.contains("models") || !body["models"].is_array()) return std::nullopt;
    std::vector<std::string> names;
    for (const auto& entry : body["models"])
        if (entry.is_object() && entry.contains("name") && entry["name"].is_string())
            names.push_back(entry["name"].get<std::string>());
    return names;
}

Status OllamaClient::warmup(const std::string& model, std::stop_token stop) {
    // An external server gets a single attempt: it is never supervised, so there is no recovery to
    // try.
    if (external()) {
        if (Status owner = checkPortOwner(); !owner) return owner;
        // Whether the model was in memory before we came decides whether
        // quitting takes it out again; when that cannot be told, it stays.
        auto before = loadedModels(stop);
        auto reply = generate("hi", model, 1, stop);
        if (!reply) return reply.error();
        // Only when the list before was readable and held no name matching the model is it
        // recorded for unloadOwn; an unknown list leaves the model in memory at quit.
        if (before && std::none_of(before->begin(), before->end(), [&](const std::string& name) {
                return OllamaReplies::namesModel(name, model);
            })) {
            // Guards loadedByUs_, which unloadOwn swaps out under the same lock.
            std::lock_guard<std::mutex> lock(loadedMutex_);
            loadedByUs_.insert(model);
        }
        return okStatus();
    }
    auto first = generate("hi", model, 1, stop);
    if (first) return okStatus();
    // A cancellation returns at once, with no recovery attempted.
    if (first.error().kind == Error::Kind::cancelled) return first.error();
    // The first failure is not reported: a stale server is the usual cause.
    killOrphanedServers();
    if (!Time::sleepFor(config_.recoveryPause, stop)) return cancelledError();
    if (Status s = ensureServer(stop); !s) return s;
    auto second = generate("hi", model, 1, stop);
    if (!second) return second.error();
    return okStatus();
}

Status OllamaClient::unloadOwn(std::stop_token stop) {
    std::set<std::string> models;
    {
        std::lock_guard<std::mutex> lock(loadedMutex_);
        // The set is emptied under the lock, so two concurrent unloadOwn calls never both unload
        // the same model.
        models.swap(loadedByUs_);
    }
    // Only the external branch of warmup fills the set, so for the private server this returns
    // before any check or request.
    if (models.empty()) return okStatus();
    if (Status owner = checkPortOwner(); !owner) return owner;
    for (const auto& model : models) {
        // An empty generation with keep_alive 0 unloads the model.
        auto r = request(baseURL() + "/api/generate", "POST", config_.session, stop);
        // Five probe time-outs (10 s with the default 2000 ms) instead of the session's hour-long
        // limit.
        r.totalTimeoutMs = static_cast<long>(config_.probeTimeout.count()) * 5;
        r.body = compact(json{{"model", model}, {"keep_alive", 0}});
        auto reply = Http::send(r);
        // The first failure returns; the models after it get no request and are already out of the
        // set.
        if (!reply) return reply.error();
    }
    return okStatus();
}

}  // namespace kf
