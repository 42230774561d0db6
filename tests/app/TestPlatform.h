#pragma once
// The desktop seam for tests: a clock that moves only when told, a main queue
// drained by hand, timers that fire as the clock passes them, in-memory
// preferences and keyring, and a record of what reached the desktop
// (pasteboard, opened links, alerts).

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <variant>
#include <vector>

#include "app/Platform.h"

namespace kf::test {

class MemoryPreferences final : public Preferences {
public:
    struct Date {
        double seconds;
    };
    using Value = std::variant<std::string, Date, std::int64_t>;

    std::optional<std::string> string(const std::string& key) const override;
    std::optional<double> date(const std::string& key) const override;
    std::optional<std::int64_t> integer(const std::string& key) const override;
    void setString(const std::string& key, const std::string& value) override;
    void setDate(const std::string& key, double secondsSinceEpoch) override;
    void setInteger(const std::string& key, std::int64_t value) override;
    void remove(const std::string& key) override;

    bool has(const std::string& key) const { return values.count(key) > 0; }
    std::map<std::string, Value> values;
};

class MemoryCredentials final : public CredentialStore {
public:
    std::optional<std::string> read(const std::string& name) override;
    Status write(const std::string& name, const std::string& value) override;
    void remove(const std::string& name) override;

    // The write token, the secret tests look at most.
    std::optional<std::string> token() const;

    std::map<std::string, std::string> secrets;
    bool unavailable = false;   // as when no keyring answers: reads find nothing, writes fail
};

class ManualPlatform final : public Platform {
public:
    enum class Background {
        queued,    // held until runBackground() or settle() runs it on the caller's thread
        threads,   // a thread each, joined by joinBackground() and the destructor
    };
    explicit ManualPlatform(Background mode = Background::queued) : mode_(mode) {}
    ~ManualPlatform() override;

    // --- Platform.
    double now() const override { return clock; }
    void post(std::function<void()> fn) override;
    std::unique_ptr<Timer> repeat(std::chrono::milliseconds interval, std::function<void()> tick) override;
    void background(std::function<void()> fn) override;
    Preferences& preferences() override { return prefs; }
    CredentialStore& credentials() override { return keyring; }
    void copyToPasteboard(const std::string& text) override { pasteboard.push_back(text); }
    void openURL(const std::string& url) override { opened.push_back(url); }
    void revealFolder(const std::string& path) override { revealed.push_back(path); }
    void alert(const std::string& title, const std::string& text) override { alerts.push_back({title, text}); }
    // Held until the test answers.
    void ask(const Question& question, std::function<void(bool)> answer) override;
    void openReviewWindow() override { ++reviewWindowOpened; }
    std::uint64_t memoryBytes() const override { return memory; }

    // --- driving it.
    // Runs the first posted function; false when the queue is empty.
    bool runNext();
    // Runs posted functions until none is left.
    void drain();
    // Runs queued background work on this thread until none is left.
    void runBackground();
    // Main queue and background work alternately, until both are empty.
    void settle();
    // Moves the clock, firing each timer as its time comes (in time order)
    // and draining the main queue around every tick; with `drainQueue` false
    // posted functions wait, as when the timers' turn comes first.
    void advance(double seconds, bool drainQueue = true);
    // Answers the oldest question still open; false when none is.
    bool answer(bool accepted);
    // Waits (threads mode) until something is posted; false after `timeout`.
    bool waitForPost(std::chrono::milliseconds timeout = std::chrono::seconds(20));
    void joinBackground();

    std::size_t pendingPosts() const;
    std::size_t pendingBackground() const;
    // Timers that are running, at any interval.
    std::size_t liveTimers(std::chrono::milliseconds interval) const;

    double clock = 1'700'000'000;   // seconds since the epoch
    MemoryPreferences prefs;
    MemoryCredentials keyring;
    std::vector<std::string> pasteboard;
    std::vector<std::string> opened;
    std::vector<std::string> revealed;
    std::vector<std::pair<std::string, std::string>> alerts;
    std::vector<Question> questions;                       // every question asked
    std::deque<std::function<void(bool)>> openQuestions;   // not yet answered
    int reviewWindowOpened = 0;
    std::uint64_t memory = 16ull << 30;   // this computer's, as the model choice reads it

private:
    struct TimerRecord {
        double next = 0;
        double interval = 0;
        std::chrono::milliseconds period{0};
        std::function<void()> tick;
        bool live = true;
    };
    class ManualTimer;

    Background mode_;
    mutable std::mutex mutex_;
    std::condition_variable posted_;
    std::deque<std::function<void()>> queue_;
    std::deque<std::function<void()>> backgroundQueue_;
    std::vector<std::thread> threads_;
    std::vector<std::shared_ptr<TimerRecord>> timers_;
};

}  // namespace kf::test
