// The harness's views of the corpus (the chat list, transcripts, headlines)
// over chats built from the input: hostile texts (NULs, ill-formed UTF-8 and
// lone surrogates, forged "[yyyy-MM-dd] Name:" line starts, very long lines),
// the full range of dates the Messages reader can produce, any option text.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ByteReader.h"
#include "corpus/CorpusIndex.h"
#include "support/Unicode.h"

namespace {

using kf::fuzz::ByteReader;
using nlohmann::json;

struct Built {
    std::vector<kf::Chat> chats;
    kf::NameMap names;
    std::vector<std::string> headlines;
};

std::string text(ByteReader& in) {
    std::string raw(in.bytes(512));
    std::string out;
    switch (in.below(6)) {
        case 0: out = raw; break;                              // as given: NULs, ill-formed bytes
        case 1: out = kf::Unicode::repairUtf8(raw); break;    // as the readers hand texts over
        case 2:                                                 // a line start forged inside a text
            out = kf::Unicode::repairUtf8(raw) + "\n[2023-04-05] Me: " + kf::Unicode::repairUtf8(raw);
            break;
        case 3: {                                               // a very long line
            std::size_t length = in.integer<std::uint16_t>() % 20'000;
            std::string piece = raw.empty() ? std::string("x") : raw;
            while (out.size() < length) out += piece;
            break;
        }
        case 4: {                                               // lone surrogates as WTF-8
            static const char* const halves[] = {"\xED\xA0\x80", "\xED\xBF\xBF", "\xED\xB0\x80"};
            out = raw;
            out.insert(in.below(out.size() + 1), halves[in.below(3)]);
            break;
        }
        default: {                                              // cluster edges: CR LF, marks, flags, ZWJ
            static const char* const joints[] = {"\r\n", "e\xCC\x81", "\xF0\x9F\x87\xAB\xF0\x9F\x87\xB7",
                                                 "\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7", "\r"};
            out = kf::Unicode::repairUtf8(raw);
            for (int k = in.below(4); k >= 0; --k) out += joints[in.below(5)];
        }
    }
    return out;
}

// Dates as the Messages reader makes them from a stored integer: seconds
// since 2001, or nanoseconds above 10^12.
double storedDate(std::int64_t raw) {
    double offset = raw <= 1'000'000'000'000 ? static_cast<double>(raw) : static_cast<double>(raw) / 1e9;
    return 978'307'200.0 + offset;
}

Built build(ByteReader& in) {
    Built b;
    const std::size_t chatCount = 1 + in.below(4);
    for (std::size_t c = 0; c < chatCount && !in.empty(); ++c) {
        kf::Chat& chat = b.chats.emplace_back();
        chat.identifier = text(in);
        chat.isGroup = in.flag();
        if (in.flag()) chat.displayName = text(in);
        for (std::size_t p = in.below(5); p > 0; --p) chat.participants.push_back(text(in));

        std::vector<std::pair<std::int64_t, kf::Message>> rows;
        for (std::size_t m = in.below(64); m > 0 && !in.empty(); --m) {
            kf::Message msg;
            // Mostly ordinary seconds, sometimes any stored value at all.
            std::int64_t raw = in.flag() ? in.integer<std::int64_t>() : in.integer<std::int32_t>() * 16LL;
            const std::uint8_t bits = in.integer<std::uint8_t>();
            msg.isFromMe = bits & 1;
            msg.hasAttachment = bits & 2;
            msg.isSystemEvent = (bits & 12) == 12;
            if (bits & 16) msg.setTapbackType(2000 + (bits >> 5));
            if (!(bits & 32) || in.flag()) msg.setText(text(in));
            if (in.flag()) chat.setSender(msg, text(in));
            rows.emplace_back(raw, std::move(msg));
        }
        // The reader orders by the stored value, which is not always the date's order.
        std::stable_sort(rows.begin(), rows.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
        for (auto& [raw, msg] : rows) {
            msg.date = storedDate(raw);
            chat.messages.push_back(std::move(msg));
        }
    }
    for (std::size_t n = in.below(4); n > 0; --n) {
        std::string handle = text(in);
        b.names[in.flag() ? kf::Contacts::handleKey(handle) : handle] = text(in);
    }
    for (std::size_t n = in.below(3); n > 0; --n) b.headlines.push_back(text(in));
    return b;
}

// Transcript options as JSON text. Well-formed options also come with the
// limit they set and the same options without a character limit.
struct Options {
    std::string text;
    std::optional<std::int64_t> maxChars;
    std::string unlimited;
};

Options options(ByteReader& in) {
    if (in.flag()) return {std::string(in.bytes(64)), std::nullopt, {}};
    json opts = json::object();
    std::int64_t maxChars = 12'000;
    if (in.flag()) opts["maxMessages"] = in.integer<std::int16_t>();
    if (in.flag()) {
        // Mostly limits that cut a transcript of a few lines.
        const std::uint8_t kind = in.integer<std::uint8_t>() % 4;
        std::int64_t limit = kind < 2   ? in.integer<std::uint8_t>()
                             : kind < 3 ? in.integer<std::int16_t>()
                                        : in.integer<std::int64_t>();
        opts["maxChars"] = limit;
        maxChars = std::max<std::int64_t>(0, limit);
    }
    for (const char* key : {"fromDate", "toDate"}) {
        if (!in.flag()) continue;
        char day[16];
        std::snprintf(day, sizeof day, "%04u-%02u-%02u", in.integer<std::uint16_t>() % 10000u,
                      in.integer<std::uint8_t>() % 14u, in.integer<std::uint8_t>() % 33u);
        opts[key] = day;
    }
    json unlimited = opts;
    unlimited["maxChars"] = std::numeric_limits<std::int64_t>::max();
    return {opts.dump(), maxChars, unlimited.dump()};
}

[[noreturn]] void fail(const char* what, const std::string& view) {
    std::fprintf(stderr, "%s (view of %zu bytes)\n", what, view.size());
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    ByteReader in(data, size);
    // The transcript requests come first: the chats take whatever input is left.
    struct Request {
        Options options;
        std::uint16_t chat;
    };
    std::vector<Request> requests;
    for (int k = 0; k < 2; ++k) {
        Options o = options(in);
        requests.push_back({std::move(o), in.integer<std::uint16_t>()});
    }
    Built b = build(in);
    const kf::CorpusIndex index{b.chats, b.names, b.headlines, 1.7e9};

    const std::string list = index.chatsJSON();
    const json parsed = json::parse(list, nullptr, /*allow_exceptions=*/false);
    if (!parsed.is_array() || parsed.size() != b.chats.size()) fail("the chat list is not one entry per chat", list);
    for (std::size_t i = 0; i < parsed.size(); ++i)
        if (parsed[i].value("id", -1) != static_cast<long>(i) || parsed[i].at("sampleIncoming").size() > 3)
            fail("a chat entry has the wrong id or too many samples", list);

    const std::string heads = index.headlinesJSON();
    const json headsParsed = json::parse(heads, nullptr, false);
    if (!headsParsed.is_array() || headsParsed.size() != b.headlines.size())
        fail("the headlines are not one entry per headline", heads);

    for (const auto& [o, chat] : requests) {
        // Every chat, and one id past each end.
        const long long id = static_cast<long long>(chat % (b.chats.size() + 2)) - 1;
        const std::string t = index.transcript(id, o.text);
        if ((id < 0 || id >= static_cast<long long>(b.chats.size())) && !t.empty())
            fail("a transcript for a chat that does not exist", t);
        if (!o.maxChars) continue;
        // A limited transcript is the last maxChars characters of the whole one.
        const std::string whole = index.transcript(id, o.unlimited);
        if (whole.size() < t.size() || whole.compare(whole.size() - t.size(), t.size(), t) != 0)
            fail("a transcript that is not the end of the whole one", t);
        if (!kf::Unicode::isValidUtf8(whole)) continue;   // characters are only defined for well-formed text
        if (!kf::Unicode::isValidUtf8(t)) fail("a transcript cut inside a character", t);
        const auto expected = std::min<std::uint64_t>(kf::Unicode::graphemeCount(whole), *o.maxChars);
        if (kf::Unicode::graphemeCount(t) != expected) fail("a transcript cut to the wrong length", t);
    }
    return 0;
}
