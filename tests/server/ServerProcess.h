#pragma once
// Runs the real keelfold-server executable on a free port of 127.0.0.1 for a
// test or benchmark, and speaks HTTP to it.

#include <sys/types.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace kf::test {

std::string serverExecutable();

class ServerProcess {
public:
    // Starts `keelfold-server --listen 127.0.0.1:0 --data DATADIR ARGS...`
    // and waits (up to 10 s) for its "listening on" line; check ok().
    ServerProcess(const std::string& dataDir, const std::vector<std::string>& args = {"--rate-limit", "0"});
    // Stops it with SIGTERM (SIGKILL after 10 s).
    ~ServerProcess();
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;

    bool ok() const { return port_ > 0; }
    int port() const { return port_; }
    std::string baseURL() const { return "http://127.0.0.1:" + std::to_string(port_); }
    // Everything it wrote to standard error so far.
    std::string log() const;
    // Waits up to timeoutMs for a log line containing `text`.
    bool waitForLog(const std::string& text, int timeoutMs) const;

    // SIGTERM and wait; the exit status (-1 when a signal ended it).
    int stop();
    // SIGKILL and wait: the process gets no chance to tidy up.
    void kill9();

private:
    void reap(int signal, int graceMs);

    pid_t pid_ = -1;
    int port_ = 0;
    int exitStatus_ = -1;
    int errFd_ = -1;
    std::thread reader_;
    mutable std::mutex mutex_;
    mutable std::condition_variable grew_;
    std::string log_;
};

// One HTTP exchange with the server through libcurl, the application's client.
struct Reply {
    int status = 0;   // 0: no answer (transport failure)
    std::string body;
    std::multimap<std::string, std::string> headers;   // names in lower case
    std::string header(const std::string& lowerName) const;
};

Reply request(int port, const std::string& method, const std::string& path, const std::string& body = {},
              const std::map<std::string, std::string>& headers = {},
              const std::string& contentType = "application/json");

// The same over one connection kept open between requests (for load).
class HttpClient {
public:
    explicit HttpClient(int port);
    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;
    Reply send(const std::string& method, const std::string& path, const std::string& body = {},
               const std::map<std::string, std::string>& headers = {},
               const std::string& contentType = "application/json");

private:
    void* curl_;
    int port_;
};

// Sends raw bytes on a fresh connection and collects what comes back until
// the server closes it, timeoutMs passes with nothing new, or (with
// `oneResponse`) one whole response with a Content-Length has arrived.
struct RawReply {
    std::string bytes;
    bool closedByServer = false;
};
RawReply rawExchange(int port, const std::string& bytes, int timeoutMs = 5000, bool oneResponse = true,
                     const std::string& fromAddress = "127.0.0.1");

// A socket connected to 127.0.0.1:port from `from` (any 127.x.y.z); -1 on failure.
int connectFrom(int port, const std::string& from);

// A connection the test drives byte by byte, as a slow or silent client.
class RawConnection {
public:
    // Connects from `fromAddress` (any 127.x.y.z works on loopback).
    explicit RawConnection(int port, const std::string& fromAddress = "127.0.0.1");
    ~RawConnection();
    RawConnection(const RawConnection&) = delete;
    RawConnection& operator=(const RawConnection&) = delete;

    bool connected() const { return fd_ >= 0; }
    // False once the server has closed or reset the connection.
    bool send(const std::string& bytes);
    // Ends what this side sends (the server reads end of file); the answer
    // may still be received.
    void finishSending();
    // Whatever arrives within timeoutMs (less when the server closes).
    std::string receive(int timeoutMs);
    // True when the server closed the connection within timeoutMs.
    bool closedWithin(int timeoutMs);
    const std::string& received() const { return received_; }

private:
    int fd_ = -1;
    bool closed_ = false;
    std::string received_;
};

}  // namespace kf::test
