#pragma once
// `--snapshot [FOLDER]`: every state of the panel and the review window,
// drawn off-screen with sample data into PNG files. Needs no display and
// writes nothing but the pictures.

#include <optional>
#include <string>
#include <vector>

#include "support/Settings.h"

class QWidget;

namespace kf::Snapshot {

// The whole mode; `args` is the command line without the executable.
// Returns the exit status.
int run(const std::vector<std::string>& args, const Settings& settings);

// Draws `view` `width` points wide and `height` high (or as high as it
// needs, at least 80) at a pixel ratio of 2 into a PNG at `path`, and prints
// the result line. Never throws.
void render(QWidget& view, int width, std::optional<int> height, const std::string& path);

}  // namespace kf::Snapshot
