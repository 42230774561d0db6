// cancel_bench [runs]: how long a distillation takes to return after a stop
// request while four generations are in flight against a fake server that
// answers each of them only after 60 s. Target: under one second.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "FakeOllama.h"
#include "harness/Distiller.h"
#include "model/OllamaClient.h"
#include "model/Trajectory.h"
#include "support/Files.h"
#include "support/Http.h"

using namespace kf;
using Clock = std::chrono::steady_clock;

namespace {

// Asks for five generations four at a time, then loops: only a stop ends it.
const char* kHarness =
    "function distill() {\n"
    "  llm.generateParallel(['one', 'two', 'three', 'four', 'five'], null, 4);\n"
    "  for (;;) {}\n"
    "}\n";

}  // namespace

int main(int argc, char** argv) {
    // Initialises the HTTP layer once, before any client is made.
    Http::globalInit();
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;

    auto data = Files::PrivateTempDir::create("/tmp", "kf");
    if (!data) return 1;
    const std::string support = data->path() + "/Keelfold";
    Files::ensurePrivateDir(support);
    (void)Files::writeAtomic(support + "/server.json", R"({"parallel":4})");
    (void)Files::writeAtomic(data->path() + "/harness.js", kHarness);
    (void)Files::writeAtomic(data->path() + "/rules.json",
                             nlohmann::json::array({{{"match", "hi"}, {"response", "ok"}, {"delayMs", 0}}}).dump());

    test::FakeOllamaServer server({{"FAKE_OLLAMA_SCRIPT", data->path() + "/rules.json"},
                                   {"FAKE_OLLAMA_DELAY_MS", "60000"}});
    // Nothing can be measured without the fake server, so the run ends.
    if (!server.ok()) {
        std::fprintf(stderr, "the fake server did not start (is 127.0.0.1:11435 taken?)\n");
        return 1;
    }

    Settings settings;
    settings.supportDir = support;
    settings.harnessOverride = data->path() + "/harness.js";
    Trajectory log(support);
    OllamaClient::Config config;
    config.supportDir = support;
    OllamaClient client(config, log);
    ExtractionResult extraction;
    NameMap names;
    CorpusStats stats;

    std::vector<double> ms;
    for (int run = 0; run < runs; ++run) {
        // The server's record grows across runs, so each run counts from its own starting size.
        const std::size_t before = server.record().generates().size();
        std::stop_source stop;
        DistillRequest request{extraction, names, stats, settings, "http://127.0.0.1:1/harness.js", 0,
                               stop.get_token()};
        // Starts as an error; the build thread overwrites it with Distiller::run's result.
        Result<Distillation> outcome = Error{};
        // The distillation runs on its own thread, so this thread can issue the stop request.
        // Progress events are ignored.
        std::thread build([&] { outcome = Distiller::run({client, log}, request, [](const DistillEvent&) {}); });
        // The warm-up, then the four long generations.
        while (server.record().generates().size() < before + 5)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        // The clock starts just before the stop request, so only the time to return is measured.
        auto start = Clock::now();
        stop.request_stop();
        build.join();
        double elapsed = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        // Only a cancelled error counts. A finished profile or any other error fails the benchmark
        // with exit code 1.
        if (outcome || outcome.error().kind != Error::Kind::cancelled) {
            std::fprintf(stderr, "run %d did not end as stopped: %s\n", run + 1,
                         outcome ? "a profile" : outcome.error().description.c_str());
            return 1;
        }
        ms.push_back(elapsed);
        std::printf("run %d: %.1f ms from the stop request to the return\n", run + 1, elapsed);
    }
    std::sort(ms.begin(), ms.end());
    // The median is the upper middle of the sorted times. The max shows the worst run against the
    // one-second target.
    std::printf("median %.1f ms, max %.1f ms (target < 1000 ms)\n", ms[ms.size() / 2], ms.back());
    return 0;
}
