#pragma once
// What the model clients share: a request under a session's time-outs, the
// compact JSON they send, and a generation timed and written to the call log.

#include <functional>
#include <nlohmann/json.hpp>
#include <stop_token>
#include <string>

#include "model/OllamaClient.h"
#include "model/Trajectory.h"
#include "support/Http.h"

namespace kf::ModelHttp {

Http::Request request(const std::string& url, const std::string& method, const OllamaClient::Session& session,
                      std::stop_token stop);

// Compact, with invalid UTF-8 replaced rather than thrown on.
std::string compact(const nlohmann::json& j);

// Runs `exchange` and hands its outcome, with the milliseconds it took, to
// `log` before the caller sees it.
Result<std::string> logged(Trajectory& log, const std::string& model, const std::string& prompt,
                           const std::function<Result<std::string>()>& exchange);

}  // namespace kf::ModelHttp
