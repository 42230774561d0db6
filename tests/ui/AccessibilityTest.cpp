// The panel and the review window for a person who uses the keyboard and a
// screen reader: what the accessible tree of each state holds, what is
// announced, where focus goes and what every key reaches. The same
// interfaces reach AT-SPI on a desktop (a11y_session.sh checks that end).

#include <gtest/gtest.h>

#include <QGuiApplication>

#include <QAction>
#include <QApplication>
#include <QMenu>
#include <QPlainTextEdit>
#include <functional>

#include "UiTestSupport.h"
#include "ui/Access.h"
#include "ui/Controls.h"
#include "ui/MenuContent.h"
#include "ui/ReviewWindow.h"
#include "ui/Texts.h"

namespace kf::test {
namespace {

using Kind = Stage::Kind;
using Role = QAccessible::Role;

// The two body lines are the ones the ready case below expects to read joined as one snippet.
const std::string kProfile =
    "# Your Profile\n\n## Life\nYou live by the sea.\n\n## Interests\nTriathlon training and coffee.\n";

// Only stage and, when asked for, profile are set; every other field keeps AppState's defaults.
AppState stateOf(Kind kind, bool withProfile = false) {
    AppState s;
    s.stage = Stage::of(kind);
    if (withProfile) s.profile = kProfile;
    return s;
}

class A11yTest : public ::testing::Test {
protected:
    // The context is built from a reference to the model, so the model's shared_ptr is kept in
    // models for the rest of the test. The database path lies under the fixture's home folder.
    std::unique_ptr<ui::MenuContent> panel(AppState state) {
        state.databasePath = fx.home.file("Library/Messages/chat.db");
        models.push_back(fx.model(std::move(state)));
        return std::make_unique<ui::MenuContent>(fx.context(*models.back()));
    }
    // The panel as the active window, its main action focused as when it opens.
    std::unique_ptr<ui::MenuContent> opened(AppState state) {
        // The panel is sized to its height at 340 wide, made the active window and redrawn. The
        // focus tests expect focus to start on the main action after this.
        auto p = panel(std::move(state));
        p->resize(340, p->heightForWidth(340));
        activate(p.get());
        p->redraw();
        return p;
    }
    // Gives the accessible name, the text a screen reader speaks, not the widget. The two
    // placeholder texts make a missing focus or a missing interface show up in a failed
    // expectation.
    static QString focusedName() {
        QWidget* w = QApplication::focusWidget();
        if (!w) return "(nothing)";
        QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(w);
        return iface ? iface->text(QAccessible::Name) : "(no interface)";
    }
    // Tab from the current focus round the whole panel: the names reached.
    static QStringList tabCycle() {
        // The loop stops on returning to the start, on a repeat, or after 20 presses. The starting
        // control is never added, and the list is sorted so cases can give names in alphabetical
        // order.
        QStringList names;
        const QString first = focusedName();
        for (int i = 0; i < 20; ++i) {
            pressKey(Qt::Key_Tab);
            if (focusedName() == first || names.contains(focusedName())) break;
            names << focusedName();
        }
        names.sort();
        return names;
    }
    // Tabs to the control called `name`.
    static bool focusOn(const QString& name) {
        // At most 20 presses; false when the name is never reached.
        for (int i = 0; i < 20 && focusedName() != name; ++i) pressKey(Qt::Key_Tab);
        return focusedName() == name;
    }

    ViewFixture fx;
    // Holds every model made by panel(), opened() or a test, in order, so models.back() belongs to
    // the latest panel.
    std::vector<std::shared_ptr<AppModel>> models;
};

// One panel state and the accessible objects it must contain, each matched by its exact role and
// by part of its name.
struct TreeCase {
    const char* name;
    AppState state;
    std::vector<std::pair<Role, QString>> holds;   // role and a part of the name
};

TEST_F(A11yTest, EachStateTellsScreenReadersWhatAPersonReads) {
    AppState building = stateOf(Kind::building);
    // 0.28 is expected to show as "28%", with the eta after a middle dot.
    building.progress = 0.28;
    building.statusText = "Downloading the local model\u2026";
    building.etaText = "~2 min";
    building.currentFact = "142,318 messages across 9.4 years of history";
    AppState live = stateOf(Kind::live, true);
    live.publishedURL = "https://keelfold.app/p/abc123";
    live.publicTextCurrent = true;
    AppState stale = live;
    stale.publicTextCurrent = false;
    AppState rebuilt = stateOf(Kind::ready, true);
    rebuilt.publishedURL = live.publishedURL;
    rebuilt.composedFromNotes = true;
    AppState failed;
    failed.stage = Stage::failed("Upload failed: the network connection was lost.");
    AppState uploadFailed = failed;
    // The same message, marked as an upload failure and given a profile and a sent report. The
    // expected texts are the upload buttons and the report line.
    uploadFailed.stage.failure = Stage::Failure::upload;
    uploadFailed.profile = kProfile;
    // The expected report line shows only the last six characters of this id.
    uploadFailed.reportState = ReportState::sent("0f3c9a2b7e11d4");
    AppState deleted = stateOf(Kind::deleted);
    // One deletion is still owed and one sentence is struck; the expected texts include a "Try
    // now" link and a "Forget them" link.
    deleted.deletionsOwed = 1;
    deleted.userClaims.struck = {{"You run marathons.", "Interests", 1}};
    const std::vector<TreeCase> cases = {
        {"needsGrant", stateOf(Kind::needsGrant),
         {{Role::StaticText, "Copy chat.db from ~/Library/Messages on the computer you text from"},
          {Role::StaticText, "Click Choose database\u2026 below and pick it"},
          {Role::StaticText, "Come straight back \u2014 Keelfold starts on its own"},
          {Role::StaticText, "Waiting for a readable database at ~/Library/Messages/chat.db"},
          {Role::PushButton, "Choose database\u2026"}, {Role::PushButton, "Show the expected folder"}}},
        {"accessLost", stateOf(Kind::accessLost, true),
         {{Role::StaticText, "Keelfold lost access to Messages. The database it reads has moved"},
          {Role::Graphic, "Warning"}, {Role::StaticText, "Watching for access to come back"}}},
        {"building", building,
         {{Role::ProgressBar, "Building your profile"}, {Role::StaticText, "Downloading the local model\u2026"},
          {Role::StaticText, "28% \u00b7 ~2 min"}, {Role::StaticText, "142,318 messages across 9.4 years of history"}}},
        {"ready", stateOf(Kind::ready, true),
         {{Role::StaticText, "Your profile"}, {Role::StaticText, "You live by the sea. Triathlon training and coffee."},
          {Role::Link, "see more"}, {Role::PushButton, "LGTM \U0001F680"}, {Role::PushButton, "change"}}},
        {"live", live,
         {{Role::StaticText, "Live \u00b7 auto-updating"}, {Role::StaticText, "keelfold.app/p/abc123"},
          {Role::PushButton, "Open"}, {Role::Link, "see more"}}},
        {"failed", failed,
         {{Role::StaticText, "Something went wrong"}, {Role::Graphic, "Warning"},
          {Role::StaticText, "Upload failed: the network connection was lost."}, {Role::PushButton, "Try again"},
          {Role::PushButton, "Report it"}, {Role::PushButton, "Choose database\u2026"}}},
        {"notYetPublished", stale,
         {{Role::StaticText, "Your profile"}, {Role::StaticText, "Not yet published"}, {Role::PushButton, "Publish"},
          {Role::StaticText, "keelfold.app/p/abc123"}, {Role::StaticText, "shows the previous version until you publish"}}},
        {"rebuiltFromLive", rebuilt,
         {{Role::StaticText, "Written from the extracted notes"}, {Role::StaticText, "Replaces the previous version"},
          {Role::StaticText, "Live \u00b7 previous version"}, {Role::PushButton, "Open"}}},
        {"uploadFailed", uploadFailed,
         {{Role::PushButton, "Try the upload again"}, {Role::PushButton, "Back to your profile"},
          {Role::StaticText, "Report sent \u00b7 reference 7e11d4"}}},
        {"deleted", deleted,
         {{Role::StaticText, "Profile deleted"}, {Role::StaticText, "Your public page will be removed when the service is reachable."},
          {Role::Link, "Try now"}, {Role::PushButton, "Build a new profile"}, {Role::Link, "Forget them"}}},
    };
    // Each panel is shown at 340 wide so that its layout and accessible tree exist. On a miss, the
    // whole tree is printed one object per line: role in hex, name, then value.
    for (const TreeCase& c : cases) {
        SCOPED_TRACE(c.name);
        auto p = panel(c.state);
        p->resize(340, p->heightForWidth(340));
        p->show();
        const auto tree = accessibleTree(p.get());
        QStringList dump;
        for (const Accessible& a : tree) dump << QString::number(int(a.role), 16) + " " + a.name + " = " + a.value;
        for (const auto& [role, part] : c.holds) {
            const bool found = std::any_of(tree.begin(), tree.end(),
                                           [&](const Accessible& a) { return a.role == role && a.name.contains(part); });
            EXPECT_TRUE(found) << "no " << std::hex << int(role) << " \"" << part.toStdString() << "\" in\n"
                               << dump.join("\n").toStdString();
        }
        // Nothing that shows text is an unnamed filler or an empty text.
        for (const Accessible& a : tree)
            EXPECT_FALSE(a.role == Role::StaticText && a.name.trimmed().isEmpty()) << dump.join("\n").toStdString();

    }
}

TEST_F(A11yTest, TheBuildProgressHasAValueAndItsText) {
    AppState s = stateOf(Kind::building);
    s.progress = 0.81;
    s.etaText = "~40s";
    auto p = panel(s);
    p->show();
    ui::ProgressBar* bar = nullptr;
    // The first ProgressBar among the panel's descendants, found by its type.
    for (QWidget* w : p->findChildren<QWidget*>())
        if (!bar) bar = dynamic_cast<ui::ProgressBar*>(w);
    ASSERT_NE(bar, nullptr);
    QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(bar);
    ASSERT_NE(iface, nullptr);
    EXPECT_EQ(iface->role(), Role::ProgressBar);
    ASSERT_NE(iface->valueInterface(), nullptr);
    // 0.81 is expected as 81 of a maximum of 100, and the value text repeats the percentage with
    // the eta.
    EXPECT_EQ(iface->valueInterface()->currentValue().toInt(), 81);
    EXPECT_EQ(iface->valueInterface()->maximumValue().toInt(), 100);
    EXPECT_EQ(iface->text(QAccessible::Value), "81% \u00b7 ~40s");
}

TEST_F(A11yTest, ProgressIsToldOncePerPercentAndAHiddenInsightStaysSilent) {
    ui::ProgressBar bar;
    bar.show();
    ui::FactView hidden;
    ui::FactView shown;
    shown.show();
    AccessibilityEvents rec;
    bar.setValue(0.28);
    bar.setValue(0.281);
    bar.setValue(0.285);
    bar.setValue(0.29);
    hidden.setText("not on screen");
    shown.setText("You plan long weekend rides");
    // 0.28, 0.281 and 0.285 all fall on 28% and 0.29 on 29%, so two value changes are expected.
    // The hidden fact view's new text must raise no name change and the shown one's exactly one.
    int values = 0, names = 0;
    for (const auto& e : rec.events) {
        values += e.type == QAccessible::ValueChanged;
        names += e.type == QAccessible::NameChanged;
    }
    EXPECT_EQ(values, 2);
    EXPECT_EQ(names, 1);
}

TEST_F(A11yTest, TheEndOfABuildAndAFailureWithItsReasonAreAnnounced) {
    // The stub returns a finished profile. The stage stays building until fx.platform.drain()
    // runs, and the recorder is made just before that, so it holds only the announcement of the
    // finish.
    auto done = fx.running([](auto&&...) -> Result<Distillation> { return Distillation{kProfile, {}, false}; });
    ui::MenuContent panel(fx.context(*done));
    panel.show();
    ASSERT_TRUE(done->state().stage.is(Kind::building));
    {
        AccessibilityEvents rec;
        fx.platform.drain();
        ASSERT_TRUE(done->state().stage.is(Kind::ready));
        EXPECT_EQ(rec.announced(), QStringList{"Your profile is ready to review and publish"});
    }
    // A separate fixture, so this second model starts with nothing the first one stored.
    ViewFixture other;   // a first start again: nothing stored yet
    auto broken = other.running([](auto&&...) -> Result<Distillation> {
        // The stub's error message is expected after "Something went wrong." in the announcement.
        return Error{Error::Kind::chatDB, 0, "This file is not a Messages database."};
    });
    ui::MenuContent failing(other.context(*broken));
    failing.show();
    AccessibilityEvents rec;
    other.platform.drain();
    ASSERT_TRUE(broken->state().stage.is(Kind::failed));
    EXPECT_EQ(rec.announced(), QStringList{"Something went wrong. This file is not a Messages database."});
}

TEST_F(A11yTest, AnnouncementsSayWhatChanged) {
    AppState ready = stateOf(Kind::ready, true);
    AppState publishing = ready;
    publishing.publishing = true;
    AppState live = stateOf(Kind::live, true);
    AppState failed;
    failed.stage = Stage::failed("The service had a problem.");
    AppState sent = failed;
    sent.reportState = ReportState::sent("r1");
    AppState pending = stateOf(Kind::updatePending, true);
    pending.newInsightCount = 2;
    AppState moved = ready;
    moved.mode = UpdateMode::manual;
    // Each case compares the announcement for one change between two states; nullopt means the
    // change is announced not at all.
    const struct {
        AppState before, after;
        std::optional<std::string> said;
    } cases[] = {
        {stateOf(Kind::building), ready, "Your profile is ready to review and publish"},
        {publishing, live, "Published. Your profile is live"},
        {ready, failed, "Something went wrong. The service had a problem."},
        {failed, sent, "Report sent \u00b7 reference r1"},
        {live, pending, "An updated profile is waiting for your approval: Updated profile \u00b7 2 new insights"},
        {ready, stateOf(Kind::building), "Building your profile"},
        {ready, moved, std::nullopt},   // a mode change only redraws
        {ready, publishing, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(ui::Texts::announcement(c.before, c.after), c.said);
}

// first is the name focused right after opening. reached is the rest of the tab cycle, sorted,
// without first.
TEST_F(A11yTest, FocusStartsOnTheMainActionAndEveryControlIsReachedByTab) {
    AppState live = stateOf(Kind::live, true);
    live.publishedURL = "https://keelfold.app/p/abc";
    live.publicTextCurrent = true;
    AppState stale = live;
    stale.publicTextCurrent = false;
    AppState pending = stateOf(Kind::updatePending, true);
    pending.mode = UpdateMode::manual;
    AppState held = pending;
    held.mode = UpdateMode::automatic;
    held.pendingReason = "1 new sentence mentions someone else: look before it goes public";
    AppState failed;
    failed.stage = Stage::failed("boom");
    AppState failedWithProfile = failed;
    failedWithProfile.profile = kProfile;
    AppState deleted = stateOf(Kind::deleted);
    deleted.userClaims.struck = {{"You run marathons.", "Interests", 1}};
    AppState building = stateOf(Kind::building);
    building.currentFact = "A fact";
    const struct {
        const char* name;
        AppState state;
        QString first;
        QStringList reached;
    } cases[] = {
        {"needsGrant", stateOf(Kind::needsGrant), "Choose database\u2026", {"Settings", "Show the expected folder"}},
        {"ready", stateOf(Kind::ready, true), "LGTM \U0001F680", {"Settings", "change", "see more"}},
        {"live", live, "Open", {"Settings", "see more"}},
        {"pending", pending, "LGTM \U0001F680", {"Settings", "see more", "switch to auto-update"}},
        {"held", held, "LGTM \U0001F680", {"Settings", "review the changes first", "see more"}},
        {"failed", failed, "Try again", {"Choose database\u2026", "Report it", "Settings"}},
        {"failedWithProfile", failedWithProfile, "Try again",
         {"Back to your profile", "Choose database\u2026", "Report it", "Settings"}},
        {"notYetPublished", stale, "Publish", {"Open", "Settings", "see more"}},
        {"deleted", deleted, "Build a new profile", {"Forget them", "Settings"}},
        {"building", building, "Building your profile", {"Settings"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto p = opened(c.state);
        EXPECT_EQ(focusedName(), c.first);
        QStringList reached = tabCycle();
        reached.removeAll(c.first);
        EXPECT_EQ(reached, c.reached);
    }
}

TEST_F(A11yTest, TabFollowsTheReadingOrder) {
    auto p = opened(stateOf(Kind::ready, true));
    QStringList order;
    for (int i = 0; i < 4; ++i) {
        pressKey(Qt::Key_Tab);
        order << focusedName();
    }
    // From LGTM: the mode line under it, round to the header, the snippet's link.
    EXPECT_EQ(order, QStringList({"change", "Settings", "see more", "LGTM \U0001F680"}));
}

TEST_F(A11yTest, EnterAndSpacePressEveryControl) {
    auto p = opened(stateOf(Kind::ready, true));
    pressKey(Qt::Key_Return);   // LGTM
    ASSERT_TRUE(focusOn("see more"));
    pressKey(Qt::Key_Enter);
    ASSERT_TRUE(focusOn("LGTM \U0001F680"));
    pressKey(Qt::Key_Space);
    EXPECT_EQ(fx.actions.calls, (std::vector<std::string>{"lgtm", "lgtm"}));
    EXPECT_EQ(fx.platform.calls, (std::vector<std::string>{"review"}));

    // The mode menu: opened with Enter, its checked item is the current mode,
    // an item chosen with the arrows and Enter, closed with Escape.
    ASSERT_TRUE(focusOn("change"));
    pressKey(Qt::Key_Return);
    auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
    ASSERT_NE(menu, nullptr);
    // The first item must be checked, as the current mode. Two Down presses and Return must choose
    // the manual mode and close the menu.
    EXPECT_TRUE(menu->actions()[0]->isChecked());
    pressKey(Qt::Key_Down);
    pressKey(Qt::Key_Down);
    pressKey(Qt::Key_Return);
    EXPECT_EQ(fx.actions.calls.back(), "setMode:manual");
    EXPECT_EQ(QApplication::activePopupWidget(), nullptr);

    // The settings menu reaches the review window.
    fx.platform.calls.clear();
    ASSERT_TRUE(focusOn("Settings"));
    pressKey(Qt::Key_Space);
    ASSERT_NE(QApplication::activePopupWidget(), nullptr);
    pressKey(Qt::Key_Escape);
    EXPECT_EQ(QApplication::activePopupWidget(), nullptr);
    // Escape closes the menu and leaves focus on its button, so the Return below opens it again.
    EXPECT_EQ(focusedName(), "Settings");
    pressKey(Qt::Key_Return);
    pressKey(Qt::Key_Down);   // "Review profile…", the first item
    pressKey(Qt::Key_Return);
    EXPECT_EQ(fx.platform.calls, (std::vector<std::string>{"review"}));

    // A second panel, opened and activated on a failed state, takes the focus, which starts on
    // "Try again".
    auto f = opened(stateOf(Kind::failed));
    fx.actions.calls.clear();
    pressKey(Qt::Key_Return);   // Try again
    ASSERT_TRUE(focusOn("Report it"));
    pressKey(Qt::Key_Return);   // asks first, and the user refuses
    // Only the retry and the request to preview a failure report are expected, so no report is
    // sent.
    EXPECT_EQ(fx.actions.calls, (std::vector<std::string>{"retry", "previewReport:failure"}));
}

TEST_F(A11yTest, FocusStaysWhereTheUserWasWhenTheViewIsDrawnAgain) {
    auto p = opened(stateOf(Kind::ready, true));
    ASSERT_TRUE(focusOn("change"));
    models.back()->setMode(UpdateMode::manual);   // the body is made anew
    // Events are processed so that the redraw has happened before focus is checked.
    QCoreApplication::processEvents();
    EXPECT_EQ(focusedName(), "change");
    ASSERT_TRUE(focusOn("Settings"));
    models.back()->setMode(UpdateMode::automatic);
    QCoreApplication::processEvents();
    EXPECT_EQ(focusedName(), "Settings");
    // Reopening the panel starts again on its main action.
    p->redraw();
    EXPECT_EQ(focusedName(), "LGTM \U0001F680");
}

// Changes that follow each other at once draw bodies that are replaced at
// once: the focus moves only into the last, so that no screen reader is told
// of a focus on something already gone.
TEST_F(A11yTest, TheFocusMovesOnceIntoTheBodyThatStays) {
    auto p = opened(stateOf(Kind::ready, true));
    ASSERT_TRUE(focusOn("change"));
    AccessibilityEvents events;
    // Three changes in a row, all handled by the single processEvents below.
    models.back()->setMode(UpdateMode::manual);
    models.back()->setMode(UpdateMode::automatic);
    models.back()->setMode(UpdateMode::manual);
    QCoreApplication::processEvents();
    EXPECT_EQ(focusedName(), "change");
    QStringList focused;
    for (const auto& e : events.events)
        if (e.type == QAccessible::Focus) focused << e.name;
    // (Qt tells a focus twice, as the widget and as the window's focus.)
    EXPECT_FALSE(focused.isEmpty());
    // At most two focus events, and every one of them names "change".
    EXPECT_LE(focused.size(), 2) << focused.join(", ").toStdString();
    EXPECT_EQ(focused.count("change"), focused.size());
    // Every object focused is still there.
    QWidget* now = QApplication::focusWidget();
    ASSERT_NE(now, nullptr);
    // The focused widget must be a visible descendant of the panel, not part of a body already
    // replaced.
    EXPECT_TRUE(p->isAncestorOf(now));
    EXPECT_TRUE(now->isVisible());
}

TEST_F(A11yTest, TheReviewWindowByKeyboard) {
    models.push_back(fx.model(stateOf(Kind::ready, true)));
    ui::ReviewWindow w(fx.context(*models.back()));
    activate(&w);
    // The editor has focus as soon as the window is active.
    EXPECT_EQ(QApplication::focusWidget(), w.editor());
    // Tab leaves the editor instead of typing a tab into the profile.
    pressKey(Qt::Key_Tab);
    EXPECT_FALSE(w.editor()->toPlainText().contains('\t'));
    EXPECT_EQ(focusedName(), "Where this sentence comes from");
    pressKey(Qt::Key_Tab);
    EXPECT_EQ(focusedName(), "Copy");
    AccessibilityEvents rec;
    pressKey(Qt::Key_Return);
    // Return presses Copy, which records one action and is confirmed by the announcement "Copied".
    EXPECT_EQ(fx.actions.calls, (std::vector<std::string>{"copyInjectionBlock"}));
    EXPECT_EQ(rec.announced(), QStringList{"Copied"});
    pressKey(Qt::Key_Tab);
    EXPECT_EQ(focusedName(), "Delete profile");
    pressKey(Qt::Key_Tab);
    EXPECT_EQ(focusedName(), "Done");
    pressKey(Qt::Key_Tab);
    EXPECT_EQ(QApplication::focusWidget(), w.editor());
    // Escape hides the window; foldEdits is expected after the copy, and nothing else.
    pressKey(Qt::Key_Escape);
    EXPECT_FALSE(w.isVisible());
    // Closing publishes nothing; the hand edits become strikes and pins.
    EXPECT_EQ(fx.actions.calls, (std::vector<std::string>{"copyInjectionBlock", "foldEdits"}));
}

TEST_F(A11yTest, TheSourcesOfASentenceByKeyboardAndScreenReader) {
    AppState s = stateOf(Kind::ready, true);
    ClaimOrigin sea;
    sea.text = "You live by the sea.";
    sea.sources.push_back({"+15550001111", "Rosa", "2019-03-01", "2019-06-30", {}});
    s.origins = {sea};
    models.push_back(fx.model(s));
    ui::ReviewWindow w(fx.context(*models.back()));
    activate(&w);
    ASSERT_EQ(QApplication::focusWidget(), w.editor());
    AccessibilityEvents rec;
    // Alt+Down: the first sentence, told once its messages are read.
    pressKey(Qt::Key_Down, Qt::AltModifier);
    // Alt+Down picks the first sentence but leaves focus in the editor. Nothing is announced until
    // answerSources delivers the sources.
    EXPECT_EQ(w.currentClaim(), "You live by the sea.");
    EXPECT_EQ(QApplication::focusWidget(), w.editor());   // still typing there
    EXPECT_TRUE(rec.announced().isEmpty());
    // The answer holds one chat summary with one message. The expected announcement is the
    // sentence followed by that summary.
    fx.actions.answerSources({{"From your chat with Rosa, March\u2013June 2019 (1 message)",
                               {{1552000000, true, "You", "Swam at the cove again this morning", true}}}});
    EXPECT_EQ(rec.announced(), QStringList{"You live by the sea. From your chat with Rosa, March\u2013June 2019 (1 message)"});
    const auto tree = accessibleTree(&w);
    // The sentence is expected in curly quotes, and the message, its sender label and the summary
    // as static text.
    for (const QString& part : {QString("Swam at the cove again this morning"), QString("You"),
                                QString("From your chat with Rosa"), QString("\u201cYou live by the sea.\u201d")})
        EXPECT_TRUE(std::any_of(tree.begin(), tree.end(),
                                [&](const Accessible& a) { return a.role == Role::StaticText && a.name.contains(part); }))
            << part.toStdString();
    pressKey(Qt::Key_Down, Qt::AltModifier);
    // The second sentence has no entry in s.origins, so it is expected to be announced as having
    // no known source.
    EXPECT_EQ(rec.announced().back(), "Triathlon training and coffee. No source is known for this sentence");

    // The panel beside the text: Up and Down move, Delete removes, focus stays.
    pressKey(Qt::Key_Tab);
    ASSERT_EQ(focusedName(), "Where this sentence comes from");
    // Up and Down on the sources panel move between sentences without moving focus.
    pressKey(Qt::Key_Up);
    EXPECT_EQ(w.currentClaim(), "You live by the sea.");
    pressKey(Qt::Key_Down);
    fx.actions.calls.clear();
    // Delete strikes the current sentence, keeps focus on the panel and announces the removal.
    pressKey(Qt::Key_Delete);
    EXPECT_EQ(fx.actions.calls, (std::vector<std::string>{"strikeClaim:Triathlon training and coffee."}));
    EXPECT_EQ(focusedName(), "Where this sentence comes from");
    EXPECT_TRUE(rec.announced().back().startsWith("Removed."));
    // Its Tab stops: "Remove this", then on to the buttons.
    pressKey(Qt::Key_Tab);
    EXPECT_EQ(focusedName(), "Remove this");
    pressKey(Qt::Key_Tab);
    EXPECT_EQ(focusedName(), "Copy");
}

// A menu opened from the panel is in the tree while it is open, among the
// application's windows (which Qt's list leaves popups out of), with its
// items; its button says it opens a menu and whether the menu is open.
TEST_F(A11yTest, AnOpenMenuIsInTheTreeAndItsButtonSaysSo) {
    const struct {
        QString button, menu, item;
    } cases[] = {{"Settings", "Settings", "Review profile\u2026"},
                 {"change", "How updates are published", "Manual approval \u2014 review each update first"}};
    // The application's own interface, whose children are its windows. The lambda below looks
    // there for an open popup by role and name.
    QAccessibleInterface* app = QAccessible::queryAccessibleInterface(QCoreApplication::instance());
    ASSERT_NE(app, nullptr);
    // The open menu among the application's children, found from the top.
    auto openMenu = [&](const QString& name) -> QAccessibleInterface* {
        for (int i = 0; i < app->childCount(); ++i) {
            QAccessibleInterface* c = app->child(i);
            if (c && c->role() == Role::PopupMenu && c->text(QAccessible::Name) == name) return c;
        }
        return nullptr;
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.button.toStdString());
        auto p = opened(stateOf(Kind::ready, true));
        ASSERT_TRUE(focusOn(c.button));
        QAccessibleInterface* button = QAccessible::queryAccessibleInterface(QApplication::focusWidget());
        ASSERT_NE(button, nullptr);
        // hasPopup must be set before the menu opens, and expanded must be set only while the menu
        // is open.
        EXPECT_TRUE(button->state().hasPopup);
        EXPECT_FALSE(button->state().expanded);
        EXPECT_EQ(openMenu(c.menu), nullptr);

        AccessibilityEvents events;
        pressKey(Qt::Key_Return);
        ASSERT_NE(QApplication::activePopupWidget(), nullptr);
        EXPECT_TRUE(button->state().expanded);
        QAccessibleInterface* menu = openMenu(c.menu);
        ASSERT_NE(menu, nullptr);
        // The way up is the way down, and the items are there.
        ASSERT_NE(menu->parent(), nullptr);
        // The menu's parent must be the application, and looking the menu up by its index must
        // give it back.
        EXPECT_EQ(menu->parent()->object(), QCoreApplication::instance());
        EXPECT_EQ(app->child(app->indexOfChild(menu)), menu);
        QStringList items;
        for (int i = 0; i < menu->childCount(); ++i) items << menu->child(i)->text(QAccessible::Name);
        EXPECT_TRUE(items.contains(c.item)) << items.join(", ").toStdString();
        // Opening must send a state change under the button's name, so that a screen reader learns
        // the menu opened.
        EXPECT_TRUE(std::any_of(events.events.begin(), events.events.end(), [&](const auto& e) {
            return e.type == QAccessible::StateChanged && e.name == button->text(QAccessible::Name);
        }));
        pressKey(Qt::Key_Escape);
        EXPECT_EQ(QApplication::activePopupWidget(), nullptr);
        EXPECT_FALSE(button->state().expanded);
        EXPECT_EQ(openMenu(c.menu), nullptr);
    }
}

// What a screen reader walks through is what a person reads: no unnamed
// object that only wraps one other (a margin's or a glyph's holder).
TEST_F(A11yTest, NoUnnamedWrapperStandsInTheTree) {
    AppState held = stateOf(Kind::updatePending, true);
    // A held update whose pending text mentions someone else, over a profile that is already live.
    held.pendingProfile = "## Interests\nYou and Jonah swim on Sundays.\n";
    held.pendingReason = "1 new sentence mentions someone else: look before it goes public";
    held.publishedURL = "https://keelfold.app/p/abc";
    held.publicTextCurrent = true;
    AppState live = stateOf(Kind::live, true);
    live.publishedURL = "https://keelfold.app/p/abc";
    live.publicTextCurrent = true;
    AppState owed = stateOf(Kind::ready, true);
    owed.deletionsOwed = 1;
    for (const auto& [name, state] : std::vector<std::pair<const char*, AppState>>{
             {"needsGrant", stateOf(Kind::needsGrant)}, {"ready", stateOf(Kind::ready, true)}, {"live", live},
             {"held", held}, {"owed", owed}}) {
        SCOPED_TRACE(name);
        auto p = panel(state);
        p->resize(340, p->heightForWidth(340));
        p->show();
        QStringList wrappers;
        // Walks the tree depth first, skipping invisible objects and going no deeper than 40. Each
        // unnamed Client with at most one visible child is recorded with its class, that child's
        // role and name, and its parent, so a failure shows which holder it is.
        std::function<void(QAccessibleInterface*, int)> visit = [&](QAccessibleInterface* iface, int depth) {
            if (!iface || iface->state().invisible || depth > 40) return;
            int shown = 0;
            for (int i = 0; i < iface->childCount(); ++i)
                if (QAccessibleInterface* c = iface->child(i); c && !c->state().invisible) ++shown;
            if (iface->role() == Role::Client && iface->text(QAccessible::Name).isEmpty() && shown <= 1)
            {
                QString what = QString(iface->object()->metaObject()->className()) + " holding " + QString::number(shown);
                for (int i = 0; i < iface->childCount(); ++i)
                    if (QAccessibleInterface* c = iface->child(i); c && !c->state().invisible)
                        what += QString(": %1 %2").arg(int(c->role()), 0, 16).arg(c->text(QAccessible::Name));
                if (QAccessibleInterface* up = iface->parent())
                    what += " in " + QString(up->object()->metaObject()->className()) + " " + up->text(QAccessible::Name);
                wrappers << what;
            }
            for (int i = 0; i < iface->childCount(); ++i) visit(iface->child(i), depth + 1);
        };
        visit(QAccessible::queryAccessibleInterface(p.get()), 0);
        EXPECT_TRUE(wrappers.isEmpty()) << wrappers.join("\n").toStdString();
    }
}

// Pictures that say nothing (the logo beside the name, the small glyphs
// before a line) are passed over; named ones ("Warning") are read.
TEST_F(A11yTest, OnlyNamedPicturesAreRead) {
    AppState failed;
    failed.stage = Stage::failed("Upload failed.", Stage::Failure::upload);
    failed.profile = kProfile;
    // The ready panel must have no Graphic and the upload failure exactly one; any Graphic in
    // either must have a name.
    for (const AppState& s : {stateOf(Kind::ready, true), failed}) {
        auto p = panel(s);
        p->resize(340, p->heightForWidth(340));
        p->show();
        int named = 0;
        for (const Accessible& a : accessibleTree(p.get())) {
            if (a.role != Role::Graphic) continue;
            EXPECT_FALSE(a.name.isEmpty());
            ++named;
        }
        EXPECT_EQ(named, s.stage.is(Kind::failed) ? 1 : 0);
    }
}

TEST_F(A11yTest, ATabKeystrokeStaysQuietWhileABuildRuns) {
    AppState s = stateOf(Kind::building);
    s.progress = 0.5;
    s.currentFact = "A fact";
    auto p = opened(s);
    AccessibilityEvents rec;
    pressKey(Qt::Key_Tab);
    // One Tab may raise at most four events while the build is under way.
    EXPECT_LE(rec.events.size(), 4u);
}

TEST_F(A11yTest, TheReviewWindowFitsASmallScreen) {
    models.push_back(fx.model(stateOf(Kind::ready, true)));
    ui::ReviewWindow w(fx.context(*models.back()));
    const QRect small(0, 0, 853, 533);   // 1280 × 800 at 1.5
    w.fitTo(small);
    // At least 48 pixels of height and 16 of width are expected to stay free on the small screen,
    // for the window itself and for its minimum size.
    EXPECT_LE(w.height() + 48, small.height());
    EXPECT_LE(w.minimumHeight() + 48, small.height());
    EXPECT_LE(w.width() + 16, small.width());
    const QRect large(0, 0, 1920, 1080);
    ui::ReviewWindow roomy(fx.context(*models.back()));
    roomy.fitTo(large);
    // On a large screen the window keeps 900 by 600, with a minimum of 560 by 480.
    EXPECT_EQ(roomy.size(), QSize(900, 600));
    EXPECT_EQ(roomy.minimumSize(), QSize(560, 480));

    // Twice the usual desktop text: twice the window, within the screen.
    const QFont usual = QGuiApplication::font();
    QFont large20 = usual;
    large20.setPointSizeF(20);
    // The font is changed only while this window is built, so its size comes from the 20-point
    // font: 1800 by 1200, twice the usual.
    QGuiApplication::setFont(large20);
    ui::ReviewWindow grown(fx.context(*models.back()));
    QGuiApplication::setFont(usual);
    EXPECT_EQ(grown.size(), QSize(1800, 1200));
    grown.fitTo(large);
    // Fitting to a 1080-high screen keeps the width and leaves 48 pixels of the height free.
    EXPECT_EQ(grown.size(), QSize(1800, 1080 - 48));
}

}  // namespace
}  // namespace kf::test
