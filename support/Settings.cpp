/*
 * Builds Settings from an environment lookup function: tests can pass any map, and the real
 * process passes getenv. Paths come from HOME, TMPDIR and XDG_DATA_HOME, falling back to the
 * account's home, /tmp and ~/.local/share. The model, harness and service knobs replace the member
 * defaults only when their variable is defined.
 */
#include "support/Settings.h"

#include <cstdlib>

#include "support/Files.h"
#include "support/Paths.h"
#include "support/Strings.h"

namespace kf {

namespace {

// An empty value counts as unset here. The KF_ variables below do not use this, so a defined but
// empty KF_ value is taken as given.
std::optional<std::string> nonEmpty(const Settings::Environment& env, const char* name) {
    auto v = env(name);
    if (!v || v->empty()) return std::nullopt;
    return v;
}

}  // namespace

Settings Settings::resolve(const Environment& env) {
    Settings s;
    s.home = nonEmpty(env, "HOME").value_or(Paths::accountHome());
    s.tempDir = nonEmpty(env, "TMPDIR").value_or("/tmp");
    // A relative XDG_DATA_HOME is invalid and ignored, as the base-directory rules say.
    auto dataHome = nonEmpty(env, "XDG_DATA_HOME");
    if (!dataHome || dataHome->front() != '/') dataHome = Files::join(s.home, ".local/share");
    s.supportDir = Files::join(*dataHome, "Keelfold");
    s.databasePath = Files::join(s.home, "Library/Messages/chat.db");
    s.addressBookDir = Files::join(s.home, "Library/Application Support/AddressBook");

    // Defaults are the members' own (Settings.h).
    s.modelNamed = env("KF_MODEL").has_value();
    s.synthesisNamed = env("KF_SYNTH_MODEL").has_value();
    s.model = env("KF_MODEL").value_or(s.model);
    // Without KF_SYNTH_MODEL the synthesis model follows the chosen model: KF_MODEL=llama gives
    // llama for both, not the member default.
    s.synthesisModel = env("KF_SYNTH_MODEL").value_or(s.model);
    s.modelServer = env("KF_MODEL_SERVER").value_or("");
    s.harnessOverride = env("KF_HARNESS");
    s.harnessPublicKey = env("KF_HARNESS_PUBKEY").value_or(s.harnessPublicKey);
    if (auto limit = env("KF_HARNESS_TIMEOUT_SECONDS")) {
        int seconds = 0;
        // The value is trimmed first; "0", "-5" or "12s" keep the 7200-second default.
        if (Strings::parseInt32(Strings::trim(*limit), seconds) && seconds > 0)
            s.harnessTimeLimitSeconds = seconds;
    }
    s.serviceURL = env("KF_SERVICE_URL").value_or(s.serviceURL);
    while (!s.serviceURL.empty() && s.serviceURL.back() == '/') s.serviceURL.pop_back();
    return s;
}

// The lambda calls getenv on each lookup, so resolve sees the environment as it is at that moment.
Settings::Environment Settings::processEnvironment() {
    return [](const std::string& name) -> std::optional<std::string> {
        const char* v = std::getenv(name.c_str());
        if (!v) return std::nullopt;
        return std::string(v);
    };
}

}  // namespace kf
