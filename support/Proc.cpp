/*
 * Reads single fields of /proc/PID/stat, then parses the parent pid and the start time from them.
 * statField counts fields from after the last ')', so a command name holding blanks or parentheses
 * cannot shift the numbering.
 */
#include "support/Proc.h"

#include <cstdlib>
#include <sstream>

#include "support/Files.h"

namespace kf::Proc {

std::optional<std::string> statField(pid_t pid, int index) {
    if (index < 1) return std::nullopt;
    auto stat = Files::read("/proc/" + std::to_string(pid) + "/stat");
    if (!stat) return std::nullopt;
    if (index <= 2) return std::nullopt;   // pid and name are not wanted here
    // rfind finds the name's closing parenthesis even when the name itself contains ')'. The text
    // after it begins at field 3.
    auto close = stat->rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::istringstream in(stat->substr(close + 1));
    std::string field;
    // Each pass reads one field, so field 4 takes two reads; a line with too few fields yields
    // nothing.
    for (int i = 3; i <= index; ++i)
        if (!(in >> field)) return std::nullopt;
    return field;
}

std::optional<pid_t> parentOf(pid_t pid) {
    auto field = statField(pid, 4);
    if (!field) return std::nullopt;
    char* end = nullptr;
    long ppid = std::strtol(field->c_str(), &end, 10);
    // strtol must consume the whole field, so text like "12x" or a negative value is refused.
    if (*end != '\0' || ppid < 0) return std::nullopt;
    return static_cast<pid_t>(ppid);
}

std::optional<std::uint64_t> startTime(pid_t pid) {
    auto field = statField(pid, 22);
    if (!field) return std::nullopt;
    char* end = nullptr;
    unsigned long long ticks = std::strtoull(field->c_str(), &end, 10);
    if (*end != '\0') return std::nullopt;
    return ticks;
}

}  // namespace kf::Proc
