#include "corpus/CorpusStats.h"

#include <algorithm>
#include <array>
#include <unordered_map>

#include "support/Strings.h"
#include "support/Unicode.h"

namespace kf {

namespace {

constexpr double kSecondsPerYear = 31'557'600;   // average (Julian) year
constexpr double kSecondsPerDay = 86'400;

// The name a one-to-one chat is counted under among the top contacts.
std::string counterpartName(const Chat& chat, const NameMap& names) {
    if (chat.displayName) return *chat.displayName;
    if (const std::string* name = Contacts::lookup(names, chat.identifier)) return *name;
    return chat.identifier;
}

}  // namespace

CorpusStats CorpusStats::compute(const ExtractionResult& result, const NameMap& names) {
    CorpusStats stats;
    std::array<std::int64_t, 24> hours{};
    std::vector<std::int64_t> sentLengths;
    // Counts per counterpart name, kept in first-seen order so that ties among
    // top contacts come out in chat order (largest chats first).
    std::vector<std::pair<std::string, std::int64_t>> counts;
    std::unordered_map<std::string, std::size_t> countIndex;

    for (const Chat& chat : result.chats) {
        const auto chatSize = static_cast<std::int64_t>(chat.messages.size());
        stats.totalMessages += chatSize;
        for (const Message& m : chat.messages) {
            if (!stats.firstDate || m.date < *stats.firstDate) stats.firstDate = m.date;
            if (!stats.lastDate || m.date > *stats.lastDate) stats.lastDate = m.date;
            if (!m.isFromMe) continue;
            ++stats.sentMessages;
            ++hours[static_cast<std::size_t>(Unicode::localHour(m.date))];
            if (m.tapback)
                ++stats.tapbacksGiven;
            else if (m.text)
                sentLengths.push_back(static_cast<std::int64_t>(Unicode::graphemeCount(*m.text)));
        }
        if (chat.isGroup) continue;
        std::string name = counterpartName(chat, names);
        auto [it, inserted] = countIndex.try_emplace(name, counts.size());
        if (inserted)
            counts.emplace_back(std::move(name), chatSize);
        else
            counts[it->second].second += chatSize;
    }

    stats.chatCount = static_cast<std::int64_t>(result.chats.size());

    if (!sentLengths.empty()) {
        // Upper middle for an even count: the element at index n / 2 of the sorted list.
        auto mid = sentLengths.begin() + static_cast<std::ptrdiff_t>(sentLengths.size() / 2);
        std::nth_element(sentLengths.begin(), mid, sentLengths.end());
        stats.medianSentLength = *mid;
    }

    std::stable_sort(counts.begin(), counts.end(),
                     [](const auto& a, const auto& b) { return a.second > b.second; });
    if (counts.size() > 5) counts.resize(5);
    stats.topContacts = std::move(counts);

    if (stats.sentMessages > 0) {
        // max_element returns the first of equal maxima: the earliest hour wins.
        stats.busiestHour = static_cast<int>(std::max_element(hours.begin(), hours.end()) - hours.begin());
    }
    return stats;
}

std::optional<std::string> CorpusStats::spanDescription() const {
    if (!firstDate || !lastDate) return std::nullopt;
    double seconds = *lastDate - *firstDate;
    double years = seconds / kSecondsPerYear;
    if (years >= 1) return Strings::format("%.1f years", years);
    auto days = static_cast<std::int64_t>(seconds / kSecondsPerDay);
    if (days >= 2) return std::to_string(days) + " days";
    return std::string("1 day");
}

std::vector<std::string> CorpusStats::headlines() const {
    std::vector<std::string> lines;
    if (auto span = spanDescription())
        lines.push_back(Unicode::groupedNumber(totalMessages) + " messages across " + *span +
                        " of history");
    else
        lines.push_back(Unicode::groupedNumber(totalMessages) + " messages found");

    lines.push_back(std::to_string(chatCount) + " conversations \u2014 you sent " +
                    Unicode::groupedNumber(sentMessages) + " of the messages");

    if (!topContacts.empty()) {
        const auto& [name, count] = topContacts.front();
        lines.push_back("Most-messaged: " + name + " (" + Unicode::groupedNumber(count) +
                        " messages)");
    }

    if (busiestHour) {
        int h = *busiestHour;
        int clock = h % 12 == 0 ? 12 : h % 12;
        lines.push_back("You text most around " + std::to_string(clock) + (h < 12 ? "am" : "pm"));
    }

    std::string median = "Median text length: " + std::to_string(medianSentLength) + " characters";
    if (tapbacksGiven >= 1)
        median += " \u00B7 " + Unicode::groupedNumber(tapbacksGiven) + " tapbacks given";
    lines.push_back(std::move(median));
    return lines;
}

}  // namespace kf
