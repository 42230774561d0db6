/*
 * Declares the per-chat statistics record, filled by compute and printed by tableRow, and the
 * heuristic that sorts a chat's counterpart into a person, a business or an automated sender.
 */
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "messages/ChatDB.h"

namespace kf {

struct PersonStats {
    std::string name;
    std::int64_t messageCount = 0;
    std::int64_t spanDays = 1;
    std::int64_t daysSinceLast = 0;
    double perWeek = 0;
    double myShare = 0;
    // 0.5 means neither side started more conversations, the same value compute gives a chat with
    // no starts.
    double myInitiationShare = 0.5;
    std::vector<std::string> groups;

    // `now` is seconds since the Unix epoch (the caller reads the clock).
    static PersonStats compute(const Chat& chat, std::string name,
                               std::vector<std::string> groups, double now);
    std::string tableRow() const;
};

enum class CounterpartKind { person, business, automated };

namespace Heuristics {
std::optional<CounterpartKind> classify(const Chat& chat,
                                        const std::optional<std::string>& resolvedName);
}

}  // namespace kf
