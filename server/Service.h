#pragma once
// The HTTP side of the service: the profile API, public pages, reports,
// the signed harness and the release feed, on the event-driven HttpServer
// with a pool of workers. Pages are rendered when a profile is written and
// served as stored bytes (gzip when the reader takes it).

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "server/Http.h"
#include "server/Markdown.h"
#include "server/Requests.h"
#include "server/Store.h"
#include "support/Result.h"

namespace kf::server {

struct ServiceConfig {
    std::string publicURL;                  // no trailing slash
    std::optional<std::string> harnessDir;
    std::string releaseFile;                // release.json; absent means no release
    double rateLimit = 10;                  // per second and client address; 0: none
    bool behindProxy = false;
    HttpLimits http;
    ReportQuota quota;
    Markdown::Limits markdown;
};

class Service {
public:
    using LogSink = std::function<void(const std::string& line)>;

    Service(ServiceConfig config, LogSink log);
    ~Service();
    Service(const Service&) = delete;
    Service& operator=(const Service&) = delete;

    // Binds the listening socket; port 0 takes a free port. Returns the port.
    // Nothing needs the store before run(), so a server that cannot listen
    // creates nothing.
    Result<int> bind(const std::string& host, int port);
    // The public URL once known (for port 0, after bind()).
    void setPublicURL(std::string url);
    // Serves from `store` until stop() has finished; false when the server
    // could not run.
    bool run(Store& store);
    // Serves before the store is ready (its data being upgraded): what needs
    // it answers 503 with Retry-After until attach().
    bool run();
    // Safe from any thread; `store` must outlive run().
    void attach(Store& store);
    // Safe from any thread, also before run().
    void stop();
    bool running() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace kf::server
