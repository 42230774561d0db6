/*
 * Shared by the model clients: request copies a session's idle and total time-outs and the stop
 * token into an HTTP request, compact writes single-line JSON, and logged times one exchange and
 * records it.
 */
#include "model/ModelHttp.h"

#include <chrono>

namespace kf::ModelHttp {

Http::Request request(const std::string& url, const std::string& method, const OllamaClient::Session& session,
                      std::stop_token stop) {
    Http::Request r;
    r.method = method;
    r.url = url;
    r.idleTimeoutMs = session.idleTimeoutMs;
    r.totalTimeoutMs = session.totalTimeoutMs;
    r.stop = std::move(stop);
    return r;
}

std::string compact(const nlohmann::json& j) {
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Success and failure are both recorded, the latter by its description, with milliseconds
// truncated; the result is returned unchanged.
Result<std::string> logged(Trajectory& log, const std::string& model, const std::string& prompt,
                           const std::function<Result<std::string>()>& exchange) {
    auto start = std::chrono::steady_clock::now();
    auto result = exchange();
    auto ms = static_cast<std::int64_t>(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    if (result)
        log.record(model, prompt, result.value(), std::nullopt, ms);
    else
        log.record(model, prompt, std::nullopt, result.error().description, ms);
    return result;
}

}  // namespace kf::ModelHttp
