// The headless progress: one line redrawn in place on a terminal (stage,
// bar, done/total, time left), a line per report elsewhere.

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "entry/ProgressLine.h"

namespace kf {
namespace {

// Everything written to a stream, as one string.
class Captured {
public:
    // open_memstream grows its own buffer. data_ and size_ are only current after a flush, which
    // text() does.
    Captured() : file_(::open_memstream(&data_, &size_)) {}
    // fclose comes before free because closing finishes the memstream's buffer.
    ~Captured() {
        std::fclose(file_);
        std::free(data_);
    }
    std::FILE* file() { return file_; }
    std::string text() {
        std::fflush(file_);
        return std::string(data_, size_);
    }

private:
    char* data_ = nullptr;
    std::size_t size_ = 0;
    std::FILE* file_;
};

// Examples from the cases: 5/20 fills 5 of 20 bar cells; 1/3 fills 6 (20/3 rounded down); 0/0
// prints the stage alone; 20/20 with 0 s left drops the time part; 25/20 is clamped to 20/20;
// width 21 cuts the line to 20 characters.
TEST(ProgressLine, RendersStageBarCountAndTimeLeftWithinTheWidth) {
    struct Case {
        std::int64_t done, total;
        std::optional<double> left;
        int width;
        const char* line;
    } cases[] = {
        {0, 0, std::nullopt, 80, "Warming up"},
        {5, 20, 150.0, 80, "Warming up  [#####---------------]  5/20  ~3 min left"},
        {20, 20, 0.0, 80, "Warming up  [####################]  20/20"},
        {25, 20, std::nullopt, 80, "Warming up  [####################]  20/20"},   // never past the end
        {1, 3, 12.0, 80, "Warming up  [######--------------]  1/3  ~15 s left"},
        {5, 20, 150.0, 21, "Warming up  [#####--"},                                  // cut, never wrapped
    };
    for (const Case& c : cases)
        EXPECT_EQ(ProgressLine::render("Warming up", c.done, c.total, c.left, c.width), c.line) << c.line;
    // Seconds round up to "~5 s" and 150 s become "~3 min", while 61 s give "~1 min" and 7200 s
    // "~2 h".
    EXPECT_EQ(ProgressLine::timeLeft(2), "~5 s left");
    EXPECT_EQ(ProgressLine::timeLeft(61), "~1 min left");
    EXPECT_EQ(ProgressLine::timeLeft(7200), "~2 h left");
}

// Each redraw starts with \r and ends with ESC[K, which clears the rest of the row. print clears
// the row, writes its line with a newline, and redraws the bar beneath. After 30 s for 1 of 4
// chunks, 3 × 30 = 90 s shows as "~2 min". finish only ends the line.
TEST(ProgressLine, OnATerminalOneLineIsRedrawnAndOtherLinesGoAboveIt) {
    Captured out;
    double clock = 100;
    ProgressLine line(out.file(), true, [&] { return clock; }, 80);
    line.report(StatusEvent{"Studying your conversations\u2026"});
    line.report(ChunkEvent{0, 4});
    clock += 30;
    line.report(ChunkEvent{1, 4});   // 30 s a chunk, three to go
    line.print("a note");
    line.finish();
    EXPECT_EQ(out.text(),
              "\rStudying your conversations\u2026\x1b[K"
              "\rStudying your conversations\u2026  [--------------------]  0/4\x1b[K"
              "\rStudying your conversations\u2026  [#####---------------]  1/4  ~2 min left\x1b[K"
              "\r\x1b[Ka note\n"
              "\rStudying your conversations\u2026  [#####---------------]  1/4  ~2 min left\x1b[K"
              "\n");
}

// Without a terminal there are no control codes: status lines are indented two spaces, chunks read
// "chunk 2/5 done", a 50/200 download shows 25%, print lines are unindented, and finish adds
// nothing.
TEST(ProgressLine, ElsewhereEachReportIsALineAsBefore) {
    Captured out;
    ProgressLine line(out.file(), false, [] { return 0.0; });
    line.report(StatusEvent{"Warming up the local model\u2026"});
    line.report(ChunkEvent{2, 5});
    line.report(DownloadEvent{50, 200});
    line.print("a note");
    line.finish();
    EXPECT_EQ(out.text(), "  Warming up the local model\u2026\n  chunk 2/5 done\n  model download 25%\na note\n");
}

}  // namespace
}  // namespace kf
