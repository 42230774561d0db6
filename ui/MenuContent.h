#pragma once
// The panel under the tray icon: a header with the logo, the name and the
// settings menu, and one body for the model's stage. It keeps no state of
// its own; every change of the model redraws it.

#include <QWidget>
#include <optional>
#include <string>

#include "ui/ViewContext.h"

class QMenu;
class QAction;
class QTimer;
class QVBoxLayout;

namespace kf::ui {

class BuildingBody;

class MenuContent : public QWidget {
    Q_OBJECT
public:
    static constexpr int kWidth = 340;

    explicit MenuContent(ViewContext context, QWidget* parent = nullptr);
    ~MenuContent() override;

    QMenu* settingsMenu() const { return settingsMenu_; }
    // Draws the body anew, so that times ("updated 5m ago") are current
    // when the panel opens (they are not refreshed while it stays open), and
    // gives the body's main action the focus.
    void redraw();
    // Gives the focus to the body's main action (or, while building, the
    // progress bar).
    void focusPrimary();
    // Asks the user's consent, then uploads the logs.
    void uploadLogs();

    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;

signals:
    // The content's height may have changed.
    void contentChanged();

protected:
    void paintEvent(QPaintEvent*) override;

private:
    void refresh();
    void buildHeader();
    void setBody(QWidget* body);
    void settleFocus();
    QWidget* makeBody(const AppState& s);
    QWidget* grantView(bool accessLost);
    QWidget* readyView(const AppState& s);
    QWidget* liveView(const AppState& s);
    QWidget* pendingView(const AppState& s);
    QWidget* failedView(const AppState& s);
    QWidget* deletedView(const AppState& s);
    // Deleted public pages the service has yet to remove, with "Try now".
    QWidget* owedCard(const AppState& s);
    QWidget* snippetText(const std::string& text);
    QWidget* lgtmButton(const AppState& s);
    QWidget* modeLine(const std::string& prefix, bool showSwitchToAuto, UpdateMode mode);
    QWidget* reviewFirstLine(const AppState& s);
    // `primary`: its Open takes the focus when the view appears.
    QWidget* linkCard(const AppState& s, bool primary);
    // The public page while the profile on screen is not what it shows yet
    // (a rebuild of a published profile): the live caption and the link.
    QWidget* livePage(const AppState& s);
    QWidget* reportLine(const AppState& s);
    void chooseDatabase();
    void revealDatabaseFolder();
    void reportFailure();

    ViewContext ctx_;
    int observer_ = 0;
    QVBoxLayout* layout_ = nullptr;
    QWidget* notice_ = nullptr;
    std::optional<std::string> noticeText_;
    QWidget* offer_ = nullptr;                 // the system's model service, offered
    std::optional<ServerOffer> offerShown_;
    QWidget* body_ = nullptr;
    // The control to focus once the body settles (its focus key; empty: the
    // body's main action), while a move of the focus is due.
    std::optional<QString> focusWanted_;
    QTimer* focusTimer_ = nullptr;
    BuildingBody* building_ = nullptr;   // the body, while it is the building one
    std::string bodyKey_;
    std::string buildingKey_;            // what the building body shows besides the progress
    std::optional<AppState> shown_;   // what was last drawn, to announce what changed
    QMenu* settingsMenu_ = nullptr;
    QAction* review_ = nullptr;
    QAction* regenerate_ = nullptr;
    QAction* autoMode_ = nullptr;
    QAction* manualMode_ = nullptr;
};

}  // namespace kf::ui
