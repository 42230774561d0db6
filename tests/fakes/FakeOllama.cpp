/*
 * Test helpers that run a fake Ollama executable as a child process on a loopback port, read back
 * the JSON-lines record that child writes, and lay out a copied executable with an ollama binary
 * beside it in a temporary folder. The server constructor spawns "serve" with the parent's
 * environment plus OLLAMA_HOST and FAKE_OLLAMA_RECORD, which the caller's overrides can replace or
 * remove. It then polls /api/version until its own child is seen listening on the port.
 * FakeOllamaRecord::read parses the record once, and its queries filter those parsed objects.
 * Destructors kill the child, or every process run from the layout folder, and then delete their
 * folders.
 */
#include "FakeOllama.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <thread>

#include "model/Processes.h"
#include "support/Files.h"
#include "support/Http.h"
#include "support/Paths.h"
#include "support/Strings.h"

// Needed so the fake server inherits the test's environment before overrides are applied.
extern char** environ;

namespace kf::test {

namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;

// Uses TMPDIR when it is set and non-empty, else /tmp. mkdtemp fills the XXXXXX in place and
// throws when it fails.
std::string makeTempDir(const char* prefix) {
    const char* tmp = std::getenv("TMPDIR");
    std::string tmpl = Files::join(tmp && *tmp ? tmp : "/tmp", std::string(prefix) + "XXXXXX");
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    return tmpl;
}

// A true result has already reaped the child, so its pid must not be waited on again.
bool exited(pid_t pid) {
    int status = 0;
    return ::waitpid(pid, &status, WNOHANG) == pid;
}

// Missing or non-string keys give an empty string, so callers compare without checking.
std::string text(const json& line, const char* key) {
    auto it = line.find(key);
    return (it != line.end() && it->is_string()) ? it->get<std::string>() : std::string();
}

}  // namespace

std::string fakeOllamaPath() { return KF_FAKE_OLLAMA_PATH; }

// Empty when the running executable's path cannot be found.
std::string selfExecutable() { return Paths::executablePath().value_or(""); }

bool portAnswers(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
}

// Kills the listeners, then keeps relisting and killing every 20 ms while the port still answers,
// for at most 5 s. Relisting catches a listener that appears after the first pass.
void stopServersOnPort(int port) {
    for (pid_t pid : Processes::listenersOfPort(port)) Processes::kill(pid);
    auto deadline = Clock::now() + std::chrono::seconds(5);
    while (portAnswers(port) && Clock::now() < deadline) {
        for (pid_t pid : Processes::listenersOfPort(port)) Processes::kill(pid);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// --- record ---

FakeOllamaRecord FakeOllamaRecord::read(const std::string& path) {
    FakeOllamaRecord r;
    auto bytes = Files::read(path);
    if (!bytes) return r;
    for (const auto& l : Strings::splitLines(*bytes)) {
        json line = json::parse(l, nullptr, false);
        if (line.is_object()) r.lines_.push_back(std::move(line));
    }
    return r;
}

// The largest integer maxInFlight over all lines, or 0 when no line has one.
int FakeOllamaRecord::maxInFlight() const {
    int most = 0;
    for (const auto& l : lines_)
        if (l.contains("maxInFlight") && l["maxInFlight"].is_number_integer())
            most = std::max(most, l["maxInFlight"].get<int>());
    return most;
}

// Only "event":"request" lines count. options is copied only when present, and line keeps the
// whole object for checks on other keys.
std::vector<FakeRequest> FakeOllamaRecord::requests() const {
    std::vector<FakeRequest> out;
    for (const auto& l : lines_) {
        if (text(l, "event") != "request") continue;
        FakeRequest r;
        r.method = text(l, "method");
        r.path = text(l, "path");
        r.model = text(l, "model");
        r.prompt = text(l, "prompt");
        if (l.contains("options")) r.options = l["options"];
        r.line = l;
        out.push_back(std::move(r));
    }
    return out;
}

std::vector<FakeRequest> FakeOllamaRecord::requests(const std::string& path) const {
    auto all = requests();
    std::erase_if(all, [&](const FakeRequest& r) { return r.path != path; });
    return all;
}

// One start event is written per server launch, so several launches against the same record add up
// here.
int FakeOllamaRecord::starts() const {
    return static_cast<int>(std::count_if(lines_.begin(), lines_.end(),
                                          [](const json& l) { return text(l, "event") == "start"; }));
}

// Scans from the end, so the environment is that of the latest start event that carries one;
// non-string values are dropped.
std::map<std::string, std::string> FakeOllamaRecord::environment() const {
    std::map<std::string, std::string> out;
    for (auto it = lines_.rbegin(); it != lines_.rend(); ++it) {
        if (text(*it, "event") != "start" || !it->contains("env")) continue;
        for (const auto& [k, v] : (*it)["env"].items())
            if (v.is_string()) out[k] = v.get<std::string>();
        break;
    }
    return out;
}

// Returns the argv of the latest start event, or an empty list when there is none.
std::vector<std::string> FakeOllamaRecord::argv() const {
    for (auto it = lines_.rbegin(); it != lines_.rend(); ++it) {
        if (text(*it, "event") != "start") continue;
        std::vector<std::string> out;
        for (const auto& a : (*it)["argv"])
            if (a.is_string()) out.push_back(a.get<std::string>());
        return out;
    }
    return {};
}

// --- server ---

FakeOllamaServer::FakeOllamaServer(const EnvOverrides& env, int port, const std::string& executable)
    : port_(port) {
    // Holds the default record file and is deleted with the server.
    ownDir_ = makeTempDir("kf-fakeollama-");
    std::map<std::string, std::string> merged;
    for (char** e = environ; e && *e; ++e) {
        std::string kv = *e;
        auto eq = kv.find('=');
        if (eq != std::string::npos) merged[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    // These are set before the caller's overrides, so a test may replace them or remove them with
    // nullopt.
    merged["OLLAMA_HOST"] = "127.0.0.1:" + std::to_string(port);
    merged["FAKE_OLLAMA_RECORD"] = Files::join(ownDir_, "record.jsonl");
    for (const auto& [k, v] : env) {
        if (v) merged[k] = *v;
        else merged.erase(k);
    }
    // Empty when the caller removed FAKE_OLLAMA_RECORD.
    recordPath_ = merged.count("FAKE_OLLAMA_RECORD") ? merged["FAKE_OLLAMA_RECORD"] : "";

    std::vector<std::string> envStrings;
    for (const auto& [k, v] : merged) envStrings.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& s : envStrings) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::string exe = executable, serve = "serve";
    char* argv[] = {exe.data(), serve.data(), nullptr};

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // stdin reads from /dev/null, and every descriptor from 3 up is closed in the child so it does
    // not hold the test's open files or sockets.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    int rc = ::posix_spawn(&pid_, exe.c_str(), &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // On a spawn failure pid_ is -1 and up_ stays false, so callers see a server that is not up.
    if (rc != 0) {
        pid_ = -1;
        return;
    }

    Http::Request probe;
    probe.url = baseURL() + "/api/version";
    probe.totalTimeoutMs = 500;
    // Polls every 20 ms for up to 10 s, each probe limited to 500 ms. A child that exits ends the
    // wait early with pid_ set to -1.
    auto deadline = Clock::now() + std::chrono::seconds(10);
    while (Clock::now() < deadline) {
        if (exited(pid_)) {
            pid_ = -1;
            return;
        }
        auto res = Http::send(probe);
        if (res && res->status == 200) {
            // Something else may hold the port; it must be our child that answers.
            auto listeners = Processes::listenersOfPort(port_);
            if (std::find(listeners.begin(), listeners.end(), pid_) != listeners.end()) {
                up_ = true;
                return;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// Stops the child before deleting the folder holding its record.
FakeOllamaServer::~FakeOllamaServer() {
    stop();
    Files::removeTree(ownDir_);
}

std::string FakeOllamaServer::baseURL() const { return "http://127.0.0.1:" + std::to_string(port_); }

// SIGKILL then a blocking waitpid, so no zombie remains; a second call does nothing.
void FakeOllamaServer::stop() {
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
    }
    up_ = false;
}

// Returns the terminating signal when the child was killed, 0 when it exited (its exit code is
// dropped), and nullopt on timeout or when there is no child.
std::optional<int> FakeOllamaServer::waitForExit(int timeoutMs) {
    if (pid_ <= 0) return std::nullopt;
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            up_ = false;
            return WIFSIGNALED(status) ? WTERMSIG(status) : 0;
        }
        if (Clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// --- installed layout ---

InstalledOllama::InstalledOllama(const std::string& executable, const std::string& ollama) {
    dir_ = makeTempDir("kf-installed-");
    // find_last_of returns npos when there is no '/', and npos + 1 wraps to 0, so a bare name is
    // kept whole.
    std::string name = executable.substr(executable.find_last_of('/') + 1);
    executable_ = Files::join(dir_, name);
    // Both files are copied under their names inside the layout folder; a failure throws with the
    // folder's path.
    if (!Files::copy(executable, executable_, 0755) || !Files::copy(ollama, this->ollama(), 0755))
        throw std::runtime_error("couldn't lay out " + dir_);
    ::chmod(executable_.c_str(), 0755);
    ::chmod(this->ollama().c_str(), 0755);
}

InstalledOllama::~InstalledOllama() {
    stopServers();
    Files::removeTree(dir_);
}

// Lists every process and kills each one whose executable lies under dir_, such as the copied
// executable or the ollama beside it. It relists every 20 ms until none remain or 5 s pass.
void InstalledOllama::stopServers() const {
    const std::string prefix = dir_ + "/";
    auto running = [&] {
        std::vector<pid_t> pids;
        for (const auto& p : Processes::withCommandLineContaining(""))
            if (auto exe = Processes::executableOf(p.pid); exe && Strings::startsWith(*exe, prefix))
                pids.push_back(p.pid);
        return pids;
    };
    auto deadline = Clock::now() + std::chrono::seconds(5);
    for (auto pids = running(); !pids.empty() && Clock::now() < deadline; pids = running()) {
        for (pid_t pid : pids) Processes::kill(pid);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

}  // namespace kf::test
