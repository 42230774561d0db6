/*
 * Implements a raw-socket HTTP server. An acceptor thread waits on the listening socket and starts
 * one worker per connection. Each worker reads a full request, sends the script's bytes in paced
 * pieces, then ends the connection with FIN or RST, or holds it open. Every blocking wait goes
 * through Impl::wait, which also watches the read end of a stop pipe. The destructor writes one
 * byte to that pipe, which wakes every thread. It then joins the acceptor before the workers and
 * closes the descriptors last. The static helpers only build Scripts.
 */
#include "FaultServer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace kf::test {

namespace {

// Content-Length of a request head, 0 when absent or unreadable.
std::size_t contentLength(const std::string& head) {
    // The name includes the leading CRLF, so it matches only at the start of a header line.
    // strtoull skips spaces after the colon, e.g. "...\r\nContent-Length: 5" gives 5.
    static const std::string name = "\r\ncontent-length:";
    for (std::size_t at = head.find("\r\n"); at != std::string::npos; at = head.find("\r\n", at + 2)) {
        if (head.size() - at >= name.size() &&
            ::strncasecmp(head.c_str() + at, name.c_str(), name.size()) == 0)
            return std::strtoull(head.c_str() + at + name.size(), nullptr, 10);
    }
    return 0;
}

}  // namespace

struct FaultServer::Impl {
    Script script;
    int listener = -1;
    int stopPipe[2] = {-1, -1};
    std::atomic<std::size_t> accepted{0};
    std::thread acceptor;
    std::mutex mutex;
    std::vector<std::thread> workers;
    int port = 0;

    // Waits until `fd` is ready for `events` or the server stops; false on stop.
    bool wait(int fd, short events, int timeoutMs = -1) const {
        // The stop pipe comes first. With fd < 0 only the pipe is polled, which turns wait() into
        // a sleep of timeoutMs that a stop can cut short. A timeout or an error on fd still
        // returns true.
        pollfd fds[2] = {{stopPipe[0], POLLIN, 0}, {fd, events, 0}};
        int n = ::poll(fds, fd < 0 ? 1 : 2, timeoutMs);
        if (n < 0 || fds[0].revents) return false;
        return true;
    }

    bool readRequest(int fd) const {
        std::string in;
        char buf[4096];
        std::size_t headEnd = std::string::npos;
        for (;;) {
            // Example: head ends at 40 and Content-Length is 10, so 54 bytes complete the request.
            // The head passed in excludes the blank line, yet its header lines still begin with
            // CRLF.
            if (headEnd != std::string::npos && in.size() >= headEnd + 4 + contentLength(in.substr(0, headEnd)))
                return true;
            if (!wait(fd, POLLIN)) return false;
            ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            // If the peer closes or fails before a full request arrives, serve() sends nothing but
            // still closes.
            if (n <= 0) return false;
            in.append(buf, static_cast<std::size_t>(n));
            if (headEnd == std::string::npos) headEnd = in.find("\r\n\r\n");
        }
    }

    bool sendAll(int fd, const char* p, std::size_t n) const {
        while (n > 0) {
            if (!wait(fd, POLLOUT)) return false;
            // MSG_NOSIGNAL makes a vanished peer an error return instead of a SIGPIPE.
            ssize_t k = ::send(fd, p, n, MSG_NOSIGNAL);
            if (k < 0) return false;   // the client went away
            p += k;
            n -= static_cast<std::size_t>(k);
        }
        return true;
    }

    void serve(int fd) const {
        if (readRequest(fd)) {
            const std::string& b = script.bytes;
            // A piece of 0 sends everything at once. Example: 10 bytes with piece 4 go out as 4, 4
            // and 2, with a gap before the second and third.
            const std::size_t piece = script.piece ? script.piece : std::max<std::size_t>(b.size(), 1);
            bool sending = true;
            for (std::size_t at = 0; sending && at < b.size(); at += piece) {
                // wait(-1, ...) sleeps gapMs and returns false only when stopped.
                if (at > 0 && script.gapMs > 0 && !wait(-1, 0, script.gapMs)) sending = false;   // stopped
                if (sending) sending = sendAll(fd, b.data() + at, std::min(piece, b.size() - at));
            }
            if (sending && script.end == Script::End::hold) {
                char buf[256];
                // Reads and discards input until the client closes, an error occurs, or the server
                // stops.
                while (wait(fd, POLLIN) && ::recv(fd, buf, sizeof buf, 0) > 0) {
                }
            }
        }
        // Also reached when the request could not be read. SO_LINGER with a zero timeout makes
        // close() send RST; otherwise shutdown() sends FIN first.
        if (script.end == Script::End::reset) {
            linger abort{1, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
        } else {
            ::shutdown(fd, SHUT_WR);
        }
        ::close(fd);
    }

    void acceptLoop() {
        while (wait(listener, POLLIN)) {
            // A failed accept is skipped, and `accepted` counts only successful ones.
            int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            ++accepted;
            std::lock_guard lock(mutex);
            workers.emplace_back([this, fd] { serve(fd); });
        }
    }
};

FaultServer::FaultServer(Script script) : impl_(std::make_unique<Impl>()) {
    impl_->script = std::move(script);
    // The pipe is created first so the socket error path below can close it.
    if (::pipe2(impl_->stopPipe, O_CLOEXEC) != 0) throw std::runtime_error("fault server: pipe failed");
    impl_->listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel choose a port, which getsockname then reads back.
    addr.sin_port = 0;
    socklen_t len = sizeof addr;
    if (impl_->listener < 0 || ::bind(impl_->listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(impl_->listener, 16) != 0 ||
        ::getsockname(impl_->listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        if (impl_->listener >= 0) ::close(impl_->listener);
        ::close(impl_->stopPipe[0]);
        ::close(impl_->stopPipe[1]);
        throw std::runtime_error("fault server: no free loopback port");
    }
    impl_->port = ntohs(addr.sin_port);
    impl_->acceptor = std::thread([impl = impl_.get()] { impl->acceptLoop(); });
}

FaultServer::~FaultServer() {
    (void)!::write(impl_->stopPipe[1], "x", 1);
    impl_->acceptor.join();
    for (std::thread& t : impl_->workers) t.join();   // the acceptor has ended: no more are added
    ::close(impl_->listener);
    ::close(impl_->stopPipe[0]);
    ::close(impl_->stopPipe[1]);
}

std::string FaultServer::url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(impl_->port) + path;
}

int FaultServer::port() const { return impl_->port; }

std::size_t FaultServer::connections() const { return impl_->accepted.load(); }

std::string FaultServer::okHead(std::size_t length) {
    return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
           std::to_string(length) + "\r\nConnection: close\r\n\r\n";
}

FaultServer::Script FaultServer::resetMidBody(const std::string& body) {
    // Example: a 10-byte body gets a head announcing 10, then 5 bytes, then RST.
    return {okHead(body.size()) + body.substr(0, body.size() / 2), 0, 0, Script::End::reset};
}

FaultServer::Script FaultServer::trickle(const std::string& body, std::size_t piece, int gapMs) {
    return {okHead(body.size()) + body, piece, gapMs, Script::End::close};
}

FaultServer::Script FaultServer::cutShort(const std::string& body) {
    // Example: a 10-byte body is announced as 20, 10 bytes are sent, then FIN.
    return {okHead(body.size() * 2) + body, 0, 0, Script::End::close};
}

FaultServer::Script FaultServer::garbage() {
    // A TLS-like first byte, NULs, and a blank line where a head would end.
    static const char bytes[] = "\x16\x03\x01\x00\xff garbage \x00\x01\r\n\r\nnot a reply\r\n";
    // sizeof - 1 drops the terminator, and the length-based constructor keeps the embedded NULs.
    return {std::string(bytes, sizeof bytes - 1), 0, 0, Script::End::close};
}

FaultServer::Script FaultServer::headCut() { return {"HTTP/1.1 200 OK\r\nContent-Le", 0, 0, Script::End::close}; }

FaultServer::Script FaultServer::stall(const std::string& body) {
    // Like resetMidBody, but ends with the connection held open and silent instead of a reset.
    return {okHead(body.size()) + body.substr(0, body.size() / 2), 0, 0, Script::End::hold};
}

}  // namespace kf::test
