/*
 * Serializes every log file operation on one worker thread: the public calls post jobs to a
 * mutex-guarded queue and the worker runs them in order. record returns at once; rotate, flush and
 * clear wait for their job, which runs after everything queued before it. Each record is one JSON
 * line appended to the current file until the file passes the size cap, after which one marker
 * line is written and further records are dropped until rotate or clear.
 */
#include "model/Trajectory.h"

#include <future>
#include <nlohmann/json.hpp>

#include "support/Files.h"
#include "support/Time.h"

namespace kf {

namespace {
const char* const kTruncatedLine = "{\"marker\":\"truncated \xE2\x80\x94 local trajectory cap reached\"}\n";
const char* const kCurrentRunLine = "{\"marker\":\"=== current run ===\"}\n";
}  // namespace

Trajectory::Trajectory(std::string supportDir, FileSystem& files)
    : supportDir_(std::move(supportDir)), files_(files), worker_([this] { work(); }) {}

Trajectory::~Trajectory() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Set under the lock so the worker's wait predicate cannot miss it.
        stopping_ = true;
    }
    wake_.notify_one();
    worker_.join();
}

void Trajectory::post(std::function<void()> job) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        jobs_.push_back(std::move(job));
    }
    wake_.notify_one();
}

void Trajectory::runOnQueue(std::function<void()> job) {
    std::promise<void> done;
    auto finished = done.get_future();
    // Capturing by reference holds because this frame waits on `finished` before returning.
    post([&] {
        job();
        done.set_value();
    });
    finished.wait();
}

void Trajectory::work() {
    for (;;) {
        std::function<void()> job;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            wake_.wait(lock, [&] { return !jobs_.empty() || stopping_; });
            // Stopping only once the queue is empty: queued records still land.
            if (jobs_.empty()) return;
            job = std::move(jobs_.front());
            jobs_.pop_front();
        }
        // The job runs outside the lock, so posting never waits for a file write.
        job();
    }
}

std::string Trajectory::currentPath() const { return Files::join(supportDir_, kCurrentFile); }
std::string Trajectory::previousPath() const { return Files::join(supportDir_, kPreviousFile); }

void Trajectory::write(const std::string& model, const std::string& prompt,
                       const std::optional<std::string>& response,
                       const std::optional<std::string>& error, std::int64_t ms) {
    Files::ensurePrivateDir(supportDir_);
    const std::string path = currentPath();
    // The cap is checked before appending, so a file just under 64,000,000 bytes still takes one
    // more record; a file whose size cannot be read is written to.
    if (auto size = Files::size(path); size && *size > kCapBytes) {
        // The marker goes in once per current file; truncated_ is reset only by rotate and clear.
        if (!truncated_) {
            truncated_ = true;
            (void)files_.append(path, kTruncatedLine);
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
    (void)files_.append(path, text);
}

void Trajectory::record(const std::string& model, const std::string& prompt,
                        const std::optional<std::string>& response,
                        const std::optional<std::string>& error, std::int64_t ms) {
    // Captures copies of every argument, since the caller's strings may be gone when the worker
    // runs.
    post([=, this] { write(model, prompt, response, error, ms); });
}

void Trajectory::rotate() {
    runOnQueue([this] {
        (void)files_.remove(previousPath());
        (void)files_.move(currentPath(), previousPath());
        // The new current file starts under the cap, so reaching it again writes the marker again.
        truncated_ = false;
    });
}

void Trajectory::flush() {
    // An empty job: its completion means everything posted earlier has run.
    runOnQueue([] {});
}

void Trajectory::clear() {
    runOnQueue([this] {
        (void)files_.remove(previousPath());
        (void)files_.remove(currentPath());
        truncated_ = false;
    });
}

// Reads the files directly, not through the queue, so records still queued are not included.
std::string Trajectory::combinedForUpload() const {
    std::string out;
    if (auto prev = files_.readAll(previousPath()); prev && !prev->empty()) {
        out += *prev;
        // The separator goes in only when a non-empty previous file precedes the current one.
        out += kCurrentRunLine;
    }
    if (auto cur = files_.readAll(currentPath())) out += *cur;
    return out;
}

}  // namespace kf
