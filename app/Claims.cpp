/*
 * Reads a profile as claims: it splits markdown-like text into headings, bullet items and
 * paragraph sentences, each carrying its byte offsets and section. Claims are compared through
 * their content words, which are lowercased, stop-worded, stemmed and deduplicated, using an
 * overlap test. ClaimOrigins turns the JSON of where each claim came from into structs and back.
 * UserClaims keeps the user's struck and pinned claims: foldEdits diffs an old and an edited text
 * to record them, and applyTo later drops claims that match a strike or a pin's original and
 * writes each pin at the end of its section. UserClaims also persists itself as JSON and gives a
 * shorter JSON form for the harness.
 */
#include "app/Claims.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <type_traits>
#include <cctype>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <set>
#include <unordered_set>

#include "support/Strings.h"
#include "support/Unicode.h"

namespace kf {

namespace {

using nlohmann::json;

// Words that carry no claim of their own, "you" among them: the same claim
// is made of the user in the second person or by their name.
const std::unordered_set<std::string>& stopWords() {
    // Built once on first use; a C++ function-local static is initialised only once even across
    // threads.
    static const std::unordered_set<std::string> words = [] {
        std::unordered_set<std::string> out;
        for (std::string_view w :
             {"a",     "an",    "the",   "and",   "or",    "of",    "to",    "in",    "on",     "at",    "for",
              "with",  "you",   "your",  "yours", "youre", "yourself",      "are",   "is",     "was",   "were",
              "be",    "been",  "being", "have",  "has",   "had",   "do",    "does",  "did",    "that",  "this",
              "these", "those", "it",    "its",   "as",    "by",    "from",  "about", "often",  "usually",
              "i",     "me",    "my",    "mine",  "we",    "our",   "us",    "also",  "very",   "really",
              "just",  "so",    "too",   "now",   "then",  "than",  "into",  "out",   "up",     "over",
              "some",  "any",   "all",   "can",   "will",  "would", "get",   "gets",  "got",    "s"})
            out.emplace(w);
        return out;
    }();
    return words;
}

// 'y' counts as a vowel, so "crying" has one before its "ing" and is cut.
bool isVowel(char c) { return c == 'a' || c == 'e' || c == 'i' || c == 'o' || c == 'u' || c == 'y'; }

bool hasVowel(std::string_view s) { return std::any_of(s.begin(), s.end(), isVowel); }

bool endsWith(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// A light stem of an English word, enough to see past tense and number:
// "climbed", "climbs" and "climbing" are "climb"; "loved" and "love" are "lov".
std::string stem(std::string w) {
    auto cut = [&](std::size_t n) { w.erase(w.size() - n); };
    if (w.size() > 5 && endsWith(w, "ing") && hasVowel(std::string_view(w).substr(0, w.size() - 3))) cut(3);
    else if (w.size() > 4 && (endsWith(w, "ied") || endsWith(w, "ies"))) w.replace(w.size() - 3, 3, "y");
    else if (w.size() > 4 && endsWith(w, "ed") && hasVowel(std::string_view(w).substr(0, w.size() - 2))) cut(2);
    else if (w.size() > 4 && endsWith(w, "es")) cut(2);
    else if (w.size() > 3 && endsWith(w, "s") && !endsWith(w, "ss")) cut(1);
    // Cutting a final e after the suffix rules is what makes "makes" ("mak" via "es") and "make"
    // meet.
    if (w.size() > 3 && w.back() == 'e') cut(1);
    // "runn" (running) and "stopp" (stopped) are "run" and "stop".
    if (w.size() > 3 && w[w.size() - 1] == w[w.size() - 2] && !isVowel(w.back()) && w.back() != 'l' && w.back() != 's')
        cut(1);
    return w;
}

// Blanks here are space, tab and carriage return; an all-blank view yields an empty one.
std::string_view trimBlanks(std::string_view s) {
    const auto b = s.find_first_not_of(" \t\r");
    if (b == std::string_view::npos) return {};
    return s.substr(b, s.find_last_not_of(" \t\r") - b + 1);
}

// The length of a bullet's mark and the blanks after it ("- ", "* ", "12. "),
// or 0 for a line that is no bullet.
std::size_t bulletMark(std::string_view line) {
    std::size_t i = line.find_first_not_of(" \t");
    if (i == std::string_view::npos) return 0;
    std::size_t mark = i;
    if (line[i] == '-' || line[i] == '*' || line[i] == '+') {
        mark = i + 1;
    } else if (line.substr(i, 3) == "\xE2\x80\xA2") {   // •
        mark = i + 3;
    } else {
        std::size_t d = i;
        while (d < line.size() && d - i < 3 && line[d] >= '0' && line[d] <= '9') ++d;
        if (d == i || d >= line.size() || (line[d] != '.' && line[d] != ')')) return 0;
        mark = d + 1;
    }
    if (mark >= line.size() || (line[mark] != ' ' && line[mark] != '\t')) return 0;
    return line.find_first_not_of(" \t", mark) == std::string_view::npos ? 0 : line.find_first_not_of(" \t", mark);
}

// "## Interests" is "Interests"; nothing for a line that is no heading.
std::optional<std::string> heading(std::string_view line) {
    std::size_t i = line.find_first_not_of(' ');
    if (i == std::string_view::npos || i > 3 || line[i] != '#') return std::nullopt;
    std::size_t hashes = line.find_first_not_of('#', i);
    if (hashes == std::string_view::npos) return std::string();
    if (line[hashes] != ' ' && line[hashes] != '\t') return std::nullopt;
    return std::string(trimBlanks(line.substr(hashes)));
}

// Words after which a full stop ends no sentence.
bool isAbbreviation(std::string_view word) {
    static const std::unordered_set<std::string> words = [] {
        std::unordered_set<std::string> out;
        for (std::string_view w : {"st", "dr", "mr", "mrs", "ms", "mx", "prof", "jr", "sr", "mt", "vs", "etc",
                                   "approx", "inc", "ltd", "co", "fig", "no", "e.g", "i.e", "ca", "cf"})
            out.emplace(w);
        return out;
    }();
    return words.count(Unicode::lowerCase(word)) > 0;
}

// The sentences of one paragraph line as [begin, end) within it, blanks
// around them left out. A stop after an abbreviation or an initial, or one
// followed by a small letter, ends nothing: two sentences wrongly joined are
// one claim, while a wrong split would make half of one a claim.
std::vector<std::pair<std::size_t, std::size_t>> sentencesOf(std::string_view line) {
    std::vector<std::pair<std::size_t, std::size_t>> out;
    std::size_t start = line.find_first_not_of(" \t");
    if (start == std::string_view::npos) return out;
    std::size_t i = start;
    while (i < line.size()) {
        // The ellipsis character is three bytes in UTF-8, so it is matched as a substring rather
        // than as one char.
        const bool ellipsis = line.substr(i, 3) == "\xE2\x80\xA6";
        const char c = line[i];
        if (c != '.' && c != '!' && c != '?' && !ellipsis) {
            ++i;
            continue;
        }
        std::size_t stop = i + (ellipsis ? 3 : 1);
        while (stop < line.size() && std::string_view(".!?\"')").find(line[stop]) != std::string_view::npos) ++stop;
        // A stop with a non-blank right after it, as in "3.5" or "a.b", ends nothing and scanning
        // resumes past it.
        if (stop < line.size() && line[stop] != ' ' && line[stop] != '\t') {
            i = stop;
            continue;
        }
        const std::size_t next = std::min(line.size(), line.find_first_not_of(" \t", stop));
        bool ends = true;
        // Only a lone plain full stop is checked for abbreviations and initials; "...", "?!" and
        // the ellipsis always pass this test.
        if (c == '.' && !ellipsis && stop == i + 1) {
            // The word before the stop starts after the last blank or "("; for example "(Dr."
            // gives "Dr", and a single capital such as "J." counts as an initial.
            std::size_t w = line.find_last_of(" \t(", i == 0 ? 0 : i - 1);
            std::string_view word = line.substr(w == std::string_view::npos ? 0 : w + 1, i - (w == std::string_view::npos ? 0 : w + 1));
            if (isAbbreviation(word) || (word.size() == 1 && std::isupper(static_cast<unsigned char>(word[0]))))
                ends = false;
        }
        // The next character is decoded as a UTF-8 code point so accented small letters also
        // cancel the end; an invalid sequence decodes negative and leaves the end standing.
        if (ends && next < line.size()) {
            UChar32 after;
            std::int32_t at = static_cast<std::int32_t>(next);
            U8_NEXT(line.data(), at, static_cast<std::int32_t>(line.size()), after);
            if (after >= 0 && u_islower(after)) ends = false;
        }
        if (ends) {
            out.emplace_back(start, stop);
            start = next;
        }
        i = stop;
    }
    // A remainder without closing punctuation becomes the last sentence, with trailing blanks and
    // a carriage return trimmed off.
    if (start < line.size()) {
        std::size_t end = line.find_last_not_of(" \t\r") + 1;
        if (end > start) out.emplace_back(start, end);
    }
    return out;
}

// begin is a byte offset into the whole text, and text views that same buffer, so a Line is valid
// only while the source string lives.
struct Line {
    std::size_t begin;          // in the text
    std::string_view text;      // without its newline
};

// An empty text gives one empty line, and a trailing newline gives a final empty line: "a\n"
// yields "a" at 0 and "" at 2.
std::vector<Line> linesOf(std::string_view text) {
    std::vector<Line> out;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        out.push_back({start, text.substr(start, end - start)});
        if (end == text.size()) break;
        start = end + 1;
    }
    return out;
}

// Equality after trimming surrounding blanks only; case and inner spacing still count.
bool sameText(std::string_view a, std::string_view b) { return trimBlanks(a) == trimBlanks(b); }

// A pin's text may keep its bullet ("- ") so it can be written back as one; comparisons use the
// text without it.
std::string pinClaimText(const PinnedClaim& pin) {
    std::string_view line = pin.text;
    return std::string(trimBlanks(line.substr(bulletMark(line))));
}

}  // namespace

namespace Claims {

// Blank lines are skipped, and a heading sets the section for every claim after it. A bullet line
// becomes one claim flagged as a bullet, and any other line is split into sentences flagged false.
// Offsets are byte positions in profile.
std::vector<Span> split(std::string_view profile) {
    std::vector<Span> out;
    std::string section;
    for (const Line& line : linesOf(profile)) {
        if (trimBlanks(line.text).empty()) continue;
        if (auto title = heading(line.text)) {
            section = *title;
            continue;
        }
        if (std::size_t mark = bulletMark(line.text)) {
            std::string_view content = trimBlanks(line.text.substr(mark));
            // The content begins at mark, already past the blanks, so begin plus the trimmed
            // length lands on its last non-blank byte.
            out.push_back({line.begin + mark, line.begin + mark + content.size(), std::string(content), section, true});
            continue;
        }
        for (auto [b, e] : sentencesOf(line.text))
            out.push_back({line.begin + b, line.begin + e, std::string(line.text.substr(b, e - b)), section, false});
    }
    return out;
}

// Removes the first heading titled section that has nothing under it, together with the blank
// lines after it. A text without such a heading, or an empty section name, comes back unchanged.
std::string withoutEmptySection(std::string_view profile, std::string_view section) {
    if (section.empty()) return std::string(profile);
    const std::vector<Line> lines = linesOf(profile);
    for (std::size_t i = 0; i < lines.size(); ++i) {
        auto title = heading(lines[i].text);
        if (!title || *title != section) continue;
        std::size_t next = i + 1;
        while (next < lines.size() && trimBlanks(lines[next].text).empty()) ++next;
        // Something stands under it: a claim, or a subsection (a deeper heading).
        auto level = [](std::string_view line) { return line.find_first_not_of('#', line.find('#')); };
        // Content or a deeper heading follows, so this heading stays, and a later heading with the
        // same title may still be removed.
        if (next < lines.size() && (!heading(lines[next].text) || level(lines[next].text) > level(lines[i].text)))
            continue;
        std::vector<std::string> kept;
        for (std::size_t j = 0; j < lines.size(); ++j)
            if (j < i || j >= next) kept.emplace_back(lines[j].text);
        // Its neighbours stay a blank line apart.
        if (i > 0 && next < lines.size() && !trimBlanks(lines[i - 1].text).empty())
            kept.insert(kept.begin() + static_cast<std::ptrdiff_t>(i), "");
        return Strings::join(kept, "\n");
    }
    return std::string(profile);
}

// Words are runs of letters, digits and non-spacing marks. Each is lowercased, dropped if it is a
// stop word, stemmed, then dropped if it is part of an owner's name or already seen; order of
// first appearance is kept. Example: "You love climbing with Rosa's friends" with owner "Rosa"
// gives [lov, climb, friend].
std::vector<std::string> contentWords(std::string_view text, const std::vector<std::string>& ownerNames) {
    std::set<std::string> names;
    for (const std::string& name : ownerNames)
        for (const std::string& part : contentWords(name)) names.insert(part);
    std::vector<std::string> out;
    std::set<std::string> seen;
    const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto length = static_cast<std::int32_t>(text.size());
    std::int32_t i = 0;
    std::string word;
    auto flush = [&] {
        if (word.empty()) return;
        std::string lowered = Unicode::lowerCase(word);
        word.clear();
        if (stopWords().count(lowered)) return;
        std::string stemmed = stem(std::move(lowered));
        if (names.count(stemmed) || !seen.insert(stemmed).second) return;
        out.push_back(std::move(stemmed));
    };
    while (i < length) {
        const std::int32_t at = i;
        UChar32 c;
        U8_NEXT(s, i, length, c);
        // Non-spacing marks keep combining accents inside their word; an invalid UTF-8 byte
        // decodes negative and ends the word.
        if (c >= 0 && (u_isalnum(c) || u_getIntPropertyValue(c, UCHAR_GENERAL_CATEGORY) == U_NON_SPACING_MARK)) {
            word.append(text.substr(static_cast<std::size_t>(at), static_cast<std::size_t>(i - at)));
        } else if (c == '\'' || c == 0x2019) {
            // "you're" is one word, "Rosa's" is Rosa.
            continue;
        } else {
            flush();
        }
    }
    flush();
    return out;
}

// True when the overlap of shared words over all distinct words reaches 0.6, or when the shorter
// list has at least two words and all of them are shared. Either list empty gives false. [lov,
// climb, friend] vs [climb, friend] shares 2 of 3 words (0.67), so true. [climb] vs [climb, tree,
// oak] gives 1/3 with a one-word shorter list, so false.
bool saySame(const std::vector<std::string>& a, const std::vector<std::string>& b) {
    if (a.empty() || b.empty()) return false;
    std::size_t shared = 0;
    for (const std::string& w : b)
        if (std::find(a.begin(), a.end(), w) != a.end()) ++shared;
    const std::size_t smaller = std::min(a.size(), b.size());
    const double overlap = static_cast<double>(shared) / static_cast<double>(a.size() + b.size() - shared);
    return overlap >= 0.6 || (smaller >= 2 && shared == smaller);
}

}  // namespace Claims

// --- origins ------------------------------------------------------------------

namespace ClaimOrigins {

namespace {
// A missing key or a non-string value gives an empty string.
std::string text(const json& object, const char* key) {
    auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}
}  // namespace

// Text that fails to parse or is not an array gives an empty list. Claims without text and sources
// without chatKey are skipped. Fact texts and the sources of all facts are gathered into two flat
// lists, so a fact with empty text still contributes its sources.
std::vector<ClaimOrigin> parse(std::string_view jsonText) {
    std::vector<ClaimOrigin> out;
    json claims = json::parse(jsonText, nullptr, false);
    if (!claims.is_array()) return out;
    for (const json& claim : claims) {
        if (!claim.is_object() || text(claim, "text").empty()) continue;
        ClaimOrigin origin{text(claim, "text"), {}, {}};
        auto facts = claim.find("facts");
        if (facts != claim.end() && facts->is_array()) {
            for (const json& fact : *facts) {
                if (!fact.is_object()) continue;
                if (auto t = text(fact, "text"); !t.empty()) origin.facts.push_back(t);
                auto sources = fact.find("sources");
                if (sources == fact.end() || !sources->is_array()) continue;
                for (const json& source : *sources) {
                    if (!source.is_object() || text(source, "chatKey").empty()) continue;
                    ClaimSource src{text(source, "chatKey"), text(source, "chatName"), text(source, "from"),
                                    text(source, "to"), {}};
                    auto lines = source.find("lines");
                    if (lines != source.end() && lines->is_array())
                        for (const json& line : *lines)
                            if (line.is_object())
                                src.lines.push_back({text(line, "day"),
                                                     line.value("fromMe", json(false)).is_boolean() &&
                                                         line.value("fromMe", false),
                                                     text(line, "text")});
                    origin.sources.push_back(std::move(src));
                }
            }
        }
        out.push_back(std::move(origin));
    }
    return out;
}

// Written in the shape parse reads. When there are sources but no facts, an empty-text fact
// carries them; parse skips that empty text but keeps the sources, so they survive a round trip.
std::string toJSON(const std::vector<ClaimOrigin>& origins) {
    json out = json::array();
    for (const ClaimOrigin& origin : origins) {
        json sources = json::array();
        for (const ClaimSource& s : origin.sources) {
            json lines = json::array();
            for (const SourceLine& l : s.lines) lines.push_back({{"day", l.day}, {"fromMe", l.fromMe}, {"text", l.text}});
            sources.push_back({{"chatKey", s.chatKey}, {"chatName", s.chatName}, {"from", s.from}, {"to", s.to},
                               {"lines", lines}});
        }
        json facts = json::array();
        // Every source stays with the first fact: the origin keeps facts and
        // sources side by side, not which fact each source backs.
        for (std::size_t i = 0; i < origin.facts.size(); ++i)
            facts.push_back({{"text", origin.facts[i]}, {"sources", i == 0 ? sources : json::array()}});
        if (origin.facts.empty() && !sources.empty()) facts.push_back({{"text", ""}, {"sources", sources}});
        out.push_back({{"text", origin.text}, {"facts", facts}});
    }
    // The replace handler writes invalid UTF-8 as U+FFFD instead of throwing.
    return out.dump(-1, ' ', false, json::error_handler_t::replace);
}

// The first origin whose text equals the claim, ignoring surrounding blanks, or null if none does.
// The pointer is into origins and is valid only while that vector is unchanged.
const ClaimOrigin* find(const std::vector<ClaimOrigin>& origins, std::string_view claim) {
    for (const ClaimOrigin& origin : origins)
        if (sameText(origin.text, claim)) return &origin;
    return nullptr;
}

}  // namespace ClaimOrigins

// --- the user's claims --------------------------------------------------------

bool UserClaims::isPinned(std::string_view claimText) const {
    // Compares against the pin's text without its bullet mark, ignoring surrounding blanks.
    return std::any_of(pinned.begin(), pinned.end(),
                       [&](const PinnedClaim& pin) { return sameText(pinClaimText(pin), claimText); });
}

// Striking a claim unpins it; a claim already struck is not added twice, and its first date is
// kept.
void UserClaims::strike(const Claims::Span& claim, double now) {
    std::erase_if(pinned, [&](const PinnedClaim& pin) { return sameText(pinClaimText(pin), claim.text); });
    if (std::none_of(struck.begin(), struck.end(), [&](const StruckClaim& s) { return sameText(s.text, claim.text); }))
        struck.push_back({claim.text, claim.section, now});
}

// An index out of range gives nothing. Otherwise the claim is removed and returned, and later
// entries shift down by one.
std::optional<StruckClaim> UserClaims::restore(std::size_t index) {
    if (index >= struck.size()) return std::nullopt;
    StruckClaim claim = std::move(struck[index]);
    struck.erase(struck.begin() + static_cast<std::ptrdiff_t>(index));
    return claim;
}

// Claims of base missing verbatim from edited are gone, and claims of edited missing from base are
// fresh. Each gone claim is paired with at most one fresh claim of its section as a rewrite. The
// pairs update pins, lone gone claims become strikes, and lone fresh ones become pins. Example: "-
// You love climbing." edited to "- You love bouldering." shares only "lov", which fails saySame,
// but both are first in their section, so the second pass pairs them.
void UserClaims::foldEdits(std::string_view base, std::string_view edited, double now) {
    const auto before = Claims::split(base);
    const auto after = Claims::split(edited);
    auto holds = [](const std::vector<Claims::Span>& spans, const std::string& text) {
        return std::any_of(spans.begin(), spans.end(), [&](const Claims::Span& s) { return s.text == text; });
    };
    std::vector<const Claims::Span*> gone, fresh;
    for (const Claims::Span& span : before)
        if (!holds(after, span.text)) gone.push_back(&span);
    for (const Claims::Span& span : after)
        if (!holds(before, span.text)) fresh.push_back(&span);

    // A claim rewritten in place: the gone one and a fresh one of the same
    // section that say the same, or else that stand at the same place among
    // their section's claims and share a word. (A sentence deleted and an
    // unrelated one written in its place are a strike and a pin.)
    auto placeInSection = [](const std::vector<Claims::Span>& spans, const Claims::Span* span) {
        // Spans are matched by address, so span must point into spans; gone points into before and
        // fresh into after, as the calls use them.
        std::size_t place = 0;
        for (const Claims::Span& s : spans) {
            if (&s == span) break;
            if (s.section == span->section) ++place;
        }
        return place;
    };
    std::vector<const Claims::Span*> rewrittenAs(gone.size(), nullptr);
    std::vector<bool> taken(fresh.size(), false);
    // Greedy pairing: each unpaired gone claim takes the first untaken fresh claim of its section
    // that matches. Running the saySame pass first lets close rewordings claim their partners
    // before positional matches do.
    auto pair = [&](auto&& matches) {
        for (std::size_t g = 0; g < gone.size(); ++g) {
            if (rewrittenAs[g]) continue;
            for (std::size_t f = 0; f < fresh.size(); ++f) {
                if (taken[f] || fresh[f]->section != gone[g]->section || !matches(gone[g], fresh[f])) continue;
                rewrittenAs[g] = fresh[f];
                taken[f] = true;
                break;
            }
        }
    };
    pair([](const Claims::Span* a, const Claims::Span* b) {
        return Claims::saySame(Claims::contentWords(a->text), Claims::contentWords(b->text));
    });
    pair([&](const Claims::Span* a, const Claims::Span* b) {
        if (placeInSection(before, a) != placeInSection(after, b)) return false;
        const auto wordsA = Claims::contentWords(a->text), wordsB = Claims::contentWords(b->text);
        return std::any_of(wordsA.begin(), wordsA.end(),
                           [&](const std::string& w) { return std::find(wordsB.begin(), wordsB.end(), w) != wordsB.end(); });
    });

    for (std::size_t g = 0; g < gone.size(); ++g) {
        const Claims::Span& was = *gone[g];
        const Claims::Span* now_ = rewrittenAs[g];
        auto pin = std::find_if(pinned.begin(), pinned.end(),
                                [&](const PinnedClaim& p) { return sameText(pinClaimText(p), was.text); });
        if (pin != pinned.end()) {
            if (now_) {
                // The user's own sentence, rewritten again: still theirs, in place of the same original.
                std::erase_if(struck, [&](const StruckClaim& s) { return sameText(s.text, now_->text); });
                // A bullet gets its "- " back so applyTo writes it as a bullet line. The pin keeps
                // the original it replaces, so that wording still goes.
                pin->text = now_->bullet ? "- " + now_->text : now_->text;
                pin->date = now;
                continue;
            }
            // Taken back: unpinned; what it had replaced is now removed by the user.
            const std::string original = pin->replaces;
            const std::string section = pin->section;
            pinned.erase(pin);
            // strike reads only the text and section; offsets and the bullet flag are placeholders
            // here.
            if (!original.empty()) strike({0, 0, original, section, false}, now);
            continue;
        }
        if (now_) {
            std::erase_if(struck, [&](const StruckClaim& s) { return sameText(s.text, now_->text); });
            pinned.push_back({now_->bullet ? "- " + now_->text : now_->text, now_->section, now, was.text});
            continue;
        }
        strike(was, now);
    }
    for (std::size_t f = 0; f < fresh.size(); ++f) {
        if (taken[f]) continue;
        // What the user writes back is theirs again.
        std::erase_if(struck, [&](const StruckClaim& s) { return sameText(s.text, fresh[f]->text); });
        // Fresh text already pinned is not pinned twice.
        if (!isPinned(fresh[f]->text))
            pinned.push_back({fresh[f]->bullet ? "- " + fresh[f]->text : fresh[f]->text, fresh[f]->section, now, {}});
    }
}

// Content words are computed once per strike, pin and replaced original, with owner names left
// out, so a name alone never makes two claims the same.
std::string UserClaims::applyTo(std::string_view text, const std::vector<std::string>& ownerNames) const {
    if (empty()) return std::string(text);
    std::vector<std::vector<std::string>> struckWords, pinWords, replacedWords;
    for (const StruckClaim& s : struck) struckWords.push_back(Claims::contentWords(s.text, ownerNames));
    for (const PinnedClaim& p : pinned) {
        pinWords.push_back(Claims::contentWords(pinClaimText(p), ownerNames));
        replacedWords.push_back(p.replaces.empty() ? std::vector<std::string>{}
                                                   : Claims::contentWords(p.replaces, ownerNames));
    }
    // A claim goes when it says what a struck claim said, or what a pin says
    // in other words (the pin stands in its place).
    auto goes = [&](std::string_view claim) {
        const auto words = Claims::contentWords(claim, ownerNames);
        for (const auto& w : struckWords)
            if (Claims::saySame(w, words)) return true;
        for (std::size_t i = 0; i < pinned.size(); ++i) {
            // A claim worded exactly as the pin is kept; the pin then finds itself in the text
            // below and is not inserted again.
            if (sameText(pinClaimText(pinned[i]), claim)) continue;
            if (Claims::saySame(pinWords[i], words)) return true;
            // The original of a rewritten claim, in any wording.
            if (!pinned[i].replaces.empty() &&
                (sameText(pinned[i].replaces, claim) || Claims::saySame(replacedWords[i], words)))
                return true;
        }
        return false;
    };

    std::vector<std::string> out;
    // Blank lines and headings are kept, and a bullet line stays or goes whole. A paragraph line
    // is rebuilt from its kept sentences joined by single spaces, and it disappears when every
    // sentence goes.
    for (const Line& line : linesOf(text)) {
        if (trimBlanks(line.text).empty() || heading(line.text)) {
            out.emplace_back(line.text);
            continue;
        }
        if (std::size_t mark = bulletMark(line.text)) {
            if (!goes(line.text.substr(mark))) out.emplace_back(line.text);
            continue;
        }
        std::string kept;
        bool cut = false;
        for (auto [b, e] : sentencesOf(line.text)) {
            std::string_view sentence = line.text.substr(b, e - b);
            if (goes(sentence)) {
                cut = true;
                continue;
            }
            if (!kept.empty()) kept += ' ';
            kept += sentence;
        }
        // A line that loses nothing stays as it was, blanks and all.
        if (!cut) out.emplace_back(line.text);
        else if (!kept.empty()) out.push_back(std::move(kept));
    }

    // Pins stand verbatim at the end of their section, which is made when
    // the new text lacks it.
    for (const PinnedClaim& pin : pinned) {
        const std::string claim = pinClaimText(pin);
        const std::string joined = Strings::join(out, "\n");
        const auto spans = Claims::split(joined);
        if (std::any_of(spans.begin(), spans.end(), [&](const Claims::Span& s) { return s.text == claim; })) continue;
        std::size_t at = out.size();
        bool found = pin.section.empty();
        std::size_t firstHeading = out.size();
        for (std::size_t i = 0; i < out.size(); ++i) {
            auto title = heading(out[i]);
            if (!title) continue;
            // A titled heading on the first line is passed over, so pins without a section go
            // before the next titled heading, or at the end when there is none.
            if (firstHeading == out.size() && !title->empty() && i > 0) firstHeading = i;
            if (found) {
                at = i;
                break;
            }
            if (*title == pin.section) found = true;
        }
        if (pin.section.empty()) at = firstHeading;
        // A missing section is appended after the trimmed end as a blank line, "## " plus its
        // name, a blank line, the pin and a blank line.
        if (!found) {
            while (!out.empty() && trimBlanks(out.back()).empty()) out.pop_back();
            out.insert(out.end(), {"", "## " + pin.section, "", pin.text, ""});
            continue;
        }
        while (at > 0 && trimBlanks(out[at - 1]).empty()) --at;
        out.insert(out.begin() + static_cast<std::ptrdiff_t>(at), pin.text);
    }
    std::string result = Strings::join(out, "\n");
    return result;
}

// Dates are written as numbers, and replaces only when it is non-empty.
std::string UserClaims::toJSON() const {
    json s = json::array(), p = json::array();
    for (const StruckClaim& c : struck) s.push_back({{"text", c.text}, {"section", c.section}, {"date", c.date}});
    for (const PinnedClaim& c : pinned) {
        json pin{{"text", c.text}, {"section", c.section}, {"date", c.date}};
        if (!c.replaces.empty()) pin["replaces"] = c.replaces;
        p.push_back(std::move(pin));
    }
    return json{{"struck", s}, {"pinned", p}}.dump(-1, ' ', false, json::error_handler_t::replace);
}

// Text that parse rejects yields empty claims.
UserClaims UserClaims::fromJSON(std::string_view jsonText) { return parse(jsonText).value_or(UserClaims{}); }

// Nothing is returned only when the top level is not an object, which includes text that fails to
// parse. Items with blank text are skipped, and a missing or non-numeric date reads as 0.
std::optional<UserClaims> UserClaims::parse(std::string_view jsonText) {
    UserClaims out;
    json all = json::parse(jsonText, nullptr, false);
    if (!all.is_object()) return std::nullopt;
    auto read = [&](const char* key, auto& list) {
        auto items = all.find(key);
        if (items == all.end() || !items->is_array()) return;
        for (const json& item : *items) {
            if (!item.is_object()) continue;
            auto t = ClaimOrigins::text(item, "text");
            if (trimBlanks(t).empty()) continue;
            auto date = item.find("date");
            // The braces fill the struct's first fields in order: text, section, date.
            list.push_back({t, ClaimOrigins::text(item, "section"),
                            date != item.end() && date->is_number() ? date->get<double>() : 0.0});
            // Only pinned claims carry replaces, so the test picks the list type at compile time.
            if constexpr (std::is_same_v<std::decay_t<decltype(list)>, std::vector<PinnedClaim>>)
                list.back().replaces = ClaimOrigins::text(item, "replaces");
        }
    };
    read("struck", out.struck);
    read("pinned", out.pinned);
    return out;
}

// The harness gets the texts of struck claims, and pins with their text, bullet mark included, and
// section; dates and replaced originals are left out.
std::string UserClaims::forHarness() const {
    json s = json::array(), p = json::array();
    for (const StruckClaim& c : struck) s.push_back(c.text);
    for (const PinnedClaim& c : pinned) p.push_back({{"text", c.text}, {"section", c.section}});
    return json{{"struck", s}, {"pinned", p}}.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace kf
