#include "entry/Headless.h"

#include <cstdio>
#include <future>
#include <mutex>
#include <string_view>

#include "corpus/CorpusStats.h"
#include "harness/Distiller.h"
#include "messages/ChatDB.h"
#include "messages/Contacts.h"
#include "model/OllamaClient.h"
#include "support/Files.h"
#include "support/Paths.h"
#include "support/Unicode.h"

namespace kf::Headless {

namespace {

std::mutex outputLock;

// Progress arrives from several threads; each line goes out whole.
void printLine(std::FILE* stream, std::string_view text) {
    std::lock_guard<std::mutex> lock(outputLock);
    std::string line(text);
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), stream);
    std::fflush(stream);
}

int fail(const std::string& description) {
    printLine(stderr, "error: " + description);
    return 1;
}

void printProgress(const DistillProgress& p) {
    if (p.status) {
        printLine(stdout, "  " + *p.status);
    } else if (p.totalChunks >= 1) {
        printLine(stdout, "  chunk " + std::to_string(p.completedChunks) + "/" +
                              std::to_string(p.totalChunks) + " done");
    } else if (p.downloadCompleted && p.downloadTotal) {
        std::int64_t total = *p.downloadTotal < 1 ? 1 : *p.downloadTotal;
        printLine(stdout, "  model download " + std::to_string(*p.downloadCompleted * 100 / total) + "%");
    }
}

}  // namespace

Options parseArguments(std::vector<std::string> args) {
    Options o;
    std::erase(args, std::string("--headless"));
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i] != "--out") continue;
        if (i + 1 < args.size()) {
            o.outputPath = args[i + 1];
            args.erase(args.begin() + static_cast<long>(i), args.begin() + static_cast<long>(i) + 2);
        }
        break;
    }
    if (std::erase(args, std::string("--no-distill")) > 0) o.noDistill = true;
    o.databasePath = args.empty() ? Paths::expandTilde("~/Library/Messages/chat.db") : args.front();
    return o;
}

int run(const std::vector<std::string>& argsWithoutExecutable) {
    Options o = parseArguments(argsWithoutExecutable);

    printLine(stdout, "extracting from " + o.databasePath + " \u2026");
    Result<ExtractionResult> extracted = ChatDB::extract(o.databasePath);
    if (!extracted) return fail(extracted.error().description);
    const ExtractionResult& result = extracted.value();

    NameMap names = Contacts::nameMap();
    CorpusStats stats = CorpusStats::compute(result, names);
    printLine(stdout, "  " + std::to_string(result.chats.size()) + " chats, " +
                          std::to_string(stats.totalMessages) + " messages, " +
                          std::to_string(result.recoveredFromBlob) +
                          " texts recovered from attributedBody");
    for (const std::string& headline : stats.headlines()) printLine(stdout, "  \u00B7 " + headline);
    if (o.noDistill) return 0;

    printLine(stdout, "distilling with " + OllamaClient::model() + " (local) \u2026");
    // The distillation runs on a background task; this thread only waits.
    auto task = std::async(std::launch::async, [&] {
        return Distiller::run(result, stats, printProgress);
    });
    Result<std::string> profile = task.get();
    if (!profile) return fail(profile.error().description);

    if (Status written = Files::writeAtomic(o.outputPath, profile.value(), 0644); !written)
        return fail(written.error().description);
    printLine(stdout, "profile written to " + o.outputPath + " (" +
                          std::to_string(Unicode::graphemeCount(profile.value())) + " chars)");
    return 0;
}

}  // namespace kf::Headless
