#pragma once
// An in-process HTTP server that misbehaves on purpose, for testing what a
// client does when the other side fails. It speaks raw TCP on a loopback
// port: every connection has its request read (head and Content-Length
// body), then receives the scripted bytes, paced and cut as the script says,
// and ends as the script says. A real HTTP library would refuse to send most
// of these replies, which is why none is used here.

#include <cstddef>
#include <memory>
#include <string>

namespace kf::test {

class FaultServer {
public:
    struct Script {
        enum class End {
            close,   // orderly close (FIN) after the bytes
            reset,   // abortive close (RST) after the bytes
            hold,    // keep the connection open and silent until the client goes
        };
        std::string bytes;          // what is sent, head and body together
        std::size_t piece = 0;      // send in pieces of this size (0: all at once)
        int gapMs = 0;              // pause between pieces
        End end = End::close;
    };

    // Starts listening on 127.0.0.1 at a free port; throws when it cannot.
    // Every connection is answered with `script`.
    explicit FaultServer(Script script);
    // Stops at once, also in the middle of a paced or held reply.
    ~FaultServer();
    FaultServer(const FaultServer&) = delete;
    FaultServer& operator=(const FaultServer&) = delete;

    std::string url(const std::string& path = "/") const;   // "http://127.0.0.1:<port><path>"
    int port() const;
    std::size_t connections() const;                         // accepted so far

    // Scripts for the usual ways a server fails. `body` is a well-formed
    // reply body; each script wraps it in a 200 reply with a Content-Length.
    static std::string okHead(std::size_t contentLength);
    // The head and the first half of the body, then a reset.
    static Script resetMidBody(const std::string& body);
    // The whole reply in small pieces, each gap shorter than the client's idle limit.
    static Script trickle(const std::string& body, std::size_t piece, int gapMs);
    // Announces twice the body's length, sends the body, closes.
    static Script cutShort(const std::string& body);
    // Bytes that are no HTTP at all, then a close.
    static Script garbage();
    // A status line and part of a header, then a close.
    static Script headCut();
    // The head and the first half of the body, then silence with the connection open.
    static Script stall(const std::string& body);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace kf::test
