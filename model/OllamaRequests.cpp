// Requests to the private Ollama server: model names, the model list, the
// download, generation and the warm-up.

#include <chrono>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <thread>

#include "model/DistillError.h"
#include "model/OllamaClient.h"
#include "model/OllamaJson.h"
#include "model/Trajectory.h"
#include "support/Http.h"
#include "support/Unicode.h"

namespace kf::OllamaClient {

namespace {

using nlohmann::json;

constexpr const char* kDefaultModel = "gemma3:4b";
constexpr int kContextTokens = 16384;
constexpr double kTemperature = 0.3;
constexpr std::size_t kErrorBodyCharacters = 300;
constexpr auto kRecoveryPause = std::chrono::seconds(1);

Http::Request request(const std::string& method, const std::string& path, const Session& s) {
    Http::Request r;
    r.method = method;
    r.url = baseURL() + "/" + path;
    r.idleTimeoutMs = s.idleTimeoutMs;
    r.totalTimeoutMs = s.totalTimeoutMs;
    return r;
}

}  // namespace

std::string model() {
    const char* v = std::getenv("KF_MODEL");
    return v ? std::string(v) : std::string(kDefaultModel);
}

std::string synthesisModel() {
    const char* v = std::getenv("KF_SYNTH_MODEL");
    return v ? std::string(v) : model();
}

Result<bool> hasModel() {
    auto reply = Http::send(request("GET", "api/tags", session()));
    if (!reply) return reply.error();
    auto doc = json::parse(reply->body, nullptr, false);
    if (!doc.is_object()) return Json::decodingError();
    auto models = doc.find("models");
    if (models == doc.end() || models->is_null()) return false;
    if (!models->is_array()) return Json::decodingError();

    const std::string wanted = model();
    bool found = false;
    for (const auto& entry : *models) {
        if (!entry.is_object()) return Json::decodingError();
        auto name = entry.find("name");
        if (name == entry.end() || !name->is_string()) return Json::decodingError();
        const auto& n = name->get_ref<const std::string&>();
        // A configured name without a tag is satisfied by any tag of it.
        if (n == wanted || (n.size() > wanted.size() && n.compare(0, wanted.size(), wanted) == 0 &&
                            n[wanted.size()] == ':'))
            found = true;
    }
    return found;
}

Status pullModel(const std::function<void(std::int64_t completed, std::int64_t total)>& progress) {
    auto r = request("POST", "api/pull", pullSession());
    r.body = json{{"model", model()}}.dump(-1, ' ', false, json::error_handler_t::replace);

    std::int64_t lastPercent = -1;
    std::optional<std::string> failure;
    auto streamed = Http::sendStreamingLines(r, [&](std::string_view text) {
        auto line = json::parse(text, nullptr, false);
        if (!line.is_object()) return true;
        std::optional<std::string> status, error;
        std::optional<std::int64_t> total, completed;
        if (!Json::optionalText(line, "status", status) || !Json::optionalInteger(line, "total", total) ||
            !Json::optionalInteger(line, "completed", completed) || !Json::optionalText(line, "error", error))
            return true;   // a line that does not decode is skipped
        if (error) {
            failure = std::move(error);
            return false;
        }
        if (total && completed && *total >= 1) {
            // In 128 bits so that absurd byte counts cannot overflow.
            auto percent = static_cast<std::int64_t>(static_cast<__int128>(*completed) * 100 / *total);
            if (percent != lastPercent) {
                lastPercent = percent;
                progress(*completed, *total);
            }
        }
        return true;
    });
    if (failure) return DistillError::makeOllamaFailed(*failure);
    if (!streamed) return streamed.error();
    return okStatus();
}

Result<std::string> generateRawInner(const std::string& prompt, const std::string& modelName,
                                     std::optional<int> numPredict) {
    json options{{"num_ctx", kContextTokens}, {"temperature", kTemperature}};
    if (numPredict) options["num_predict"] = *numPredict;
    json body{{"model", modelName}, {"prompt", prompt}, {"stream", false}, {"options", options}};

    auto r = request("POST", "api/generate", session());
    r.body = body.dump(-1, ' ', false, json::error_handler_t::replace);
    auto reply = Http::send(r);
    if (!reply) return reply.error();

    if (reply->status != 200)
        return DistillError::makeOllamaFailed(
            Unicode::firstGraphemes(Unicode::repairUtf8(reply->body), kErrorBodyCharacters));

    auto doc = json::parse(reply->body, nullptr, false);
    std::optional<std::string> response, error;
    if (!doc.is_object() || !Json::optionalText(doc, "response", response) ||
        !Json::optionalText(doc, "error", error))
        return Json::decodingError();
    if (error) return DistillError::makeOllamaFailed(*error);
    return response.value_or(std::string());
}

Result<std::string> generateRaw(const std::string& prompt, const std::string& modelName,
                                std::optional<int> numPredict) {
    auto start = std::chrono::steady_clock::now();
    auto result = generateRawInner(prompt, modelName, numPredict);
    auto ms = static_cast<std::int64_t>(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    if (result)
        Trajectory::record(modelName, prompt, result.value(), std::nullopt, ms);
    else
        Trajectory::record(modelName, prompt, std::nullopt, result.error().description, ms);
    return result;
}

Status warmup() {
    const std::string name = model();
    if (generateRaw("hi", name, 1)) return okStatus();
    // The first failure is not reported: a stale server is the usual cause.
    killOrphanedServers();
    std::this_thread::sleep_for(kRecoveryPause);
    if (Status s = ensureServer(); !s) return s;
    auto second = generateRaw("hi", name, 1);
    if (!second) return second.error();
    return okStatus();
}

}  // namespace kf::OllamaClient
