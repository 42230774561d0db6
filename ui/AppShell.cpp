#include "ui/AppShell.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFileDialog>
#include <QMenu>
#include <QMessageBox>
#include <QKeyEvent>
#include <QPainter>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QShortcut>
#include <QStandardPaths>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QVBoxLayout>

#include "support/Paths.h"
#include "ui/Access.h"
#include "ui/Glyphs.h"
#include "ui/Layouts.h"
#include "ui/LoginItem.h"
#include "ui/MenuContent.h"
#include "ui/Resources.h"
#include "ui/ReviewWindow.h"
#include "ui/Theme.h"
#include "ui/UpdateFeed.h"

namespace kf::ui {

namespace {

constexpr auto kDay = std::chrono::hours(24);
constexpr int kFirstCheckDelayMs = 15000;   // not while the desktop is still starting
// The newest version a background check has told of: each is told once, ever.
constexpr const char* kToldVersionKey = "updateToldVersion";

using Layouts::q;

// The panel's window. Under the tray icon it is a frameless tool window
// with a hairline edge that goes away when another window is activated or
// Escape is pressed; it is not a popup, so that screen readers find it among
// the application's windows, as a dialog with the title "Keelfold". Without
// a tray it is an ordinary window whose closing quits.
class PanelFrame : public QWidget {
public:
    PanelFrame(bool attached, std::function<void()> onClose, std::function<void()> onDesktopChange)
        : QWidget(nullptr, attached ? Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint : Qt::Window),
          attached_(attached),
          onClose_(std::move(onClose)),
          onDesktopChange_(std::move(onDesktopChange)) {
        Access::describe(this, QAccessible::Dialog);
    }
    QElapsedTimer hiddenFor;

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.fillRect(rect(), Theme::color(this, Theme::cream));
        if (attached_) {
            p.setPen(Theme::color(this, Theme::outline));
            p.drawRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5));
        }
    }
    void changeEvent(QEvent* e) override {
        QWidget::changeEvent(e);
        // A click elsewhere, or another window to the front: the panel goes,
        // as a menu would. Its own menus are popups and leave it active.
        if (e->type() == QEvent::ActivationChange && attached_ && isVisible() && !isActiveWindow()) hide();
        if (e->type() == QEvent::ApplicationPaletteChange && onDesktopChange_) onDesktopChange_();
    }
    void keyPressEvent(QKeyEvent* e) override {
        if (e->matches(QKeySequence::Cancel)) {
            if (attached_)
                hide();
            else
                showMinimized();
            return;
        }
        QWidget::keyPressEvent(e);
    }
    void hideEvent(QHideEvent*) override { hiddenFor.start(); }
    void closeEvent(QCloseEvent* e) override {
        QWidget::closeEvent(e);
        if (onClose_) onClose_();
    }

private:
    bool attached_;
    std::function<void()> onClose_;
    std::function<void()> onDesktopChange_;
};

// Under the icon, or above it when the icon sits at the bottom of the
// screen, and always inside the screen's available area.
QPoint popupPosition(const QRect& icon, const QSize& size, const QRect& available) {
    const QPoint anchor = icon.isValid() && !icon.isEmpty() ? icon.center() : QCursor::pos();
    const int iconBottom = icon.isValid() && !icon.isEmpty() ? icon.bottom() : anchor.y();
    const int iconTop = icon.isValid() && !icon.isEmpty() ? icon.top() : anchor.y();
    int x = anchor.x() - size.width() / 2;
    int y = anchor.y() > available.center().y() ? iconTop - size.height() - 4 : iconBottom + 4;
    x = std::clamp(x, available.left(), std::max(available.left(), available.right() - size.width() + 1));
    y = std::clamp(y, available.top(), std::max(available.top(), available.bottom() - size.height() + 1));
    return {x, y};
}

}  // namespace

AppShell::AppShell(Settings settings, std::string version, std::optional<Theme::Variant> theme)
    // The model reads the database the user chose from the preferences itself.
    : settings_(std::move(settings)),
      version_(std::move(version)),
      themeOverride_(theme),
      platform_(defaultPreferencesPath(), "Keelfold"),
      trajectory_(settings_.supportDir),
      models_(settings_, platform_.preferences(), trajectory_) {
    platform_.setReviewOpener([this] { openReviewWindow(); });
    platform_.setBeforeDialog([this] { dialogOpens(); });
    platform_.setAfterDialog([this] { dialogClosed(); });
    // Before the first build: the system's Ollama service, when there is one
    // and the user has not said where the model runs, is offered first.
    std::optional<ServerOffer> offer = models_.lookForService(stop_.get_token());
    model_ = AppModel::create({platform_, models_.apply(settings_), models_.client(), trajectory_,
                               FileSystem::real(), {}, &models_, std::move(offer)});
    actions_ = std::make_unique<ModelActions>(*model_);
}

AppShell::~AppShell() {
    stop_.request_stop();
    actions_->stopWork();
    delete review_.data();
    panelWindow_.reset();
    delete tray_;
    // Work in flight uses the model client and the call log, which go next.
    platform_.waitForBackground();
    // A shared server keeps nothing of ours in memory.
    (void)models_.unloadOwn({});
}

void AppShell::start() {
    QImage logo = Resources::image("logo.png");
    QApplication::setWindowIcon(logo.isNull() ? appIcon() : QIcon(QPixmap::fromImage(logo)));

    theme_ = themeOverride_.value_or(Theme::desktopVariant(QApplication::palette()));
    const ViewContext ctx{*model_, *actions_, platform_, *this, settings_.home, theme_};
    popup_ = QSystemTrayIcon::isSystemTrayAvailable();
    auto* frame = new PanelFrame(popup_, popup_ ? std::function<void()>{} : [this] { quit(); },
                                 [this] { followDesktop(); });
    panelWindow_.reset(frame);
    frame->setWindowTitle(kPanelTitle);
    Theme::setVariant(frame, theme_);
    auto* layout = new QVBoxLayout(frame);
    const int edge = popup_ ? 1 : 0;
    layout->setContentsMargins(edge, edge, edge, edge);
    // The panel scrolls when it is taller than the screen (large text, a
    // small screen); the focused control is kept in view.
    scroll_ = new QScrollArea(frame);
    Access::namedScrollArea(scroll_, "Keelfold");
    scroll_->setFrameShape(QFrame::NoFrame);
    scroll_->setWidgetResizable(true);
    scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll_->viewport()->setAutoFillBackground(false);
    panel_ = new MenuContent(ctx);
    scroll_->setWidget(panel_);
    layout->addWidget(scroll_);
    connect(panel_, &MenuContent::contentChanged, this, [this] { fitPanel(); });
    fitPanel();
    addQuitKey(frame);

    if (popup_) {
        tray_ = new QSystemTrayIcon(trayIcon(Resources::image("menubar.png")));
        tray_->setToolTip("Keelfold");
        trayMenu_ = std::make_unique<QMenu>();
        trayMenu_->addAction("Show Keelfold", this, [this] { showPopup(); });
        trayMenu_->addSeparator();
        trayMenu_->addAction("Quit", this, [this] { quit(); });
        tray_->setContextMenu(trayMenu_.get());
        connect(tray_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
            if (reason != QSystemTrayIcon::Trigger && reason != QSystemTrayIcon::DoubleClick) return;
            auto* f = static_cast<PanelFrame*>(panelWindow_.get());
            // The click on the icon has just closed the open popup: leave it closed.
            if (!f->isVisible() && f->hiddenFor.isValid() && f->hiddenFor.elapsed() < 250) return;
            if (f->isVisible())
                f->hide();
            else
                showPopup();
        });
        tray_->show();
    } else {
        // No tray on this desktop: the panel lives in a small window instead.
        frame->show();
    }

    const auto installed = Paths::resourceDir() ? Paths::executablePath() : std::nullopt;
    LoginItem::ensure(platform_.preferences(),
                      QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation).toStdString(), installed);

    dailyCheck_ = new QTimer(this);
    dailyCheck_->setInterval(kDay);
    connect(dailyCheck_, &QTimer::timeout, this, [this] { checkRelease(false); });
    dailyCheck_->start();
    QTimer::singleShot(kFirstCheckDelayMs, this, [this] { checkRelease(false); });
}

void AppShell::addQuitKey(QWidget* window) {
    // Each window its own: a shortcut acts only while its widget is shown,
    // and the panel is hidden while the review window is open. Ctrl+Q
    // always, whatever the platform theme makes of the standard Quit key
    // (qt6ct's makes nothing of it), and the theme's own keys beside it.
    QList<QKeySequence> keys{QKeySequence(Qt::CTRL | Qt::Key_Q)};
    for (const QKeySequence& theirs : QKeySequence::keyBindings(QKeySequence::Quit))
        if (!keys.contains(theirs)) keys << theirs;
    for (const QKeySequence& sequence : keys) {
        auto* key = new QShortcut(sequence, window);
        key->setContext(Qt::WindowShortcut);
        connect(key, &QShortcut::activated, this, [this] { quit(); });
    }
}

void AppShell::followDesktop() {
    if (themeOverride_) return;
    const Theme::Variant now = Theme::desktopVariant(QApplication::palette());
    if (now == theme_) return;
    theme_ = now;
    Theme::setVariant(panelWindow_.get(), theme_);
    Theme::setVariant(panel_, theme_);
    if (review_) Theme::setVariant(review_, theme_);
}

void AppShell::fitPanel() {
    if (!panelWindow_) return;
    const int border = popup_ ? 2 : 0;
    // Without a window manager's frame around it in the tray case; a title
    // bar's worth of room otherwise.
    const int frame = popup_ ? 0 : 48;
    const QRect available = panelWindow_->screen()->availableGeometry();
    const int content = panel_->heightForWidth(MenuContent::kWidth);
    const int room = std::max(120, available.height() - frame - border);
    const bool scrolls = content > room;
    scroll_->setVerticalScrollBarPolicy(scrolls ? Qt::ScrollBarAlwaysOn : Qt::ScrollBarAlwaysOff);
    const int bar = scrolls ? scroll_->verticalScrollBar()->sizeHint().width() : 0;
    const QSize size(MenuContent::kWidth + bar + border, std::min(content, room) + border);
    panelWindow_->setFixedSize(size);
    if (popup_ && panelWindow_->isVisible())
        panelWindow_->move(popupPosition(tray_ ? tray_->geometry() : QRect(), size, available));
}

void AppShell::showPopup() {
    panel_->redraw();
    fitPanel();
    QScreen* screen = QGuiApplication::screenAt(tray_ && tray_->geometry().isValid() ? tray_->geometry().center()
                                                                                     : QCursor::pos());
    if (!screen) screen = QGuiApplication::primaryScreen();
    panelWindow_->move(popupPosition(tray_ ? tray_->geometry() : QRect(), panelWindow_->size(), screen->availableGeometry()));
    panelWindow_->show();
    panelWindow_->raise();
    panelWindow_->activateWindow();
}

void AppShell::bringForward() {
    if (popup_) {
        showPopup();
        return;
    }
    panel_->redraw();
    panelWindow_->showNormal();
    panelWindow_->raise();
    panelWindow_->activateWindow();
}

void AppShell::openReviewWindow() {
    if (popup_ && panelWindow_) panelWindow_->hide();
    if (!review_) {
        review_ = new ReviewWindow({*model_, *actions_, platform_, *this, settings_.home, theme_});
        review_->setAttribute(Qt::WA_DeleteOnClose);
        addQuitKey(review_);
        QScreen* screen = panelWindow_ ? panelWindow_->screen() : QGuiApplication::primaryScreen();
        review_->fitTo(screen->availableGeometry());
    }
    review_->show();
    review_->raise();
    review_->activateWindow();
}

void AppShell::checkForUpdates() { checkRelease(true); }

void AppShell::checkRelease(bool userInitiated) {
    QPointer<AppShell> self(this);
    platform_.background([this, self, userInitiated, url = settings_.serviceURL, stop = stop_.get_token()] {
        auto result = ServiceClient(url).release(stop);
        if (stop.stop_requested()) return;
        platform_.post([self, userInitiated, result = std::move(result)] {
            if (!self) return;
            // The service is reachable again: what it owes is asked now.
            if (result || result.error().kind == Error::Kind::refused || result.error().kind == Error::Kind::decoding)
                self->model_->serviceAnswered();
            const auto offer = UpdateFeed::evaluate(self->version_, result, userInitiated);
            switch (offer.kind) {
                case UpdateFeed::Offer::Kind::newer: {
                    if (!userInitiated) {
                        // Told once per version, by the tray, never as a dialog over the panel;
                        // "Check for Updates…" shows it again.
                        Preferences& prefs = self->platform_.preferences();
                        if (prefs.string(kToldVersionKey) == offer.release.version) return;
                        prefs.setString(kToldVersionKey, offer.release.version);
                        if (self->tray_)
                            self->tray_->showMessage(q("Keelfold " + offer.release.version + " is available"),
                                                     "Choose Check for Updates\u2026 in Keelfold's settings to see "
                                                     "what changed.");
                        return;
                    }
                    Question question{"Keelfold " + offer.release.version + " is available",
                                      "You have version " + self->version_ +
                                          ". The download page has the new version and what changed.",
                                      offer.release.notes, "Open Download Page", false};
                    if (self->confirm(question)) self->platform_.openURL(offer.release.url);
                    break;
                }
                case UpdateFeed::Offer::Kind::upToDate:
                    self->platform_.alert("You\u2019re up to date",
                                          "Keelfold " + self->version_ + " is the newest version.");
                    break;
                case UpdateFeed::Offer::Kind::failed:
                    self->platform_.alert("Couldn\u2019t check for updates",
                                          "The update service didn\u2019t answer. Try again in a bit.");
                    break;
                case UpdateFeed::Offer::Kind::nothing:
                    break;
            }
        });
    });
}

void AppShell::dialogOpens() {
    if (review_ && review_->isVisible())
        returnTo_ = ReturnTo::review;
    else if (panelWindow_ && panelWindow_->isVisible())
        returnTo_ = ReturnTo::panel;
    else
        returnTo_ = ReturnTo::nothing;
}

void AppShell::dialogClosed() {
    const ReturnTo to = returnTo_;
    returnTo_ = ReturnTo::nothing;
    if (to == ReturnTo::nothing) return;
    // Once the answer has done its work: a deletion confirmed in the review
    // window closes it, and the panel then shows what became of the profile.
    QTimer::singleShot(0, this, [this] {
        if (review_ && review_->isVisible()) {
            review_->raise();
            review_->activateWindow();
        } else {
            bringForward();
        }
    });
}

void AppShell::showAbout() {
    dialogOpens();
    closePopups();
    QMessageBox box;
    box.setWindowTitle("About Keelfold");
    QImage logo = Resources::image("logo.png");
    box.setIconPixmap(logo.isNull() ? appIcon().pixmap(64) : QPixmap::fromImage(logo.scaled(64, 64, Qt::KeepAspectRatio, Qt::SmoothTransformation)));
    box.setText("Keelfold " + q(version_));
    box.setInformativeText("A short profile of you, distilled on this computer from your own messages by a "
                           "local language model. It leaves this computer only when you publish it.");
    box.exec();
    dialogClosed();
}

void AppShell::quit() {
    actions_->stopWork();
    // The model leaves memory now, not when the server's keep-alive runs out:
    // what we loaded is unloaded, on our own server and on a shared one.
    (void)models_.unloadOwn({});
    QCoreApplication::quit();
}

std::optional<std::string> AppShell::askForDatabase(const std::string& startFolder) {
    dialogOpens();
    closePopups();
    QFileDialog dialog(nullptr, "Choose chat.db, or Manifest.db in an iPhone backup folder", q(startFolder),
                       "Messages databases (chat.db Manifest.db *.db);;All files (*)");
    dialog.setFileMode(QFileDialog::ExistingFile);
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    const bool chosen = dialog.exec() == QDialog::Accepted && !dialog.selectedFiles().isEmpty();
    dialogClosed();
    if (!chosen) return std::nullopt;
    return dialog.selectedFiles().first().toStdString();
}

bool AppShell::confirm(const Question& question) {
    dialogOpens();
    closePopups();
    QMessageBox box(question.destructive ? QMessageBox::Warning : QMessageBox::Question, "Keelfold",
                    q(question.title));
    box.setInformativeText(q(question.text));
    if (!question.details.empty()) box.setDetailedText(q(question.details));
    QPushButton* accept =
        box.addButton(q(question.acceptLabel), question.destructive ? QMessageBox::DestructiveRole : QMessageBox::AcceptRole);
    QPushButton* cancel = box.addButton(QMessageBox::Cancel);
    // Nothing leaves the computer and nothing is deleted by a stray Enter.
    box.setDefaultButton(cancel);
    box.raise();
    box.activateWindow();
    box.exec();
    dialogClosed();
    return box.clickedButton() == accept;
}

}  // namespace kf::ui
