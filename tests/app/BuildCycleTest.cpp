// The visible build: how it ends, and how the distiller's reports become the
// progress bar, status line, remaining time and rotating insight.

#include <chrono>
#include <condition_variable>
#include <future>

#include "AppFixture.h"
#include "messages/ChatDB.h"
#include "model/DistillError.h"

namespace kf::test {
namespace {

using Kind = Stage::Kind;
using namespace std::chrono_literals;

// Decimal megabytes, so the byte counts in the download reports below read as round numbers: 100
// MB in 20 s is 5 MB/s.
constexpr std::int64_t MB = 1'000'000;

// The default queued background: work off the main thread runs only when a test calls
// runBackground, settle or drain, so each step of a build can be checked in turn.
class BuildCycle : public AppFixture {};

TEST_F(BuildCycle, ASuccessfulBuildIsStoredAndShownButNotPublished) {
    builds.push_back(returning(std::string("  # Profile\n\nverbatim  ")));
    auto model = create();
    EXPECT_EQ(model->state().statusText, "Reading your messages\u2026");
    // A single 4000 ms timer is live while the build runs. It is the period at which insights
    // rotate in TheLastEightInsightsRotateNewestFirst, and it must be gone once the build ends.
    EXPECT_EQ(platform.liveTimers(4000ms), 1u);
    platform.settle();
    EXPECT_EQ(model->state().stage, stage(Kind::ready));
    // The text is stored and shown as the build returned it, with its leading and trailing spaces
    // kept.
    EXPECT_EQ(model->state().profile, "  # Profile\n\nverbatim  ");
    EXPECT_EQ(readFile(supportFile("profile.md")), "  # Profile\n\nverbatim  ");
    // The success stamps lastBuilt with the platform clock at the moment the build finished.
    EXPECT_EQ(platform.prefs.date("lastBuilt"), platform.clock);
    EXPECT_EQ(platform.liveTimers(4000ms), 0u);
    EXPECT_FALSE(model->state().publishing);
    EXPECT_TRUE(platform.opened.empty());
}

TEST_F(BuildCycle, FailuresEndInAccessLostOnlyWhenTheDatabaseIsUnreadable) {
    const Error notReadable = ChatDBError::makeNotReadable(settings.databasePath);
    const Error notFound = ChatDBError::makeNotFound(settings.databasePath);
    const Error sqlite = ChatDBError::makeSqlite("file is not a database");
    const Error noRuntime = DistillError::makeOllamaNotFound();
    struct Case {
        Error error;
        Stage expected;
    } cases[] = {
        {notReadable, stage(Kind::accessLost)},
        // The file itself: another database is the way on, not the same again.
        {notFound, Stage::failed(notFound.description, Stage::Failure::database)},
        {sqlite, Stage::failed("Database error: file is not a database", Stage::Failure::database)},
        {noRuntime, Stage::failed(noRuntime.description)},
        {cancelledError(), Stage::failed("The build was stopped.")},
    };
    // Each case gets a fresh model and one scripted build. The model is released and the clock
    // moved on by a second before the next case, so no case sees another's timers or stamps.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error.description);
        builds.push_back(returning(c.error));
        auto model = create();
        platform.settle();
        EXPECT_EQ(model->state().stage, c.expected);
        // Only accessLost leaves a 2000 ms timer behind. Every other failure ends with no timer at
        // all.
        EXPECT_EQ(platform.liveTimers(2000ms), c.expected.is(Kind::accessLost) ? 1u : 0u);
        EXPECT_EQ(platform.liveTimers(4000ms), 0u);
        // No failure writes profile.md, whatever its kind.
        EXPECT_FALSE(fileExists("profile.md"));
        model.reset();
        platform.advance(1);
    }
}

TEST_F(BuildCycle, AnEmptyProfileIsReadyAndCountsAsNoneAtTheNextStart) {
    builds.push_back(returning(std::string()));
    auto model = create();
    platform.settle();
    EXPECT_EQ(model->state().stage, stage(Kind::ready));
    EXPECT_EQ(model->state().profile, "");
    // Removing the database file makes it unreadable. The stored empty profile then counts as
    // none, so a new model asks for the grant instead of showing ready.
    setReadable(false);
    EXPECT_EQ(create()->state().stage, stage(Kind::needsGrant));
}

TEST_F(BuildCycle, ReportsMoveTheBarStatusAndEstimateAsTheyArrive) {
    DistillSink sink;
    // The sink is kept so that reports sent after the build has ended can be tried at the end of
    // the test.
    builds.push_back([&](const DistillSink& onProgress, const std::function<void()>& onExtracted, std::stop_token) {
        sink = onProgress;
        onExtracted();
        onProgress(DownloadEvent{2 * MB, 200 * MB});     // 1 %
        onProgress(DownloadEvent{100 * MB, 200 * MB});   // 50 %
        onProgress(DownloadEvent{50 * MB, 200 * MB});    // backwards
        onProgress(DownloadEvent{0, 0});                 // no total: not a download report
        onProgress(StatusEvent{"Studying your conversations\u2026"});
        onProgress(ChunkEvent{0, 10});
        onProgress(ChunkEvent{5, 10});
        onProgress(ChunkEvent{4, 10});                   // the bar never goes back
        onProgress(ChunkEvent{0, -1});                   // a negative total is a status report
        return Result<Distillation>(Distillation{"the profile", {}, false});
    });
    const double start = platform.clock;
    auto model = create();
    const AppState& s = model->state();
    EXPECT_EQ(s.progress, 0);
    platform.drain();   // the refresh tick that creation scheduled
    // The build runs at once, but each of its reports reaches the state only as its own
    // main-thread task. So every runNext below applies exactly one report.
    platform.runBackground();

    platform.runNext();   // messages read and counted
    EXPECT_DOUBLE_EQ(s.progress, 0.06);

    platform.runNext();
    // 2 MB of 200 MB is 0.01 of the download band: 0.06 + 0.0049 = 0.0649.
    EXPECT_DOUBLE_EQ(s.progress, 0.01 * 0.49 + 0.06);
    EXPECT_EQ(s.statusText, "Downloading the local model\u2026");
    EXPECT_FALSE(s.etaText);   // at 2 % or less the estimate waits

    platform.clock = start + 20;   // 100 MB in 20 s: 5 MB/s, 100 MB to go
    platform.runNext();
    EXPECT_DOUBLE_EQ(s.progress, 0.5 * 0.49 + 0.06);
    EXPECT_EQ(s.etaText, "~20s");

    platform.runNext();
    EXPECT_DOUBLE_EQ(s.progress, 0.25 * 0.49 + 0.06);   // set, not raised
    // 150 MB remain at 50 MB per 20 s (2.5 MB/s), which gives 60 s.
    EXPECT_EQ(s.etaText, "~60s");

    // The report with no total moves neither the bar nor the status line.
    platform.runNext();
    EXPECT_DOUBLE_EQ(s.progress, 0.25 * 0.49 + 0.06);
    EXPECT_EQ(s.statusText, "Downloading the local model\u2026");

    platform.runNext();
    EXPECT_EQ(s.statusText, "Studying your conversations\u2026");

    platform.clock = start + 23;   // the first chunk sample counts from the build's start
    platform.runNext();
    EXPECT_DOUBLE_EQ(s.progress, 0.55);   // after a download the distillation starts at 0.55
    EXPECT_EQ(s.etaText, "~4 min");       // 23 s x 10 chunks
    EXPECT_EQ(s.statusText, "Studying your conversations\u2026");

    platform.clock = start + 33;
    platform.runNext();
    EXPECT_DOUBLE_EQ(s.progress, 0.55 + 0.5 * 0.43);
    EXPECT_EQ(s.etaText, "~80s");   // mean 16.5 s x 5

    platform.clock = start + 34;
    platform.runNext();
    EXPECT_DOUBLE_EQ(s.progress, 0.55 + 0.5 * 0.43);
    EXPECT_EQ(s.etaText, "~65s");   // mean 11.33 s x 6: a sample whether or not a chunk was done

    platform.runNext();
    EXPECT_DOUBLE_EQ(s.progress, 0.55 + 0.5 * 0.43);
    // 0.765 is shown as 76%, so the percentage is cut down, not rounded.
    EXPECT_EQ(model->stageDescription(), "building (76% \u2014 Studying your conversations\u2026)");

    platform.runNext();   // the end
    EXPECT_EQ(s.stage, stage(Kind::ready));

    // A report after the build ended changes nothing.
    sink(StatusEvent{"too late"});
    sink(ChunkEvent{9, 10});
    // Anything the late reports posted has run by now, so the checks below see their effect if
    // they had any.
    platform.drain();
    EXPECT_EQ(s.statusText, "Studying your conversations\u2026");
    EXPECT_DOUBLE_EQ(s.progress, 0.55 + 0.5 * 0.43);
}

TEST_F(BuildCycle, TheLastEightInsightsRotateNewestFirst) {
    std::vector<DistillEvent> facts;
    // Nine bulleted facts and then one without a bullet. The shown text drops the leading "- ".
    for (int i = 1; i <= 9; ++i) facts.push_back(FactEvent{"- fact " + std::to_string(i)});
    facts.push_back(FactEvent{"a fact without a bullet"});
    builds.push_back(reporting(facts, std::string("profile")));
    auto model = create();
    const AppState& s = model->state();
    // A rotation tick with no insight yet leaves currentFact empty.
    platform.advance(4);
    EXPECT_FALSE(s.currentFact);   // nothing to rotate yet
    platform.runBackground();
    // This first task is the extraction. The loop below then delivers one fact per task, and each
    // shows the moment it arrives.
    platform.runNext();
    for (int i = 1; i <= 9; ++i) {
        platform.runNext();
        EXPECT_EQ(s.currentFact, "fact " + std::to_string(i));
    }
    std::vector<std::string> shown;
    // Only the newest eight facts (9 down to 2) take part, newest first. So the ninth tick wraps
    // back to fact 9, and fact 1 never comes back.
    for (int tick = 0; tick < 9; ++tick) {
        platform.advance(4, false);
        shown.push_back(*s.currentFact);
    }
    EXPECT_EQ(shown, (std::vector<std::string>{"fact 9", "fact 8", "fact 7", "fact 6", "fact 5", "fact 4",
                                               "fact 3", "fact 2", "fact 9"}));
    // A new insight shows at once and restarts the rotation from the newest.
    platform.runNext();
    EXPECT_EQ(s.currentFact, "a fact without a bullet");
    platform.advance(4, false);
    EXPECT_EQ(s.currentFact, "a fact without a bullet");
    // The first tick after the new fact kept it on screen. The second moves on to the previous
    // newest.
    platform.advance(4, false);
    EXPECT_EQ(s.currentFact, "fact 9");
    platform.drain();
    EXPECT_EQ(s.stage, stage(Kind::ready));
    // Once the build has ended, the rotation timer is gone too.
    EXPECT_EQ(platform.liveTimers(4000ms), 0u);
}

TEST_F(BuildCycle, RemainingTimeIsRoundedToFiveSecondsOrWholeMinutes) {
    // Below 90 s the value drops to a multiple of five, never under 5 (89 → 85, and -3 → 5). From
    // 90 s it is shown in minutes, rounded half up: 149 s is 2.48 → 2 min, while 150 s is 2.5 → 3
    // min.
    const std::pair<double, const char*> cases[] = {
        {-3, "~5s"}, {0, "~5s"}, {9.99, "~5s"}, {10, "~10s"}, {12, "~10s"}, {89, "~85s"},
        {90, "~2 min"}, {149, "~2 min"}, {150, "~3 min"}, {3600, "~60 min"},
    };
    for (const auto& [seconds, text] : cases) EXPECT_EQ(AppModel::eta(seconds), text) << seconds;
}

TEST_F(BuildCycle, EveryStageHasItsDescription) {
    // Makes a display-only model from a hand-made state with the fixture's dependencies, so a
    // description can be read with no build running.
    auto described = [&](Stage st, double progress = 0, std::string status = "", UpdateMode mode = UpdateMode::automatic) {
        AppState s;
        s.stage = st;
        s.progress = progress;
        s.statusText = std::move(status);
        s.mode = mode;
        return AppModel::displayOnly(dependencies(), s)->stageDescription();
    };
    EXPECT_EQ(described(stage(Kind::needsGrant)), "needs grant");
    EXPECT_EQ(described(stage(Kind::accessLost)), "access lost");
    // 0.999 reads 99%, which again shows the cut rather than rounding.
    EXPECT_EQ(described(stage(Kind::building), 0.999, "Warming up"), "building (99% \u2014 Warming up)");
    EXPECT_EQ(described(stage(Kind::ready)), "ready (unpublished)");
    EXPECT_EQ(described(stage(Kind::live)), "live (auto)");
    EXPECT_EQ(described(stage(Kind::live), 0, "", UpdateMode::manual), "live (manual)");
    EXPECT_EQ(described(stage(Kind::updatePending)), "update pending");
    EXPECT_EQ(described(Stage::failed("Upload failed: x")), "failed: Upload failed: x");
}

// Builds on threads of their own, so that a stop request meets a build in progress.
class StoppingBuilds : public AppFixture {
protected:
    // Real threads, so the build is still blocked inside its step when the stop request arrives.
    StoppingBuilds() : AppFixture(ManualPlatform::Background::threads) {}

    // A build that announces it runs, then waits for its stop request.
    BuildStep waitingForStop(std::promise<void>& started, std::atomic<bool>& sawStop) {
        // The step holds the promise and the flag by reference, so both must outlive the build.
        return [&started, &sawStop](const DistillSink&, const std::function<void()>&, std::stop_token stop) {
            started.set_value();
            std::mutex mutex;
            std::condition_variable_any wake;
            std::unique_lock lock(mutex);
            // The predicate is never true. The wait therefore ends only on a stop request or after
            // 60 s, and sawStop records which of the two happened.
            wake.wait_for(lock, stop, 60s, [] { return false; });
            sawStop = stop.stop_requested();
            return Result<Distillation>(cancelledError());
        };
    }
};

TEST_F(StoppingBuilds, QuittingStopsTheVisibleBuild) {
    std::promise<void> started;
    std::atomic<bool> sawStop{false};
    builds.push_back(waitingForStop(started, sawStop));
    auto model = create();
    // Waiting for the start makes sure stopWork meets a build in progress, not one still queued.
    started.get_future().wait();
    model->stopWork();
    // Join first, so the build's cancelled result has been posted before drain hands it to the
    // model.
    platform.joinBackground();
    platform.drain();
    EXPECT_TRUE(sawStop);
    EXPECT_EQ(model->state().stage, Stage::failed("The build was stopped."));
}

TEST_F(StoppingBuilds, DeletingDuringABuildStopsItAndBuildsNothingNew) {
    writeFile(supportFile("profile.md"), "# Old profile\n");
    platform.prefs.setDate("lastBuilt", platform.clock);
    // A stored profile with a lastBuilt stamp means creation runs no build. Had it tried, the
    // empty script would fail the test.
    auto model = create();
    platform.drain();
    std::promise<void> started;
    std::atomic<bool> sawStop{false};
    builds.push_back(waitingForStop(started, sawStop));
    model->start();
    started.get_future().wait();
    // The stage turns deleted at once, while the build thread is still waiting.
    model->deleteProfile();
    EXPECT_EQ(model->state().stage, stage(Kind::deleted));
    platform.joinBackground();
    platform.drain();
    EXPECT_TRUE(sawStop);
    // When the cancelled result lands afterwards, it does not turn deleted into failed, and it
    // starts no new build: buildsRun stays 1.
    EXPECT_EQ(model->state().stage, stage(Kind::deleted));
    EXPECT_EQ(model->state().profile, "");
    EXPECT_EQ(buildsRun, 1);
}

}  // namespace
}  // namespace kf::test
