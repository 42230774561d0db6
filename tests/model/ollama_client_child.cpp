// Runs one model-runtime operation in a process of its own, so tests can place
// it beside an "ollama" of their choosing (the first place the app looks).
// Prints "ok" or the error's description; exits 0 on success, 1 on failure.
//
//   ollama_client_child ensure | warmup | binary | record N

#include <cstdio>
#include <cstdlib>
#include <string>

#include "model/OllamaClient.h"
#include "model/Trajectory.h"
#include "support/Http.h"

using namespace kf;

namespace {

int report(const Status& s) {
    std::printf("%s\n", s ? "ok" : s.error().description.c_str());
    return s ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    Http::globalInit();
    std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "ensure") return report(OllamaClient::ensureServer());
    if (mode == "warmup") return report(OllamaClient::warmup());
    if (mode == "binary") {
        auto path = OllamaClient::binaryPath();
        std::printf("%s\n", path ? path->c_str() : "none");
        return 0;
    }
    if (mode == "record" && argc > 2) {
        // Queues and returns at once: the records must still be written at exit.
        int n = std::atoi(argv[2]);
        for (int i = 0; i < n; ++i)
            Trajectory::record("m", std::to_string(i), std::string("r"), std::nullopt, i);
        return 0;
    }
    std::fprintf(stderr, "usage: %s ensure|warmup|binary|record N\n", argv[0]);
    return 2;
}
