/*
 * Talks to an OpenAI-compatible model server: the model list from "/v1/models" answers
 * installedModels, hasModel and answerIdentity, and generation goes through "/v1/chat/completions"
 * with a single user message. Reply decoding lives in OpenAiReplies as pure functions that share
 * OllamaReplies' decoding error and name matching, so both clients judge model names alike. The
 * base URL is cut to the server root once in the constructor, and every request appends a
 * "/v1/..." path to it. No owner check precedes requests, downloads are refused, and the warm-up
 * is one one-token generation.
 */
#include "model/OpenAiClient.h"

#include <nlohmann/json.hpp>

#include "model/DistillError.h"
#include "model/ModelHttp.h"
#include "model/OllamaReplies.h"
#include "support/Http.h"
#include "support/Json.h"
#include "support/Unicode.h"

namespace kf {

namespace {

using nlohmann::json;

// The same window and temperature as with Ollama. Servers that size their
// context when they start (llama-server's -c) ignore the field; the README
// says to start them with at least this much.
constexpr int kContextTokens = 16384;
constexpr double kTemperature = 0.3;
// Cap on how much of a non-200 body is quoted in the error, as for Ollama.
constexpr std::size_t kErrorBodyCharacters = 300;

using ModelHttp::compact;

// Adds the JSON content type to POST requests only; GET requests are left as ModelHttp builds
// them.
Http::Request request(const std::string& url, const std::string& method, const OllamaClient::Session& s,
                      std::stop_token stop) {
    Http::Request r = ModelHttp::request(url, method, s, std::move(stop));
    if (method == "POST") r.headers.emplace_back("Content-Type", "application/json");
    return r;
}

}  // namespace

namespace OpenAiReplies {

Result<std::vector<std::string>> modelIds(std::string_view body) {
    auto doc = json::parse(body, nullptr, false);
    if (!doc.is_object()) return OllamaReplies::decodingError();
    auto data = doc.find("data");
    std::vector<std::string> ids;
    // A missing or null "data" means an empty list, not a malformed reply.
    if (data == doc.end() || data->is_null()) return ids;
    if (!data->is_array()) return OllamaReplies::decodingError();
    for (const auto& entry : *data) {
        // A single malformed entry fails the whole list, as with the Ollama model list.
        if (!entry.is_object()) return OllamaReplies::decodingError();
        auto id = entry.find("id");
        if (id == entry.end() || !id->is_string()) return OllamaReplies::decodingError();
        ids.push_back(id->get<std::string>());
    }
    return ids;
}

Result<bool> listsModel(std::string_view body, const std::string& model) {
    auto ids = modelIds(body);
    if (!ids) return ids.error();
    for (const auto& id : *ids)
        if (OllamaReplies::namesModel(id, model)) return true;
    return false;
}

std::optional<std::string> modelFacts(std::string_view body, const std::string& model) {
    auto doc = json::parse(body, nullptr, false);
    // Lenient: any unexpected shape just gives no facts.
    auto data = doc.is_object() ? doc.find("data") : doc.end();
    if (data == doc.end() || !data->is_array()) return std::nullopt;
    for (const auto& entry : *data) {
        // Only the exact id counts here, with no "latest" fallback; value() gives null for an
        // entry without "id", which never equals the model.
        if (!entry.is_object() || entry.value("id", json()) != model) continue;
        // Only what changes when the model file does. "created" is left out:
        // some servers give the time of the request there.
        json facts = json::object();
        for (const char* key : {"digest", "sha256", "hash", "file", "path", "model_path", "size", "meta"}) {
            auto it = entry.find(key);
            // Null values and empty strings are skipped, so they count as no fact.
            if (it != entry.end() && !it->is_null() && !(it->is_string() && it->get_ref<const std::string&>().empty()))
                facts[key] = *it;
        }
        // With no identifying fact there is no identity, and answerIdentity returns an empty
        // string as for a model that is not there.
        if (facts.empty()) return std::nullopt;
        // Added after the emptiness check, so the id alone never makes an identity.
        facts["id"] = model;
        return compact(facts);
    }
    return std::nullopt;
}

Result<std::string> completion(long status, std::string_view body) {
    if (status != 200)
        return DistillError::makeOllamaFailed(
            Unicode::firstGraphemes(Unicode::repairUtf8(body), kErrorBodyCharacters));
    auto doc = json::parse(body, nullptr, false);
    if (!doc.is_object()) return OllamaReplies::decodingError();
    // The error is accepted in three shapes: a string, an object with a string "message", or
    // anything else, which is quoted in compact JSON.
    if (auto error = doc.find("error"); error != doc.end() && !error->is_null()) {
        if (error->is_string()) return DistillError::makeOllamaFailed(error->get<std::string>());
        if (error->is_object() && error->contains("message") && (*error)["message"].is_string())
            return DistillError::makeOllamaFailed((*error)["message"].get<std::string>());
        return DistillError::makeOllamaFailed(compact(*error));
    }
    auto choices = doc.find("choices");
    if (choices == doc.end() || !choices->is_array()) return OllamaReplies::decodingError();
    // Only the first choice is read; an empty list gives empty text.
    if (choices->empty()) return std::string();
    const json& first = choices->front();
    if (!first.is_object()) return OllamaReplies::decodingError();
    auto message = first.find("message");
    // A missing or null message or content gives empty text rather than an error.
    if (message == first.end() || message->is_null()) return std::string();
    if (!message->is_object()) return OllamaReplies::decodingError();
    auto content = message->find("content");
    if (content == message->end() || content->is_null()) return std::string();
    if (!content->is_string()) return OllamaReplies::decodingError();
    return content->get<std::string>();
}

}  // namespace OpenAiReplies

std::string OpenAiClient::serverRoot(std::string url) {
    while (!url.empty() && url.back() == '/') url.pop_back();
    if (url.size() > 3 && url.compare(url.size() - 3, 3, "/v1") == 0) url.resize(url.size() - 3);
    while (!url.empty() && url.back() == '/') url.pop_back();
    return url;
}

OpenAiClient::OpenAiClient(Config config, Trajectory& log) : config_(std::move(config)), log_(log) {
    // Normalized once here, so every request can append "/v1/..." without doubling it.
    config_.baseURL = serverRoot(std::move(config_.baseURL));
}

Status OpenAiClient::ensureServer(std::stop_token stop) {
    Http::Request probe;
    probe.url = config_.baseURL + "/v1/models";
    // The probe runs under the short probe time-out, not the session's.
    probe.totalTimeoutMs = static_cast<long>(config_.probeTimeout.count());
    probe.stop = stop;
    // Any HTTP answer counts, whatever its status.
    if (Http::send(probe)) return okStatus();
    // A probe that failed while a stop was requested reports cancellation rather than a dead
    // server.
    if (stop.stop_requested()) return cancelledError();
    return DistillError::makeOllamaFailed("the model server at " + config_.baseURL +
                                          " doesn't answer; start it and try again");
}

Result<std::vector<InstalledModel>> OpenAiClient::installedModels(std::stop_token stop) {
    auto reply = Http::send(request(config_.baseURL + "/v1/models", "GET", config_.session, stop));
    if (!reply) return reply.error();
    auto ids = OpenAiReplies::modelIds(reply->body);
    if (!ids) return ids.error();
    std::vector<InstalledModel> out;
    for (auto& id : *ids) out.push_back({std::move(id), std::nullopt});
    return out;
}

Result<bool> OpenAiClient::hasModel(const std::string& model, std::stop_token stop) {
    auto reply = Http::send(request(config_.baseURL + "/v1/models", "GET", config_.session, stop));
    if (!reply) return reply.error();
    return OpenAiReplies::listsModel(reply->body, model);
}

Status OpenAiClient::pull(const std::string& model, const PullProgress& progress, std::stop_token stop) {
    (void)progress;
    if (stop.stop_requested()) return cancelledError();
    // Nothing is ever downloaded: the call always fails, or reports cancellation when a stop was
    // requested.
    return DistillError::makeOllamaFailed("the model server at " + config_.baseURL + " doesn't have " + model +
                                          "; load it in that server, or choose one it has");
}

Result<std::string> OpenAiClient::answerIdentity(const std::string& model, std::stop_token stop) {
    auto reply = Http::send(request(config_.baseURL + "/v1/models", "GET", config_.session, stop));
    if (!reply) return reply.error();
    auto facts = OpenAiReplies::modelFacts(reply->body, model);
    if (!facts) return std::string();
    // The facts are parsed back so the identity nests them as an object rather than as an escaped
    // string: {"model":{...},"num_ctx":16384,"temperature":0.3}.
    return compact(json{{"model", json::parse(*facts)}, {"num_ctx", kContextTokens}, {"temperature", kTemperature}});
}

Result<std::string> OpenAiClient::generateInner(const std::string& prompt, const std::string& model,
                                                std::optional<int> numPredict, std::stop_token stop) const {
    json body{{"model", model},
              {"messages", json::array({{{"role", "user"}, {"content", prompt}}})},
              {"temperature", kTemperature},
              {"num_ctx", kContextTokens},
              {"stream", false}};
    // numPredict becomes "max_tokens"; the warm-up passes 1.
    if (numPredict) body["max_tokens"] = *numPredict;
    auto r = request(config_.baseURL + "/v1/chat/completions", "POST", config_.session, stop);
    r.body = compact(body);
    auto reply = Http::send(r);
    if (!reply) return reply.error();
    return OpenAiReplies::completion(reply->status, reply->body);
}

Result<std::string> OpenAiClient::generate(const std::string& prompt, const std::string& model,
                                           std::optional<int> numPredict, std::stop_token stop) {
    // Wrapped in ModelHttp::logged as with Ollama, so generateInner stays the unlogged exchange.
    return ModelHttp::logged(log_, model, prompt, [&] { return generateInner(prompt, model, numPredict, stop); });
}

Status OpenAiClient::warmup(const std::string& model, std::stop_token stop) {
    // Only whether the generation succeeds matters; the text is discarded.
    auto reply = generate("hi", model, 1, stop);
    if (!reply) return reply.error();
    return okStatus();
}

}  // namespace kf
