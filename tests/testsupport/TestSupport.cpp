/*
 * Runs child processes for tests and sets up temporary state. TempDir and ScopedEnv undo their
 * change in their destructors. run builds the child's environment from the parent's plus
 * overrides. It forks the child into its own process group, with stdout and stderr on pipes and
 * stdin on /dev/null. It then reads both pipes until they close or the deadline passes, and reaps
 * the child.
 */
#include "testsupport/TestSupport.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "support/Files.h"

extern char** environ;

namespace kf::test {

TempDir::TempDir() {
    const char* base = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset. mkdtemp rewrites the six X's in place, so it gets the
    // string's writable buffer.
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/kftest-XXXXXX";
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
}

TempDir::~TempDir() { Files::removeTree(path_); }

ScopedEnv::ScopedEnv(const std::string& name, const std::optional<std::string>& value)
    : name_(name) {
    if (const char* v = std::getenv(name.c_str())) old_ = v;
    if (value) ::setenv(name.c_str(), value->c_str(), 1);
    else ::unsetenv(name.c_str());
}

ScopedEnv::~ScopedEnv() {
    if (old_) ::setenv(name_.c_str(), old_->c_str(), 1);
    else ::unsetenv(name_.c_str());
}

ProcessResult run(const std::vector<std::string>& argv,
                  const std::map<std::string, std::optional<std::string>>& env,
                  const std::string& cwd, int timeoutSeconds) {
    ProcessResult res;
    int outPipe[2], errPipe[2];
    // O_CLOEXEC keeps these pipe ends out of the executed program. The copies that dup2 makes as
    // descriptors 1 and 2 do not carry the flag, so they survive execve.
    if (::pipe2(outPipe, O_CLOEXEC) != 0 || ::pipe2(errPipe, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");

    std::map<std::string, std::string> merged;
    for (char** e = environ; *e; ++e) {
        std::string kv = *e;
        auto eq = kv.find('=');
        if (eq != std::string::npos) merged[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    // An override with a value replaces the inherited variable, and nullopt removes it: {{"HOME",
    // std::nullopt}} runs the child without HOME.
    for (const auto& [k, v] : env) {
        if (v) merged[k] = *v;
        else merged.erase(k);
    }
    std::vector<std::string> envStrings;
    for (const auto& [k, v] : merged) envStrings.push_back(k + "=" + v);
    std::vector<char*> envp, args;
    for (auto& s : envStrings) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<std::string> argCopy = argv;
    for (auto& s : argCopy) args.push_back(s.data());
    args.push_back(nullptr);

    pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    // The child gets its own process group, so the time-out can kill it together with anything it
    // started.
    if (pid == 0) {
        ::setpgid(0, 0);
        ::dup2(outPipe[1], 1);
        ::dup2(errPipe[1], 2);
        int devnull = ::open("/dev/null", O_RDONLY);
        if (devnull >= 0) ::dup2(devnull, 0);
        // Exit code 126 means the chdir failed and 127 means the execve failed, so a test can tell
        // them apart.
        if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(126);
        ::execve(args[0], args.data(), envp.data());
        ::_exit(127);
    }
    ::close(outPipe[1]);
    ::close(errPipe[1]);

    // The parent has closed its write ends, so each pipe reaches end-of-file once the child side
    // closes it. open counts the pipes still being read.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
    pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
    int open = 2;
    bool killed = false;
    char buf[8192];
    while (open > 0) {
        int ms = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                      deadline - std::chrono::steady_clock::now())
                                      .count());
        // Past the deadline the whole group gets SIGKILL and reading stops. The waitpid below
        // still reaps the child, which then reports the signal.
        if (ms <= 0) {
            ::kill(-pid, SIGKILL);
            killed = true;
            break;
        }
        int r = ::poll(fds, 2, ms);
        if (r < 0 && errno == EINTR) continue;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
            if (n <= 0) {
                ::close(fds[i].fd);
                fds[i].fd = -1;
                --open;
            } else {
                (i == 0 ? res.out : res.err).append(buf, static_cast<std::size_t>(n));
            }
        }
    }
    for (auto& f : fds)
        if (f.fd >= 0) ::close(f.fd);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (WIFEXITED(status)) res.exitCode = WEXITSTATUS(status);
    else if (WIFSIGNALED(status)) res.signal = WTERMSIG(status);
    if (killed) res.err += "\n[test harness: killed after time-out]\n";
    return res;
}

std::string sourceDir() { return KF_SOURCE_DIR; }
std::string binaryDir() { return KF_BINARY_DIR; }

std::optional<std::string> sharedFixture(const std::string& relative) {
    for (const char* base : {"/../shared/fixtures/", "/../../shared/fixtures/"}) {
        std::string p = sourceDir() + base + relative;
        if (Files::exists(p)) return p;
    }
    return std::nullopt;
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void writeFile(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

}  // namespace kf::test
