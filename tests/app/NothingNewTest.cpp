// A refresh with nothing new to read does nothing: the stamp of the messages
// file is compared before any copy, a changed file whose messages are the
// same is read but not distilled, and only a build that succeeded is
// remembered. Builds are counted on the virtual clock.

#include <chrono>

#include "AppFixture.h"
#include "app/SourceRecord.h"
#include "support/Files.h"

namespace kf::test {
namespace {

using Kind = Stage::Kind;

constexpr double kHour = 3600;
constexpr const char* kProfile =
    "# About me\nI climb on weekends with Rosa. I work as a nurse in Leeds.\n- Short bit.\n";
const MessagesMark kRead{120, 700000000, 118};

BuildStep built(const std::string& text, MessagesMark read = kRead) {
    Distillation d;
    d.profile = text;
    d.source = read;
    return returning(d);
}

class NothingNew : public AppFixture {
protected:
    std::shared_ptr<AppModel> liveModel() {
        writeFile(supportFile("profile.md"), kProfile);
        platform.prefs.setString("publishedURL", "https://example.test/p/1");
        platform.prefs.setString("updateMode", "manual");
        platform.prefs.setDate("lastBuilt", platform.clock - 7 * kHour);
        return create();
    }
    // A day of refresh ticks.
    void aDayPasses() {
        for (int i = 0; i < 48; ++i) {
            platform.advance(1800);
            platform.settle();
        }
    }
};

TEST_F(NothingNew, ATickWithTheSameDatabaseStartsNoBuild) {
    builds.push_back(built(kProfile));
    auto model = liveModel();
    platform.settle();
    ASSERT_EQ(buildsRun, 1);
    EXPECT_FALSE(buildOptions[0].unchangedIf) << "nothing was recorded before";
    EXPECT_FALSE(buildOptions[0].freshAnswers);

    aDayPasses();
    EXPECT_EQ(buildsRun, 1);

    // Names are not messages: a changed address book builds nothing.
    ASSERT_TRUE(Files::makeDirs(settings.addressBookDir + "/Sources/x"));
    writeFile(settings.addressBookDir + "/Sources/x/AddressBook-v22.abcddb", "changed");
    aDayPasses();
    EXPECT_EQ(buildsRun, 1);

    // New messages are read at the next due tick, comparing with what was read.
    builds.push_back(built(std::string(kProfile) + "She started learning Portuguese this spring.\n",
                           {130, 700000500, 128}));
    messagesArrive();
    platform.advance(1800);
    platform.settle();
    ASSERT_EQ(buildsRun, 2);
    EXPECT_EQ(buildOptions[1].unchangedIf, kRead);
    EXPECT_EQ(model->state().stage, stage(Kind::updatePending));
    EXPECT_EQ(SourceRecord::load(settings.supportDir, FileSystem::real())->mark, (MessagesMark{130, 700000500, 128}));
}

TEST_F(NothingNew, AFailedBuildIsNotRememberedAndIsTriedAgain) {
    builds.push_back(built(kProfile));
    auto model = liveModel();
    platform.settle();
    messagesArrive();
    platform.advance(7 * kHour);
    builds.push_back(returning(Error{Error::Kind::system, 0, "the model stopped"}));
    platform.settle();
    ASSERT_EQ(buildsRun, 2);
    EXPECT_EQ(SourceRecord::load(settings.supportDir, FileSystem::real())->stamp.file.size,
              static_cast<std::int64_t>(std::string("SQLite format 3").size()))
        << "the record still says what the last good build read";

    builds.push_back(built(kProfile));
    platform.advance(1800);
    platform.settle();
    EXPECT_EQ(buildsRun, 3);
    aDayPasses();
    EXPECT_EQ(buildsRun, 3);
}

TEST_F(NothingNew, AChangedFileWithTheSameMessagesIsReadButChangesNothing) {
    builds.push_back(built(kProfile));
    auto model = liveModel();
    platform.settle();
    const auto lastBuilt = platform.prefs.date("lastBuilt");

    Distillation same;
    same.source = kRead;
    same.sourceUnchanged = true;
    builds.push_back(returning(same));
    messagesArrive();   // the file changed, its messages did not
    platform.advance(7 * kHour);
    platform.settle();
    ASSERT_EQ(buildsRun, 2);
    EXPECT_EQ(model->state().stage, stage(Kind::live));
    EXPECT_EQ(model->state().profile, kProfile);
    EXPECT_EQ(platform.prefs.date("lastBuilt"), lastBuilt) << "nothing was built";
    // The new stamp is remembered: the next ticks read nothing.
    aDayPasses();
    EXPECT_EQ(buildsRun, 2);
}

TEST_F(NothingNew, RegenerateAlwaysBuildsAndAsksAfreshWhileOtherVisibleBuildsReuse) {
    builds.push_back(built(kProfile));   // the first build, on its own
    auto model = create();
    platform.settle();
    ASSERT_EQ(buildsRun, 1);
    EXPECT_FALSE(buildOptions[0].freshAnswers);

    builds.push_back(built(kProfile));
    model->start();   // "Regenerate profile", with nothing new
    platform.settle();
    ASSERT_EQ(buildsRun, 2);
    EXPECT_TRUE(buildOptions[1].freshAnswers);
    EXPECT_FALSE(buildOptions[1].unchangedIf);

    builds.push_back(returning(Error{Error::Kind::system, 0, "the model stopped"}));
    model->start();
    platform.settle();
    ASSERT_TRUE(model->state().stage.is(Kind::failed));
    builds.push_back(built(kProfile));
    model->retry();   // trying again pays only for what the failed build left unread
    platform.settle();
    ASSERT_EQ(buildsRun, 4);
    EXPECT_FALSE(buildOptions[3].freshAnswers);
}

TEST_F(NothingNew, OtherModelsReadTheSameMessagesAgain) {
    builds.push_back(built(kProfile));
    auto model = liveModel();
    platform.settle();
    model.reset();

    settings.model = "another:7b";
    builds.push_back(built(kProfile));
    platform.prefs.setDate("lastBuilt", platform.clock - 7 * kHour);
    model = create();
    platform.settle();
    EXPECT_EQ(buildsRun, 2);
    EXPECT_FALSE(buildOptions[1].unchangedIf);
}

TEST(SourceRecordFile, OnlyAWholeRecordIsTrusted) {
    TempDir dir;
    const SourceRecord record{{"/m/chat.db", {10, 20}, {-1, 0}}, {1, 2, 3}, "m", "s"};
    record.save(dir.path(), FileSystem::real());
    EXPECT_EQ(SourceRecord::load(dir.path(), FileSystem::real()), record);
    const std::string whole = readFile(dir.file("source.json"));
    for (const std::string& spoilt : {whole.substr(0, whole.size() / 2), std::string("[]"), std::string("{}"),
                                      std::string("not json")}) {
        writeFile(dir.file("source.json"), spoilt);
        EXPECT_FALSE(SourceRecord::load(dir.path(), FileSystem::real())) << spoilt;
    }
    SourceRecord::remove(dir.path(), FileSystem::real());
    EXPECT_FALSE(Files::exists(dir.file("source.json")));
}

}  // namespace
}  // namespace kf::test
