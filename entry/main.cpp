// Process entry: picks the mode from the command line.

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "entry/Headless.h"
#include "entry/Signals.h"
#include "entry/Snapshot.h"
#include "entry/TrayMain.h"
#include "model/ModelServer.h"
#include "support/Http.h"

#ifndef KF_VERSION
// Used when the build defines no KF_VERSION; both --version and the tray application's version
// come from this one value.
#define KF_VERSION "0.0.0"
#endif

namespace {

// Printed by --help to standard output, which only happens when neither --headless nor --snapshot
// is among the arguments.
constexpr const char* kUsage =
    "Usage:\n"
    "  keelfold                          start the tray application\n"
    "  keelfold [--model-server SERVER]  start the tray application with the model on SERVER\n"
    "  keelfold --headless [--out FILE] [--no-distill] [--model-server SERVER] [DATABASE]\n"
    "                                    build a profile from the command line and write it to\n"
    "                                    FILE (default profile.md); DATABASE is a Messages\n"
    "                                    database or an iPhone backup folder, by default\n"
    "                                    ~/Library/Messages/chat.db; --no-distill stops after\n"
    "                                    the corpus statistics\n"
    "  --model-server SERVER             where the model runs, instead of Keelfold's own\n"
    "                                    Ollama server on 127.0.0.1:11435:\n"
    "                                      ollama:URL  an Ollama server, such as the system's\n"
    "                                                  service: ollama:http://127.0.0.1:11434\n"
    "                                      openai:URL  a server with the OpenAI-compatible API\n"
    "                                                  (llama.cpp's llama-server, LocalAI,\n"
    "                                                  LM Studio, vLLM, Jan), such as\n"
    "                                                  openai:http://127.0.0.1:8080\n"
    "                                      service     the system's Ollama service on\n"
    "                                                  127.0.0.1:11434, used only while a\n"
    "                                                  system account runs it\n"
    "                                      private     Keelfold's own server (the default)\n"
    "                                    Such a server must already have the model; without\n"
    "                                    KF_MODEL, an openai: server's first model is used\n"
    "  keelfold --snapshot [FOLDER] [--theme light|dark|high-contrast] [--font-size PT]\n"
    "                                    render every interface state to PNG files in FOLDER\n"
    "                                    (default ui-snapshots), in the theme's colours, with\n"
    "                                    the desktop's text size PT; QT_SCALE_FACTOR and\n"
    "                                    QT_FONT_DPI apply as on a desktop\n"
    "  keelfold --help                   show this text\n"
    "  keelfold --version                show the version\n"
    "\n"
    "Environment:\n"
    "  KF_MODEL                    model to use (default gemma3:4b)\n"
    "  KF_SYNTH_MODEL              model for composing the profile (default: KF_MODEL's)\n"
    "  KF_MODEL_SERVER             where the model runs, as --model-server (which wins)\n"
    "  KF_HARNESS                  path of a harness script to run instead of the published one\n"
    "  KF_HARNESS_PUBKEY           base64 Ed25519 key that signs downloaded harness scripts\n"
    "  KF_HARNESS_TIMEOUT_SECONDS  limit for one harness run (default 7200)\n"
    "  KF_SERVICE_URL              web service address (default https://keelfold.app)\n"
    "  KF_THEME                    light, dark or high-contrast: the interface's colours\n"
    "                              (default: follow the desktop)\n"
    "  XDG_DATA_HOME               where the Keelfold folder with logs and caches lives\n"
    "                              (default ~/.local/share)\n"
    "  XDG_CONFIG_HOME             where the preferences and the login item live\n"
    "                              (default ~/.config)\n"
    "  TMPDIR                      where the private database copies are made (default /tmp)\n"
    "\n"
    "Files:\n"
    "  $XDG_DATA_HOME/Keelfold/    the profile (profile.md, pending.md), the model-call and\n"
    "                              harness logs, the harness cache and the model server record\n"
    "  $XDG_CONFIG_HOME/Keelfold/Keelfold.conf\n"
    "                              the tray application's preferences\n"
    "  $XDG_CONFIG_HOME/autostart/keelfold.desktop\n"
    "                              the login item an installed copy adds once; delete it, or\n"
    "                              set Hidden=true in it, to stop starting at login\n"
    "  ~/Library/Application Support/AddressBook/\n"
    "                              the address-book databases, read from private copies\n"
    "  /usr/share/keelfold/harness.js\n"
    "                              the shipped harness (beside the executable in a build tree)\n"
    "\n"
    "Exit status:\n"
    "  0      success\n"
    "  1      an error, reported on one \"error: \" line on standard error\n"
    "  128+N  ended by signal N (Ctrl-C, SIGTERM, SIGHUP) after removing the private copies\n";

// Matches whole arguments only and anywhere in the list, so "--help=x" does not count, while a
// flag that sits where an option's value belongs does. For example, {"--out", "--headless"} counts
// as headless.
bool has(const std::vector<std::string>& args, const char* flag) {
    return std::find(args.begin(), args.end(), flag) != args.end();
}

}  // namespace

int main(int argc, char** argv) {
    // Drops argv[0] when there is one; with argc 0 both ends are argv, so args is empty and the
    // tray application starts.
    std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    // Both mode flags are looked up before anything else, because they decide whether our own
    // --help and --version are honoured at all.
    const bool headless = has(args, "--headless");
    const bool snapshot = has(args, "--snapshot");
    // Our own flags, only where they cannot take a mode's argument away
    // ("--headless --out --help D" writes a file named --help).
    if (!headless && !snapshot) {
        // --help is checked before --version, so a command line with both prints only the usage
        // and exits 0.
        if (has(args, "--help")) {
            std::fputs(kUsage, stdout);
            return 0;
        }
        if (has(args, "--version")) {
            std::printf("keelfold %s\n", KF_VERSION);
            return 0;
        }
    }
    // Before any thread starts: the settings (the one read of the
    // environment) and the signal mask that every thread inherits.
    kf::Settings settings = kf::Settings::resolve(kf::Settings::processEnvironment());
    if (!headless && !snapshot) {
        // A --model-server given on the command line replaces whatever KF_MODEL_SERVER put into
        // the settings.
        if (auto named = kf::Headless::takeModelServer(args)) settings.modelServer = *named;
        // An empty value means the default private server, so there is nothing to check.
        if (!settings.modelServer.empty()) {
            // A bad server description is caught here, before Qt or any thread starts, and ends
            // with exit status 1 and a single "error: " line. The parsed value itself is not kept;
            // only its error is used.
            if (auto parsed = kf::ModelServer::parse(settings.modelServer); !parsed) {
                std::fprintf(stderr, "error: %s\n", parsed.error().description.c_str());
                return 1;
            }
        }
    }
    // This object lives until main returns, so it covers the whole run of whichever mode follows.
    // That matches the usage text's 128+N exit after the private copies in tempDir are removed.
    kf::CleanupOnSignals cleanup(settings.tempDir);
    // Called once here, after the signal setup and before any mode can start threads.
    kf::Http::globalInit();
    // Headless is tested first, so a command line holding both --headless and --snapshot runs
    // headless.
    if (headless) return kf::Headless::run(args, settings);
    if (snapshot) return kf::Snapshot::run(args, settings);
    // The tray application gets the original argc and argv, which QApplication needs, instead of
    // the args vector. It also gets the same version string that --version prints.
    return kf::Tray::run(argc, argv, settings, KF_VERSION);
}
