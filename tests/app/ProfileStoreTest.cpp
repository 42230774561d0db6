// The profile files: what counts as a profile, text kept verbatim, and a save
// that fails or is killed half-way leaves the old file or the new one whole.

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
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
    // Each pair is file content and what loading must return: text made only of ASCII or Unicode
    // spaces, or not valid UTF-8, loads as nothing, while any visible text loads with its
    // whitespace kept.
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
        // Both files are removed first so the no-file case really finds none.
        store.remove();
        store.removePending();
        if (content) {
            // The same content goes to both files, so load and loadPending are held to one rule.
            writeFile(dir + "/profile.md", *content);
            writeFile(dir + "/pending.md", *content);
        }
        EXPECT_EQ(store.load(), loaded) << content.value_or("(none)");
        EXPECT_EQ(store.loadPending(), loaded) << content.value_or("(none)");
    }
}

TEST_F(Store, TextIsStoredVerbatimAndFilesArePrivate) {
    // Leading non-ASCII bytes, a CRLF and a four-byte sequence must all survive byte for byte.
    const std::string text = "\xEF\xBB\xBF  # Me\r\n- emoji \xF0\x9F\x9A\x80\n\n";
    EXPECT_FALSE(Files::exists(dir));
    ASSERT_TRUE(store.save(text));
    ASSERT_TRUE(store.savePending("pending"));
    EXPECT_EQ(readFile(profileFile()), text);
    EXPECT_EQ(store.load(), text);
    EXPECT_EQ(store.loadPending(), "pending");

    struct stat st {};
    ASSERT_EQ(::stat(dir.c_str(), &st), 0);
    // The new directory is private to its owner (0700) and the new file readable only by its owner
    // (0600).
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat(profileFile().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // A profile the user chose to share keeps its mode when replaced.
    ::chmod(profileFile().c_str(), 0644);
    // Replacing keeps the mode the file had, 0644 here, instead of resetting it to 0600.
    ASSERT_TRUE(store.save("replaced"));
    ASSERT_EQ(::stat(profileFile().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);

    store.remove();
    store.remove();   // a missing file is nothing to report
    store.removePending();
    EXPECT_FALSE(store.load());
    EXPECT_FALSE(store.loadPending());
    // The folder is empty afterwards, so no temporary file was left behind either.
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
    // The old and new texts differ in size and letter, so a half-written or mixed file could not
    // pass as the old one.
    const std::string old(100000, 'o'), oldPending(50000, 'p');
    ASSERT_TRUE(failing.save(old));
    ASSERT_TRUE(failing.savePending(oldPending));

    // The fault applies to every file operation from here until disk.clear().
    disk.inject(GetParam());
    // For crashBeforeRename the save throws Crash, so the pending save is never attempted.
    try {
        // Each failure is said, with its reason.
        EXPECT_FALSE(failing.save(std::string(200000, 'n')));
        EXPECT_FALSE(failing.savePending(std::string(200000, 'm')));
    } catch (const Crash&) {
        // The process died before the rename; what it left is read by the next start.
    }
    // At least one operation really failed, so the test did not pass by missing the fault.
    EXPECT_GT(disk.failures(), 0);
    disk.clear();

    // A store on the real file system, with no faults, stands for the next start.
    ProfileStore nextStart(dir);
    EXPECT_EQ(nextStart.load(), old);
    EXPECT_EQ(nextStart.loadPending(), oldPending);
    if (GetParam() != Fault::crashBeforeRename) {   // a dead process cleans up nothing
        EXPECT_EQ(listFolder(dir), (std::vector<std::string>{"pending.md", "profile.md"}));
    }

    // The store that saw the faults saves again once the disk is cleared.
    ASSERT_TRUE(failing.save("# Again\n"));
    EXPECT_EQ(nextStart.load(), "# Again\n");
}

// faultTestName turns each Fault into the instance's test name.
INSTANTIATE_TEST_SUITE_P(Faults, StoreFault,
                         ::testing::Values(Fault::noSpace, Fault::ioError, Fault::shortWrite, Fault::failedSync,
                                           Fault::failedRename, Fault::crashBeforeRename),
                         faultTestName);

TEST_F(Store, AProfileThatCannotBeReadWhollyIsAbsentNotHalfShown) {
    ASSERT_TRUE(store.save(std::string(300000, 'a')));
    FaultyFileSystem disk;
    // The broken read hits only profile.md.
    disk.inject(Fault::brokenRead, "profile.md");
    EXPECT_FALSE(ProfileStore(dir, disk).load());
    disk.clear();
    // Once the fault is gone the same file loads whole, all 300000 bytes.
    EXPECT_EQ(ProfileStore(dir, disk).load()->size(), 300000u);
}

TEST_F(Store, AKilledSaveLeavesTheOldOrTheNewProfileWhole) {
    const std::string a(2'000'000, 'a'), b(3'000'000, 'b');
    ASSERT_TRUE(store.save(a));
    // The kill lands later in each round, 500 µs plus 900 µs per round: 500 µs in round 0, 10400
    // µs in round 11, so different steps of save are cut.
    for (int round = 0; round < 12; ++round) {
        pid_t child = ::fork();
        ASSERT_GE(child, 0);
        // The child never leaves this loop; only the SIGKILL ends it, so it never returns into the
        // test.
        if (child == 0) {
            for (;;) {
                (void)store.save(b);
                (void)store.save(a);
            }
        }
        std::this_thread::sleep_for(std::chrono::microseconds(500 + 900 * round));
        ::kill(child, SIGKILL);
        int status = 0;
        ::waitpid(child, &status, 0);
        auto loaded = store.load();
        ASSERT_TRUE(loaded);
        // A truncated or mixed file, or a leftover temporary one, would fail this check.
        EXPECT_TRUE(*loaded == a || *loaded == b) << "round " << round << ": " << loaded->size() << " bytes";
    }
}

class StoreInTheModel : public AppFixture {};

TEST_F(StoreInTheModel, AProfileThatCannotBeWrittenIsStillShown) {
    FaultyFileSystem disk;
    // The fault is set before creation, so writing the first built profile fails.
    disk.inject(Fault::noSpace);
    builds.push_back(returning(std::string("# Built while the disk was full\n")));
    auto model = AppModel::create(dependencies(disk));
    platform.settle();
    EXPECT_EQ(model->state().stage, Stage::of(Stage::Kind::ready));
    EXPECT_EQ(model->state().profile, "# Built while the disk was full\n");
    EXPECT_FALSE(fileExists("profile.md"));
    // Nothing claims it was saved: the reason is shown until the disk takes it.
    ASSERT_TRUE(model->state().storeProblem);
    // rfind from 0 checks that the message starts with this text.
    EXPECT_EQ(model->state().storeProblem->rfind("Keelfold couldn't save ", 0), 0u) << *model->state().storeProblem;
    EXPECT_NE(model->state().storeProblem->find("(No space left on device)"), std::string::npos);

    disk.clear();
    // The next refresh tick writes the waiting profile now that the disk allows it.
    platform.advance(1800);   // the next tick writes what is waiting
    platform.settle();
    EXPECT_FALSE(model->state().storeProblem);
    EXPECT_EQ(readFile(supportFile("profile.md")), "# Built while the disk was full\n");
}

TEST_F(StoreInTheModel, EachFileThatFailsIsSaidUntilItIsWritten) {
    struct Case {
        const char* file;
        const char* says;
    };
    // Each case fails a different file, and the message must name what that file holds.
    for (const Case& c : {Case{"profile.md", "your profile"}, Case{"claims.json", "the claims you removed or wrote"}}) {
        SCOPED_TRACE(c.file);
        FaultyFileSystem disk;
        writeFile(supportFile("profile.md"), "# Me\n- You climb.\n- You bake bread.\n");
        platform.prefs.setDate("lastBuilt", platform.clock);
        auto model = AppModel::create(dependencies(disk));
        platform.settle();
        // The fault is injected after loading, so only the writes caused by striking fail.
        disk.inject(Fault::ioError, c.file);
        // Striking a claim writes both the profile without that line and claims.json with the
        // struck text.
        model->strikeClaim("You bake bread.");
        ASSERT_TRUE(model->state().storeProblem);
        EXPECT_EQ(*model->state().storeProblem, std::string("Keelfold couldn't save ") + c.says +
                                                    " (Input/output error). What you see is kept while Keelfold "
                                                    "runs and saved as soon as the disk allows.");
        // Quitting tries once more, and the disk takes it now.
        disk.clear();
        // stopWork saves at once: the checks follow with no settle in between.
        model->stopWork();
        EXPECT_FALSE(model->state().storeProblem);
        EXPECT_EQ(readFile(supportFile("profile.md")), "# Me\n- You climb.\n");
        EXPECT_NE(readFile(supportFile("claims.json")).find("You bake bread."), std::string::npos);
        // The model is released and background work joined before claims.json is removed, so the
        // next case starts with no struck claims.
        model.reset();
        platform.joinBackground();
        std::filesystem::remove(supportFile("claims.json"));
    }
}

TEST_F(StoreInTheModel, EditsAreWrittenAfterAPauseAndOnQuit) {
    FaultyFileSystem disk;
    writeFile(supportFile("profile.md"), "# Me\nYou climb.\n");
    platform.prefs.setDate("lastBuilt", platform.clock);
    auto model = AppModel::create(dependencies(disk));
    platform.settle();
    // Typing: the field follows every key, the file only the pause after.
    for (const char* text : {"# Me\nYou climb", "# Me\nYou climb o", "# Me\nYou climb often.\n"}) {
        model->editProfile(text);
        platform.advance(0.5);
    }
    EXPECT_EQ(model->state().profile, "# Me\nYou climb often.\n");
    EXPECT_EQ(readFile(supportFile("profile.md")), "# Me\nYou climb.\n");
    platform.advance(1);
    EXPECT_EQ(readFile(supportFile("profile.md")), "# Me\nYou climb often.\n");

    // What was typed just before quitting is not lost.
    model->editProfile("# Me\nYou climb often, and bake.\n");
    // stopWork writes the last edit at once, without waiting for the pause.
    model->stopWork();
    EXPECT_EQ(readFile(supportFile("profile.md")), "# Me\nYou climb often, and bake.\n");
    // An edit after stopWork is still written when the model is destroyed.
    model->editProfile("# Me\nYou bake.\n");
    model.reset();
    EXPECT_EQ(readFile(supportFile("profile.md")), "# Me\nYou bake.\n");
}

TEST_F(StoreInTheModel, ADamagedClaimsFileIsSetAsideAndSaidNeverOverwrittenWithNothing) {
    const std::string damaged = "{\"struck\": [{\"text\": \"You smoke.\"";   // cut short
    for (bool canMoveAside : {true, false}) {
        SCOPED_TRACE(canMoveAside ? "set aside" : "cannot be moved");
        // The support folder is emptied each round so files set aside in the first round do not
        // count in the second.
        for (const auto& e : std::filesystem::directory_iterator(settings.supportDir)) std::filesystem::remove_all(e);
        writeFile(supportFile("profile.md"), "# Me\n- You climb.\n- You bake bread.\n");
        writeFile(supportFile("claims.json"), damaged);
        platform.prefs.setDate("lastBuilt", platform.clock);
        FaultyFileSystem disk;
        // A failed rename onto the aside name means the damaged file cannot be moved.
        if (!canMoveAside) disk.inject(Fault::failedRename, "claims.json.damaged");
        auto model = AppModel::create(dependencies(disk));
        platform.settle();
        ASSERT_TRUE(model->state().notice);
        EXPECT_NE(model->state().notice->find("claims.json is damaged"), std::string::npos) << *model->state().notice;

        model->strikeClaim("You bake bread.");
        if (canMoveAside) {
            // The damaged file is kept aside, and the new list starts afresh.
            std::vector<std::string> aside;
            for (const auto& e : std::filesystem::directory_iterator(settings.supportDir))
                if (e.path().filename().string().rfind("claims.json.damaged-", 0) == 0) aside.push_back(e.path());
            ASSERT_EQ(aside.size(), 1u);
            EXPECT_EQ(readFile(aside[0]), damaged);
            // The notice names the aside path so the user can find the old file.
            EXPECT_NE(model->state().notice->find(aside[0]), std::string::npos);
            EXPECT_NE(readFile(supportFile("claims.json")).find("You bake bread."), std::string::npos);
        } else {
            // When it cannot be moved aside, the damaged file stays as it was rather than being
            // replaced by the new list.
            EXPECT_EQ(readFile(supportFile("claims.json")), damaged);
        }
        model.reset();
        platform.joinBackground();
    }
}

}  // namespace
}  // namespace kf::test
