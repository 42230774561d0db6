#include "entry/Headless.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
#include <optional>
#include <mutex>
#include <string_view>

#include "corpus/CorpusStats.h"
#include "entry/ProgressLine.h"
#include "harness/Distiller.h"
#include "messages/MessageSource.h"
#include "model/ModelServer.h"
#include "model/Trajectory.h"
#include "service/Endpoints.h"
#include "support/Files.h"
#include "support/Time.h"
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

// The terminal's width in columns; 80 when it does not say.
int terminalWidth() {
    struct winsize size {};
    if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
    return 80;
}

double steadySeconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace

std::optional<std::string> takeModelServer(std::vector<std::string>& args) {
    for (std::size_t i = 0; i + 1 < args.size(); ++i) {
        if (args[i] != "--model-server") continue;
        std::string value = args[i + 1];
        args.erase(args.begin() + static_cast<long>(i), args.begin() + static_cast<long>(i) + 2);
        return value;
    }
    return std::nullopt;
}

Options parseArguments(std::vector<std::string> args, const std::string& defaultDatabase) {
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
    o.modelServer = takeModelServer(args).value_or("");
    o.databasePath = args.empty() ? defaultDatabase : args.front();
    return o;
}

int run(const std::vector<std::string>& argsWithoutExecutable, const Settings& named) {
    Options o = parseArguments(argsWithoutExecutable, named.databasePath);
    // The flag over KF_MODEL_SERVER; without either, our own server.
    Settings settings = named;
    if (!o.modelServer.empty()) settings.modelServer = o.modelServer;
    ModelServer server;
    if (!settings.modelServer.empty()) {
        auto parsed = ModelServer::parse(settings.modelServer);
        if (!parsed) return fail(parsed.error().description);
        server = parsed.value();
    }
    // Copies that a killed or crashed earlier run left behind go first.
    Files::removeStalePrivateDirs(settings.tempDir);

    printLine(stdout, "extracting from " + o.databasePath + " \u2026");
    // A Messages database file, or an iPhone backup folder with its own address book.
    Result<MessageSource::Loaded> loaded =
        MessageSource::load(o.databasePath, settings.addressBookDir, settings.tempDir);
    if (!loaded) return fail(loaded.error().description);
    const ExtractionResult& result = loaded->extraction;
    const NameMap& names = loaded->names;
    CorpusStats stats = CorpusStats::compute(result, names);
    printLine(stdout, "  " + std::to_string(result.chats.size()) + " chats, " +
                          std::to_string(stats.totalMessages) + " messages, " +
                          std::to_string(result.recoveredFromBlob) +
                          " texts recovered from attributedBody");
    for (const std::string& headline : stats.headlines()) printLine(stdout, "  \u00B7 " + headline);
    if (o.noDistill) return 0;

    Trajectory log(settings.supportDir);
    std::unique_ptr<ModelClient> model = makeModelClient(server, log, settings.supportDir);
    ModelClient& client = *model;
    // A server the user runs has its own models: unless KF_MODEL names one,
    // the first it offers.
    if (server.kind == ModelServer::Kind::openai && !settings.modelNamed) {
        if (auto offered = client.installedModels({}); offered && !offered->empty()) {
            settings.model = offered->front().name;
            if (!settings.synthesisNamed) settings.synthesisModel = settings.model;
        }
    }
    printLine(stdout, "distilling with " + settings.model + " (local) \u2026");
    DistillRequest request{result, names, stats, settings, Endpoints(settings.serviceURL).harness(),
                           Time::now(), {}};
    // On a terminal, one progress line redrawn in place; elsewhere a line per report.
    const bool terminal = ::isatty(STDOUT_FILENO) == 1;
    ProgressLine progress(stdout, terminal, steadySeconds, terminal ? terminalWidth() : 80);
    // The distillation blocks a background thread; this one only waits.
    auto task = std::async(std::launch::async, [&] {
        return Distiller::run({client, log}, request, [&](const DistillEvent& e) { progress.report(e); });
    });
    Result<Distillation> distilled = task.get();
    progress.finish();
    // A shared server gets back the memory our model took there.
    (void)client.unloadOwn({});
    if (!distilled) return fail(distilled.error().description);
    const std::string& profile = distilled->profile;
    if (distilled->composedFromNotes)
        printLine(stdout, "  written from the extracted notes; the model's summary failed");

    // A new file is private; an existing one keeps the mode its owner gave it.
    if (Status written = Files::writeAtomic(o.outputPath, profile, 0600, FileSystem::Mode::keepOwn); !written)
        return fail(written.error().description);
    printLine(stdout, "profile written to " + o.outputPath + " (" +
                          std::to_string(Unicode::graphemeCount(profile)) + " chars)");
    return 0;
}

}  // namespace kf::Headless
