#pragma once
// The tray application's main loop.

#include <string>

#include "support/Settings.h"

namespace kf::Tray {

// Runs until the user quits; returns the exit status. A second start of the
// application brings the first one's panel forward and returns 0.
int run(int argc, char** argv, const Settings& settings, const std::string& version);

}  // namespace kf::Tray
