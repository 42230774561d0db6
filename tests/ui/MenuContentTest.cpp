// The panel: what each stage shows, and which action each control calls.

#include <gtest/gtest.h>

#include <QAction>
#include <QMenu>
#include <QRegularExpression>

#include "UiTestSupport.h"
#include "ui/Controls.h"
#include "ui/MenuContent.h"

namespace kf::test {
namespace {

using Kind = Stage::Kind;

const std::string kProfile =
    "# Your Profile\n\n## Life\nYou live by the sea.\n\n## Interests\nTriathlon training and coffee.\n";

// The settings menu's item with this text.
QAction* item(QMenu* menu, const QString& text) {
    for (QAction* a : menu->actions())
        if (a->text() == text) return a;
    ADD_FAILURE() << "no menu item " << text.toStdString();
    return nullptr;
}

AppState stateOf(Kind kind) {
    AppState s;
    s.stage = Stage::of(kind);
    return s;
}

class PanelTest : public ::testing::Test {
protected:
    std::unique_ptr<ui::MenuContent> show(AppState state) {
        state.databasePath = fx.home.file("Library/Messages/chat.db");
        model = fx.model(std::move(state));
        models.push_back(model);   // earlier panels still draw theirs
        return std::make_unique<ui::MenuContent>(fx.context(*model));
    }
    static QString joined(const QWidget& w) { return shownTexts(&w).join("\n"); }

    ViewFixture fx;
    std::shared_ptr<AppModel> model;
    std::vector<std::shared_ptr<AppModel>> models;
};

struct StateCase {
    const char* name;
    AppState state;
    std::vector<QString> shown;
    std::vector<QString> absent;
};

std::vector<StateCase> stateCases(double now) {
    std::vector<StateCase> out;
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
    AppState building = stateOf(Kind::building);
    building.progress = 0.28;
    building.statusText = "Downloading the local model\u2026";
    building.etaText = "~2 min";
    building.currentFact = "142,318 messages across 9.4 years of history";
    out.push_back({"building", building,
                   {"Downloading the local model\u2026", "28% \u00b7 ~2 min", "142,318 messages across 9.4 years of history"},
                   {}});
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
    AppState live = stateOf(Kind::live);
    live.profile = kProfile;
    live.publishedURL = "https://keelfold.app/p/abc123";
    live.lastPublished = now - 120;
    out.push_back({"liveAuto", live,
                   {"LIVE \u00b7 AUTO-UPDATING", "updated 2m ago", "keelfold.app/p/abc123", "Open"}, {"LGTM", "https://"}});
    AppState manual = live;
    manual.mode = UpdateMode::manual;
    out.push_back({"liveManual", manual, {"LIVE \u00b7 YOU APPROVE UPDATES", "up to date"}, {"updated 2m ago"}});
    AppState pending = stateOf(Kind::updatePending);
    pending.profile = kProfile;
    pending.pendingProfile = "## Interests\nHalf-Ironman training (this fall!)\n";
    pending.newInsightCount = 1;
    out.push_back({"pending", pending,
                   {"UPDATED PROFILE \u00b7 1 NEW INSIGHT", "Half-Ironman training (this fall!) see more", "LGTM \U0001F680",
                    "Or", "switch to auto-update"},
                   {"You live by the sea."}});
    AppState failed;
    failed.stage = Stage::failed("Upload failed: the network connection was lost.");
    out.push_back({"failed", failed,
                   {"Something went wrong", "Upload failed: the network connection was lost.", "Try again",
                    "Something keeps breaking?", "Report it"},
                   {}});
    AppState sent = failed;
    sent.reportState = ReportState::sent("r-1");
    out.push_back({"failedReportSent", sent, {"Report sent"}, {"Report it", "r-1"}});
    AppState sending = failed;
    sending.reportState = ReportState::of(ReportState::Kind::sending);
    out.push_back({"failedReportSending", sending, {"Sending report\u2026"}, {"Report it"}});
    AppState sendFailed = failed;
    sendFailed.reportState = ReportState::of(ReportState::Kind::failed);
    out.push_back({"failedReportFailed", sendFailed, {"Sending failed.", "Try again"}, {"Report it"}});
    return out;
}

TEST_F(PanelTest, EachStageShowsItsTextsAndControlsAndNeverSaysMac) {
    fx.platform.fixedNow = 1'700'000'000;
    for (auto& c : stateCases(*fx.platform.fixedNow)) {
        SCOPED_TRACE(c.name);
        auto panel = show(c.state);
        const QStringList texts = shownTexts(panel.get());
        const QString all = texts.join("\n");
        EXPECT_TRUE(texts.contains("Keelfold")) << all.toStdString();
        for (const QString& t : c.shown) EXPECT_TRUE(all.contains(t)) << "missing " << t.toStdString() << " in\n" << all.toStdString();
        for (const QString& t : c.absent) EXPECT_FALSE(all.contains(t)) << "unexpected " << t.toStdString();
        EXPECT_FALSE(all.contains(QRegularExpression("\\bMac\\b"))) << all.toStdString();
        EXPECT_EQ(panel->width(), 340);
        EXPECT_GE(panel->heightForWidth(340), 80);
    }
}

TEST_F(PanelTest, OnboardingSpeaksInGeneralUntilTheDatabaseIsKnown) {
    for (Kind kind : {Kind::needsGrant, Kind::accessLost}) {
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
    for (QAction* a : panel->settingsMenu()->actions()) items << (a->isSeparator() ? "-" : a->text());
    EXPECT_EQ(items, QStringList({"Review profile\u2026", "Regenerate profile", "Profile updates", "Check for Updates\u2026",
                                  "Upload Logs", "-", "About", "Quit"}));
    EXPECT_FALSE(item(panel->settingsMenu(), "Regenerate profile")->isEnabled());

    for (Kind kind : {Kind::failed, Kind::needsGrant, Kind::live}) {
        auto other = show(stateOf(kind));
        EXPECT_TRUE(item(other->settingsMenu(), "Regenerate profile")->isEnabled());
    }
}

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
    item(menu, "Regenerate profile")->trigger();
    QMenu* modes = item(menu, "Profile updates")->menu();
    ASSERT_NE(modes, nullptr);
    EXPECT_TRUE(modes->actions()[0]->isChecked());
    modes->actions()[1]->trigger();
    item(menu, "Check for Updates\u2026")->trigger();
    item(menu, "About")->trigger();
    item(menu, "Quit")->trigger();
    EXPECT_EQ(fx.actions.calls, (std::vector<std::string>{"start", "setMode:manual"}));
    EXPECT_EQ(fx.shell.calls, (std::vector<std::string>{"checkForUpdates", "showAbout", "quit"}));
}

TEST_F(PanelTest, DiagnosticsAreSentOnlyAfterTheUserSawWhatAndAgreed) {
    fx.actions.preview.payload = {{"stage", "live (auto)"}, {"log", "harness said hello"}};
    fx.actions.preview.payloadBytes = 2400;
    fx.actions.preview.modelLogBytes = 3'100'000;
    AppState failed;
    failed.stage = Stage::failed("boom");
    auto panel = show(failed);

    // Refused: nothing is sent.
    item(panel->settingsMenu(), "Upload Logs")->trigger();
    button(panel.get(), "Report it")->click();
    EXPECT_EQ(fx.actions.calls, (std::vector<std::string>{"previewReport:manual", "previewReport:failure"}));
    ASSERT_EQ(fx.shell.questions.size(), 2u);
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

    // "Try again" of a failed report asks again.
    AppState again = failed;
    again.reportState = ReportState::of(ReportState::Kind::failed);
    auto retryPanel = show(again);
    fx.actions.calls.clear();
    for (QAbstractButton* b : retryPanel->findChildren<QAbstractButton*>())
        if (b->text() == "Try again" && dynamic_cast<ui::TextLink*>(b)) b->click();
    EXPECT_EQ(fx.actions.calls, (std::vector<std::string>{"previewReport:failure", "reportFailure"}));
}

TEST_F(PanelTest, ProfileControlsCallTheirActions) {
    AppState ready = stateOf(Kind::ready);
    ready.profile = kProfile;
    auto panel = show(ready);
    button(panel.get(), "LGTM \U0001F680")->click();
    auto* change = dynamic_cast<ui::TextLink*>(button(panel.get(), "change"));
    ASSERT_TRUE(change && change->menu());
    ASSERT_EQ(change->menu()->actions().size(), 2);
    EXPECT_EQ(change->menu()->actions()[0]->text(), "Auto-update \u2014 new insights publish automatically");
    EXPECT_EQ(change->menu()->actions()[1]->text(), "Manual approval \u2014 review each update first");
    // The current mode is the checked item (the menu's own check mark).
    EXPECT_TRUE(change->menu()->actions()[0]->isChecked());
    EXPECT_FALSE(change->menu()->actions()[1]->isChecked());
    change->menu()->actions()[0]->trigger();   // only stores the mode
    EXPECT_EQ(fx.actions.calls, (std::vector<std::string>{"lgtm", "setMode:auto"}));

    AppState pending = stateOf(Kind::updatePending);
    pending.profile = kProfile;
    pending.mode = UpdateMode::manual;
    auto pendingPanel = show(pending);
    fx.actions.calls.clear();
    button(pendingPanel.get(), "switch to auto-update")->click();   // stores, then publishes
    EXPECT_EQ(fx.actions.calls, (std::vector<std::string>{"setMode:auto", "lgtm"}));

    AppState failed;
    failed.stage = Stage::failed("boom");
    auto failedPanel = show(failed);
    fx.actions.calls.clear();
    for (QAbstractButton* b : failedPanel->findChildren<QAbstractButton*>())
        if (b->text() == "Try again" && dynamic_cast<ui::Button*>(b)) b->click();
    EXPECT_EQ(fx.actions.calls, (std::vector<std::string>{"retry"}));
}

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
    EXPECT_EQ(snippet->links(), QStringList({"keelfold://review"}));
    emit snippet->linkActivated("keelfold://review");
    emit snippet->linkActivated("keelfold:anything-else");
    button(panel.get(), "Open")->click();
    EXPECT_EQ(fx.platform.calls, (std::vector<std::string>{"review", "review", "open:https://keelfold.app/p/abc"}));

    s.publishedURL = "javascript:alert(1)";
    auto unsafe = show(s);
    fx.platform.calls.clear();
    button(unsafe.get(), "Open")->click();
    EXPECT_TRUE(fx.platform.calls.empty());
}

TEST_F(PanelTest, OnboardingChoosesTheDatabaseAndShowsItsFolder) {
    ::mkdir(fx.home.file("Library").c_str(), 0700);
    auto panel = show(stateOf(Kind::needsGrant));

    button(panel.get(), "Choose database\u2026")->click();   // cancelled
    fx.shell.pickedDatabase = "/media/backup/00008030-001/Manifest.db";
    button(panel.get(), "Choose database\u2026")->click();   // a backup folder
    fx.shell.pickedDatabase = "/media/copy/chat.db";
    button(panel.get(), "Choose database\u2026")->click();
    EXPECT_EQ(fx.shell.calls.front(), "askForDatabase:" + fx.home.file("Library"));
    EXPECT_EQ(fx.actions.calls, (std::vector<std::string>{"chooseDatabase:/media/backup/00008030-001",
                                                          "chooseDatabase:/media/copy/chat.db"}));

    // ~/Library/Messages does not exist: its nearest existing parent is shown.
    fx.actions.calls.clear();
    button(panel.get(), "Show the expected folder")->click();
    EXPECT_EQ(fx.platform.calls, (std::vector<std::string>{"reveal:" + fx.home.file("Library")}));
    EXPECT_EQ(fx.actions.calls, (std::vector<std::string>{"startGrantPolling"}));
}

TEST_F(PanelTest, RedrawsWhenTheModelChangesAndShowsTheNotice) {
    AppState s = stateOf(Kind::live);
    s.profile = kProfile;
    s.mode = UpdateMode::automatic;
    s.notice = "Your publishing key could not be saved in the keyring.";
    auto panel = show(s);
    EXPECT_TRUE(joined(*panel).contains("LIVE \u00b7 AUTO-UPDATING"));
    EXPECT_TRUE(joined(*panel).contains("could not be saved in the keyring"));
    model->setMode(UpdateMode::manual);
    EXPECT_TRUE(joined(*panel).contains("LIVE \u00b7 YOU APPROVE UPDATES"));
    EXPECT_FALSE(joined(*panel).contains("AUTO-UPDATING"));
}

TEST_F(PanelTest, TheAgeOfThePublicationIsCurrentWhenThePanelOpensAgain) {
    fx.platform.fixedNow = 1'700'000'000;
    AppState s = stateOf(Kind::live);
    s.profile = kProfile;
    s.lastPublished = *fx.platform.fixedNow - 120;
    auto panel = show(s);
    EXPECT_TRUE(joined(*panel).contains("updated 2m ago"));
    *fx.platform.fixedNow += 3600;
    EXPECT_TRUE(joined(*panel).contains("updated 2m ago"));   // not on a timer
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
    QObject::connect(panel.get(), &ui::MenuContent::contentChanged, [&] { told.push_back(panel->heightForWidth(340)); });
    panel->redraw();
    model->setMode(UpdateMode::manual);
    EXPECT_EQ(told, (std::vector<int>{before, before}));
}

TEST_F(PanelTest, ThePrimaryButtonFillsTheContentWidth) {
    AppState s = stateOf(Kind::ready);
    s.profile = kProfile;
    auto panel = show(s);
    panel->resize(340, panel->heightForWidth(340));
    panel->show();
    auto* lgtm = panel->findChild<ui::Button*>("lgtm");
    ASSERT_NE(lgtm, nullptr);
    EXPECT_EQ(lgtm->width(), 308);
}

}  // namespace
}  // namespace kf::test
