#pragma once
// The headless run's progress on a terminal: one line, redrawn in place, with
// the stage, a bar, done/total and the time left. When standard output is no
// terminal (a pipe, a log file), each report is a line of its own, as before.

#include <cstdio>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "harness/Distiller.h"

namespace kf {

class ProgressLine {
public:
    // `now`: seconds, from any steady origin. `width`: the terminal's columns.
    ProgressLine(std::FILE* out, bool terminal, std::function<double()> now, int width = 80);

    // A distiller report; may be called from any thread.
    void report(const DistillEvent& event);
    // A line of its own: on a terminal it goes above the progress line.
    void print(std::string_view text);
    // Leaves the progress line as it stands, and ends it.
    void finish();

    // "Studying your conversations…  [######------]  12/40  ~3 min left",
    // cut to `width` columns. `total` 0: no bar.
    static std::string render(const std::string& stage, std::int64_t done, std::int64_t total,
                              std::optional<double> secondsLeft, int width);
    // "~40 s left", "~3 min left", "~2 h left".
    static std::string timeLeft(double seconds);

private:
    void redraw();   // with the lock held

    std::FILE* out_;
    bool terminal_;
    std::function<double()> now_;
    int width_;
    std::mutex lock_;
    std::string stage_;
    std::int64_t done_ = 0, total_ = 0;
    std::optional<double> startedAt_;   // the first progress of this stage's counting
    std::int64_t doneAtStart_ = 0;
    bool shown_ = false;                // a progress line is on screen
};

}  // namespace kf
