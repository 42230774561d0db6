#include "server/Service.h"

#include <fcntl.h>
#include <httplib.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <mutex>
#include <nlohmann/json.hpp>
#include <unordered_map>

#include "server/AccessLog.h"
#include "server/Crypto.h"
#include "server/Markdown.h"
#include "server/Page.h"
#include "server/RateLimiter.h"
#include "support/Files.h"
#include "support/Strings.h"
#include "support/Time.h"

namespace kf::server {

namespace {

using json = nlohmann::json;
using Clock = std::chrono::steady_clock;
using httplib::Request;
using httplib::Response;
using HandlerResponse = httplib::Server::HandlerResponse;

constexpr const char* kJson = "application/json";
constexpr const char* kIdPattern = "([^/]*)";   // checked by Crypto::isId, not by the route
constexpr int kCreateAttempts = 4;

void sendJson(Response& res, int status, const json& body) {
    res.status = status;
    res.set_header("X-Content-Type-Options", "nosniff");
    res.set_header("Cache-Control", "no-store");
    res.set_content(body.dump(-1, ' ', false, json::error_handler_t::replace), kJson);
}

void sendError(Response& res, int status, const std::string& text) {
    sendJson(res, status, json{{"error", text}});
}

std::string statusText(int status) {
    switch (status) {
        case 400: return "bad request";
        case 404: return "not found";
        case 405: return "method not allowed";
        case 413: return "the body is too large";
        case 414: return "the address is too long";
        default: return "request failed (" + std::to_string(status) + ")";
    }
}

bool isLoopback(const std::string& address) {
    return Strings::startsWith(address, "127.") || address == "::1" ||
           Strings::startsWith(address, "::ffff:127.");
}

// The bearer token of the request, "" when there is none.
std::string bearerToken(const Request& req) {
    std::string value = Strings::trim(req.get_header_value("Authorization"));
    if (value.size() < 7 || ::strncasecmp(value.c_str(), "Bearer ", 7) != 0) return {};
    return Strings::trim(std::string_view(value).substr(7));
}

// Writes an upload to a private file as it arrives, so a large trajectory
// is never held in memory whole.
class Upload {
public:
    explicit Upload(const std::string& dir) : path_(Files::join(dir, "upload-XXXXXX")) {
        fd_ = ::mkostemp(path_.data(), O_CLOEXEC);
        if (fd_ >= 0) ::fchmod(fd_, 0600);
    }
    ~Upload() {
        if (fd_ >= 0) ::close(fd_);
        if (!kept_) ::unlink(path_.c_str());
    }
    Upload(const Upload&) = delete;
    Upload& operator=(const Upload&) = delete;

    bool ok() const { return fd_ >= 0 && !failed_; }
    bool write(const char* data, std::size_t n) {
        while (n > 0 && !failed_) {
            ssize_t w = ::write(fd_, data, n);
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) failed_ = true;
            else data += w, n -= static_cast<std::size_t>(w), size_ += static_cast<std::size_t>(w);
        }
        return !failed_;
    }
    std::size_t size() const { return size_; }
    // Syncs and closes; the file then belongs to the caller.
    std::optional<std::string> finish() {
        if (!ok() || ::fsync(fd_) != 0 || ::close(fd_) != 0) return std::nullopt;
        fd_ = -1;
        kept_ = true;
        return path_;
    }

private:
    std::string path_;
    int fd_ = -1;
    bool failed_ = false;
    bool kept_ = false;
    std::size_t size_ = 0;
};

// cpp-httplib 0.11 listens with a backlog of 5: a burst of new connections
// beyond that has its SYNs dropped and waits a second for the retry.
// Listening again on the bound socket raises the backlog.
class HttpServer : public httplib::Server {
public:
    void raiseBacklog() { ::listen(svr_sock_, SOMAXCONN); }
};

}  // namespace

struct Service::Impl {
    Store& store;
    ServiceConfig config;
    LogSink log;
    RateLimiter limiter;
    HttpServer server;

    std::mutex startsMutex;
    std::unordered_map<const Request*, Clock::time_point> starts;

    Impl(Store& s, ServiceConfig c, LogSink l)
        : store(s),
          config(std::move(c)),
          log(std::move(l)),
          limiter(config.rateLimit, std::max(10.0, 2 * config.rateLimit)) {}

    std::string clientAddress(const Request& req) const {
        if (config.behindProxy && isLoopback(req.remote_addr) && req.has_header("X-Forwarded-For")) {
            std::string forwarded = req.get_header_value("X-Forwarded-For");
            auto comma = forwarded.rfind(',');
            std::string last = Strings::trim(comma == std::string::npos ? forwarded : forwarded.substr(comma + 1));
            if (!last.empty()) return last;
        }
        return req.remote_addr;
    }

    void storageFailure(Response& res, const Error& e) {
        log("storage error: " + e.description);
        sendError(res, 500, "the service could not store or read that; try again later");
    }

    // Checks a request before its body is read; fills `res` and returns
    // false when it is refused.
    bool admitBody(const Request& req, Response& res) {
        if (req.has_header("Transfer-Encoding")) {
            sendError(res, 411, "send the body with a Content-Length");
            return false;
        }
        std::string encoding = Strings::trim(req.get_header_value("Content-Encoding"));
        if (!encoding.empty() && ::strcasecmp(encoding.c_str(), "identity") != 0) {
            // A compressed body could expand far beyond the limits below.
            sendError(res, 415, "compressed request bodies are not accepted");
            return false;
        }
        bool hasLength = req.has_header("Content-Length");
        if (!hasLength && (req.method == "POST" || req.method == "PUT")) {
            sendError(res, 411, "send the body with a Content-Length");
            return false;
        }
        if (hasLength) {
            if (auto refused = Requests::checkLength(req.path, req.get_header_value("Content-Length"))) {
                sendError(res, refused->status, refused->text);
                return false;
            }
        }
        return true;
    }

    HandlerResponse preRouting(const Request& req, Response& res) {
        {
            std::lock_guard lock(startsMutex);
            starts[&req] = Clock::now();
        }
        if (!limiter.allow(clientAddress(req))) {
            res.set_header("Retry-After", std::to_string(limiter.retryAfterSeconds()));
            sendError(res, 429, "too many requests; slow down");
            return HandlerResponse::Handled;
        }
        return admitBody(req, res) ? HandlerResponse::Unhandled : HandlerResponse::Handled;
    }

    void logRequest(const Request& req, const Response& res) {
        double ms = -1;
        {
            std::lock_guard lock(startsMutex);
            auto it = starts.find(&req);
            if (it != starts.end()) {
                ms = std::chrono::duration<double, std::milli>(Clock::now() - it->second).count();
                starts.erase(it);
            }
        }
        // An empty method is a request line that could not be read; there is
        // nothing to tell the operator about it.
        if (req.method.empty()) return;
        log(AccessLog::line(Time::now(), req.method, req.path, res.status, ms));
    }

    std::string profileURL(const std::string& id) const { return config.publicURL + "/p/" + id; }

    // --- profiles ---

    void createProfile(const Request& req, Response& res) {
        auto read = Requests::profileText(req.body);
        if (auto* refused = std::get_if<Requests::Refusal>(&read))
            return sendError(res, refused->status, refused->text);
        const std::string& text = std::get<std::string>(read);
        for (int attempt = 0; attempt < kCreateAttempts; ++attempt) {
            std::string id = Crypto::newId();
            std::string token = Crypto::newToken();
            Status stored = store.createProfile(id, Crypto::hashToken(token), text, Time::now());
            if (stored) return sendJson(res, 200, json{{"url", profileURL(id)}, {"id", id}, {"token", token}});
            if (stored.error().code != kStoreIdTaken) return storageFailure(res, stored.error());
        }
        storageFailure(res, Error{Error::Kind::system, 0, "no free id after several attempts"});
    }

    // Looks the profile up and checks the request's token against it; fills
    // `res` and returns nothing when the request may not go on.
    std::optional<Crypto::TokenHash> authorise(const Request& req, Response& res, const std::string& id) {
        if (!Crypto::isId(id)) {
            sendError(res, 404, "no such profile");
            return std::nullopt;
        }
        auto found = store.profile(id);
        if (!found) {
            storageFailure(res, found.error());
            return std::nullopt;
        }
        if (!*found) {
            sendError(res, 404, "no such profile");
            return std::nullopt;
        }
        std::string token = bearerToken(req);
        Crypto::TokenHash given = Crypto::hashToken(token);
        if (token.empty() || !Crypto::sameHash(given, (*found)->tokenHash)) {
            res.set_header("WWW-Authenticate", "Bearer");
            sendError(res, 401, "the token does not match this profile");
            return std::nullopt;
        }
        return given;
    }

    void replaceProfile(const Request& req, Response& res) {
        std::string id = req.matches[1];
        auto hash = authorise(req, res, id);
        if (!hash) return;
        auto read = Requests::profileText(req.body);
        if (auto* refused = std::get_if<Requests::Refusal>(&read))
            return sendError(res, refused->status, refused->text);
        auto replaced = store.replaceProfile(id, *hash, std::get<std::string>(read), Time::now());
        if (!replaced) return storageFailure(res, replaced.error());
        if (!*replaced) return sendError(res, 404, "no such profile");
        sendJson(res, 200, json{{"url", profileURL(id)}, {"id", id}});
    }

    void deleteProfile(const Request& req, Response& res) {
        std::string id = req.matches[1];
        auto hash = authorise(req, res, id);
        if (!hash) return;
        auto deleted = store.deleteProfile(id, *hash);
        if (!deleted) return storageFailure(res, deleted.error());
        if (!*deleted) return sendError(res, 404, "no such profile");
        sendJson(res, 200, json{{"ok", true}});
    }

    // --- public pages ---

    void page(const Request& req, Response& res) {
        std::string name = req.matches[1];
        bool markdown = name.size() > 3 && name.compare(name.size() - 3, 3, ".md") == 0;
        std::string id = markdown ? name.substr(0, name.size() - 3) : name;
        for (const auto& [k, v] : Page::headers()) res.set_header(k, v);

        std::optional<StoredProfile> profile;
        if (Crypto::isId(id)) {
            auto found = store.profile(id);
            if (!found) {
                log("storage error: " + found.error().description);
                res.status = 500;
                res.set_content("The service could not read this profile; try again later.\n",
                                "text/plain; charset=utf-8");
                return;
            }
            profile = std::move(*found);
        }
        if (!profile) {
            res.status = 404;
            if (markdown) res.set_content("No such profile.\n", "text/plain; charset=utf-8");
            else res.set_content(Page::notFound(), "text/html; charset=utf-8");
            return;
        }
        res.status = 200;
        if (markdown) return res.set_content(profile->text, "text/markdown; charset=utf-8");
        auto rendered = Markdown::render(profile->text);
        res.set_content(Page::profile(rendered.html, rendered.title, id + ".md"), "text/html; charset=utf-8");
    }

    // --- reports ---

    void createReport(const Request& req, Response& res) {
        auto read = Requests::reportFields(req.body);
        if (auto* refused = std::get_if<Requests::Refusal>(&read))
            return sendError(res, refused->status, refused->text);
        const auto& fields = std::get<Requests::ReportFields>(read);
        auto field = [&](const char* key) {
            auto it = fields.find(key);
            return it == fields.end() ? std::string() : it->second;
        };
        Report report{Crypto::newId(), Time::now(), field("trigger"), field("stage"), req.body, 0};
        Status stored = store.addReport(report);
        if (!stored) return storageFailure(res, stored.error());
        sendJson(res, 200, json{{"ok", true}, {"id", report.id}});
    }

    void uploadTrajectory(const Request& req, Response& res, const httplib::ContentReader& read) {
        std::string id = req.matches[1];
        if (!Crypto::isId(id)) return sendError(res, 404, "no such report");
        std::string type = req.get_header_value("Content-Type");
        if (type.substr(0, type.find(';')) != "application/gzip")
            return sendError(res, 415, "send the trajectory as application/gzip");
        auto known = store.report(id);
        if (!known) return storageFailure(res, known.error());
        if (!*known) return sendError(res, 404, "no such report");

        Upload upload(store.stagingDir());
        if (!upload.ok()) return storageFailure(res, systemError(errno, "Couldn't stage an upload"));
        bool complete = read([&](const char* data, std::size_t n) {
            return upload.size() + n <= Requests::kMaxTrajectoryBody && upload.write(data, n);
        });
        if (!complete) {
            if (upload.size() > Requests::kMaxTrajectoryBody) return sendError(res, 413, "the trajectory is too large");
            return sendError(res, 400, "the upload did not arrive whole");
        }
        auto staged = upload.finish();
        if (!staged) return storageFailure(res, systemError(errno, "Couldn't write an upload"));
        auto attached = store.attachTrajectory(id, *staged);
        if (!attached) return storageFailure(res, attached.error());
        if (!*attached) return sendError(res, 404, "no such report");
        sendJson(res, 200, json{{"ok", true}});
    }

    // --- harness and release feed ---

    void harnessFile(const std::string& name, const char* type, Response& res) {
        std::optional<std::string> bytes;
        if (config.harnessDir) bytes = Files::read(Files::join(*config.harnessDir, name));
        if (!bytes) return sendError(res, 404, "no harness is published here");
        res.status = 200;
        res.set_header("Cache-Control", "no-cache");
        res.set_header("X-Content-Type-Options", "nosniff");
        res.set_content(*bytes, type);
    }

    void release(Response& res) {
        auto text = Files::read(config.releaseFile);
        if (!text) return sendError(res, 404, "no release has been published");
        json doc = json::parse(*text, nullptr, false);
        bool valid = doc.is_object() && doc.contains("version") && doc["version"].is_string() &&
                     doc.contains("url") && doc["url"].is_string() &&
                     (!doc.contains("notes") || doc["notes"].is_string());
        if (!valid) {
            log("release feed: " + config.releaseFile +
                " must be a JSON object with the strings \"version\" and \"url\" (and \"notes\")");
            return sendError(res, 500, "the release feed is misconfigured");
        }
        sendJson(res, 200, json{{"version", doc["version"]},
                                {"url", doc["url"]},
                                {"notes", doc.value("notes", std::string())}});
    }

    void routes() {
        server.Post("/api/profiles", [this](const Request& q, Response& r) { createProfile(q, r); });
        server.Put(std::string("/api/profiles/") + kIdPattern,
                   [this](const Request& q, Response& r) { replaceProfile(q, r); });
        server.Delete(std::string("/api/profiles/") + kIdPattern,
                      [this](const Request& q, Response& r) { deleteProfile(q, r); });
        server.Get(std::string("/p/") + kIdPattern, [this](const Request& q, Response& r) { page(q, r); });
        server.Post("/api/reports", [this](const Request& q, Response& r) { createReport(q, r); });
        server.Post(std::string("/api/reports/") + kIdPattern + "/trajectory",
                    [this](const Request& q, Response& r, const httplib::ContentReader& read) {
                        uploadTrajectory(q, r, read);
                    });
        server.Get("/harness.js", [this](const Request&, Response& r) {
            harnessFile("harness.js", "application/javascript; charset=utf-8", r);
        });
        server.Get("/harness.js.sig", [this](const Request&, Response& r) {
            harnessFile("harness.js.sig", "text/plain; charset=utf-8", r);
        });
        server.Get("/api/release", [this](const Request&, Response& r) { release(r); });
    }

    void configure() {
        const int threads = config.threads;
        server.new_task_queue = [threads] { return new httplib::ThreadPool(static_cast<std::size_t>(threads)); };
        server.set_payload_max_length(Requests::kMaxTrajectoryBody);
        // Headers and body leave in separate writes; without this, Nagle's
        // algorithm and the client's delayed ACK add 40 ms to every answer.
        server.set_tcp_nodelay(true);
        server.set_read_timeout(config.ioTimeoutSeconds, 0);
        server.set_write_timeout(config.ioTimeoutSeconds, 0);
        // One request per connection: a page is a single request and the
        // application opens a connection per call, while an idle kept-alive
        // connection would hold one of the few workers.
        server.set_keep_alive_max_count(1);
        // cpp-httplib also sets SO_REUSEPORT by default, which would let a
        // second server share the port and take half of the requests.
        server.set_socket_options([](int sock) {
            int yes = 1;
            ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        });
        server.set_pre_routing_handler([this](const Request& q, Response& r) { return preRouting(q, r); });
        // No handler for "Expect: 100-continue": cpp-httplib 0.11 sends a
        // refusal there without a Content-Length, which leaves the client
        // waiting for the connection to close. The body's limits are checked
        // in preRouting, after "100 Continue", before the body is read.
        server.set_logger([this](const Request& q, const Response& r) { logRequest(q, r); });
        server.set_error_handler(httplib::Server::HandlerWithResponse([](const Request&, Response& r) {
            if (!r.body.empty()) return HandlerResponse::Unhandled;
            sendError(r, r.status, statusText(r.status));
            return HandlerResponse::Handled;
        }));
        server.set_exception_handler([this](const Request&, Response& r, std::exception_ptr ep) {
            std::string what = "unknown";
            try {
                if (ep) std::rethrow_exception(ep);
            } catch (const std::exception& e) {
                what = e.what();
            } catch (...) {
            }
            log("internal error: " + what);
            sendError(r, 500, "internal error");
        });
        routes();
    }
};

Service::Service(Store& store, ServiceConfig config, LogSink log)
    : impl_(std::make_unique<Impl>(store, std::move(config), std::move(log))) {
    impl_->configure();
}

Service::~Service() { stop(); }

Result<int> Service::bind(const std::string& host, int port) {
    int bound = port;
    if (port == 0) {
        bound = impl_->server.bind_to_any_port(host);
    } else if (!impl_->server.bind_to_port(host, port)) {
        bound = -1;
    }
    if (bound > 0) impl_->server.raiseBacklog();
    if (bound <= 0)
        return Error{Error::Kind::system, EADDRINUSE,
                     "Couldn't listen on " + host + ":" + std::to_string(port) +
                         " (the address is in use or not on this machine)"};
    return bound;
}

void Service::setPublicURL(std::string url) { impl_->config.publicURL = std::move(url); }

bool Service::run() { return impl_->server.listen_after_bind(); }

void Service::stop() { impl_->server.stop(); }

bool Service::running() const { return impl_->server.is_running(); }

}  // namespace kf::server
