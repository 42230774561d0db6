// The refresh loop, background rebuilds in both update modes, approval,
// edits, the pasteboard block and the panel's preview.

#include <unistd.h>

#include <chrono>

#include "AppFixture.h"

namespace kf::test {
namespace {

using Kind = Stage::Kind;
using namespace std::chrono_literals;

// Durations in these tests are seconds, the unit `platform.advance` takes and `platform.clock` is
// offset by; for example `7 * kHour` is 25200 s.
constexpr double kHour = 3600;
constexpr const char* kProfile =
    "# About me\nI climb on weekends with Rosa. I work as a nurse in Leeds.\n- Short bit.\n";

// Fixture whose `liveModel` sets the stored state of an already published profile directly, rather
// than building and publishing through the model first.
class Refresh : public AppFixture {
protected:
    // A published profile last built `age` seconds ago.
    std::shared_ptr<AppModel> liveModel(double age, UpdateMode mode = UpdateMode::automatic) {
        // The profile, the published link and the build time are written before `create()`, so the
        // new model starts in the live stage and its first tick can decide whether to rebuild.
        writeFile(supportFile("profile.md"), kProfile);
        platform.prefs.setString("publishedURL", "https://example.test/p/1");
        platform.prefs.setString("updateMode", rawValue(mode));
        // `lastBuilt` is set `age` seconds before the fake clock; with `age` 0 the profile counts
        // as just built, and no rebuild is due.
        platform.prefs.setDate("lastBuilt", platform.clock - age);
        return create();
    }
};

// The boundary is strict: 6 h exactly (21600 s) builds nothing, 21601 s builds once. A missing
// `lastBuilt` counts as due. No published link, or an update already waiting in pending.md,
// prevents any rebuild.
TEST_F(Refresh, OnlyALiveProfileOlderThanSixHoursIsRebuilt) {
    struct Case {
        const char* name;
        std::optional<double> age;
        bool link;
        bool pending;
        // Both the number of rebuilds expected and the number of failing build results queued for
        // them.
        int builds;
    } cases[] = {
        {"live, 5 h", 5 * kHour, true, false, 0},
        {"live, 6 h", 6 * kHour, true, false, 0},
        {"live, 6 h 1 s", 6 * kHour + 1, true, false, 1},
        {"live, never built", std::nullopt, true, false, 1},
        {"ready, 2 days", 48 * kHour, false, false, 0},
        {"update pending, 2 days", 48 * kHour, true, true, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from empty prefs and a zeroed counter, so nothing carries over from the
        // case before.
        platform.prefs.values.clear();
        buildsRun = 0;
        writeFile(supportFile("profile.md"), kProfile);
        if (c.pending) writeFile(supportFile("pending.md"), "# Pending\n");
        if (c.link) platform.prefs.setString("publishedURL", "https://example.test/p/1");
        if (c.age) platform.prefs.setDate("lastBuilt", platform.clock - *c.age);
        for (int i = 0; i < c.builds; ++i) builds.push_back(returning(Error{Error::Kind::system, 0, "x"}));
        auto model = create();
        const Stage before = model->state().stage;
        platform.settle();   // the tick right after creation
        EXPECT_EQ(buildsRun, c.builds);
        EXPECT_EQ(model->state().stage, before);
        // The model is dropped and any pending.md removed, so the next case's `create()` does not
        // load this case's held update.
        model.reset();
        store().removePending();
    }
}

TEST_F(Refresh, AFailedRebuildLeavesNoTraceAndIsTriedAgainHalfAnHourLater) {
    builds.push_back(returning(Error{Error::Kind::system, 0, "model crashed"}));
    auto model = liveModel(7 * kHour);
    // Kept so the test can show that a failed rebuild does not move `lastBuilt`. A moved
    // `lastBuilt` would put off the retry by a full six hours.
    const auto lastBuilt = platform.prefs.date("lastBuilt");
    int told = 0;
    // Counts observer notifications; a failed rebuild must send none, so the user sees nothing of
    // it.
    model->observe([&] { ++told; });
    platform.settle();
    EXPECT_EQ(buildsRun, 1);
    EXPECT_EQ(model->state().stage, stage(Kind::live));
    EXPECT_EQ(platform.prefs.date("lastBuilt"), lastBuilt);
    EXPECT_EQ(told, 0);

    builds.push_back(returning(std::string(kProfile)));
    // The retry comes exactly 1800 s after the failure: at 1799 s nothing has run, and the one
    // further second starts it.
    platform.advance(1799);
    EXPECT_EQ(buildsRun, 1);
    platform.advance(1);
    platform.settle();
    EXPECT_EQ(buildsRun, 2);
    EXPECT_EQ(platform.prefs.date("lastBuilt"), platform.clock);   // the same text: discarded, but built
}

// The first tick puts one build on the background queue. Explicit `maybeRebuild` calls made while
// it runs must not queue a second one.
TEST_F(Refresh, OneRebuildAtATime) {
    builds.push_back(returning(std::string(kProfile)));
    auto model = liveModel(7 * kHour);
    platform.drain();   // the first tick starts a rebuild ...
    EXPECT_EQ(platform.pendingBackground(), 1u);
    model->maybeRebuild();   // ... and later ticks wait for it
    model->maybeRebuild();
    EXPECT_EQ(platform.pendingBackground(), 1u);
    platform.settle();
    EXPECT_EQ(buildsRun, 1);
}

TEST_F(Refresh, NewSentencesAreShownOrHeldByMode) {
    const std::string rebuilt = std::string(kProfile) + "I started learning Portuguese this spring.\n";
    {
        SCOPED_TRACE("auto: adopted and published at once");
        builds.push_back(returning(rebuilt));
        auto model = liveModel(7 * kHour);
        platform.drain();   // the rebuild starts
        model->editProfile(std::string(kProfile) + "An edit made while the rebuild ran.\n");
        platform.runBackground();
        platform.drain();
        // The new text is adopted, and the user's own sentence stays in it.
        const std::string kept = rebuilt + "An edit made while the rebuild ran.\n";
        EXPECT_EQ(model->state().profile, kept);
        EXPECT_EQ(readFile(supportFile("profile.md")), kept);
        EXPECT_TRUE(model->state().publishing);
        EXPECT_FALSE(model->state().pendingProfile);
        platform.settle();   // the service is unreachable here
        EXPECT_TRUE(model->state().stage.is(Kind::failed));
    }
    {
        SCOPED_TRACE("manual: held for approval");
        platform.prefs.values.clear();
        messagesArrive();
        // A fresh start: nothing of the first profile's history.
        for (const char* name : {"claims.json", "profile.base.md", "sources.json"}) ::unlink(supportFile(name).c_str());
        builds.push_back(returning(rebuilt));
        auto model = liveModel(7 * kHour, UpdateMode::manual);
        platform.settle();
        EXPECT_EQ(model->state().stage, stage(Kind::updatePending));
        EXPECT_EQ(model->state().profile, kProfile);
        EXPECT_EQ(model->state().pendingProfile, rebuilt);
        EXPECT_EQ(model->state().newInsightCount, 1);
        EXPECT_EQ(platform.prefs.integer("newInsightCount"), 1);
        EXPECT_EQ(readFile(supportFile("pending.md")), rebuilt);
        EXPECT_FALSE(model->state().publishing);
        // It survives a restart.
        auto again = create();
        EXPECT_EQ(again->state().stage, stage(Kind::updatePending));
        EXPECT_EQ(again->state().newInsightCount, 1);
    }
}

// Automatic mode holds an update back when a new sentence is flagged. The reason states the count
// of flagged sentences and joins the categories with "or". In the last case two sentences are
// added, yet only one is counted, and that one carries two categories.
TEST_F(Refresh, AnAutomaticUpdateThatSpeaksOfOthersOrPrivateMattersWaitsWithItsReason) {
    struct Case {
        const char* added;
        std::optional<std::string> reason;
    } cases[] = {
        {"I started learning Portuguese this spring.", std::nullopt},
        {"I moved to Tucson in 2019.", std::nullopt},
        {"I go bouldering with Marco on Tuesdays.", "1 new sentence mentions someone else: look before it goes public"},
        {"My doctor changed my asthma medication.", "1 new sentence speaks of health: look before it goes public"},
        {"I am paying off a loan for the car.", "1 new sentence speaks of money: look before it goes public"},
        {"My sister moved to Denver last year.", "1 new sentence speaks of family matters: look before it goes public"},
        {"Her husband lost his job in March. You bake sourdough bread.",
         "1 new sentence mentions someone else or speaks of family matters: look before it goes public"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.added);
        platform.prefs.values.clear();
        messagesArrive();
        // `update.json` and `pending.md` are removed as well, so a held update or a change summary
        // from the previous case cannot leak into this one.
        for (const char* name : {"claims.json", "profile.base.md", "sources.json", "pending.md", "update.json"})
            ::unlink(supportFile(name).c_str());
        builds.push_back(returning(std::string(kProfile) + c.added + "\n"));
        auto model = liveModel(7 * kHour);
        platform.drain();
        platform.runBackground();
        platform.drain();
        const AppState& s = model->state();
        EXPECT_EQ(s.pendingReason, c.reason);
        if (c.reason) {
            // Nothing went out: it waits for the user, with the reason, also after a restart.
            EXPECT_EQ(s.stage, stage(Kind::updatePending));
            EXPECT_FALSE(s.publishing);
            EXPECT_EQ(s.profile, kProfile);
            EXPECT_EQ(readFile(supportFile("profile.md")), kProfile);
            // A held update records no change summary; only an update that was adopted gets one.
            EXPECT_FALSE(s.lastUpdate);
            auto again = create();
            EXPECT_EQ(again->state().pendingReason, c.reason);
            EXPECT_EQ(again->state().stage, stage(Kind::updatePending));
            // Approving it clears the reason with the update.
            again->lgtm();
            EXPECT_FALSE(again->state().pendingReason);
            EXPECT_FALSE(platform.prefs.has("pendingReason"));
        } else {
            EXPECT_TRUE(s.publishing);
            ASSERT_TRUE(s.lastUpdate);
            EXPECT_EQ(s.lastUpdate->added, std::vector<std::string>{c.added});
            EXPECT_TRUE(s.lastUpdate->leftOut.empty());
        }
        // Lets any publish attempt finish before the model is dropped and the next case clears
        // prefs.
        platform.settle();
        model.reset();
    }
}

// The change summary lists the added sentences in text order and the dropped sentences as
// `leftOut`. It is stamped with the time of the rebuild.
TEST_F(Refresh, AnAutomaticUpdateSaysWhatItChangedUntilTheNextBuild) {
    // The nurse goes, two sentences come.
    builds.push_back(returning(std::string("# About me\nI climb on weekends with Rosa.\n- Short bit.\n"
                                           "I started learning Portuguese this spring. I bake sourdough bread.\n")));
    auto model = liveModel(7 * kHour);
    platform.settle();
    ASSERT_TRUE(model->state().lastUpdate);
    const AppState::UpdateChange change = *model->state().lastUpdate;
    EXPECT_EQ(change.added, (std::vector<std::string>{"I started learning Portuguese this spring.",
                                                      "I bake sourdough bread."}));
    EXPECT_EQ(change.leftOut, std::vector<std::string>{"I work as a nurse in Leeds."});
    EXPECT_EQ(change.time, platform.clock);

    // Kept over a restart; a build of the user's own replaces it.
    model.reset();
    model = create();
    ASSERT_TRUE(model->state().lastUpdate);
    EXPECT_EQ(model->state().lastUpdate->leftOut, change.leftOut);
    // A visible `start()` build replaces the automatic summary: the summary is removed from state
    // and from `update.json`.
    builds.push_back(returning(std::string("# Built again\nI bake sourdough bread.\n")));
    model->start();
    platform.settle();
    EXPECT_FALSE(model->state().lastUpdate);
    EXPECT_FALSE(fileExists("update.json"));
}

// On load the count is computed again from pending.md against profile.md, and the stored 5 is
// ignored. The two new sentences count; the filler line under the added heading does not.
TEST_F(Refresh, TheInsightCountIsTheNewSentencesTheUpdateListsFillerNever) {
    writeFile(supportFile("profile.md"), kProfile);
    writeFile(supportFile("pending.md"), std::string(kProfile) +
                                             "I started learning Portuguese this spring. I bake bread on Sundays.\n"
                                             "## Relationships\n\n- Your conversations did not say much about your "
                                             "relationships yet.\n");
    platform.prefs.setInteger("newInsightCount", 5);   // as an older version counted
    auto model = create();
    EXPECT_EQ(model->state().newInsightCount, 2);
    // An edit of the update that adds a sentence counts it.
    model->editPendingProfile(*model->state().pendingProfile + "I sing in a choir.\n");
    EXPECT_EQ(model->state().newInsightCount, 3);
    EXPECT_EQ(platform.prefs.integer("newInsightCount"), 3);
    // Striking one of them leaves two.
    model->strikeClaim("I bake bread on Sundays.");
    EXPECT_EQ(model->state().newInsightCount, 2);
}

// The rebuilt text differs from kProfile only by case, spacing, order, the heading and sentences
// under 13 characters. In both modes it is thrown away, yet `lastBuilt` still moves and no
// pending.md is written.
TEST_F(Refresh, ARebuildWithoutNewSentencesIsDiscarded) {
    for (UpdateMode mode : {UpdateMode::automatic, UpdateMode::manual}) {
        platform.prefs.values.clear();
        messagesArrive();
        // Only case, spacing, order and short sentences differ.
        builds.push_back(returning(std::string(
            "I WORK AS A NURSE IN LEEDS.   \tI climb on weekends with Rosa.\n# about me\n- Tiny bit.\nOk.\n")));
        auto model = liveModel(7 * kHour, mode);
        platform.settle();
        EXPECT_EQ(model->state().stage, stage(Kind::live));
        EXPECT_EQ(model->state().profile, kProfile);
        EXPECT_FALSE(model->state().publishing);
        EXPECT_EQ(platform.prefs.date("lastBuilt"), platform.clock);
        EXPECT_FALSE(fileExists("pending.md"));
    }
}

TEST_F(Refresh, AnEmptyRebuildChangesNothing) {
    builds.push_back(returning(std::string()));
    auto model = liveModel(7 * kHour);
    const auto lastBuilt = platform.prefs.date("lastBuilt");
    platform.settle();
    EXPECT_EQ(model->state().profile, kProfile);
    EXPECT_EQ(platform.prefs.date("lastBuilt"), lastBuilt);
}

// A `start()` issued while the background rebuild is queued wins. The model ends in `ready` with
// the visible build's text, and the background sentence is neither adopted nor published.
TEST_F(Refresh, AVisibleBuildDiscardsARebuildStillRunning) {
    builds.push_back(returning(std::string(kProfile) + "A sentence from the background rebuild.\n"));
    auto model = liveModel(7 * kHour);
    platform.drain();   // the rebuild is queued
    builds.push_back(returning(std::string("# From the visible build\n")));
    model->start();
    platform.settle();
    EXPECT_EQ(model->state().stage, stage(Kind::ready));
    EXPECT_EQ(model->state().profile, "# From the visible build\n");
    EXPECT_FALSE(model->state().publishing);
}

TEST_F(Refresh, NewSentencesAreCountedAsASet) {
    // Two sentences, one per period, so each case below is measured against this set.
    const std::string base = "I climb on weekends. I work as a nurse in Leeds.";
    struct Case {
        std::string newText;
        std::int64_t count;
    } cases[] = {
        {base, 0},
        {"i work as a nurse in leeds.\n  I CLIMB ON WEEKENDS  ", 0},
        {base + " Twelve chars.", 0},          // "twelve chars" has 12
        {base + " Thirteen char.", 1},         // 13 counts
        {base + " I climb on weekends.", 0},   // repetition
        {base + "\nNew line one here\nNew line two here", 2},
        {"\xC3\x89t\xC3\xA9 \xC3\xA0 Montr\xC3\xA9" "al", 1},   // 14 characters
        {"\xC3\xA9t\xC3\xA9 \xC3\xA0 Montr\xC3\xA9", 0},        // 12 characters in 16 bytes
        {"", 0},
    };
    // `newSentenceCount(old, new)` counts the sentences of `new` not in `old`. Matching ignores
    // case and spacing, and a sentence is split off at a period or a line break. Sentences must be
    // at least 13 characters long, counted as characters rather than bytes; repeats count once.
    for (const auto& c : cases) EXPECT_EQ(AppModel::newSentenceCount(base, c.newText), c.count) << c.newText;
    // Against an empty old text, every sentence of the new one counts: 2.
    EXPECT_EQ(AppModel::newSentenceCount("", base), 2);
}

TEST_F(Refresh, ApprovalAdoptsThePendingProfileAndPublishes) {
    writeFile(supportFile("profile.md"), kProfile);
    writeFile(supportFile("pending.md"), "# Better profile\n");
    platform.prefs.setInteger("newInsightCount", 2);
    platform.prefs.setDate("lastBuilt", platform.clock);
    platform.prefs.setDate("publishConsent", platform.clock);
    auto model = create();
    ASSERT_EQ(model->state().stage, stage(Kind::updatePending));
    model->lgtm();
    EXPECT_EQ(model->state().profile, "# Better profile\n");
    EXPECT_EQ(readFile(supportFile("profile.md")), "# Better profile\n");
    // Approval deletes pending.md and the stored insight count, so a restart finds no update
    // waiting.
    EXPECT_FALSE(fileExists("pending.md"));
    EXPECT_FALSE(model->state().pendingProfile);
    EXPECT_FALSE(platform.prefs.has("newInsightCount"));
    EXPECT_TRUE(model->state().publishing);
    platform.settle();

    // In `ready` it publishes the profile as it is.
    store().removePending();
    auto ready = create();
    ASSERT_EQ(ready->state().stage, stage(Kind::ready));
    ready->lgtm();
    EXPECT_EQ(ready->state().profile, "# Better profile\n");
    EXPECT_TRUE(ready->state().publishing);
    platform.settle();
}

TEST_F(Refresh, SavedEditsArePublishedOnlyWhenLiveInAutoMode) {
    for (UpdateMode mode : {UpdateMode::manual, UpdateMode::automatic}) {
        // An age of 0 means no rebuild is due, so the only publish that can start is the one
        // triggered by the saved edit.
        auto model = liveModel(0, mode);
        platform.drain();
        model->editProfile("# Edited\n");
        model->saveProfileEdits();
        EXPECT_EQ(readFile(supportFile("profile.md")), "# Edited\n");
        // The file is saved in both modes, but only automatic mode publishes the saved edit.
        EXPECT_EQ(model->state().publishing, mode == UpdateMode::automatic);
        platform.settle();
    }
}

TEST_F(Refresh, PendingEditsGoToThePendingFileOnly) {
    writeFile(supportFile("profile.md"), kProfile);
    writeFile(supportFile("pending.md"), "# Pending\n");
    auto model = create();
    model->editPendingProfile("# Pending, edited\n");
    EXPECT_EQ(model->state().pendingProfile, "# Pending, edited\n");
    // The pending file is written only after a 2 s pause. profile.md is never touched by edits to
    // the update.
    platform.advance(2);   // the pause after typing
    EXPECT_EQ(readFile(supportFile("pending.md")), "# Pending, edited\n");
    EXPECT_EQ(readFile(supportFile("profile.md")), kProfile);
}

TEST_F(Refresh, TheInjectionBlockIsThePrefixAndTheProfile) {
    writeFile(supportFile("profile.md"), kProfile);
    auto model = create();
    model->copyInjectionBlock();
    ASSERT_EQ(platform.pasteboard.size(), 1u);
    EXPECT_EQ(platform.pasteboard[0],
              "Please remember the following about me and use it as standing context in our conversations. It "
              "was distilled from my own message history by Keelfold, reviewed and approved by me.\n\n" +
                  std::string(kProfile));
    // With an empty profile, the copied block is the prefix alone.
    model->editProfile("");
    model->copyInjectionBlock();
    EXPECT_EQ(platform.pasteboard[1], AppModel::kInjectionPrefix);
}

// `snippet` drops lines that start with `#` and lines that are blank, and joins the rest with
// spaces. In the limit-3 case the cut after the third word adds "…" and a space; at a limit of 5,
// equal to the word count, the text is returned with no ellipsis.
TEST(Snippet, KeepsTheBodyTextCutToTheWordLimit) {
    const std::string text = "# Heading\n\n- two words\n  \n- three more words";
    EXPECT_EQ(AppModel::snippet(text, 3), "two words three\u2026 ");
    EXPECT_EQ(AppModel::snippet(text, 60), "two words three more words");
    EXPECT_EQ(AppModel::snippet(text, 5), "two words three more words");
    // An indented "#" is no heading; spacing inside kept lines stays.
    EXPECT_EQ(AppModel::snippet("  # not a heading\nsome  spaced\ttext", 60), "  # not a heading some  spaced\ttext");
    // A text made only of headings and blank lines gives an empty snippet.
    EXPECT_EQ(AppModel::snippet("# Only a heading\n\n", 60), "");
    EXPECT_EQ(AppModel::snippet("", 60), "");
}

}  // namespace
}  // namespace kf::test
