#pragma once
// Every knob of a build, resolved once at start-up and handed down. The
// headless mode fills it from the environment; the application from the
// environment over its preferences. Below the entry and the application
// nothing reads the environment.

#include <functional>
#include <optional>
#include <string>

namespace kf {

struct Settings {
    std::string home;             // the user's home folder
    std::string tempDir;          // where the private database copies are made
    std::string supportDir;       // <data home>/Keelfold: logs, caches, server record, profiles
    std::string databasePath;     // the Messages database (a chat.db or a backup folder)
    std::string addressBookDir;   // the address-book folder (with its Sources/)
    std::string model = "gemma3:4b";
    std::string synthesisModel = "gemma3:4b";
    bool modelNamed = false;       // KF_MODEL chose the model: no stored choice overrides it
    bool synthesisNamed = false;   // KF_SYNTH_MODEL chose the synthesis model
    // Where the model runs, as --model-server or KF_MODEL_SERVER name it
    // ("ollama:URL", "openai:URL", "service", "private"); empty: not named.
    std::string modelServer;
    std::optional<std::string> harnessOverride;   // a harness file to run instead of the published one
    // The public half of the key that signs the published harness (base64
    // Ed25519). Empty on purpose: whoever runs a service sets its own key
    // (KF_HARNESS_PUBKEY), and without one no downloaded harness is ever run.
    std::string harnessPublicKey;
    int harnessTimeLimitSeconds = 7200;
    std::string serviceURL = "https://keelfold.app";   // without a trailing slash

    // One environment variable; nothing when it is not defined.
    using Environment = std::function<std::optional<std::string>(const std::string& name)>;

    // The settings that `env` gives, defaults for the rest. Pure.
    static Settings resolve(const Environment& env);
    // This process's environment, for resolve(). Read it on the main thread
    // before other threads start.
    static Environment processEnvironment();
};

}  // namespace kf
