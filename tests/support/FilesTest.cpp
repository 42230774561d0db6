#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/Files.h"
#include "testsupport/TestSupport.h"

using namespace kf;

TEST(Files, AtomicWriteReplacesWholeFileWithPrivateMode) {
    test::TempDir dir;
    std::string p = dir.file("a.txt");
    ASSERT_TRUE(Files::writeAtomic(p, "first"));
    ASSERT_TRUE(Files::writeAtomic(p, "second"));
    EXPECT_EQ(*Files::read(p), "second");
    struct stat st;
    ASSERT_EQ(stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    auto bad = Files::writeAtomic(dir.file("missing/dir/x"), "x");
    EXPECT_FALSE(bad);
    EXPECT_FALSE(bad.error().description.empty());
}

TEST(Files, PrivateTempDirIsOwnerOnlyAndRemoved) {
    test::TempDir dir;
    std::string path;
    {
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
