/*
 * Implements the test platform: preferences in a typed map, a keyring that can be made
 * unavailable, and questions held until answered. Posted functions and queued background jobs wait
 * until runNext, drain, runBackground or settle runs them on the caller's thread; in threads mode
 * each background job gets its own thread instead. Timers are shared records. The handle given to
 * the caller only clears `live`, and advance() fires live records in time order and prunes dead
 * ones after each tick. The mutex guards the queues and the thread list; the timers and the clock
 * are touched only by the driving thread.
 */
#include "TestPlatform.h"

#include <limits>

namespace kf::test {

// --- preferences -------------------------------------------------------------

std::optional<std::string> MemoryPreferences::string(const std::string& key) const {
    auto it = values.find(key);
    if (it == values.end()) return std::nullopt;
    // A key stored under another type reads as absent rather than being converted.
    if (const auto* v = std::get_if<std::string>(&it->second)) return *v;
    return std::nullopt;
}

std::optional<double> MemoryPreferences::date(const std::string& key) const {
    auto it = values.find(key);
    if (it == values.end()) return std::nullopt;
    if (const auto* v = std::get_if<Date>(&it->second)) return v->seconds;
    return std::nullopt;
}

std::optional<std::int64_t> MemoryPreferences::integer(const std::string& key) const {
    auto it = values.find(key);
    if (it == values.end()) return std::nullopt;
    if (const auto* v = std::get_if<std::int64_t>(&it->second)) return *v;
    return std::nullopt;
}

// Each setter replaces any earlier value under the key, whatever its type.
void MemoryPreferences::setString(const std::string& key, const std::string& value) { values[key] = value; }
void MemoryPreferences::setDate(const std::string& key, double seconds) { values[key] = Date{seconds}; }
void MemoryPreferences::setInteger(const std::string& key, std::int64_t value) { values[key] = value; }
void MemoryPreferences::remove(const std::string& key) { values.erase(key); }

std::optional<std::string> MemoryCredentials::read(const std::string& name) {
    auto it = secrets.find(name);
    // While unavailable, reads find nothing, even secrets written before.
    if (unavailable || it == secrets.end()) return std::nullopt;
    return it->second;
}

Status MemoryCredentials::write(const std::string& name, const std::string& value) {
    // Fails without storing, so code moving a secret here can see the failure and store it
    // elsewhere.
    if (unavailable) return Error{Error::Kind::system, 0, "no keyring"};
    secrets[name] = value;
    return okStatus();
}

void MemoryCredentials::remove(const std::string& name) {
    // Does nothing while unavailable, so secrets written earlier survive.
    if (!unavailable) secrets.erase(name);
}

// Reads `secrets` directly, so tests see the token even while `unavailable` is set.
std::optional<std::string> MemoryCredentials::token() const {
    auto it = secrets.find("writeToken");
    if (it == secrets.end()) return std::nullopt;
    return it->second;
}

void ManualPlatform::ask(const Question& question, std::function<void(bool)> answer) {
    questions.push_back(question);
    openQuestions.push_back(std::move(answer));
}

bool ManualPlatform::answer(bool accepted) {
    if (openQuestions.empty()) return false;
    // Popped before it is called, so an answer that asks a new question queues behind the others.
    auto answer = std::move(openQuestions.front());
    openQuestions.pop_front();
    answer(accepted);
    return true;
}

// --- platform ----------------------------------------------------------------

class ManualPlatform::ManualTimer final : public Timer {
public:
    explicit ManualTimer(std::shared_ptr<TimerRecord> record) : record_(std::move(record)) {}
    // Destroying the handle stops the timer, just as invalidate() does.
    ~ManualTimer() override { invalidate(); }
    void invalidate() override { record_->live = false; }

private:
    std::shared_ptr<TimerRecord> record_;
};

ManualPlatform::~ManualPlatform() { joinBackground(); }

void ManualPlatform::post(std::function<void()> fn) {
    {
        std::lock_guard lock(mutex_);
        queue_.push_back(std::move(fn));
    }
    // Notified after the lock is released, waking waitForPost().
    posted_.notify_all();
}

std::unique_ptr<Timer> ManualPlatform::repeat(std::chrono::milliseconds interval, std::function<void()> tick) {
    auto record = std::make_shared<TimerRecord>();
    // Seconds for the clock and the exact milliseconds for liveTimers(); 2000 ms gives an interval
    // of 2.0.
    record->interval = static_cast<double>(interval.count()) / 1000.0;
    record->period = interval;
    // The first tick comes one interval from now, never at once.
    record->next = clock + record->interval;
    record->tick = std::move(tick);
    timers_.push_back(record);
    return std::make_unique<ManualTimer>(record);
}

void ManualPlatform::background(std::function<void()> fn) {
    // A thread per job, started at once and never queued, so settle() does not wait for it.
    if (mode_ == Background::threads) {
        std::lock_guard lock(mutex_);
        threads_.emplace_back(std::move(fn));
        return;
    }
    std::lock_guard lock(mutex_);
    backgroundQueue_.push_back(std::move(fn));
}

bool ManualPlatform::runNext() {
    std::function<void()> fn;
    {
        std::lock_guard lock(mutex_);
        if (queue_.empty()) return false;
        fn = std::move(queue_.front());
        queue_.pop_front();
    }
    // Runs outside the lock, so fn can post more without deadlocking.
    fn();
    return true;
}

void ManualPlatform::drain() {
    while (runNext()) {
    }
}

void ManualPlatform::runBackground() {
    for (;;) {
        std::function<void()> fn;
        {
            std::lock_guard lock(mutex_);
            if (backgroundQueue_.empty()) return;
            fn = std::move(backgroundQueue_.front());
            backgroundQueue_.pop_front();
        }
        fn();
    }
}

void ManualPlatform::settle() {
    // Background work may post results, and posted functions may queue more background work, so
    // both are run until neither has anything left.
    while (pendingPosts() > 0 || pendingBackground() > 0) {
        drain();
        runBackground();
    }
}

void ManualPlatform::advance(double seconds, bool drainQueue) {
    const double target = clock + seconds;
    auto settleQueue = [&] {
        if (drainQueue) drain();
    };
    settleQueue();
    for (;;) {
        std::shared_ptr<TimerRecord> due;
        for (const auto& t : timers_)
            if (t->live && t->next <= target && (!due || t->next < due->next)) due = t;
        if (!due) break;
        clock = std::max(clock, due->next);
        // With advance(5), a 2-second timer fires at +2 and +4, and its +6 is left for a later
        // advance.
        due->next += due->interval;
        // A copy: the tick may invalidate or destroy its own timer.
        auto tick = due->tick;
        tick();
        settleQueue();
        // Records whose handles died, even during this tick, are dropped here; the copied tick
        // kept the function alive while it ran.
        std::erase_if(timers_, [](const auto& t) { return !t->live; });
    }
    // The clock ends at target even when no timer fired.
    clock = target;
    settleQueue();
}

bool ManualPlatform::waitForPost(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    // The predicate returns at once if something is already queued and ignores spurious wakeups.
    return posted_.wait_for(lock, timeout, [&] { return !queue_.empty(); });
}

void ManualPlatform::joinBackground() {
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(mutex_);
        threads.swap(threads_);
    }
    // The threads are joined outside the lock, so running jobs can still post.
    for (auto& t : threads) t.join();
}

std::size_t ManualPlatform::pendingPosts() const {
    std::lock_guard lock(mutex_);
    return queue_.size();
}

std::size_t ManualPlatform::pendingBackground() const {
    std::lock_guard lock(mutex_);
    return backgroundQueue_.size();
}

std::size_t ManualPlatform::liveTimers(std::chrono::milliseconds interval) const {
    std::size_t n = 0;
    for (const auto& t : timers_)
        if (t->live && t->period == interval) ++n;
    return n;
}

}  // namespace kf::test
