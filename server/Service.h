#pragma once
// The HTTP side of the service: the profile API, public pages, reports,
// the signed harness and the release feed, on cpp-httplib with a bounded
// pool of worker threads.

#include <functional>
#include <memory>
#include <optional>
#include <string>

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
    int threads = 8;
    int ioTimeoutSeconds = 10;
};

class Service {
public:
    using LogSink = std::function<void(const std::string& line)>;

    Service(Store& store, ServiceConfig config, LogSink log);
    ~Service();
    Service(const Service&) = delete;
    Service& operator=(const Service&) = delete;

    // Binds the listening socket; port 0 takes a free port. Returns the port.
    Result<int> bind(const std::string& host, int port);
    // The public URL once known (for port 0, after bind()).
    void setPublicURL(std::string url);
    // Serves until stop(); false when the server could not run.
    bool run();
    // Safe from any thread; a no-op before run() has started listening.
    void stop();
    bool running() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace kf::server
