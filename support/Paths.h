#pragma once
// Per-user and per-process locations.

#include <optional>
#include <string>

namespace kf::Paths {

std::string home();           // $HOME, else the passwd entry
std::string tempDir();        // $TMPDIR, else /tmp
// $XDG_DATA_HOME/Keelfold (default ~/.local/share/Keelfold). Created 0700 with
// its parents on every call; a failure to create it is ignored.
std::string supportDir();
std::optional<std::string> executablePath();   // /proc/self/exe
std::optional<std::string> executableDir();
// The installed resource folder (<prefix>/share/keelfold) when we run from an
// installed prefix, else nothing.
std::optional<std::string> resourceDir();
// "~" or "~/..." expanded against home().
std::string expandTilde(const std::string& path);
// The user's full name: the passwd GECOS field up to the first comma.
std::optional<std::string> userFullName();

}  // namespace kf::Paths
