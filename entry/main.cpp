// Process entry: picks the mode from the command line.

#include <cstdio>
#include <string>
#include <vector>

#include "entry/Headless.h"
#include "support/Http.h"

#ifndef KF_VERSION
#define KF_VERSION "0.0.0"
#endif

namespace {

constexpr const char* kUsage =
    "Usage:\n"
    "  keelfold                          start the tray application\n"
    "  keelfold --headless [--out FILE] [--no-distill] [DATABASE]\n"
    "                                    build a profile from the command line and write it to\n"
    "                                    FILE (default profile.md); DATABASE defaults to\n"
    "                                    ~/Library/Messages/chat.db; --no-distill stops after\n"
    "                                    the corpus statistics\n"
    "  keelfold --snapshot [FOLDER]      render every interface state to PNG files in FOLDER\n"
    "                                    (default ui-snapshots)\n"
    "  keelfold --help                   show this text\n"
    "  keelfold --version                show the version\n"
    "\n"
    "Environment:\n"
    "  KF_MODEL                    model to use (default gemma3:4b)\n"
    "  KF_SYNTH_MODEL              model for composing the profile (default: KF_MODEL's)\n"
    "  KF_HARNESS                  path of a harness script to run instead of the published one\n"
    "  KF_HARNESS_PUBKEY           base64 Ed25519 key that signs downloaded harness scripts\n"
    "  KF_HARNESS_TIMEOUT_SECONDS  limit for one harness run (default 7200)\n"
    "  KF_SERVICE_URL              web service address (default https://keelfold.app)\n"
    "  XDG_DATA_HOME               where the Keelfold folder with logs and caches lives\n"
    "                              (default ~/.local/share)\n";

int unavailable(const char* what) {
    std::fprintf(stderr, "error: %s is not available in this build yet\n", what);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    for (const std::string& a : args) {
        if (a == "--help") {
            std::fputs(kUsage, stdout);
            return 0;
        }
        if (a == "--version") {
            std::printf("keelfold %s\n", KF_VERSION);
            return 0;
        }
    }
    kf::Http::globalInit();
    for (const std::string& a : args)
        if (a == "--headless") return kf::Headless::run(args);
    for (const std::string& a : args)
        if (a == "--snapshot") return unavailable("the snapshot mode");
    return unavailable("the tray application");
}
