#pragma once
// Facts about processes read from /proc.

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

namespace kf::Proc {

// Field `index` (1-based, as proc(5) numbers them) of /proc/PID/stat;
// nothing when the process is gone or the line does not parse. The command
// name in parentheses may itself hold blanks and ')'.
std::optional<std::string> statField(pid_t pid, int index);
std::optional<pid_t> parentOf(pid_t pid);
// When the process started, in clock ticks after boot; with the pid it names
// one process even after the pid is reused.
std::optional<std::uint64_t> startTime(pid_t pid);

}  // namespace kf::Proc
