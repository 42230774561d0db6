// The server record and the call log when their files fail: a record that
// cannot be written leaves the old one whole and never vouches for a server,
// and a call-log append that fails loses that record only.

#include <sys/stat.h>

#include <filesystem>

#include "FaultServer.h"
#include "ModelTestSupport.h"
#include "support/Files.h"
#include "support/Strings.h"
#include "testsupport/FaultyFileSystem.h"

using namespace kf;
using nlohmann::json;
using test::FaultServer;
using test::FaultyFileSystem;
using Fault = FaultyFileSystem::Fault;

namespace {

// Temporary siblings of `name` left in `dir`.
std::vector<std::string> leftovers(const std::string& dir, const std::string& name) {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir))
        if (e.path().filename().string().rfind(name + ".tmp-", 0) == 0) out.push_back(e.path());
    return out;
}

// A server on a port of the test's own that answers every request properly,
// and an "ollama" that only notes each start: the record decides whether a
// server is started, and a start is what the test can see.
class StateFileFault : public test::ModelTest {
protected:
    StateFileFault() : server_({FaultServer::okHead(19) + R"({"version":"0.1.0"})"}) {
        config_.port = server_.port();
        config_.probeTimeout = std::chrono::milliseconds(2000);
        config_.startProbes = 3;
        const std::string program = scratch_.file("ollama");
        test::writeFile(program, "#!/bin/sh\necho \"$@\" >> '" + scratch_.file("starts") + "'\n");
        ::chmod(program.c_str(), 0755);
        config_.binaryCandidates = {program};
    }
    // The starts noted so far, once there are at least `expected` (the start
    // is detached, so its note may come a moment after ensureServer returns).
    int starts(int expected) const {
        const std::string notes = scratch_.file("starts");
        auto count = [&] {
            return Files::exists(notes) ? static_cast<int>(Strings::splitLines(test::readFile(notes)).size()) : 0;
        };
        for (int i = 0; i < 500 && count() < expected; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return count();
    }
    std::optional<std::string> record() const { return Files::read(supportFile("server.json")); }

    FaultServer server_;
    test::TempDir scratch_;
    FaultyFileSystem files_;
};

struct RecordCase {
    Fault fault;
    std::optional<std::string> before;   // server.json before the start
};

void PrintTo(const RecordCase& c, std::ostream* os) { *os << test::faultName(c.fault); }

class ServerRecordFault : public StateFileFault, public ::testing::WithParamInterface<RecordCase> {};

TEST_P(ServerRecordFault, AnUnwrittenRecordLeavesTheOldOneWholeAndVouchesForNothing) {
    const RecordCase& c = GetParam();
    if (c.before) test::writeFile(supportFile("server.json"), *c.before);
    OllamaClient client(config_, log_, files_);

    files_.inject(c.fault, "server.json");
    bool crashed = false;
    try {
        Status ensured = client.ensureServer({});
        // A record that could not be written is no reason to fail the build.
        EXPECT_TRUE(ensured) << ensured.error().description;
    } catch (const test::Crash&) {
        crashed = true;
    }
    files_.clear();
    EXPECT_EQ(crashed, c.fault == Fault::crashBeforeRename);
    EXPECT_GE(files_.failures(), 1);
    EXPECT_EQ(starts(1), 1);
    EXPECT_EQ(record(), c.before);
    EXPECT_EQ(leftovers(supportDir(), "server.json").size(), crashed ? 1u : 0u);

    // The next start does not take a leftover for the record: the server
    // is replaced once more, and only then recorded.
    OllamaClient next(config_, log_, files_);
    ASSERT_TRUE(next.ensureServer({}));
    EXPECT_EQ(starts(2), 2);
    EXPECT_EQ(json::parse(record().value_or("null")), json({{"parallel", 4}}));
    ASSERT_TRUE(next.ensureServer({}));
    EXPECT_EQ(starts(2), 2);
}

const RecordCase kRecordCases[] = {
    {Fault::noSpace, R"({"parallel":2})"},
    {Fault::ioError, std::nullopt},
    {Fault::shortWrite, std::nullopt},
    {Fault::failedSync, R"({"parallel":2})"},
    {Fault::failedRename, R"({"parallel":2})"},
    {Fault::crashBeforeRename, R"({"parallel":2})"},
};
INSTANTIATE_TEST_SUITE_P(Faults, ServerRecordFault, ::testing::ValuesIn(kRecordCases),
                         [](const auto& info) { return std::string(test::faultName(info.param.fault)); });

TEST_F(StateFileFault, ARecordThatCannotBeReadWhollyIsNotTrusted) {
    test::writeFile(supportFile("server.json"), R"({"parallel":4})");
    OllamaClient client(config_, log_, files_);
    files_.inject(Fault::brokenRead, "server.json");
    ASSERT_TRUE(client.ensureServer({}));
    files_.clear();
    EXPECT_EQ(files_.failures(), 1);
    EXPECT_EQ(starts(1), 1);
    EXPECT_EQ(json::parse(record().value_or("null")), json({{"parallel", 4}}));
}

// The prompt (or marker) of each line of a call-log text; "(not JSON)" for
// a line that is no whole record.
std::vector<std::string> prompts(const std::string& text) {
    std::vector<std::string> out;
    for (const auto& line : Strings::splitLines(text)) {
        auto l = json::parse(line, nullptr, false);
        out.push_back(l.is_object() ? l.value("prompt", l.value("marker", "?")) : "(not JSON)");
    }
    return out;
}

// Call-log appends that fail in each way a write can.
class CallLogFault : public StateFileFault, public ::testing::WithParamInterface<Fault> {
protected:
    std::vector<std::string> promptsIn(const std::string& name) { return prompts(test::readFile(supportFile(name))); }
};

TEST_P(CallLogFault, AFailedAppendLosesThatRecordOnly) {
    Trajectory log(supportDir(), files_);
    // Long enough that a short write really cuts the record.
    const std::string reply(4000, 'r');
    log.record("m", "before", reply, std::nullopt, 1);
    log.flush();
    files_.inject(GetParam(), "trajectory.jsonl");
    log.record("m", "lost", reply, std::nullopt, 2);
    log.flush();
    files_.clear();
    EXPECT_EQ(files_.failures(), 1);
    log.record("m", "after", std::nullopt, std::string("Distillation failed: x"), 3);
    log.flush();
    EXPECT_EQ(promptsIn("trajectory.jsonl"), (std::vector<std::string>{"before", "after"}));

    // Rotation and the upload still work on what is there.
    log.rotate();
    log.record("m", "next run", reply, std::nullopt, 4);
    log.flush();
    EXPECT_EQ(promptsIn("trajectory.prev.jsonl"), (std::vector<std::string>{"before", "after"}));
    EXPECT_EQ(prompts(log.combinedForUpload()),
              (std::vector<std::string>{"before", "after", "=== current run ===", "next run"}));
}

INSTANTIATE_TEST_SUITE_P(Faults, CallLogFault, ::testing::Values(Fault::noSpace, Fault::ioError, Fault::shortWrite),
                         test::faultTestName);

TEST_F(StateFileFault, AFailedRotationLosesNoRecordAndTheNextOneWorks) {
    Trajectory log(supportDir(), files_);
    log.record("m", "one", std::string("r"), std::nullopt, 1);
    files_.inject(Fault::failedRename, "trajectory.prev.jsonl");
    log.rotate();
    files_.clear();
    EXPECT_EQ(files_.failures(), 1);
    log.record("m", "two", std::string("r"), std::nullopt, 2);
    log.rotate();
    log.record("m", "three", std::string("r"), std::nullopt, 3);
    log.flush();
    EXPECT_EQ(prompts(log.combinedForUpload()), (std::vector<std::string>{"one", "two", "=== current run ===", "three"}));
}

}  // namespace
