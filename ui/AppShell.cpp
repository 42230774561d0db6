#include "ui/AppShell.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFileDialog>
#include <QMenu>
#include <QMessageBox>
#include <QPainter>
#include <QPushButton>
#include <QScreen>
#include <QShortcut>
#include <QStandardPaths>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QVBoxLayout>

#include "support/Paths.h"
#include "ui/Glyphs.h"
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

QString q(const std::string& s) { return QString::fromStdString(s); }

OllamaClient::Config ollamaConfig(const Settings& settings) {
    OllamaClient::Config config;
    config.supportDir = settings.supportDir;
    return config;
}

// The popup's frame: a hairline around the panel.
class PanelFrame : public QWidget {
public:
    PanelFrame(Qt::WindowFlags flags, std::function<void()> onClose)
        : QWidget(nullptr, flags), onClose_(std::move(onClose)) {}
    QElapsedTimer hiddenFor;

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.fillRect(rect(), Theme::cream);
        if (windowFlags().testFlag(Qt::Popup)) {
            p.setPen(Theme::line.darker(118));
            p.drawRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5));
        }
    }
    void hideEvent(QHideEvent*) override { hiddenFor.start(); }
    void closeEvent(QCloseEvent* e) override {
        QWidget::closeEvent(e);
        if (onClose_) onClose_();
    }

private:
    std::function<void()> onClose_;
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

AppShell::AppShell(Settings settings, std::string version)
    // The model reads the database the user chose from the preferences itself.
    : settings_(std::move(settings)),
      version_(std::move(version)),
      platform_(defaultPreferencesPath(), "Keelfold"),
      trajectory_(settings_.supportDir),
      ollama_(ollamaConfig(settings_), trajectory_) {
    platform_.setReviewOpener([this] { openReviewWindow(); });
    model_ = AppModel::create({platform_, settings_, ollama_, trajectory_, FileSystem::real(), {}});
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
}

void AppShell::start() {
    QImage logo = Resources::image("logo.png");
    QApplication::setWindowIcon(logo.isNull() ? appIcon() : QIcon(QPixmap::fromImage(logo)));

    const ViewContext ctx{*model_, *actions_, platform_, *this, settings_.home};
    popup_ = QSystemTrayIcon::isSystemTrayAvailable();
    auto* frame = new PanelFrame(popup_ ? Qt::Popup | Qt::FramelessWindowHint : Qt::Window,
                                 popup_ ? std::function<void()>{} : [this] { quit(); });
    panelWindow_.reset(frame);
    frame->setWindowTitle(kPanelTitle);
    auto* layout = new QVBoxLayout(frame);
    layout->setContentsMargins(popup_ ? 1 : 0, popup_ ? 1 : 0, popup_ ? 1 : 0, popup_ ? 1 : 0);
    panel_ = new MenuContent(ctx, frame);
    layout->addWidget(panel_);
    connect(panel_, &MenuContent::contentChanged, this, [this] { fitPanel(); });
    fitPanel();
    auto* quitKey = new QShortcut(QKeySequence::Quit, frame);
    connect(quitKey, &QShortcut::activated, this, [this] { quit(); });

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

void AppShell::fitPanel() {
    if (!panelWindow_) return;
    const int border = popup_ ? 2 : 0;
    const QSize size(MenuContent::kWidth + border, panel_->heightForWidth(MenuContent::kWidth) + border);
    panelWindow_->setFixedSize(size);
    if (popup_ && panelWindow_->isVisible()) {
        const QRect available = panelWindow_->screen()->availableGeometry();
        panelWindow_->move(popupPosition(tray_ ? tray_->geometry() : QRect(), size, available));
    }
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
        review_ = new ReviewWindow({*model_, *actions_, platform_, *this, settings_.home});
        review_->setAttribute(Qt::WA_DeleteOnClose);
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
            const auto offer = UpdateFeed::evaluate(self->version_, result, userInitiated);
            switch (offer.kind) {
                case UpdateFeed::Offer::Kind::newer: {
                    if (!userInitiated && offer.release.version == self->offeredVersion_) return;
                    self->offeredVersion_ = offer.release.version;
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

void AppShell::showAbout() {
    closePopups();
    QMessageBox box;
    box.setWindowTitle("About Keelfold");
    QImage logo = Resources::image("logo.png");
    box.setIconPixmap(logo.isNull() ? appIcon().pixmap(64) : QPixmap::fromImage(logo.scaled(64, 64, Qt::KeepAspectRatio, Qt::SmoothTransformation)));
    box.setText("Keelfold " + q(version_));
    box.setInformativeText("A short profile of you, distilled on this computer from your own messages by a "
                           "local language model. It leaves this computer only when you publish it.");
    box.exec();
}

void AppShell::quit() {
    actions_->stopWork();
    QCoreApplication::quit();
}

std::optional<std::string> AppShell::askForDatabase(const std::string& startFolder) {
    closePopups();
    QFileDialog dialog(nullptr, "Choose chat.db, or Manifest.db in an iPhone backup folder", q(startFolder),
                       "Messages databases (chat.db Manifest.db *.db);;All files (*)");
    dialog.setFileMode(QFileDialog::ExistingFile);
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return std::nullopt;
    return dialog.selectedFiles().first().toStdString();
}

bool AppShell::confirm(const Question& question) {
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
    return box.clickedButton() == accept;
}

}  // namespace kf::ui
