// The storage contract, the same tests on both stores: SQLite in a data
// folder, and PostgreSQL in a fresh database of the test cluster (skipped,
// and saying so, where KF_TEST_POSTGRES is unset; CI sets it).

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "PgTestDatabase.h"
#include "server/PgStore.h"
#include "server/SqliteStore.h"
#include "testsupport/TestSupport.h"

using namespace kf::server;
using namespace kf::test;

namespace {

// Builds a rendering whose HTML and gzip parts both carry `text`, so a test can tell from view(id,
// View::html) or View::gzip which write's page the store is serving.
Page::Rendering page(const std::string& text) { return Page::Rendering{"<p>" + text + "</p>", "gz:" + text}; }

class StoreContract : public ::testing::TestWithParam<std::string> {
protected:
    // Each test runs once per store parameter; for PostgreSQL it gets a fresh database of the test
    // cluster and stages uploads under the temp folder's "incoming", while SQLite keeps everything
    // in the "data" folder.
    void SetUp() override {
        ASSERT_TRUE(Crypto::init());
        if (GetParam() == "postgresql") {
            auto cluster = testPostgres();
            // GTEST_SKIP in SetUp skips the test body as well, so the postgresql instances are
            // reported as skipped rather than passed when no cluster is configured.
            if (!cluster) GTEST_SKIP() << kNoPostgres;
            db = std::make_unique<PgTestDatabase>(*cluster);
            ASSERT_TRUE(db->ok()) << db->error();
            PgStore::Options options;
            options.stagingDir = dir.file("incoming");
            auto opened = PgStore::open(db->dsn(), options);
            ASSERT_TRUE(opened.ok()) << opened.error().description;
            store = std::move(*opened);
        } else {
            auto opened = SqliteStore::open(dir.file("data"), SqliteStore::Options{});
            ASSERT_TRUE(opened.ok()) << opened.error().description;
            store = std::move(*opened);
        }
    }
    // Closes the store while its database and folder still exist.
    void TearDown() override { store.reset(); }

    std::string stage(const std::string& bytes) {
        // Static, so the counter keeps rising across every test and both stores in the process and
        // staged file names never repeat within a run.
        static int n = 0;
        std::string path = store->stagingDir() + "/upload-test-" + std::to_string(n++);
        writeFile(path, bytes);
        return path;
    }

    TempDir dir;
    std::unique_ptr<PgTestDatabase> db;
    std::unique_ptr<Store> store;
};

// Two distinct token hashes: kHash owns the profiles, and kOther stands for a caller holding the
// wrong token.
const Crypto::TokenHash kHash = Crypto::hashToken("token");
const Crypto::TokenHash kOther = Crypto::hashToken("other");

}  // namespace

TEST_P(StoreContract, ProfilesAreKeptWithTheirPagesUnderTheirTokenHash) {
    const std::string id(30, 'a');
    // Non-ASCII bytes and an embedded NUL check that the text comes back byte for byte; sizeof
    // minus one keeps the NUL and drops only the terminator.
    const char raw[] = "# Ada \xF0\x9F\x9A\x80\n\0after a NUL";
    const std::string text(raw, sizeof raw - 1);
    ASSERT_TRUE(store->createProfile(id, kHash, text, page("one"), 1000).ok());
    // A second create with the same id fails with kStoreIdTaken, even with a different hash.
    auto taken = store->createProfile(id, kOther, "again", page("x"), 1001);
    ASSERT_FALSE(taken.ok());
    EXPECT_EQ(taken.error().code, kStoreIdTaken);

    auto found = store->profile(id);
    ASSERT_TRUE(found.ok() && *found);
    EXPECT_EQ((*found)->text, text);
    EXPECT_EQ((*found)->tokenHash, kHash);
    EXPECT_EQ(**store->view(id, View::markdown), text);
    EXPECT_EQ(**store->view(id, View::html), "<p>one</p>");
    EXPECT_EQ(**store->view(id, View::gzip), "gz:one");
    EXPECT_FALSE(*store->view(std::string(30, 'b'), View::html));
    EXPECT_FALSE(*store->profile(std::string(30, 'b')));

    // A replace or delete under the wrong hash returns false and changes nothing; the next reads
    // still show the first write until the owner's replace succeeds.
    EXPECT_FALSE(*store->replaceProfile(id, kOther, "hijack", page("hijack"), 1002));
    EXPECT_TRUE(*store->replaceProfile(id, kHash, "second", page("two"), 1003));
    EXPECT_EQ(**store->view(id, View::html), "<p>two</p>");
    EXPECT_EQ(**store->view(id, View::markdown), "second");
    EXPECT_FALSE(*store->deleteProfile(id, kOther));
    EXPECT_TRUE(*store->deleteProfile(id, kHash));
    EXPECT_FALSE(*store->view(id, View::markdown));
    // Once deleted, the profile is gone for its owner too: a second delete and a replace both
    // return false instead of failing or bringing it back.
    EXPECT_FALSE(*store->deleteProfile(id, kHash));
    EXPECT_FALSE(*store->replaceProfile(id, kHash, "back", page("back"), 1004));
}

// 8 threads times 15 profiles gives 120 concurrent create, replace and read sequences; each thread
// reads back its own write, so any lost or mixed-up write shows in `failed`.
TEST_P(StoreContract, WritesFromManyThreadsAllLand) {
    constexpr int kThreads = 8, kEach = 15;
    std::atomic<int> failed{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                std::string id = Crypto::newId();
                if (!store->createProfile(id, kHash, "t" + std::to_string(t), page("p"), 1).ok() ||
                    !*store->replaceProfile(id, kHash, "u" + std::to_string(i), page("q"), 2) ||
                    **store->view(id, View::markdown) != "u" + std::to_string(i))
                    ++failed;
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(failed, 0);
}

TEST_P(StoreContract, ReportsAreCountedPerAddressAndInTotal) {
    ReportQuota quota;
    quota.totalBytes = 1000;
    quota.clientBytesPerDay = 600;
    quota.clientReportsPerDay = 2;
    // Day 20000 counted in seconds, so day + 10 to day + 30 fall on one day and day + 86400 + 5 on
    // the next, giving the per-day counts a clean boundary.
    const double day = 20000 * 86400.0;
    auto report = [&](const std::string& body, double when) {
        return Report{Crypto::newId(), when, "manual", "live (auto)", body, 0};
    };
    Report first = report(std::string(100, 'a'), day + 10);
    EXPECT_EQ(*store->addReport(first, "10.0.0.1", quota), Admission::stored);
    EXPECT_EQ(*store->addReport(report("b", day + 20), "10.0.0.1", quota), Admission::stored);
    EXPECT_EQ(*store->addReport(report("c", day + 30), "10.0.0.1", quota), Admission::clientFull);
    // The next day the address may send again.
    EXPECT_EQ(*store->addReport(report("d", day + 86400 + 5), "10.0.0.1", quota), Admission::stored);
    EXPECT_EQ(*store->addReport(report(std::string(700, 'e'), day + 86400 + 6), "10.0.0.2", quota),
              Admission::clientFull);
    EXPECT_EQ(*store->addReport(report(std::string(500, 'f'), day + 86400 + 7), "10.0.0.2", quota), Admission::stored);
    // The stored bodies come to 100 + 1 + 1 + 500 = 602 bytes, so another 500 would pass
    // totalBytes 1000, and a fresh address gets totalFull instead of clientFull.
    EXPECT_EQ(*store->addReport(report(std::string(500, 'g'), day + 86400 + 8), "10.0.0.3", quota), Admission::totalFull);

    auto found = store->report(first.id);
    ASSERT_TRUE(found.ok() && *found);
    EXPECT_EQ((*found)->body, first.body);
    EXPECT_EQ((*found)->trigger, "manual");
    EXPECT_EQ((*found)->stage, "live (auto)");
    auto all = store->reports();
    ASSERT_TRUE(all.ok());
    // The four stored reports are the ones admitted above; the refused ones were never kept.
    ASSERT_EQ(all->size(), 4u);
    EXPECT_EQ(all->back().id, first.id) << "newest first";
    EXPECT_TRUE(all->front().body.empty()) << "listed without bodies";
}

// With a 10000-byte total, three 4003-byte trajectories would come to 12009 if each one added to
// the total, so the third round only passes if an attach replaces the report's earlier trajectory.
TEST_P(StoreContract, TrajectoriesReplaceEachOtherAndCountOnce) {
    ReportQuota quota;
    quota.totalBytes = 10'000;
    quota.clientBytesPerDay = 10'000;
    Report r{Crypto::newId(), 100, "failure", "failed", "{}", 0};
    ASSERT_EQ(*store->addReport(r, "10.0.0.1", quota), Admission::stored);
    const std::string gz = std::string("\x1f\x8b\x08", 3) + std::string(4000, 't');
    for (int round = 0; round < 3; ++round) {
        ASSERT_EQ(*store->trajectoryRoom("10.0.0.1", gz.size(), 100, quota), Admission::stored) << round;
        // A different address in each round keeps each round's upload apart from the others'
        // per-address allowance.
        auto attached = store->attachTrajectory(r.id, stage(gz), "10.0.1." + std::to_string(round), 100, quota);
        ASSERT_TRUE(attached.ok()) << attached.error().description;
        EXPECT_EQ(*attached, Admission::stored) << "a new trajectory replaces the old in the total, round " << round;
    }
    EXPECT_EQ((*store->report(r.id))->trajectoryBytes, gz.size());
    std::string staged = stage(gz);
    // Attaching to an id with no report gives noReport.
    EXPECT_EQ(*store->attachTrajectory(std::string(30, 'f'), staged, "10.0.0.1", 100, quota), Admission::noReport);
    EXPECT_FALSE(::access(staged.c_str(), F_OK) == 0) << "a staged upload that is not kept is removed";
    quota.totalBytes = 5000;
    // 4003 + 2000 = 6003 bytes asked for against a total lowered to 5000.
    EXPECT_EQ(*store->trajectoryRoom("10.0.0.1", gz.size() + 2000, 100, quota), Admission::totalFull);
}

INSTANTIATE_TEST_SUITE_P(Stores, StoreContract, ::testing::Values("sqlite", "postgresql"),
                         [](const auto& info) { return info.param; });
