/*
 * Serves HTTP/1.1 over Boost.Asio. HttpServer::Impl owns the event loop, the acceptor on a control
 * strand, two worker pools and the connection and body-memory caps; each admitted connection
 * becomes a Session on its own strand. A Session waits until bytes are readable, reads and checks
 * the head, asks the handler's admit (and, off the loop, check) whether to take the body, reads it
 * into memory or a temporary file under a rate deadline, runs handle inline or on a pool, writes
 * the answer, then loops or closes. stop closes the acceptor and gives busy connections stopGrace
 * to finish; run returns once no work is left.
 */
#include "server/Http.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <strings.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <limits>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "support/Files.h"

namespace kf::server {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using boost::system::error_code;

// Header names are compared without case and the first match wins; a missing header and an empty
// one both give "".
std::string HttpRequest::header(std::string_view name) const {
    for (const auto& [k, v] : headers)
        if (k.size() == name.size() && ::strncasecmp(k.data(), name.data(), k.size()) == 0) return v;
    return {};
}

// Lets callers tell a header's absence or repetition apart, which header alone cannot.
std::size_t HttpRequest::count(std::string_view name) const {
    std::size_t n = 0;
    for (const auto& [k, v] : headers)
        if (k.size() == name.size() && ::strncasecmp(k.data(), name.data(), k.size()) == 0) ++n;
    return n;
}

// A textual test on addresses in the form addressText gives, where v4-mapped IPv6 addresses have
// already become plain IPv4.
bool isLoopback(const std::string& address) { return address.rfind("127.", 0) == 0 || address == "::1"; }

// Refusals in order: over maxBytes is 431, the parser's header limit is 431, and any parse error,
// an unfinished head or bytes left over after it are 400.
std::variant<HttpRequest, HeadRefusal> parseHead(std::string_view head, std::size_t maxBytes, std::size_t maxHeaders) {
    if (head.size() > maxBytes) return HeadRefusal{431, "the request's head is too large"};
    http::request_parser<http::buffer_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(maxBytes));
    // Non-eager, put stops at the end of the header, so `used` counts only head bytes and anything
    // after them makes the request a 400.
    parser.eager(false);
    // The body's length is judged by the caller, route by route.
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    error_code ec;
    std::size_t used = parser.put(asio::buffer(head.data(), head.size()), ec);
    if (ec == http::error::header_limit) return HeadRefusal{431, "the request's head is too large"};
    if (ec || !parser.is_header_done() || used != head.size()) return HeadRefusal{400, "bad request"};
    const auto& msg = parser.get();
    HttpRequest req;
    req.method = std::string(msg.method_string());
    req.target = std::string(msg.target());
    // The query is cut off: "/a?b=1" gives path "/a".
    req.path = req.target.substr(0, req.target.find('?'));
    for (const auto& field : msg) {
        // Checked before each field is added, so exactly maxHeaders fields pass and one more is
        // refused.
        if (req.headers.size() >= maxHeaders) return HeadRefusal{431, "the request has too many header fields"};
        req.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    // Beast derives this from the HTTP version and the Connection header.
    req.keepAlive = msg.keep_alive();
    return req;
}

namespace {

constexpr std::size_t kReadChunk = 16 * 1024;

// The answer to a connection over a cap: complete, small, sent at once.
const std::string k503 = [] {
    const std::string body = "{\"error\":\"the service is busy; try again shortly\"}";
    return "HTTP/1.1 503 Service Unavailable\r\nContent-Type: application/json\r\nRetry-After: 1\r\n"
           "Connection: close\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
}();

std::string addressText(const tcp::endpoint& ep) {
    auto a = ep.address();
    if (a.is_v6() && a.to_v6().is_v4_mapped()) a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
    return a.to_string();
}

class Session;

}  // namespace

// Shared through shared_ptr: sessions and queued handlers each hold one, so it lives until the
// last of them lets go.
struct HttpServer::Impl : std::enable_shared_from_this<HttpServer::Impl> {
    HttpHandler& handler;
    HttpLimits limits;
    asio::io_context ioc;
    // The acceptor and the stop timer are touched by accepts, the stop and the
    // last session's release, which run on different I/O threads: one strand
    // serialises them.
    asio::strand<asio::io_context::executor_type> control{ioc.get_executor()};
    tcp::acceptor acceptor{control};
    asio::steady_timer stopTimer{control};
    std::unique_ptr<asio::thread_pool> pool;    // work that may wait on the store
    std::unique_ptr<asio::thread_pool> light;   // work that never does, so a slow store cannot hold it up
    // Set once, by stop(); every later stop call returns at once.
    std::atomic<bool> stopping{false};
    std::atomic<bool> serving{false};
    std::atomic<int> storeLoad{0};              // requests with the store's workers, queued or at work

    // Guards total, perAddress and sessions, and not the body shares, which have their own mutex.
    mutable std::mutex mutex;
    int total = 0;
    // An address's entry is erased when its count falls to zero, so the map only holds addresses
    // with open connections.
    std::unordered_map<std::string, int> perAddress;
    // Weak pointers, so the list never keeps a session alive; keyed by raw pointer because the
    // destructor, which erases the entry, cannot call shared_from_this.
    std::unordered_map<Session*, std::weak_ptr<Session>> sessions;

    // Body memory and receiving connections, in all and per client.
    struct Share {
        std::size_t memory = 0;
        int receiving = 0;
    };
    std::mutex sharesMutex;
    std::size_t memoryInUse = 0;
    std::unordered_map<std::string, Share> shares;

    Impl(HttpHandler& h, HttpLimits l) : handler(h), limits(l) {}

    void accept();
    void onAccept(error_code ec, tcp::socket socket);
    void beginStop();
    void closeAll();
    // A session is over: its place under the caps is free again.
    void release(Session* s, const std::string& peer);

    // A client may hold more than its share of body memory only while at
    // least half of the budget is free: one client alone can never take
    // more than half, and many together never the whole.
    bool takeMemory(const std::string& client, std::size_t n) {
        std::lock_guard lock(sharesMutex);
        // Worked case with a budget of 100 and 10 per client: a client holding 8 asking for 5
        // passes only while the total after it stays at or under 50; the whole budget is checked
        // first.
        if (memoryInUse + n > limits.memoryBudget) return false;
        Share& mine = shares[client];
        if (mine.memory + n > limits.memoryPerClient && memoryInUse + n > limits.memoryBudget / 2) {
            // shares[client] may have just made an empty entry, which is erased again here.
            forgetIfIdle(client, mine);
            return false;
        }
        mine.memory += n;
        memoryInUse += n;
        return true;
    }
    void giveMemory(const std::string& client, std::size_t n) {
        std::lock_guard lock(sharesMutex);
        // The total always goes down, even when the client's entry is gone.
        memoryInUse -= n;
        auto it = shares.find(client);
        if (it == shares.end()) return;
        it->second.memory -= n;
        forgetIfIdle(client, it->second);
    }
    bool startReceiving(const std::string& client) {
        std::lock_guard lock(sharesMutex);
        Share& mine = shares[client];
        // Caps how many bodies one client may be sending at once.
        if (mine.receiving >= limits.receivingPerClient) {
            forgetIfIdle(client, mine);
            return false;
        }
        ++mine.receiving;
        return true;
    }
    void stopReceiving(const std::string& client) {
        std::lock_guard lock(sharesMutex);
        auto it = shares.find(client);
        if (it == shares.end()) return;
        --it->second.receiving;
        forgetIfIdle(client, it->second);
    }
    void forgetIfIdle(const std::string& client, const Share& share) {
        // An entry is dropped only when it holds no memory and no receiving connection.
        if (share.memory == 0 && share.receiving <= 0) shares.erase(client);
    }
};

namespace {

// One per connection. Every handler runs on the socket's strand, made per connection in accept, so
// the members need no lock. Each pending operation holds shared_from_this, so the session lives
// until its last handler returns.
class Session : public std::enable_shared_from_this<Session> {
public:
    Session(std::shared_ptr<HttpServer::Impl> server, tcp::socket socket, std::string peer)
        : server_(std::move(server)),
          socket_(std::move(socket)),
          timer_(socket_.get_executor()),
          peer_(std::move(peer)),
          accepted_(Clock::now()) {}

    // Runs when no handler holds the session: deletes any temporary upload, returns body memory
    // and frees its place under the connection caps.
    ~Session() {
        closeFile();
        endBody();
        server_->release(this, peer_);
    }

    // Posted onto the connection's own strand, since the caller runs on the control strand.
    void start() { asio::dispatch(socket_.get_executor(), [self = shared_from_this()] { self->nextRequest(); }); }

    // At a stop: a connection waiting for a request closes now; one in the
    // middle of a request finishes it and then closes.
    void stopSoon() {
        asio::dispatch(socket_.get_executor(), [self = shared_from_this()] {
            // Only a connection between requests closes here; one reading or answering closes
            // after respond because stopping forbids keep-alive.
            if (self->waiting_) self->close();
        });
    }
    void closeNow() {
        asio::dispatch(socket_.get_executor(), [self = shared_from_this()] { self->close(); });
    }

private:
    const HttpLimits& limits() const { return server_->limits; }

    void close() {
        error_code ignored;
        // Shutting and closing the socket make pending operations finish with an error, so their
        // handlers return and the session can be freed.
        timer_.cancel();
        socket_.shutdown(tcp::socket::shutdown_both, ignored);
        socket_.close(ignored);
    }

    // When `deadline` passes before the next disarm, the connection closes,
    // or with `onBody`, the body too slow is answered 408.
    void arm(Clock::time_point deadline, bool onBody = false) {
        // A handler from an earlier arm, already queued when cancel came, sees a stale generation
        // and does nothing.
        ++generation_;
        timer_.expires_at(deadline);
        timer_.async_wait([self = shared_from_this(), g = generation_, onBody](error_code ec) {
            if (ec || g != self->generation_) return;
            if (!onBody) return self->close();
            // The read still pending sees `answering_` and stops.
            self->answering_ = true;
            self->refuse(408, "the request's body arrived too slowly");
        });
    }
    void disarm() {
        ++generation_;
        timer_.cancel();
    }

    // Per-request state is reset before each request; buffer_ is kept, since it may already hold
    // the next one.
    void nextRequest() {
        request_ = HttpRequest{};
        length_ = received_ = 0;
        scanned_ = 0;
        lineChecked_ = answering_ = false;
        if (server_->stopping) return close();
        // The first request's head deadline counts from the accept, so a client that connects and
        // sends nothing is timed as well.
        headDeadline_ = (first_ ? accepted_ : Clock::now()) + limits().headTimeout;
        // Pipelined bytes already buffered go straight to head parsing, without waiting for the
        // socket.
        if (!buffer_.empty()) {
            requestStart_ = Clock::now();
            return readHead();
        }
        // Waiting for a request costs nothing but the socket.
        waiting_ = true;
        // The first request waits against the head deadline, later ones against the idle timeout.
        arm(first_ ? headDeadline_ : Clock::now() + limits().idleTimeout);
        // Waiting for readability holds no read buffer while the connection is idle.
        socket_.async_wait(tcp::socket::wait_read, [self = shared_from_this()](error_code ec) {
            if (ec) {
                self->waiting_ = false;
                return self->close();
            }
            self->readFirstBytes();
        });
    }

    // The first bytes of a request, with the time the kernel received them:
    // a request is timed from its first byte, however long the event loop
    // took to get to it.
    void readFirstBytes() {
        // Room for exactly one control message carrying a timespec, the SO_TIMESTAMPNS stamp.
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
        iovec iov{chunk_.data(), chunk_.size()};
        msghdr msg{};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        // Non-blocking, because a readiness wake-up may find nothing to read; that case waits
        // again below.
        ssize_t n = ::recvmsg(socket_.native_handle(), &msg, MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
            socket_.async_wait(tcp::socket::wait_read, [self = shared_from_this()](error_code ec) {
                if (ec) {
                    self->waiting_ = false;
                    return self->close();
                }
                self->readFirstBytes();
            });
            return;
        }
        waiting_ = false;
        // Zero bytes is the client closing the connection; either way there is no request to
        // answer.
        if (n <= 0) return close();
        requestStart_ = Clock::now();
        for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
            if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_TIMESTAMPNS) continue;
            timespec arrived{};
            std::memcpy(&arrived, CMSG_DATA(c), sizeof arrived);
            timespec now{};
            ::clock_gettime(CLOCK_REALTIME, &now);
            // Both stamps are wall-clock time; their difference is applied to the steady clock. If
            // the bytes arrived 0.3 s ago, requestStart_ moves 300 ms earlier. Ages not positive
            // or of an hour or more are ignored.
            const auto age = std::chrono::seconds(now.tv_sec - arrived.tv_sec) +
                             std::chrono::nanoseconds(now.tv_nsec - arrived.tv_nsec);
            if (age > Clock::duration::zero() && age < std::chrono::hours(1)) requestStart_ -= age;
        }
        // A later request's head is timed from its first byte, not from the start of the idle
        // wait.
        if (!first_) headDeadline_ = Clock::now() + limits().headTimeout;
        buffer_.append(chunk_.data(), static_cast<std::size_t>(n));
        readHead();
    }

    // What can be refused before the head is whole is refused at once, not
    // at the head's deadline: a bare LF, or a request line the parser
    // refuses.
    std::optional<HeadRefusal> malformedSoFar(std::size_t headEnd) {
        // Only the head is scanned: a body may hold bare LFs.
        const std::size_t limit = std::min(headEnd, buffer_.size());
        for (std::size_t i = scanned_; i < limit; ++i)
            if (buffer_[i] == '\n' && (i == 0 || buffer_[i - 1] != '\r'))
                return HeadRefusal{400, "the request's lines must end in CRLF"};
        // Keeps each byte scanned once across the reads of a slow head.
        scanned_ = std::max(scanned_, limit);
        if (!lineChecked_) {
            auto eol = buffer_.find("\r\n");
            if (eol != std::string::npos && eol < limit) {
                lineChecked_ = true;
                if (eol > 0) {
                    // The request line alone, closed with an empty line, is parsed early: "GET /
                    // HTTP/1.1\r\n" becomes "GET / HTTP/1.1\r\n\r\n". Only a 400 counts here; size
                    // limits wait for the whole head.
                    auto parsed = parseHead(buffer_.substr(0, eol + 2) + "\r\n", limits().maxHeadBytes, limits().maxHeaders);
                    if (auto* r = std::get_if<HeadRefusal>(&parsed); r && r->status == 400) return *r;
                }
            }
        }
        return std::nullopt;
    }

    void readHead() {
        auto end = buffer_.find("\r\n\r\n");
        if (auto bad = malformedSoFar(end == std::string::npos ? buffer_.size() : end + 4))
            return refuse(bad->status, bad->text);
        if (end == std::string::npos) {
            // Reached only while no end of head is found, so a head still unfinished past
            // maxHeadBytes is refused with 431.
            if (buffer_.size() > limits().maxHeadBytes) return refuse(431, "the request's head is too large");
            // The same deadline is armed again on each read, so bytes trickling in never extend
            // it.
            arm(headDeadline_);
            socket_.async_read_some(asio::buffer(chunk_), [self = shared_from_this()](error_code ec, std::size_t n) {
                if (ec || n == 0) return self->close();
                self->buffer_.append(self->chunk_.data(), n);
                self->readHead();
            });
            return;
        }
        disarm();
        auto parsed = parseHead(std::string_view(buffer_).substr(0, end + 4), limits().maxHeadBytes,
                                limits().maxHeaders);
        // What is left after the head may be this request's body or the next request.
        buffer_.erase(0, end + 4);
        if (auto* refused = std::get_if<HeadRefusal>(&parsed)) return refuse(refused->status, refused->text);
        request_ = std::move(std::get<HttpRequest>(parsed));
        request_.peer = peer_;

        BodyPlan plan = server_->handler.admit(request_);
        // A body that is not read cannot be told apart from the next request.
        declaresBody_ = request_.count("Transfer-Encoding") > 0 ||
                        (request_.count("Content-Length") > 0 && request_.header("Content-Length") != "0");
        if (plan.refusal) {
            if (declaresBody_) plan.refusal->close = true;
            return respond(std::move(*plan.refusal));
        }
        length_ = plan.length;
        received_ = 0;
        quick_ = plan.quick;
        // A quick request never goes to the store's workers, even when the plan says it needs
        // them.
        needsStore_ = plan.needsStore && !plan.quick;
        client_ = plan.client.empty() ? peer_ : std::move(plan.client);
        fileDir_ = std::move(plan.fileDir);
        // Past the bound on waiting requests, a request that needs the store
        // is turned away before it costs anything more.
        if ((needsStore_ || plan.check) &&
            server_->storeLoad.load() >= std::max(1, limits().workers) + limits().maxWaiting)
            return busy();
        if (length_ > 0) {
            // A receiving slot is taken only for a non-empty body and given back by endReceiving.
            if (!server_->startReceiving(client_)) return busy();
            receiving_ = true;
        }
        if (plan.check) return checkFirst();
        startBody();
    }

    void busy() {
        HttpResponse r{503, {{"Content-Type", "application/json"}, {"Retry-After", "1"}},
                       "{\"error\":\"the service is busy; try again shortly\"}", declaresBody_};
        respond(std::move(r));
    }

    // The part of admission that may wait on the store runs on a worker;
    // the body is read only once it passes.
    void checkFirst() {
        // check gives an answer to refuse with, or nothing to go on and read the body.
        onStore([](Session& s) { return s.server_->handler.check(s.request_); },
                [](Session& s, std::optional<HttpResponse> refused) {
                    if (!refused) return s.startBody();
                    if (s.declaresBody_) refused->close = true;
                    s.respond(std::move(*refused));
                });
    }

    // Runs `work` with the store's workers and hands its result to `then`
    // back on this connection's strand.
    template <class Work, class Then>
    void onStore(Work work, Then then) {
        auto& impl = *server_;
        // Counted before posting and uncounted right after the work, so the count covers both the
        // queue and the work.
        ++impl.storeLoad;
        // The event loop keeps running until the answer is back.
        auto guard = asio::make_work_guard(impl.ioc);
        asio::post(*impl.pool, [self = shared_from_this(), guard = std::move(guard), work, then,
                                queued = Clock::now()]() mutable {
            auto result = work(*self);
            const double ms = std::chrono::duration<double, std::milli>(Clock::now() - queued).count();
            --self->server_->storeLoad;
            asio::post(self->socket_.get_executor(),
                       [self, ms, then, result = std::move(result), guard = std::move(guard)]() mutable {
                           // Time is summed over the check and the handling; a negative starting
                           // value counts as zero.
                           self->request_.storeMs = std::max(0.0, self->request_.storeMs) + ms;
                           then(*self, std::move(result));
                       });
        });
    }

    void startBody() {
        // When the file cannot be made, openFile records the error and the body's bytes are read
        // and dropped, so the handler can answer with the reason.
        if (length_ > 0 && !fileDir_.empty()) openFile(fileDir_);
        bodyStart_ = Clock::now();
        // Body bytes that came in with the head are taken first.
        if (!take(std::min(buffer_.size(), length_))) return busy();
        const std::string expect = request_.header("Expect");
        // 100 Continue is sent only to a client that asked for it (without case) while body bytes
        // are still to come.
        if (length_ > received_ && ::strcasecmp(expect.c_str(), "100-continue") == 0) {
            static const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
            arm(Clock::now() + limits().writeTimeout);
            asio::async_write(socket_, asio::buffer(kContinue), [self = shared_from_this()](error_code ec, std::size_t) {
                if (ec) return self->close();
                self->readBody();
            });
            return;
        }
        readBody();
    }

    // Moves `n` bytes from the front of the buffer into the body; false when
    // memory for them is refused. Memory is counted as it arrives, never as
    // a head declares it.
    bool take(std::size_t n) {
        if (n == 0) return true;
        if (toFile_) {
            // Bytes going to a file are not counted against the memory budget.
            writeFile(buffer_.data(), n);
        } else {
            if (!server_->takeMemory(client_, n)) return false;
            reserved_ += n;
            request_.body.append(buffer_, 0, n);
        }
        buffer_.erase(0, n);
        received_ += n;
        return true;
    }

    void readBody() {
        if (received_ >= length_) {
            endReceiving();
            return work();
        }
        // A body may start slowly, then must keep up the minimum rate.
        const auto due = bodyStart_ + limits().bodyGrace +
                         std::chrono::microseconds((received_ + 1) * 1'000'000 / std::max<std::size_t>(1, limits().minBodyRate));
        arm(due, true);
        socket_.async_read_some(asio::buffer(chunk_), [self = shared_from_this()](error_code ec, std::size_t n) {
            // The timer has already answered 408; this read must not answer again.
            if (self->answering_) return;
            if (ec == asio::error::eof || (!ec && n == 0)) {
                // The client is done sending, short of the length it declared.
                self->disarm();
                return self->refuse(400, "the body is shorter than its Content-Length");
            }
            if (ec) return self->close();
            self->buffer_.append(self->chunk_.data(), n);
            // Only the bytes still owed are taken; anything past them stays in buffer_ as the next
            // request.
            if (!self->take(std::min(self->buffer_.size(), self->length_ - self->received_))) {
                self->disarm();
                return self->busy();
            }
            self->readBody();
        });
    }

    void endReceiving() {
        // Safe to call more than once: only the first call gives the slot back.
        if (!receiving_) return;
        receiving_ = false;
        server_->stopReceiving(client_);
    }

    // Gives back what the body held: its memory and its place among the
    // client's receiving connections.
    void endBody() {
        endReceiving();
        if (reserved_) {
            server_->giveMemory(client_, reserved_);
            reserved_ = 0;
            // Swapping with an empty string frees the body's capacity, not just its length.
            std::string().swap(request_.body);
        }
    }

    void openFile(const std::string& dir) {
        toFile_ = true;
        request_.bodyFile = Files::join(dir, "upload-XXXXXX");
        // mkostemp replaces the XXXXXX in place, which is why the path's own buffer is passed.
        request_.bodyFd = ::mkostemp(request_.bodyFile.data(), O_CLOEXEC);
        if (request_.bodyFd < 0) {
            request_.bodyFileError = errno;
            request_.bodyFile.clear();
            return;
        }
        ::fchmod(request_.bodyFd, 0600);
    }

    // A failed write keeps reading (and dropping) the body, so the client
    // still gets the answer that says why.
    void writeFile(const char* data, std::size_t n) {
        while (n > 0 && request_.bodyFileError == 0 && request_.bodyFd >= 0) {
            ssize_t w = ::write(request_.bodyFd, data, n);
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) {
                // A write of zero bytes is recorded as ENOSPC, so the handler sees an error either
                // way.
                request_.bodyFileError = w < 0 ? errno : ENOSPC;
                break;
            }
            data += w;
            n -= static_cast<std::size_t>(w);
        }
    }

    // Deletes the upload: respond calls this after handling, and the destructor does too.
    void closeFile() {
        toFile_ = false;
        if (request_.bodyFd >= 0) ::close(request_.bodyFd);
        request_.bodyFd = -1;
        if (!request_.bodyFile.empty()) ::unlink(request_.bodyFile.c_str());
        request_.bodyFile.clear();
    }

    // Exceptions from the handler become a 500 that closes the connection.
    static HttpResponse answer(HttpHandler& handler, HttpRequest& request) {
        try {
            return handler.handle(request);
        } catch (const std::exception&) {
            return HttpResponse{500, {{"Content-Type", "application/json"}}, "{\"error\":\"internal error\"}", true};
        }
    }

    void work() {
        disarm();
        auto& impl = *server_;
        // A stored page needs no trip through the workers and back.
        if (quick_ && length_ == 0) return respond(answer(impl.handler, request_));
        if (needsStore_)
            return onStore([](Session& s) { return answer(s.server_->handler, s.request_); },
                           [](Session& s, HttpResponse r) { s.respond(std::move(r)); });
        // Other requests run on the light pool; the guard keeps the event loop running until the
        // answer is posted back.
        auto guard = asio::make_work_guard(impl.ioc);
        asio::post(*impl.light, [self = shared_from_this(), guard = std::move(guard)]() mutable {
            HttpResponse response = answer(self->server_->handler, self->request_);
            asio::post(self->socket_.get_executor(),
                       [self, response = std::move(response), guard = std::move(guard)]() mutable {
                           self->respond(std::move(response));
                       });
        });
    }

    void refuse(int status, const std::string& text) {
        // Every refusal closes the connection, since what follows in the stream may be unread
        // body.
        HttpResponse r{status, {{"Content-Type", "application/json"}}, "{\"error\":\"" + text + "\"}", true};
        respond(std::move(r));
    }

    void respond(HttpResponse response) {
        closeFile();
        endBody();
        // No method means no head was parsed, so the connection closes.
        const bool keep = request_.keepAlive && !response.close && !server_->stopping && !request_.method.empty();
        // 11 is HTTP/1.1 in Beast's version numbering.
        auto res = std::make_shared<http::response<http::string_body>>(static_cast<http::status>(response.status), 11);
        for (auto& [k, v] : response.headers) res->insert(k, v);
        res->keep_alive(keep);
        const std::size_t size = response.body.size();
        // HEAD answers give the body's length but send no body.
        if (request_.method == "HEAD") {
            res->content_length(size);
        } else {
            res->body() = std::move(response.body);
            res->prepare_payload();
        }
        status_ = response.status;
        arm(Clock::now() + limits().writeTimeout);
        http::async_write(socket_, *res, [self = shared_from_this(), res, keep](error_code ec, std::size_t) {
            self->disarm();
            double ms = std::chrono::duration<double, std::milli>(Clock::now() - self->requestStart_).count();
            // Reported after the write finishes, with the time since the request's first byte.
            self->server_->handler.answered(self->request_, self->status_, ms);
            if (ec || !keep) return self->close();
            // Later requests on this connection get their head deadline counted from now.
            self->first_ = false;
            self->nextRequest();
        });
    }

    std::shared_ptr<HttpServer::Impl> server_;
    tcp::socket socket_;
    asio::steady_timer timer_;
    std::string peer_;
    std::string client_;
    std::string fileDir_;
    Clock::time_point accepted_, requestStart_, headDeadline_, bodyStart_;
    std::array<char, kReadChunk> chunk_;
    std::string buffer_;
    HttpRequest request_;
    // The declared body length, the bytes taken so far, the body memory held under the budget, and
    // how far the head has been checked for bare LFs.
    std::size_t length_ = 0, received_ = 0, reserved_ = 0, scanned_ = 0;
    int status_ = 0;
    bool first_ = true;
    bool waiting_ = false;
    bool toFile_ = false;
    bool quick_ = false;
    // True until a plan says otherwise, so no request skips the store's load bound by default.
    bool needsStore_ = true;
    bool declaresBody_ = false;
    bool receiving_ = false;
    bool lineChecked_ = false;
    bool answering_ = false;
    unsigned generation_ = 0;
};

}  // namespace

void HttpServer::Impl::accept() {
    // Each accepted socket gets its own strand, so its session's handlers never run at once.
    acceptor.async_accept(asio::make_strand(ioc), [self = shared_from_this()](error_code ec, tcp::socket socket) {
        self->onAccept(ec, std::move(socket));
    });
}

void HttpServer::Impl::onAccept(error_code ec, tcp::socket socket) {
    // An aborted accept or a closed acceptor means stopping, so no new accept is started.
    if (ec == asio::error::operation_aborted || !acceptor.is_open()) return;
    if (!ec) {
        error_code ignored;
        auto ep = socket.remote_endpoint(ignored);
        // When the peer's address cannot be read, all such connections share the one entry "?".
        std::string peer = ignored ? std::string("?") : addressText(ep);
        // Loopback clients are held only to the total cap, unless capLoopback is set.
        const bool capped = limits.capLoopback || !isLoopback(peer);
        bool admitted = false;
        {
            std::lock_guard lock(mutex);
            int& mine = perAddress[peer];
            if (total < limits.maxConnections && (!capped || mine < limits.maxConnectionsPerAddress)) {
                ++total;
                ++mine;
                admitted = true;
            } else if (mine == 0) {
                // operator[] above may have made an entry that holds no connection; it is erased
                // again.
                perAddress.erase(peer);
            }
        }
        if (admitted) {
            socket.set_option(tcp::no_delay(true), ignored);
            // The kernel's receive time of a request's first bytes, for the log.
            int on = 1;
            ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
            auto session = std::make_shared<Session>(shared_from_this(), std::move(socket), peer);
            {
                std::lock_guard lock(mutex);
                sessions[session.get()] = session;
            }
            session->start();
        } else {
            // A refused connection gets one non-blocking write of the 503; what the socket cannot
            // take at once is dropped and the socket closes.
            handler.connectionRefused();
            socket.non_blocking(true, ignored);
            socket.write_some(asio::buffer(k503), ignored);
            socket.shutdown(tcp::socket::shutdown_send, ignored);
            socket.close(ignored);
        }
    } else if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space) {
        // Out of file descriptors: pause briefly instead of spinning.
        auto wait = std::make_shared<asio::steady_timer>(control, std::chrono::milliseconds(50));
        wait->async_wait([self = shared_from_this(), wait](error_code) { self->accept(); });
        return;
    }
    // Other accept errors are skipped and accepting goes on.
    accept();
}

void HttpServer::Impl::release(Session* s, const std::string& peer) {
    bool last = false;
    {
        std::lock_guard lock(mutex);
        sessions.erase(s);
        --total;
        auto it = perAddress.find(peer);
        // The address's entry is erased when its count reaches zero.
        if (it != perAddress.end() && --it->second <= 0) perAddress.erase(it);
        last = sessions.empty();
    }
    // Cancelling makes the stop timer's wait end at once, so closeAll runs with nothing to close
    // and the timer no longer keeps the loop alive for stopGrace.
    if (last && stopping) asio::post(control, [self = shared_from_this()] { self->stopTimer.cancel(); });
}

void HttpServer::Impl::beginStop() {
    error_code ignored;
    // Closing the acceptor aborts the pending accept, and onAccept then starts no new one.
    acceptor.close(ignored);
    std::vector<std::shared_ptr<Session>> open;
    {
        std::lock_guard lock(mutex);
        for (auto& [p, weak] : sessions)
            if (auto s = weak.lock()) open.push_back(std::move(s));
    }
    for (auto& s : open) s->stopSoon();
    // With no sessions there is no timer, and the loop ends once its queued work is done.
    if (open.empty()) return;
    stopTimer.expires_after(limits.stopGrace);
    // After stopGrace, connections still open are closed whatever they are doing.
    stopTimer.async_wait([self = shared_from_this()](error_code) { self->closeAll(); });
}

void HttpServer::Impl::closeAll() {
    std::vector<std::shared_ptr<Session>> open;
    {
        std::lock_guard lock(mutex);
        for (auto& [p, weak] : sessions)
            if (auto s = weak.lock()) open.push_back(std::move(s));
    }
    for (auto& s : open) s->closeNow();
}

HttpServer::HttpServer(HttpHandler& handler, HttpLimits limits)
    : impl_(std::make_shared<Impl>(handler, limits)) {}

HttpServer::~HttpServer() {
    // Runs the loop to drain what is still queued, including the stop itself, so no handler is
    // left holding the server.
    stop();
    // Runs what is still queued (the stop itself when run() never ran), so
    // no handler is left holding the server.
    if (!impl_->serving) {
        impl_->ioc.restart();
        impl_->ioc.run();
    }
}

Result<int> HttpServer::bind(const std::string& host, int port) {
    auto failed = [&](const std::string& why) {
        // Every failure is reported with EADDRINUSE as its code; only the text tells the causes
        // apart.
        return Error{Error::Kind::system, EADDRINUSE,
                     "Couldn't listen on " + host + ":" + std::to_string(port) + " (" + why + ")"};
    };
    error_code ec;
    tcp::resolver resolver(impl_->ioc);
    // Passive, numeric-service lookup; only the first address found is used.
    auto found = resolver.resolve(host, std::to_string(port), tcp::resolver::passive | tcp::resolver::numeric_service, ec);
    if (ec || found.empty()) return failed("the address is not on this machine");
    tcp::endpoint ep = found.begin()->endpoint();
    auto& a = impl_->acceptor;
    a.open(ep.protocol(), ec);
    if (!ec) a.set_option(tcp::acceptor::reuse_address(true), ec);
    // The comma clears ec, so a dual-stack setting that fails does not stop the bind.
    if (!ec && ep.address().is_v6()) a.set_option(asio::ip::v6_only(false), ec), ec = {};
    if (!ec) a.bind(ep, ec);
    if (!ec) a.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
        error_code ignored;
        a.close(ignored);
        return failed(ec == asio::error::address_in_use ? "the address is in use"
                      : ec == boost::system::errc::address_not_available ? "the address is not on this machine"
                                                                  : ec.message());
    }
    // The port actually bound, so a port of 0 gives the one the system chose.
    return static_cast<int>(a.local_endpoint().port());
}

bool HttpServer::run() {
    auto& impl = *impl_;
    // False when bind never succeeded, unless a stop came first; then run still drains the loop.
    if (!impl.acceptor.is_open() && !impl.stopping) return false;
    impl.pool = std::make_unique<asio::thread_pool>(static_cast<std::size_t>(std::max(1, impl.limits.workers)));
    impl.light = std::make_unique<asio::thread_pool>(2);
    if (impl.acceptor.is_open()) impl.accept();
    impl.serving = true;
    std::vector<std::thread> threads;
    // ioThreads - 1 extra threads run the loop beside the caller; with ioThreads of 1 or less,
    // only the caller runs it.
    for (int i = 1; i < impl.limits.ioThreads; ++i) threads.emplace_back([&impl] { impl.ioc.run(); });
    // Returns once nothing is pending: no accept, no session operation and no work guard.
    impl.ioc.run();
    for (auto& t : threads) t.join();
    impl.pool->join();
    impl.light->join();
    impl.serving = false;
    return true;
}

void HttpServer::stop() {
    // Only the first call posts beginStop; later calls return at once.
    if (impl_->stopping.exchange(true)) return;
    asio::post(impl_->control, [impl = impl_] { impl->beginStop(); });
}

// False once a stop has begun, even while connections are still finishing.
bool HttpServer::running() const { return impl_->serving && !impl_->stopping; }

int HttpServer::connections() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->total;
}

}  // namespace kf::server
