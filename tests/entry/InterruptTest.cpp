// A run that is interrupted or killed never leaves the user's message history
// behind in the temporary folder.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "support/Files.h"
#include "testsupport/MessagesFixture.h"
#include "testsupport/TestSupport.h"
#include "tools/SampleGen.h"

// Used to pass the test's environment through to the spawned runs.
extern char** environ;

namespace {

using namespace kf;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

const std::string kKeelfold = KF_KEELFOLD_PATH;

// One sample history large enough that its extraction takes a while, shared
// by the tests of this file.
class Interrupt : public ::testing::Test {
protected:
    // The 60000-message history is generated once for the whole suite. home_ is heap-allocated so
    // that the static teardown can delete it, and deleting the TempDir removes the history.
    static void SetUpTestSuite() {
        home_ = new test::TempDir;
        sample::GenOptions o;
        o.dbPath = home_->file("chat.db");
        o.addressBookPath = home_->file("AddressBook-v22.abcddb");
        o.messages = 60000;
        o.seed = 11;
        ASSERT_TRUE(sample::SampleGen::generate(o));
    }
    static void TearDownTestSuite() {
        delete home_;
        home_ = nullptr;
    }

    // Starts the headless extraction with our temporary folder.
    pid_t startRun() {
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e)
            if (std::string_view(*e).rfind("TMPDIR=", 0) != 0 && std::string_view(*e).rfind("HOME=", 0) != 0)
                env.emplace_back(*e);
        env.push_back("TMPDIR=" + tmp_);
        env.push_back("HOME=" + home_->path());
        std::vector<char*> envp;
        for (auto& s : env) envp.push_back(s.data());
        envp.push_back(nullptr);
        std::string exe = kKeelfold, mode = "--headless", flag = "--no-distill", db = home_->file("chat.db");
        char* argv[] = {exe.data(), mode.data(), flag.data(), db.data(), nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        pid_t pid = -1;
        if (::posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv, envp.data()) != 0) pid = -1;
        posix_spawn_file_actions_destroy(&actions);
        return pid;
    }

    // Waits until the run has made its private folder; false when it ended first.
    bool waitForPrivateCopy(pid_t pid) {
        auto deadline = Clock::now() + std::chrono::seconds(30);
        while (Clock::now() < deadline) {
            for (const auto& e : fs::directory_iterator(tmp_))
                if (e.path().filename().string().rfind("kf-", 0) == 0) return true;
            int status = 0;
            if (::waitpid(pid, &status, WNOHANG) == pid) return false;
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        return false;
    }

    // Names left in this test's TMPDIR; empty after a clean run.
    std::vector<std::string> leftovers() const { return test::listFolder(tmp_); }

    static test::TempDir* home_;
    test::TempDir dir_;
    // tmp_ depends on dir_, which is declared and so initialized before it. Each test gets its own
    // TMPDIR, while home_ is shared.
    std::string tmp_ = dir_.path();
};

test::TempDir* Interrupt::home_ = nullptr;

// For each signal the run must exit normally with 128 + the signal's number, e.g. SIGTERM 15 gives
// 143, and leave TMPDIR empty.
TEST_F(Interrupt, ASignalRemovesThePrivateCopyAndEndsWith128PlusItsNumber) {
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(strsignal(sig));
        pid_t pid = startRun();
        ASSERT_GT(pid, 0);
        ASSERT_TRUE(waitForPrivateCopy(pid)) << "the run ended before its copy could be seen";
        ASSERT_EQ(::kill(pid, sig), 0);
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status)) << "ended by a signal instead of exiting";
        EXPECT_EQ(WEXITSTATUS(status), 128 + sig);
        EXPECT_EQ(leftovers(), std::vector<std::string>{});
    }
}

// SIGKILL cannot be caught, so exactly one folder remains. The next start, even one that then
// fails on a missing database, removes folders of runs that have ended but keeps one whose owner,
// this test process, is still alive.
TEST_F(Interrupt, AFolderLeftByAKilledRunGoesAtTheNextStart) {
    pid_t pid = startRun();
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(waitForPrivateCopy(pid));
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    ASSERT_EQ(::waitpid(pid, nullptr, 0), pid);
    auto left = leftovers();
    ASSERT_EQ(left.size(), 1u) << "SIGKILL leaves the copy behind";

    // A folder of a run that is still alive (this test's own) stays.
    auto alive = Files::PrivateTempDir::create(tmp_, "kf");
    ASSERT_TRUE(alive);
    auto next = test::run({kKeelfold, "--headless", "--no-distill", dir_.file("missing.db")},
                          {{"TMPDIR", tmp_}, {"HOME", home_->path()}});
    EXPECT_EQ(next.exitCode, 1);
    EXPECT_FALSE(Files::exists(tmp_ + "/" + left[0]));
    EXPECT_TRUE(Files::exists(alive->path()));
}

}  // namespace
