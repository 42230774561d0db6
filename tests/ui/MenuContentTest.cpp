// The panel: what each stage shows, and which action each control calls.

#include <gtest/gtest.h>

#include <QAction>
#include <QMenu>
#include <QRegularExpression>

#include "UiTestSupport.h"
#include "ui/Access.h"
#include "ui/Controls.h"
#include "ui/MenuContent.h"

namespace kf::test {
namespace {

using Kind = Stage::Kind;

// The markdown the profile stages show. Snippets drop the headings and join the section bodies
// with a space, then add the " see more" link. The readyManual case therefore expects "You live by
// the sea. Triathlon training and coffee. see more".
const std::string kProfile =
    "# Your Profile\n\n## Life\nYou live by the sea.\n\n## Interests\nTriathlon training and coffee.\n";

// The settings menu's item with this text.
QAction* item(QMenu* menu, const QString& text) {
    // Matches the whole action text exactly, separators included, and returns the first match.
    for (QAction* a : menu->actions())
        if (a->text() == text) return a;
    // ADD_FAILURE records the miss without ending the test. A caller that must have the action
    // checks for nullptr itself, as the review-profile test does.
    ADD_FAILURE() << "no menu item " << text.toStdString();
    return nullptr;
}

// Every field except the stage keeps its default, so each case below sets only what it needs.
AppState stateOf(Kind kind) {
    AppState s;
    s.stage = Stage::of(kind);
    return s;
}

// Builds panels over a fake context from ViewFixture, which records the actions, shell and
// platform calls the controls make.
class PanelTest : public ::testing::Test {
protected:
    // The path is placed under the fixture's home, so onboarding texts can name it. The panel gets
    // a context built from *model, so the model must live as long as the panel does.
    std::unique_ptr<ui::MenuContent> show(AppState state) {
        state.databasePath = fx.home.file("Library/Messages/chat.db");
        model = fx.model(std::move(state));
        // model is overwritten by the next show() call, so this vector is what keeps every earlier
        // model alive.
        models.push_back(model);   // earlier panels still draw theirs
        return std::make_unique<ui::MenuContent>(fx.context(*model));
    }
    // One newline-separated string of every text the widget shows, so a single contains() can test
    // for any phrase.
    static QString joined(const QWidget& w) { return shownTexts(&w).join("\n"); }

    // Holds the fake home folder, clock, recorders and scripted answers shared by each panel in a
    // test.
    ViewFixture fx;
    std::shared_ptr<AppModel> model;
    // Only grows during a test, never shrinks.
    std::vector<std::shared_ptr<AppModel>> models;
};

// One stage to draw: a trace name, the state, and the substrings that must and must not appear in
// the panel's joined texts.
struct StateCase {
    const char* name;
    AppState state;
    std::vector<QString> shown;
    std::vector<QString> absent;
};

// now is the fixture's fixed clock, so a lastPublished of now - 120 shows as "updated 2m ago".
std::vector<StateCase> stateCases(double now) {
    std::vector<StateCase> out;
    // show() supplies the database path, which appears with the home folder shortened to "~".
    out.push_back({"needsGrant", stateOf(Kind::needsGrant),
                   {"Choose database\u2026", "Show the expected folder", "Come straight back \u2014 Keelfold starts on its own",
                    "~/Library/Messages/chat.db", "your messages never leave this computer."},
                   {"Keelfold lost access"}});
    AppState lost = stateOf(Kind::accessLost);
    lost.profile = kProfile;
    out.push_back({"accessLost", lost,
                   {"Keelfold lost access to Messages. ", "Choose database\u2026",
                    "Come back \u2014 updates resume, your profile and link are untouched",
                    "Watching for access to come back\u2026"},
                   {"LGTM"}});
    // Progress 0.28 and the ETA are shown as "28% · ~2 min": the percentage, a middle dot, then
    // the ETA.
    AppState building = stateOf(Kind::building);
    building.progress = 0.28;
    building.statusText = "Downloading the local model\u2026";
    building.etaText = "~2 min";
    building.currentFact = "142,318 messages across 9.4 years of history";
    out.push_back({"building", building,
                   {"Downloading the local model\u2026", "28% \u00b7 ~2 min", "142,318 messages across 9.4 years of history"},
                   {}});
    // 0.999 shows as "99%", not 100%, so the percentage is not rounded up. Without an ETA no
    // middle dot follows it, and without a fact no fact line appears.
    AppState bare = building;
    bare.progress = 0.999;
    bare.etaText.reset();
    bare.currentFact.reset();
    out.push_back({"buildingWithoutEtaOrFact", bare, {"99%"}, {"99% \u00b7", "142,318"}});
    AppState ready = stateOf(Kind::ready);
    ready.profile = kProfile;
    ready.mode = UpdateMode::manual;
    out.push_back({"readyManual", ready,
                   {"YOUR PROFILE", "You live by the sea. Triathlon training and coffee. see more", "LGTM \U0001F680",
                    "Then manual approval \u00b7", "change"},
                   {"switch to auto-update", "#"}});
    // The same ready state without a published URL speaks of a first publish and shows neither the
    // live caption nor the composed-from-notes line.
    out.push_back({"readyFirstPublish", ready, {"Publishes it at a public link"}, {"LIVE", "Written from"}});
    AppState rebuilt = ready;
    rebuilt.publishedURL = "https://keelfold.app/p/abc123";
    // Set to add the notice that the text was written from the extracted notes.
    rebuilt.composedFromNotes = true;
    out.push_back({"readyRebuiltFromLive", rebuilt,
                   {"Written from the extracted notes; the model\u2019s summary failed", "LGTM \U0001F680",
                    "Replaces the previous version at your link", "LIVE \u00b7 PREVIOUS VERSION", "keelfold.app/p/abc123",
                    "Open"},
                   {"Publishes it at a public link", "up to date"}});
    AppState live = stateOf(Kind::live);
    live.profile = kProfile;
    live.publishedURL = "https://keelfold.app/p/abc123";
    live.lastPublished = now - 120;
    live.publicTextCurrent = true;
    out.push_back({"liveAuto", live,
                   {"LIVE \u00b7 AUTO-UPDATING", "updated 2m ago", "keelfold.app/p/abc123", "Open"},
                   {"LGTM", "https://", "Not yet published"}});
    // In manual mode the live caption says "up to date" in place of the age.
    AppState manual = live;
    manual.mode = UpdateMode::manual;
    out.push_back({"liveManual", manual, {"LIVE \u00b7 YOU APPROVE UPDATES", "up to date"}, {"updated 2m ago"}});
    // The service holds another text: nothing says it is live or up to date.
    for (UpdateMode mode : {UpdateMode::automatic, UpdateMode::manual}) {
        // With publicTextCurrent false, the page is reported as not yet published, with a Publish
        // button, whatever the mode.
        AppState stale = live;
        stale.mode = mode;
        stale.publicTextCurrent = false;
        out.push_back({mode == UpdateMode::manual ? "notYetPublishedManual" : "notYetPublishedAuto", stale,
                       {"YOUR PROFILE", "Not yet published \u00b7", "Publish", "keelfold.app/p/abc123",
                        "Your public page shows the previous version until you publish."},
                       {"LIVE", "updated", "up to date"}});
    }
    // While a publish runs, "Publishing…" replaces both the not-yet-published line and the live
    // caption.
    AppState publishing = live;
    publishing.publicTextCurrent = false;
    publishing.publishing = true;
    out.push_back({"notYetPublishedPublishing", publishing, {"Publishing\u2026"}, {"Not yet published", "LIVE"}});
    // A rebuild of a published profile keeps the live caption, the age and the Open button next to
    // the 42% progress.
    AppState rebuilding = live;
    rebuilding.stage = Stage::of(Kind::building);
    rebuilding.progress = 0.42;
    rebuilding.statusText = "Distilling your profile\u2026";
    out.push_back({"rebuildingLive", rebuilding,
                   {"42%", "LIVE \u00b7 AUTO-UPDATING", "updated 2m ago", "keelfold.app/p/abc123", "Open"}, {}});
    // The same rebuild without a URL shows only the progress.
    AppState firstBuild = rebuilding;
    firstBuild.publishedURL.reset();
    out.push_back({"buildingUnpublished", firstBuild, {"42%"}, {"LIVE", "Open"}});
    // The snippet and the insight count come from pendingProfile, not from the current profile. A
    // count of 1 gives the singular "1 NEW INSIGHT".
    AppState pending = stateOf(Kind::updatePending);
    pending.profile = kProfile;
    pending.pendingProfile = "## Interests\nHalf-Ironman training (this fall!)\n";
    pending.newInsightCount = 1;
    pending.mode = UpdateMode::manual;
    out.push_back({"pending", pending,
                   {"UPDATED PROFILE \u00b7 1 NEW INSIGHT", "Half-Ironman training (this fall!) see more", "LGTM \U0001F680",
                    "Or", "switch to auto-update"},
                   {"You live by the sea."}});
    // The snippet leads with what is new, not with the unchanged start.
    AppState changed = pending;
    // Here the pending text repeats the Life section unchanged. The snippet skips it and starts at
    // the first changed body.
    changed.pendingProfile = "# Your Profile\n\n## Life\nYou live by the sea.\n\n## Interests\nHalf-Ironman training "
                             "(this fall!) and coffee.\n";
    out.push_back({"pendingLeadsWithTheNew", changed, {"Half-Ironman training (this fall!) and coffee. see more"},
                   {"You live by the sea."}});
    AppState failed;
    // The upload failure kind changes the retry label to "Try the upload again". It also leaves
    // out both the generic "Try again" and "Choose database".
    failed.stage = Stage::failed("Upload failed: the network connection was lost.", Stage::Failure::upload);
    failed.profile = kProfile;
    out.push_back({"failedUpload", failed,
                   {"Something went wrong", "Upload failed: the network connection was lost.", "Try the upload again",
                    "Back to your profile", "Something keeps breaking?", "Report it"},
                   {"Try again", "Choose database"}});
    AppState modelStopped;
    // A failure with no kind given, but with a profile kept, offers the generic retry, a way back
    // and a new database.
    modelStopped.stage = Stage::failed("The local model stopped answering during the build (11 of 16 excerpts of your "
                                       "messages unread). Your previous profile is kept.");
    modelStopped.profile = kProfile;
    out.push_back({"failedBuildWithAProfile", modelStopped,
                   {"The local model stopped answering", "Try again", "Back to your profile", "Choose database\u2026"},
                   {"Try the upload again"}});
    // With no profile there is nothing to go back to, so "Back to your profile" is absent.
    AppState firstFailed;
    firstFailed.stage = Stage::failed("This file is not a Messages database (no message table)");
    out.push_back({"failedFirstBuild", firstFailed, {"Try again", "Choose database\u2026"}, {"Back to your profile"}});
    AppState sent = failed;
    // Only the part after the last hyphen is shown as the reference: "3f9a2c", never "5c1e0a2b".
    sent.reportState = ReportState::sent("5c1e0a2b-3f9a2c");
    out.push_back({"failedReportSent", sent, {"Report sent \u00b7 reference 3f9a2c"}, {"Report it", "5c1e0a2b"}});
    AppState sending = failed;
    sending.reportState = ReportState::of(ReportState::Kind::sending);
    out.push_back({"failedReportSending", sending, {"Sending report\u2026"}, {"Report it"}});
    // A failed report send shows "Send again" instead of "Report it".
    AppState sendFailed = modelStopped;
    sendFailed.reportState = ReportState::of(ReportState::Kind::failed);
    out.push_back({"failedReportFailed", sendFailed, {"Sending failed.", "Send again"}, {"Report it"}});
    AppState deleted = stateOf(Kind::deleted);
    out.push_back({"deleted", deleted,
                   {"Profile deleted", "gone from this computer", "Build a new profile"},
                   {"will be removed", "leaves out", "LIVE"}});
    // The count of struck claims, 2 here, is shown in the sentence, but the claims' own words are
    // not.
    AppState owed = deleted;
    owed.deletionsOwed = 1;
    owed.userClaims.struck = {{"You run marathons.", "Interests", 1}, {"You live in Lyon.", "Life", 2}};
    out.push_back({"deletionOwed", owed,
                   {"Your public page will be removed when the service is reachable. Try now",
                    "Keelfold still leaves out the 2 claims you removed. Forget them", "Build a new profile"},
                   {"You run marathons.", "is removed from the service"}});
    AppState trying = owed;
    trying.deletionTrying = true;
    out.push_back({"deletionTrying", trying, {"Trying now\u2026"}, {"Try now"}});
    // Once the page is removed the panel says so, and the pending-removal line goes away.
    AppState removed = deleted;
    removed.publicPageRemoved = true;
    out.push_back({"pageRemoved", removed, {"Your public page is removed from the service."}, {"will be removed"}});
    // Beside a new profile the old page's removal is still said, in its own words.
    AppState owedTwice = stateOf(Kind::ready);
    owedTwice.profile = kProfile;
    owedTwice.deletionsOwed = 2;
    out.push_back({"deletionsOwedBesideAProfile", owedTwice,
                   {"2 deleted public pages will be removed when the service is reachable.", "Publish"},
                   {}});
    AppState owedOnce = owedTwice;
    owedOnce.deletionsOwed = 1;
    out.push_back({"oldPageOwedBesideAProfile", owedOnce,
                   {"Your old public page will be removed when the service is reachable."},
                   {}});
    // A build does not hide what is still owed.
    AppState owedBuilding = building;
    owedBuilding.deletionsOwed = 1;
    out.push_back({"deletionOwedWhileBuilding", owedBuilding,
                   {"28% \u00b7 ~2 min", "Your old public page will be removed when the service is reachable. Try now"},
                   {"Trying now"}});
    AppState tryingBuilding = owedBuilding;
    tryingBuilding.deletionTrying = true;
    out.push_back({"deletionTryingWhileBuilding", tryingBuilding, {"Trying now\u2026"}, {"Try now"}});
    return out;
}

TEST_F(PanelTest, EachStageShowsItsTextsAndControlsAndNeverSaysMac) {
    // Fixing the clock makes the ages in stateCases exact.
    fx.platform.fixedNow = 1'700'000'000;
    for (auto& c : stateCases(*fx.platform.fixedNow)) {
        SCOPED_TRACE(c.name);
        auto panel = show(c.state);
        const QStringList texts = shownTexts(panel.get());
        const QString all = texts.join("\n");
        // The app name must be one whole shown text in every stage, not just a substring of one.
        EXPECT_TRUE(texts.contains("Keelfold")) << all.toStdString();
        for (const QString& t : c.shown) EXPECT_TRUE(all.contains(t)) << "missing " << t.toStdString() << " in\n" << all.toStdString();
        for (const QString& t : c.absent) EXPECT_FALSE(all.contains(t)) << "unexpected " << t.toStdString();
        // The word boundaries reject the platform name only as a whole word, so it can still occur
        // inside a longer word.
        EXPECT_FALSE(all.contains(QRegularExpression("\\bMac\\b"))) << all.toStdString();
        // The panel's width is the same in every stage; only its height varies.
        EXPECT_EQ(panel->width(), 340);
        EXPECT_GE(panel->heightForWidth(340), 80);
    }
}

// With no databasePath the texts must not keep the empty slots where a path would go (" at …",
// "back in ."). A general sentence is shown instead.
TEST_F(PanelTest, OnboardingSpeaksInGeneralUntilTheDatabaseIsKnown) {
    for (Kind kind : {Kind::needsGrant, Kind::accessLost}) {
        // This model is kept alive in models directly because show() would fill in a path.
        models.push_back(fx.model(stateOf(kind)));   // no databasePath
        ui::MenuContent panel(fx.context(*models.back()));
        const QString all = joined(panel);
        EXPECT_FALSE(all.contains(" at \u2026")) << all.toStdString();
        EXPECT_FALSE(all.contains("back in .")) << all.toStdString();
        EXPECT_TRUE(all.contains(kind == Kind::needsGrant ? "Waiting for a readable Messages database\u2026"
                                                          : "Put chat.db back where it was"))
            << all.toStdString();
    }
}

TEST_F(PanelTest, HeaderMenuItemsInOrderAndRegenerateOffWhileBuilding) {
    auto panel = show(stateOf(Kind::building));
    QStringList items;
    // Separators are recorded as "-" so the expected list also fixes where the divider falls.
    for (QAction* a : panel->settingsMenu()->actions()) items << (a->isSeparator() ? "-" : a->text());
    EXPECT_EQ(items, QStringList({"Review profile\u2026", "Regenerate profile", "Profile updates", "Model", "Choose database\u2026",
                                  "Check for Updates\u2026", "Upload Logs", "-", "About", "Quit"}));
    // Regenerating is off only while a build runs. Choosing a database stays on, and so do both
    // items in the five other stages checked.
    EXPECT_FALSE(item(panel->settingsMenu(), "Regenerate profile")->isEnabled());
    EXPECT_TRUE(item(panel->settingsMenu(), "Choose database\u2026")->isEnabled());

    for (Kind kind : {Kind::failed, Kind::needsGrant, Kind::live, Kind::deleted, Kind::accessLost}) {
        auto other = show(stateOf(kind));
        EXPECT_TRUE(item(other->settingsMenu(), "Regenerate profile")->isEnabled());
        EXPECT_TRUE(item(other->settingsMenu(), "Choose database\u2026")->isEnabled());
    }
}

// The review item depends only on a profile being present: it is off without one and opens the
// review window in each stage that has one.
TEST_F(PanelTest, ReviewProfileOpensTheWindowWheneverThereIsAProfile) {
    auto none = show(stateOf(Kind::needsGrant));
    EXPECT_FALSE(item(none->settingsMenu(), "Review profile\u2026")->isEnabled());
    for (Kind kind : {Kind::ready, Kind::live, Kind::failed, Kind::accessLost}) {
        AppState s = stateOf(kind);
        s.profile = kProfile;
        auto panel = show(s);
        QAction* review = item(panel->settingsMenu(), "Review profile\u2026");
        ASSERT_TRUE(review);
        EXPECT_TRUE(review->isEnabled());
        // Calls are cleared before each trigger, so each stage must give exactly one "review" call
        // of its own.
        fx.platform.calls.clear();
        review->trigger();
        EXPECT_EQ(fx.platform.calls, (std::vector<std::string>{"review"}));
    }
}

TEST_F(PanelTest, HeaderMenuCallsItsActions) {
    AppState s = stateOf(Kind::live);
    s.mode = UpdateMode::automatic;
    auto panel = show(s);
    QMenu* menu = panel->settingsMenu();
    // Regenerate calls the "start" action, and the modes submenu lists auto first and manual
    // second.
    item(menu, "Regenerate profile")->trigger();
    QMenu* modes = item(menu, "Profile updates")->menu();
    ASSERT_NE(modes, nullptr);
    // The mode is set to automatic, so the first item is checked.
    EXPECT_TRUE(modes->actions()[0]->isChecked());
    modes->actions()[1]->trigger();
    item(menu, "Check for Updates\u2026")->trigger();
    item(menu, "About")->trigger();
    item(menu, "Quit")->trigger();
    EXPECT_EQ(fx.actions.calls, (std::vector<std::string>{"start", "setMode:manual"}));
    // Updates, About and Quit go to the shell recorder, not to the actions, so the actions list
    // holds only the two model calls.
    EXPECT_EQ(fx.shell.calls, (std::vector<std::string>{"checkForUpdates", "showAbout", "quit"}));
}

// Both report paths preview first, and they send only when the question is answered yes.
TEST_F(PanelTest, DiagnosticsAreSentOnlyAfterTheUserSawWhatAndAgreed) {
    fx.actions.preview.payload = {{"stage", "live (auto)"}, {"log", "harness said hello"}};
    fx.actions.preview.payloadBytes = 2400;
    // Sizes are shown in decimal units: 3,100,000 bytes as "3.1 MB" and 2,400 as "2.4 KB".
    fx.actions.preview.modelLogBytes = 3'100'000;
    AppState failed;
    failed.stage = Stage::failed("boom");
    auto panel = show(failed);

    // Refused: nothing is sent.
    item(panel->settingsMenu(), "Upload Logs")->trigger();
    button(panel.get(), "Report it")->click();
    // By default the fixture's answer is no, so each path stops after its preview: "manual" for
    // Upload Logs and "failure" for Report it.
    EXPECT_EQ(fx.actions.calls, (std::vector<std::string>{"previewReport:manual", "previewReport:failure"}));
    ASSERT_EQ(fx.shell.questions.size(), 2u);
    // The first question is the one Upload Logs asked.
    const ui::Question& q = fx.shell.questions[0];
    EXPECT_NE(q.text.find("excerpts of your messages"), std::string::npos);
    EXPECT_NE(q.text.find("3.1 MB"), std::string::npos);
    EXPECT_NE(q.text.find("2.4 KB"), std::string::npos);
    EXPECT_NE(q.details.find("harness said hello"), std::string::npos);
    EXPECT_EQ(q.acceptLabel, "Send");

    // Accepted: sent.
    fx.shell.answer = true;
    fx.actions.calls.clear();
    item(panel->settingsMenu(), "Upload Logs")->trigger();
    button(panel.get(), "Report it")->click();
    EXPECT_EQ(fx.actions.calls, (std::vector<std::string>{"previewReport:manual", "uploadLogs", "previewReport:failure",
                                                          "reportFailure"}));

    // "Send again" of a failed report asks again.
    AppState again = failed;
    // A panel built straight in the report-failed state still previews before it sends again.
    again.reportState = ReportState::of(ReportState::Kind::failed);
    auto retryPanel = show(again);
    fx.actions.calls.clear();
    button(retryPanel.get(), "Send again")->click();
    EXPECT_EQ(fx.actions.calls, (std::vector<std::string>{"previewReport:failure", "reportFailure"}));
}

TEST_F(PanelTest, ProfileControlsCallTheirActions) {
    AppState ready = stateOf(Kind::ready);
    ready.profile = kProfile;
    auto panel = show(ready);
    button(panel.get(), "LGTM \U0001F680")->click();
    // "change" is a text link that carries the mode menu, not a plain button.
    auto* change = dynamic_cast<ui::TextLink*>(button(panel.get(), "change"));
    ASSERT_TRUE(change && change->menu());
    ASSERT_EQ(change->menu()->actions().size(), 2);
    EXPECT_EQ(change->menu()->actions()[0]->text(), "Auto-update \u2014 new insights publish automatically");
    EXPECT_EQ(change->menu()->actions()[1]->text(), "Manual approval \u2014 review each update first");
    // The current mode is the checked item (the menu's own check mark).
    EXPECT_TRUE(change->menu()->actions()[0]->isChecked());
    EXPECT_FALSE(change->menu()->actions()[1]->isChecked());
    // Choosing the mode that is already checked still calls setMode, but it publishes nothing.
    change->menu()->actions()[0]->trigger();   // only stores the mode
    EXPECT_EQ(fx.actions.calls, (std::vector<std::string>{"lgtm", "setMode:auto"}));

    AppState pending = stateOf(Kind::updatePending);
    pending.profile = kProfile;
    pending.mode = UpdateMode::manual;
    auto pendingPanel = show(pending);
    fx.actions.calls.clear();
    // The order matters: the mode is stored before the publish, so the approval happens under the
    // auto mode.
    button(pendingPanel.get(), "switch to auto-update")->click();   // stores, then publishes
    EXPECT_EQ(fx.actions.calls, (std::vector<std::string>{"setMode:auto", "lgtm"}));

    AppState failed;
    failed.stage = Stage::failed("boom");
    auto failedPanel = show(failed);
    fx.actions.calls.clear();
    button(failedPanel.get(), "Try again")->click();
    EXPECT_EQ(fx.actions.calls, (std::vector<std::string>{"retry"}));
}

// Every waiting update offers what its mode and reason allow: the switch to
// auto-update (which publishes) only for a manual update nothing held back;
// otherwise approving, or a look in the review window first.
TEST_F(PanelTest, AWaitingUpdateNeverOffersTheModeAlreadyOnNorPublishesAHeldOneBySwitching) {
    // For each waiting update: its mode, an optional reason it was held, and whether the
    // auto-update switch should be offered.
    struct Case {
        const char* name;
        UpdateMode mode;
        std::optional<std::string> reason;
        bool offersSwitch;
    };
    // Only a manual-mode update without a reason offers the switch. A held update, or one whose
    // mode is now auto, offers "review the changes first" and says the page keeps its text.
    const Case cases[] = {
        {"manual update", UpdateMode::manual, std::nullopt, true},
        {"held in auto mode", UpdateMode::automatic, "1 new sentence mentions someone else: look before it goes public",
         false},
        {"manual update, mode since set to auto", UpdateMode::automatic, std::nullopt, false},
        {"held, mode since set to manual", UpdateMode::manual, "1 new sentence mentions your health: look before it goes public",
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AppState s = stateOf(Kind::updatePending);
        s.profile = kProfile;
        s.pendingProfile = "## Interests\nHalf-Ironman training with Jonah.\n";
        s.newInsightCount = 1;
        s.mode = c.mode;
        s.pendingReason = c.reason;
        s.publishedURL = "https://keelfold.app/p/abc123";
        s.publicTextCurrent = true;
        auto panel = show(s);
        const QString all = joined(*panel);
        EXPECT_TRUE(all.contains("LGTM \U0001F680")) << all.toStdString();
        EXPECT_EQ(all.contains("switch to auto-update"), c.offersSwitch) << all.toStdString();
        EXPECT_EQ(all.contains("review the changes first"), !c.offersSwitch) << all.toStdString();
        EXPECT_EQ(all.contains("Until you approve, your page keeps the text it has."), !c.offersSwitch);
        if (c.reason) {
            // The reason the update was held is shown word for word.
            EXPECT_TRUE(all.contains(QString::fromStdString(*c.reason))) << all.toStdString();
        }
        fx.actions.calls.clear();
        fx.platform.calls.clear();
        if (c.offersSwitch) {
            button(panel.get(), "switch to auto-update")->click();
            EXPECT_EQ(fx.actions.calls, (std::vector<std::string>{"setMode:auto", "lgtm"}));
        } else {
            button(panel.get(), "review the changes first")->click();
            // The review link opens the window through the platform recorder and calls no action.
            EXPECT_TRUE(fx.actions.calls.empty());   // a look publishes nothing
            EXPECT_EQ(fx.platform.calls, (std::vector<std::string>{"review"}));
        }
        button(panel.get(), "LGTM \U0001F680")->click();
        EXPECT_EQ(fx.actions.calls.back(), "lgtm");
    }
}

// The controls the life cycle added, each with the action it calls.
TEST_F(PanelTest, LifeCycleControlsCallTheirActions) {
    // One control: its label, the state that shows it, and the exact action calls a click must
    // give.
    struct Case {
        const char* name;
        AppState state;
        QString control;
        std::vector<std::string> calls;
    };
    AppState stale = stateOf(Kind::live);
    stale.profile = kProfile;
    stale.publishedURL = "https://keelfold.app/p/abc";
    AppState uploadFailed;
    uploadFailed.stage = Stage::failed("Upload failed.", Stage::Failure::upload);
    uploadFailed.profile = kProfile;
    AppState buildFailed = uploadFailed;
    buildFailed.stage = Stage::failed("The local model stopped answering.");
    AppState deleted = stateOf(Kind::deleted);
    deleted.userClaims.struck = {{"You run marathons.", "Interests", 1}};
    // A build failure and an upload failure both go back through the same dismissFailure action.
    for (const Case& c : {Case{"publish", stale, "Publish", {"publish"}},
                          Case{"uploadAgain", uploadFailed, "Try the upload again", {"retry"}},
                          Case{"backFromUpload", uploadFailed, "Back to your profile", {"dismissFailure"}},
                          Case{"backFromBuild", buildFailed, "Back to your profile", {"dismissFailure"}},
                          Case{"buildNew", deleted, "Build a new profile", {"buildNew"}}}) {
        SCOPED_TRACE(c.name);
        auto panel = show(c.state);
        fx.actions.calls.clear();
        button(panel.get(), c.control)->click();
        EXPECT_EQ(fx.actions.calls, c.calls);
    }
    // One way to try again on a failure, whatever the report line shows.
    for (AppState s : {uploadFailed, buildFailed}) {
        s.reportState = ReportState::of(ReportState::Kind::failed);
        auto panel = show(s);
        int retries = 0;
        for (QAbstractButton* b : panel->findChildren<QAbstractButton*>())
            if (b->isVisibleTo(panel.get()) && b->text().startsWith("Try")) ++retries;
        EXPECT_EQ(retries, 1);
    }
    // Forgetting the struck claims is one quiet link.
    auto panel = show(deleted);
    auto* forget = panel->findChild<ui::TextBlock*>("struckClaims");
    ASSERT_NE(forget, nullptr);
    fx.actions.calls.clear();
    // The forget link is reached by emitting its signal with its href, as a click on it would.
    emit forget->linkActivated("forget");
    EXPECT_EQ(fx.actions.calls, (std::vector<std::string>{"forgetStruckClaims"}));
    // "Try now" asks the service for the owed pages at once, in every stage that shows them.
    for (Kind kind : {Kind::deleted, Kind::live}) {
        AppState owed = stateOf(kind);
        // Only the live stage gets a profile, so the card is checked with and without one.
        owed.profile = kind == Kind::live ? kProfile : "";
        owed.publishedURL = "https://keelfold.app/p/abc";
        owed.deletionsOwed = 1;
        auto owedPanel = show(owed);
        auto* card = owedPanel->findChild<QWidget*>("deletionOwed");
        ASSERT_NE(card, nullptr);
        auto* text = card->findChild<ui::TextBlock*>();
        ASSERT_NE(text, nullptr);
        // A no-break space joins "Try now", so the link is never split across two lines.
        EXPECT_EQ(text->linkTexts(), QStringList{"Try\u00a0now"});
        fx.actions.calls.clear();
        emit text->linkActivated("retry");
        EXPECT_EQ(fx.actions.calls, (std::vector<std::string>{"retryDeletions"}));
    }
    // After a deletion "Regenerate profile" builds as "Build a new profile" does.
    fx.actions.calls.clear();
    item(panel->settingsMenu(), "Regenerate profile")->trigger();
    EXPECT_EQ(fx.actions.calls, (std::vector<std::string>{"buildNew"}));
}

// Each state's main control is found through Access::primaryIn and named by its accessible name,
// or by its text when it has none.
TEST_F(PanelTest, TheMainActionOfEachNewStateTakesTheFocus) {
    AppState stale = stateOf(Kind::live);
    stale.profile = kProfile;
    stale.publishedURL = "https://keelfold.app/p/abc";
    AppState current = stale;
    current.publicTextCurrent = true;
    AppState failed;
    failed.stage = Stage::failed("Upload failed.", Stage::Failure::upload);
    failed.profile = kProfile;
    // Where trying again would fail the same way, the main action is what can help.
    AppState badFile;
    // A database failure makes choosing another database the main action, and a too-large profile
    // makes reviewing it the main action. Retrying would fail the same way in both cases.
    badFile.stage = Stage::failed("This file is not a Messages database (no message table)", Stage::Failure::database);
    AppState tooLarge = failed;
    tooLarge.stage = Stage::failed("Your profile (1 KB as sent) is more than the service accepts.", Stage::Failure::tooLarge);
    for (auto [state, name] : std::vector<std::pair<AppState, QString>>{
             {stale, "Publish"}, {current, "Open"}, {failed, "Try the upload again"},
             {stateOf(Kind::deleted), "Build a new profile"}, {badFile, "Choose database\u2026"},
             {tooLarge, "Review profile\u2026"}}) {
        auto panel = show(state);
        QWidget* primary = ui::Access::primaryIn(panel.get());
        ASSERT_NE(primary, nullptr) << name.toStdString();
        EXPECT_EQ(primary->accessibleName().isEmpty() ? static_cast<QAbstractButton*>(primary)->text()
                                                      : primary->accessibleName(),
                  name);
    }
}

TEST_F(PanelTest, ChooseDatabaseIsThereWhereABuildFailedAndInTheMenu) {
    // The fake shell returns this path from the file picker, so both clicks below pass it on.
    fx.shell.pickedDatabase = "/media/copy/chat.db";
    AppState failed;
    failed.stage = Stage::failed("This file is not a Messages database (no message table)", Stage::Failure::database);
    auto panel = show(failed);
    button(panel.get(), "Choose database\u2026")->click();
    // Trying the same file again is still there, as a quiet link.
    EXPECT_NE(button(panel.get(), "Try again"), nullptr);
    AppState live = stateOf(Kind::live);
    live.profile = kProfile;
    auto livePanel = show(live);
    item(livePanel->settingsMenu(), "Choose database\u2026")->trigger();
    EXPECT_EQ(fx.actions.calls, (std::vector<std::string>{"chooseDatabase:/media/copy/chat.db",
                                                          "chooseDatabase:/media/copy/chat.db"}));
    // Each of the two clicks asks the shell once.
    EXPECT_EQ(fx.shell.calls.size(), 2u);
}

// shownTexts reports a busy button as "busy:" followed by its label.
TEST_F(PanelTest, PublishingMakesTheApproveButtonBusyAndUnusable) {
    AppState s = stateOf(Kind::ready);
    s.profile = kProfile;
    s.publishing = true;
    auto panel = show(s);
    EXPECT_TRUE(joined(*panel).contains("busy:LGTM"));
    auto* lgtm = panel->findChild<ui::Button*>("lgtm");
    ASSERT_NE(lgtm, nullptr);
    EXPECT_FALSE(lgtm->isEnabled());
    lgtm->click();
    EXPECT_TRUE(fx.actions.calls.empty());
}

TEST_F(PanelTest, SeeMoreOpensTheReviewWindowAndOpenOnlyWebLinks) {
    AppState s = stateOf(Kind::live);
    s.profile = kProfile;
    s.publishedURL = "https://keelfold.app/p/abc";
    auto panel = show(s);
    auto* snippet = panel->findChild<ui::TextBlock*>("snippet");
    ASSERT_NE(snippet, nullptr);
    // The snippet's only link is the review link.
    EXPECT_EQ(snippet->links(), QStringList({"keelfold://review"}));
    emit snippet->linkActivated("keelfold://review");
    // A second link of the app's own scheme with another path also opens the review.
    emit snippet->linkActivated("keelfold:anything-else");
    button(panel.get(), "Open")->click();
    EXPECT_EQ(fx.platform.calls, (std::vector<std::string>{"review", "review", "open:https://keelfold.app/p/abc"}));

    // A URL that is not a web link shows the Open button but opens nothing.
    s.publishedURL = "javascript:alert(1)";
    auto unsafe = show(s);
    fx.platform.calls.clear();
    button(unsafe.get(), "Open")->click();
    EXPECT_TRUE(fx.platform.calls.empty());
}

TEST_F(PanelTest, OnboardingChoosesTheDatabaseAndShowsItsFolder) {
    ::mkdir(fx.home.file("Library").c_str(), 0700);
    auto panel = show(stateOf(Kind::needsGrant));

    // The picker returns nothing at first, so the cancelled choice calls no action.
    button(panel.get(), "Choose database\u2026")->click();   // cancelled
    fx.shell.pickedDatabase = "/media/backup/00008030-001/Manifest.db";
    // A picked Manifest.db is passed on as its containing folder, while a picked chat.db is passed
    // on as it is.
    button(panel.get(), "Choose database\u2026")->click();   // a backup folder
    fx.shell.pickedDatabase = "/media/copy/chat.db";
    button(panel.get(), "Choose database\u2026")->click();
    EXPECT_EQ(fx.shell.calls.front(), "askForDatabase:" + fx.home.file("Library"));
    EXPECT_EQ(fx.actions.calls, (std::vector<std::string>{"chooseDatabase:/media/backup/00008030-001",
                                                          "chooseDatabase:/media/copy/chat.db"}));

    // ~/Library/Messages does not exist: its nearest existing parent is shown.
    fx.actions.calls.clear();
    // Showing the folder also starts polling for access, so the panel notices when it becomes
    // readable.
    button(panel.get(), "Show the expected folder")->click();
    EXPECT_EQ(fx.platform.calls, (std::vector<std::string>{"reveal:" + fx.home.file("Library")}));
    EXPECT_EQ(fx.actions.calls, (std::vector<std::string>{"startGrantPolling"}));
}

TEST_F(PanelTest, RedrawsWhenTheModelChangesAndShowsTheNotice) {
    AppState s = stateOf(Kind::live);
    s.profile = kProfile;
    s.publishedURL = "https://keelfold.app/p/abc";
    s.publicTextCurrent = true;
    s.mode = UpdateMode::automatic;
    s.notice = "Your publishing key could not be saved in the keyring.";
    auto panel = show(s);
    EXPECT_TRUE(joined(*panel).contains("LIVE \u00b7 AUTO-UPDATING"));
    EXPECT_TRUE(joined(*panel).contains("could not be saved in the keyring"));
    // Changing the model updates the panel without a redraw() call, so the panel follows the
    // model's changes on its own.
    model->setMode(UpdateMode::manual);
    EXPECT_TRUE(joined(*panel).contains("LIVE \u00b7 YOU APPROVE UPDATES")) << joined(*panel).toStdString();
    EXPECT_FALSE(joined(*panel).contains("AUTO-UPDATING"));
}

TEST_F(PanelTest, TheAgeOfThePublicationIsCurrentWhenThePanelOpensAgain) {
    fx.platform.fixedNow = 1'700'000'000;
    AppState s = stateOf(Kind::live);
    s.profile = kProfile;
    s.publicTextCurrent = true;
    s.lastPublished = *fx.platform.fixedNow - 120;
    auto panel = show(s);
    EXPECT_TRUE(joined(*panel).contains("updated 2m ago"));
    *fx.platform.fixedNow += 3600;
    EXPECT_TRUE(joined(*panel).contains("updated 2m ago"));   // not on a timer
    // 3,720 s have now passed since publishing, shown as "1h": whole hours, with the remainder
    // dropped.
    panel->redraw();
    EXPECT_TRUE(joined(*panel).contains("updated 1h ago"));
}

TEST_F(PanelTest, ItsHeightIsKnownAsSoonAsTheBodyChanges) {
    // The window around the panel takes its height from this signal.
    AppState s = stateOf(Kind::live);
    s.profile = kProfile;
    auto panel = show(s);
    panel->show();
    const int before = panel->heightForWidth(340);
    std::vector<int> told;
    // The height is read inside the slot, so it must already be current when the signal arrives.
    QObject::connect(panel.get(), &ui::MenuContent::contentChanged, [&] { told.push_back(panel->heightForWidth(340)); });
    panel->redraw();
    model->setMode(UpdateMode::manual);
    // One signal for redraw() and one for the model change, both with the height unchanged, since
    // only the mode wording differs.
    EXPECT_EQ(told, (std::vector<int>{before, before}));
}

// The progress bar keeps its place under the header: an old page's removal
// still owed is said under the build's progress and under the profile.
TEST_F(PanelTest, AnOwedRemovalIsSaidUnderTheProgressNeverAboveIt) {
    AppState building = stateOf(Kind::building);
    building.progress = 0.42;
    building.statusText = "Distilling your profile\u2026";
    AppState rebuilding = building;
    rebuilding.profile = kProfile;
    rebuilding.publishedURL = "https://keelfold.app/p/abc";
    rebuilding.publicTextCurrent = true;
    AppState ready = stateOf(Kind::ready);
    ready.profile = kProfile;
    AppState live = stateOf(Kind::live);
    live.profile = kProfile;
    live.publishedURL = "https://keelfold.app/p/abc";
    live.publicTextCurrent = true;
    AppState failed = ready;
    failed.stage = Stage::failed("Upload failed.", Stage::Failure::upload);
    const std::pair<const char*, AppState> cases[] = {
        {"first build", building}, {"rebuild of a live page", rebuilding}, {"ready", ready}, {"live", live},
        {"failed", failed}};
    // Each case gets one owed removal.
    for (auto [name, state] : cases) {
        SCOPED_TRACE(name);
        state.deletionsOwed = 1;
        auto panel = show(state);
        // The panel is sized to its own height before it is shown, so the positions measured below
        // come from a real layout.
        panel->resize(340, panel->heightForWidth(340));
        panel->show();
        auto* card = panel->findChild<QWidget*>("deletionOwed");
        ASSERT_NE(card, nullptr);
        EXPECT_TRUE(card->isVisibleTo(panel.get()));
        const int cardTop = card->mapTo(panel.get(), QPoint(0, 0)).y();
        // Every progress bar (the build's, the profile's full one) and the
        // main button come first.
        // (The bar has no meta-object of its own: found by its C++ type.)
        int bars = 0;
        for (QWidget* w : panel->findChildren<QWidget*>()) {
            if (dynamic_cast<ui::ProgressBar*>(w) && w->isVisibleTo(panel.get())) {
                ++bars;
                EXPECT_LT(w->mapTo(panel.get(), QPoint(0, w->height())).y(), cardTop);
            }
        }
        // Each other stage shows exactly one bar: the build's own, or the full bar beside the
        // profile.
        EXPECT_EQ(bars, state.stage.is(Kind::failed) ? 0 : 1);   // a failure shows none
        if (QWidget* primary = ui::Access::primaryIn(panel.get())) {
            EXPECT_LT(primary->mapTo(panel.get(), QPoint(0, 0)).y(), cardTop);
        }
        // It still fits in the panel's height.
        EXPECT_LE(cardTop + card->height(), panel->heightForWidth(340));
    }
}

TEST_F(PanelTest, ThePrimaryButtonFillsTheContentWidth) {
    AppState s = stateOf(Kind::ready);
    s.profile = kProfile;
    auto panel = show(s);
    panel->resize(340, panel->heightForWidth(340));
    panel->show();
    auto* lgtm = panel->findChild<ui::Button*>("lgtm");
    ASSERT_NE(lgtm, nullptr);
    // 308 px in a 340 px panel leaves 32 px of margins, and 308 is also the track width used by
    // fillWidth.
    EXPECT_EQ(lgtm->width(), 308);
}

}  // namespace
}  // namespace kf::test
