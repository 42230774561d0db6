// Finding, starting, reusing, replacing and clearing away the private server.
// Operations that must find "ollama" beside the running executable run in the
// child program copied into an installed layout.

#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include "ModelTestSupport.h"
#include "model/OllamaClient.h"
#include "model/Processes.h"
#include "model/Trajectory.h"
#include "support/Proc.h"
#include "support/Files.h"

using namespace kf;
using nlohmann::json;

namespace {

// Exact text the child prints when no Ollama program is found; the tests compare it with a newline
// appended.
const std::string kNotFound =
    "Keelfold needs Ollama to run the local model, and it is not installed \xE2\x80\x94 install it from "
    "https://ollama.com, then try again.";

// A child of the test running `path` with the given argv (argv[0] free-form).
class Child {
public:
    // argv is taken by value, so the `data()` pointers stay valid until `posix_spawn` returns. The
    // pointer list is null-terminated, and the child inherits this process's environment through
    // `environ`. If the spawn fails, `pid_` stays -1, so `running()` reports false and the
    // destructor waits on nothing.
    Child(const std::string& path, std::vector<std::string> argv) {
        std::vector<char*> args;
        for (auto& a : argv) args.push_back(a.data());
        args.push_back(nullptr);
        if (::posix_spawn(&pid_, path.c_str(), nullptr, nullptr, args.data(), environ) != 0) pid_ = -1;
    }
    // Kills the child if it is still alive, then reaps it, so no zombie outlives the test.
    ~Child() {
        if (running()) ::kill(pid_, SIGKILL);
        if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
    }
    pid_t pid() const { return pid_; }
    // A `WNOHANG` wait returns 0 only while the child is still alive. Once the child has exited,
    // this call reaps it, and every later call reports false.
    bool running() const {
        int status = 0;
        return pid_ > 0 && ::waitpid(pid_, &status, WNOHANG) == 0;
    }

private:
    pid_t pid_ = -1;
};

// Waits until the process shows up as a listener of the private port.
std::optional<pid_t> waitForListener(int timeoutMs) {
    // The deadline is fixed once, and the port is polled every 10 ms. The first listener found is
    // returned, or nullopt once the deadline has passed.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < deadline) {
        auto pids = Processes::listenersOfPort(OllamaClient::kDefaultPort);
        if (!pids.empty()) return pids.front();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return std::nullopt;
}

class ServerLifecycle : public test::ModelTest {
protected:
    test::ProcessResult runChild(const test::InstalledOllama& installed, const std::string& mode,
                                 test::EnvOverrides env = {}) {
        // Pointing `XDG_DATA_HOME` at the test's data folder makes the child read and write the
        // same support files that `supportFile()` names here.
        env["XDG_DATA_HOME"] = data_.path();
        return test::run({installed.executable(), mode, "--short-pauses"}, env, {}, 60);
    }
};

}  // namespace

TEST_F(ServerLifecycle, ARecordedServerIsReusedUntouched) {
    test::FakeOllamaServer fake;
    ASSERT_TRUE(fake.ok());
    // The record with parallel 4 marks the listening fake as our server, so `ensureServer` must
    // keep it. The fake stays the sole listener, and there is no second start.
    test::writeFile(supportFile("server.json"), R"({"parallel":4})");

    ASSERT_TRUE(client().ensureServer({}));
    EXPECT_FALSE(fake.waitForExit(0));
    EXPECT_EQ(Processes::listenersOfPort(OllamaClient::kDefaultPort), std::vector<pid_t>{fake.pid()});
    EXPECT_EQ(fake.record().starts(), 1);
}

// Quitting stops the server we started, and only that one.
TEST_F(ServerLifecycle, StoppingEndsOurRecordedServerAndNoOther) {
    // `server.json` is removed on every pass, so the record from the first pass cannot vouch for
    // the second pass's fake.
    for (bool recorded : {true, false}) {
        SCOPED_TRACE(recorded ? "our server" : "a server we did not start");
        test::FakeOllamaServer fake;
        ASSERT_TRUE(fake.ok());
        Files::remove(supportFile("server.json"));
        if (recorded) test::writeFile(supportFile("server.json"), R"({"parallel":4})");
        client().stopServer();
        if (recorded) {
            // Our recorded server is ended with `SIGKILL`, and its record is deleted with it. An
            // unrecorded listener is neither signalled nor displaced.
            EXPECT_EQ(fake.waitForExit(2000), SIGKILL);
            EXPECT_FALSE(Files::exists(supportFile("server.json")));
        } else {
            EXPECT_FALSE(fake.waitForExit(0));
            EXPECT_EQ(Processes::listenersOfPort(OllamaClient::kDefaultPort), std::vector<pid_t>{fake.pid()});
        }
    }
}

TEST_F(ServerLifecycle, AnUnrecordedServerIsReplacedByOurOwn) {
    // None of these records vouches for the listener: no file, an empty file, an empty object,
    // another parallel count, text that is not JSON, and an object with an extra key. In each case
    // the foreign server must be killed and replaced.
    const std::optional<std::string> records[] = {
        std::nullopt, "", "{}", R"({"parallel":2})", "parallel=4", R"({"parallel":4,"name":"x"})",
    };
    test::InstalledOllama installed(test::clientChildPath());
    test::TempDir scratch;
    for (const auto& record : records) {
        SCOPED_TRACE(record.value_or("(no server.json)"));
        test::FakeOllamaServer foreign;
        ASSERT_TRUE(foreign.ok());
        Files::remove(supportFile("server.json"));
        if (record) test::writeFile(supportFile("server.json"), *record);

        // The file name takes the foreign pid, so each pass reads only its own new server's
        // starts.
        std::string ours = scratch.file("record-" + std::to_string(foreign.pid()) + ".jsonl");
        // The inherited values for host, parallel count and keep-alive are deliberately wrong, so
        // the checks below show the client overrides them. Meanwhile the unrelated marker variable
        // must pass through unchanged.
        auto res = runChild(installed, "ensure",
                            {{"FAKE_OLLAMA_RECORD", ours},
                             {"FAKE_OLLAMA_MARKER", "inherited"},
                             {"OLLAMA_HOST", "0.0.0.0:1"},
                             {"OLLAMA_NUM_PARALLEL", "1"},
                             {"OLLAMA_KEEP_ALIVE", "5m"}});
        EXPECT_EQ(res.out, "ok\n") << res.err;
        EXPECT_EQ(foreign.waitForExit(2000), SIGKILL);

        // The new server is ours, configured by us, detached from us.
        auto seen = test::FakeOllamaRecord::read(ours);
        EXPECT_EQ(seen.starts(), 1);
        // The new server is the `ollama` installed beside the child executable, run with the
        // single argument `serve`.
        EXPECT_EQ(seen.argv(), (std::vector<std::string>{installed.ollama(), "serve"}));
        auto env = seen.environment();
        EXPECT_EQ(env["OLLAMA_HOST"], "127.0.0.1:11435");
        EXPECT_EQ(env["OLLAMA_NUM_PARALLEL"], "4");
        EXPECT_EQ(env["OLLAMA_KEEP_ALIVE"], "30m");
        EXPECT_EQ(env["FAKE_OLLAMA_MARKER"], "inherited");
        auto listener = waitForListener(2000);
        ASSERT_TRUE(listener);
        EXPECT_EQ(Processes::executableOf(*listener), installed.ollama());
        // A process whose session id equals its own pid leads its own session, so it is not in the
        // child's session.
        EXPECT_EQ(::getsid(*listener), *listener);
        // The buffer is zeroed and `readlink` may fill at most 63 bytes, so the link target is
        // always terminated.
        char out[64] = {};
        auto fd1 = "/proc/" + std::to_string(*listener) + "/fd/1";
        ASSERT_GT(::readlink(fd1.c_str(), out, sizeof out - 1), 0);
        EXPECT_STREQ(out, "/dev/null");

        // The record is rewritten as exactly `{"parallel":4}`, readable and writable by the owner
        // only.
        EXPECT_EQ(json::parse(test::readFile(supportFile("server.json"))), json({{"parallel", 4}}));
        struct stat st;
        ASSERT_EQ(::stat(supportFile("server.json").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        // Clears our server so that the next pass's foreign fake can take the port.
        installed.stopServers();
    }
}

// A program that exits at once never serves the port. `ensure` then exits with status 1 and writes
// no record.
TEST_F(ServerLifecycle, AProgramThatExitsAtOnceEndsInCouldNotStart) {
    test::TempDir scratch;
    std::string script = scratch.file("quits");
    test::writeFile(script, "#!/bin/sh\nexit 0\n");
    ::chmod(script.c_str(), 0755);
    test::InstalledOllama installed(test::clientChildPath(), script);

    auto res = runChild(installed, "ensure");
    EXPECT_EQ(res.exitCode, 1);
    EXPECT_EQ(res.out, "Distillation failed: couldn't start the Ollama server\n") << res.err;
    EXPECT_FALSE(Files::exists(supportFile("server.json")));
}

TEST_F(ServerLifecycle, WithoutAnExecutableCandidateTheUserIsToldWhereToGetOne) {
    // A system-wide Ollama at any of these paths would be found, so this test could not reach the
    // "none" case.
    for (const char* fixed : {"/opt/homebrew/bin/ollama", "/usr/local/bin/ollama",
                              "/Applications/Ollama.app/Contents/Resources/ollama", "/usr/bin/ollama"})
        if (Files::isExecutableFile(fixed)) GTEST_SKIP() << "an Ollama is installed at " << fixed;

    test::InstalledOllama installed(test::clientChildPath());
    // Present but not executable: skipped.
    ASSERT_EQ(::chmod(installed.ollama().c_str(), 0644), 0);
    auto binary = runChild(installed, "binary");
    EXPECT_EQ(binary.out, "none\n");
    auto res = runChild(installed, "ensure");
    EXPECT_EQ(res.exitCode, 1);
    EXPECT_EQ(res.out, kNotFound + "\n");

    // A folder by that name is no program either.
    Files::remove(installed.ollama());
    ASSERT_TRUE(Files::makeDirs(installed.ollama(), 0755));
    EXPECT_EQ(runChild(installed, "binary").out, "none\n");
    ::rmdir(installed.ollama().c_str());

    // And an executable one is found first.
    ASSERT_TRUE(Files::copy(test::fakeOllamaPath(), installed.ollama(), 0755));
    EXPECT_EQ(runChild(installed, "binary").out, installed.ollama() + "\n");
}

TEST_F(ServerLifecycle, StoppingThePortHolderSparesOurOwnProcess) {
    test::FakeOllamaServer fake;
    ASSERT_TRUE(fake.ok());
    // A client connection of ours to the port, as a kept-alive probe leaves.
    int connection = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(OllamaClient::kDefaultPort);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(connection, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // The other end of that connection is the fake's: still only the fake listens.
    EXPECT_EQ(Processes::listenersOfPort(OllamaClient::kDefaultPort), std::vector<pid_t>{fake.pid()});

    client().killServerOnPort();
    EXPECT_EQ(fake.waitForExit(2000), SIGKILL);
    ::close(connection);

    // Our own process listening on the port is left alone as well.
    test::LocalServer own([](httplib::Server& s) {
        s.Get(".*", [](const httplib::Request&, httplib::Response& res) { res.status = 404; });
    });
    ASSERT_TRUE(own.ok());
    client().killServerOnPort();
    EXPECT_TRUE(client().isUp());
}

TEST_F(ServerLifecycle, OnlyOrphansOfThePrivateServerAreCleared) {
    test::TempDir scratch;
    // Bystanders whose command lines mention ollama and look orphaned.
    Child named("/bin/sleep", {"/nonexistent/ollama", "30"});
    Child blank("/bin/sleep", {"/tmp/no such dir/ollama", "30"});
    ASSERT_TRUE(Files::makeDirs(scratch.file("ollama-tools"), 0755));
    std::string sleepCopy = scratch.file("ollama-tools/sleep");
    ASSERT_TRUE(Files::copy("/bin/sleep", sleepCopy, 0755));
    Child deleted(sleepCopy, {sleepCopy, "30"});
    Files::remove(sleepCopy);
    for (const Child* c : {&named, &blank, &deleted}) ASSERT_TRUE(c->running());
    {
        // `isOrphan` alone flags the deleted copy. So clearing must also require the process to be
        // the private server, which is checked at the end of this test.
        Processes::ProcessInfo info{deleted.pid(), sleepCopy + " 30"};
        EXPECT_TRUE(Processes::isOrphan(info));
    }

    // A healthy private server is no orphan.
    {
        // The healthy server's program file still exists, so it is still running 200 ms after the
        // sweep.
        test::FakeOllamaServer healthy;
        ASSERT_TRUE(healthy.ok());
        client().killOrphanedServers();
        EXPECT_FALSE(healthy.waitForExit(200));
    }

    // A private server whose program file is gone is cleared; bystanders stay.
    ASSERT_TRUE(Files::makeDirs(scratch.file("old-app"), 0755));
    std::string stale = scratch.file("old-app/ollama");
    ASSERT_TRUE(Files::copy(test::fakeOllamaPath(), stale, 0755));
    // Started from a copy whose file is then removed, this private server is the one orphan that
    // must get `SIGKILL`.
    test::FakeOllamaServer orphan({}, test::kFakeOllamaPort, stale);
    ASSERT_TRUE(orphan.ok());
    Files::remove(stale);
    client().killOrphanedServers();
    EXPECT_EQ(orphan.waitForExit(2000), SIGKILL);
    for (const Child* c : {&named, &blank, &deleted}) EXPECT_TRUE(c->running());
}

TEST_F(ServerLifecycle, WarmupReplacesAServerWhoseProgramWasDeleted) {
    test::TempDir scratch;
    test::InstalledOllama installed(test::clientChildPath());

    // The stale server fails every generation, as a server left behind by a
    // moved or replaced app does.
    test::writeFile(scratch.file("script.json"), R"([{"match":"hi","status":500,"body":"stale model"}])");
    ASSERT_TRUE(Files::makeDirs(scratch.file("old-app"), 0755));
    std::string stale = scratch.file("old-app/ollama");
    ASSERT_TRUE(Files::copy(test::fakeOllamaPath(), stale, 0755));
    test::FakeOllamaServer orphan({{"FAKE_OLLAMA_SCRIPT", scratch.file("script.json")}},
                                  test::kFakeOllamaPort, stale);
    ASSERT_TRUE(orphan.ok());
    Files::remove(stale);
    test::writeFile(supportFile("server.json"), R"({"parallel":4})");

    std::string fresh = scratch.file("fresh.jsonl");
    // `KF_MODEL` is given no value; the model sent to both servers is then "gemma3:4b".
    auto res = runChild(installed, "warmup", {{"FAKE_OLLAMA_RECORD", fresh}, {"KF_MODEL", std::nullopt}});
    EXPECT_EQ(res.out, "ok\n") << res.err;
    EXPECT_EQ(orphan.waitForExit(2000), SIGKILL);

    // The stale server and the fresh one each receive exactly one warm-up generate. Both calls
    // carry identical model, prompt and options, so the retry repeats the request unchanged.
    auto first = orphan.record().generates();
    ASSERT_EQ(first.size(), 1u);
    auto second = test::FakeOllamaRecord::read(fresh).generates();
    ASSERT_EQ(second.size(), 1u);
    for (const auto& g : {first[0], second[0]}) {
        EXPECT_EQ(g.prompt, "hi");
        EXPECT_EQ(g.model, "gemma3:4b");
        EXPECT_EQ(g.options, json({{"num_ctx", 16384}, {"temperature", 0.3}, {"num_predict", 1}}));
    }
    // The call log holds the failed warm-up first and the successful retry second.
    auto log = test::jsonLines(supportFile("trajectory.jsonl"));
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0]["error"], "Distillation failed: stale model");
    EXPECT_EQ(log[1]["response"], "ok");
}

TEST(Processes, ParentsAndListenersComeFromProc) {
    test::TempDir scratch;
    // A command name with ") " must not confuse the stat parser.
    std::string odd = scratch.file("x) y");
    ASSERT_TRUE(Files::copy("/bin/sleep", odd, 0755));
    Child child(odd, {odd, "30"});
    ASSERT_TRUE(child.running());
    // Waits so that `/proc` shows the exec'd program rather than the pre-exec image.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));   // past exec
    EXPECT_EQ(Proc::parentOf(child.pid()), ::getpid());
    EXPECT_TRUE(Processes::descendsFrom(child.pid(), ::getpid()));
    EXPECT_FALSE(Processes::descendsFrom(::getpid(), child.pid()));
    // A pid with no process has no parent.
    EXPECT_FALSE(Proc::parentOf(0x3fffffff));

    auto listed = Processes::withCommandLineContaining(odd + " 30");
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].pid, child.pid());
    EXPECT_EQ(listed[0].commandLine, odd + " 30");
    // Its first word, cut at the blank, names nothing: by the rule that makes it
    // look orphaned, which is why only the private server's orphans are cleared.
    EXPECT_TRUE(Processes::isOrphan(listed[0]));
    // The parent's command line is `/bin/sh`, whose first word names an existing program, so it is
    // not an orphan.
    EXPECT_FALSE(Processes::isOrphan({::getppid(), "/bin/sh"}));
}

TEST(Processes, AnIPv6ListenerIsFoundAndADetachedStartIsReaped) {
    // The fake is told to listen on the IPv6 loopback, so listener lookup must also cover IPv6
    // sockets.
    auto pid = Processes::spawnDetached(test::fakeOllamaPath(), {"serve"},
                                        {{"OLLAMA_HOST", "[::1]:11435"}, {"FAKE_OLLAMA_RECORD", ""}});
    ASSERT_TRUE(pid);
    auto listener = waitForListener(5000);
    EXPECT_EQ(listener, *pid);
    Processes::kill(*pid);
    // The detached waiter reaps it: no zombie is left behind.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // Signal 0 still succeeds on a zombie. It fails only once the process has been reaped, which
    // shows the detached waiter collected it.
    while (::kill(*pid, 0) == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_NE(::kill(*pid, 0), 0);
}

TEST_F(ServerLifecycle, AListenerOfAnotherAccountGetsNothing) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "running a listener under another account needs root (CI runs as root)";
    const std::string setpriv = "/usr/bin/setpriv";
    if (!Files::isExecutableFile(setpriv)) GTEST_SKIP() << "no " << setpriv << " to change accounts";

    // The fake server, started as "nobody", records into a folder that account may write.
    test::TempDir shared;
    // The fake runs under account 65534 and must be able to write its record here.
    ASSERT_EQ(::chmod(shared.path().c_str(), 0777), 0);
    const std::string wrapper = shared.file("as-nobody");
    // The wrapper execs `setpriv` into uid and gid 65534 with no supplementary groups, then runs
    // the fake with the original arguments.
    test::writeFile(wrapper, "#!/bin/sh\nexec " + setpriv + " --reuid=65534 --regid=65534 --clear-groups " +
                                 test::fakeOllamaPath() + " \"$@\"\n");
    ASSERT_EQ(::chmod(wrapper.c_str(), 0755), 0);
    test::FakeOllamaServer foreign({{"FAKE_OLLAMA_RECORD", shared.file("record.jsonl")}},
                                   test::kFakeOllamaPort, wrapper);
    ASSERT_TRUE(foreign.ok()) << "the fake did not start as another account";
    ASSERT_EQ(Processes::listenerAccounts(OllamaClient::kDefaultPort), std::vector<uid_t>{65534});
    test::writeFile(supportFile("server.json"), R"({"parallel":4})");
    // The request count is taken before `ensureServer`, so the checks below show that no probe or
    // prompt reached the foreign listener.
    const std::size_t before = foreign.record().requests().size();

    auto ensured = client().ensureServer({});
    ASSERT_FALSE(ensured);
    EXPECT_EQ(ensured.error().description,
              "Distillation failed: a program of another account is listening on 127.0.0.1:11435, where "
              "Keelfold runs its private model server; nothing was sent to it. Stop that program and try again");
    // Neither a probe nor a prompt reached it, and it was not signalled.
    EXPECT_EQ(foreign.record().requests().size(), before);
    EXPECT_FALSE(foreign.waitForExit(200));
    // Warm-up, pull and generate each stop at the same account check and return the same error,
    // without sending a request.
    for (const auto& failed : {client().warmup("gemma3:4b", {}),
                               client().pull("gemma3:4b", [](std::int64_t, std::int64_t) {}, {}),
                               Status(client().generate("excerpt", "gemma3:4b", std::nullopt, {}).error())})
        EXPECT_EQ(failed.error().description, ensured.error().description);
    EXPECT_EQ(foreign.record().requests().size(), before);
}
