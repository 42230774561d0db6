// Overhead of one generation on our side: HTTP round trip on loopback, JSON
// both ways and the trajectory record, against a fake server that answers at
// once. Needs 127.0.0.1:11435 free.
//
//   generate_bench [calls]      (default 500 per prompt size)

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "FakeOllama.h"
#include "model/OllamaClient.h"
#include "model/Trajectory.h"
#include "support/Files.h"
#include "support/Http.h"

using namespace kf;
using Clock = std::chrono::steady_clock;

namespace {

struct Figures {
    double median, p90, max;
};

// Times `calls` generations of one prompt and returns the median, 90th percentile and maximum in
// milliseconds. With `withLog` it goes through generate, which adds the trajectory record;
// otherwise it uses generateInner. For calls=500, the figures are ms[250], ms[450] and ms[499].
// `calls` must be at least 1, because the figures index the sorted samples.
std::optional<Figures> measure(OllamaClient& client, const std::string& prompt, int calls, bool withLog) {
    std::vector<double> ms;
    ms.reserve(static_cast<std::size_t>(calls));
    for (int i = 0; i < calls; ++i) {
        auto start = Clock::now();
        auto result = withLog ? client.generate(prompt, "gemma3:4b", std::nullopt, {})
                              : client.generateInner(prompt, "gemma3:4b", std::nullopt, {});
        // The time is taken before the result is checked, so a failing call is timed too, but its
        // batch is never reported.
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        // A single failed generation prints its error and yields nullopt, and main then exits with
        // 1.
        if (!result) {
            std::fprintf(stderr, "generation failed: %s\n", result.error().description.c_str());
            return std::nullopt;
        }
    }
    std::sort(ms.begin(), ms.end());
    return Figures{ms[ms.size() / 2], ms[ms.size() * 9 / 10], ms.back()};
}

}  // namespace

int main(int argc, char** argv) {
    Http::globalInit();
    // atoi gives 0 for a non-numeric argument, so any argument below 10 still yields 10 calls per
    // batch.
    int calls = argc > 1 ? std::max(10, std::atoi(argv[1])) : 500;

    auto data = Files::PrivateTempDir::create("/tmp", "kf");
    if (!data) return 1;
    Trajectory log(data->path());
    OllamaClient::Config config;
    config.supportDir = data->path();
    OllamaClient client(config, log);

    // With a zero delay the fake answers at once, so the figures are our own overhead alone.
    test::FakeOllamaServer server({{"FAKE_OLLAMA_RECORD", ""}, {"FAKE_OLLAMA_DELAY_MS", "0"}});
    if (!server.ok()) {
        std::fprintf(stderr, "the fake server did not start (is 127.0.0.1:11435 taken?)\n");
        return 1;
    }

    std::printf("%-8s %-22s %10s %10s %10s\n", "prompt", "call", "median ms", "p90 ms", "max ms");
    for (std::size_t size : {std::size_t(1000), std::size_t(50000)}) {
        std::string prompt(size, 'x');
        // A newline at positions 0, 64, 128 and so on, so the 1000-byte prompt holds 16 of them.
        for (std::size_t i = 0; i < size; i += 64) prompt[i] = '\n';
        if (!measure(client, prompt, 20, true)) return 1;   // warms the connection path and the log's queue
        // generateInner comes first and generate second, so the gap between the two rows is the
        // cost of the trajectory record.
        for (bool withLog : {false, true}) {
            auto f = measure(client, prompt, calls, withLog);
            if (!f) return 1;
            std::printf("%-8s %-22s %10.3f %10.3f %10.3f\n", size == 1000 ? "1 KB" : "50 KB",
                        withLog ? "generate" : "generateInner", f->median, f->p90, f->max);
        }
        // Writes out the trajectory's queued records before the next prompt size is timed.
        log.flush();
    }
    return 0;
}
