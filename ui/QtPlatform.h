#pragma once
// The Platform of the tray application: Qt's event loop for the main queue
// and timers, a thread pool for background work, QSettings for preferences,
// the Secret Service (QtKeychain) for the write token, and the desktop's
// clipboard, browser, file manager and message boxes.

#include <QObject>
#include <QSettings>
#include <QThreadPool>
#include <functional>

#include "app/Platform.h"

namespace kf::ui {

// Preferences in an INI file. The file keeps no types for numbers, so an
// integer is also read back from its decimal text; a date is stored as a
// date and only read as one.
class QtPreferences final : public Preferences {
public:
    explicit QtPreferences(const QString& path);
    std::optional<std::string> string(const std::string& key) const override;
    std::optional<double> date(const std::string& key) const override;
    std::optional<std::int64_t> integer(const std::string& key) const override;
    void setString(const std::string& key, const std::string& value) override;
    void setDate(const std::string& key, double secondsSinceEpoch) override;
    void setInteger(const std::string& key, std::int64_t value) override;
    void remove(const std::string& key) override;

private:
    void set(const std::string& key, const QVariant& value);
    mutable QSettings settings_;
};

// Secrets in the Secret Service under `service`, each under its name as the
// key. Each call waits for its job in a local event loop. Without a Secret
// Service every call fails (and read() finds nothing).
class KeychainStore final : public CredentialStore {
public:
    explicit KeychainStore(QString service);
    std::optional<std::string> read(const std::string& name) override;
    Status write(const std::string& name, const std::string& secret) override;
    void remove(const std::string& name) override;

private:
    QString service_;
};

class QtPlatform final : public Platform {
public:
    QtPlatform(const QString& preferencesPath, const QString& keychainService);
    // Waits for background work still running (the model's work is told to
    // stop before this).
    ~QtPlatform() override;

    void setReviewOpener(std::function<void()> open) { openReview_ = std::move(open); }
    // Called before a dialog opens and after it closes, so that the window
    // the user came from returns.
    void setBeforeDialog(std::function<void()> before) { beforeDialog_ = std::move(before); }
    void setAfterDialog(std::function<void()> after) { afterDialog_ = std::move(after); }
    // Returns when no background work runs any more.
    void waitForBackground() { pool_.waitForDone(); }

    double now() const override;
    void post(std::function<void()> fn) override;
    std::unique_ptr<Timer> repeat(std::chrono::milliseconds interval, std::function<void()> tick) override;
    void background(std::function<void()> fn) override;
    Preferences& preferences() override { return preferences_; }
    CredentialStore& credentials() override { return credentials_; }
    void copyToPasteboard(const std::string& text) override;
    void openURL(const std::string& url) override;
    void revealFolder(const std::string& path) override;
    void alert(const std::string& title, const std::string& text) override;
    void ask(const Question& question, std::function<void(bool)> answer) override;
    void openReviewWindow() override;

private:
    void dialogOpens();
    void dialogClosed();

    QObject mainThread_;   // receives posted work on the main thread
    QtPreferences preferences_;
    KeychainStore credentials_;
    QThreadPool pool_;
    std::function<void()> openReview_;
    std::function<void()> beforeDialog_;
    std::function<void()> afterDialog_;
};

// Closes the open popup (the panel, a menu) before a dialog shows: the
// popup would otherwise take the dialog's first click as a click outside it.
void closePopups();

// The preferences file: $XDG_CONFIG_HOME/Keelfold/Keelfold.conf.
QString defaultPreferencesPath();

}  // namespace kf::ui
