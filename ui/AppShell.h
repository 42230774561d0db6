#pragma once
// The tray application: owns the one AppModel for the life of the process
// and shows it in two places, the panel (under the tray icon, or in a small
// ordinary window where the desktop has no tray) and the review window. It
// also writes the login item once and checks the release feed daily.

#include <QObject>
#include <QPointer>
#include <memory>
#include <stop_token>
#include <string>

#include "app/AppModel.h"
#include "app/ModelSelection.h"
#include "model/Trajectory.h"
#include "support/Settings.h"
#include "ui/Actions.h"
#include "ui/QtPlatform.h"
#include "ui/Shell.h"
#include "ui/Theme.h"

class QSystemTrayIcon;
class QMenu;
class QScrollArea;
class QTimer;
class QWidget;

namespace kf::ui {

class MenuContent;
class ReviewWindow;

class AppShell final : public QObject, public Shell {
    Q_OBJECT
public:
    static constexpr const char* kPanelTitle = "Keelfold";

    // `theme`: the variant to draw in whatever the desktop says (nothing:
    // follow the desktop's palette, also when it changes).
    AppShell(Settings settings, std::string version, std::optional<Theme::Variant> theme = std::nullopt);
    ~AppShell() override;

    // Tray icon or fallback window, login item, update checks.
    void start();
    // Shows the panel in front (a second start of the application asks this).
    void bringForward();
    void openReviewWindow();

    // Shell
    void checkForUpdates() override;
    void showAbout() override;
    void quit() override;
    std::optional<std::string> askForDatabase(const std::string& startFolder) override;
    bool confirm(const Question& question) override;

private:
    void showPopup();
    void fitPanel();
    void followDesktop();
    // Ctrl+Q in `window` quits.
    void addQuitKey(QWidget* window);
    void checkRelease(bool userInitiated);
    // Around every dialog: the window the user was in (the panel, or the
    // review window) comes back after it, so they see what their answer
    // started; a dialog nobody opened from a window brings none back.
    void dialogOpens();
    void dialogClosed();

    Settings settings_;
    std::string version_;
    std::optional<Theme::Variant> themeOverride_;
    Theme::Variant theme_ = Theme::Variant::light;
    QtPlatform platform_;
    Trajectory trajectory_;
    ModelSelection models_;   // where the model runs, and which
    std::shared_ptr<AppModel> model_;
    std::unique_ptr<ModelActions> actions_;

    QSystemTrayIcon* tray_ = nullptr;
    std::unique_ptr<QMenu> trayMenu_;
    std::unique_ptr<QWidget> panelWindow_;   // the popup, or the fallback window
    QScrollArea* scroll_ = nullptr;
    MenuContent* panel_ = nullptr;
    bool popup_ = false;
    QPointer<ReviewWindow> review_;
    QTimer* dailyCheck_ = nullptr;
    std::stop_source stop_;
    enum class ReturnTo { nothing, panel, review };
    ReturnTo returnTo_ = ReturnTo::nothing;
};

}  // namespace kf::ui
