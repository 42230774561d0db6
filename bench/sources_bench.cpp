// sources_bench [DATABASE] [runs]: reading the messages behind one claim, as
// the review window does when a sentence is selected: one chat, a stretch of
// three months, read from the database in place. The chat is the busiest
// one and the stretch lies in the middle of its history. Prints each run and
// the median, with and without the address book's names.
//
// DATABASE defaults to the extraction benchmark's 1,000,000-message sample
// (bench/extract_bench.sh makes it).

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "messages/Contacts.h"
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
    const double from = middle - 45 * 86400, to = middle + 45 * 86400;
    std::printf("chat %s, 3 months around its middle\n", chat.chatKey.c_str());
    std::vector<double> reads, withNames;
    std::size_t count = 0;
    for (int run = 0; run < runs; ++run) {
        auto start = Clock::now();
        auto messages = kf::MessageSource::readExcerpt(path, chat.chatKey, from, to);
        const double read = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        if (!messages) {
            std::fprintf(stderr, "sources_bench: %s\n", messages.error().description.c_str());
            return 1;
        }
        count = messages->size();
        // The names as the review window resolves them: the address books, copied.
        auto names = kf::Contacts::nameMap("/nonexistent-address-book", "/tmp");
        const double total = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        reads.push_back(read);
        withNames.push_back(total);
        std::printf("run %d: %zu messages, read %.2f ms, with names %.2f ms\n", run + 1, count, read, total);
    }
    std::printf("median: read %.2f ms, with names %.2f ms (%zu messages)\n", median(reads), median(withNames), count);
    return 0;
}
