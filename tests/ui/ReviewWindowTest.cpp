// The review window: which text it edits, where edits go, and its buttons.

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QAccessible>
#include <QApplication>
#include <QElapsedTimer>
#include <QKeyEvent>
#include <QPlainTextEdit>
#include <QScrollArea>
#include <QTextBlock>

#include "UiTestSupport.h"
#include "ui/ReviewWindow.h"

namespace kf::test {
namespace {

using Kind = Stage::Kind;

class ReviewTest : public ::testing::Test {
protected:
    // Builds a one-stage AppState whose current text is always "# Current", adds the optional
    // pending text and the update mode, and shows a ReviewWindow on a model made from it. The
    // model goes into `models` first, so it stays alive for the rest of the test after this
    // function's local state is gone.
    std::unique_ptr<ui::ReviewWindow> open(Kind kind, std::optional<std::string> pending = {},
                                           UpdateMode mode = UpdateMode::automatic) {
        AppState s;
        s.stage = Stage::of(kind);
        s.profile = "# Current";
        s.pendingProfile = std::move(pending);
        s.mode = mode;
        s.publishedURL = "https://keelfold.app/p/1";
        models.push_back(fx.model(s));
        auto w = std::make_unique<ui::ReviewWindow>(fx.context(*models.back()));
        // Shown here so that the later isVisible checks can tell a window that Done, Delete or
        // close hid from one that stayed open.
        w->show();
        return w;
    }
    // Supplies the recording actions (`actions.calls`), the shell that records questions and gives
    // a set answer, and the model and context factories that every test here uses.
    ViewFixture fx;
    // One entry per window opened. A test that opens several windows keeps every model alive until
    // the fixture is destroyed.
    std::vector<std::shared_ptr<AppModel>> models;
};

// Edits go to the pending text only when the stage is updatePending and a pending text also
// exists. Case two, updatePending with no pending text, falls back to "# Current". Case three,
// ready with a pending text, ignores that text.
TEST_F(ReviewTest, EditsGoToThePendingTextOnlyWhileAnUpdateWaits) {
    struct Case {
        Kind kind;
        std::optional<std::string> pending;
        std::string shown;
        std::string call;
    };
    for (const Case& c : {Case{Kind::updatePending, "# Pending", "# Pending", "editPendingProfile:# Pending!"},
                          Case{Kind::updatePending, std::nullopt, "# Current", "editProfile:# Current!"},
                          Case{Kind::ready, "# Pending", "# Current", "editProfile:# Current!"}}) {
        // The fixture is shared by every case in the loop, so earlier cases' calls must not leak
        // into this case's comparison.
        fx.actions.calls.clear();
        auto w = open(c.kind, c.pending);
        // The title follows the same two-part condition as the choice of text, so it says "Pending
        // update" only in the first case.
        EXPECT_EQ(w->windowTitle(), c.pending && c.kind == Kind::updatePending ? "Keelfold \u2014 Pending update"
                                                                                : "Keelfold \u2014 Profile");
        EXPECT_EQ(w->editor()->toPlainText().toStdString(), c.shown);
        // One keystroke hands over the whole new text.
        w->editor()->moveCursor(QTextCursor::End);
        // With the cursor at the end this appends "!". Exactly one call is expected, and it
        // carries the whole text: "# Pending" becomes "editPendingProfile:# Pending!".
        w->editor()->insertPlainText("!");
        EXPECT_EQ(fx.actions.calls, (std::vector<std::string>{c.call}));
    }
}

// Copy records copyInjectionBlock, and Done always ends with foldEdits. saveProfileEdits appears
// only for a live profile in automatic mode, so a manual or not-yet-live profile skips that step.
TEST_F(ReviewTest, CopyAndDoneCallTheModelAndDoneCloses) {
    struct Case {
        Kind kind;
        UpdateMode mode;
        std::vector<std::string> calls;
    };
    // Closing always folds the hand edits into strikes and pins.
    for (const Case& c : {Case{Kind::live, UpdateMode::automatic, {"copyInjectionBlock", "saveProfileEdits", "foldEdits"}},
                          Case{Kind::live, UpdateMode::manual, {"copyInjectionBlock", "foldEdits"}},
                          Case{Kind::ready, UpdateMode::automatic, {"copyInjectionBlock", "foldEdits"}}}) {
        fx.actions.calls.clear();
        auto w = open(c.kind, {}, c.mode);
        button(w.get(), "Copy")->click();
        button(w.get(), "Done")->click();
        EXPECT_EQ(fx.actions.calls, c.calls);
        // Done hides the window in every case, whatever calls it made.
        EXPECT_FALSE(w->isVisible());
    }
}

// The first click only records a destructive question that mentions the public link. The shell's
// answer is left unset, so the click does nothing else: no action is recorded and the window stays
// open.
TEST_F(ReviewTest, DeleteAsksFirstAndClosesOnlyWhenConfirmed) {
    auto w = open(Kind::live);
    button(w.get(), "Delete profile")->click();
    ASSERT_EQ(fx.shell.questions.size(), 1u);
    EXPECT_TRUE(fx.shell.questions[0].destructive);
    EXPECT_NE(fx.shell.questions[0].text.find("public link"), std::string::npos);
    EXPECT_TRUE(fx.actions.calls.empty());
    EXPECT_TRUE(w->isVisible());

    // Once the answer is true, the edits are folded before the profile is deleted, and the window
    // closes.
    fx.shell.answer = true;
    button(w.get(), "Delete profile")->click();
    EXPECT_EQ(fx.actions.calls, (std::vector<std::string>{"foldEdits", "deleteProfile"}));
    EXPECT_FALSE(w->isVisible());
}

// Opens at 900×600. A resize to 300×200 is clamped per axis to the minimum of 560×480.
TEST_F(ReviewTest, GrowsButNeverShrinksBelowItsMinimum) {
    auto w = open(Kind::ready);
    EXPECT_EQ(w->size(), QSize(900, 600));
    w->resize(300, 200);
    EXPECT_EQ(w->size(), QSize(560, 480));
}

TEST_F(ReviewTest, CopySaysCopiedForAMomentAndClosingFoldsTheEdits) {
    auto w = open(Kind::ready);
    QAbstractButton* copyButton = button(w.get(), "Copy");
    ASSERT_NE(copyButton, nullptr);
    const int width = copyButton->width();
    // The label changes to "Copied" straight away, and the button keeps its width so the buttons
    // beside it do not move.
    copyButton->click();
    EXPECT_EQ(copyButton->text(), "Copied");
    EXPECT_EQ(copyButton->width(), width);   // the buttons beside it stay put
    QElapsedTimer t;
    t.start();
    while (copyButton->text() != "Copy" && t.elapsed() < 10000) QApplication::processEvents(QEventLoop::AllEvents, 50);
    EXPECT_EQ(copyButton->text(), "Copy");
    // Closes through close() rather than Done, which still records foldEdits after the copy.
    w->close();
    EXPECT_EQ(fx.actions.calls, (std::vector<std::string>{"copyInjectionBlock", "foldEdits"}));
}

// --- sources and strikes

const std::string kClaims =
    "# Your Profile\n\n## Life\nYou live in Portland. You design products at a small studio.\n\n"
    "## Interests\n- Triathlon training and coffee.\n- Saturday mornings belong to the farmers market.\n";

// One fact and, unless withSource is false, one source with a chat and a date range. With
// withSource false the sentence has no known source, which the pane reports as "No source is known
// for this sentence."
ClaimOrigin originOf(const std::string& text, bool withSource = true) {
    ClaimOrigin o;
    o.text = text;
    o.facts = {"You train for triathlons."};
    if (withSource) o.sources.push_back({"+15550001111", "Jonah", "2024-03-02", "2024-06-20", {}});
    return o;
}

// A titled excerpt of two messages, where only the second is flagged as the user's own. This is
// what a finished source read delivers through answerSources.
SourceExcerpt excerpt(const std::string& title) {
    return {title,
            {{1710000000, false, "Jonah", "Brick session Saturday?", true},
             {1710000100, true, "You", "In. The old bike holds up.", true}}};
}

// Opens windows from a full AppState that the test builds, rather than from the few fields that
// open() sets.
class SourcesTest : public ReviewTest {
protected:
    std::unique_ptr<ui::ReviewWindow> openClaims(AppState s) {
        models.push_back(fx.model(std::move(s)));
        auto w = std::make_unique<ui::ReviewWindow>(fx.context(*models.back()));
        w->show();
        return w;
    }
    // A ready profile with three sourced origins, the third of which has no source. The
    // farmers-market line is pinned, which marks it as written by the user. Origin texts leave out
    // the "- " bullet, so the current claim for a list item is the bare sentence.
    static AppState claims() {
        AppState s;
        s.stage = Stage::of(Kind::ready);
        s.profile = kClaims;
        s.origins = {originOf("Triathlon training and coffee."), originOf("You live in Portland."),
                     originOf("You design products at a small studio.", false)};
        s.userClaims.pinned = {{"- Saturday mornings belong to the farmers market.", "Interests", 1}};
        return s;
    }
    // Places the cursor two characters into the first match, which is what selects a claim in
    // these tests. If the text is missing, indexOf gives -1 and the cursor lands at position 1.
    static void putCursorIn(ui::ReviewWindow& w, const QString& text) {
        QTextCursor c = w.editor()->textCursor();
        c.setPosition(static_cast<int>(w.editor()->toPlainText().indexOf(text)) + 2);
        w.editor()->setTextCursor(c);
    }
    // Joins the visible texts of the sources pane so that contains() can check for a phrase
    // anywhere in it.
    static QString side(ui::ReviewWindow& w) { return shownTexts(w.sourcesPane()).join("\n"); }
    // Sends only a KeyPress, with no release, synchronously to the given widget. This reaches the
    // editor or the pane directly, whichever one has focus.
    static void key(QWidget* to, int k, Qt::KeyboardModifiers m = Qt::NoModifier) {
        QKeyEvent press(QEvent::KeyPress, k, m);
        QApplication::sendEvent(to, &press);
    }
};

TEST_F(SourcesTest, TheSelectedSentenceShowsWhereItCameFrom) {
    auto w = openClaims(claims());
    EXPECT_TRUE(side(*w).contains("Put the cursor in a sentence")) << side(*w).toStdString();
    EXPECT_FALSE(w->currentClaim());

    putCursorIn(*w, "Triathlon");
    EXPECT_EQ(w->currentClaim(), "Triathlon training and coffee.");
    // Entering a sourced claim records a read, and the pane shows a loading line until
    // answerSources delivers the excerpts.
    EXPECT_EQ(fx.actions.calls.back(), "readSources:Triathlon training and coffee.");
    EXPECT_TRUE(side(*w).contains("Reading your messages\u2026"));
    fx.actions.answerSources({excerpt("From your chat with Jonah, March\u2013June 2024 (2 messages)")});
    const QString shown = side(*w);
    for (const char* t : {"\u201cTriathlon training and coffee.\u201d", "Remove this",
                          "From your chat with Jonah, March\u2013June 2024 (2 messages)", "Brick session Saturday?",
                          "In. The old bike holds up.", "You", "Jonah"})
        EXPECT_TRUE(shown.contains(QString::fromUtf8(t))) << t << " in\n" << shown.toStdString();
    EXPECT_FALSE(shown.contains("Reading your messages"));

    // A sentence the user wrote, one without a source, one whose messages could not be read.
    fx.actions.calls.clear();
    // A pinned claim and a claim with no source each get their own message without any read, which
    // the empty call list confirms.
    putCursorIn(*w, "Saturday mornings");
    EXPECT_TRUE(side(*w).contains("Written by you"));
    putCursorIn(*w, "You design products");
    EXPECT_TRUE(side(*w).contains("No source is known for this sentence."));
    EXPECT_TRUE(fx.actions.calls.empty());   // nothing to read for either
    putCursorIn(*w, "You live in Portland");
    // An empty answer counts as unreadable messages. The pane then falls back to the origin's own
    // chat and date range.
    fx.actions.answerSources({});
    EXPECT_TRUE(side(*w).contains("couldn\u2019t read the messages behind it")) << side(*w).toStdString();
    EXPECT_TRUE(side(*w).contains("Your chat with Jonah, 2024-03-02 to 2024-06-20"));

    // Two chats behind it, the database gone: each on a line of its own.
    AppState two = claims();
    // Adds a second source to the Portland origin only. Each source must then appear as its own
    // whole text item, which the exact matches on parts check.
    for (ClaimOrigin& o : two.origins)
        if (o.text == "You live in Portland.") o.sources.push_back({"+15550002222", "Maya", "2024-01-05", "2024-02-01", {}});
    auto w2 = openClaims(two);
    putCursorIn(*w2, "You live in Portland");
    fx.actions.answerSources({});
    const QStringList parts = shownTexts(w2->sourcesPane());
    EXPECT_TRUE(parts.contains("Your chat with Jonah, 2024-03-02 to 2024-06-20")) << parts.join("|").toStdString();
    EXPECT_TRUE(parts.contains("Your chat with Maya, 2024-01-05 to 2024-02-01")) << parts.join("|").toStdString();
}

// Two reads are made, and the first answer arrives after the cursor has already moved on. It is
// dropped, and only the answer for the current sentence is shown.
TEST_F(SourcesTest, ALateAnswerForAnEarlierSentenceIsDropped) {
    auto w = openClaims(claims());
    putCursorIn(*w, "Triathlon");
    putCursorIn(*w, "You live in Portland");
    fx.actions.answerSources({excerpt("From your chat with Jonah (about triathlons)")});   // the first read
    EXPECT_FALSE(side(*w).contains("about triathlons"));
    fx.actions.answerSources({excerpt("From your chat with Maya")});
    EXPECT_TRUE(side(*w).contains("From your chat with Maya"));
}

TEST_F(SourcesTest, KeysMoveBetweenSentencesAndDeleteStrikesOnlyFromThePanel) {
    auto w = openClaims(claims());
    QTextCursor c = w->editor()->textCursor();
    c.setPosition(0);
    w->editor()->setTextCursor(c);
    // Alt+Down in the text: the next sentence; plain typing still edits.
    key(w->editor(), Qt::Key_Down, Qt::AltModifier);
    EXPECT_EQ(w->currentClaim(), "You live in Portland.");
    key(w->editor(), Qt::Key_Down, Qt::AltModifier);
    EXPECT_EQ(w->currentClaim(), "You design products at a small studio.");
    key(w->editor(), Qt::Key_Up, Qt::AltModifier);
    EXPECT_EQ(w->currentClaim(), "You live in Portland.");
    fx.actions.calls.clear();
    // In the editor, Delete stays a text edit: the last call must start with "editProfile:" (rfind
    // from 0 is a prefix test), not a strike.
    key(w->editor(), Qt::Key_Delete);
    ASSERT_FALSE(fx.actions.calls.empty());
    EXPECT_EQ(fx.actions.calls.back().rfind("editProfile:", 0), 0u) << fx.actions.calls.back();   // typing, not striking

    // In the panel: Up and Down move, Delete strikes.
    auto w2 = openClaims(claims());
    putCursorIn(*w2, "Triathlon");
    // From Triathlon, Down in the pane goes to the last claim, the pinned line. A second Down has
    // nowhere to go and stays there.
    key(w2->sourcesPane(), Qt::Key_Down);
    EXPECT_EQ(w2->currentClaim(), "Saturday mornings belong to the farmers market.");
    key(w2->sourcesPane(), Qt::Key_Down);   // the last one stays
    EXPECT_EQ(w2->currentClaim(), "Saturday mornings belong to the farmers market.");
    key(w2->sourcesPane(), Qt::Key_Up);
    fx.actions.calls.clear();
    // Up has returned to Triathlon, so Delete in the pane strikes that claim, and the Remove this
    // button below makes the same call.
    key(w2->sourcesPane(), Qt::Key_Delete);
    EXPECT_EQ(fx.actions.calls, (std::vector<std::string>{"strikeClaim:Triathlon training and coffee."}));
    fx.actions.calls.clear();
    button(w2.get(), "Remove this")->click();
    EXPECT_EQ(fx.actions.calls, (std::vector<std::string>{"strikeClaim:Triathlon training and coffee."}));
}

// Shows the struck list hidden when nothing is struck. With two struck entries, the toggle's
// accessible name carries the count, the expanded state is exposed, and clicking the second
// restore button sends "restoreClaim:1", its position in the struck list.
TEST_F(SourcesTest, TheRemovedClaimsAreListedAndEachCanBeRestored) {
    AppState s = claims();
    auto none = openClaims(s);
    EXPECT_FALSE(none->findChild<QWidget*>("struckClaims")->isVisibleTo(none.get()));

    s.userClaims.struck = {{"You run marathons.", "Interests", 1710000000}, {"You live in Lyon.", "Life", 1710000000}};
    auto w = openClaims(s);
    QAbstractButton* toggle = w->findChild<QAbstractButton*>("struckToggle");
    ASSERT_NE(toggle, nullptr);
    EXPECT_EQ(toggle->accessibleName(), "Removed claims (2)");
    // Screen readers hear whether the list shows.
    auto expanded = [&] {
        // The toggle shown now (the one it replaced may wait to be deleted).
        QAbstractButton* shownToggle = nullptr;
        // A click may rebuild the toggle, so this looks up the visible one each time instead of
        // reusing the old pointer.
        for (QAbstractButton* b : w->findChildren<QAbstractButton*>("struckToggle"))
            if (b->isVisibleTo(w.get())) shownToggle = b;
        QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(shownToggle);
        EXPECT_TRUE(iface && iface->state().expandable);
        return iface && iface->state().expanded;
    };
    EXPECT_FALSE(expanded());
    const QString shut = shownTexts(w.get()).join("\n");
    EXPECT_FALSE(shut.contains("You live in Lyon."));
    toggle->click();
    EXPECT_TRUE(expanded());
    // The list scrolls, but is no Tab stop of its own, and has a name.
    auto* list = w->findChild<QScrollArea*>();
    // Of all the scroll areas in the window, picks the one named "Removed claims".
    for (QScrollArea* area : w->findChildren<QScrollArea*>())
        if (area->accessibleName() == "Removed claims") list = area;
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->accessibleName(), "Removed claims");
    EXPECT_EQ(list->focusPolicy(), Qt::NoFocus);
    const QString open = shownTexts(w.get()).join("\n");
    EXPECT_TRUE(open.contains("You run marathons.") && open.contains("You live in Lyon.")) << open.toStdString();
    QList<QAbstractButton*> restores;
    for (QAbstractButton* b : w->findChildren<QAbstractButton*>("restore"))
        if (b->isVisibleTo(w.get())) restores << b;
    ASSERT_EQ(restores.size(), 2);
    fx.actions.calls.clear();
    restores[1]->click();
    EXPECT_EQ(fx.actions.calls, (std::vector<std::string>{"restoreClaim:1"}));
}

// Replaces the 38-character sentence "You design products at a small studio." and appends one
// bullet line. That gives two new sentences and one dropped sentence, which the banner, the marks
// and the "Not in this update" list must all reflect.
TEST_F(SourcesTest, APendingUpdateSaysSoMarksItsNewSentencesAndListsWhatItDrops) {
    AppState s = claims();
    s.stage = Stage::of(Kind::updatePending);
    std::string pending = kClaims;
    pending.replace(pending.find("You design products at a small studio."), 38, "You run a ceramics studio on weekends.");
    pending += "- You started learning the cello this spring!\n";
    s.pendingProfile = pending;
    s.pendingOrigins = {originOf("You run a ceramics studio on weekends.")};
    auto w = openClaims(s);
    EXPECT_EQ(w->windowTitle(), "Keelfold \u2014 Pending update");
    const QString all = shownTexts(w.get()).join("\n");
    EXPECT_TRUE(all.contains("UPDATE WAITING FOR YOUR APPROVAL")) << all.toStdString();
    EXPECT_TRUE(all.contains("2 new sentences, marked"));
    EXPECT_TRUE(all.contains("Not in this update (1)\n\u2013 You design products at a small studio.")) << all.toStdString();
    // The marks cover the new sentences, in the mark colour.
    QStringList marked;
    for (const auto& sel : w->editor()->extraSelections())
        if (sel.format.background().color() == ui::Theme::palette(ui::Theme::Variant::light)[ui::Theme::mark])
            marked << sel.cursor.selectedText();
    EXPECT_EQ(marked, QStringList({"You run a ceramics studio on weekends.", "- You started learning the cello this spring!"}));
    // Its sources are the update's, and the panel says it is new.
    putCursorIn(*w, "You run a ceramics");
    // Sources for a new sentence come from pendingOrigins, and the pane labels that sentence as
    // new.
    EXPECT_EQ(fx.actions.calls.back(), "readSources:You run a ceramics studio on weekends.");
    EXPECT_TRUE(side(*w).contains("New in this update"));
    putCursorIn(*w, "You live in Portland");
    EXPECT_FALSE(side(*w).contains("New in this update"));

    // Held back from an automatic update: the banner says so, and why.
    s.pendingReason = "1 new sentence mentions someone else: look before it goes public";
    auto held = openClaims(s);
    const QString heldTexts = shownTexts(held.get()).join("\n");
    EXPECT_TRUE(heldTexts.contains("UPDATE HELD FOR YOUR LOOK")) << heldTexts.toStdString();
    EXPECT_TRUE(heldTexts.contains("1 new sentence mentions someone else: look before it goes public.\n"
                                   "2 new sentences, marked")) << heldTexts.toStdString();

    // The current profile again: no banner, no list, the usual title.
    auto plain = openClaims(claims());
    EXPECT_EQ(plain->windowTitle(), "Keelfold \u2014 Profile");
    EXPECT_FALSE(shownTexts(plain.get()).join("\n").contains("UPDATE WAITING"));
    EXPECT_FALSE(plain->findChild<QWidget*>("droppedSentences")->isVisibleTo(plain.get()));
}

}  // namespace
}  // namespace kf::test
