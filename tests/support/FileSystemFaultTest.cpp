// The operations built on the files seam, with each primitive failing in turn:
// an atomic write leaves the old file or the new one whole (never a mixture,
// never a temporary file taken for the real one), a failed append leaves the
// file as it was, and a read that breaks off yields nothing rather than part.

#include <fcntl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "testsupport/FaultyFileSystem.h"
#include "testsupport/TestSupport.h"

using namespace kf;
using test::FaultyFileSystem;
using Fault = FaultyFileSystem::Fault;

namespace {

struct FaultCase {
    Fault fault;
    std::optional<int> atomicErrno;   // nothing: the write ends in a crash
    std::optional<int> appendErrno;   // nothing: append does not use the failing primitive
};

const FaultCase kFaults[] = {
    {Fault::noSpace, ENOSPC, ENOSPC},
    {Fault::ioError, EIO, EIO},
    {Fault::shortWrite, ENOSPC, ENOSPC},
    {Fault::failedSync, EIO, std::nullopt},
    {Fault::failedRename, EIO, std::nullopt},
    {Fault::crashBeforeRename, std::nullopt, std::nullopt},
};

void PrintTo(const FaultCase& c, std::ostream* os) { *os << test::faultName(c.fault); }

// The names in a folder, sorted.
std::vector<std::string> entries(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

class FileSystemFault : public ::testing::TestWithParam<FaultCase> {
protected:
    std::string path() const { return dir_.file("state.json"); }

    test::TempDir dir_;
    FaultyFileSystem files_;
};

TEST_P(FileSystemFault, AtomicWriteLeavesTheOldFileOrNoneWhole) {
    const FaultCase& c = GetParam();
    // A reply-sized text, so a short write really cuts it.
    const std::string newer = std::string(5000, 'n') + "\n";
    const std::optional<std::string> olds[] = {"{\"old\":true}\n", std::nullopt};
    for (const auto& old : olds) {
        SCOPED_TRACE(old ? "replacing a file" : "no file before");
        for (const auto& name : entries(dir_.path())) std::filesystem::remove(dir_.file(name));
        if (old) {
            ASSERT_TRUE(files_.writeAtomic(path(), *old));
        }

        files_.inject(c.fault, "state.json");
        bool crashed = false;
        std::optional<Status> written;
        try {
            written = files_.writeAtomic(path(), newer);
        } catch (const test::Crash&) {
            crashed = true;
        }
        files_.clear();

        if (c.atomicErrno) {
            ASSERT_TRUE(written);
            ASSERT_FALSE(*written);
            EXPECT_TRUE(written->error().is(Error::Kind::system, *c.atomicErrno)) << written->error().description;
            EXPECT_EQ(written->error().description.rfind("Couldn't write " + path(), 0), 0u);
            // A failed write cleans up after itself.
            EXPECT_EQ(entries(dir_.path()), old ? std::vector<std::string>{"state.json"} : std::vector<std::string>{});
        } else {
            EXPECT_TRUE(crashed);
            // The dead process's temporary file stays, holding the new bytes,
            // beside the untouched real file.
            auto left = entries(dir_.path());
            ASSERT_EQ(left.size(), old ? 2u : 1u);
            EXPECT_EQ(left.back().rfind("state.json.tmp-", 0), 0u) << left.back();
            EXPECT_EQ(test::readFile(dir_.file(left.back())), newer);
        }
        EXPECT_GE(files_.failures(), 1);
        // The next read sees the old file whole, or none.
        EXPECT_EQ(files_.readAll(path()), old);

        // And the next write goes through, whatever was left behind.
        ASSERT_TRUE(files_.writeAtomic(path(), "{\"next\":1}"));
        EXPECT_EQ(files_.readAll(path()), "{\"next\":1}");
    }
}

TEST_P(FileSystemFault, FailedAppendLeavesTheFileAsItWas) {
    const FaultCase& c = GetParam();
    ASSERT_TRUE(files_.append(path(), "{\"line\":1}\n"));

    files_.inject(c.fault, "state.json");
    const std::string second = "{\"line\":2,\"text\":\"" + std::string(3000, 'x') + "\"}\n";
    Status appended = files_.append(path(), second);
    files_.clear();
    ASSERT_TRUE(files_.append(path(), "{\"line\":3}\n"));

    if (c.appendErrno) {
        ASSERT_FALSE(appended);
        EXPECT_TRUE(appended.error().is(Error::Kind::system, *c.appendErrno)) << appended.error().description;
        // Nothing of the failed record stays to run into the next one.
        EXPECT_EQ(files_.readAll(path()), "{\"line\":1}\n{\"line\":3}\n");
    } else {
        EXPECT_TRUE(appended) << appended.error().description;
        EXPECT_EQ(files_.readAll(path()), "{\"line\":1}\n" + second + "{\"line\":3}\n");
    }
}

INSTANTIATE_TEST_SUITE_P(Faults, FileSystemFault, ::testing::ValuesIn(kFaults),
                         [](const auto& info) { return std::string(test::faultName(info.param.fault)); });

TEST(FileSystemFaultRead, AReadThatBreaksOffYieldsNothing) {
    test::TempDir dir;
    FaultyFileSystem files;
    const std::string path = dir.file("harness-cached.js");
    test::writeFile(path, "function distill() { return 'whole'; }\n");
    files.inject(Fault::brokenRead, "harness-cached.js");
    EXPECT_EQ(files.readAll(path), std::nullopt);
    EXPECT_EQ(files.failures(), 1);
    files.clear();
    EXPECT_EQ(files.readAll(path), "function distill() { return 'whole'; }\n");
}

// Records the renames and the syncs of folders, in order; a folder's sync
// fails with `folderSyncErrno` when it is set.
class FolderSyncs : public FileSystem {
public:
    int open(const std::string& path, int flags, unsigned mode) override {
        int fd = FileSystem::open(path, flags, mode);
        if (fd >= 0 && (flags & O_DIRECTORY)) folders_[fd] = path;
        return fd;
    }
    int sync(int fd) override {
        auto folder = folders_.find(fd);
        if (folder == folders_.end()) return FileSystem::sync(fd);
        events.push_back("sync " + folder->second);
        if (folderSyncErrno) {
            errno = *folderSyncErrno;
            return -1;
        }
        return FileSystem::sync(fd);
    }
    int close(int fd) override {
        folders_.erase(fd);
        return FileSystem::close(fd);
    }
    int rename(const std::string& from, const std::string& to) override {
        events.push_back("rename to " + to);
        return FileSystem::rename(from, to);
    }

    std::vector<std::string> events;
    std::optional<int> folderSyncErrno;

private:
    std::map<int, std::string> folders_;
};

TEST(FileSystemFolderSync, ARenameIntoPlaceIsFollowedBySyncingItsFolder) {
    test::TempDir dir;
    FolderSyncs files;
    const std::string path = dir.file("profile.md");
    ASSERT_TRUE(files.writeAtomic(path, "text"));
    EXPECT_EQ(files.events, (std::vector<std::string>{"rename to " + path, "sync " + dir.path()}));

    files.events.clear();
    ASSERT_TRUE(files.move(path, dir.file("profile.old")));
    EXPECT_EQ(files.events, (std::vector<std::string>{"rename to " + dir.file("profile.old"), "sync " + dir.path()}));
}

TEST(FileSystemFolderSync, AFolderThatFailsToSyncFailsTheWriteUnlessItCannotSyncAtAll) {
    struct Case {
        int error;
        bool fails;
    };
    for (const Case& c : {Case{EIO, true}, Case{ENOSPC, true}, Case{EINVAL, false}}) {
        SCOPED_TRACE(c.error);
        test::TempDir dir;
        FolderSyncs files;
        files.folderSyncErrno = c.error;
        Status written = files.writeAtomic(dir.file("claims.json"), "{}");
        EXPECT_EQ(!written, c.fails);
        if (!written) {
            EXPECT_TRUE(written.error().is(Error::Kind::system, c.error)) << written.error().description;
        }
    }
}

}  // namespace
