#include "corpus/CorpusStats.h"

#include <algorithm>
#include <array>
#include <optional>
#include <string_view>
#include <unordered_map>

#include "support/Strings.h"
#include "support/Unicode.h"

namespace kf {

namespace {

constexpr double kSecondsPerYear = 31'557'600;   // average (Julian) year
constexpr double kSecondsPerDay = 86'400;

// How a code point takes part in the shortcut below.
enum class Part { alone, control, extend, other };

// `alone`: a user-perceived character's first code point, which nothing before
// it ever joins (Latin, general punctuation but the joiners, symbols, CJK,
// Hangul syllables, emoji but the flags' letters). `control`: a control, which
// nothing after it joins either. `extend`: a mark that joins what comes before
// (combining marks, variation selectors, skin tones, tags). `other`: anything
// the shortcut leaves to the full segmentation (joiners, flags, scripts with
// marks of their own).
Part partOf(char32_t c) {
    if (c < 0x20 || (c >= 0x7F && c < 0xA0) || c == 0xAD) return Part::control;
    if (c < 0x300) return Part::alone;
    if (c < 0x370) return Part::extend;
    if (c >= 0x2000 && c < 0x2070) {
        if (c == 0x200C || c == 0x200D) return Part::other;
        if (c == 0x200B || c == 0x200E || c == 0x200F || (c >= 0x2028 && c <= 0x202E) || c >= 0x2060)
            return Part::control;
        return Part::alone;
    }
    if (c >= 0x2070 && c < 0x20D0) return Part::alone;
    if (c >= 0x20D0 && c <= 0x20F0) return Part::extend;
    if (c > 0x20F0 && c < 0x2100) return Part::other;
    if (c >= 0x2100 && c < 0x2C00) return Part::alone;
    if (c >= 0x3000 && c < 0x3100) return (c >= 0x302A && c <= 0x302F) || c == 0x3099 || c == 0x309A ? Part::extend
                                                                                                    : Part::alone;
    if ((c >= 0x4E00 && c < 0xA000) || (c >= 0xAC00 && c <= 0xD7A3)) return Part::alone;
    if (c >= 0xFE00 && c <= 0xFE0F) return Part::extend;
    if (c >= 0xFF01 && c <= 0xFF9D) return Part::alone;
    if (c == 0xFFFC || c == 0xFFFD) return Part::alone;
    if (c >= 0x1F3FB && c <= 0x1F3FF) return Part::extend;
    if (c >= 0x1F1E6 && c <= 0x1F1FF) return Part::other;   // flags pair their letters
    if (c >= 0x1F000 && c < 0x1FB00) return Part::alone;
    if (c >= 0xE0020 && c < 0xE0080) return Part::extend;
    return Part::other;
}

// Pictographs that are certainly emoji a joiner may join: the common blocks of
// emoji, and the signs that make the gendered and job emoji.
bool isJoinablePictograph(char32_t c) {
    return (c >= 0x1F300 && c <= 0x1F3FA) || (c >= 0x1F400 && c <= 0x1F53D) || (c >= 0x1F546 && c <= 0x1F64F) ||
           (c >= 0x1F680 && c <= 0x1F6FF) || (c >= 0x1F90C && c <= 0x1F93A) || (c >= 0x1F93C && c <= 0x1F945) ||
           (c >= 0x1F947 && c <= 0x1F9FF) || (c >= 0x1FA70 && c <= 0x1FAFF) || c == 0x2640 || c == 0x2642 ||
           c == 0x2695 || c == 0x2696 || c == 0x2708 || c == 0x2764;
}

// The number of user-perceived characters of a text whose code points the
// shortcut knows (a CR LF pair counts once, two flag letters make one flag, a
// joiner between two pictographs makes one); nothing for any other text.
// Nearly all own texts are such, and the full segmentation costs far more.
std::optional<std::size_t> shortcutCount(std::string_view s) {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const std::size_t n = s.size();
    std::size_t count = 0;
    bool afterControl = true;   // a mark at the start, or after a control, stands alone
    bool pictured = false;      // the character so far is a pictograph and marks
    bool afterJoiner = false;   // a joiner just followed such a character
    bool flagOpen = false;      // a flag letter just began a pair
    for (std::size_t i = 0; i < n;) {
        const unsigned char b = p[i];
        if (b < 0x80) {
            if (afterJoiner) return std::nullopt;
            const bool crlf = b == '\n' && i > 0 && p[i - 1] == '\r';
            if (!crlf) ++count;
            afterControl = b < 0x20 || b == 0x7F;
            pictured = flagOpen = false;
            ++i;
            continue;
        }
        char32_t c;
        std::size_t len;
        if ((b & 0xE0) == 0xC0) {
            c = b & 0x1F;
            len = 2;
        } else if ((b & 0xF0) == 0xE0) {
            c = b & 0x0F;
            len = 3;
        } else if ((b & 0xF8) == 0xF0) {
            c = b & 0x07;
            len = 4;
        } else {
            return std::nullopt;   // not UTF-8
        }
        if (i + len > n) return std::nullopt;
        for (std::size_t k = 1; k < len; ++k) {
            if ((p[i + k] & 0xC0) != 0x80) return std::nullopt;
            c = c << 6 | (p[i + k] & 0x3F);
        }
        if ((len == 2 && c < 0x80) || (len == 3 && c < 0x800) || (len == 4 && c < 0x10000)) return std::nullopt;
        i += len;
        if (afterJoiner) {
            // Only a pictograph after "pictograph, marks, joiner" is known to join.
            if (!isJoinablePictograph(c)) return std::nullopt;
            afterJoiner = false;
            continue;
        }
        if (c == 0x200D) {   // the joiner
            if (!pictured) return std::nullopt;
            afterJoiner = true;
            continue;
        }
        if (c >= 0x1F1E6 && c <= 0x1F1FF) {   // flag letters pair up
            if (!flagOpen) ++count;
            flagOpen = !flagOpen;
            afterControl = pictured = false;
            continue;
        }
        flagOpen = false;
        switch (partOf(c)) {
            case Part::alone:
                ++count;
                afterControl = false;
                pictured = isJoinablePictograph(c);
                break;
            case Part::control:
                ++count;
                afterControl = true;
                pictured = false;
                break;
            case Part::extend:
                if (afterControl) ++count;
                afterControl = false;
                break;
            case Part::other: return std::nullopt;
        }
    }
    return count;
}

std::size_t characterCount(std::string_view text) {
    if (Unicode::isAscii(text)) return Unicode::graphemeCount(text);
    if (auto n = shortcutCount(text)) return *n;
    return Unicode::graphemeCount(text);
}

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
            if (m.tapback())
                ++stats.tapbacksGiven;
            else if (m.text())
                sentLengths.push_back(static_cast<std::int64_t>(characterCount(*m.text())));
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
