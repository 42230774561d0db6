#pragma once
// Shared pieces of the interface tests: recording actions and shell, sample
// models on an in-memory platform, and ways to read what a view shows.

#include <QAbstractButton>
#include <QAccessible>
#include <QStringList>
#include <QWidget>
#include <memory>
#include <string>
#include <vector>

#include "app/AppModel.h"
#include "model/OllamaClient.h"
#include "model/Trajectory.h"
#include "testsupport/TestSupport.h"
#include "ui/Actions.h"
#include "ui/DisplayPlatform.h"
#include "ui/Shell.h"
#include "ui/ViewContext.h"

namespace kf::test {

// Every action called, by name ("setMode:auto", "editProfile:<text>", ...).
class RecordingActions final : public ui::Actions {
public:
    std::vector<std::string> calls;
    ReportPreview preview;

    void start() override { calls.push_back("start"); }
    void retry() override { calls.push_back("retry"); }
    void setMode(UpdateMode mode) override { calls.push_back("setMode:" + rawValue(mode)); }
    void startGrantPolling() override { calls.push_back("startGrantPolling"); }
    void lgtm() override { calls.push_back("lgtm"); }
    void publish() override { calls.push_back("publish"); }
    void buildNew() override { calls.push_back("buildNew"); }
    void dismissFailure() override { calls.push_back("dismissFailure"); }
    void saveProfileEdits() override { calls.push_back("saveProfileEdits"); }
    void copyInjectionBlock() override { calls.push_back("copyInjectionBlock"); }
    void deleteProfile() override { calls.push_back("deleteProfile"); }
    void retryDeletions() override { calls.push_back("retryDeletions"); }
    void reportFailure() override { calls.push_back("reportFailure"); }
    void uploadLogs() override { calls.push_back("uploadLogs"); }
    ReportPreview previewReport(const std::string& trigger) override {
        calls.push_back("previewReport:" + trigger);
        return preview;
    }
    void editProfile(const std::string& text) override { calls.push_back("editProfile:" + text); }
    void editPendingProfile(const std::string& text) override { calls.push_back("editPendingProfile:" + text); }
    void chooseDatabase(const std::string& path) override { calls.push_back("chooseDatabase:" + path); }
    void stopWork() override { calls.push_back("stopWork"); }
    void strikeClaim(const std::string& text) override { calls.push_back("strikeClaim:" + text); }
    void restoreClaim(std::size_t index) override { calls.push_back("restoreClaim:" + std::to_string(index)); }
    void forgetStruckClaims() override { calls.push_back("forgetStruckClaims"); }
    void foldEdits() override { calls.push_back("foldEdits"); }
    // Kept, to be answered by the test (answerSources) or never.
    void readSources(const ClaimOrigin& origin, std::function<void(std::vector<SourceExcerpt>)> done) override {
        calls.push_back("readSources:" + origin.text);
        pendingSources.push_back(std::move(done));
    }
    // Answers the oldest read still waiting.
    void answerSources(std::vector<SourceExcerpt> excerpts) {
        if (pendingSources.empty()) return;
        auto done = std::move(pendingSources.front());
        pendingSources.erase(pendingSources.begin());
        done(std::move(excerpts));
    }
    std::vector<std::function<void(std::vector<SourceExcerpt>)>> pendingSources;
    void chooseModelServer(const ModelServer& server) override { calls.push_back("chooseModelServer:" + server.text()); }
    void chooseModel(const std::string& model, bool installed) override {
        calls.push_back("chooseModel:" + model + (installed ? "" : " (to download)"));
    }
    // Kept, to be answered by the test or never.
    void modelMenu(std::function<void(ModelMenu)> done) override {
        calls.push_back("modelMenu");
        pendingMenus.push_back(std::move(done));
    }
    std::vector<std::function<void(ModelMenu)>> pendingMenus;
};

class RecordingShell final : public ui::Shell {
public:
    std::vector<std::string> calls;
    std::vector<ui::Question> questions;
    bool answer = false;                       // to every question
    std::optional<std::string> pickedDatabase;  // what the file dialog returns

    void checkForUpdates() override { calls.push_back("checkForUpdates"); }
    void showAbout() override { calls.push_back("showAbout"); }
    void quit() override { calls.push_back("quit"); }
    std::optional<std::string> askForDatabase(const std::string& startFolder) override {
        calls.push_back("askForDatabase:" + startFolder);
        return pickedDatabase;
    }
    bool confirm(const ui::Question& q) override {
        questions.push_back(q);
        return answer;
    }
};

// A display-only model of `state` with recording actions around it.
class ViewFixture {
public:
    ViewFixture();
    std::shared_ptr<AppModel> model(AppState state);
    // The application's own model over a readable (empty) database, whose
    // builds are `build`: it starts building at once; platform.drain() runs
    // the build and shows its outcome.
    std::shared_ptr<AppModel> running(BuildFunction build);
    ui::ViewContext context(AppModel& model) { return {model, actions, platform, shell, home.path()}; }

    TempDir home;
    ui::DisplayPlatform platform;
    RecordingActions actions;
    RecordingShell shell;

private:
    Settings settings_;
    std::unique_ptr<Trajectory> trajectory_;
    std::unique_ptr<OllamaClient> client_;
};

// One object of the accessible tree as a screen reader gets it.
struct Accessible {
    QAccessible::Role role;
    QString name;
    QString value;
    QString description;
    bool focused = false;
};
// The accessible tree under `root` (visible objects only), depth first.
std::vector<Accessible> accessibleTree(QWidget* root);

// Records the accessibility events that reach screen readers while it lives.
class AccessibilityEvents {
public:
    AccessibilityEvents();
    ~AccessibilityEvents();
    struct Event {
        QAccessible::Event type;
        QAccessible::Role role;
        QString name;
    };
    std::vector<Event> events;
    // The names announced (notifications shown), in order.
    QStringList announced() const;
};

// Sends a key press and release to the focused widget (or the open menu)
// and lets the events it starts run.
void pressKey(int key, Qt::KeyboardModifiers modifiers = Qt::NoModifier);
// Shows `window` as the active window, so that focus and keys reach it.
void activate(QWidget* window);

// The texts a person would see in `root`: labels, rich texts, buttons.
QStringList shownTexts(const QWidget* root);
// The one visible button with this text; fails the test when there is none.
QAbstractButton* button(const QWidget* root, const QString& text);

}  // namespace kf::test
