/*
 * Checks the file helpers from the outside through real files and modes: atomic writes and the
 * mode each one leaves, a private temporary folder that removes itself, private folders made or
 * tightened, and clean-up of leftover temporary folders named after runs.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/Files.h"
#include "testsupport/TestSupport.h"

using namespace kf;

// The default mode is 0600 whatever the text, and the second write replaces the first whole.
TEST(Files, AtomicWriteReplacesWholeFileWithPrivateMode) {
    test::TempDir dir;
    std::string p = dir.file("a.txt");
    ASSERT_TRUE(Files::writeAtomic(p, "first"));
    ASSERT_TRUE(Files::writeAtomic(p, "second"));
    EXPECT_EQ(*Files::read(p), "second");
    struct stat st;
    ASSERT_EQ(stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // The missing parent folders are not made, so the write fails with a description of its own.
    auto bad = Files::writeAtomic(dir.file("missing/dir/x"), "x");
    EXPECT_FALSE(bad);
    EXPECT_FALSE(bad.error().description.empty());
}

TEST(Files, PrivateTempDirIsOwnerOnlyAndRemoved) {
    test::TempDir dir;
    std::string path;
    {
        // The folder lives only as long as `d`; leaving the block removes it with the file written
        // inside it.
        auto d = Files::PrivateTempDir::create(dir.path(), "kf");
        ASSERT_TRUE(d);
        path = d->path();
        struct stat st;
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700u);
        test::writeFile(path + "/inner", "x");
    }
    EXPECT_FALSE(Files::exists(path));
}

// With keepOwn the given mode applies only to a new file; an existing file keeps whatever mode it
// already has.
TEST(Files, AtomicWriteOfTheUsersFileKeepsTheModeTheyGaveIt) {
    test::TempDir dir;
    std::string p = dir.file("profile.md");
    auto modeOf = [&] {
        struct stat st;
        return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 0777 : 0u;
    };
    ASSERT_TRUE(Files::writeAtomic(p, "new", 0600, FileSystem::Mode::keepOwn));
    EXPECT_EQ(modeOf(), 0600u);
    ASSERT_EQ(::chmod(p.c_str(), 0644), 0);
    ASSERT_TRUE(Files::writeAtomic(p, "replaced", 0600, FileSystem::Mode::keepOwn));
    // The user's 0644 survives the replacement.
    EXPECT_EQ(modeOf(), 0644u);
    EXPECT_EQ(*Files::read(p), "replaced");
    // Our own files are always private, whatever stood there before.
    ASSERT_TRUE(Files::writeAtomic(p, "ours"));
    EXPECT_EQ(modeOf(), 0600u);
}

TEST(Files, PrivateDirIsMadeOrTightened) {
    test::TempDir dir;
    auto modeOf = [](const std::string& path) {
        struct stat st;
        return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 0777 : 0u;
    };
    // The folder and its missing parents are made, and the returned path is checked directly.
    EXPECT_EQ(modeOf(Files::ensurePrivateDir(dir.file("a/b/Keelfold"))), 0700u);
    ASSERT_TRUE(Files::makeDirs(dir.file("wide"), 0755));
    ASSERT_EQ(::chmod(dir.file("wide").c_str(), 0777), 0);
    // A folder already there with mode 0777 is tightened to 0700 rather than left as found.
    EXPECT_EQ(modeOf(Files::ensurePrivateDir(dir.file("wide"))), 0700u);
}

// The names take the form prefix-number-number-six characters; the prefixes "kf" and "ab" are
// removed, while "other" and names with other shapes stay.
TEST(Files, StalePrivateFoldersGoOnlyWhenTheirRunIsGone) {
    test::TempDir tmp;
    auto live = Files::PrivateTempDir::create(tmp.path(), "kf");
    ASSERT_TRUE(live);
    // A folder of a run that no longer exists: pid 1's real start time is not 7.
    const std::string dead = tmp.file("kf-1-7-abcdef"), deadBook = tmp.file("ab-4194303-1-zzzzzz");
    const std::string strangers[] = {tmp.file("kf-notours"), tmp.file("kf-12-34-toolongname"),
                                     tmp.file("other-1-7-abcdef")};
    for (const auto& d : {dead, deadBook}) ASSERT_TRUE(Files::makeDirs(d + "/inner"));
    for (const auto& d : strangers) ASSERT_TRUE(Files::makeDirs(d));
    // A plain file with a dead run's name stays, so only folders are removed.
    test::writeFile(tmp.file("kf-1-7-qwerty"), "a file, not a folder");

    Files::removeStalePrivateDirs(tmp.path());
    EXPECT_TRUE(Files::exists(live->path()));
    EXPECT_FALSE(Files::exists(dead));
    EXPECT_FALSE(Files::exists(deadBook));
    for (const auto& d : strangers) EXPECT_TRUE(Files::exists(d)) << d;
    EXPECT_TRUE(Files::exists(tmp.file("kf-1-7-qwerty")));

    // removeOwnPrivateDirs also removes the live run's folder, which removeStalePrivateDirs kept.
    Files::removeOwnPrivateDirs(tmp.path());
    EXPECT_FALSE(Files::exists(live->path()));
}
