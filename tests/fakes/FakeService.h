#pragma once
// An in-process stand-in for the web service: a cpp-httplib server on a
// loopback port with scripted replies per method and path, recording every
// request it receives. Unscripted requests get 404.

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace kf::test {

class FakeService {
public:
    struct Request {
        std::string method;
        std::string path;     // percent-decoded
        std::string target;   // as sent, query included
        std::string body;
        std::multimap<std::string, std::string> headers;
        std::string header(const std::string& name) const;   // first value, or ""
    };
    struct Reply {
        int status = 200;
        std::string body;
        std::string contentType = "text/plain";
        int delayMs = 0;   // wait before answering
    };
    using Handler = std::function<Reply(const Request&)>;

    // Starts listening on 127.0.0.1 at a free port; throws when it cannot.
    FakeService();
    ~FakeService();
    FakeService(const FakeService&) = delete;
    FakeService& operator=(const FakeService&) = delete;

    int port() const;
    std::string baseURL() const;   // "http://127.0.0.1:<port>"

    // Later settings for the same method and decoded path replace earlier ones.
    void reply(const std::string& method, const std::string& path, Reply reply);
    void handle(const std::string& method, const std::string& path, Handler handler);

    std::vector<Request> requests() const;
    std::size_t count(const std::string& method, const std::string& path) const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace kf::test
