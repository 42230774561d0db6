#pragma once
// The HTTP/1.1 side of the service on Boost.Asio, with Boost.Beast reading
// request heads and writing answers. Connections wait in one event loop, so
// an idle or slow client costs a socket and a small buffer, never a thread;
// the work of a request runs on a pool of workers.
//
// What a client may hold is bounded: the head must arrive whole within a
// time limit and a size and header-count cap, a body at least at a minimum
// rate after a grace period, bodies held in memory within a shared budget,
// and connections within a total and a per-address cap (beyond either: 503
// and close, at once). A stop lets the requests in flight finish for a few
// seconds, then closes the rest.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "support/Result.h"

namespace kf::server {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
    std::string method;
    std::string target;    // as sent
    std::string path;      // the target up to '?'
    HeaderList headers;    // as sent, in order
    bool keepAlive = false;
    std::string peer;      // the connection's address
    std::string body;      // a body read into memory
    int bodyFd = -1;       // a body written to a file (owned by the server)
    std::string bodyFile;
    int bodyFileError = 0;   // errno of a failed write of that file, 0 when whole
    double storeMs = -1;     // time spent with the store's workers (queued and working); < 0: none

    // The first header of that name (any case), "" when there is none.
    std::string header(std::string_view name) const;
    std::size_t count(std::string_view name) const;
};

struct HttpResponse {
    int status = 200;
    HeaderList headers;
    std::string body;
    bool close = false;    // close the connection after this answer
};

// A request head, as Beast reads it. Fails with the status to answer (400,
// or 431 for a head over `maxBytes` or with more than `maxHeaders` fields).
struct HeadRefusal {
    int status;
    std::string text;
};
std::variant<HttpRequest, HeadRefusal> parseHead(std::string_view head, std::size_t maxBytes, std::size_t maxHeaders);

// True for an address of this machine (127.0.0.0/8 or ::1), as a peer's
// address is written: a local reverse proxy.
bool isLoopback(const std::string& address);

struct HttpLimits {
    std::chrono::milliseconds headTimeout{10000};   // from accept, or a request's first byte, to its whole head
    std::chrono::milliseconds idleTimeout{5000};    // a kept-alive connection waiting for its next request
    std::chrono::milliseconds bodyGrace{10000};     // a body may start slowly ...
    std::size_t minBodyRate = 8192;                 // ... then must arrive at this many bytes a second
    std::chrono::milliseconds writeTimeout{10000};  // for an answer to leave
    std::chrono::milliseconds stopGrace{3000};      // requests in flight at a stop
    std::size_t maxHeadBytes = 16 * 1024;
    std::size_t maxHeaders = 64;
    int maxConnections = 1024;
    int maxConnectionsPerAddress = 64;
    bool capLoopback = true;        // false: loopback peers (a local proxy) are not capped per address
    std::size_t memoryBudget = 64u << 20;   // bodies held in memory at once, all connections together
    std::size_t memoryPerClient = 8u << 20; // of that, what one client may hold
    int receivingPerClient = 8;             // connections of one client receiving a body at once
    int maxWaiting = 256;                   // requests waiting for a busy worker, beyond those at work
    int ioThreads = 2;
    int workers = 8;
};

// What the server does with a request once its head is read.
struct BodyPlan {
    std::optional<HttpResponse> refusal;   // answer this now; the body is not read
    std::size_t length = 0;                // the body's length (Content-Length)
    std::string fileDir;                   // "": into memory; else into a new private file here
    bool quick = false;                    // handle() is cheap and never waits: run it on the event loop
    bool needsStore = true;                // false: handle() never touches the store (kept apart from those that do)
    bool check = false;                    // check() must pass, on a worker, before the body is read
    std::string client;                    // whose shares the body counts against; "": the peer's address
};

class HttpHandler {
public:
    virtual ~HttpHandler() = default;
    // On the event loop: decide, without blocking, whether and how the body
    // is read.
    virtual BodyPlan admit(const HttpRequest& head) = 0;
    // On a worker, when admit() asked for it: what may wait on the store
    // before the body is read; an answer refuses the request.
    virtual std::optional<HttpResponse> check(const HttpRequest&) { return std::nullopt; }
    // On a worker: the answer.
    virtual HttpResponse handle(HttpRequest& request) = 0;
    // After an answer left (or failed to): `ms` from the request's first
    // byte to the answer.
    virtual void answered(const HttpRequest& request, int status, double ms) = 0;
    // A connection over a cap got its 503.
    virtual void connectionRefused() {}
};

class HttpServer {
public:
    HttpServer(HttpHandler& handler, HttpLimits limits);
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // Binds and listens; port 0 takes a free port. Returns the port.
    Result<int> bind(const std::string& host, int port);
    // Serves until stop() has finished; false when it could not run.
    bool run();
    // Safe from any thread and before run(): stops accepting, lets requests
    // in flight finish within the stop grace, then closes the rest.
    void stop();
    bool running() const;
    // Connections open now (for tests).
    int connections() const;

    struct Impl;   // defined in Http.cpp

private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace kf::server
