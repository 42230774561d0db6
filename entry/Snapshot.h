#pragma once
// `--snapshot [FOLDER]`: every state of the panel and the review window,
// drawn off-screen with sample data into PNG files. Needs no display and
// writes nothing but the pictures.

#include <string>
#include <vector>

#include "support/Settings.h"

namespace kf::Snapshot {

// The whole mode; `args` is the command line without the executable.
// Returns the exit status.
int run(const std::vector<std::string>& args, const Settings& settings);

}  // namespace kf::Snapshot
