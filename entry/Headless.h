#pragma once
// The command-line build: extraction, statistics, distillation, profile file.

#include <string>
#include <vector>

#include "support/Settings.h"

namespace kf::Headless {

struct Options {
    std::string outputPath = "profile.md";
    bool noDistill = false;
    std::string databasePath;   // already expanded
};

// Reads the argument list (without the executable's path) exactly as the
// command line promises: first "--out" only, the first remaining argument is
// the database, whatever it looks like; `defaultDatabase` otherwise.
Options parseArguments(std::vector<std::string> args, const std::string& defaultDatabase);

// The whole run; returns the process exit status.
int run(const std::vector<std::string>& argsWithoutExecutable, const Settings& settings);

}  // namespace kf::Headless
