#include "ModelTestSupport.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include "model/OllamaClient.h"
#include "model/Trajectory.h"
#include "support/Files.h"
#include "support/Strings.h"

namespace kf::test {

// Each lifecycle pause drops to 50 ms, so polling for a start, replacing and recovering finish
// quickly.
void useShortPauses(OllamaClient::Config& config) {
    config.startPollPause = std::chrono::milliseconds(50);
    config.replacePause = std::chrono::milliseconds(50);
    config.recoveryPause = std::chrono::milliseconds(50);
}

ModelTest::ModelTest() {
    // The support folder is created as private before the config names it.
    Files::ensurePrivateDir(supportDir());
    config_.supportDir = supportDir();
    useShortPauses(config_);
}

void ModelTest::TearDown() {
    // Nothing may still be writing into this test's folder once it goes.
    log_.flush();
    // Tests of a server on a port of their own leave the private port alone.
    if (config_.port == OllamaClient::kDefaultPort) stopServersOnPort();
}

std::string ModelTest::supportFile(const std::string& name) const { return supportDir() + "/" + name; }

OllamaClient& ModelTest::client() {
    // Made on the first call, so a test may edit config_ beforehand; later edits don't reach a
    // client already made.
    if (!client_) client_ = std::make_unique<OllamaClient>(config_, log_);
    return *client_;
}

LocalServer::LocalServer(const std::function<void(httplib::Server&)>& routes) {
    routes(server_);
    // Instead of the library's SO_REUSEPORT, which would let a second server
    // share the port and does not help past connections in TIME_WAIT.
    server_.set_socket_options([](socket_t sock) {
        int yes = 1;
        setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    // On a failed bind the constructor returns with ok_ false and no thread; the destructor's
    // joinable check allows for that.
    if (!server_.bind_to_port("127.0.0.1", OllamaClient::kDefaultPort)) return;
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // Waits up to five seconds, polling every 5 ms, for the listen loop to start; ok_ records
    // whether it did.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!server_.is_running() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ok_ = server_.is_running();
}

LocalServer::~LocalServer() {
    // stop() ends listen_after_bind, so the join below can return.
    server_.stop();
    if (thread_.joinable()) thread_.join();
}

RawListener::RawListener(Serve serve) : serve_(std::move(serve)) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(OllamaClient::kDefaultPort);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // On failure the socket is closed and fd_ stays -1, so ok() reports false.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0) {
        ::close(fd);
        return;
    }
    fd_ = fd;
    thread_ = std::thread([this] {
        // poll gives up after 50 ms, so the loop sees stopping_ within about that long even when
        // no one connects. Connections are served one at a time on this thread.
        while (!stopping_) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            int conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (conn < 0) continue;
            serve_(conn, stopping_);
            ::close(conn);
        }
    });
}

RawListener::~RawListener() {
    // Setting the flag before the join lets both the accept loop and a stalled serve return.
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
}

std::string readRequestHead(int fd) {
    std::string got;
    char buf[4096];
    // Reads until the blank line that ends the head, until 2 s pass with no data, or until the
    // peer closes. Body bytes that arrived in the same reads are kept.
    while (got.find("\r\n\r\n") == std::string::npos) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 2000) <= 0) break;
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) break;
        got.append(buf, static_cast<std::size_t>(n));
    }
    return got;
}

std::vector<nlohmann::json> jsonLines(const std::string& path) {
    std::vector<nlohmann::json> out;
    for (const auto& line : Strings::splitLines(readFile(path))) {
        auto parsed = nlohmann::json::parse(line, nullptr, false);
        // A line that fails to parse becomes null, so indexes stay in step with the file's lines.
        out.push_back(parsed.is_discarded() ? nlohmann::json() : std::move(parsed));
    }
    return out;
}

}  // namespace kf::test
