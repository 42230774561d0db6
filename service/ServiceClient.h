#pragma once
// The requests of the web service: profiles, reports, the trajectory upload
// and the release feed. Blocking; call from a background thread. Every
// request has the 60 s limit, and a stop request ends it at once.
//
// Failures carry a description a person understands, written to fit inside a
// sentence ("the request timed out").

#include <chrono>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "service/Endpoints.h"
#include "service/ServiceReplies.h"
#include "support/Result.h"

namespace kf {

class ServiceClient {
public:
    // `timeout` bounds each request and each silence within one; tests of
    // a server that stalls pass a shorter one.
    explicit ServiceClient(std::string baseURL,
                           std::chrono::milliseconds timeout = std::chrono::milliseconds(Endpoints::kTimeoutMs))
        : endpoints_(std::move(baseURL)), timeoutMs_(timeout.count()) {}

    // POST: status 200 and a JSON object of strings holding "url"; another
    // status is a refusal in words (ServiceReplies::refusal).
    Result<PublishedRecord> createProfile(const std::string& profile, std::stop_token stop = {}) const;

    enum class Update {
        updated,      // 200
        gone,         // 404: the page no longer exists, a new one may take its place
        keyRefused,   // 401 or 403: the page may still exist, but this key no longer opens it
    };
    // PUT; any other status is a refusal in words.
    Result<Update> updateProfile(const std::string& id, const std::string& token,
                                 const std::string& profile, std::stop_token stop = {}) const;

    enum class Deletion {
        deleted,      // 200, or 404: the page is gone
        keyRefused,   // 401 or 403: the service will not take it down for this key
    };
    // DELETE; another status is a refusal in words, a failed exchange its error.
    Result<Deletion> deleteProfile(const std::string& id, const std::optional<std::string>& token,
                                   std::stop_token stop = {}) const;

    // POST of the report's fields: the service's reference id when it
    // answers 200 with {"ok": true, "id": ...}.
    Result<std::string> postReport(const std::map<std::string, std::string>& fields,
                                   std::stop_token stop = {}) const;

    // POST of the gzip-compressed model-call log; the outcome is ignored.
    void uploadTrajectory(const std::string& reportId, std::string gzipped, std::stop_token stop = {}) const;

    // GET of the release feed; a feed the service does not publish is a
    // refusal with code 404.
    Result<Release> release(std::stop_token stop = {}) const;

private:
    Endpoints endpoints_;
    long timeoutMs_;
};

namespace ServiceError {

// A transport failure of support/Http in plain words; other errors unchanged.
Error describe(const Error& error);

}  // namespace ServiceError

}  // namespace kf
