#pragma once
// Everything the application core needs from the desktop, handed in at
// construction. The desktop build implements it with Qt; tests implement it
// with a manual clock and a main queue they drain by hand, so that a 1800 s
// refresh tick or a 2 s access poll runs in microseconds, deterministically.
//
// Every member is called on the main thread, except post() and background(),
// which may be called from any thread.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "model/ModelCatalog.h"
#include "support/Result.h"

namespace kf {

// A repeating timer on the main thread; it stops when invalidated or destroyed.
// Its owner may invalidate or destroy it from within its own tick (a poll that
// finds access stops itself), so an implementation must not touch the timer
// after calling the tick (with Qt: deleteLater, not delete).
class Timer {
public:
    virtual ~Timer() = default;
    virtual void invalidate() = 0;
};

// The user's preferences. A stored value of another type than the one asked
// for counts as absent.
class Preferences {
public:
    virtual ~Preferences() = default;
    virtual std::optional<std::string> string(const std::string& key) const = 0;
    virtual std::optional<double> date(const std::string& key) const = 0;   // seconds since the epoch
    virtual std::optional<std::int64_t> integer(const std::string& key) const = 0;
    virtual void setString(const std::string& key, const std::string& value) = 0;
    virtual void setDate(const std::string& key, double secondsSinceEpoch) = 0;
    virtual void setInteger(const std::string& key, std::int64_t value) = 0;
    virtual void remove(const std::string& key) = 0;
};

// Secrets (the service's write token, a deletion the service still owes) in
// the platform's secure store, each under its own name.
class CredentialStore {
public:
    virtual ~CredentialStore() = default;
    // Nothing when the secret is absent or no secure store answers.
    virtual std::optional<std::string> read(const std::string& name) = 0;
    // Fails when no secure store answers.
    virtual Status write(const std::string& name, const std::string& secret) = 0;
    virtual void remove(const std::string& name) = 0;
};

// A question put to the user in a modal dialog with two buttons.
struct Question {
    std::string title;
    std::string text;
    std::string accept;              // the button that goes ahead
    std::string cancel = "Cancel";
    bool acceptIsDefault = false;    // Enter cancels unless going ahead is the default
};

class Platform {
public:
    virtual ~Platform() = default;

    // --- clock: seconds since the epoch.
    virtual double now() const = 0;

    // --- main queue: runs `fn` on the main thread after the current work.
    virtual void post(std::function<void()> fn) = 0;
    // A repeating timer on the main thread, first firing one interval from now.
    virtual std::unique_ptr<Timer> repeat(std::chrono::milliseconds interval, std::function<void()> tick) = 0;

    // --- background work: runs `fn` off the main thread.
    virtual void background(std::function<void()> fn) = 0;

    // --- stores.
    virtual Preferences& preferences() = 0;
    virtual CredentialStore& credentials() = 0;

    // --- this computer: its physical memory in bytes (0: unknown), which
    // decides the model we recommend.
    virtual std::uint64_t memoryBytes() const { return ModelCatalog::physicalMemoryBytes(); }

    // --- desktop.
    virtual void copyToPasteboard(const std::string& text) = 0;
    // Opens an http or https address in the browser; anything else is refused.
    virtual void openURL(const std::string& url) = 0;
    // Opens a folder in the file manager.
    virtual void revealFolder(const std::string& path) = 0;
    // A modal alert with a title, a text and one button, in front of other windows.
    virtual void alert(const std::string& title, const std::string& text) = 0;
    // Asks, then calls `answer` on the main thread with true when the user
    // went ahead; a dialog closed any other way is a no.
    virtual void ask(const Question& question, std::function<void(bool accepted)> answer) = 0;
    virtual void openReviewWindow() = 0;
};

}  // namespace kf
