// sources_bench [DATABASE] [runs]: reading the messages behind one claim, as
// the review window does when a sentence is selected, from the database in
// place: in the busiest chat, the middle of its history, a week (the days of
// a claim's backing lines) and three months (a whole excerpt, when the
// model's reply named no lines). Prints the runs and the medians.
//
// DATABASE defaults to the extraction benchmark's 1,000,000-message sample
// (bench/extract_bench.sh makes it).

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "messages/MessageSource.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr double kReferenceDate = 978307200.0;

struct Busiest {
    std::string chatKey;
    double first = 0, last = 0;
};

// The chat with the most messages, and its first and last date.
bool busiestChat(const std::string& path, Busiest& out) {
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(("file:" + path + "?mode=ro").c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr) !=
        SQLITE_OK)
        return false;
    const char* sql =
        "SELECT c.chat_identifier, MIN(m.date), MAX(m.date) FROM chat c "
        "JOIN chat_message_join j ON j.chat_id = c.ROWID JOIN message m ON m.ROWID = j.message_id "
        "GROUP BY c.ROWID ORDER BY COUNT(*) DESC LIMIT 1";
    sqlite3_stmt* stmt = nullptr;
    bool ok = sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) == SQLITE_OK && sqlite3_step(stmt) == SQLITE_ROW;
    if (ok) {
        out.chatKey = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
        auto date = [&](int i) {
            double raw = static_cast<double>(sqlite3_column_int64(stmt, i));
            return kReferenceDate + (raw > 1e12 ? raw / 1e9 : raw);
        };
        out.first = date(1);
        out.last = date(2);
    }
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    return ok;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    const std::string path = argc > 1 ? argv[1] : "/var/tmp/keelfold-bench/home/Library/Messages/chat.db";
    const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 9;
    Busiest chat;
    if (!busiestChat(path, chat)) {
        std::fprintf(stderr, "sources_bench: cannot read %s (make it with bench/extract_bench.sh)\n", path.c_str());
        return 1;
    }
    const double middle = (chat.first + chat.last) / 2;
    std::printf("chat %s, around the middle of its history\n", chat.chatKey.c_str());
    for (const auto& [label, days] : {std::pair{"a week", 7.0}, std::pair{"three months", 91.0}}) {
        std::vector<double> reads;
        std::size_t count = 0;
        for (int run = 0; run < runs; ++run) {
            auto start = Clock::now();
            auto messages = kf::MessageSource::readExcerpt(path, chat.chatKey, middle, middle + days * 86400);
            reads.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
            if (!messages) {
                std::fprintf(stderr, "sources_bench: %s\n", messages.error().description.c_str());
                return 1;
            }
            count = messages->messages.size();
        }
        std::printf("%s: %zu messages, median %.2f ms (min %.2f, max %.2f over %d runs)\n", label, count,
                    median(reads), *std::min_element(reads.begin(), reads.end()),
                    *std::max_element(reads.begin(), reads.end()), runs);
    }
    return 0;
}
