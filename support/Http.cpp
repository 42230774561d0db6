#include "support/Http.h"

#include <curl/curl.h>

#include <chrono>
#include <mutex>

namespace kf::Http {

namespace {

using Clock = std::chrono::steady_clock;

struct Transfer {
    std::string* body = nullptr;                                   // whole-body mode
    const std::function<bool(std::string_view)>* onLine = nullptr; // line mode
    std::string pending;
    bool stopped = false;
    long idleTimeoutMs = 0;
    Clock::time_point lastData = Clock::now();
    bool idleExpired = false;
};

size_t onData(char* ptr, size_t size, size_t nmemb, void* userdata) {
    auto* t = static_cast<Transfer*>(userdata);
    size_t n = size * nmemb;
    t->lastData = Clock::now();
    if (t->body) {
        t->body->append(ptr, n);
        return n;
    }
    t->pending.append(ptr, n);
    std::size_t start = 0;
    for (;;) {
        auto nl = t->pending.find('\n', start);
        if (nl == std::string::npos) break;
        if (!(*t->onLine)(std::string_view(t->pending).substr(start, nl - start))) {
            t->stopped = true;
            return 0;   // ends the transfer; reported as a normal stop
        }
        start = nl + 1;
    }
    t->pending.erase(0, start);
    return n;
}

// Header lines are bytes that arrive too: a head that comes slowly is not silence.
size_t onHeader(char*, size_t size, size_t nmemb, void* userdata) {
    static_cast<Transfer*>(userdata)->lastData = Clock::now();
    return size * nmemb;
}

int onProgress(void* userdata, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* t = static_cast<Transfer*>(userdata);
    if (t->idleTimeoutMs <= 0) return 0;
    auto idle = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t->lastData);
    if (idle.count() >= t->idleTimeoutMs) {
        t->idleExpired = true;
        return 1;
    }
    return 0;
}

Result<long> perform(const Request& r, Transfer& t) {
    globalInit();
    CURL* h = curl_easy_init();
    if (!h) return Error{Error::Kind::transport, CURLE_FAILED_INIT, "The network request couldn't be prepared."};
    curl_slist* headers = nullptr;
    for (const auto& [k, v] : r.headers) headers = curl_slist_append(headers, (k + ": " + v).c_str());
    // An empty Expect keeps curl from waiting for "100 Continue" on large bodies.
    headers = curl_slist_append(headers, "Expect:");

    curl_easy_setopt(h, CURLOPT_URL, r.url.c_str());
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onData);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    if (r.method == "GET") {
        curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    } else if (r.method == "POST") {
        curl_easy_setopt(h, CURLOPT_POST, 1L);
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, r.body.data());
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.body.size()));
    } else {
        curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, r.method.c_str());
        if (!r.body.empty()) {
            curl_easy_setopt(h, CURLOPT_POSTFIELDS, r.body.data());
            curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.body.size()));
        }
    }
    if (r.totalTimeoutMs > 0) curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, r.totalTimeoutMs);
    if (r.idleTimeoutMs > 0) {
        t.idleTimeoutMs = r.idleTimeoutMs;
        curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, onProgress);
        curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
        curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
        curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
        // The connect phase is covered by the idle limit too.
        curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, r.idleTimeoutMs);
    }

    t.lastData = Clock::now();
    CURLcode rc = curl_easy_perform(h);
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    curl_slist_free_all(headers);
    curl_easy_cleanup(h);

    if (rc == CURLE_WRITE_ERROR && t.stopped) return status;
    if (rc == CURLE_ABORTED_BY_CALLBACK && t.idleExpired)
        return Error{Error::Kind::transport, kIdleTimeout, "The request timed out."};
    if (rc != CURLE_OK) {
        std::string text = rc == CURLE_OPERATION_TIMEDOUT ? "The request timed out."
                                                          : std::string(curl_easy_strerror(rc));
        return Error{Error::Kind::transport, static_cast<int>(rc), text};
    }
    return status;
}

}  // namespace

void globalInit() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

Result<Response> send(const Request& request) {
    Response resp;
    Transfer t;
    t.body = &resp.body;
    auto st = perform(request, t);
    if (!st) return st.error();
    resp.status = st.value();
    return resp;
}

Result<long> sendStreamingLines(const Request& request,
                                const std::function<bool(std::string_view line)>& onLine) {
    Transfer t;
    t.onLine = &onLine;
    auto st = perform(request, t);
    if (!st) return st.error();
    if (!t.stopped && !t.pending.empty()) onLine(t.pending);
    return st;
}

}  // namespace kf::Http
