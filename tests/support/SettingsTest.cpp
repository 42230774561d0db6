/*
 * Builds settings from a given lookup function, so the tests never depend on the real environment.
 * The defaults are worked out from HOME, each variable overrides its own setting, and bad or empty
 * values fall back in the ways shown.
 */
#include <gtest/gtest.h>

#include <map>

#include "support/Settings.h"

using namespace kf;

namespace {

Settings resolved(const std::map<std::string, std::string>& env) {
    // Returning nullopt for an absent name keeps "not set" apart from "set to empty", and the edge
    // case tests depend on that.
    return Settings::resolve([&](const std::string& name) -> std::optional<std::string> {
        auto it = env.find(name);
        if (it == env.end()) return std::nullopt;
        return it->second;
    });
}

// With only HOME set, every folder comes from it, the harness override is unset and the time limit
// is 7200 seconds.
TEST(Settings, DefaultsFollowTheHomeFolder) {
    Settings s = resolved({{"HOME", "/home/u"}});
    EXPECT_EQ(s.home, "/home/u");
    EXPECT_EQ(s.tempDir, "/tmp");
    EXPECT_EQ(s.supportDir, "/home/u/.local/share/Keelfold");
    EXPECT_EQ(s.databasePath, "/home/u/Library/Messages/chat.db");
    EXPECT_EQ(s.addressBookDir, "/home/u/Library/Application Support/AddressBook");
    EXPECT_EQ(s.model, "gemma3:4b");
    EXPECT_EQ(s.synthesisModel, "gemma3:4b");
    EXPECT_FALSE(s.harnessOverride);
    EXPECT_EQ(s.harnessPublicKey, "");
    EXPECT_EQ(s.harnessTimeLimitSeconds, 7200);
    EXPECT_EQ(s.serviceURL, "https://keelfold.app");
}

TEST(Settings, TheEnvironmentOverridesEachKnob) {
    Settings s = resolved({{"HOME", "/home/u"},
                           {"TMPDIR", "/var/tmp/u"},
                           {"XDG_DATA_HOME", "/data"},
                           {"KF_MODEL", "llama3"},
                           {"KF_HARNESS", "/src/h.js"},
                           {"KF_HARNESS_PUBKEY", "a2V5"},
                           {"KF_HARNESS_TIMEOUT_SECONDS", " 90 "},
                           {"KF_SERVICE_URL", "http://127.0.0.1:8080//"}});
    EXPECT_EQ(s.tempDir, "/var/tmp/u");
    EXPECT_EQ(s.supportDir, "/data/Keelfold");
    EXPECT_EQ(s.model, "llama3");
    EXPECT_EQ(s.synthesisModel, "llama3");   // follows the model unless set
    EXPECT_EQ(s.harnessOverride, "/src/h.js");
    EXPECT_EQ(s.harnessPublicKey, "a2V5");
    EXPECT_EQ(s.harnessTimeLimitSeconds, 90);
    // All the trailing slashes are stripped, not only one.
    EXPECT_EQ(s.serviceURL, "http://127.0.0.1:8080");
}

TEST(Settings, EdgeValues) {
    // Defined but empty still counts for the models; empty folders do not.
    Settings s = resolved({{"HOME", "/h"}, {"KF_MODEL", ""}, {"KF_SYNTH_MODEL", "big:27b"},
                           {"TMPDIR", ""}, {"XDG_DATA_HOME", "relative/path"}});
    // An empty model name is kept as it is, and the synthesis model set on its own does not follow
    // it.
    EXPECT_EQ(s.model, "");
    EXPECT_EQ(s.synthesisModel, "big:27b");
    // An empty TMPDIR falls back to /tmp, and a relative XDG_DATA_HOME is ignored in favour of the
    // HOME-based folder.
    EXPECT_EQ(s.tempDir, "/tmp");
    EXPECT_EQ(s.supportDir, "/h/.local/share/Keelfold");

    // Empty, non-numeric, zero, negative and fractional values all give 7200, so only a positive
    // whole number is taken.
    for (const char* bad : {"", "abc", "0", "-5", "1.5"})
        EXPECT_EQ(resolved({{"KF_HARNESS_TIMEOUT_SECONDS", bad}}).harnessTimeLimitSeconds, 7200) << bad;
    // Unlike the folders, an empty service URL stays empty instead of taking the default.
    EXPECT_EQ(resolved({{"KF_SERVICE_URL", ""}}).serviceURL, "");
    // Without HOME the account's own home folder serves.
    EXPECT_FALSE(resolved({}).home.empty());
}

}  // namespace
