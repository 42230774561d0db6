// The profile files: what counts as a profile, text kept verbatim, and a save
// that fails or is killed half-way leaves the old file or the new one whole.

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "AppFixture.h"
#include "support/Files.h"
#include "testsupport/FaultyFileSystem.h"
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

using Fault = FaultyFileSystem::Fault;

// Every way a save can fail: the old profile and pending update stay whole,
// no temporary file is left beside them, and the store works again once the
// disk does.
class StoreFault : public Store, public ::testing::WithParamInterface<Fault> {};

TEST_P(StoreFault, AFailedSaveLeavesTheOldFilesWhole) {
    FaultyFileSystem disk;
    ProfileStore failing(dir, disk);
    const std::string old(100000, 'o'), oldPending(50000, 'p');
    failing.save(old);
    failing.savePending(oldPending);

    disk.inject(GetParam());
    try {
        failing.save(std::string(200000, 'n'));
        failing.savePending(std::string(200000, 'm'));
    } catch (const Crash&) {
        // The process died before the rename; what it left is read by the next start.
    }
    EXPECT_GT(disk.failures(), 0);
    disk.clear();

    ProfileStore nextStart(dir);
    EXPECT_EQ(nextStart.load(), old);
    EXPECT_EQ(nextStart.loadPending(), oldPending);
    if (GetParam() != Fault::crashBeforeRename) {   // a dead process cleans up nothing
        EXPECT_EQ(listFolder(dir), (std::vector<std::string>{"pending.md", "profile.md"}));
    }

    failing.save("# Again\n");
    EXPECT_EQ(nextStart.load(), "# Again\n");
}

INSTANTIATE_TEST_SUITE_P(Faults, StoreFault,
                         ::testing::Values(Fault::noSpace, Fault::ioError, Fault::shortWrite, Fault::failedSync,
                                           Fault::failedRename, Fault::crashBeforeRename),
                         faultTestName);

TEST_F(Store, AProfileThatCannotBeReadWhollyIsAbsentNotHalfShown) {
    store.save(std::string(300000, 'a'));
    FaultyFileSystem disk;
    disk.inject(Fault::brokenRead, "profile.md");
    EXPECT_FALSE(ProfileStore(dir, disk).load());
    disk.clear();
    EXPECT_EQ(ProfileStore(dir, disk).load()->size(), 300000u);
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
    FaultyFileSystem disk;
    disk.inject(Fault::noSpace);
    builds.push_back(returning(std::string("# Built while the disk was full\n")));
    auto model = AppModel::create(dependencies(disk));
    platform.settle();
    EXPECT_EQ(model->state().stage, Stage::of(Stage::Kind::ready));
    EXPECT_EQ(model->state().profile, "# Built while the disk was full\n");
    EXPECT_FALSE(fileExists("profile.md"));
}

}  // namespace
}  // namespace kf::test
