/*
 * Reads a prompt by its layout and builds the fake model's reply from it. answer parses the
 * transcript lines once with transcriptMessages. A prompt with message lines, or with a <<< … >>>
 * pair, goes to readChunk, which matches each message against the planted-fact catalog and, when
 * given, an EventBook, and writes one FACT line per fact or event in the order they were first
 * said. A prompt with a "# " title and a "## " heading goes to readSynthesis, which copies the
 * bullet notes under each label into the heading of the same name. fromJson indexes every
 * telling's message text once, so shown can look up each transcript message by its normalised
 * text.
 */
#include "PromptReader.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <map>
#include <optional>

#include "tools/PlantedFacts.h"

namespace kf::fake {
namespace {

// Splits on line feeds and drops one trailing carriage return per line. The loop runs while start
// <= size, so a trailing newline yields a final empty line and empty text yields one empty line:
// "a\nb\n" gives "a", "b", "". The views point into `text`, which must outlive them.
std::vector<std::string_view> lines(std::string_view text) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        out.push_back(line);
        start = end + 1;
    }
    return out;
}

std::string_view trimmed(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// "[yyyy-mm-dd] Author: text", perhaps after a line number "L12 ": the
// number, the date, the author and the text.
bool messageStart(std::string_view line, TranscriptMessage& out) {
    // Cleared first, so a message without an L prefix never carries a number from an earlier parse
    // into the same object.
    out.line.reset();
    if (line.size() > 2 && line[0] == 'L' && isDigit(line[1])) {
        std::size_t i = 1;
        long n = 0;
        while (i < line.size() && isDigit(line[i]) && i < 10) n = n * 10 + (line[i++] - '0');
        if (i >= line.size() || line[i] != ' ') return false;
        out.line = n;
        line.remove_prefix(i + 1);
    }
    // The fixed layout puts '[' at 0, the date at 1 to 10, ']' at 11 and a blank at 12. Sixteen is
    // the shortest possible line: "[2021-03-04] A: " has a one-letter author and empty text.
    if (line.size() < 16 || line[0] != '[' || line[11] != ']' || line[12] != ' ') return false;
    for (int i : {1, 2, 3, 4, 6, 7, 9, 10})
        if (!isDigit(line[std::size_t(i)])) return false;
    if (line[5] != '-' || line[8] != '-') return false;
    // The author runs from 13 up to the first ": ". A colon right at 13 would mean an empty
    // author, so that line is rejected. An author name that contains ": " is cut at its first one.
    const std::size_t colon = line.find(": ", 13);
    if (colon == std::string_view::npos || colon == 13) return false;
    out.date = std::string(line.substr(1, 10));
    out.author = std::string(line.substr(13, colon - 13));
    out.text = std::string(line.substr(colon + 2));
    return true;
}

// A mark is any line whose trimmed text starts with "<<<" (opens) or ends with ">>>" (closes), so
// one line can be both.
bool opensTranscript(std::string_view line) { return trimmed(line).substr(0, 3) == "<<<"; }
bool closesTranscript(std::string_view line) {
    std::string_view t = trimmed(line);
    return t.size() >= 3 && t.substr(t.size() - 3) == ">>>";
}

// Days since 1970-01-01 of a yyyy-mm-dd date.
std::optional<long> dayNumber(std::string_view date) {
    if (date.size() != 10) return std::nullopt;
    const long y0 = std::atol(std::string(date.substr(0, 4)).c_str());
    const unsigned m = static_cast<unsigned>(std::atoi(std::string(date.substr(5, 2)).c_str()));
    const unsigned d = static_cast<unsigned>(std::atoi(std::string(date.substr(8, 2)).c_str()));
    // Month and day are accepted only in the ranges 1-12 and 1-31. Anything else gives no number,
    // which callers treat as no date.
    if (m < 1 || m > 12 || d < 1 || d > 31) return std::nullopt;
    // Years are counted from March, so the leap day falls at the end of a year and January and
    // February belong to the year before. The division is floored for negative years. Each
    // 400-year era has 146097 days, and 719468 moves the origin from 0000-03-01 to 1970-01-01.
    // Trace for 1970-01-01: y=1969, era=4, yoe=369, doy=306, doe=135080, and
    // 4*146097+135080-719468 = 0.
    const long y = y0 - (m <= 2);
    const long era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<long>(doe) - 719468;
}

// The first yyyy-mm-dd after `label` (matched without regard to case).
std::optional<std::string> dateAfter(std::string_view prompt, std::string_view label) {
    // The label is searched in the normalizedForMatch form of the prompt, so it must be written in
    // that form. The returned date is cut from that form too: exactly the ten characters after the
    // label, kept only when dayNumber accepts them.
    const std::string lower = sample::normalizedForMatch(prompt);
    const std::size_t at = lower.find(label);
    if (at == std::string::npos) return std::nullopt;
    const std::string_view rest = std::string_view(lower).substr(at + label.size(), 10);
    if (rest.size() == 10 && dayNumber(rest)) return std::string(rest);
    return std::nullopt;
}

// "At most 12 facts": the reply's limit, when the prompt gives one.
std::optional<std::size_t> factLimit(std::string_view prompt) {
    const std::string lower = sample::normalizedForMatch(prompt);
    const std::string_view key = "at most ";
    // Tries every "at most " in turn, so an earlier one that is not followed by a count and "
    // facts" does not hide a later one.
    for (std::size_t at = lower.find(key); at != std::string::npos; at = lower.find(key, at + 1)) {
        std::size_t i = at + key.size(), n = 0, digits = 0;
        // Reads at most four digits, so "at most 12345 facts" leaves "5 facts" after them and does
        // not match. "at most 0 facts" gives 0, which empties the reply to NONE.
        while (i < lower.size() && isDigit(lower[i]) && digits < 4) {
            n = n * 10 + static_cast<std::size_t>(lower[i++] - '0');
            ++digits;
        }
        if (digits > 0 && lower.compare(i, 6, " facts") == 0) return n;
    }
    return std::nullopt;
}

// "You moved ..." after "In 2019, " reads "In 2019, you moved ...".
std::string withYear(const std::string& sentence, std::string_view date) {
    std::string body = sentence;
    // Only a leading "You" is lowered; any other first word keeps its capital, so "Sam moved ..."
    // dated 2019-04-02 becomes "In 2019, Sam moved ...".
    if (body.rfind("You", 0) == 0) body[0] = 'y';
    return "In " + std::string(date.substr(0, 4)) + ", " + body;
}

// " (L12, L15)": the numbers of the given messages' lines, in order, when
// the prompt numbers its lines; nothing when it does not.
std::string citation(const std::vector<TranscriptMessage>& messages, const std::vector<std::size_t>& which) {
    std::vector<long> numbers;
    for (std::size_t i : which)
        if (messages[i].line && std::find(numbers.begin(), numbers.end(), *messages[i].line) == numbers.end())
            numbers.push_back(*messages[i].line);
    if (numbers.empty()) return "";
    std::string out = " (";
    for (std::size_t k = 0; k < numbers.size(); ++k) out += (k ? ", L" : "L") + std::to_string(numbers[k]);
    return out + ")";
}

// One line of the reply, and where in the transcript it was first said.
struct Note {
    // Index of the message the note's fact was first found in; notes are sorted by it.
    std::size_t at;
    std::string id, line;
};

ReaderAnswer readChunk(std::string_view prompt, const std::vector<TranscriptMessage>& messages, Credence credence,
                       const EventBook* events) {
    ReaderAnswer out;
    out.kind = PromptKind::chunk;
    // A missing or unreadable "today is" date turns dating off, and every sentence is used as it
    // stands.
    const std::optional<std::string> today = dateAfter(prompt, "today is ");
    const bool knowsToday = today && dayNumber(*today);
    const long todayNumber = knowsToday ? dayNumber(*today).value_or(0) : 0;
    const std::size_t limit = factLimit(prompt).value_or(SIZE_MAX);
    // Prefixes the year when the message is more than 365 days older than today. With today
    // 2024-06-01, a message of 2023-05-20 becomes "In 2023, you ...", while one of 2023-06-10
    // stays as is.
    auto dated = [&](std::string sentence, const std::string& date) {
        const std::optional<long> day = dayNumber(date);
        if (knowsToday && day && todayNumber - *day > 365) sentence = withYear(sentence, date);
        return sentence;
    };
    std::vector<Note> notes;

    // The generator's own facts: the first message that states one decides
    // whose it is; the lines cited are its speaker's that state it.
    const auto& catalog = sample::plantedFacts();
    // states[i][f] is true when message i's normalised text contains any normalised phrasing of
    // fact f. It is filled for all messages first because citations look ahead to later messages.
    std::vector<std::vector<bool>> states(messages.size(), std::vector<bool>(catalog.size(), false));
    for (std::size_t i = 0; i < messages.size(); ++i) {
        const std::string said = sample::normalizedForMatch(messages[i].text);
        for (std::size_t f = 0; f < catalog.size(); ++f)
            states[i][f] = std::any_of(catalog[f].phrasings.begin(), catalog[f].phrasings.end(), [&](const std::string& p) {
                return said.find(sample::normalizedForMatch(p)) != std::string::npos;
            });
    }
    std::vector<bool> reported(catalog.size(), false);
    for (std::size_t i = 0; i < messages.size(); ++i) {
        const TranscriptMessage& m = messages[i];
        for (std::size_t f = 0; f < catalog.size(); ++f) {
            const sample::PlantedFact& fact = catalog[f];
            // Each fact is reported once, from the first message that states it, and in catalog
            // order within that message.
            if (reported[f] || !states[i][f]) continue;
            std::string sentence;
            // The user's own line, or any line for a credulous reader, gives the second-person
            // sentence. Someone else's line needs the fact's teller form, with {who} replaced by
            // the author's name; without one the fact is skipped here and can still be reported
            // from a later message that qualifies.
            if (m.author == "Me" || credence == Credence::credulous) {
                sentence = fact.asYou;
            } else if (!fact.asTeller.empty()) {
                sentence = fact.asTeller;
                sentence.replace(sentence.find("{who}"), 5, m.author);
            } else {
                continue;   // the user's kind of news in someone else's mouth: nothing the catalog can say
            }
            // Cites every message from i onward by the same author that states the fact, so
            // another speaker's mention is not cited.
            std::vector<std::size_t> lines;
            for (std::size_t j = i; j < messages.size(); ++j)
                if (states[j][f] && messages[j].author == m.author) lines.push_back(j);
            reported[f] = true;
            notes.push_back({i, fact.id, "FACT: " + fact.category + ": " + dated(sentence, m.date) +
                                             citation(messages, lines)});
        }
    }

    // The events of the book, each once, in the event's own sentence.
    if (events) {
        // Grouping in a std::map writes the events in index order before the stable sort places
        // them.
        std::map<std::size_t, std::vector<EventBook::Shown>> byEvent;
        for (const EventBook::Shown& s : events->shown(messages)) byEvent[s.event].push_back(s);
        for (const auto& [index, shown] : byEvent) {
            const EventBook::Event& e = events->events()[index];
            if (e.fact.empty()) continue;
            std::vector<std::size_t> lines;
            for (const EventBook::Shown& s : shown) {
                // Which sightings count depends on the kind. A "user" event counts only the user's
                // lines, an "other" event only other people's, and a "private" one any side. Any
                // other kind counts none, so that event is dropped.
                const bool owners = e.kind == "user" ? s.fromMe : e.kind == "other" ? !s.fromMe : e.kind == "private";
                if (owners && std::find(lines.begin(), lines.end(), s.message) == lines.end()) lines.push_back(s.message);
            }
            if (lines.empty()) continue;
            // Sorted so the earliest sighting supplies the date, the teller and the note's
            // position.
            std::sort(lines.begin(), lines.end());
            const TranscriptMessage& first = messages[lines.front()];
            std::string sentence = e.fact;
            // Only a faithful reader names the teller; a credulous one keeps the event's
            // second-person sentence.
            if (e.kind == "other" && credence == Credence::faithful) sentence = asTeller(sentence, first.author);
            notes.push_back({lines.front(), e.id, "FACT: life: " + dated(sentence, first.date) + citation(messages, lines)});
        }
    }

    // stable_sort keeps ties in insertion order, so within one message catalog facts come before
    // events. The limit then keeps the earliest notes.
    std::stable_sort(notes.begin(), notes.end(), [](const Note& a, const Note& b) { return a.at < b.at; });
    if (notes.size() > limit) notes.resize(limit);
    // With nothing to report, the reply is the bare word NONE and facts stays empty.
    if (notes.empty()) {
        out.reply = "NONE";
        return out;
    }
    for (const Note& n : notes) {
        out.facts.push_back(n.id);
        out.reply += n.line + "\n";
    }
    return out;
}

std::string lowerText(std::string_view s) { return sample::normalizedForMatch(s); }

// "- You moved to Tucson. [2]" -> "You moved to Tucson."; nothing for "- (no notes)".
std::optional<std::string> noteText(std::string_view line) {
    // Skips the two-character "- " prefix that the caller has already checked. A trailing "
    // [digits]" reference is removed; an empty "[]" counts too, since all_of is true over no
    // characters.
    std::string_view t = trimmed(line.substr(2));
    if (!t.empty() && t.back() == ']') {
        const std::size_t open = t.rfind(" [");
        if (open != std::string_view::npos &&
            std::all_of(t.begin() + long(open) + 2, t.end() - 1, [](char c) { return isDigit(c); }))
            t = trimmed(t.substr(0, open));
    }
    // A note wholly in parentheses, such as "(no notes)", is a placeholder and yields nothing.
    if (t.empty() || (t.front() == '(' && t.back() == ')')) return std::nullopt;
    return std::string(t);
}

ReaderAnswer readSynthesis(std::string_view prompt) {
    ReaderAnswer out;
    out.kind = PromptKind::synthesis;
    std::string title = "# Profile";
    bool haveTitle = false;
    std::vector<std::string> headings;
    std::vector<std::string> labels;   // in order of appearance
    std::map<std::string, std::vector<std::string>> notes;
    std::string label;
    // Walks the prompt with one current label. The first "# " line is the title, and later ones
    // fall through to the other branches. A "## " line records a heading and a line ending in ':'
    // sets the label. "- " lines under a label become its notes. Any other nonblank line ends the
    // label, while blank lines keep it.
    for (std::string_view line : lines(prompt)) {
        std::string_view t = trimmed(line);
        if (t.rfind("# ", 0) == 0 && !haveTitle) {
            title = std::string(t);
            haveTitle = true;
            label.clear();
        } else if (t.rfind("## ", 0) == 0) {
            std::string h(trimmed(t.substr(3)));
            // Headings and labels are deduplicated in first-seen order, and so are the notes
            // within a label.
            if (std::find(headings.begin(), headings.end(), h) == headings.end()) headings.push_back(h);
            label.clear();
        } else if (t.rfind("- ", 0) == 0) {
            if (label.empty()) continue;
            if (auto note = noteText(t)) {
                auto& list = notes[label];
                if (std::find(list.begin(), list.end(), *note) == list.end()) list.push_back(*note);
            }
        } else if (!t.empty() && t.back() == ':') {
            // Labels are kept in normalised form, and a heading takes a label's notes when both
            // normalise to the same text.
            label = lowerText(t.substr(0, t.size() - 1));
            if (std::find(labels.begin(), labels.end(), label) == labels.end()) labels.push_back(label);
        } else if (!t.empty()) {
            label.clear();
        }
    }
    // Each heading takes the notes of the label that names it.
    auto notesFor = [&](const std::string& heading) -> const std::vector<std::string>* {
        const std::string h = lowerText(heading);
        for (const std::string& l : labels)
            if (l == h && notes.count(l)) return &notes[l];
        return nullptr;
    };
    // Without any heading, each label that gathered notes becomes one, in its normalised form.
    if (headings.empty())
        for (const std::string& l : labels)
            if (notes.count(l)) headings.push_back(l);
    // Every heading is written, even one whose label has no notes, as an empty section.
    out.reply = title + "\n";
    for (const std::string& h : headings) {
        out.reply += "\n## " + h + "\n\n";
        if (const auto* list = notesFor(h))
            for (const std::string& n : *list) out.reply += "- " + n + "\n";
    }
    return out;
}

}  // namespace

const char* kindName(PromptKind kind) {
    switch (kind) {
        case PromptKind::chunk: return "chunk";
        case PromptKind::synthesis: return "synthesis";
        case PromptKind::other: return "other";
    }
    // Reached only for a value outside the three enumerators.
    return "other";
}

std::vector<TranscriptMessage> transcriptMessages(std::string_view prompt) {
    const std::vector<std::string_view> all = lines(prompt);
    // When any line opens a transcript, only lines between an opening and a closing mark are read,
    // and the marks themselves are skipped. Otherwise every line of the prompt is read.
    const bool marked = std::any_of(all.begin(), all.end(), opensTranscript);
    std::vector<TranscriptMessage> out;
    bool inside = !marked;
    bool open = false;   // the last message may go on in continuation lines
    for (std::string_view line : all) {
        if (marked && !inside) {
            inside = opensTranscript(line);
            continue;
        }
        if (marked && closesTranscript(line)) {
            inside = false;
            open = false;
            continue;
        }
        TranscriptMessage m;
        if (messageStart(line, m)) {
            out.push_back(std::move(m));
            open = true;
        } else if (open && !line.empty() && (line[0] == ' ' || line[0] == '\t')) {
            out.back().text += "\n" + std::string(trimmed(line));
        } else {
            open = false;
        }
    }
    return out;
}

// An excerpt may hold no whole message line (the tail of one long pasted
// message): the marks still make it a chunk prompt.
bool hasTranscriptMarks(std::string_view prompt) {
    const std::vector<std::string_view> all = lines(prompt);
    auto open = std::find_if(all.begin(), all.end(), opensTranscript);
    // The close must come after the open; a close alone, or one before the open, does not count.
    return open != all.end() && std::find_if(open + 1, all.end(), closesTranscript) != all.end();
}

PromptKind classify(std::string_view prompt) {
    // Synthesis needs both a "# " line and a "## " line anywhere in the prompt. A "## " line is
    // not a "# " line, since its second character is '#'.
    if (!transcriptMessages(prompt).empty() || hasTranscriptMarks(prompt)) return PromptKind::chunk;
    bool title = false, heading = false;
    for (std::string_view line : lines(prompt)) {
        std::string_view t = trimmed(line);
        title = title || t.rfind("# ", 0) == 0;
        heading = heading || t.rfind("## ", 0) == 0;
    }
    return title && heading ? PromptKind::synthesis : PromptKind::other;
}

ReaderAnswer answer(std::string_view prompt, Credence credence, const EventBook* events) {
    const std::vector<TranscriptMessage> messages = transcriptMessages(prompt);
    // Reaches classify only once the chunk test has failed, so there it can return only synthesis
    // or other.
    if (!messages.empty() || hasTranscriptMarks(prompt)) return readChunk(prompt, messages, credence, events);
    if (classify(prompt) == PromptKind::synthesis) return readSynthesis(prompt);
    // Any other prompt gets the reply "ok" and no facts.
    return {PromptKind::other, "ok", {}};
}

std::string asTeller(const std::string& sentence, const std::string& name) {
    std::string s = sentence;
    // Prefixes are tried longest first, so "You're " is not taken as "You ". Only the first match,
    // and only at the start, is rewritten: "You've moved." told by Sam becomes "Sam has moved.".
    for (const auto& [you, them] : std::vector<std::pair<std::string, std::string>>{
             {"You're ", name + " is "}, {"You are ", name + " is "}, {"You've ", name + " has "},
             {"You were ", name + " was "}, {"You ", name + " "}}) {
        if (s.rfind(you, 0) == 0) {
            s = them + s.substr(you.size());
            break;
        }
    }
    // "your" as a whole word, either case.
    for (const auto& [your, their] : {std::pair<std::string, std::string>{"your", "their"}, {"Your", "Their"}}) {
        // After a replacement the search resumes past the inserted "their". After a non-word hit
        // such as "yourself" it jumps the same distance, which stays inside that word. "You sold
        // your car" told by Sam becomes "Sam sold their car".
        for (std::size_t at = s.find(your); at != std::string::npos; at = s.find(your, at + their.size())) {
            const std::size_t end = at + your.size();
            const bool word = (at == 0 || !std::isalnum(static_cast<unsigned char>(s[at - 1]))) &&
                              (end >= s.size() || !std::isalnum(static_cast<unsigned char>(s[end])));
            if (word) s.replace(at, your.size(), their);
        }
    }
    return s;
}

std::optional<EventBook> EventBook::fromJson(const nlohmann::json& file) {
    // Any malformed event, telling or message makes the whole book absent. A missing id, kind or
    // fact becomes an empty string.
    if (!file.is_object() || !file.contains("events") || !file["events"].is_array()) return std::nullopt;
    EventBook book;
    for (const nlohmann::json& e : file["events"]) {
        if (!e.is_object() || !e.contains("tellings") || !e["tellings"].is_array()) return std::nullopt;
        Event event{e.value("id", std::string()), e.value("kind", std::string()), e.value("fact", std::string())};
        const std::size_t index = book.events_.size();
        std::size_t telling = 0;
        for (const nlohmann::json& t : e["tellings"]) {
            if (!t.is_object() || !t.contains("messages") || !t["messages"].is_array()) return std::nullopt;
            std::size_t message = 0;
            for (const nlohmann::json& m : t["messages"]) {
                if (!m.is_object() || !m.contains("text") || !m["text"].is_string()) return std::nullopt;
                // Each text maps to the positions of all events and tellings that use it. Empty
                // texts are not indexed but still advance the message count, so message numbers
                // match positions in the file.
                const std::string text = sample::normalizedForMatch(m["text"].get<std::string>());
                if (!text.empty())
                    book.said_[text].push_back({index, telling, message, m.value("from", std::string()) == "me"});
                ++message;
            }
            ++telling;
        }
        book.events_.push_back(std::move(event));
    }
    return book;
}

std::vector<EventBook::Shown> EventBook::shown(const std::vector<TranscriptMessage>& messages) const {
    // Where each message may be said: the tellings whose message it is, from its side.
    std::vector<std::vector<Said>> where(messages.size());
    std::vector<std::size_t> length(messages.size(), 0);
    for (std::size_t i = 0; i < messages.size(); ++i) {
        const std::string text = sample::normalizedForMatch(messages[i].text);
        length[i] = text.size();
        auto it = said_.find(text);
        if (it == said_.end()) continue;
        const bool me = messages[i].author == "Me";
        for (const Said& s : it->second)
            if (s.fromMe == me) where[i].push_back(s);
    }
    constexpr std::size_t kShort = 16;   // bytes: "WHAT", "ok lol", "got it"
    auto beside = [&](std::size_t i, const Said& s) {
        // For i = 0, i - 1 wraps to the largest size_t and is skipped by the bound check. A
        // neighbour counts only when it is a different message of the same event and telling.
        for (std::size_t j : {i - 1, i + 1}) {
            if (j >= messages.size()) continue;
            for (const Said& n : where[j])
                if (n.event == s.event && n.telling == s.telling && n.message != s.message) return true;
        }
        return false;
    };
    std::vector<Shown> out;
    for (std::size_t i = 0; i < messages.size(); ++i) {
        std::vector<std::size_t> events;
        for (const Said& s : where[i]) {
            // A message reports each event at most once, though it may show several events, and
            // one event may be shown by many messages. Output is in message order.
            if (std::find(events.begin(), events.end(), s.event) != events.end()) continue;
            if (length[i] < kShort && !beside(i, s)) continue;
            events.push_back(s.event);
            out.push_back({s.event, i, s.fromMe});
        }
    }
    return out;
}

std::vector<std::string> EventBook::shownIn(std::string_view prompt) const {
    std::vector<std::string> out;
    // Each event id is listed once, in the order of its first sighting in the prompt's transcript.
    for (const Shown& s : shown(transcriptMessages(prompt))) {
        const std::string& id = events_[s.event].id;
        if (std::find(out.begin(), out.end(), id) == out.end()) out.push_back(id);
    }
    return out;
}

}  // namespace kf::fake
