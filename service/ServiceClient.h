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

    // POST: status 200 and a JSON object of strings holding "url".
    Result<PublishedRecord> createProfile(const std::string& profile, std::stop_token stop = {}) const;

    enum class Update { updated, gone };
    // PUT: 200 is `updated`; 401 or 404 mean the id or token is no longer
    // valid (`gone`); any other status is a bad answer.
    Result<Update> updateProfile(const std::string& id, const std::string& token,
                                 const std::string& profile, std::stop_token stop = {}) const;

    // DELETE; the outcome is of no interest to anyone.
    void deleteProfile(const std::string& id, const std::optional<std::string>& token,
                       std::stop_token stop = {}) const;

    // POST of the report's fields: the service's reference id when it
    // answers 200 with {"ok": true, "id": ...}.
    Result<std::string> postReport(const std::map<std::string, std::string>& fields,
                                   std::stop_token stop = {}) const;

    // POST of the gzip-compressed model-call log; the outcome is ignored.
    void uploadTrajectory(const std::string& reportId, std::string gzipped, std::stop_token stop = {}) const;

    // GET of the release feed.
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
