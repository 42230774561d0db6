/*
 * Draws distiller progress. report turns each event into a stage, a done/total count or a download
 * percentage under the mutex, then redraws one line with a time-left estimate taken from the rate
 * since counting began. Off a terminal, each report is printed as its own line and nothing is
 * redrawn. print and finish take the same lock and use shown_ so that plain lines land above the
 * bar.
 */
#include "entry/ProgressLine.h"

#include <algorithm>
#include <cmath>

#include "support/Unicode.h"

namespace kf {

namespace {

constexpr int kBarWidth = 20;

// The first `columns` user-perceived characters (the line must not wrap,
// or the next redraw would leave its first half behind).
std::string cut(const std::string& text, int columns) {
    // A width of zero or less gives an empty line.
    if (columns <= 0) return {};
    if (Unicode::graphemeCount(text) <= static_cast<std::size_t>(columns)) return text;
    return Unicode::firstGraphemes(text, static_cast<std::size_t>(columns));
}

}  // namespace

// Widths below 20 columns are raised to 20.
ProgressLine::ProgressLine(std::FILE* out, bool terminal, std::function<double()> now, int width)
    : out_(out), terminal_(terminal), now_(std::move(now)), width_(std::max(width, 20)) {}

std::string ProgressLine::timeLeft(double seconds) {
    // NaN, infinity and negative values become 0, which then reads "~5 s left".
    if (!std::isfinite(seconds) || seconds < 0) seconds = 0;
    // Under a minute, rounded up to a multiple of 5 with at least 5: 12 s gives "~15 s left".
    if (seconds < 60) return "~" + std::to_string(std::max(5, static_cast<int>(std::ceil(seconds / 5)) * 5)) + " s left";
    // Under 90 minutes, rounded to whole minutes: 150 s gives "~3 min left". Longer times are
    // shown in hours: 7200 s gives "~2 h left".
    if (seconds < 5400) return "~" + std::to_string(static_cast<int>(std::lround(seconds / 60))) + " min left";
    return "~" + std::to_string(static_cast<int>(std::lround(seconds / 3600))) + " h left";
}

std::string ProgressLine::render(const std::string& stage, std::int64_t done, std::int64_t total,
                                 std::optional<double> secondsLeft, int width) {
    std::string line = stage;
    if (total > 0) {
        // Clamping keeps the filled count between 0 and kBarWidth.
        const std::int64_t shown = std::clamp<std::int64_t>(done, 0, total);
        // Integer division truncates: 12 of 40 gives 12 * 20 / 40 = 6 '#' and 14 '-'.
        const int filled = static_cast<int>(shown * kBarWidth / total);
        line += "  [" + std::string(static_cast<std::size_t>(filled), '#') +
                std::string(static_cast<std::size_t>(kBarWidth - filled), '-') + "]  " + std::to_string(shown) + "/" +
                std::to_string(total);
        // Once everything is done, no time left is shown.
        if (secondsLeft && shown < total) line += "  " + timeLeft(*secondsLeft);
    }
    // One column short of the width, so the cursor never sits in the last column.
    return cut(line, width - 1);
}

void ProgressLine::report(const DistillEvent& event) {
    const DistillProgress p = DistillProgress::from(event);
    std::lock_guard lock(lock_);
    if (p.status) {
        if (!terminal_) {
            std::fprintf(out_, "  %s\n", p.status->c_str());
            std::fflush(out_);
            return;
        }
        stage_ = *p.status;
        // A new status hides the bar until counts arrive for it, and restarts the timing.
        total_ = 0;
        startedAt_.reset();
    } else if (p.totalChunks >= 1) {
        if (!terminal_) {
            std::fprintf(out_, "  chunk %lld/%lld done\n", static_cast<long long>(p.completedChunks),
                         static_cast<long long>(p.totalChunks));
            std::fflush(out_);
            return;
        }
        // Timing restarts at the first count after a status or when the total changes. Chunks done
        // before that point are excluded from the rate.
        if (!startedAt_ || p.totalChunks != total_) {
            startedAt_ = now_();
            doneAtStart_ = p.completedChunks;
        }
        done_ = p.completedChunks;
        total_ = p.totalChunks;
    } else if (p.downloadCompleted && p.downloadTotal) {
        // At least 1, so that an unknown total of 0 never divides by zero.
        const std::int64_t total = std::max<std::int64_t>(*p.downloadTotal, 1);
        if (!terminal_) {
            std::fprintf(out_, "  model download %lld%%\n", static_cast<long long>(*p.downloadCompleted * 100 / total));
            std::fflush(out_);
            return;
        }
        if (stage_ != "Downloading the model") {
            stage_ = "Downloading the model";
            startedAt_ = now_();
            doneAtStart_ = *p.downloadCompleted;
        }
        // In percent, so the numbers stay short.
        done_ = *p.downloadCompleted * 100 / total;
        total_ = 100;
        // Keeps doneAtStart_ no larger than done_, so the difference redraw uses is never
        // negative.
        doneAtStart_ = std::min(doneAtStart_, done_);
    } else {
        // Other events change nothing and draw nothing.
        return;
    }
    redraw();
}

void ProgressLine::redraw() {
    std::optional<double> left;
    // Time per unit done since the start, times the units remaining. 60 s for 4 chunks, at 12 of
    // 40, gives 60 / 4 * 28 = 420 s, shown as "~7 min left".
    if (startedAt_ && done_ > doneAtStart_) {
        const double elapsed = now_() - *startedAt_;
        left = elapsed / static_cast<double>(done_ - doneAtStart_) * static_cast<double>(total_ - done_);
    }
    const std::string line = render(stage_, done_, total_, left, width_);
    // Back to the start of the line, the new text, the rest of the old one cleared.
    std::fprintf(out_, "\r%s\x1b[K", line.c_str());
    std::fflush(out_);
    shown_ = true;
}

void ProgressLine::print(std::string_view text) {
    std::lock_guard lock(lock_);
    // Clears the progress line, writes the text in its place, then redraws the bar below it.
    if (terminal_ && shown_) std::fputs("\r\x1b[K", out_);
    std::fwrite(text.data(), 1, text.size(), out_);
    std::fputc('\n', out_);
    if (terminal_ && shown_) redraw();
    else std::fflush(out_);
}

void ProgressLine::finish() {
    std::lock_guard lock(lock_);
    // The newline leaves the last drawn line on screen. Resetting shown_ stops later prints from
    // clearing it.
    if (terminal_ && shown_) std::fputc('\n', out_);
    shown_ = false;
    std::fflush(out_);
}

}  // namespace kf
