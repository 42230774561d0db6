#pragma once
// A small blocking HTTP client (libcurl) usable from any thread. One request
// is one easy handle; there is no shared cache, cookie jar or credential.

#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "support/Result.h"

namespace kf::Http {

// Error codes of Kind::transport beyond curl's own (which are used as is).
constexpr int kIdleTimeout = 1001;   // no byte arrived within the idle time-out

struct Request {
    std::string method = "GET";
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    long totalTimeoutMs = 0;   // 0: none
    long idleTimeoutMs = 0;    // 0: none; no byte for this long ends the transfer
    // A stop request ends the transfer at once (the connection is closed, so
    // the peer sees it go) with a Kind::cancelled error.
    std::stop_token stop;
};

struct Response {
    long status = 0;
    std::string body;
};

// Calls curl_global_init once; call early in main before threads start.
void globalInit();

// Sends the request and reads the whole reply. Any HTTP status is a Response;
// only transport failures and time-outs are errors (Kind::transport), and a
// stop request (Kind::cancelled).
Result<Response> send(const Request& request);

// Streams the reply body line by line (without the '\n'; a last line without
// one is delivered too). `onLine` returns false to stop early, which is not
// an error. The returned status is the reply's.
Result<long> sendStreamingLines(const Request& request,
                                const std::function<bool(std::string_view line)>& onLine);

}  // namespace kf::Http
