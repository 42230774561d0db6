/*
 * Starts the fake OpenAI-compatible server as a child process and learns its loopback port from a
 * file the child writes into a private temporary folder. The child's environment is the test's
 * own, then the default record path, then the caller's overrides, then the port-file path, which
 * is set last. requests() re-reads and parses the JSON-lines record file on every call. died() and
 * stop() both reap the child and set pid_ to -1, so the destructor's stop() does nothing after
 * either.
 */
#include "FakeOpenAi.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <thread>

#include "support/Files.h"
#include "support/Http.h"
#include "support/Strings.h"

extern char** environ;

namespace kf::test {

namespace {
using Clock = std::chrono::steady_clock;
using nlohmann::json;
}  // namespace

std::string fakeOpenAiPath() { return KF_FAKE_OPENAI_PATH; }

FakeOpenAiServer::FakeOpenAiServer(const Env& env) {
    const char* tmp = std::getenv("TMPDIR");
    // mkdtemp fills in the trailing XXXXXX in place, so tmpl becomes the created folder's path; an
    // unset or empty TMPDIR falls back to /tmp.
    std::string tmpl = Files::join(tmp && *tmp ? tmp : "/tmp", "kf-fakeopenai-XXXXXX");
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    dir_ = tmpl;
    const std::string portFile = Files::join(dir_, "port");

    std::map<std::string, std::string> merged;
    // Entries without '=' are skipped.
    for (char** e = environ; e && *e; ++e) {
        std::string kv = *e;
        auto eq = kv.find('=');
        if (eq != std::string::npos) merged[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    // Set before the overrides so `env` can replace the record path or, with nullopt, remove it.
    merged["FAKE_OPENAI_RECORD"] = Files::join(dir_, "record.jsonl");
    for (const auto& [k, v] : env) {
        if (v) merged[k] = *v;
        else merged.erase(k);
    }
    // Set after the overrides, so the child always writes its port into dir_, where the loop below
    // looks.
    merged["FAKE_OPENAI_PORT_FILE"] = portFile;
    // Stays empty when the caller removed FAKE_OPENAI_RECORD.
    record_ = merged.count("FAKE_OPENAI_RECORD") ? merged["FAKE_OPENAI_RECORD"] : "";

    std::vector<std::string> envStrings;
    for (const auto& [k, v] : merged) envStrings.push_back(k + "=" + v);
    std::vector<char*> envp;
    // envp points into envStrings, which must stay alive until posix_spawn has returned.
    for (auto& s : envStrings) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::string exe = fakeOpenAiPath();
    char* argv[] = {exe.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child reads stdin from /dev/null, and every descriptor from 3 up is closed in it.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    int rc = ::posix_spawn(&pid_, exe.c_str(), &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // pid_ is -1 and port_ stays 0 here, so ok() is false.
    if (rc != 0) {
        pid_ = -1;
        return;
    }
    // Polls every 10 ms and stops early once the child has exited; on timeout port_ stays 0 and
    // the child keeps running until stop().
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (Clock::now() < deadline && !died()) {
        int port = 0;
        // An empty, missing or non-numeric file, or a port of 0, means keep polling.
        if (auto text = Files::read(portFile); text && Strings::parseInt32(Strings::trim(*text), port) && port > 0) {
            port_ = port;
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// The child is killed and reaped before its folder is removed.
FakeOpenAiServer::~FakeOpenAiServer() {
    stop();
    Files::removeTree(dir_);
}

std::string FakeOpenAiServer::baseURL() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::vector<json> FakeOpenAiServer::requests() const {
    std::vector<json> out;
    auto bytes = Files::read(record_);
    if (!bytes) return out;
    for (const auto& l : Strings::splitLines(*bytes)) {
        // Parsing without exceptions turns a bad line, such as one cut short mid-write, into a
        // non-object, which is skipped.
        json line = json::parse(l, nullptr, false);
        if (line.is_object() && line.contains("path")) out.push_back(std::move(line));
    }
    return out;
}

std::vector<json> FakeOpenAiServer::requests(const std::string& path) const {
    auto all = requests();
    // A line without "path" compares as "", so it is dropped for any non-empty path.
    std::erase_if(all, [&](const json& l) { return l.value("path", "") != path; });
    return all;
}

bool FakeOpenAiServer::died() {
    if (pid_ <= 0) return true;
    int status = 0;
    // WNOHANG returns 0 while the child runs; any result other than its pid counts as still
    // running.
    if (::waitpid(pid_, &status, WNOHANG) != pid_) return false;
    pid_ = -1;
    return true;
}

// SIGKILL followed by a blocking waitpid leaves no zombie; pid_ = -1 makes repeat calls no-ops.
void FakeOpenAiServer::stop() {
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
    }
}

}  // namespace kf::test
