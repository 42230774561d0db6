/*
 * Finds the user's own text messages that stand out, scores them, and returns the best as a JSON
 * array. A first pass over all chats collects every word the user wrote, with its counts, dates,
 * first message and, while rare, each chat and date it was used in. It also lists each user text
 * in chat order. A second pass walks that list and rebuilds each chat's tapback counts and answer
 * liveliness baseline whenever the chat changes. It then scores each message by how the other side
 * reacted and by its own words, length and exclamations. Options come from a JSON string, and any
 * exception yields "[]".
 */
#include "corpus/Disclosures.h"

#include <unicode/brkiter.h>
#include <unicode/uchar.h>
#include <unicode/uscript.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <memory>
#include <optional>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "support/Json.h"
#include "support/Unicode.h"

namespace kf::Disclosures {

namespace {

using nlohmann::json;

constexpr double kDay = 86'400;
constexpr std::size_t kAnswerWindow = 8;         // messages after one that may answer it...
constexpr double kAnswerSeconds = 3 * 3600;      // ...within this time
constexpr int kRareUses = 12;                    // a word the user used this often or less is rare
constexpr double kRetoldDays = 45;               // told again in another chat within this time
// Early in a history every word is new: words count as new only once the user
// has written a tenth of their messages, and at least this long...
constexpr double kSettledDays = 90;
constexpr double kSettledShare = 0.1;
constexpr double kSettledMaxDays = 365;           // ...but never later than this
constexpr int kLaterUses = 2;                    // a new word keeps coming back: this many later uses...
constexpr double kLaterSpanDays = 14;            // ...reaching this far past its first use
// At most this many words are listed in each of a result's retold, newWords and novel arrays.
constexpr std::size_t kListedWords = 6;
constexpr std::size_t kCountedNovel = 3;          // words never written before count up to this many
// Upper bound of intensity's score for a single message.
constexpr double kMaxIntensity = 4;
// A pasted document is long and full of "!": neither says more than this much.
constexpr double kMaxLengthBits = 2;
constexpr double kMaxExclaim = 2;

// ---- Words -----------------------------------------------------------------------

// Scripts written without spaces between words, split by dictionary.
bool dictionaryScript(UChar32 c) {
    UErrorCode st = U_ZERO_ERROR;
    switch (uscript_getScript(c, &st)) {
        case USCRIPT_HAN: case USCRIPT_HIRAGANA: case USCRIPT_KATAKANA: case USCRIPT_THAI:
        case USCRIPT_LAO: case USCRIPT_KHMER: case USCRIPT_MYANMAR:
            return true;
        default:
            return false;
    }
}

bool wordCodePoint(UChar32 c) {
    // Letters plus nonspacing and spacing combining marks, so marks of scripts such as Devanagari
    // stay inside a word instead of ending it.
    return u_isalpha(c) || (U_GET_GC_MASK(c) & (U_GC_MN_MASK | U_GC_MC_MASK)) != 0;
}

void appendLower(std::string& out, UChar32 c) {
    char buf[U8_MAX_LENGTH];
    std::int32_t n = 0;
    // buf holds U8_MAX_LENGTH bytes, the longest UTF-8 encoding of one code point, so the
    // unchecked append cannot overrun it.
    U8_APPEND_UNSAFE(buf, n, u_tolower(c));
    out.append(buf, static_cast<std::size_t>(n));
}

UChar32 nextCodePoint(std::string_view s, std::size_t& i) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
    UChar32 c = 0;
    // U8_NEXT moves i past the sequence, at least one byte even on ill-formed input, where c comes
    // back negative; loops over i therefore always progress.
    U8_NEXT(p, i, s.size(), c);
    return c;
}

void dictionaryWords(std::string_view text, std::vector<std::string>& out) {
    // Built once per thread and reused. If creation fails it stays null and dictionary words are
    // simply not added.
    thread_local std::unique_ptr<icu::BreakIterator> it = [] {
        UErrorCode st = U_ZERO_ERROR;
        std::unique_ptr<icu::BreakIterator> b(icu::BreakIterator::createWordInstance(icu::Locale::getRoot(), st));
        if (U_FAILURE(st)) b.reset();
        return b;
    }();
    if (!it) return;
    icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    it->setText(u);
    for (int32_t start = it->first(), end = it->next(); end != icu::BreakIterator::DONE; start = end, end = it->next()) {
        // Statuses from UBRK_WORD_LETTER up cover letter, kana and ideograph words.
        if (it->getRuleStatus() < UBRK_WORD_LETTER) continue;   // blanks, punctuation, numbers
        icu::UnicodeString piece = u.tempSubStringBetween(start, end);
        // The piece's first code point decides which minimum length applies to all of it.
        const UChar32 first = piece.char32At(0);
        // Words of the scripts with spaces keep their usual minimum; two
        // characters of Han or kana are already a word worth comparing.
        if (!dictionaryScript(first) && piece.countChar32() < 4) continue;
        if (dictionaryScript(first) && piece.countChar32() < 2) continue;
        // Lowercased like words() lowercases, so the same word from either path compares equal.
        piece.toLower(icu::Locale::getRoot());
        std::string w;
        piece.toUTF8String(w);
        out.push_back(std::move(w));
    }
}

// ---- Answers -----------------------------------------------------------------------

bool emoji(UChar32 c) {
    // The main emoji blocks plus the miscellaneous symbols and dingbats blocks.
    return (c >= 0x1F300 && c <= 0x1FAFF) || (c >= 0x2600 && c <= 0x27BF);
}

// How lively a message reads, in any script: repeated ! and ?, shouting in
// capitals, stretched letters ("noooo"), emoji.
double intensity(std::string_view s) {
    // Example: "hiii!!" has a run of three i (+1), a run of two marks (+1) and a "!" (+0.5), which
    // totals 2.5. Its four cased letters are all lowercase, so there is no shouting.
    double score = 0;
    int upper = 0, cased = 0, emojis = 0;
    UChar32 previous = -1;
    int run = 0, marks = 0;
    bool stretched = false, bang = false;
    for (std::size_t i = 0; i < s.size();) {
        const UChar32 c = nextCodePoint(s, i);
        if (c == '!' || c == 0xFF01 || c == '?' || c == 0xFF1F) {
            ++marks;
            bang = bang || c == '!' || c == 0xFF01;
        } else {
            // Each run of two or more ! or ? adds 1, counted when the run ends or at the end of
            // the text.
            if (marks >= 2) score += 1;
            marks = 0;
        }
        if (u_isUUppercase(c)) ++upper, ++cased;
        else if (u_isULowercase(c)) ++cased;
        if (emoji(c)) ++emojis;
        // Counts consecutive identical letters; any other code point restarts the run at 1.
        run = c == previous && u_isalpha(c) ? run + 1 : 1;
        stretched = stretched || run >= 3;
        previous = c;
    }
    if (marks >= 2) score += 1;
    if (bang) score += 0.5;
    // Shouting needs at least four cased letters, of which at least 60% are uppercase.
    if (cased >= 4 && upper * 10 >= cased * 6) score += 1;
    if (stretched) score += 1;
    // Each emoji adds 0.5, up to three of them.
    score += 0.5 * std::min(emojis, 3);
    return std::min(score, kMaxIntensity);
}

std::size_t codePoints(std::string_view s) {
    std::size_t n = 0;
    // Counts bytes that are not UTF-8 continuation bytes, which is one per code point of valid
    // UTF-8.
    for (char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    return n;
}

std::size_t exclamations(std::string_view s) {
    std::size_t n = 0;
    bool in = false;
    for (std::size_t i = 0; i < s.size();) {
        const UChar32 c = nextCodePoint(s, i);
        const bool mark = c == '!' || c == 0xFF01;
        // Counts runs, not marks: "wow!!! ok!" gives 2.
        n += mark && !in;
        in = mark;
    }
    return n;
}

// ---- The scan --------------------------------------------------------------------

struct Use {
    // One use of a rare word: the chat's position in the span and the message date.
    std::uint32_t chat;
    double date;
};

struct WordStat {
    // Number of the user's messages containing the word; words() lists each word once per message.
    int count = 0;
    double firstDate = 0, lastDate = 0;
    std::uint32_t firstMessage = 0;   // the user's message that used it first
    std::vector<Use> uses;            // kept while the word is rare
};

// One of the user's messages.
struct Said {
    // Position of the chat in the span and of the message within the chat.
    std::uint32_t chat, index;
    std::uint32_t wordsFrom, wordsTo;   // its word ids in the flat list
};

struct Weights {
    // Defaults, each replaceable through the "weights" object of the options.
    double love = 3, emphasize = 3, like = 1, laugh = 0.5, otherTapbacks = 0.5;
    double answers = 0.2, excitement = 0.6, quickReply = 0.5;
    double retold = 1.5, newWords = 1.5, novel = 0.7, length = 0.5, exclaim = 0.3;
};

struct Options {
    Weights weights;
    // Most results returned.
    std::size_t limit = 500;
    // Only scores strictly above this are kept.
    double minScore = 0;
};

Options decode(const std::string& text) {
    Options o;
    // Parsing without exceptions yields a discarded value on bad input, which is not an object, so
    // every default stays.
    json doc = json::parse(text, nullptr, false);
    if (!doc.is_object()) return o;
    if (auto it = doc.find("limit"); it != doc.end())
        if (auto n = Json::integer(*it); n && *n >= 0) o.limit = static_cast<std::size_t>(*n);
    if (auto it = doc.find("minScore"); it != doc.end() && it->is_number()) o.minScore = it->get<double>();
    auto w = doc.find("weights");
    if (w == doc.end() || !w->is_object()) return o;
    const std::pair<const char*, double*> fields[] = {
        {"love", &o.weights.love},           {"emphasize", &o.weights.emphasize},
        {"like", &o.weights.like},           {"laugh", &o.weights.laugh},
        {"otherTapbacks", &o.weights.otherTapbacks}, {"answers", &o.weights.answers},
        {"excitement", &o.weights.excitement}, {"quickReply", &o.weights.quickReply},
        {"retold", &o.weights.retold},       {"newWords", &o.weights.newWords},
        {"novel", &o.weights.novel},
        {"length", &o.weights.length},       {"exclaim", &o.weights.exclaim},
    };
    for (const auto& [name, field] : fields)
        if (auto it = w->find(name); it != w->end() && it->is_number()) *field = it->get<double>();
    return o;
}

bool isText(const Message& m) { return m.text() && !m.text()->empty() && !m.tapback() && !m.isSystemEvent; }

// Takes its argument by value, so nth_element reorders only the copy. Returns the upper middle for
// an even count and 0 when empty.
double median(std::vector<double> v) {
    if (v.empty()) return 0;
    auto mid = v.begin() + static_cast<long>(v.size() / 2);
    std::nth_element(v.begin(), mid, v.end());
    return *mid;
}

}  // namespace

// Splits text into lowercased words, each listed once and in sorted order. ASCII letters take a
// fast path, and other letters and marks are decoded with ICU. A word is kept when its letters,
// not counting marks, reach minLetters. Code points of dictionary scripts end the current word and
// make dictionaryWords split the whole text again.
std::vector<std::string> words(std::string_view text, std::size_t minLetters) {
    std::vector<std::string> out;
    std::string current;
    std::size_t letters = 0;
    bool dictionary = false, syllables = false;
    // Hangul writes a syllable a character: two of them are a word already.
    auto flush = [&] {
        // Example: "안녕" has two letters. With minLetters 4 the threshold becomes min(4, 2) = 2, so
        // the word is kept.
        if (letters >= (syllables ? std::min<std::size_t>(minLetters, 2) : minLetters)) out.push_back(current);
        current.clear();
        letters = 0;
        syllables = false;
    };
    for (std::size_t i = 0; i < text.size();) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte < 0x80) {
            ++i;
            // OR-ing 0x20 folds ASCII capitals to lowercase. Digits, spaces and punctuation end
            // the word.
            if ((byte | 0x20) >= 'a' && (byte | 0x20) <= 'z') {
                current.push_back(static_cast<char>(byte | 0x20));
                ++letters;
            } else {
                flush();
            }
            continue;
        }
        const UChar32 c = nextCodePoint(text, i);
        if (dictionaryScript(c)) {
            dictionary = true;
            // The dictionary-script code point itself is not added here; dictionaryWords finds
            // those words.
            flush();
        } else if (wordCodePoint(c)) {
            appendLower(current, c);
            // Marks are appended but do not count towards the minimum.
            letters += u_isalpha(c) ? 1 : 0;
            syllables = syllables || (c >= 0xAC00 && c <= 0xD7AF);
        } else {
            flush();
        }
    }
    flush();
    // The break iterator also returns the spaced-script words found above; the sort and unique
    // below drop those duplicates.
    if (dictionary) dictionaryWords(text, out);
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

std::string scanJSON(std::span<const Chat> chats, const std::string& optsJSON) {
    // Everything runs inside the try, so a parse, allocation or any other exception returns "[]".
    try {
        const Options opts = decode(optsJSON);
        const Weights& w = opts.weights;

        // Every word the user wrote, with where and when.
        std::unordered_map<std::string, std::uint32_t> ids;
        std::vector<WordStat> stats;
        std::vector<std::uint32_t> flat;
        std::vector<Said> said;
        std::vector<double> lengths;
        // Takes each chat's first message as its earliest, so it relies on messages being in date
        // order.
        double start = INFINITY;
        for (std::uint32_t c = 0; c < chats.size(); ++c) {
            const Chat& chat = chats[c];
            if (!chat.messages.empty()) start = std::min(start, chat.messages.front().date);
            for (std::uint32_t i = 0; i < chat.messages.size(); ++i) {
                const Message& m = chat.messages[i];
                // Only the user's own non-empty, non-tapback, non-system texts are scanned.
                if (!m.isFromMe || !isText(m)) continue;
                lengths.push_back(static_cast<double>(codePoints(*m.text())));
                const auto from = static_cast<std::uint32_t>(flat.size());
                // The index this message will have in said, recorded as a word's first message.
                const auto self = static_cast<std::uint32_t>(said.size());
                for (std::string& word : words(*m.text())) {
                    auto [it, fresh] = ids.try_emplace(std::move(word), static_cast<std::uint32_t>(stats.size()));
                    if (fresh) stats.emplace_back();
                    WordStat& s = stats[it->second];
                    // Tracks the earliest-dated use, not the first one seen, since chats are
                    // visited one after another.
                    if (s.count == 0 || m.date < s.firstDate) s.firstDate = m.date, s.firstMessage = self;
                    if (s.count == 0 || m.date > s.lastDate) s.lastDate = m.date;
                    ++s.count;
                    if (s.count <= kRareUses) s.uses.push_back({c, m.date});
                    else if (!s.uses.empty()) s.uses = {};
                    flat.push_back(it->second);
                }
                said.push_back({c, i, from, static_cast<std::uint32_t>(flat.size())});
            }
        }
        std::vector<const std::string*> names(stats.size());
        // Points at the map's keys, which keep their addresses for as long as ids lives.
        for (const auto& [word, id] : ids) names[id] = &word;
        // At least 1, so the length ratio never divides by zero.
        const double usualLength = std::max(1.0, median(lengths));
        std::vector<double> dates;
        dates.reserve(said.size());
        for (const Said& s : said) dates.push_back(chats[s.chat].messages[s.index].date);
        double settled = start + kSettledDays * kDay;
        if (!dates.empty()) {
            // Index floor(size × 0.1) after nth_element is the date of the user's tenth-percentile
            // message. Example: with the history starting on day 0 and that message on day 30,
            // settled becomes clamp(30, 90, 365) = day 90. If it fell on day 500, settled would be
            // day 365.
            auto tenth = dates.begin() + static_cast<long>(static_cast<double>(dates.size()) * kSettledShare);
            std::nth_element(dates.begin(), tenth, dates.end());
            settled = std::clamp(*tenth, settled, start + kSettledMaxDays * kDay);
        }

        struct Found {
            double score;
            std::uint32_t chat, index;
            json item;
        };
        std::vector<Found> found;
        // Sentinel that makes the first message build its chat's data. Because said is in chat
        // order, each chat is built once.
        std::uint32_t chatOf = UINT32_MAX;
        std::vector<std::array<int, 5>> reactions;   // per message of the chat: love, emphasize, like, laugh, other
        double baseline = 0;
        for (std::uint32_t k = 0; k < said.size(); ++k) {
            const Said& s = said[k];
            const Chat& chat = chats[s.chat];
            if (s.chat != chatOf) {
                // The chat's tapbacks by their target, and how lively its answers usually are.
                chatOf = s.chat;
                // Indexed by the tapback's reactsTo, one slot per message of the chat.
                reactions.assign(chat.messages.size(), {0, 0, 0, 0, 0});
                double sum = 0;
                std::size_t n = 0;
                for (const Message& m : chat.messages) {
                    if (m.isFromMe) continue;
                    // Only the other side's tapbacks whose target lies inside the chat are
                    // counted.
                    if (m.tapback() && m.reactsTo >= 0 && static_cast<std::size_t>(m.reactsTo) < chat.messages.size()) {
                        const std::string_view kind = *m.tapback();
                        // Any kind other than these four goes to the last slot.
                        const int slot = kind == "loved" ? 0 : kind == "emphasized" ? 1 : kind == "liked" ? 2
                                       : kind == "laughed" ? 3 : 4;
                        ++reactions[static_cast<std::size_t>(m.reactsTo)][static_cast<std::size_t>(slot)];
                    } else if (isText(m)) {
                        sum += intensity(*m.text());
                        ++n;
                    }
                }
                // Mean intensity of the other side's texts in this chat, or 0 when there are none.
                baseline = n ? sum / static_cast<double>(n) : 0;
            }
            const Message& m = chat.messages[s.index];
            const auto& r = reactions[s.index];

            // The other side's answers that follow.
            int answers = 0;
            double lively = 0, firstReply = -1;
            // Looks at up to kAnswerWindow following messages and stops at the first one more than
            // three hours later. The user's own and non-text messages are skipped but still use up
            // the window.
            for (std::size_t j = s.index + 1; j < chat.messages.size() && j <= s.index + kAnswerWindow; ++j) {
                const Message& a = chat.messages[j];
                if (a.date - m.date > kAnswerSeconds) break;
                if (a.isFromMe || !isText(a)) continue;
                ++answers;
                lively += intensity(*a.text());
                // Minutes until the first answer; -1 means there was no answer.
                if (firstReply < 0) firstReply = (a.date - m.date) / 60;
            }
            // Liveliness beyond what the baseline predicts for that many answers, never negative.
            // Example: answers scoring 2 and 1.5 against a baseline of 0.5 give 3.5 - 1 = 2.5.
            const double excitement = std::max(0.0, lively - baseline * answers);

            json retold = json::array(), fresh = json::array(), novel = json::array();
            for (std::uint32_t t = s.wordsFrom; t < s.wordsTo; ++t) {
                const WordStat& ws = stats[flat[t]];
                // A rare word counts as retold when the user also used it in another chat within
                // 45 days of this message.
                if (ws.count <= kRareUses && retold.size() < kListedWords) {
                    const bool elsewhere = std::any_of(ws.uses.begin(), ws.uses.end(), [&](const Use& u) {
                        return u.chat != s.chat && std::fabs(u.date - m.date) <= kRetoldDays * kDay;
                    });
                    if (elsewhere) retold.push_back(*names[flat[t]]);
                }
                // New-word credit goes only to the message that first used the word, and only once
                // the history has settled.
                if (ws.firstMessage != k || ws.firstDate < settled) continue;
                // A word the user never wrote before; one that keeps coming back names something new in their life.
                if (ws.count > kLaterUses && ws.lastDate - ws.firstDate >= kLaterSpanDays * kDay) {
                    if (fresh.size() < kListedWords) fresh.push_back(*names[flat[t]]);
                } else if (novel.size() < kListedWords) {
                    novel.push_back(*names[flat[t]]);
                }
            }
            // Example: 40 code points against a usual 10 give ratio 4, and log2 4 = 2 is the cap,
            // worth 0.5 × 2 = 1 point. Messages at or below the usual length get nothing.
            const double lengthRatio = static_cast<double>(codePoints(*m.text())) / usualLength;
            const double exclaim = std::min(kMaxExclaim, static_cast<double>(exclamations(*m.text())));
            // A reply counts as quick when the first answer came within five minutes.
            const double quick = firstReply >= 0 && firstReply <= 5 ? 1 : 0;
            // Up to six novel words are listed, but at most three add to the score.
            const double score = w.love * r[0] + w.emphasize * r[1] + w.like * r[2] + w.laugh * r[3] +
                                 w.otherTapbacks * r[4] + w.answers * answers + w.excitement * excitement +
                                 w.quickReply * quick + w.retold * static_cast<double>(retold.size()) +
                                 w.newWords * static_cast<double>(fresh.size()) +
                                 w.novel * static_cast<double>(std::min<std::size_t>(novel.size(), kCountedNovel)) +
                                 w.length * std::clamp(std::log2(lengthRatio), 0.0, kMaxLengthBits) +
                                 w.exclaim * exclaim;
            // Written as a negation so that a NaN score, which compares false, is dropped too.
            if (!(score > opts.minScore)) continue;
            found.push_back({score, s.chat, s.index,
                             {{"chat", s.chat},
                              {"index", s.index},
                              {"day", Unicode::isoDay(m.date)},
                              {"score", std::round(score * 100) / 100},
                              {"love", r[0]},
                              {"emphasize", r[1]},
                              {"like", r[2]},
                              {"laugh", r[3]},
                              {"otherTapbacks", r[4]},
                              {"answers", answers},
                              {"firstReplyMinutes", firstReply < 0 ? -1.0 : std::round(firstReply * 10) / 10},
                              {"excitement", std::round(excitement * 100) / 100},
                              {"retold", std::move(retold)},
                              {"newWords", std::move(fresh)},
                              {"novel", std::move(novel)},
                              {"lengthRatio", std::round(lengthRatio * 100) / 100},
                              {"exclaim", exclaim}}});
        }
        const std::size_t keep = std::min(opts.limit, found.size());
        // Orders only the kept prefix, by score descending, then by chat and index, so equal
        // scores come out in a fixed order.
        std::partial_sort(found.begin(), found.begin() + static_cast<long>(keep), found.end(),
                          [](const Found& a, const Found& b) {
                              return a.score != b.score ? a.score > b.score
                                                        : a.chat != b.chat ? a.chat < b.chat : a.index < b.index;
                          });
        json out = json::array();
        for (std::size_t i = 0; i < keep; ++i) out.push_back(std::move(found[i].item));
        // Invalid UTF-8 in the listed words is replaced rather than making dump throw;
        // ensure_ascii is off.
        return out.dump(-1, ' ', false, json::error_handler_t::replace);
    } catch (...) {
        // Any failure during the scan yields an empty array rather than propagating.
        return "[]";
    }
}

}  // namespace kf::Disclosures
