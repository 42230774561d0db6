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

// One secret (the service's write token) in the platform's secure store.
class CredentialStore {
public:
    virtual ~CredentialStore() = default;
    virtual std::optional<std::string> read() = 0;
    // Fails when no secure store answers; the caller keeps the token in
    // memory for the session then, never on disk.
    virtual Status write(const std::string& token) = 0;
    virtual void remove() = 0;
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

    // --- desktop.
    virtual void copyToPasteboard(const std::string& text) = 0;
    // Opens an http or https address in the browser; anything else is refused.
    virtual void openURL(const std::string& url) = 0;
    // Opens a folder in the file manager.
    virtual void revealFolder(const std::string& path) = 0;
    // A modal alert with a title, a text and one button, in front of other windows.
    virtual void alert(const std::string& title, const std::string& text) = 0;
    virtual void openReviewWindow() = 0;
};

}  // namespace kf
