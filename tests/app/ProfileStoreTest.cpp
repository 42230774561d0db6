// The profile files: what counts as a profile, text kept verbatim, and a save
// that fails or is killed half-way leaves the old file or the new one whole.

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "AppFixture.h"
#include "support/Files.h"
#include "testsupport/MessagesFixture.h"

namespace kf::test {
namespace {

class Store : public ::testing::Test {
protected:
    TempDir temp;
    std::string dir = temp.file("data/Keelfold");
    ProfileStore store{dir};
    std::string profileFile() const { return dir + "/profile.md"; }
};

TEST_F(Store, OnlyATextWithSomethingVisibleIsAProfile) {
    const std::pair<std::optional<std::string>, std::optional<std::string>> cases[] = {
        {std::nullopt, std::nullopt},                              // no file
        {"", std::nullopt},
        {"\n  \n", std::nullopt},
        {"\t\r\n\v\f", std::nullopt},
        {"\xC2\xA0\xE2\x80\xA8\xE3\x80\x80", std::nullopt},        // no-break, line and ideographic spaces
        {"# Me\xFF\n", std::nullopt},                              // not UTF-8
        {" a ", " a "},
        {"\n  # Me  \n\n", "\n  # Me  \n\n"},
    };
    for (const auto& [content, loaded] : cases) {
        store.remove();
        store.removePending();
        if (content) {
            writeFile(dir + "/profile.md", *content);
            writeFile(dir + "/pending.md", *content);
        }
        EXPECT_EQ(store.load(), loaded) << content.value_or("(none)");
        EXPECT_EQ(store.loadPending(), loaded) << content.value_or("(none)");
    }
}

TEST_F(Store, TextIsStoredVerbatimAndFilesArePrivate) {
    const std::string text = "\xEF\xBB\xBF  # Me\r\n- emoji \xF0\x9F\x9A\x80\n\n";
    EXPECT_FALSE(Files::exists(dir));
    store.save(text);
    store.savePending("pending");
    EXPECT_EQ(readFile(profileFile()), text);
    EXPECT_EQ(store.load(), text);
    EXPECT_EQ(store.loadPending(), "pending");

    struct stat st {};
    ASSERT_EQ(::stat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat(profileFile().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // A profile the user chose to share keeps its mode when replaced.
    ::chmod(profileFile().c_str(), 0644);
    store.save("replaced");
    ASSERT_EQ(::stat(profileFile().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);

    store.remove();
    store.remove();   // a missing file is nothing to report
    store.removePending();
    EXPECT_FALSE(store.load());
    EXPECT_FALSE(store.loadPending());
    EXPECT_EQ(listFolder(dir), std::vector<std::string>{});
}

// The disk fills up half-way through a write, or the process dies before the
// new file is moved into place.
class FailingDisk : public FileSystem {
public:
    enum class Fault { none, diskFull, diesBeforeRename };
    Fault fault = Fault::none;

    ssize_t write(int fd, const char* data, std::size_t size) override {
        if (fault != Fault::diskFull) return FileSystem::write(fd, data, size);
        if (size > 1) return FileSystem::write(fd, data, size / 2);
        errno = ENOSPC;
        return -1;
    }
    int rename(const std::string& from, const std::string& to) override {
        if (fault != Fault::diesBeforeRename) return FileSystem::rename(from, to);
        errno = EIO;
        return -1;
    }
};

TEST_F(Store, AFailedSaveLeavesTheOldProfileWhole) {
    FailingDisk disk;
    ProfileStore failing(dir, disk);
    const std::string old(100000, 'o');
    failing.save(old);
    for (auto fault : {FailingDisk::Fault::diskFull, FailingDisk::Fault::diesBeforeRename}) {
        disk.fault = fault;
        failing.save(std::string(200000, 'n'));
        EXPECT_EQ(readFile(profileFile()), old);
        EXPECT_EQ(listFolder(dir), std::vector<std::string>{"profile.md"});   // no half-written sibling
    }
}

TEST_F(Store, AKilledSaveLeavesTheOldOrTheNewProfileWhole) {
    const std::string a(2'000'000, 'a'), b(3'000'000, 'b');
    store.save(a);
    for (int round = 0; round < 12; ++round) {
        pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            for (;;) {
                store.save(b);
                store.save(a);
            }
        }
        std::this_thread::sleep_for(std::chrono::microseconds(500 + 900 * round));
        ::kill(child, SIGKILL);
        int status = 0;
        ::waitpid(child, &status, 0);
        auto loaded = store.load();
        ASSERT_TRUE(loaded);
        EXPECT_TRUE(*loaded == a || *loaded == b) << "round " << round << ": " << loaded->size() << " bytes";
    }
}

class StoreInTheModel : public AppFixture {};

TEST_F(StoreInTheModel, AProfileThatCannotBeWrittenIsStillShown) {
    FailingDisk disk;
    disk.fault = FailingDisk::Fault::diskFull;
    builds.push_back(returning(std::string("# Built while the disk was full\n")));
    auto model = AppModel::create(dependencies(disk));
    platform.settle();
    EXPECT_EQ(model->state().stage, Stage::of(Stage::Kind::ready));
    EXPECT_EQ(model->state().profile, "# Built while the disk was full\n");
    EXPECT_FALSE(fileExists("profile.md"));
}

}  // namespace
}  // namespace kf::test
