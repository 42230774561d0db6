#include "support/Http.h"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <optional>

namespace kf::Http {

namespace {

using Clock = std::chrono::steady_clock;

// How long one wait for network activity may last before the idle time-out
// and the stop request are looked at again. A stop request wakes it at once.
constexpr long kLongestWaitMs = 1000;

struct Transfer {
    std::string* body = nullptr;                                   // whole-body mode
    const std::function<bool(std::string_view)>* onLine = nullptr; // line mode
    std::string pending;
    bool stopped = false;
    bool headEnded = false;   // the blank line that ends the reply's head has arrived
    Clock::time_point lastData = Clock::now();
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

// Header lines are bytes that arrive too: a head that comes slowly is not
// silence. The end of the head is noted, as curl takes a reply whose
// connection closes inside its head for a whole one.
size_t onHeader(char* ptr, size_t size, size_t nmemb, void* userdata) {
    auto* t = static_cast<Transfer*>(userdata);
    const std::string_view line(ptr, size * nmemb);
    t->lastData = Clock::now();
    if (line.substr(0, 5) == "HTTP/") t->headEnded = false;   // the next head, after a 1xx one
    else if (line == "\r\n" || line == "\n") t->headEnded = true;
    return line.size();
}

Error transportError(CURLcode rc) {
    std::string text = rc == CURLE_OPERATION_TIMEDOUT ? "The request timed out."
                                                      : std::string(curl_easy_strerror(rc));
    return Error{Error::Kind::transport, static_cast<int>(rc), text};
}

// The handles of one transfer, released together.
struct Handles {
    CURL* easy = curl_easy_init();
    CURLM* multi = curl_multi_init();
    curl_slist* headers = nullptr;
    bool added = false;
    ~Handles() {
        if (added) curl_multi_remove_handle(multi, easy);
        if (multi) curl_multi_cleanup(multi);
        if (easy) curl_easy_cleanup(easy);
        curl_slist_free_all(headers);
    }
};

void configure(CURL* h, const Request& r, Transfer& t, curl_slist* headers) {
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
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
    if (r.totalTimeoutMs > 0) curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, r.totalTimeoutMs);
    if (r.idleTimeoutMs > 0) {
        // The connect phase is covered by the idle limit too.
        curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, r.idleTimeoutMs);
    }
}

// Runs one transfer on a multi handle of its own, so that the wait for the
// network can be woken by a stop request and the idle time-out is exact.
Result<long> perform(const Request& r, Transfer& t) {
    globalInit();
    if (r.stop.stop_requested()) return cancelledError();
    Handles handles;
    if (!handles.easy || !handles.multi)
        return Error{Error::Kind::transport, CURLE_FAILED_INIT, "The network request couldn't be prepared."};
    for (const auto& [k, v] : r.headers)
        handles.headers = curl_slist_append(handles.headers, (k + ": " + v).c_str());
    // An empty Expect keeps curl from waiting for "100 Continue" on large bodies.
    handles.headers = curl_slist_append(handles.headers, "Expect:");
    configure(handles.easy, r, t, handles.headers);
    if (curl_multi_add_handle(handles.multi, handles.easy) != CURLM_OK)
        return Error{Error::Kind::transport, CURLE_FAILED_INIT, "The network request couldn't be prepared."};
    handles.added = true;

    // Declared after the handles, so it is gone before they are released.
    CURLM* multi = handles.multi;
    std::stop_callback wake(r.stop, [multi] { curl_multi_wakeup(multi); });

    t.lastData = Clock::now();
    std::optional<CURLcode> result;
    for (;;) {
        int running = 0;
        if (curl_multi_perform(handles.multi, &running) != CURLM_OK) {
            result = CURLE_FAILED_INIT;
            break;
        }
        int queued = 0;
        while (CURLMsg* msg = curl_multi_info_read(handles.multi, &queued))
            if (msg->msg == CURLMSG_DONE) result = msg->data.result;
        if (result || running == 0) break;
        if (r.stop.stop_requested()) return cancelledError();
        long waitMs = kLongestWaitMs;
        if (r.idleTimeoutMs > 0) {
            auto idle = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t.lastData);
            long left = r.idleTimeoutMs - static_cast<long>(idle.count());
            if (left <= 0) return Error{Error::Kind::transport, kIdleTimeout, "The request timed out."};
            waitMs = std::min(waitMs, left);
        }
        curl_multi_poll(handles.multi, nullptr, 0, static_cast<int>(waitMs), nullptr);
    }
    if (!result) result = CURLE_OK;

    long status = 0;
    curl_easy_getinfo(handles.easy, CURLINFO_RESPONSE_CODE, &status);
    if (*result == CURLE_WRITE_ERROR && t.stopped) return status;
    if (*result == CURLE_OK && !t.headEnded) result = CURLE_RECV_ERROR;   // cut off inside the head
    if (*result != CURLE_OK) return transportError(*result);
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
