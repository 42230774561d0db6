// The model's stages on the virtual clock: creation, access polling, access
// loss, retry, the stored settings and the token's move to the keyring.

#include <chrono>

#include "AppFixture.h"
#include "messages/ChatDB.h"
#include "testsupport/BackupFixture.h"

namespace kf::test {
namespace {

using Kind = Stage::Kind;
using namespace std::chrono_literals;

// A profile with content, so it is not treated as blank.
constexpr const char* kProfile = "# Me\n- likes climbing\n";

// AppFixture unchanged: each test drives the model through ManualPlatform's hand-moved clock and
// queues.
class State : public AppFixture {};

// Each row sets what is stored: a profile file, a pending file, a published link and a readable
// database. It gives the stage right after create() and after the first drained tick.
TEST_F(State, CreationPicksTheStageFromWhatIsStored) {
    struct Case {
        const char* name;
        std::optional<std::string> profile, pending;
        bool link, readable;
        Kind atCreation;
        Kind afterFirstTick;
    } cases[] = {
        {"profile and pending", kProfile, "# New\n", false, true, Kind::updatePending, Kind::updatePending},
        {"profile, link", kProfile, std::nullopt, true, true, Kind::live, Kind::live},
        {"profile only", kProfile, std::nullopt, false, true, Kind::ready, Kind::ready},
        {"no profile, readable", std::nullopt, std::nullopt, false, true, Kind::building, Kind::building},
        {"no profile, unreadable", std::nullopt, std::nullopt, true, false, Kind::needsGrant, Kind::needsGrant},
        {"blank profile counts as none", std::string(" \n\t\n"), std::nullopt, false, false, Kind::needsGrant,
         Kind::needsGrant},
        // With a profile the database is not looked at until the first tick.
        {"profile, unreadable", kProfile, std::nullopt, true, false, Kind::live, Kind::accessLost},
        {"profile and pending, unreadable", kProfile, "# New\n", false, false, Kind::updatePending,
         Kind::accessLost},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Clearing the preferences each round keeps one case's link or date out of the next.
        platform.prefs.values.clear();
        platform.prefs.setDate("lastBuilt", platform.clock);   // no background rebuild is due
        store().remove();
        store().removePending();
        if (c.profile) writeFile(supportFile("profile.md"), *c.profile);
        if (c.pending) writeFile(supportFile("pending.md"), *c.pending);
        if (c.link) platform.prefs.setString("publishedURL", "https://example.test/p/1");
        setReadable(c.readable);
        // Only the building case starts a build at creation, so only it needs a scripted result.
        if (c.atCreation == Kind::building) builds.push_back(returning(std::string("built")));

        auto model = create();
        EXPECT_EQ(model->state().stage, stage(c.atCreation));
        // The state's profile is the stored text, except in needsGrant, where it is empty even
        // when a blank file exists.
        EXPECT_EQ(model->state().profile, c.profile && c.atCreation != Kind::needsGrant ? *c.profile : "");
        // Only needsGrant polls every 2 seconds from creation. Every case has exactly one
        // 1800-second refresh timer.
        const bool polls = c.atCreation == Kind::needsGrant;
        EXPECT_EQ(platform.liveTimers(2000ms), polls ? 1u : 0u);
        EXPECT_EQ(platform.liveTimers(1800s), 1u);

        platform.drain();   // the refresh tick that creation scheduled
        EXPECT_EQ(model->state().stage, stage(c.afterFirstTick));
        // Finding the access lost on the first tick also starts the 2-second poll.
        EXPECT_EQ(platform.liveTimers(2000ms), polls || c.afterFirstTick == Kind::accessLost ? 1u : 0u);
        platform.settle();
        // Dropping the model destroys its timer handles, and ManualTimer's destructor clears
        // `live`. After five more seconds no timer of either interval is left running.
        model.reset();
        platform.advance(5);
        EXPECT_EQ(platform.liveTimers(2000ms) + platform.liveTimers(1800s), 0u);
    }
}

TEST_F(State, APendingFileWithoutAProfileIsClearedByTheBuild) {
    writeFile(supportFile("pending.md"), "# Pending\n");
    // The count of 3 is expected back at 0 and removed from the preferences once the build
    // succeeds.
    platform.prefs.setInteger("newInsightCount", 3);
    builds.push_back(returning(std::string("fresh profile")));
    auto model = create();
    EXPECT_EQ(model->state().stage, stage(Kind::building));
    // Kept while the build runs: a failed build would leave it as it was.
    EXPECT_TRUE(fileExists("pending.md"));
    platform.settle();
    EXPECT_EQ(model->state().stage, stage(Kind::ready));
    EXPECT_FALSE(model->state().pendingProfile);
    EXPECT_EQ(model->state().newInsightCount, 0);
    EXPECT_FALSE(fileExists("pending.md"));
    EXPECT_FALSE(platform.prefs.has("newInsightCount"));
}

// Only the exact string "manual" gives manual. Other casing, an empty string, an integer or no
// value all give automatic.
TEST_F(State, UpdateModeIsManualOnlyForExactlyManual) {
    using Stored = std::optional<MemoryPreferences::Value>;
    const std::pair<Stored, UpdateMode> cases[] = {
        {std::string("manual"), UpdateMode::manual},
        {std::string("Manual"), UpdateMode::automatic},
        {std::string("MANUAL"), UpdateMode::automatic},
        {std::string(""), UpdateMode::automatic},
        {std::int64_t{1}, UpdateMode::automatic},
        {std::nullopt, UpdateMode::automatic},
    };
    writeFile(supportFile("profile.md"), kProfile);
    for (const auto& [stored, expected] : cases) {
        platform.prefs.values.clear();
        if (stored) platform.prefs.values["updateMode"] = *stored;
        // Each round creates a fresh model, which reads updateMode at creation.
        EXPECT_EQ(create()->state().mode, expected);
    }
    auto model = create();
    model->setMode(UpdateMode::manual);
    // setMode() stores the mode as the string "manual" or "auto".
    EXPECT_EQ(platform.prefs.string("updateMode"), "manual");
    model->setMode(UpdateMode::automatic);
    EXPECT_EQ(platform.prefs.string("updateMode"), "auto");
}

// MemoryPreferences returns nullopt when the stored type differs. The model then treats these keys
// as never set: ready rather than live, no date and a zero count.
TEST_F(State, StoredValuesOfAnotherTypeCountAsAbsent) {
    writeFile(supportFile("profile.md"), kProfile);
    platform.prefs.setInteger("publishedURL", 5);
    platform.prefs.setString("lastPublished", "yesterday");
    platform.prefs.setString("newInsightCount", "4");
    auto model = create();
    EXPECT_EQ(model->state().stage, stage(Kind::ready));
    EXPECT_FALSE(model->state().publishedURL);
    EXPECT_FALSE(model->state().lastPublished);
    EXPECT_EQ(model->state().newInsightCount, 0);
}

// Without access the model stays in needsGrant, and ten seconds of polling start no build.
TEST_F(State, PollingStartsTheFirstBuildWhenAccessComes) {
    setReadable(false);
    auto model = create();
    platform.drain();
    platform.advance(10);
    EXPECT_EQ(model->state().stage, stage(Kind::needsGrant));
    EXPECT_EQ(buildsRun, 0);

    setReadable(true);
    builds.push_back(returning(std::string("first profile")));
    // The next 2-second poll finds the database readable, starts the build and stops polling.
    platform.advance(2);
    EXPECT_EQ(model->state().stage, stage(Kind::building));
    EXPECT_EQ(platform.liveTimers(2000ms), 0u);
    platform.settle();
    EXPECT_EQ(model->state().stage, stage(Kind::ready));
    EXPECT_EQ(model->state().profile, "first profile");
    EXPECT_EQ(buildsRun, 1);
}

// Access is lost on a refresh tick and found again on a poll. Both published and unpublished
// models return to their resting stage, keep their profile and build nothing.
TEST_F(State, AccessLostAndFoundAgainWithAProfileStartsNoBuild) {
    for (bool link : {true, false}) {
        SCOPED_TRACE(link ? "published" : "unpublished");
        platform.prefs.values.clear();
        writeFile(supportFile("profile.md"), kProfile);
        if (link) platform.prefs.setString("publishedURL", "https://example.test/p/1");
        platform.prefs.setDate("lastBuilt", platform.clock);
        setReadable(true);
        auto model = create();
        platform.drain();
        const Kind resting = link ? Kind::live : Kind::ready;
        EXPECT_EQ(model->state().stage, stage(resting));

        setReadable(false);
        // 1800 seconds reaches the refresh timer once, which checks readability again.
        platform.advance(1800);   // one refresh tick
        EXPECT_EQ(model->state().stage, stage(Kind::accessLost));
        EXPECT_EQ(model->stageDescription(), "access lost");
        // Twenty more seconds are ten polls, all still unreadable.
        platform.advance(20);
        EXPECT_EQ(model->state().stage, stage(Kind::accessLost));

        setReadable(true);
        // One 2-second poll finds access back and stops polling.
        platform.advance(2);
        EXPECT_EQ(model->state().stage, stage(resting));
        EXPECT_EQ(model->state().profile, kProfile);
        EXPECT_EQ(platform.liveTimers(2000ms), 0u);
        EXPECT_EQ(buildsRun, 0);
    }
}

TEST_F(State, AccessLostDuringTheFirstBuildBuildsAgainWhenItReturns) {
    // A not-readable error from the first build gives accessLost with a running poll rather than
    // failed.
    builds.push_back(returning(ChatDBError::makeNotReadable(settings.databasePath)));
    auto model = create();
    platform.settle();
    EXPECT_EQ(model->state().stage, stage(Kind::accessLost));
    EXPECT_EQ(platform.liveTimers(2000ms), 1u);
    builds.push_back(returning(std::string("profile at last")));
    // The next poll sees access again and builds once more.
    platform.advance(2);
    EXPECT_EQ(model->state().stage, stage(Kind::building));
    platform.settle();
    EXPECT_EQ(model->state().profile, "profile at last");
}

TEST_F(State, RetryLeavesAFailure) {
    // With a profile: back to the resting stage, no build, report state reset.
    writeFile(supportFile("profile.md"), kProfile);
    platform.prefs.setString("publishedURL", "https://example.test/p/1");
    platform.prefs.setDate("lastBuilt", platform.clock);
    {
        auto model = create();
        platform.drain();
        model->publish();   // the service is unreachable: failed
        platform.settle();
        ASSERT_TRUE(model->state().stage.is(Kind::failed));
        // The report also goes to the unreachable service, so it fails.
        model->reportFailure();
        platform.settle();
        EXPECT_TRUE(model->state().reportState.is(ReportState::Kind::failed));
        // Trying again after a failed upload uploads again; nothing is built.
        model->retry();
        EXPECT_EQ(model->state().stage, stage(Kind::live));
        EXPECT_TRUE(model->state().publishing);
        // retry() leaves the failure and resets the report state, with no build.
        EXPECT_EQ(model->state().reportState, ReportState::of(ReportState::Kind::idle));
        EXPECT_EQ(buildsRun, 0);
    }
    // Without one: a build when the database is readable, polling when not.
    store().remove();
    // Scripted for the build that the profile-less model starts at creation.
    builds.push_back(returning(Error{Error::Kind::system, 0, "disk on fire"}));
    auto model = create();
    platform.settle();
    EXPECT_EQ(model->state().stage, Stage::failed("disk on fire"));
    // stageDescription() prefixes "failed: " to the message.
    EXPECT_EQ(model->stageDescription(), "failed: disk on fire");
    builds.push_back(returning(Error{Error::Kind::system, 0, "still on fire"}));
    model->retry();
    // With the database readable, retry() starts the second scripted build at once.
    EXPECT_EQ(model->state().stage, stage(Kind::building));
    platform.settle();
    setReadable(false);
    // With it unreadable, retry() goes to needsGrant and starts the poll instead of building, so
    // buildsRun stays at 2.
    model->retry();
    EXPECT_EQ(model->state().stage, stage(Kind::needsGrant));
    EXPECT_EQ(platform.liveTimers(2000ms), 1u);
    EXPECT_EQ(buildsRun, 2);
}

TEST_F(State, StartWhileBuildingChangesNothing) {
    builds.push_back(reporting({StatusEvent{"Reading chat 3 of 9"}}, std::string("done")));
    auto model = create();
    platform.drain();
    // runBackground() runs the scripted build on this thread. Its results come back as posted
    // functions, taken here one at a time.
    platform.runBackground();
    platform.runNext();   // extraction done
    platform.runNext();   // the status report
    ASSERT_EQ(model->state().statusText, "Reading chat 3 of 9");
    int told = 0;
    // Counts observer notifications, to show that start() raises none while a build runs.
    model->observe([&] { ++told; });
    model->start();
    EXPECT_EQ(model->state().statusText, "Reading chat 3 of 9");
    EXPECT_EQ(told, 0);
    platform.settle();
    EXPECT_EQ(buildsRun, 1);
}

TEST_F(State, ATokenFoundInThePreferencesMovesToTheKeyring) {
    writeFile(supportFile("profile.md"), kProfile);
    platform.prefs.setString("writeToken", "legacy-token");
    // Creation moves a token found in the preferences into the keyring and removes the preference.
    create();
    EXPECT_EQ(platform.keyring.token(), "legacy-token");
    EXPECT_FALSE(platform.prefs.has("writeToken"));

    // The keyring wins over a stale preference.
    platform.prefs.setString("writeToken", "older");
    // The keyring already holds a token, so the stale preference does not replace it.
    create();
    EXPECT_EQ(platform.keyring.token(), "legacy-token");
}

TEST_F(State, ATokenThatCannotMoveToTheKeyringMovesToAPrivateFile) {
    writeFile(supportFile("profile.md"), kProfile);
    platform.prefs.setString("writeToken", "legacy-token");
    // An unavailable keyring fails the write.
    platform.keyring.unavailable = true;
    auto model = create();
    // The token lands in secret-writeToken in the support folder, and the notice names that path.
    EXPECT_EQ(readFile(supportFile("secret-writeToken")), "legacy-token");
    EXPECT_FALSE(platform.prefs.has("writeToken"));
    ASSERT_TRUE(model->state().notice);
    EXPECT_NE(model->state().notice->find(supportFile("secret-writeToken")), std::string::npos);
}

TEST_F(State, ChoosingADatabaseStoresItAndChecksAccessAtOnce) {
    setReadable(false);
    auto model = create();
    platform.drain();
    ASSERT_EQ(model->state().stage, stage(Kind::needsGrant));
    EXPECT_EQ(model->state().databasePath, settings.databasePath);

    // A backup folder is a database too.
    writePhoneBackup(temp.file("backup"), "");
    builds.push_back(returning(std::string("from the phone")));
    // The text is stored as given with its "~", while the state holds the resolved path, and
    // access is checked at once.
    model->chooseDatabase("~/backup");
    EXPECT_EQ(platform.prefs.string("databasePath"), "~/backup");
    EXPECT_EQ(model->state().databasePath, temp.file("backup"));
    EXPECT_EQ(model->state().stage, stage(Kind::building));
    platform.settle();
    // The build reads the resolved path.
    EXPECT_EQ(buildPaths, std::vector<std::string>{temp.file("backup")});
    EXPECT_EQ(model->state().profile, "from the phone");

    // The choice outlives the model; an unreadable one is noticed at once.
    EXPECT_EQ(create()->state().databasePath, temp.file("backup"));
    // A missing file goes straight to accessLost without waiting for a poll.
    model->chooseDatabase(temp.file("nothing-here.db"));
    EXPECT_EQ(model->state().stage, stage(Kind::accessLost));
    // An empty choice removes the preference and falls back to the settings' default path.
    model->chooseDatabase("");
    EXPECT_FALSE(platform.prefs.has("databasePath"));
    EXPECT_EQ(model->state().databasePath, settings.databasePath);
}

TEST_F(State, WorkFinishingAfterTheModelIsGoneDoesNothing) {
    // The model is dropped before its build runs. The build still runs, but the profile file and
    // lastBuilt are never written.
    builds.push_back(reporting({StatusEvent{"late"}}, std::string("orphan profile")));
    auto model = create();
    std::weak_ptr<AppModel> weak = model;
    model.reset();
    EXPECT_TRUE(weak.expired());
    platform.settle();
    // An hour later nothing has changed either, so no timer outlived the model.
    platform.advance(3600);
    EXPECT_EQ(buildsRun, 1);
    EXPECT_FALSE(fileExists("profile.md"));
    EXPECT_FALSE(platform.prefs.has("lastBuilt"));
}

TEST_F(State, ADisplayOnlyModelShowsItsStateAndDoesNothing) {
    AppState shown;
    shown.stage = stage(Kind::live);
    shown.profile = kProfile;
    shown.publishedURL = "https://example.test/p/1";
    // A display-only model shows the given state, and every action on it is ignored: no preference
    // written, no build, no file.
    auto model = AppModel::displayOnly(dependencies(), shown);
    model->start();
    model->publish();
    model->deleteProfile();
    model->setMode(UpdateMode::manual);
    platform.settle();
    platform.advance(3600);
    EXPECT_EQ(model->state().stage, stage(Kind::live));
    EXPECT_EQ(model->state().profile, kProfile);
    EXPECT_TRUE(platform.prefs.values.empty());
    EXPECT_EQ(buildsRun, 0);
    EXPECT_FALSE(fileExists("profile.md"));
}

}  // namespace
}  // namespace kf::test
