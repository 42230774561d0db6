// The whole headless build through the real executable against a server the
// user runs with the OpenAI-compatible API (the fake one, on a free port):
// named by --model-server or KF_MODEL_SERVER, interrupted, and dying in the
// middle of the build.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "FakeOpenAi.h"
#include "testsupport/TestSupport.h"
#include "tools/SampleGen.h"

using namespace kf::test;
namespace fs = std::filesystem;

// Needed to copy the test process's whole environment for the hand-spawned run below.
extern char** environ;

namespace {

const std::string kKeelfold = KF_KEELFOLD_PATH;
// The harness script that SetUp copies beside the private executable.
const std::string kHarness = KF_HARNESS_JS_PATH;
// The model the fake server reports; every completion request must name it.
const std::string kServedModel = "gemma-3-4b-it-Q4_K_M.gguf";

// Each test gets a private copy of the executable with harness.js beside it, a generated sample
// history and address book, and a reply script for the fake server.
class HeadlessOpenAi : public ::testing::Test {
protected:
    TempDir dir;
    std::string exe = dir.file("bin/keelfold");
    std::string db = dir.file("chat.db");
    std::string out = dir.file("profile.md");
    std::string script = dir.file("replies.json");

    void SetUp() override {
        // A copy with the shipped harness beside it and no Ollama anywhere near.
        fs::create_directories(dir.file("bin"));
        fs::create_directories(dir.file("home"));
        fs::create_directories(dir.file("tmp"));
        fs::copy_file(kKeelfold, exe);
        fs::copy_file(kHarness, dir.file("bin/harness.js"));
        // A fixed seed with 600 messages and 4 contacts gives the same history on every run.
        kf::sample::GenOptions o;
        o.dbPath = db;
        o.addressBookPath = dir.file("AddressBook-v22.abcddb");
        o.messages = 600;
        o.contacts = 4;
        o.seed = 5;
        ASSERT_TRUE(kf::sample::SampleGen::generate(o));
        // Each rule pairs a piece of text from one of the two prompt kinds with the reply the fake
        // gives: one for writing the profile, one for extracting facts.
        nlohmann::json rules = nlohmann::json::array({
            {{"match", "You are writing a short personal profile"},
             {"response", "# Your profile\n\n## Interests\n- You run long trail routes.\n"}},
            {{"match", "FACT: <category>: <sentence>"},
             {"response", "FACT: interests: You run long trail routes on weekend mornings.\n"}},
        });
        // The fake finds this file through FAKE_OPENAI_SCRIPT, which fake() adds.
        writeFile(script, rules.dump());
    }

    // A nullopt value removes the variable from the child's environment. The KF_ model and server
    // variables are all removed, so nothing in the outer environment can pick a model or a server.
    // Entries in extra replace base entries by key.
    std::map<std::string, std::optional<std::string>> env(std::map<std::string, std::optional<std::string>> extra = {}) {
        std::map<std::string, std::optional<std::string>> e{{"HOME", dir.file("home")},
                                                            {"TMPDIR", dir.file("tmp")},
                                                            {"TZ", "UTC"},
                                                            {"LANG", "C.UTF-8"},
                                                            {"XDG_DATA_HOME", dir.file("data")},
                                                            {"KF_SERVICE_URL", "http://127.0.0.1:9"},
                                                            {"KF_MODEL", std::nullopt},
                                                            {"KF_SYNTH_MODEL", std::nullopt},
                                                            {"KF_HARNESS", std::nullopt},
                                                            {"KF_MODEL_SERVER", std::nullopt}};
        for (auto& [k, v] : extra) e[k] = v;
        return e;
    }
    // emplace keeps a FAKE_OPENAI_SCRIPT the caller already set, so only a missing one gets the
    // fixture's script.
    FakeOpenAiServer::Env fake(std::map<std::string, std::optional<std::string>> extra = {}) {
        extra.emplace("FAKE_OPENAI_SCRIPT", script);
        return extra;
    }
    // A "kf-" entry in the private TMPDIR is a database copy that a run failed to remove.
    bool privateCopiesLeft() {
        for (const auto& e : fs::directory_iterator(dir.file("tmp")))
            if (e.path().filename().string().rfind("kf-", 0) == 0) return true;
        return false;
    }
};

}  // namespace

// Covers the flag (with a /v1 suffix, which must still be accepted), the variable, and the flag
// overriding a variable that points elsewhere. The same server serves all three runs in turn.
TEST_F(HeadlessOpenAi, BuildsTheProfileWithTheServersModel) {
    FakeOpenAiServer server(fake());
    ASSERT_TRUE(server.ok());
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::map<std::string, std::optional<std::string>> env;
    } cases[] = {
        {"the flag", {"--model-server", "openai:" + server.baseURL() + "/v1"}, {}},
        {"the variable", {}, {{"KF_MODEL_SERVER", "openai:" + server.baseURL()}}},
        {"the flag wins", {"--model-server", "openai:" + server.baseURL()}, {{"KF_MODEL_SERVER", "ollama:http://127.0.0.1:9"}}},
    };
    // The server's request log grows across cases, so each case checks only the entries after
    // before.
    std::size_t before = 0;
    for (const auto& c : cases) {
        fs::remove(out);
        std::vector<std::string> argv{exe, "--headless", "--out", out};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        argv.push_back(db);
        auto r = run(argv, env(c.env), dir.path(), 300);
        ASSERT_EQ(r.exitCode, 0) << c.name << "\n" << r.out << r.err;
        // The model name comes from the server, marked local, and no download is attempted.
        EXPECT_NE(r.out.find("distilling with " + kServedModel + " (local) \u2026\n"), std::string::npos) << c.name;
        EXPECT_EQ(r.out.find("model download"), std::string::npos) << c.name;
        EXPECT_NE(readFile(out).find("## Interests"), std::string::npos) << c.name;

        auto completions = server.requests("/v1/chat/completions");
        // More than two new requests means the warm-up plus at least two scripted answers.
        ASSERT_GT(completions.size(), before + 2) << c.name;
        for (std::size_t i = before; i < completions.size(); ++i) {
            EXPECT_EQ(completions[i]["model"], kServedModel) << c.name;
            EXPECT_EQ(completions[i]["temperature"], 0.3) << c.name;
        }
        // Each run opens with a one-token "hi" warm-up before any real prompt.
        EXPECT_EQ(completions[before]["prompt"], "hi") << "the warm-up first";
        EXPECT_EQ(completions[before]["max_tokens"], 1);
        before = completions.size();
    }
    // A server the user runs replaces starting one, so the data folder gets no server.json.
    EXPECT_FALSE(fs::exists(dir.file("data/Keelfold/server.json"))) << "no server of ours was started";
}

// KF_MODEL names a model this server does not have. The run must stop with one message before any
// completion request and without writing the profile.
TEST_F(HeadlessOpenAi, AModelTheServerLacksIsNotDownloaded) {
    FakeOpenAiServer server(fake());
    ASSERT_TRUE(server.ok());
    auto r = run({exe, "--headless", "--out", out, "--model-server", "openai:" + server.baseURL(), db},
                 env({{"KF_MODEL", "gemma3:4b"}}), dir.path(), 120);
    EXPECT_EQ(r.exitCode, 1) << r.out;
    EXPECT_EQ(r.err, "error: Distillation failed: the model server at " + server.baseURL() +
                         " doesn't have gemma3:4b; load it in that server, or choose one it has\n");
    EXPECT_FALSE(fs::exists(out));
    EXPECT_TRUE(server.requests("/v1/chat/completions").empty());
}

TEST_F(HeadlessOpenAi, AServerThatDiesMidBuildFailsTheBuild) {
    // The warm-up and one answer, then the server is gone.
    FakeOpenAiServer server(fake({{"FAKE_OPENAI_DIE_AFTER", "2"}}));
    ASSERT_TRUE(server.ok());
    auto r = run({exe, "--headless", "--out", out, "--model-server", "openai:" + server.baseURL(), db}, env(),
                 dir.path(), 300);
    // Whichever request fails first, the run must end with exactly one "error: " line, no profile
    // file, and no private copy left in TMPDIR.
    EXPECT_TRUE(server.died());
    EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
    EXPECT_EQ(r.err.rfind("error: ", 0), 0u) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << "one error line: " << r.err;
    EXPECT_EQ(r.out.find("profile written"), std::string::npos);
    EXPECT_FALSE(fs::exists(out));
    EXPECT_FALSE(privateCopiesLeft());
}

TEST_F(HeadlessOpenAi, AnInterruptEndsTheRunWhileTheServerIsStillThinking) {
    // A two-minute delay holds the warm-up unanswered, so the signal arrives while the request is
    // in flight.
    FakeOpenAiServer server(fake({{"FAKE_OPENAI_DELAY_MS", "120000"}}));
    ASSERT_TRUE(server.ok());
    // Started by hand, to be interrupted.
    std::map<std::string, std::string> merged;
    // Starts from the test's own environment and then applies env(), where nullopt values erase
    // the key, the same way run() treats them.
    for (char** e = environ; *e; ++e) {
        std::string kv = *e;
        if (auto eq = kv.find('='); eq != std::string::npos) merged[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    for (const auto& [k, v] : env()) {
        if (v) merged[k] = *v;
        else merged.erase(k);
    }
    std::vector<std::string> envStrings;
    for (const auto& [k, v] : merged) envStrings.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& s : envStrings) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<std::string> args{exe, "--headless", "--out", out, "--model-server", "openai:" + server.baseURL(), db};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // stdout and stderr go to /dev/null, since only the exit status and the files are checked.
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    ASSERT_EQ(::posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);

    // Once the warm-up waits on the server.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Polls every 20 ms for up to 60 s until the warm-up reaches the server.
    while (server.requests("/v1/chat/completions").empty() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // Exactly one request: the warm-up, still held by the delay.
    ASSERT_EQ(server.requests("/v1/chat/completions").size(), 1u);
    ::kill(pid, SIGINT);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    // The run must catch SIGINT and exit normally with 128 + 2 = 130, not die from the signal.
    EXPECT_EQ(WEXITSTATUS(status), 128 + SIGINT);
    EXPECT_FALSE(fs::exists(out));
    EXPECT_FALSE(privateCopiesLeft());
}

TEST_F(HeadlessOpenAi, AServerNameThatIsNoneFailsBeforeAnythingIsRead) {
    // A bare URL with no prefix, a prefix with no URL, and an unknown prefix must all be rejected
    // before extraction, so stdout stays empty.
    for (const char* named : {"http://127.0.0.1:8080", "openai:", "lmstudio:http://x"}) {
        auto r = run({exe, "--headless", "--out", out, "--model-server", named, db}, env(), dir.path(), 60);
        EXPECT_EQ(r.exitCode, 1) << named;
        EXPECT_EQ(r.out, "") << named;
        EXPECT_EQ(r.err, std::string("error: \"") + named +
                             "\" is not a model server: use ollama:http://HOST:PORT for an Ollama server or "
                             "openai:http://HOST:PORT for an OpenAI-compatible one (llama.cpp's llama-server, "
                             "LocalAI, LM Studio, vLLM)\n")
            << named;
    }
    // The tray application says the same and does not start.
    auto tray = run({exe, "--model-server", "nonsense"}, env({{"DISPLAY", std::nullopt}, {"WAYLAND_DISPLAY", std::nullopt},
                                                               {"QT_QPA_PLATFORM", std::nullopt}}),
                    dir.path(), 60);
    EXPECT_EQ(tray.exitCode, 1);
    EXPECT_EQ(tray.err.rfind("error: \"nonsense\" is not a model server", 0), 0u) << tray.err;
}
