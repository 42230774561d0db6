// Throughput of llm.generateParallel: 12 prompts at concurrency 4 against a
// fake server that takes 500 ms per generation. Three waves of 4 make the
// ideal 1.5 s; the figure is the measured time over that (target < 1.15).
// Needs 127.0.0.1:11435 free.
//
//   harness_bench [runs]      (default 5; the median is reported)

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "FakeOllama.h"
#include "corpus/CorpusIndex.h"
#include "harness/HarnessRuntime.h"
#include "model/OllamaClient.h"
#include "model/Trajectory.h"
#include "support/Files.h"
#include "support/Http.h"

using namespace kf;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kPrompts = 12;
constexpr int kDelayMs = 500;
constexpr double kIdealSeconds = 1.5;   // 12 prompts / 4 slots * 0.5 s

// Builds 12 prompts, runs them through llm.generateParallel with 4 slots, and throws if the reply
// count differs or any reply starts with "__ERROR__". A throw makes execute fail, and main then
// exits with 1.
const char* kScript =
    "function distill() {\n"
    "  const prompts = [];\n"
    "  for (let i = 0; i < 12; i++) prompts.push('prompt ' + i);\n"
    "  const replies = llm.generateParallel(prompts, null, 4);\n"
    "  if (replies.length !== 12 || replies.some(r => r.startsWith('__ERROR__')))\n"
    "    throw 'bad replies: ' + JSON.stringify(replies);\n"
    "  return 'x'.repeat(41);\n"
    "}\n";

}  // namespace

int main(int argc, char** argv) {
    Http::globalInit();
    // atoi gives 0 for a non-numeric argument, so there is always at least one run.
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;

    auto data = Files::PrivateTempDir::create("/tmp", "kf");
    if (!data) return 1;
    Trajectory log(data->path());
    OllamaClient::Config config;
    config.supportDir = data->path();
    OllamaClient client(config, log);
    // The host hands the harness the client, the same model name twice, the temp dir and a
    // two-hour duration.
    HarnessRuntime::Host host{client, "gemma3:4b", "gemma3:4b", data->path(), std::chrono::hours(2), {}};

    // The fake waits 500 ms per generation, so 12 prompts over 4 slots take three waves, about 1.5
    // s.
    test::FakeOllamaServer server(
        {{"FAKE_OLLAMA_RECORD", ""}, {"FAKE_OLLAMA_DELAY_MS", std::to_string(kDelayMs)}});
    if (!server.ok()) {
        std::fprintf(stderr, "the fake server did not start (is 127.0.0.1:11435 taken?)\n");
        return 1;
    }

    // An empty corpus, since the script reads no chats.
    std::vector<Chat> chats;
    CorpusIndex corpus{chats, {}, {}};
    std::vector<double> seconds;
    std::printf("%d generations of %d ms, concurrency 4, ideal %.2f s\n", kPrompts, kDelayMs,
                kIdealSeconds);
    for (int run = 0; run < runs; ++run) {
        // The wall time covers the whole execute call, including script setup, so it can only
        // exceed the ideal.
        auto start = Clock::now();
        auto result = HarnessRuntime::execute(kScript, "bench", corpus, {}, host);
        double s = std::chrono::duration<double>(Clock::now() - start).count();
        if (!result) {
            std::fprintf(stderr, "run failed: %s\n", result.error().description.c_str());
            return 1;
        }
        seconds.push_back(s);
        // For example, 1.62 s gives 1.62 / 1.5 = 1.080 of ideal.
        std::printf("run %d: %.3f s (%.3f of ideal)\n", run + 1, s, s / kIdealSeconds);
    }
    log.flush();
    std::sort(seconds.begin(), seconds.end());
    // Sorted, so for 5 runs this is seconds[2]; for an even count such as 4 it takes the upper
    // middle, seconds[2].
    const double median = seconds[seconds.size() / 2];
    std::printf("median: %.3f s, ratio %.3f (target < 1.15)\n", median, median / kIdealSeconds);
    return 0;
}
