/*
 * Tests the call log that `Trajectory` writes as one JSON object per line in the support folder.
 * It covers success and failure fields, file and folder modes, the size cap and its single
 * truncation marker, and rotation into the previous file. It also covers joining the previous and
 * current runs for upload, serialised appends from many threads, and records queued just before
 * exit. Records are queued, so each test calls `flush()`, `rotate()` or `combinedForUpload()`
 * before reading files. The helpers check the shape of a timestamp, read a file's last bytes and
 * make a sparse current file of a chosen size.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <thread>

#include "ModelTestSupport.h"
#include "model/Trajectory.h"
#include "support/Files.h"

using namespace kf;
using nlohmann::json;

namespace {

// The exact line appended once when a record arrives while the file is over the cap.
const std::string kMarker = "{\"marker\":\"truncated \xE2\x80\x94 local trajectory cap reached\"}\n";
// The line `combinedForUpload()` puts between a non-empty previous run and the current one.
const std::string kRunMarker = "{\"marker\":\"=== current run ===\"}\n";

// 2024-03-01T12:00:00Z
bool isWholeSecondUtc(const std::string& ts) {
    // Each 'd' must be a digit and every other character must match exactly. A timestamp with
    // fractional seconds or an offset fails the length check.
    const std::string shape = "dddd-dd-ddTdd:dd:ddZ";
    if (ts.size() != shape.size()) return false;
    for (std::size_t i = 0; i < ts.size(); ++i)
        if (shape[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(ts[i])) : ts[i] != shape[i]) return false;
    return true;
}

// Returns at most the last n bytes, or an empty string if the file cannot be opened. For example,
// a 100-byte file with n 30 reads from offset 70, while n 200 reads the whole file from 0.
std::string tail(const std::string& path, std::size_t n) {
    int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0) return {};
    off_t size = ::lseek(fd, 0, SEEK_END);
    off_t from = size > static_cast<off_t>(n) ? size - static_cast<off_t>(n) : 0;
    std::string out(static_cast<std::size_t>(size - from), '\0');
    ssize_t got = ::pread(fd, out.data(), out.size(), from);
    ::close(fd);
    // A failed or short `pread` trims the result to what was actually read.
    out.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
    return out;
}

class TrajectoryTest : public test::ModelTest {
protected:
    std::string current() const { return supportFile("trajectory.jsonl"); }
    std::string previous() const { return supportFile("trajectory.prev.jsonl"); }
    // A sparse current file of the given size.
    void makeCurrentOfSize(std::uint64_t bytes) {
        test::writeFile(current(), "");
        // `truncate` extends the empty file without writing data, so reaching the cap costs almost
        // no disk space.
        ASSERT_EQ(::truncate(current().c_str(), static_cast<off_t>(bytes)), 0);
    }
};

}  // namespace

TEST_F(TrajectoryTest, SuccessAndFailureRecordsCarryTheirOwnFields) {
    EXPECT_FALSE(Files::exists(current()));
    // A prompt with non-ASCII bytes must come back byte for byte.
    log_.record("gemma3:4b", "prompt \xC2\xB7 one", std::string("reply"), std::nullopt, 42);
    log_.record("other", "prompt two", std::nullopt, std::string("Distillation failed: x"), 7);
    log_.flush();

    auto lines = test::jsonLines(current());
    ASSERT_EQ(lines.size(), 2u);
    for (const auto& l : lines) EXPECT_TRUE(isWholeSecondUtc(l["ts"].get<std::string>())) << l;
    EXPECT_EQ(lines[0]["model"], "gemma3:4b");
    EXPECT_EQ(lines[0]["prompt"], "prompt \xC2\xB7 one");
    EXPECT_EQ(lines[0]["response"], "reply");
    EXPECT_EQ(lines[0]["ms"], 42);
    EXPECT_FALSE(lines[0].contains("error"));
    EXPECT_EQ(lines[1]["error"], "Distillation failed: x");
    EXPECT_EQ(lines[1]["ms"], 7);
    EXPECT_FALSE(lines[1].contains("response"));

    struct stat st;
    ASSERT_EQ(::stat(current().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // The support folder itself is kept to the owner only, with mode 0700.
    ASSERT_EQ(::stat(supportFile("").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(TrajectoryTest, CapAllowsExactlyTheLimitThenWritesOneMarkerAndDrops) {
    // At the cap the file still takes a record.
    makeCurrentOfSize(Trajectory::kCapBytes);
    log_.record("m", "at cap", std::string("r"), std::nullopt, 1);
    log_.flush();
    auto size = Files::size(current());
    ASSERT_TRUE(size);
    EXPECT_GT(*size, Trajectory::kCapBytes);
    EXPECT_NE(tail(current(), 200).find("\"at cap\""), std::string::npos);

    // One byte over: one marker, the record dropped, later ones dropped silently.
    makeCurrentOfSize(Trajectory::kCapBytes + 1);
    log_.record("m", "over", std::string("r"), std::nullopt, 1);
    log_.record("m", "over again", std::nullopt, std::string("e"), 1);
    log_.flush();
    // One byte over the cap: only the marker is added, so the size is the cap plus 1 plus the
    // marker length.
    EXPECT_EQ(*Files::size(current()), Trajectory::kCapBytes + 1 + kMarker.size());
    EXPECT_EQ(tail(current(), kMarker.size()), kMarker);
    log_.record("m", "still over", std::string("r"), std::nullopt, 1);
    log_.flush();
    EXPECT_EQ(*Files::size(current()), Trajectory::kCapBytes + 1 + kMarker.size());

    // Rotation starts a fresh file that takes records again.
    log_.rotate();
    log_.record("m", "after rotation", std::string("r"), std::nullopt, 1);
    log_.flush();
    auto lines = test::jsonLines(current());
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0]["prompt"], "after rotation");
    Files::remove(previous());   // 64 MB of sparse file, not worth keeping
}

TEST_F(TrajectoryTest, RotationMovesEveryQueuedRecordToThePreviousFile) {
    test::writeFile(previous(), "old previous\n");
    // All 50 records are still queued, with no flush. `rotate()` must write them all before moving
    // the file, and it replaces the old previous file rather than appending to it.
    for (int i = 0; i < 50; ++i) log_.record("m", std::to_string(i), std::string("r"), std::nullopt, i);
    log_.rotate();
    EXPECT_FALSE(Files::exists(current()));
    auto lines = test::jsonLines(previous());
    ASSERT_EQ(lines.size(), 50u);
    EXPECT_EQ(lines.back()["prompt"], "49");

    // Without a current file, rotation leaves no previous file either.
    log_.rotate();
    EXPECT_FALSE(Files::exists(previous()));
    EXPECT_FALSE(Files::exists(current()));
}

TEST_F(TrajectoryTest, UploadJoinsPreviousAndCurrentRuns) {
    struct Case {
        std::optional<std::string> previous, current;
        std::string expected;
    };
    // An empty previous file counts as none. A non-empty previous file always gets the run marker,
    // even when the current file is empty or absent.
    const Case cases[] = {
        {std::nullopt, std::nullopt, ""},
        {std::nullopt, "c1\nc2\n", "c1\nc2\n"},
        {"", "c1\n", "c1\n"},
        {"p1\n", "c1\n", "p1\n" + kRunMarker + "c1\n"},
        {"p1\n", std::nullopt, "p1\n" + kRunMarker},
        {"p1\n", "", "p1\n" + kRunMarker},
    };
    for (const auto& c : cases) {
        Files::remove(previous());
        Files::remove(current());
        if (c.previous) test::writeFile(previous(), *c.previous);
        if (c.current) test::writeFile(current(), *c.current);
        EXPECT_EQ(log_.combinedForUpload(), c.expected)
            << "previous " << c.previous.value_or("(none)") << ", current " << c.current.value_or("(none)");
    }
    Files::remove(previous());
    Files::remove(current());
}

TEST_F(TrajectoryTest, ConcurrentWritersNeverInterleaveLines) {
    constexpr int kThreads = 4, kEach = 150;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([this, t] {
            // Large prompts make a torn write likely if appends were not serialised.
            std::string bulk(20000, static_cast<char>('a' + t));
            for (int i = 0; i < kEach; ++i)
                log_.record("m", std::to_string(t) + ":" + std::to_string(i) + bulk,
                                   std::string("r"), std::nullopt, i);
        });
    for (auto& th : threads) th.join();
    log_.flush();

    auto lines = test::jsonLines(current());
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kEach));
    std::set<std::string> ids;
    for (const auto& l : lines) {
        ASSERT_TRUE(l.is_object());
        std::string prompt = l["prompt"];
        // The id is the "t:i" prefix before the first bulk letter. Unique ids show that no record
        // was lost or duplicated.
        ids.insert(prompt.substr(0, prompt.find_first_of("abcd")));
    }
    EXPECT_EQ(ids.size(), static_cast<std::size_t>(kThreads * kEach));
}

TEST_F(TrajectoryTest, RecordsQueuedJustBeforeExitStillLand) {
    // The child queues 200 records and exits at once; all 200 must land, in order.
    auto res = test::run({test::clientChildPath(), "record", "200"}, {{"XDG_DATA_HOME", data_.path()}});
    ASSERT_EQ(res.exitCode, 0) << res.err;
    auto lines = test::jsonLines(current());
    ASSERT_EQ(lines.size(), 200u);
    EXPECT_EQ(lines.back()["prompt"], "199");
}
