/*
 * Runs a cpp-httplib server on a background thread and sends every GET, POST, PUT and DELETE to
 * Impl::serve. serve() logs the request, then looks up a handler by exact method and decoded path.
 * The handler table and the log are shared between the test thread and the server's threads, so
 * every access holds Impl::mutex. The constructor binds before it starts the thread, so port() and
 * baseURL() are valid as soon as construction ends. The destructor stops the server and joins the
 * thread.
 */
#include "FakeService.h"

#include <httplib.h>
#include <strings.h>

#include <chrono>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace kf::test {

struct FakeService::Impl {
    httplib::Server server;
    std::thread thread;
    int port = 0;
    mutable std::mutex mutex;
    std::map<std::pair<std::string, std::string>, Handler> handlers;
    std::vector<Request> log;

    void serve(const httplib::Request& in, httplib::Response& out) {
        Request r;
        r.method = in.method;
        r.path = in.path;
        r.target = in.target;
        r.body = in.body;
        for (const auto& [k, v] : in.headers) r.headers.emplace(k, v);
        Handler handler;
        {
            // The handler is copied out under the lock and called after it is released. A slow or
            // delayed reply therefore never blocks reply(), requests() or other connections, and a
            // concurrent replacement does not affect this call.
            std::lock_guard lock(mutex);
            log.push_back(r);
            auto it = handlers.find({r.method, r.path});
            if (it != handlers.end()) handler = it->second;
        }
        // Used when no handler matches the method and path.
        Reply reply{404, "not found", "text/plain", 0};
        if (handler) reply = handler(r);
        if (reply.delayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(reply.delayMs));
        out.status = reply.status;
        out.set_content(reply.body, reply.contentType);
    }
};

std::string FakeService::Request::header(const std::string& name) const {
    for (const auto& [k, v] : headers)
        if (::strcasecmp(k.c_str(), name.c_str()) == 0) return v;
    return {};
}

FakeService::FakeService() : impl_(std::make_unique<Impl>()) {
    // The raw Impl pointer stays valid because the destructor joins the server thread before impl_
    // is freed.
    auto handler = [impl = impl_.get()](const httplib::Request& in, httplib::Response& out) {
        impl->serve(in, out);
    };
    impl_->server.Get(".*", handler);
    impl_->server.Post(".*", handler);
    impl_->server.Put(".*", handler);
    impl_->server.Delete(".*", handler);
    // A non-positive port means no loopback port could be bound.
    impl_->port = impl_->server.bind_to_any_port("127.0.0.1");
    if (impl_->port <= 0) throw std::runtime_error("fake service: no free loopback port");
    impl_->thread = std::thread([impl = impl_.get()] { impl->server.listen_after_bind(); });
    // Waits up to about 1 s (500 × 2 ms) for the server to start listening, and does not throw if
    // it never does.
    for (int i = 0; i < 500 && !impl_->server.is_running(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

FakeService::~FakeService() {
    impl_->server.stop();
    if (impl_->thread.joinable()) impl_->thread.join();
}

int FakeService::port() const { return impl_->port; }

std::string FakeService::baseURL() const {
    return "http://127.0.0.1:" + std::to_string(impl_->port);
}

void FakeService::reply(const std::string& method, const std::string& path, Reply reply) {
    // The lambda holds its own copy of `reply`, so every matching request gets the same Reply.
    handle(method, path, [reply](const Request&) { return reply; });
}

void FakeService::handle(const std::string& method, const std::string& path, Handler handler) {
    std::lock_guard lock(impl_->mutex);
    impl_->handlers[{method, path}] = std::move(handler);
}

std::vector<FakeService::Request> FakeService::requests() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->log;
}

// Counts only exact matches of method and decoded path, including requests that got a 404.
std::size_t FakeService::count(const std::string& method, const std::string& path) const {
    std::lock_guard lock(impl_->mutex);
    std::size_t n = 0;
    for (const auto& r : impl_->log)
        if (r.method == method && r.path == path) ++n;
    return n;
}

}  // namespace kf::test
