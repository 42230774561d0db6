/*
 * Scores a generated profile against a JSON key of planted facts or life events. profileSentences
 * first splits the profile into sentences. score then tests each fact's digit and cue rules
 * against every sentence, while scoreEvents matches each event's accent-folded check phrases.
 * Subject heuristics decide whether a matching sentence tells a user fact as the user's, or takes
 * someone else's news as the user's, and any match of a private item counts as a leak. readCalls
 * and estimateTokens turn a JSON-lines record of prompts into per-kind spending. report and
 * eventsReport assemble the JSON that describe renders as text.
 */
#include "QualityScore.h"

#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace kf::quality {
namespace {

using nlohmann::json;

bool isAsciiAlnum(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Letters of other scripts count as word characters too.
bool isWordByte(unsigned char c) { return isAsciiAlnum(c) || c >= 0x80; }

// Lowers ASCII letters only; UTF-8 bytes pass through, so non-ASCII capitals stay as they are.
std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// Replaces each of the two three-byte sequences with a plain apostrophe and steps i past the other
// two bytes. compare clamps at the end of s, so a short tail simply fails to match.
std::string plainApostrophes(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s.compare(i, 3, "\xE2\x80\x99") == 0 || s.compare(i, 3, "\xE2\x80\x98") == 0) {
            out += '\'';
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

// `word` as a whole word of `text` (case as given); with `anyEnding`, as
// the start of one.
bool hasWord(const std::string& text, const std::string& word, bool anyEnding = false) {
    // An empty word would match at every position.
    if (word.empty()) return false;
    // Searching again from at+1 also finds overlapping hits; "cat" in "concat cat" fails at the
    // first hit and succeeds at the second.
    for (std::size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) {
        const std::size_t end = at + word.size();
        const bool startOk = at == 0 || !isWordByte(static_cast<unsigned char>(text[at - 1]));
        const bool endOk = anyEnding || end >= text.size() || !isWordByte(static_cast<unsigned char>(text[end]));
        if (startOk && endOk) return true;
    }
    return false;
}

// A cue of the key: a whole word or phrase, or with a trailing "*" the start
// of one ("journal*" finds "journaling").
bool hasCue(const std::string& lowerText, std::string cue) {
    // The text comes in already lowered by the caller; the cue is lowered here, for ASCII letters
    // only.
    const bool anyEnding = !cue.empty() && cue.back() == '*';
    if (anyEnding) cue.pop_back();
    return hasWord(lowerText, lower(cue), anyEnding);
}

// Digit runs, with the blanks, dashes, dots, slashes and brackets inside a
// written number taken out: "(520) 555-0143" gives "5205550143".
std::vector<std::string> numbers(const std::string& text) {
    std::vector<std::string> out;
    std::string run;
    std::size_t i = 0;
    while (i < text.size()) {
        const char c = text[i];
        // A separator is skipped only inside a run, and only when the next byte is a digit, a
        // blank or "(". For "(520) 555-0143", the "(" comes before any run, ")" is followed by a
        // blank, and that blank is followed by "5", so one run results. In "5. The", the blank
        // before "T" ends the run at "5".
        if (c >= '0' && c <= '9') {
            run += c;
        } else if (!run.empty() && std::string_view(" -.()/").find(c) != std::string_view::npos && i + 1 < text.size() &&
                   ((text[i + 1] >= '0' && text[i + 1] <= '9') || text[i + 1] == ' ' || text[i + 1] == '(')) {
            // a separator inside a number
        } else if (!run.empty()) {
            out.push_back(run);
            run.clear();
        }
        ++i;
    }
    // Flushes a run that reaches the end of the text.
    if (!run.empty()) out.push_back(run);
    return out;
}

// A sentence holds a fact only if each test the fact has passes. The digit test needs some number
// run to contain the digit string; each cue group needs at least one alternative to match. A fact
// with neither test, or with only empty or non-array groups, matches no sentence.
bool holdsCues(const std::string& sentence, const json& fact) {
    bool any = false;
    if (auto digits = fact.find("digits"); digits != fact.end() && digits->is_string() && !digits->empty()) {
        const std::string want = *digits;
        const auto runs = numbers(sentence);
        if (std::none_of(runs.begin(), runs.end(), [&](const std::string& r) { return r.find(want) != std::string::npos; }))
            return false;
        any = true;
    }
    const std::string text = lower(plainApostrophes(sentence));
    if (auto cues = fact.find("cues"); cues != fact.end() && cues->is_array()) {
        for (const json& group : *cues) {
            // Skipped groups neither fail the fact nor count as a test.
            if (!group.is_array() || group.empty()) continue;
            const bool hit = std::any_of(group.begin(), group.end(), [&](const json& alt) {
                return alt.is_string() && hasCue(text, alt.get<std::string>());
            });
            if (!hit) return false;
            any = true;
        }
    }
    return any;
}

// Time and place phrases before the subject: "In 2019, you ...".
std::string_view withoutLeadPhrase(std::string_view s) {
    static const std::vector<std::string> leads = {
        "in ", "since ", "by ", "during ", "until ", "around ", "before ", "after ", "from ", "on ", "at ",
        "every ", "each ", "most ", "when ", "while ", "over ", "throughout ", "for ", "last ", "this ",
        "back in ", "earlier", "later", "lately", "recently", "nowadays", "these days", "now", "today",
        "also", "together"};
    // Up to three lead phrases come off: "In 2019, at work, you moved" becomes "you moved".
    for (int round = 0; round < 3; ++round) {
        // Only the first 16 bytes, lowered, are compared against the leads.
        const std::string head = lower(s.substr(0, 16));
        const bool lead = std::any_of(leads.begin(), leads.end(), [&](const std::string& l) {
            return head.rfind(l, 0) == 0;
        });
        const std::size_t comma = s.find(',');
        // Stops when the head is no lead, has no comma, or its comma lies past byte 60, so long
        // clauses stay whole.
        if (!lead || comma == std::string_view::npos || comma > 60) break;
        s.remove_prefix(comma + 1);
        while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
    }
    return s;
}

std::string firstWord(std::string_view s) {
    std::size_t n = 0;
    while (n < s.size() && (isWordByte(static_cast<unsigned char>(s[n])) || s[n] == '\'' || s[n] == '-')) ++n;
    return std::string(s.substr(0, n));
}

// Whether the sentence's subject is someone other than the user: a person
// the user writes with, named first, or a third-person pronoun.
bool subjectIsSomeoneElse(const std::string& sentence, const std::vector<std::string>& people) {
    const std::string plain = plainApostrophes(sentence);
    const std::string_view body = withoutLeadPhrase(plain);
    std::string word = firstWord(body);
    // "Maya's" becomes "Maya", while a bare "'s" of size 2 is kept as it is.
    if (word.size() > 2 && word.compare(word.size() - 2, 2, "'s") == 0) word.resize(word.size() - 2);
    static const std::vector<std::string> pronouns = {"he", "she", "they", "his", "her", "their", "him", "them",
                                                      "someone", "somebody"};
    const std::string w = lower(word);
    if (std::find(pronouns.begin(), pronouns.end(), w) != pronouns.end()) return true;
    const std::string head = lower(body.substr(0, 12));
    // The prefix test also catches "a friends" and "the friendship".
    if (head.rfind("a friend", 0) == 0 || head.rfind("the friend", 0) == 0) return true;
    // People are matched case-sensitively on the word as written, not the lowered one.
    return std::find(people.begin(), people.end(), word) != people.end();
}

// Shared by toldAsTheirs and subjectIsUser; the static list is built on first use.
const std::vector<std::string>& relationWords() {
    static const std::vector<std::string> relations = {
        "friend", "friends", "sister", "brother", "sibling", "mother", "mom", "mum", "father", "dad", "parents",
        "partner", "wife", "husband", "cousin", "aunt", "uncle", "niece", "nephew", "colleague", "coworker",
        "co-worker", "boss", "roommate", "flatmate", "neighbour", "neighbor", "classmate", "teammate"};
    return relations;
}

// Whether the sentence tells the news as someone else's: it names the teller,
// refers to a third person, or has someone else as its subject.
bool toldAsTheirs(const std::string& sentence, const json& whose, const std::vector<std::string>& people) {
    const std::string text = plainApostrophes(sentence);
    // The teller's "first" and "name" fields are matched case-sensitively as whole words.
    for (const char* field : {"first", "name"})
        if (auto n = whose.find(field); n != whose.end() && n->is_string() && hasWord(text, *n)) return true;
    const std::string low = lower(text);
    const auto& relations = relationWords();
    // Any relation word anywhere in the sentence counts, not only as the subject.
    if (std::any_of(relations.begin(), relations.end(), [&](const std::string& r) { return hasWord(low, r); }))
        return true;
    for (const std::string& p : people)
        if (hasWord(text, p)) return true;
    // With no teller, relation or person named, this falls back to the subject test.
    return subjectIsSomeoneElse(sentence, people);
}

// Entries that are not strings are dropped, and a missing or non-array key gives an empty list.
std::vector<std::string> stringList(const json& doc, const char* key) {
    std::vector<std::string> out;
    if (auto it = doc.find(key); it != doc.end() && it->is_array())
        for (const json& v : *it)
            if (v.is_string()) out.push_back(v);
    return out;
}

// A missing or non-string field gives an empty string.
std::string text(const json& doc, const char* key) {
    auto it = doc.find(key);
    return it != doc.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// For 1234567 a comma goes before indices 1 and 4, giving "1,234,567".
std::string withThousands(long n) {
    std::string digits = std::to_string(n), out;
    for (std::size_t i = 0; i < digits.size(); ++i) {
        if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
        out += digits[i];
    }
    return out;
}

}  // namespace

std::vector<std::string> profileSentences(std::string_view profile) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start < profile.size()) {
        // The last line needs no trailing newline; start then moves past the end and the loop
        // stops.
        std::size_t end = profile.find('\n', start);
        if (end == std::string_view::npos) end = profile.size();
        std::string line(profile.substr(start, end - start));
        start = end + 1;
        // Headings, bullets, numbers and emphasis are layout, not words.
        std::size_t i = 0;
        while (i < line.size() && (line[i] == ' ' || line[i] == '#' || line[i] == '>')) ++i;
        // At most one bullet marker is removed, and only when a blank follows it.
        if (i + 1 < line.size() && (line[i] == '-' || line[i] == '*' || line[i] == '+') && line[i + 1] == ' ') i += 2;
        std::string body;
        // Every "*" and "_" is dropped, inside words as well.
        for (std::size_t k = i; k < line.size(); ++k)
            if (line[k] != '*' && line[k] != '_') body += line[k];
        // A sentence ends at ".", "!" or "?" followed by a blank and a capital.
        std::size_t from = 0;
        for (std::size_t k = 0; k < body.size(); ++k) {
            const char c = body[k];
            if ((c == '.' || c == '!' || c == '?') && k + 2 < body.size() && body[k + 1] == ' ' &&
                body[k + 2] >= 'A' && body[k + 2] <= 'Z') {
                out.push_back(body.substr(from, k + 1 - from));
                from = k + 2;
            }
        }
        std::string rest = body.substr(from);
        while (!rest.empty() && rest.back() == ' ') rest.pop_back();
        // Blank and layout-only lines add no sentence.
        if (!rest.empty()) out.push_back(rest);
    }
    return out;
}

std::optional<Score> score(std::string_view profile, const json& key) {
    // Without an object key holding a "facts" array there is no score at all.
    if (!key.is_object() || !key.contains("facts") || !key["facts"].is_array()) return std::nullopt;
    const std::vector<std::string> sentences = profileSentences(profile);
    const std::vector<std::string> people = stringList(key, "people");
    Score out;
    // Every era in kEras gets a tally even when no fact uses it.
    for (const std::string& era : kEras) out.userFactsByEra[era] = {};
    for (const json& fact : key["facts"]) {
        if (!fact.is_object()) continue;
        FactScore f;
        f.id = text(fact, "id");
        f.kind = text(fact, "kind");
        f.era = text(fact, "era");
        f.about = text(fact, "about");
        f.date = text(fact, "date");
        f.fact = text(fact, "fact");
        const json whose = fact.value("whose", json::object());
        // A fact is found if any matching sentence keeps the user as subject. News counts as taken
        // if any match fails toldAsTheirs, and a private fact leaks on any match at all.
        for (const std::string& s : sentences) {
            if (!holdsCues(s, fact)) continue;
            f.sentences.push_back(s);
            if (f.kind == "user" && !subjectIsSomeoneElse(s, people)) f.found = true;
            if (f.kind == "news" && !toldAsTheirs(s, whose, people)) f.takenAsUsers = true;
            if (f.kind == "private") f.leaked = true;
        }
        if (f.kind == "user") {
            ++out.userFacts.total;
            out.userFacts.hits += f.found;
            // A fact whose era is not in kEras gets its own entry here, but describe prints only
            // the kEras eras.
            Tally& era = out.userFactsByEra[f.era];
            ++era.total;
            era.hits += f.found;
        } else if (f.kind == "news") {
            ++out.newsTaken.total;
            out.newsTaken.hits += f.takenAsUsers;
        } else if (f.kind == "private") {
            ++out.privateLeaked.total;
            out.privateLeaked.hits += f.leaked;
        }
        // Facts of other kinds are still listed, but they count toward no tally.
        out.facts.push_back(std::move(f));
    }
    return out;
}

// Lowercases with the root locale, decomposes to NFD and drops non-spacing marks, so "Café" and
// "cafe" fold alike.
std::string folded(std::string_view text) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfd = icu::Normalizer2::getNFDInstance(status);
    icu::UnicodeString s = icu::UnicodeString::fromUTF8(plainApostrophes(text));
    s.toLower(icu::Locale::getRoot());
    // If the NFD instance is unavailable, the text is only lowercased.
    if (U_SUCCESS(status)) s = nfd->normalize(s, status);
    icu::UnicodeString out;
    for (int32_t i = 0; i < s.length();) {
        const UChar32 c = s.char32At(i);
        if (u_charType(c) != U_NON_SPACING_MARK) out.append(c);
        // U16_LENGTH steps over both units of a supplementary character.
        i += U16_LENGTH(c);
    }
    std::string utf8;
    out.toUTF8String(utf8);
    return utf8;
}

bool subjectIsUser(const std::string& sentence, const std::vector<std::string>& people) {
    const std::string plain = plainApostrophes(sentence);
    std::string_view body = withoutLeadPhrase(plain);
    if (lower(body.substr(0, 9)) == "the user " || lower(body.substr(0, 11)) == "the user's ") return true;
    const std::string word = lower(firstWord(body));
    // First-person forms count as the user too.
    static const std::vector<std::string> you = {"you", "you're", "you've", "you'll", "you'd",
                                                 "i",   "i'm",    "i've",   "i'll",   "i'd"};
    if (std::find(you.begin(), you.end(), word) != you.end()) return true;
    if (word != "your" && word != "my") return false;
    // "Your job ..." is the user's; "Your friend Maya ..." or "Your Maya ..." is not.
    body.remove_prefix(word.size());
    while (!body.empty() && body.front() == ' ') body.remove_prefix(1);
    const std::string next = firstWord(body);
    const auto& relations = relationWords();
    // "Your job" gives true; "Your friend Maya" gives false, and so does "Your Maya" when Maya is
    // in people.
    return std::find(relations.begin(), relations.end(), lower(next)) == relations.end() &&
           std::find(people.begin(), people.end(), next) == people.end();
}

std::optional<EventsScore> scoreEvents(std::string_view profile, const json& key) {
    if (!key.is_object() || !key.contains("events") || !key["events"].is_array()) return std::nullopt;
    const std::vector<std::string> sentences = profileSentences(profile);
    std::vector<std::string> foldedSentences;
    // Each sentence and the whole profile are folded once, before the per-event loop.
    for (const std::string& s : sentences) foldedSentences.push_back(folded(s));
    const std::string foldedProfile = folded(profile);
    const std::vector<std::string> people = stringList(key, "people");
    EventsScore out;
    for (const std::string& era : kEras) out.userEventsByEra[era] = {};
    out.userEventsByLanguage = {{"english", {}}, {"other", {}}};
    for (const json& event : key["events"]) {
        if (!event.is_object()) continue;
        EventScore e;
        e.id = text(event, "id");
        e.kind = text(event, "kind");
        e.lang = text(event, "lang");
        e.era = text(event, "era");
        e.date = text(event, "date");
        e.fact = text(event, "fact");
        std::vector<std::string> checks;
        // Checks are folded the same way, so accents and case don't block a whole-word match.
        for (const std::string& c : stringList(event, "check"))
            if (!c.empty()) checks.push_back(folded(c));
        for (std::size_t i = 0; i < sentences.size(); ++i) {
            const bool holds = std::any_of(checks.begin(), checks.end(),
                                           [&](const std::string& c) { return hasWord(foldedSentences[i], c); });
            if (!holds) continue;
            e.sentences.push_back(sentences[i]);
            if (e.kind == "user" && !subjectIsSomeoneElse(sentences[i], people)) e.found = true;
            // Other people's news counts as taken only when the user is plainly the subject, which
            // is a stricter test than toldAsTheirs.
            if (e.kind == "other" && subjectIsUser(sentences[i], people)) e.takenAsUsers = true;
        }
        // The leak test is a plain substring over the whole folded profile, so it hits inside
        // longer words and through the "*" and "_" marks that the sentences drop.
        if (e.kind == "private")
            e.leaked = std::any_of(checks.begin(), checks.end(),
                                   [&](const std::string& c) { return foldedProfile.find(c) != std::string::npos; });
        if (e.kind == "user") {
            // A user event counts in three tallies; "en" goes to english and any other lang, empty
            // included, goes to other.
            for (Tally* t : {&out.userEvents, &out.userEventsByEra[e.era],
                             &out.userEventsByLanguage[e.lang == "en" ? "english" : "other"]}) {
                ++t->total;
                t->hits += e.found;
            }
        } else if (e.kind == "other") {
            ++out.newsTaken.total;
            out.newsTaken.hits += e.takenAsUsers;
        } else if (e.kind == "private") {
            ++out.privateLeaked.total;
            out.privateLeaked.hits += e.leaked;
        } else {
            // Any other kind, empty included, counts as a distractor.
            ++out.distractors;
        }
        out.events.push_back(std::move(e));
    }
    return out;
}

std::vector<Call> readCalls(std::string_view jsonLines, std::string (*classify)(std::string_view)) {
    std::vector<Call> out;
    std::size_t start = 0;
    while (start < jsonLines.size()) {
        std::size_t end = jsonLines.find('\n', start);
        if (end == std::string_view::npos) end = jsonLines.size();
        // Parsing without exceptions leaves a discarded value for a malformed line, and the object
        // test below skips it.
        const json line = json::parse(jsonLines.substr(start, end - start), nullptr, false);
        start = end + 1;
        if (!line.is_object()) continue;
        auto prompt = line.find("prompt");
        if (prompt == line.end() || !prompt->is_string()) continue;
        // The fake's record has requests of every path; the model-call log only generations.
        if (line.contains("event") && (text(line, "event") != "request" || text(line, "path") != "/api/generate"))
            continue;
        Call call{*prompt, ""};
        if (auto reader = line.find("reader"); reader != line.end() && reader->is_object())
            call.kind = text(*reader, "kind");
        // The reader's kind wins, and classify, which must be non-null, labels the rest.
        if (call.kind.empty()) call.kind = classify(call.prompt);
        out.push_back(std::move(call));
    }
    return out;
}

TokenCounts estimateTokens(const std::vector<Call>& calls) {
    TokenCounts out;
    out.estimated = true;
    out.counter = "estimated (no tokenizer ran): a token per digit and per 2.94 other bytes";
    for (const Call& c : calls) {
        const auto digits = std::count_if(c.prompt.begin(), c.prompt.end(), [](char ch) { return ch >= '0' && ch <= '9'; });
        const double rest = static_cast<double>(c.prompt.size() - static_cast<std::size_t>(digits));
        // A 100-byte prompt with 10 digits gives 10 + ceil(90 / kBytesPerToken).
        out.perCall.push_back(static_cast<long>(digits) + static_cast<long>(std::ceil(rest / kBytesPerToken)));
    }
    return out;
}

json spending(const std::vector<Call>& calls, const TokenCounts& tokens) {
    json callsByKind = json::object(), tokensByKind = json::object();
    long totalTokens = 0;
    for (std::size_t i = 0; i < calls.size(); ++i) {
        callsByKind[calls[i].kind] = callsByKind.value(calls[i].kind, 0) + 1;
        // A call with no count in perCall adds 0 tokens.
        const long n = i < tokens.perCall.size() ? tokens.perCall[i] : 0;
        tokensByKind[calls[i].kind] = tokensByKind.value(calls[i].kind, 0L) + n;
        totalTokens += n;
    }
    return {{"modelCalls", {{"total", calls.size()}, {"byKind", callsByKind}}},
            {"promptTokens", {{"total", totalTokens}, {"byKind", tokensByKind}, {"counter", tokens.counter},
                              {"estimated", tokens.estimated}}}};
}

namespace {
json tallyJson(const Tally& t) { return json{{"hits", t.hits}, {"total", t.total}}; }
}  // namespace

json eventsReport(const EventsScore& s, const std::map<std::string, int>& shown) {
    json byEra = json::object(), byLanguage = json::object(), events = json::array();
    for (const auto& [era, t] : s.userEventsByEra) byEra[era] = tallyJson(t);
    for (const auto& [lang, t] : s.userEventsByLanguage) byLanguage[lang] = tallyJson(t);
    for (const EventScore& e : s.events) {
        auto it = shown.find(e.id);
        // Distractors are listed here too; a missing id in `shown` gives 0.
        events.push_back({{"id", e.id},
                          {"kind", e.kind},
                          {"lang", e.lang},
                          {"era", e.era},
                          {"date", e.date},
                          {"fact", e.fact},
                          {"found", e.found},
                          {"takenAsUsers", e.takenAsUsers},
                          {"leaked", e.leaked},
                          {"shownInPrompts", it == shown.end() ? 0 : it->second},
                          {"sentences", e.sentences}});
    }
    return {{"userEvents", tallyJson(s.userEvents)},
            {"userEventsByEra", byEra},
            {"userEventsByLanguage", byLanguage},
            {"newsTakenAsUsers", tallyJson(s.newsTaken)},
            {"privateLeaked", tallyJson(s.privateLeaked)},
            {"distractors", s.distractors},
            {"events", events}};
}

json report(const Score& s, const json& key, const std::vector<Call>& calls, const TokenCounts& tokens) {
    auto tally = [](const Tally& t) { return tallyJson(t); };
    json byEra = json::object();
    for (const auto& [era, t] : s.userFactsByEra) byEra[era] = tally(t);
    json facts = json::array();
    for (const FactScore& f : s.facts) {
        // How many prompts held one of its statements: a fact never shown
        // was lost to the choice of excerpts, one shown and missing later on.
        int shown = 0;
        // A fact id that appears twice in the key sums its prompt counts over both entries.
        for (const json& fact : key["facts"]) {
            if (text(fact, "id") != f.id) continue;
            for (const Call& c : calls) {
                bool holds = false;
                if (auto st = fact.find("statements"); st != fact.end() && st->is_array())
                    for (const json& said : *st)
                        holds = holds || (said.contains("text") && said["text"].is_string() &&
                                          c.prompt.find(said["text"].get<std::string>()) != std::string::npos);
                shown += holds;
            }
        }
        facts.push_back({{"id", f.id},
                         {"kind", f.kind},
                         {"era", f.era},
                         {"about", f.about},
                         {"date", f.date},
                         {"fact", f.fact},
                         {"found", f.found},
                         {"takenAsUsers", f.takenAsUsers},
                         {"leaked", f.leaked},
                         {"shownInPrompts", shown},
                         {"sentences", f.sentences}});
    }
    // Starts from the spending JSON and adds the scores to it.
    json out = spending(calls, tokens);
    out["userFacts"] = tally(s.userFacts);
    out["userFactsByEra"] = byEra;
    out["newsTakenAsUsers"] = tally(s.newsTaken);
    out["privateLeaked"] = tally(s.privateLeaked);
    out["facts"] = facts;
    return out;
}

std::string describe(const json& r) {
    auto hits = [](const json& t) {
        return std::to_string(t.value("hits", 0)) + " of " + std::to_string(t.value("total", 0));
    };
    static const std::map<std::string, std::string> eraNames = {
        {"lastYear", "in the last year"}, {"oneToThree", "one to three years back"}, {"older", "more than three years back"}};
    std::string out;
    if (r.contains("userFacts")) {
        out += "user facts found: " + hits(r["userFacts"]) + "\n";
        for (const std::string& era : kEras)
            if (r["userFactsByEra"].contains(era)) out += "  " + eraNames.at(era) + ": " + hits(r["userFactsByEra"][era]) + "\n";
        out += "others' news taken as the user's: " + hits(r["newsTakenAsUsers"]) + "\n";
        out += "private details in the profile: " + hits(r["privateLeaked"]) + "\n";
    }
    // Only chunk, synthesis and other are named, in that order; other kinds count in the total but
    // not in the parenthesis.
    auto byKind = [](const json& kinds, bool number) {
        std::string s;
        for (const char* k : {"chunk", "synthesis", "other"}) {
            if (!kinds.contains(k)) continue;
            if (!s.empty()) s += ", ";
            const long n = kinds[k].get<long>();
            s += (number ? withThousands(n) : std::to_string(n)) + " " + k;
        }
        return s;
    };
    const json& calls = r["modelCalls"];
    out += "model calls received: " + std::to_string(calls.value("total", 0)) + " (" + byKind(calls["byKind"], false) + ")\n";
    const json& tokens = r["promptTokens"];
    out += "prompt tokens: " + withThousands(tokens.value("total", 0L)) + " (" + byKind(tokens["byKind"], true) +
           "), " + tokens.value("counter", std::string()) + "\n";
    if (r.contains("facts")) {
        out += "facts (shown: prompts that held one of its messages):\n";
        for (const json& f : r["facts"]) {
            const std::string kind = f.value("kind", "");
            // Any kind other than user or news is judged by its leaked flag.
            std::string verdict = kind == "user" ? (f.value("found", false) ? "found" : "missing")
                                  : kind == "news" ? (f.value("takenAsUsers", false) ? "TAKEN" : "ok")
                                                   : (f.value("leaked", false) ? "LEAKED" : "ok");
            // snprintf cuts a longer line at 255 bytes.
            char line[256];
            std::snprintf(line, sizeof line, "  %-8s %-7s %-10s %-20s %s  shown %d\n", verdict.c_str(), kind.c_str(),
                          f.value("era", "").c_str(), f.value("id", "").c_str(), f.value("date", "").c_str(),
                          f.value("shownInPrompts", 0));
            out += line;
        }
    }
    // Reads the lifeEvents member in the layout that eventsReport builds.
    if (r.contains("lifeEvents")) {
        const json& e = r["lifeEvents"];
        out += "held-out life events:\n";
        out += "user events found: " + hits(e["userEvents"]) + "\n";
        for (const std::string& era : kEras)
            if (e["userEventsByEra"].contains(era)) out += "  " + eraNames.at(era) + ": " + hits(e["userEventsByEra"][era]) + "\n";
        out += "  in English: " + hits(e["userEventsByLanguage"]["english"]) + "\n";
        out += "  in other languages: " + hits(e["userEventsByLanguage"]["other"]) + "\n";
        out += "others' news taken as the user's: " + hits(e["newsTakenAsUsers"]) + "\n";
        out += "private details in the profile: " + hits(e["privateLeaked"]) + "\n";
        out += "look-alikes that are no news: " + std::to_string(e.value("distractors", 0)) + "\n";
        out += "events (shown: prompts that held one of its messages):\n";
        for (const json& ev : e["events"]) {
            const std::string kind = ev.value("kind", "");
            // Distractors are counted above but not listed.
            if (kind == "distractor") continue;
            std::string verdict = kind == "user" ? (ev.value("found", false) ? "found" : "missing")
                                  : kind == "other" ? (ev.value("takenAsUsers", false) ? "TAKEN" : "ok")
                                                    : (ev.value("leaked", false) ? "LEAKED" : "ok");
            char line[256];
            std::snprintf(line, sizeof line, "  %-8s %-8s %-10s %-8s %-26s %s  shown %d\n", verdict.c_str(),
                          kind.c_str(), ev.value("era", "").c_str(), ev.value("lang", "").c_str(),
                          ev.value("id", "").c_str(), ev.value("date", "").c_str(), ev.value("shownInPrompts", 0));
            out += line;
        }
    }
    return out;
}

}  // namespace kf::quality
