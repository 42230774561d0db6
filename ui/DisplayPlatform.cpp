/*
 * Implements the in-memory platform's reads, clock and work queue. A preference read returns a
 * value only when the key holds the requested type. The clock uses `fixedNow` when it is set.
 * Posted work waits in a mutex-guarded deque until drain() runs it. repeat() returns a timer that
 * never fires.
 */
#include "ui/DisplayPlatform.h"

#include "support/Time.h"

namespace kf::ui {

namespace {
// Gives nullopt both for a missing key and for a key stored as another type; there is no
// conversion, so a key written with setInteger and read with date() yields nullopt.
template <class T, class Map>
std::optional<T> typed(const Map& values, const std::string& key) {
    auto it = values.find(key);
    if (it == values.end()) return std::nullopt;
    if (const T* v = std::get_if<T>(&it->second)) return *v;
    return std::nullopt;
}

class InertTimer final : public Timer {
public:
    void invalidate() override {}
};
}  // namespace

std::optional<std::string> MemoryPreferences::string(const std::string& key) const {
    return typed<std::string>(values_, key);
}
std::optional<double> MemoryPreferences::date(const std::string& key) const { return typed<double>(values_, key); }
std::optional<std::int64_t> MemoryPreferences::integer(const std::string& key) const {
    return typed<std::int64_t>(values_, key);
}

double DisplayPlatform::now() const { return fixedNow ? *fixedNow : Time::now(); }

void DisplayPlatform::post(std::function<void()> fn) {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(fn));
}

std::unique_ptr<Timer> DisplayPlatform::repeat(std::chrono::milliseconds, std::function<void()>) {
    // Nothing repeats in a picture or a widget test.
    return std::make_unique<InertTimer>();
}

// The lock is held only while popping, so a task can post more work without deadlocking, and that
// work runs in this same call; the loop ends only once the queue is empty.
void DisplayPlatform::drain() {
    for (;;) {
        std::function<void()> fn;
        {
            std::lock_guard lock(mutex_);
            if (queue_.empty()) return;
            fn = std::move(queue_.front());
            queue_.pop_front();
        }
        fn();
    }
}

}  // namespace kf::ui
