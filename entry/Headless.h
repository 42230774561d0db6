#pragma once
// The command-line build: extraction, statistics, distillation, profile file.

#include <optional>
#include <string>
#include <vector>

#include "support/Settings.h"

namespace kf::Headless {

struct Options {
    std::string outputPath = "profile.md";
    bool noDistill = false;
    std::string databasePath;   // already expanded
    std::string modelServer;    // --model-server's value; empty: not given
};

// Reads the argument list (without the executable's path) exactly as the
// command line promises: first "--out" only, the first remaining argument is
// the database, whatever it looks like; `defaultDatabase` otherwise.
// "--model-server VALUE" (the first, after "--out" took its value) is
// taken out before the database is picked.
Options parseArguments(std::vector<std::string> args, const std::string& defaultDatabase);
// Takes the first "--model-server VALUE" out of `args`; nothing when there is none.
std::optional<std::string> takeModelServer(std::vector<std::string>& args);

// The whole run; returns the process exit status.
int run(const std::vector<std::string>& argsWithoutExecutable, const Settings& settings);

}  // namespace kf::Headless
