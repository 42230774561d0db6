#pragma once
// Start at login: an XDG autostart entry, written once, and only for an
// installed copy (a build tree must not start itself at every login). Once
// written, the entry belongs to the user: removing it, or Hidden=true in
// it, is respected and never undone.

#include <optional>
#include <string>

#include "app/Platform.h"

namespace kf::ui::LoginItem {

enum class Outcome { notInstalled, alreadyDone, userEntryKept, written, failed };

// The preferences key that records that the entry was written.
inline constexpr const char* kWrittenKey = "loginItemWritten";

// The Exec value for `executable`, quoted as the desktop-entry rules ask.
std::string execValue(const std::string& executable);
std::string entryText(const std::string& executable);

// `installedExecutable` is our executable when it runs from an installed
// prefix, nothing otherwise; the entry goes to <configHome>/autostart.
Outcome ensure(Preferences& preferences, const std::string& configHome,
               const std::optional<std::string>& installedExecutable);

}  // namespace kf::ui::LoginItem
