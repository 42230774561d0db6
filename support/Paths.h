#pragma once
// Per-user and per-process locations that do not depend on settings.

#include <optional>
#include <string>

namespace kf::Paths {

// The account's home folder from the password database, else "/".
std::string accountHome();
std::optional<std::string> executablePath();   // /proc/self/exe
std::optional<std::string> executableDir();
// The installed resource folder (<prefix>/share/keelfold) when we run from an
// installed prefix, else nothing.
std::optional<std::string> resourceDir();
// "~" or "~/..." expanded against `home`.
std::string expandTilde(const std::string& path, const std::string& home);
// The user's full name: the passwd GECOS field up to the first comma.
std::optional<std::string> userFullName();

}  // namespace kf::Paths
