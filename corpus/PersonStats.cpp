/*
 * Computes one chat's statistics (message count, span, weekly rate, the user's share of messages
 * and of conversation starts), formats them as one text row, and guesses what kind of counterpart
 * a chat has. compute reads the first and last message as the earliest and latest, so it expects
 * the messages in date order. classify goes through its tests in a fixed order and the first that
 * fits decides.
 */
#include "corpus/PersonStats.h"

#include <algorithm>

#include "support/Strings.h"
#include "support/Unicode.h"

namespace kf {

namespace {

constexpr double kSecondsPerDay = 86'400;
// A message this long after the previous one opens a new conversation.
constexpr double kConversationGap = 14'400;

// Used by classify to get the user's share of a chat.
std::int64_t countMine(const Chat& chat) {
    return std::count_if(chat.messages.begin(), chat.messages.end(),
                         [](const Message& m) { return m.isFromMe; });
}

// Every user-perceived character is a number (its first code point has a
// Numeric_Type), and there are 4 to 6 of them: an SMS short code.
bool isShortCode(std::string_view identifier) {
    std::size_t count = 0;
    bool allNumbers = true;
    Unicode::forEachGrapheme(identifier, [&](std::string_view cluster) {
        ++count;
        if (!Unicode::isNumberCodePoint(Unicode::firstCodePoint(cluster))) allNumbers = false;
    });
    // For example, "12345" has five graphemes, all numbers, so it passes; "1234567" has seven and
    // fails.
    return allNumbers && count >= 4 && count <= 6;
}

}  // namespace

PersonStats PersonStats::compute(const Chat& chat, std::string name,
                                 std::vector<std::string> groups, double now) {
    PersonStats stats;
    const auto& messages = chat.messages;
    // An empty chat takes `now` for both ends, which yields a span of 1 day and 0 days since the
    // last message.
    double first = messages.empty() ? now : messages.front().date;
    double last = messages.empty() ? now : messages.back().date;

    // Whole days, truncated, with a floor of 1 so that perWeek never divides by zero: messages 10
    // hours apart count as 1 day.
    stats.spanDays = std::max<std::int64_t>(1, static_cast<std::int64_t>((last - first) / kSecondsPerDay));
    // Clamped at 0 for a last message dated after `now`.
    stats.daysSinceLast = std::max<std::int64_t>(0, static_cast<std::int64_t>((now - last) / kSecondsPerDay));

    std::int64_t mine = 0, starts = 0, myStarts = 0;
    for (std::size_t i = 0; i < messages.size(); ++i) {
        const Message& m = messages[i];
        if (m.isFromMe) ++mine;
        // The first message never counts as a start. Messages at 0, 3600 and 20000 s give one
        // start, because only the last gap (16400 s) exceeds the four-hour limit.
        if (i > 0 && m.date - messages[i - 1].date > kConversationGap) {
            ++starts;
            if (m.isFromMe) ++myStarts;
        }
    }

    stats.messageCount = static_cast<std::int64_t>(messages.size());
    // For example, 70 messages over 14 days: 70 / (14 / 7) = 35 per week.
    stats.perWeek = static_cast<double>(stats.messageCount) / (static_cast<double>(stats.spanDays) / 7.0);
    stats.myShare = stats.messageCount > 0
                        ? static_cast<double>(mine) / static_cast<double>(stats.messageCount)
                        : 0.0;
    // 0.5, a neutral even share, when no gap ever opened a new conversation.
    stats.myInitiationShare =
        starts > 0 ? static_cast<double>(myStarts) / static_cast<double>(starts) : 0.5;
    stats.name = std::move(name);
    stats.groups = std::move(groups);
    return stats;
}

// A span under 366 days is shown in days, longer ones in years: 730 days gives "2.0 yrs". Rates of
// 1 or more are whole numbers, lower ones keep one decimal. Percentages are truncated, so a share
// of 0.678 shows as 67%.
std::string PersonStats::tableRow() const {
    std::string row = name + ": " + std::to_string(messageCount) + " msgs over ";
    if (spanDays < 366)
        row += std::to_string(spanDays) + " days";
    else
        row += Strings::format("%.1f yrs", static_cast<double>(spanDays) / 365.0);
    row += ", ";
    row += perWeek >= 1 ? Strings::format("%.0f msgs/wk", perWeek)
                        : Strings::format("%.1f msgs/wk", perWeek);
    row += ", last contact " + std::to_string(daysSinceLast) + "d ago, I send ";
    row += std::to_string(static_cast<std::int64_t>(myShare * 100)) + "% ";
    row += "and start " + std::to_string(static_cast<std::int64_t>(myInitiationShare * 100)) +
           "% of conversations";
    if (!groups.empty()) row += ", shares groups: " + Strings::join(groups, ", ");
    return row;
}

namespace Heuristics {

std::optional<CounterpartKind> classify(const Chat& chat,
                                        const std::optional<std::string>& resolvedName) {
    if (isShortCode(chat.identifier)) return CounterpartKind::automated;

    // Lower-cased, so "NoReply" matches as well.
    std::string lower = Unicode::lowerCase(chat.identifier);
    for (std::string_view marker : {"no-reply", "noreply", "donotreply"})
        if (lower.find(marker) != std::string::npos) return CounterpartKind::automated;

    const auto count = chat.messages.size();
    // A chat needs at least 8 messages to count. With 20 messages, 0 from the user is 0% and makes
    // it a business, but 1 is exactly 5%, which is not below the limit.
    if (count >= 8 && static_cast<double>(countMine(chat)) / static_cast<double>(count) < 0.05)
        return CounterpartKind::business;

    // A name with a space and no '@' looks like a first and last name rather than an address.
    if (resolvedName && resolvedName->find(' ') != std::string::npos &&
        resolvedName->find('@') == std::string::npos)
        return CounterpartKind::person;

    // No test fitted: the kind stays unknown.
    return std::nullopt;
}

}  // namespace Heuristics
}  // namespace kf
