/*
 * Sends each web-service operation through support/Http and maps the HTTP status to the caller's
 * result, leaving body parsing and the wording of refusals to ServiceReplies. Every request starts
 * from request(), which uses one timeout as both the total and the idle limit and carries the
 * caller's stop token. JSON calls add a content type and a compact serialized body. Failed
 * exchanges pass through ServiceError::describe, so callers receive plain words. The trajectory
 * upload alone raises the total limit and discards its outcome.
 */
#include "service/ServiceClient.h"

#include <curl/curl.h>

#include <nlohmann/json.hpp>

#include "support/Http.h"

namespace kf {

namespace {

using nlohmann::json;

// A 50 MB upload on a slow line outlasts 60 s while data still flows: it is
// limited by silence, not by its whole length.
constexpr long kUploadTotalMs = 30L * 60 * 1000;

Http::Request request(std::string method, std::string url, long timeoutMs, std::stop_token stop) {
    Http::Request r;
    r.method = std::move(method);
    r.url = std::move(url);
    // The same value bounds the whole exchange and each silence within it; uploadTrajectory later
    // raises only the total.
    r.totalTimeoutMs = timeoutMs;
    r.idleTimeoutMs = timeoutMs;
    r.stop = std::move(stop);
    return r;
}

Http::Request jsonRequest(std::string method, std::string url, const json& body, long timeoutMs,
                          std::stop_token stop) {
    Http::Request r = request(std::move(method), std::move(url), timeoutMs, std::move(stop));
    r.headers.emplace_back("Content-Type", "application/json");
    // Invalid UTF-8 in a profile the user pasted becomes U+FFFD rather than
    // an exception.
    r.body = body.dump(-1, ' ', false, json::error_handler_t::replace);
    return r;
}

Result<Http::Response> exchange(const Http::Request& r) {
    auto response = Http::send(r);
    // Successful exchanges pass through untouched, whatever their status; statuses are judged by
    // each caller.
    if (!response) return ServiceError::describe(response.error());
    return response;
}

json profileBody(const std::string& profile) { return json{{"profile", profile}}; }

std::string bearer(const std::string& token) { return "Bearer " + token; }

}  // namespace

namespace ServiceError {

Error describe(const Error& error) {
    // A stop keeps its kind and code; only the text changes, and it is checked before the
    // transport test below.
    if (error.kind == Error::Kind::cancelled) return Error{error.kind, error.code, "the request was stopped"};
    if (error.kind != Error::Kind::transport) return error;
    std::string text;
    switch (error.code) {
        case CURLE_OPERATION_TIMEDOUT:
        // support/Http's own code for a silent connection is grouped with curl's overall timeout,
        // so either limit reads the same.
        case Http::kIdleTimeout:
            text = "the request timed out";
            break;
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_CONNECT:
            text = "the server couldn't be reached";
            break;
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_CACERT_BADFILE:
            text = "a secure connection to the server couldn't be made";
            break;
        // Every transport code not listed above, including any that curl adds, reads as a lost
        // connection.
        default:
            text = "the network connection was lost";
            break;
    }
    return Error{error.kind, error.code, text};
}

}  // namespace ServiceError

Result<PublishedRecord> ServiceClient::createProfile(const std::string& profile, std::stop_token stop) const {
    auto response =
        exchange(jsonRequest("POST", endpoints_.profiles(), profileBody(profile), timeoutMs_, std::move(stop)));
    if (!response) return response.error();
    // The size lets a 413 refusal state how large the sent profile was. Any status below 400 goes
    // to created, which accepts only 200.
    if (response->status >= 400) return ServiceReplies::refusal(response->status, response->body, profile.size());
    return ServiceReplies::created(response->status, response->body);
}

Result<ServiceClient::Update> ServiceClient::updateProfile(const std::string& id, const std::string& token,
                                                           const std::string& profile,
                                                           std::stop_token stop) const {
    Http::Request r =
        jsonRequest("PUT", endpoints_.profile(id), profileBody(profile), timeoutMs_, std::move(stop));
    r.headers.emplace_back("Authorization", bearer(token));
    auto response = exchange(r);
    if (!response) return response.error();
    // 200, 404, 401 and 403 are tested before the general 400-and-above branch, so they become
    // outcomes instead of refusals; a 2xx other than 200, or a 3xx, falls through to badResponse.
    if (response->status == 200) return Update::updated;
    if (response->status == 404) return Update::gone;
    if (response->status == 401 || response->status == 403) return Update::keyRefused;
    if (response->status >= 400) return ServiceReplies::refusal(response->status, response->body, profile.size());
    return ServiceReplies::badResponse();
}

Result<ServiceClient::Deletion> ServiceClient::deleteProfile(const std::string& id,
                                                             const std::optional<std::string>& token,
                                                             std::stop_token stop) const {
    // DELETE carries no body; without a token no Authorization header is sent, and the service's
    // status decides the outcome.
    Http::Request r = request("DELETE", endpoints_.profile(id), timeoutMs_, std::move(stop));
    if (token) r.headers.emplace_back("Authorization", bearer(*token));
    auto response = exchange(r);
    if (!response) return response.error();
    // A 404 counts as deleted because the page is gone either way.
    if (response->status == 200 || response->status == 404) return Deletion::deleted;
    if (response->status == 401 || response->status == 403) return Deletion::keyRefused;
    if (response->status >= 400) return ServiceReplies::refusal(response->status, response->body);
    return ServiceReplies::badResponse();
}

Result<std::string> ServiceClient::postReport(const std::map<std::string, std::string>& fields,
                                              std::stop_token stop) const {
    auto response =
        exchange(jsonRequest("POST", endpoints_.reports(), json(fields), timeoutMs_, std::move(stop)));
    if (!response) return response.error();
    // Every status goes to reportAcknowledged: a status other than 200 becomes badResponse, not a
    // worded refusal.
    return ServiceReplies::reportAcknowledged(response->status, response->body);
}

void ServiceClient::uploadTrajectory(const std::string& reportId, std::string gzipped, std::stop_token stop) const {
    Http::Request r = request("POST", endpoints_.reportTrajectory(reportId), timeoutMs_, std::move(stop));
    // Only the total limit grows to 30 minutes. The idle limit keeps timeoutMs_, so a stalled
    // upload still ends after that much silence.
    r.totalTimeoutMs = kUploadTotalMs;
    r.headers.emplace_back("Content-Type", "application/gzip");
    r.body = std::move(gzipped);
    (void)Http::send(r);
}

Result<Release> ServiceClient::release(std::stop_token stop) const {
    auto response = exchange(request("GET", endpoints_.release(), timeoutMs_, std::move(stop)));
    if (!response) return response.error();
    // A 404 becomes a refusal with code 404, so callers can tell an unpublished feed from a
    // malformed answer; other statuses go to release(), which accepts only 200.
    if (response->status == 404) return ServiceReplies::refusal(404, response->body);
    return ServiceReplies::release(response->status, response->body);
}

}  // namespace kf
