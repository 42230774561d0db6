// The review window: which text it edits, where edits go, and its buttons.

#include <gtest/gtest.h>

#include <QPlainTextEdit>

#include "UiTestSupport.h"
#include "ui/ReviewWindow.h"

namespace kf::test {
namespace {

using Kind = Stage::Kind;

class ReviewTest : public ::testing::Test {
protected:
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
        w->show();
        return w;
    }
    ViewFixture fx;
    std::vector<std::shared_ptr<AppModel>> models;
};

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
        fx.actions.calls.clear();
        auto w = open(c.kind, c.pending);
        EXPECT_EQ(w->windowTitle(), "Keelfold \u2014 Profile");
        EXPECT_EQ(w->editor()->toPlainText().toStdString(), c.shown);
        // One keystroke hands over the whole new text.
        w->editor()->moveCursor(QTextCursor::End);
        w->editor()->insertPlainText("!");
        EXPECT_EQ(fx.actions.calls, (std::vector<std::string>{c.call}));
    }
}

TEST_F(ReviewTest, CopyAndDoneCallTheModelAndDoneCloses) {
    struct Case {
        Kind kind;
        UpdateMode mode;
        std::vector<std::string> calls;
    };
    for (const Case& c : {Case{Kind::live, UpdateMode::automatic, {"copyInjectionBlock", "saveProfileEdits"}},
                          Case{Kind::live, UpdateMode::manual, {"copyInjectionBlock"}},
                          Case{Kind::ready, UpdateMode::automatic, {"copyInjectionBlock"}}}) {
        fx.actions.calls.clear();
        auto w = open(c.kind, {}, c.mode);
        button(w.get(), "Copy")->click();
        button(w.get(), "Done")->click();
        EXPECT_EQ(fx.actions.calls, c.calls);
        EXPECT_FALSE(w->isVisible());
    }
}

TEST_F(ReviewTest, DeleteAsksFirstAndClosesOnlyWhenConfirmed) {
    auto w = open(Kind::live);
    button(w.get(), "Delete profile")->click();
    ASSERT_EQ(fx.shell.questions.size(), 1u);
    EXPECT_TRUE(fx.shell.questions[0].destructive);
    EXPECT_NE(fx.shell.questions[0].text.find("public link"), std::string::npos);
    EXPECT_TRUE(fx.actions.calls.empty());
    EXPECT_TRUE(w->isVisible());

    fx.shell.answer = true;
    button(w.get(), "Delete profile")->click();
    EXPECT_EQ(fx.actions.calls, (std::vector<std::string>{"deleteProfile"}));
    EXPECT_FALSE(w->isVisible());
}

TEST_F(ReviewTest, GrowsButNeverShrinksBelowItsMinimum) {
    auto w = open(Kind::ready);
    EXPECT_EQ(w->size(), QSize(640, 560));
    w->resize(300, 200);
    EXPECT_EQ(w->size(), QSize(560, 480));
}

}  // namespace
}  // namespace kf::test
