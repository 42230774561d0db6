// Runs one model-runtime operation in a process of its own, so tests can place
// it beside an "ollama" of their choosing (the first place the app looks).
// The settings come from the environment, as the headless mode reads them.
// Prints "ok" or the error's description; exits 0 on success, 1 on failure.
//
//   ollama_client_child ensure | warmup | binary | record N   [--short-pauses]

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "model/OllamaClient.h"
#include "model/Trajectory.h"
#include "support/Http.h"
#include "support/Settings.h"

using namespace kf;

namespace {

int report(const Status& s) {
    std::printf("%s\n", s ? "ok" : s.error().description.c_str());
    return s ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    Http::globalInit();
    const Settings settings = Settings::resolve(Settings::processEnvironment());
    Trajectory log(settings.supportDir);
    OllamaClient::Config config;
    config.supportDir = settings.supportDir;
    if (argc > 2 && std::strcmp(argv[argc - 1], "--short-pauses") == 0) {
        config.startPollPause = std::chrono::milliseconds(50);
        config.replacePause = std::chrono::milliseconds(50);
        config.recoveryPause = std::chrono::milliseconds(50);
    }
    OllamaClient client(config, log);

    std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "ensure") return report(client.ensureServer({}));
    if (mode == "warmup") return report(client.warmup(settings.model, {}));
    if (mode == "binary") {
        auto path = client.binaryPath();
        std::printf("%s\n", path ? path->c_str() : "none");
        return 0;
    }
    if (mode == "record" && argc > 2) {
        // Queues and returns at once: the log still writes them before it goes.
        int n = std::atoi(argv[2]);
        for (int i = 0; i < n; ++i) log.record("m", std::to_string(i), std::string("r"), std::nullopt, i);
        return 0;
    }
    std::fprintf(stderr, "usage: %s ensure|warmup|binary|record N [--short-pauses]\n", argv[0]);
    return 2;
}
