#include "corpus/CorpusIndex.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <string_view>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "corpus/Disclosures.h"
#include "corpus/PersonStats.h"
#include "support/Json.h"
#include "support/Unicode.h"

namespace kf {

namespace {

using nlohmann::json;

constexpr std::size_t kSampleCount = 3;
constexpr std::size_t kSampleLength = 90;

// Decoded transcript options; defaults apply to absent or null members.
struct Opts {
    std::int64_t maxMessages = 400;
    std::int64_t maxChars = 12'000;
    std::optional<std::string> fromDate;
    std::optional<std::string> toDate;
    // Places in the chat's messages (as the disclosures give them), both included.
    std::optional<std::int64_t> fromIndex;
    std::optional<std::int64_t> toIndex;
};

// Any member of the wrong type, or a text that is no JSON object, gives all defaults.
Opts decodeOpts(const std::string& text) {
    json doc = json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (!doc.is_object()) return {};
    Opts opts;
    for (const char* key : {"maxMessages", "maxChars"}) {
        auto it = doc.find(key);
        if (it == doc.end() || it->is_null()) continue;
        // 5.0 is the integer 5; 5.5 is of the wrong type.
        auto value = Json::integer(*it);
        if (!value) return {};
        (std::string_view(key) == "maxMessages" ? opts.maxMessages : opts.maxChars) = *value;
    }
    for (const char* key : {"fromIndex", "toIndex"}) {
        auto it = doc.find(key);
        if (it == doc.end() || it->is_null()) continue;
        auto value = Json::integer(*it);
        if (!value) return {};
        (std::string_view(key) == "fromIndex" ? opts.fromIndex : opts.toIndex) = *value;
    }
    for (const char* key : {"fromDate", "toDate"}) {
        auto it = doc.find(key);
        if (it == doc.end() || it->is_null()) continue;
        if (!it->is_string()) return {};
        (std::string_view(key) == "fromDate" ? opts.fromDate : opts.toDate) = it->get<std::string>();
    }
    // Negative limits mean "nothing", like 0.
    opts.maxMessages = std::max<std::int64_t>(0, opts.maxMessages);
    opts.maxChars = std::max<std::int64_t>(0, opts.maxChars);
    return opts;
}

// Two decimals, halves away from zero; JSON has no form for non-finite numbers.
double rounded2(double x) {
    if (!std::isfinite(x)) return 0;
    double r = std::round(x * 100) / 100;
    return std::isfinite(r) ? r : 0;
}

std::string dumpOrEmptyList(const json& value) {
    try {
        return value.dump(-1, ' ', false, json::error_handler_t::replace);
    } catch (...) {
        return "[]";
    }
}

std::string resolved(const NameMap& names, const std::string& handle) {
    const std::string* name = Contacts::lookup(names, handle);
    return name ? *name : handle;
}

// How a message's own line breaks appear in a transcript: as continuation
// lines indented by two blanks, so that no text inside a message can begin a
// line that reads as another message ("[date] author: ...").
constexpr std::string_view kContinuation = "\n  ";

// The length of the line break at s[i] (CR LF, CR, LF, VT, FF, NEL, LS, PS),
// or 0 when there is none.
std::size_t lineBreakAt(std::string_view s, std::size_t i) {
    auto byte = [&](std::size_t k) { return k < s.size() ? static_cast<unsigned char>(s[k]) : 0; };
    switch (byte(i)) {
        case '\r': return byte(i + 1) == '\n' ? 2 : 1;
        case '\n': case '\v': case '\f': return 1;
        case 0xC2: return byte(i + 1) == 0x85 ? 2 : 0;
        case 0xE2: return byte(i + 1) == 0x80 && (byte(i + 2) == 0xA8 || byte(i + 2) == 0xA9) ? 3 : 0;
        default: return 0;
    }
}

// The first bytes of those line breaks.
constexpr std::string_view kBreakStarts = "\r\n\v\f\xC2\xE2";

void appendReplacingBreaks(std::string& out, std::string_view text, std::string_view replacement) {
    std::size_t copied = 0;
    for (std::size_t i = text.find_first_of(kBreakStarts); i != std::string_view::npos;
         i = text.find_first_of(kBreakStarts, i)) {
        const std::size_t n = lineBreakAt(text, i);
        if (n == 0) {
            ++i;
            continue;
        }
        out.append(text.substr(copied, i - copied));
        out.append(replacement);
        i += n;
        copied = i;
    }
    out.append(text.substr(copied));
}

}  // namespace

namespace Distiller {

std::string displayName(const Chat& chat, const NameMap& names) {
    if (chat.displayName) return *chat.displayName;
    if (chat.isGroup) {
        std::string out = "Group: ";
        std::size_t n = std::min<std::size_t>(4, chat.participants.size());
        for (std::size_t i = 0; i < n; ++i) {
            if (i) out += ", ";
            out += resolved(names, chat.participants[i]);
        }
        return out;
    }
    return resolved(names, chat.identifier);
}

std::string period(const Chat& chat) {
    if (chat.messages.empty()) return {};
    std::string first = Unicode::formatDate(chat.messages.front().date, "MMM yyyy");
    std::string last = Unicode::formatDate(chat.messages.back().date, "MMM yyyy");
    if (first == last) return first;
    return first + "\u2013" + last;
}

}  // namespace Distiller

std::string CorpusIndex::chatsJSON() const {
    try {
        // Handle key -> names of the group chats that handle is in, in chat order.
        std::unordered_map<std::string, std::vector<std::string>> sharedGroups;
        for (const Chat& chat : chats) {
            if (!chat.isGroup) continue;
            std::string groupName = Distiller::displayName(chat, names);
            for (const std::string& participant : chat.participants)
                sharedGroups[Contacts::handleKey(participant)].push_back(groupName);
        }

        json list = json::array();
        for (std::size_t id = 0; id < chats.size(); ++id) {
            const Chat& chat = chats[id];
            std::string name = Distiller::displayName(chat, names);

            std::optional<std::string> resolvedName;
            std::vector<std::string> groups;
            if (!chat.isGroup) {
                std::string key = Contacts::handleKey(chat.identifier);
                if (auto it = names.find(key); it != names.end()) resolvedName = it->second;
                if (auto it = sharedGroups.find(key); it != sharedGroups.end()) groups = it->second;
            }

            PersonStats stats = PersonStats::compute(chat, name, std::move(groups), now);

            std::string kind = "group";
            if (!chat.isGroup) {
                auto k = Heuristics::classify(chat, resolvedName);
                kind = !k                                   ? "ambiguous"
                       : *k == CounterpartKind::person      ? "person"
                       : *k == CounterpartKind::business    ? "business"
                                                            : "automated";
            }

            // The last three incoming texts, newest last; empty texts count.
            std::vector<const std::string*> picked;
            for (auto it = chat.messages.rbegin();
                 it != chat.messages.rend() && picked.size() < kSampleCount; ++it)
                if (!it->isFromMe && it->text()) picked.push_back(it->text());
            json samples = json::array();
            for (auto it = picked.rbegin(); it != picked.rend(); ++it)
                samples.push_back(Unicode::firstGraphemes(**it, kSampleLength));

            json participants = json::array();
            for (const std::string& p : chat.participants) participants.push_back(resolved(names, p));
            std::string firstDay, lastDay;
            if (!chat.messages.empty()) {
                firstDay = Unicode::isoDay(chat.messages.front().date);
                lastDay = Unicode::isoDay(chat.messages.back().date);
            }

            list.push_back({
                {"id", static_cast<std::int64_t>(id)},
                {"name", std::move(name)},
                {"kind", kind},
                {"isGroup", chat.isGroup},
                {"identifier", chat.identifier},
                {"participants", std::move(participants)},
                {"messageCount", static_cast<std::int64_t>(chat.messages.size())},
                {"period", Distiller::period(chat)},
                {"sampleIncoming", std::move(samples)},
                {"stats",
                 {
                     {"tableRow", stats.tableRow()},
                     {"spanDays", stats.spanDays},
                     {"daysSinceLast", stats.daysSinceLast},
                     // The exact days, where the counts above move with the time of day of the build.
                     {"firstDay", std::move(firstDay)},
                     {"lastDay", std::move(lastDay)},
                     {"perWeek", rounded2(stats.perWeek)},
                     {"myShare", rounded2(stats.myShare)},
                     {"myInitiationShare", rounded2(stats.myInitiationShare)},
                     {"groups", stats.groups},
                 }},
            });
        }
        return dumpOrEmptyList(list);
    } catch (...) {
        return "[]";
    }
}

std::string CorpusIndex::transcript(long long id, const std::string& optsJSON) const {
    if (id < 0 || static_cast<unsigned long long>(id) >= chats.size()) return {};
    const Chat& chat = chats[static_cast<std::size_t>(id)];
    const Opts opts = decodeOpts(optsJSON);

    std::optional<double> from, to;
    if (opts.fromDate) from = Unicode::parseDay(*opts.fromDate);
    if (opts.toDate) to = Unicode::parseDayEnd(*opts.toDate);

    // Walk back from the newest message: only the last maxMessages that pass
    // the filters are needed, and the chat can be very long.
    std::vector<const Message*> window;
    const auto limit = static_cast<std::uint64_t>(opts.maxMessages);
    const auto count = static_cast<std::int64_t>(chat.messages.size());
    const std::int64_t first = std::clamp<std::int64_t>(opts.fromIndex.value_or(0), 0, count);
    const std::int64_t last = std::clamp<std::int64_t>(opts.toIndex.value_or(count - 1), -1, count - 1);
    for (std::int64_t i = last; i >= first && window.size() < limit; --i) {
        const Message& m = chat.messages[static_cast<std::size_t>(i)];
        if (!m.text() || m.isSystemEvent) continue;
        if (from && m.date < *from) continue;
        if (to && m.date > *to) continue;
        window.push_back(&m);
    }

    std::string out;
    bool firstLine = true;
    for (auto it = window.rbegin(); it != window.rend(); ++it) {
        const Message& m = **it;
        if (m.text()->empty() || m.tapback()) continue;   // counted in the window, not printed
        if (!firstLine) out += '\n';
        firstLine = false;
        out += '[';
        out += Unicode::isoDay(m.date);
        out += "] ";
        // Names come from address books and handles: one line, like the rest of the header.
        const std::string* handle = chat.sender(m);
        appendReplacingBreaks(out, m.isFromMe ? std::string("Me") : handle ? resolved(names, *handle) : "them", " ");
        out += ": ";
        appendReplacingBreaks(out, *m.text(), kContinuation);
    }

    const auto maxChars = static_cast<std::size_t>(opts.maxChars);
    // Bytes bound characters from above: no need to count when the bytes fit.
    if (out.size() > maxChars && Unicode::graphemeCount(out) > maxChars)
        out = Unicode::lastGraphemes(out, maxChars);
    return out;
}

std::string CorpusIndex::headlinesJSON() const { return dumpOrEmptyList(json(headlines)); }

std::string CorpusIndex::disclosuresJSON(const std::string& optsJSON) const {
    return Disclosures::scanJSON(chats, optsJSON);
}

}  // namespace kf
