/*
 * Serves the HTTP side in two phases: admit runs on the event loop and decides from the head alone
 * whether a body is read, refusing on the rate limit, the head checks, an unknown route, a missing
 * store or a wrong method; check and handle then run on workers against the store. The store
 * pointer is atomic because attach may set it while requests are being served, and every route but
 * the harness files and the release feed answers 503 until it is set. Refusals of the flooding
 * kinds are counted through one shared summary, which is flushed when the handler is destroyed.
 */
#include "server/Service.h"

#include <strings.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <nlohmann/json.hpp>

#include "server/AccessLog.h"
#include "server/Crypto.h"
#include "server/Page.h"
#include "server/RateLimiter.h"
#include "support/Files.h"
#include "support/Strings.h"
#include "support/Time.h"

namespace kf::server {

namespace {

using json = nlohmann::json;

constexpr const char* kJson = "application/json";
constexpr const char* kHtml = "text/html; charset=utf-8";
// createProfile draws at most this many ids; only an id that is already taken leads to another
// try.
constexpr int kCreateAttempts = 4;

// Every JSON answer carries nosniff and no-store; the replace handler makes dump substitute
// invalid UTF-8 in strings instead of throwing, so text taken from a request cannot make the
// answer fail.
HttpResponse jsonResponse(int status, const json& body) {
    HttpResponse r;
    r.status = status;
    r.headers = {{"Content-Type", kJson}, {"X-Content-Type-Options", "nosniff"}, {"Cache-Control", "no-store"}};
    r.body = body.dump(-1, ' ', false, json::error_handler_t::replace);
    return r;
}

// Every error body has the shape {"error": text}, with the status chosen by the caller.
HttpResponse errorResponse(int status, const std::string& text) { return jsonResponse(status, json{{"error", text}}); }

// The bearer token of the request, "" when there is none.
std::string bearerToken(const HttpRequest& req) {
    std::string value = Strings::trim(req.header("Authorization"));
    // The prefix compare ignores case and includes the space, so "bearer  abc " trims to "bearer
    // abc", matches, and yields "abc"; a bare "Bearer" trims to six characters and gives "".
    if (value.size() < 7 || ::strncasecmp(value.c_str(), "Bearer ", 7) != 0) return {};
    return Strings::trim(std::string_view(value).substr(7));
}

// Only these two errno values become 507 in uploadTrajectory; any other write error is 500.
bool isSpaceError(int err) { return err == ENOSPC || err == EDQUOT; }

// The routes; an id in the path is any one segment (checked by Crypto::isId
// before anything is looked up).
enum class Route { none, profiles, profile, page, reports, trajectory, harness, harnessSig, release };

// The defaults make `return {}` a Route::none match with an empty id; routes without an id keep
// the id empty.
struct Match {
    Match(Route r = Route::none, std::string i = {}, bool md = false) : route(r), id(std::move(i)), markdown(md) {}
    Route route;
    std::string id;
    bool markdown;   // /p/ID.md
};

// A match is tried against the paths in order, and an id is one segment with no slash, which may
// be empty: "/api/profiles/" matches Route::profile with id "", which Crypto::isId later turns
// away.
Match match(std::string_view path) {
    auto segment = [](std::string_view rest) { return rest.find('/') == std::string_view::npos; };
    if (path == "/api/profiles") return {Route::profiles};
    if (Strings::startsWith(path, "/api/profiles/") && segment(path.substr(14)))
        return {Route::profile, std::string(path.substr(14))};
    if (Strings::startsWith(path, "/p/") && segment(path.substr(3))) {
        std::string name(path.substr(3));
        // The ".md" suffix is stripped only when something is left before it: "/p/abc.md" gives id
        // "abc" with markdown set, while "/p/.md" gives the non-markdown id ".md".
        bool md = name.size() > 3 && name.compare(name.size() - 3, 3, ".md") == 0;
        return {Route::page, md ? name.substr(0, name.size() - 3) : name, md};
    }
    if (path == "/api/reports") return {Route::reports};
    constexpr std::string_view kTrajectory = "/trajectory";
    // The size test leaves at least one character for the id: "/api/reports/xyz/trajectory" gives
    // "xyz", while "/api/reports/a/b/trajectory" yields "a/b", fails the segment test and falls
    // through to 404.
    if (Strings::startsWith(path, "/api/reports/") && path.size() > 13 + kTrajectory.size() &&
        path.substr(path.size() - kTrajectory.size()) == kTrajectory) {
        std::string_view id = path.substr(13, path.size() - 13 - kTrajectory.size());
        if (segment(id)) return {Route::trajectory, std::string(id)};
    }
    if (path == "/harness.js") return {Route::harness};
    if (path == "/harness.js.sig") return {Route::harnessSig};
    if (path == "/api/release") return {Route::release};
    return {};
}

// The same text serves both the method check and the Allow header of a 405.
const char* allowedMethods(Route r) {
    switch (r) {
        case Route::profiles:
        case Route::reports:
        case Route::trajectory: return "POST";
        case Route::profile: return "PUT, DELETE";
        default: return "GET, HEAD";
    }
}

bool methodAllowed(Route r, const std::string& method) {
    std::string_view allowed = allowedMethods(r);
    // A match is counted only when it ends at a comma or at the end of the list: "PUT" is found at
    // 0 in "PUT, DELETE" and is followed by ','. An empty method is never allowed.
    std::size_t at = allowed.find(method);
    return !method.empty() && at != std::string_view::npos &&
           (at + method.size() == allowed.size() || allowed[at + method.size()] == ',');
}

// A web address the app may offer, with nothing in it a reader could misread.
bool isReleaseAddress(const std::string& url) {
    // Control characters, DEL, quotes, angle brackets and backslashes are refused before
    // Strings::isWebAddress judges the rest.
    for (unsigned char c : url)
        if (c < 0x20 || c == 0x7f || c == '"' || c == '<' || c == '>' || c == '\\') return false;
    return Strings::isWebAddress(url);
}

}  // namespace

// The HttpServer calls back into this object: admit on the event loop, and check, handle and
// answered from the request path.
struct Service::Impl : HttpHandler {
    // Set by attach(), possibly while serving: until then (the data being
    // upgraded) what needs the store answers 503.
    std::atomic<Store*> storage{nullptr};
    ServiceConfig config;
    LogSink log;
    RateLimiter limiter;
    AccessLog::RefusalSummary refusals;
    // Declared last, so config is already built when withProxy reads it in the constructor, and
    // the server gets *this only once the other members exist.
    HttpServer server;

    // There is no null check here. The callers are reached only after admit has refused every
    // route that needs the store while the pointer was null, and attach only ever sets the
    // pointer.
    Store& store() { return *storage.load(); }

    // The limiter's second argument is twice the rate but never below 10: a rate of 3 gives 10,
    // and a rate of 10 gives 20.
    Impl(ServiceConfig c, LogSink l)
        : config(std::move(c)),
          log(std::move(l)),
          limiter(config.rateLimit, std::max(10.0, 2 * config.rateLimit)),
          server(*this, withProxy(config.http, config.behindProxy)) {}

    static HttpLimits withProxy(HttpLimits limits, bool behindProxy) {
        // Behind a local proxy every connection comes from it: the cap per
        // address would cap the proxy.
        if (behindProxy) limits.capLoopback = false;
        return limits;
    }

    ~Impl() override {
        // Counts still held for the current window would otherwise never reach the log.
        std::string pending = refusals.flush(Time::now());
        if (!pending.empty()) log(pending);
    }

    // Only a loopback peer behind a proxy is trusted for X-Forwarded-For, and only its last entry
    // is used, the one nearest the proxy: "a, b" gives "b". An empty header or last entry falls
    // back to the peer.
    std::string clientAddress(const HttpRequest& req) const {
        if (config.behindProxy && isLoopback(req.peer)) {
            std::string forwarded = req.header("X-Forwarded-For");
            auto comma = forwarded.rfind(',');
            std::string last = Strings::trim(comma == std::string::npos ? forwarded : forwarded.substr(comma + 1));
            if (!last.empty()) return last;
        }
        return req.peer;
    }

    // Store error codes map to 507 for a full disk, 503 for unavailable storage, and 500
    // otherwise; the description goes only to the log.
    HttpResponse storageFailure(const Error& e) {
        log("storage error: " + e.description);
        if (e.code == kStoreNoSpace)
            return errorResponse(507, "the service is out of space; try again later");
        if (e.code == kStoreUnavailable)
            return errorResponse(503, "the service's storage is unavailable; try again shortly");
        return errorResponse(500, "the service could not store or read that; try again later");
    }

    // --- the event loop's part ---

    BodyPlan admit(const HttpRequest& req) override {
        BodyPlan plan;
        plan.client = clientAddress(req);
        // The rate limit comes first, so a flooding client costs no header parsing.
        if (!limiter.allow(plan.client)) {
            plan.refusal = errorResponse(429, "too many requests; slow down");
            plan.refusal->headers.emplace_back("Retry-After", std::to_string(limiter.retryAfterSeconds()));
            return plan;
        }
        auto head = Requests::checkHead(req.method, req.path, req.headers);
        if (auto* refused = std::get_if<Requests::Refusal>(&head)) {
            plan.refusal = errorResponse(refused->status, refused->text);
            return plan;
        }
        // When checkHead refuses nothing, its variant holds the length the body may carry.
        plan.length = std::get<std::size_t>(head);
        Match m = match(req.path);
        const bool storeless = m.route == Route::harness || m.route == Route::harnessSig || m.route == Route::release;
        // While the store is missing, a known route that needs it gets 503 before the 405 method
        // check; an unknown path still gets 404.
        if (m.route != Route::none && !storeless && storage.load() == nullptr) {
            plan.refusal = errorResponse(503, "the service is upgrading its data; try again shortly");
            plan.refusal->headers.emplace_back("Retry-After", "5");
        } else if (m.route == Route::none) {
            plan.refusal = errorResponse(404, "not found");
        } else if (!methodAllowed(m.route, req.method)) {
            plan.refusal = errorResponse(405, "method not allowed");
            plan.refusal->headers.emplace_back("Allow", allowedMethods(m.route));
        } else if (m.route == Route::trajectory) {
            // The file directory and the check flag are set even when admitTrajectory refuses.
            plan.refusal = admitTrajectory(req, m.id);
            // The report and the quota are looked up on a worker.
            plan.check = true;
            plan.fileDir = store().stagingDir();
        } else if (m.route == Route::page && (req.method == "GET" || req.method == "HEAD")) {
            // A stored page is one read; the harness files and the release feed are read from disk.
            plan.quick = store().quickReads();
        } else if (storeless) {
            plan.needsStore = false;
        }
        return plan;
    }

    // What can be known of a trajectory upload without the store.
    std::optional<HttpResponse> admitTrajectory(const HttpRequest& req, const std::string& id) {
        // The id is checked before the Content-Type, so a bad id gives 404 whatever the type.
        if (!Crypto::isId(id)) return errorResponse(404, "no such report");
        std::string type = req.header("Content-Type");
        // Only the media type before any ';' is compared after trimming: "application/gzip; x=1"
        // passes.
        if (Strings::trim(type.substr(0, type.find(';'))) != "application/gzip")
            return errorResponse(415, "send the trajectory as application/gzip");
        return std::nullopt;
    }

    // --- the workers' part ---

    // Everything about a trajectory upload the store knows before its body
    // is read.
    std::optional<HttpResponse> check(const HttpRequest& req) override {
        // Only trajectory uploads have anything to check before their body; every other route
        // returns nothing.
        Match m = match(req.path);
        if (m.route != Route::trajectory) return std::nullopt;
        auto known = store().report(m.id);
        if (!known) return storageFailure(known.error());
        if (!*known) return errorResponse(404, "no such report");
        std::size_t length = 0;
        // admit already accepted this head, so the same length comes back here; if it were
        // refused, 0 would be used.
        auto head = Requests::checkHead(req.method, req.path, req.headers);
        if (auto* n = std::get_if<std::size_t>(&head)) length = *n;
        // This is a read-only estimate made before the upload streams in; attachTrajectory's write
        // repeats the quota test and counts the bytes.
        auto room = store().trajectoryRoom(clientAddress(req), length, Time::now(), config.quota);
        if (!room) return storageFailure(room.error());
        if (*room != Admission::stored) return quotaRefusal(*room);
        return std::nullopt;
    }

    HttpResponse quotaRefusal(Admission a) {
        // A client over its daily share is told to retry in an hour; a missing report is 404, and
        // any other admission (the store-wide limit) is 507.
        if (a == Admission::clientFull) {
            HttpResponse r = errorResponse(429, "this address has sent its share of reports for today");
            r.headers.emplace_back("Retry-After", "3600");
            return r;
        }
        if (a == Admission::noReport) return errorResponse(404, "no such report");
        return errorResponse(507, "the service has no room for more reports now; try again later");
    }

    // Refusals that come in floods are told once per window, with counts.
    static bool summarised(int status) { return status == 408 || status == 429 || status == 503; }

    // note reports whether this refusal still gets its own line, and may hand back a summary of
    // the window to log first; other statuses are always logged one per line.
    void answered(const HttpRequest& req, int status, double ms) override {
        // A head that could not be read has no method; nothing to tell.
        if (req.method.empty()) return;
        const double now = Time::now();
        if (summarised(status)) {
            std::string summary;
            bool own = refusals.note(status, now, summary);
            if (!summary.empty()) log(summary);
            if (!own) return;
        }
        log(AccessLog::line(now, req.method, req.path, status, ms, req.storeMs));
    }

    // A connection dropped at the caps counts toward the same summary as a 503 answer.
    void connectionRefused() override {
        std::string summary;
        const double now = Time::now();
        bool own = refusals.note(503, now, summary);
        if (!summary.empty()) log(summary);
        if (own) log(Time::iso8601UTC(now) + " refused a connection over the connection caps (503)");
    }

    HttpResponse handle(HttpRequest& req) override {
        Match m = match(req.path);
        switch (m.route) {
            case Route::profiles: return createProfile(req);
            // Only PUT and DELETE reach here after methodAllowed, so anything that is not PUT is a
            // delete.
            case Route::profile: return req.method == "PUT" ? replaceProfile(req, m.id) : deleteProfile(req, m.id);
            case Route::page: return page(req, m);
            case Route::reports: return createReport(req);
            case Route::trajectory: return uploadTrajectory(req, m.id);
            case Route::harness: return harnessFile("harness.js", "application/javascript; charset=utf-8");
            case Route::harnessSig: return harnessFile("harness.js.sig", "text/plain; charset=utf-8");
            case Route::release: return release();
            case Route::none: break;
        }
        return errorResponse(404, "not found");
    }

    // publicURL is kept without a trailing slash, so one "/p/" joins it to the id.
    std::string profileURL(const std::string& id) const { return config.publicURL + "/p/" + id; }

    // The page of `text` for `id`, or the 422 that says why there is none.
    std::variant<Page::Rendering, HttpResponse> renderPage(const std::string& text, const std::string& id) {
        // Rendering can refuse a text, and that refusal's reason is passed through in the 422.
        auto rendered = Page::render(text, id, config.markdown);
        if (auto* refused = std::get_if<Markdown::Refused>(&rendered))
            return errorResponse(422, "the profile cannot be shown as a page: " + refused->reason);
        return std::get<Page::Rendering>(std::move(rendered));
    }

    HttpResponse createProfile(const HttpRequest& req) {
        auto read = Requests::profileText(req.body);
        if (auto* refused = std::get_if<Requests::Refusal>(&read)) return errorResponse(refused->status, refused->text);
        const std::string& text = std::get<std::string>(read);
        // The page is rendered again on each attempt because the id is part of the rendering. Only
        // the hash of the fresh token is stored, and the token itself appears once, in the 200
        // body.
        for (int attempt = 0; attempt < kCreateAttempts; ++attempt) {
            std::string id = Crypto::newId();
            auto page = renderPage(text, id);
            if (auto* refused = std::get_if<HttpResponse>(&page)) return std::move(*refused);
            std::string token = Crypto::newToken();
            Status stored =
                store().createProfile(id, Crypto::hashToken(token), text, std::get<Page::Rendering>(page), Time::now());
            if (stored) return jsonResponse(200, json{{"url", profileURL(id)}, {"id", id}, {"token", token}});
            if (stored.error().code != kStoreIdTaken) return storageFailure(stored.error());
        }
        // This is reached after four taken ids, and storageFailure reports it as a 500.
        return storageFailure(Error{Error::Kind::system, 0, "no free id after several attempts"});
    }

    // Looks the profile up and checks the request's token against it; the
    // answer when the request may not go on.
    std::variant<Crypto::TokenHash, HttpResponse> authorise(const HttpRequest& req, const std::string& id) {
        if (!Crypto::isId(id)) return errorResponse(404, "no such profile");
        auto found = store().profile(id);
        if (!found) return storageFailure(found.error());
        if (!*found) return errorResponse(404, "no such profile");
        std::string token = bearerToken(req);
        Crypto::TokenHash given = Crypto::hashToken(token);
        if (token.empty() || !Crypto::sameHash(given, (*found)->tokenHash)) {
            HttpResponse r = errorResponse(401, "the token does not match this profile");
            r.headers.emplace_back("WWW-Authenticate", "Bearer");
            return r;
        }
        return given;
    }

    HttpResponse replaceProfile(const HttpRequest& req, const std::string& id) {
        // The token is checked before the body is parsed, so an unauthorised caller never learns
        // whether its text would have been accepted.
        auto hash = authorise(req, id);
        if (auto* refused = std::get_if<HttpResponse>(&hash)) return std::move(*refused);
        auto read = Requests::profileText(req.body);
        if (auto* refused = std::get_if<Requests::Refusal>(&read)) return errorResponse(refused->status, refused->text);
        const std::string& text = std::get<std::string>(read);
        auto page = renderPage(text, id);
        if (auto* refused = std::get_if<HttpResponse>(&page)) return std::move(*refused);
        auto replaced = store().replaceProfile(id, std::get<Crypto::TokenHash>(hash), text,
                                             std::get<Page::Rendering>(page), Time::now());
        if (!replaced) return storageFailure(replaced.error());
        // The store matches both the id and the token hash, so a profile deleted or re-keyed since
        // authorise was called gives false and a 404.
        if (!*replaced) return errorResponse(404, "no such profile");
        return jsonResponse(200, json{{"url", profileURL(id)}, {"id", id}});
    }

    HttpResponse deleteProfile(const HttpRequest& req, const std::string& id) {
        auto hash = authorise(req, id);
        if (auto* refused = std::get_if<HttpResponse>(&hash)) return std::move(*refused);
        auto deleted = store().deleteProfile(id, std::get<Crypto::TokenHash>(hash));
        if (!deleted) return storageFailure(deleted.error());
        if (!*deleted) return errorResponse(404, "no such profile");
        return jsonResponse(200, json{{"ok", true}});
    }

    // gzip is used only for the HTML form, and Vary is added only there. An id that fails isId
    // skips the store and falls through to the 404 page. A read error answers in plain text with
    // 503 or 500, never 507.
    HttpResponse page(const HttpRequest& req, const Match& m) {
        HttpResponse r;
        r.headers = Page::headers();
        const bool gzip = !m.markdown && Requests::acceptsGzip(req.header("Accept-Encoding"));
        std::optional<std::string> found;
        if (Crypto::isId(m.id)) {
            auto read = store().view(m.id, m.markdown ? View::markdown : gzip ? View::gzip : View::html);
            if (!read) {
                log("storage error: " + read.error().description);
                r.status = read.error().code == kStoreUnavailable ? 503 : 500;
                r.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
                r.body = "The service could not read this profile; try again later.\n";
                return r;
            }
            found = std::move(*read);
        }
        if (!m.markdown) r.headers.emplace_back("Vary", "Accept-Encoding");
        if (!found) {
            r.status = 404;
            r.headers.emplace_back("Content-Type", m.markdown ? "text/plain; charset=utf-8" : kHtml);
            r.body = m.markdown ? "No such profile.\n" : Page::notFound();
            return r;
        }
        r.status = 200;
        r.headers.emplace_back("Content-Type", m.markdown ? "text/markdown; charset=utf-8" : kHtml);
        if (gzip) r.headers.emplace_back("Content-Encoding", "gzip");
        r.body = std::move(*found);
        return r;
    }

    // A missing trigger or stage becomes an empty string, and the whole body is stored as it came.
    // The quota is counted in the same store write as the insert.
    HttpResponse createReport(const HttpRequest& req) {
        auto read = Requests::reportFields(req.body);
        if (auto* refused = std::get_if<Requests::Refusal>(&read)) return errorResponse(refused->status, refused->text);
        const auto& fields = std::get<Requests::ReportFields>(read);
        auto field = [&](const char* key) {
            auto it = fields.find(key);
            return it == fields.end() ? std::string() : it->second;
        };
        Report report{Crypto::newId(), Time::now(), field("trigger"), field("stage"), req.body, 0};
        auto stored = store().addReport(report, clientAddress(req), config.quota);
        if (!stored) return storageFailure(stored.error());
        if (*stored != Admission::stored) return quotaRefusal(*stored);
        return jsonResponse(200, json{{"ok", true}, {"id", report.id}});
    }

    HttpResponse uploadTrajectory(HttpRequest& req, const std::string& id) {
        auto spaceRefusal = [&](int err) {
            log("storage error: " + systemError(err, "Couldn't write an upload").description);
            return isSpaceError(err) ? errorResponse(507, "the service has no room for the trajectory; try again later")
                                     : errorResponse(500, "the service could not store the trajectory");
        };
        // A write error from streaming the body to disk is reported before any byte is looked at.
        if (req.bodyFileError != 0) return spaceRefusal(req.bodyFileError);
        unsigned char magic[3] = {};
        // The first three bytes must match the gzip header; a body shorter than three bytes fails
        // the pread count.
        if (::pread(req.bodyFd, magic, 3, 0) != 3 || magic[0] != 0x1f || magic[1] != 0x8b || magic[2] != 0x08)
            return errorResponse(415, "the trajectory is not gzip data");
        // The data is synced before the store renames the file into place, so a recorded
        // trajectory is on disk.
        if (::fsync(req.bodyFd) != 0) return spaceRefusal(errno);
        // The file now belongs to the store.
        ::close(req.bodyFd);
        // After this the request holds neither the descriptor nor the path; attachTrajectory
        // removes the staged file whenever it does not keep it.
        req.bodyFd = -1;
        std::string staged = std::move(req.bodyFile);
        req.bodyFile.clear();
        auto attached = store().attachTrajectory(id, staged, clientAddress(req), Time::now(), config.quota);
        if (!attached) return storageFailure(attached.error());
        if (*attached != Admission::stored) return quotaRefusal(*attached);
        return jsonResponse(200, json{{"ok", true}});
    }

    // --- harness and release feed ---

    HttpResponse harnessFile(const std::string& name, const char* type) {
        std::optional<std::string> bytes;
        if (config.harnessDir) bytes = Files::read(Files::join(*config.harnessDir, name));
        if (!bytes) return errorResponse(404, "no harness is published here");
        return HttpResponse{200,
                            {{"Content-Type", type}, {"Cache-Control", "no-cache"}, {"X-Content-Type-Options", "nosniff"}},
                            std::move(*bytes),
                            false};
    }

    HttpResponse release() {
        auto text = Files::read(config.releaseFile);
        if (!text) return errorResponse(404, "no release has been published");
        // Parsing without exceptions turns bad JSON into a discarded value, which then fails
        // is_object. Only version, url and notes are copied out, with notes defaulting to "".
        json doc = json::parse(*text, nullptr, false);
        bool valid = doc.is_object() && doc.contains("version") && doc["version"].is_string() &&
                     doc.contains("url") && doc["url"].is_string() && isReleaseAddress(doc["url"].get<std::string>()) &&
                     (!doc.contains("notes") || doc["notes"].is_string());
        if (!valid) {
            log("release feed: " + config.releaseFile +
                " must be a JSON object with the strings \"version\" and \"url\" (an http or https address) "
                "and optionally \"notes\"");
            return errorResponse(500, "the release feed is misconfigured");
        }
        return jsonResponse(200, json{{"version", doc["version"]},
                                      {"url", doc["url"]},
                                      {"notes", doc.value("notes", std::string())}});
    }
};

Service::Service(ServiceConfig config, LogSink log)
    : impl_(std::make_unique<Impl>(std::move(config), std::move(log))) {}

// The server is stopped while Impl is still alive, because its threads call back into Impl.
Service::~Service() { stop(); }

Result<int> Service::bind(const std::string& host, int port) { return impl_->server.bind(host, port); }

void Service::setPublicURL(std::string url) { impl_->config.publicURL = std::move(url); }

// The store is attached before the loop starts, so no request sees the 503 of the upgrading state.
bool Service::run(Store& store) {
    attach(store);
    return run();
}

bool Service::run() { return impl_->server.run(); }

// The atomic store is what makes this safe to call while admit and the workers read the pointer.
void Service::attach(Store& store) { impl_->storage = &store; }

void Service::stop() { impl_->server.stop(); }

bool Service::running() const { return impl_->server.running(); }

}  // namespace kf::server
