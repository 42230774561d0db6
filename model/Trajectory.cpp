#include "model/Trajectory.h"

#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "support/Files.h"
#include "support/Paths.h"
#include "support/Time.h"

namespace kf::Trajectory {

namespace {

const char* const kCurrent = "trajectory.jsonl";
const char* const kPrevious = "trajectory.prev.jsonl";
const char* const kTruncatedLine = "{\"marker\":\"truncated \xE2\x80\x94 local trajectory cap reached\"}\n";
const char* const kCurrentRunLine = "{\"marker\":\"=== current run ===\"}\n";

// One worker thread taking jobs in order: the log's serial queue. It is never
// destroyed (records may arrive from any thread until the very end); an exit
// handler drains it so queued records still land.
class SerialQueue {
public:
    static SerialQueue& shared() {
        static SerialQueue* queue = [] {
            auto* q = new SerialQueue;
            std::atexit([] { shared().drain(); });
            return q;
        }();
        return *queue;
    }

    void async(std::function<void()> job) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            jobs_.push_back(std::move(job));
        }
        wake_.notify_one();
    }

    void sync(std::function<void()> job) {
        std::promise<void> done;
        auto finished = done.get_future();
        async([&] {
            job();
            done.set_value();
        });
        finished.wait();
    }

    void drain() {
        sync([] {});
    }

private:
    SerialQueue() { std::thread([this] { run(); }).detach(); }

    void run() {
        for (;;) {
            std::function<void()> job;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                wake_.wait(lock, [&] { return !jobs_.empty(); });
                job = std::move(jobs_.front());
                jobs_.pop_front();
            }
            job();
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> jobs_;
};

// Set once the cap marker is written; cleared by rotation. Touched on the queue only.
bool truncated = false;

std::string currentPath() { return Files::join(Paths::supportDir(), kCurrent); }
std::string previousPath() { return Files::join(Paths::supportDir(), kPrevious); }

void write(const std::string& model, const std::string& prompt,
           const std::optional<std::string>& response, const std::optional<std::string>& error,
           std::int64_t ms) {
    const std::string path = currentPath();
    if (auto size = Files::size(path); size && *size > kCapBytes) {
        if (!truncated) {
            truncated = true;
            (void)Files::append(path, kTruncatedLine);
        }
        return;
    }
    nlohmann::json line{{"ts", Time::iso8601UTC(Time::now())}, {"model", model}, {"prompt", prompt}, {"ms", ms}};
    if (response) line["response"] = *response;
    if (error) line["error"] = *error;
    std::string text;
    try {
        text = line.dump();
    } catch (const nlohmann::json::exception&) {
        return;   // not encodable (ill-formed UTF-8): the record is dropped
    }
    text += '\n';
    (void)Files::append(path, text);
}

}  // namespace

void record(const std::string& model, const std::string& prompt,
            const std::optional<std::string>& response, const std::optional<std::string>& error,
            std::int64_t ms) {
    SerialQueue::shared().async([=] { write(model, prompt, response, error, ms); });
}

void rotate() {
    SerialQueue::shared().sync([] {
        (void)Files::remove(previousPath());
        (void)Files::rename(currentPath(), previousPath());
        truncated = false;
    });
}

std::string combinedForUpload() {
    std::string out;
    if (auto prev = Files::read(previousPath()); prev && !prev->empty()) {
        out += *prev;
        out += kCurrentRunLine;
    }
    if (auto cur = Files::read(currentPath())) out += *cur;
    return out;
}

void flush() { SerialQueue::shared().drain(); }

}  // namespace kf::Trajectory
