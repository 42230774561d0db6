/*
 * Implements the tray application's Platform on Qt. Preferences go to an INI file through
 * QSettings and are synced after every write. Secrets go through QtKeychain jobs, and runJob
 * blocks on each one in a local event loop. Posted work reaches the main thread as queued calls on
 * mainThread_, while background work runs on a pool of up to sixteen threads that the destructor
 * waits to drain. Message boxes close open popups and run the before and after hooks around their
 * modal loop.
 */
#include "ui/QtPlatform.h"

#include <qt6keychain/keychain.h>

#include <QClipboard>
#include <QDateTime>
#include <QDesktopServices>
#include <QEventLoop>
#include <QApplication>
#include <QGuiApplication>
#include <QFontMetrics>
#include <QGridLayout>
#include <QMessageBox>
#include <QSpacerItem>
#include <QPushButton>
#include <QStandardPaths>
#include <QTimer>
#include <QUrl>
#include <algorithm>
#include <charconv>
#include <cmath>

#include "support/Strings.h"
#include "support/Time.h"

namespace kf::ui {

namespace {
// Wide enough for its title bar to show the whole title (a window manager
// cuts a long title in a narrow dialog: "Publis…rofile?"), and for a
// comfortable line of text.
void widenForTitle(QMessageBox& box) {
    // The title's width in pixels in the box's own font. A 300-pixel title gives a width of 500; a
    // short title still gives the floor of 420.
    const int title = QFontMetrics(box.font()).horizontalAdvance(box.windowTitle());
    // Room for the window manager's buttons beside the title.
    const int width = std::max(420, title + 200);
    // A zero-height spacer in a new bottom row, spanning every column, sets the box's minimum
    // width without adding height. A layout that is not a grid leaves the box unchanged.
    if (auto* grid = qobject_cast<QGridLayout*>(box.layout()))
        grid->addItem(new QSpacerItem(width, 0, QSizePolicy::Minimum, QSizePolicy::Expanding), grid->rowCount(), 0, 1,
                      grid->columnCount());
}
}  // namespace


// --- QtPreferences

QtPreferences::QtPreferences(const QString& path) : settings_(path, QSettings::IniFormat) {}

std::optional<std::string> QtPreferences::string(const std::string& key) const {
    const QVariant v = settings_.value(QString::fromStdString(key));
    // A missing key gives an invalid QVariant, which fails this test just as a value of another
    // type does.
    if (v.typeId() != QMetaType::QString) return std::nullopt;
    return v.toString().toStdString();
}

std::optional<double> QtPreferences::date(const std::string& key) const {
    const QVariant v = settings_.value(QString::fromStdString(key));
    // Only a value stored as a QDateTime counts; date-like text is never parsed. The result is in
    // seconds, with the milliseconds kept as a fraction.
    if (v.typeId() != QMetaType::QDateTime || !v.toDateTime().isValid()) return std::nullopt;
    return static_cast<double>(v.toDateTime().toMSecsSinceEpoch()) / 1000.0;
}

std::optional<std::int64_t> QtPreferences::integer(const std::string& key) const {
    const QVariant v = settings_.value(QString::fromStdString(key));
    // A value written in this session keeps its QVariant type, but one read back from the file
    // comes as text, so both forms are accepted.
    switch (v.typeId()) {
        case QMetaType::Int:
        case QMetaType::LongLong:
        case QMetaType::UInt:
            return v.toLongLong();
        case QMetaType::QString: {
            const std::string text = v.toString().toStdString();
            std::int64_t out = 0;
            auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
            // The whole text must be digits that fit: "42" gives 42, while "42x", an empty text or
            // an out-of-range number gives nullopt.
            if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
            return out;
        }
        default:
            return std::nullopt;
    }
}

// Every setter goes through here, so each change reaches the file before the call returns.
void QtPreferences::set(const std::string& key, const QVariant& value) {
    settings_.setValue(QString::fromStdString(key), value);
    // At once: a terminating signal ends the process without Qt's own flush.
    settings_.sync();
}

void QtPreferences::setString(const std::string& key, const std::string& value) {
    set(key, QString::fromStdString(value));
}

// Seconds are turned into rounded milliseconds: 1.2345 becomes 1235 ms, stored as UTC.
void QtPreferences::setDate(const std::string& key, double t) {
    set(key, QDateTime::fromMSecsSinceEpoch(std::llround(t * 1000), Qt::UTC));
}

void QtPreferences::setInteger(const std::string& key, std::int64_t value) {
    set(key, QVariant::fromValue<qlonglong>(value));
}

void QtPreferences::remove(const std::string& key) {
    settings_.remove(QString::fromStdString(key));
    settings_.sync();
}

// --- KeychainStore

namespace {
// Runs a keychain job to its end. The job may finish inside start().
void runJob(QKeychain::Job& job) {
    // The job lives on the caller's stack, so it must not delete itself once it has finished.
    job.setAutoDelete(false);
    QEventLoop loop;
    // The finished signal may fire inside start(). A quit() sent then would be lost and exec()
    // would never return, so the flag skips the loop in that case.
    bool finished = false;
    QObject::connect(&job, &QKeychain::Job::finished, &loop, [&] {
        finished = true;
        loop.quit();
    });
    job.start();
    if (!finished) loop.exec();
}
}  // namespace

KeychainStore::KeychainStore(QString service) : service_(std::move(service)) {}

std::optional<std::string> KeychainStore::read(const std::string& name) {
    QKeychain::ReadPasswordJob job(service_);
    job.setKey(QString::fromStdString(name));
    runJob(job);
    // Any failure, including a name that has no entry, reads as nothing stored.
    if (job.error() != QKeychain::NoError) return std::nullopt;
    return job.textData().toStdString();
}

Status KeychainStore::write(const std::string& name, const std::string& secret) {
    QKeychain::WritePasswordJob job(service_);
    job.setKey(QString::fromStdString(name));
    job.setTextData(QString::fromStdString(secret));
    runJob(job);
    if (job.error() != QKeychain::NoError)
        return Error{Error::Kind::system, static_cast<int>(job.error()),
                     "The keyring could not store the secret: " + job.errorString().toStdString()};
    return okStatus();
}

// A failed delete is not reported.
void KeychainStore::remove(const std::string& name) {
    QKeychain::DeletePasswordJob job(service_);
    job.setKey(QString::fromStdString(name));
    runJob(job);
}

// --- QtPlatform

namespace {
// Starts at construction and repeats until invalidate() or destruction. Each tick runs in the
// thread that called repeat(), which needs a running event loop.
class QtTimer final : public Timer {
public:
    QtTimer(std::chrono::milliseconds interval, std::function<void()> tick) {
        timer_.setInterval(interval);
        QObject::connect(&timer_, &QTimer::timeout, std::move(tick));
        timer_.start();
    }
    void invalidate() override { timer_.stop(); }

private:
    QTimer timer_;
};
}  // namespace

QtPlatform::QtPlatform(const QString& preferencesPath, const QString& keychainService)
    : preferences_(preferencesPath), credentials_(keychainService) {
    // Builds, downloads and publishing may all be under way at once; none
    // of them should wait for a free thread.
    pool_.setMaxThreadCount(16);
}

QtPlatform::~QtPlatform() { pool_.waitForDone(); }

double QtPlatform::now() const { return Time::now(); }

void QtPlatform::post(std::function<void()> fn) {
    // The call is queued to mainThread_'s thread, which is the thread that built the platform. fn
    // runs later from that thread's event loop, never inside post() itself.
    QMetaObject::invokeMethod(&mainThread_, std::move(fn), Qt::QueuedConnection);
}

std::unique_ptr<Timer> QtPlatform::repeat(std::chrono::milliseconds interval, std::function<void()> tick) {
    return std::make_unique<QtTimer>(interval, std::move(tick));
}

void QtPlatform::background(std::function<void()> fn) { pool_.start(std::move(fn)); }

void QtPlatform::copyToPasteboard(const std::string& text) {
    QGuiApplication::clipboard()->setText(QString::fromStdString(text));
}

void QtPlatform::openURL(const std::string& url) {
    // Anything Strings::isWebAddress rejects is dropped silently, and StrictMode refuses a
    // malformed address.
    if (!Strings::isWebAddress(url)) return;
    QDesktopServices::openUrl(QUrl(QString::fromStdString(url), QUrl::StrictMode));
}

void QtPlatform::revealFolder(const std::string& path) {
    // A local folder's URL opens in the desktop's file manager.
    QDesktopServices::openUrl(QUrl::fromLocalFile(QString::fromStdString(path)));
}

void QtPlatform::alert(const std::string& title, const std::string& text) {
    dialogOpens();
    closePopups();
    // The title serves as both the window title and the bold main text; the body goes below as
    // informative text.
    QMessageBox box(QMessageBox::Information, QString::fromStdString(title), QString::fromStdString(title));
    box.setInformativeText(QString::fromStdString(text));
    widenForTitle(box);
    // Kept on top and activated so the box shows in front even when the tray app has no window of
    // its own.
    box.setWindowFlag(Qt::WindowStaysOnTopHint);
    box.raise();
    box.activateWindow();
    box.exec();
    dialogClosed();
}

void QtPlatform::ask(const Question& question, std::function<void(bool)> answer) {
    dialogOpens();
    closePopups();
    QMessageBox box(QMessageBox::Question, QString::fromStdString(question.title),
                    QString::fromStdString(question.title));
    box.setInformativeText(QString::fromStdString(question.text));
    QPushButton* accept = box.addButton(QString::fromStdString(question.accept), QMessageBox::AcceptRole);
    QPushButton* cancel = box.addButton(QString::fromStdString(question.cancel), QMessageBox::RejectRole);
    box.setDefaultButton(question.acceptIsDefault ? accept : cancel);
    box.setEscapeButton(cancel);
    widenForTitle(box);
    box.setWindowFlag(Qt::WindowStaysOnTopHint);
    box.raise();
    box.activateWindow();
    box.exec();
    // Only the accept button counts as yes. Escape, the cancel button or closing the window all
    // give false.
    const bool accepted = box.clickedButton() == accept;
    // The after-dialog hook runs before the answer, so the earlier window is back before the
    // answer acts.
    dialogClosed();
    answer(accepted);
}

void QtPlatform::dialogOpens() {
    if (beforeDialog_) beforeDialog_();
}

void QtPlatform::dialogClosed() {
    if (afterDialog_) afterDialog_();
}

void QtPlatform::openReviewWindow() {
    if (openReview_) openReview_();
}

void closePopups() {
    while (QWidget* popup = QApplication::activePopupWidget()) popup->close();
}

QString defaultPreferencesPath() {
    // On Linux the generic config location is $XDG_CONFIG_HOME, usually ~/.config.
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) + "/Keelfold/Keelfold.conf";
}

}  // namespace kf::ui
