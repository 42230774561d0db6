/*
 * Starts the server binary as a child process on a kernel-chosen loopback port and gives tests
 * ways to talk to it. ServerProcess sends the child's stdin and stdout to /dev/null and pipes its
 * stderr to a reader thread. That thread appends the output to a log under a mutex and wakes
 * waiters. The constructor waits for the listening line and takes the port from it. HttpClient
 * wraps one libcurl handle and fills a Reply with status, body and lower-cased headers.
 * rawExchange and RawConnection write exact bytes over sockets opened by connectFrom.
 */
#include "ServerProcess.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <mutex>
#include <stdexcept>

extern char** environ;

namespace kf::test {

namespace {
using Clock = std::chrono::steady_clock;
// The server prints this prefix once bound; the digits that follow it are the port the constructor
// parses.
constexpr const char* kListening = "listening on http://127.0.0.1:";
}  // namespace

std::string serverExecutable() { return KF_SERVER_PATH; }

ServerProcess::ServerProcess(const std::string& dataDir, const std::vector<std::string>& args) {
    // Port 0 lets the kernel choose a free port, so concurrent servers don't clash; extra args
    // come after these defaults.
    std::vector<std::string> argv{serverExecutable(), "--listen", "127.0.0.1:0", "--data", dataDir};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> cargv;
    // cargv points into argv's strings, so argv must outlive the posix_spawn call.
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);

    int pipeFds[2];
    // O_CLOEXEC keeps other spawned processes from inheriting the write end, which would stop the
    // reader from ever seeing EOF; dup2 onto fd 2 gives the child a copy without the flag.
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 2);
    // posix_spawn takes cargv[0] as a path and does no PATH search.
    int rc = ::posix_spawn(&pid_, cargv[0], &actions, nullptr, cargv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipeFds[1]);
    // The parent's write end is already closed, so the reader ends once the child's stderr closes.
    // If the spawn fails, pid_ is -1, no reader starts, and the destructor does nothing.
    if (rc != 0) {
        ::close(pipeFds[0]);
        pid_ = -1;
        return;
    }
    errFd_ = pipeFds[0];
    // Drains the pipe for the server's whole life, so its logging never blocks.
    reader_ = std::thread([this] {
        char buf[4096];
        for (;;) {
            ssize_t n = ::read(errFd_, buf, sizeof buf);
            // EOF or a read error ends the thread; stop, kill9 and the destructor join it only
            // after reaping the child.
            if (n <= 0) break;
            std::lock_guard lock(mutex_);
            log_.append(buf, static_cast<std::size_t>(n));
            grew_.notify_all();
        }
    });

    // Waits up to 10 s; if the line never appears, port_ is left as it was.
    if (waitForLog(kListening, 10000)) {
        std::string text = log();
        auto at = text.find(kListening) + std::string(kListening).size();
        port_ = std::atoi(text.c_str() + at);
    }
}

ServerProcess::~ServerProcess() {
    // The child is reaped before the join, because the reader returns only after the child's
    // stderr closes.
    if (pid_ > 0) reap(SIGTERM, 10000);
    if (reader_.joinable()) reader_.join();
    if (errFd_ >= 0) ::close(errFd_);
}

std::string ServerProcess::log() const {
    std::lock_guard lock(mutex_);
    return log_;
}

bool ServerProcess::waitForLog(const std::string& text, int timeoutMs) const {
    std::unique_lock lock(mutex_);
    // The predicate is checked under the lock before any waiting, so text that was already logged
    // returns true at once; the result is false after the timeout.
    return grew_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                          [&] { return log_.find(text) != std::string::npos; });
}

// Sends the signal, then polls waitpid every 10 ms for up to graceMs. Past that it sends SIGKILL
// and waits without a limit.
void ServerProcess::reap(int signal, int graceMs) {
    if (pid_ <= 0) return;
    ::kill(pid_, signal);
    auto deadline = Clock::now() + std::chrono::milliseconds(graceMs);
    int status = 0;
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
        if (Clock::now() > deadline) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // A death by signal, including after escalation, gives -1, so stop returns -1 in that case.
    exitStatus_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    pid_ = -1;
    port_ = 0;
}

int ServerProcess::stop() {
    reap(SIGTERM, 10000);
    if (reader_.joinable()) reader_.join();
    return exitStatus_;
}

void ServerProcess::kill9() {
    // SIGKILL cannot be caught, so graceMs here only bounds the polling.
    reap(SIGKILL, 10000);
    if (reader_.joinable()) reader_.join();
}

// Callers pass a lower-case name because collectHeader lower-cases names. A repeated header yields
// one of its values, and an absent one yields an empty string.
std::string Reply::header(const std::string& lowerName) const {
    auto it = headers.find(lowerName);
    return it == headers.end() ? std::string() : it->second;
}

namespace {

// Returning the full size tells libcurl that every byte was taken; any other value aborts the
// transfer.
std::size_t collect(char* data, std::size_t size, std::size_t n, void* out) {
    static_cast<std::string*>(out)->append(data, size * n);
    return size * n;
}

// Called once per header line; the status line and the final blank line have no colon and are
// skipped.
std::size_t collectHeader(char* data, std::size_t size, std::size_t n, void* out) {
    std::string line(data, size * n);
    auto colon = line.find(':');
    if (colon != std::string::npos) {
        std::string name = line.substr(0, colon), value = line.substr(colon + 1);
        std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
        auto first = value.find_first_not_of(" \t"), last = value.find_last_not_of(" \t\r\n");
        // "Content-Type:  text/plain\r\n" becomes name "content-type" and value "text/plain"; a
        // value of only blanks becomes "".
        value = first == std::string::npos ? "" : value.substr(first, last - first + 1);
        static_cast<std::multimap<std::string, std::string>*>(out)->emplace(name, value);
    }
    return size * n;
}

}  // namespace

HttpClient::HttpClient(int port) : port_(port) {
    // libcurl, as the application uses it; its global set-up is not thread-safe.
    static std::once_flag once;
    // call_once makes the global set-up run once, even when clients are built on several threads.
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    curl_ = curl_easy_init();
}

HttpClient::~HttpClient() { curl_easy_cleanup(static_cast<CURL*>(curl_)); }

Reply HttpClient::send(const std::string& method, const std::string& path, const std::string& body,
                       const std::map<std::string, std::string>& headers, const std::string& contentType) {
    Reply out;
    auto* curl = static_cast<CURL*>(curl_);
    // If curl_easy_init failed, the default Reply comes back.
    if (!curl) return out;
    // Reset drops every option from the previous send, so its headers and body don't carry over.
    curl_easy_reset(curl);
    std::string url = "http://127.0.0.1:" + std::to_string(port_) + path;
    curl_slist* list = nullptr;
    for (const auto& [k, v] : headers) list = curl_slist_append(list, (k + ": " + v).c_str());
    // POST and PUT always send a body and Content-Type, even when empty; other methods send them
    // only with a non-empty body.
    const bool withBody = !body.empty() || method == "POST" || method == "PUT";
    if (withBody) list = curl_slist_append(list, ("Content-Type: " + contentType).c_str());
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    // Stops libcurl from using signals for its timeouts, which matters while the reader thread
    // runs.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 60000L);
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
    if (withBody) {
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
        // The explicit size lets the body hold NUL bytes; libcurl reads body.data() during
        // perform, which ends before body goes away.
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    }
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &out.body);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, collectHeader);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &out.headers);
    // On a transport error, status keeps its default, though body and headers may hold partial
    // data.
    if (curl_easy_perform(curl) == CURLE_OK) {
        long status = 0;
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
        out.status = static_cast<int>(status);
    }
    curl_slist_free_all(list);
    return out;
}

Reply request(int port, const std::string& method, const std::string& path, const std::string& body,
              const std::map<std::string, std::string>& headers, const std::string& contentType) {
    // A fresh client per call, so each request has its own handle.
    return HttpClient(port).send(method, path, body, headers, contentType);
}

namespace {

// True once the header block has ended and Content-Length body bytes follow it. Without that
// header, for example with a chunked body, it stays false, so the caller reads until close or
// timeout.
bool wholeResponse(const std::string& bytes) {
    auto end = bytes.find("\r\n\r\n");
    if (end == std::string::npos) return false;
    std::string head = bytes.substr(0, end);
    std::transform(head.begin(), head.end(), head.begin(), [](unsigned char c) { return std::tolower(c); });
    auto at = head.find("\r\ncontent-length:");
    if (at == std::string::npos) return false;
    // 17 is the length of "\r\ncontent-length:". strtoull skips the space, so head
    // "...\r\ncontent-length: 5" needs end + 4 + 5 bytes.
    std::size_t length = std::strtoull(head.c_str() + at + 17, nullptr, 10);
    return bytes.size() >= end + 4 + length;
}


}  // namespace

RawReply rawExchange(int port, const std::string& bytes, int timeoutMs, bool oneResponse, const std::string& from) {
    RawReply got;
    // If the connection fails, the reply is empty and closedByServer stays false.
    int fd = connectFrom(port, from);
    if (fd >= 0) {
        std::size_t sent = 0;
        while (sent < bytes.size()) {
            // MSG_NOSIGNAL turns a closed peer into an error instead of SIGPIPE; the loop then
            // still reads whatever the server sent.
            ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) break;
            sent += static_cast<std::size_t>(n);
        }
        char buf[4096];
        pollfd p{fd, POLLIN, 0};
        // timeoutMs applies to each poll, so a stream of data can stretch the total. A quiet
        // timeout ends the loop without setting closedByServer.
        while (::poll(&p, 1, timeoutMs) > 0) {
            ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) {
                got.closedByServer = true;
                break;
            }
            got.bytes.append(buf, static_cast<std::size_t>(n));
            if (oneResponse && wholeResponse(got.bytes)) break;
        }
        ::close(fd);
    }
    return got;
}

// fd_ is -1 when the connection fails, and each method then does nothing.
RawConnection::RawConnection(int port, const std::string& from) : fd_(connectFrom(port, from)) {}

RawConnection::~RawConnection() {
    if (fd_ >= 0) ::close(fd_);
}

bool RawConnection::send(const std::string& bytes) {
    std::size_t sent = 0;
    while (fd_ >= 0 && sent < bytes.size()) {
        ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return false;
        sent += static_cast<std::size_t>(n);
    }
    // Reports false after a close was seen in receive, even if these bytes were written.
    return fd_ >= 0 && !closed_;
}

void RawConnection::finishSending() {
    // A half-close: the server sees EOF but can still reply.
    if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
}

std::string RawConnection::receive(int timeoutMs) {
    std::string got;
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    char buf[4096];
    while (fd_ >= 0 && !closed_) {
        // The time left is computed again on each pass, so timeoutMs bounds the whole call, unlike
        // in rawExchange.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        pollfd p{fd_, POLLIN, 0};
        // Polls at least once, so what has already come is seen.
        if (::poll(&p, 1, static_cast<int>(std::max<long long>(left, 0))) <= 0) break;
        ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        if (n <= 0) {
            closed_ = true;
            break;
        }
        got.append(buf, static_cast<std::size_t>(n));
    }
    // received_ keeps everything read across all calls.
    received_ += got;
    return got;
}

bool RawConnection::closedWithin(int timeoutMs) {
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    do {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        // Repeats while receive returns early without seeing a close, until the deadline.
        receive(static_cast<int>(std::max<long long>(left, 0)));
    } while (!closed_ && fd_ >= 0 && Clock::now() < deadline);
    return closed_;
}

int connectFrom(int port, const std::string& from) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    // Binding to a chosen local address lets a test appear as a given client address; the source
    // port is left to the kernel.
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, from.c_str(), &local.sin_addr);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace kf::test
