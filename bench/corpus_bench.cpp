// Times the corpus analysis over one extracted Messages database:
//   corpus_bench <chat.db> [runs]
// Extraction runs once; CorpusStats::compute, CorpusIndex::chatsJSON, the
// default transcript of the largest chat and the scan of the user's messages
// that stand out (disclosuresJSON, as the harness asks for it) run `runs`
// times each (default 5) and their median wall times are printed.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "corpus/CorpusIndex.h"
#include "corpus/CorpusStats.h"
#include "messages/ChatDB.h"
#include "messages/Contacts.h"
#include "support/Settings.h"
#include "support/Time.h"

namespace {

double seconds(const std::function<void()>& fn) {
    auto start = std::chrono::steady_clock::now();
    fn();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Every caller passes at least one value, since runs is clamped to one or more.
double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// Prints the median, min and max in milliseconds, with an optional note such as the output size.
void report(const char* what, const std::vector<double>& runs, const std::string& extra = {}) {
    std::printf("%-22s median %8.1f ms  (min %.1f, max %.1f, %zu runs)%s\n", what,
                median(runs) * 1000, *std::min_element(runs.begin(), runs.end()) * 1000,
                *std::max_element(runs.begin(), runs.end()) * 1000, runs.size(), extra.c_str());
}

}  // namespace

int main(int argc, char** argv) {
    // Without a database path it prints usage and exits with code 2.
    if (argc < 2) {
        std::fprintf(stderr, "usage: corpus_bench <chat.db> [runs]\n");
        return 2;
    }
    int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;

    // Starts as an empty result so the lambda can assign the extraction into it.
    kf::Result<kf::ExtractionResult> extracted = kf::ExtractionResult{};
    // Settings from the process environment supply the temp folder and the address book folder.
    const kf::Settings settings = kf::Settings::resolve(kf::Settings::processEnvironment());
    double extractTime = seconds([&] { extracted = kf::ChatDB::extract(argv[1], settings.tempDir); });
    if (!extracted) {
        std::fprintf(stderr, "error: %s\n", extracted.error().description.c_str());
        return 1;
    }
    const kf::ExtractionResult& result = *extracted;
    std::size_t messages = 0, largest = 0;
    for (std::size_t i = 0; i < result.chats.size(); ++i) {
        messages += result.chats[i].messages.size();
        // The comparison is strict, so on a tie the earliest chat with the most messages is
        // chosen.
        if (result.chats[i].messages.size() > result.chats[largest].messages.size()) largest = i;
    }
    std::printf("extracted %zu chats, %zu messages in %.1f ms\n", result.chats.size(), messages,
                extractTime * 1000);
    // With no chats there is no largest chat to transcribe, so it stops after the extraction line.
    if (result.chats.empty()) return 0;

    // The name map is loaded once, outside every timed section.
    kf::NameMap names = kf::Contacts::nameMap(settings.addressBookDir, settings.tempDir);

    std::vector<double> statsRuns, chatsRuns, transcriptRuns, disclosureRuns;
    std::string disclosures;
    kf::CorpusStats stats;
    std::string chatsJSON, transcript;
    // Each run replaces stats; the last result feeds the index below.
    for (int r = 0; r < runs; ++r)
        statsRuns.push_back(seconds([&] { stats = kf::CorpusStats::compute(result, names); }));

    kf::CorpusIndex index{result.chats, names, stats.headlines(), kf::Time::now()};
    for (int r = 0; r < runs; ++r)
        chatsRuns.push_back(seconds([&] { chatsJSON = index.chatsJSON(); }));
    for (int r = 0; r < runs; ++r)
        disclosureRuns.push_back(seconds([&] { disclosures = index.disclosuresJSON(R"({"limit": 2000, "minScore": 2})"); }));
    for (int r = 0; r < runs; ++r)
        transcriptRuns.push_back(seconds([&] {
            // Asks for the largest chat's transcript by its index, with default options.
            transcript = index.transcript(static_cast<long long>(largest), "{}");
        }));

    report("CorpusStats::compute", statsRuns);
    report("chatsJSON", chatsRuns, " " + std::to_string(chatsJSON.size()) + " bytes");
    report("disclosuresJSON", disclosureRuns, " " + std::to_string(disclosures.size()) + " bytes");
    report("transcript (largest)", transcriptRuns,
           " " + std::to_string(result.chats[largest].messages.size()) + " messages in chat, " +
               std::to_string(transcript.size()) + " bytes");
    // The headlines are printed after the timings, as a check of what was computed.
    for (const std::string& line : stats.headlines()) std::printf("  %s\n", line.c_str());
    return 0;
}
