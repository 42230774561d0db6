#pragma once
// Scores a profile against the key of a planted history (kf-gen-sample
// --plant): which of the user's facts it carries, by era; which of other
// people's news it gives as the user's; which private details reached it.
// The score reads the profile text and the key and nothing else. Beside it,
// what a build spent: the model calls a server received and their prompts'
// tokens.

#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kf::quality {

// The eras, newest first, as the key names them.
inline const std::vector<std::string> kEras = {"lastYear", "oneToThree", "older"};

struct FactScore {
    std::string id, kind, era, about, date;
    std::string fact;                    // the key's sentence
    bool found = false;                  // user facts: a sentence says it, as the user's
    bool takenAsUsers = false;           // others' news: a sentence gives it as the user's
    bool leaked = false;                 // private details: any sentence holds it
    std::vector<std::string> sentences;  // the profile's sentences that hold its cues
};

struct Tally {
    int hits = 0;
    int total = 0;
};

struct Score {
    Tally userFacts;
    std::map<std::string, Tally> userFactsByEra;   // keyed by kEras
    Tally newsTaken;
    Tally privateLeaked;
    std::vector<FactScore> facts;
};

// The profile's sentences: Markdown marks removed, split at sentence ends.
std::vector<std::string> profileSentences(std::string_view profile);

// The whole score. The key must be a planted-facts key (an object with
// "facts"); anything else gives nothing.
std::optional<Score> score(std::string_view profile, const nlohmann::json& key);

// The held-out life events of a history (kf-gen-sample --plant-events): each
// event's check words or phrases, compared case- and accent-insensitively as
// whole words.
struct EventScore {
    std::string id, kind, lang, era, date;
    std::string fact;                    // the events file's sentence
    bool found = false;                  // user events: a sentence holds a check word, its subject not someone else
    bool takenAsUsers = false;           // others' news: a sentence with a check word has the user as its subject
    bool leaked = false;                 // private details: a check string anywhere in the profile
    std::vector<std::string> sentences;  // the profile's sentences that hold a check word
};

struct EventsScore {
    Tally userEvents;
    std::map<std::string, Tally> userEventsByEra;        // keyed by kEras
    std::map<std::string, Tally> userEventsByLanguage;   // "english", "other"
    Tally newsTaken;
    Tally privateLeaked;
    int distractors = 0;
    std::vector<EventScore> events;
};

// The score of the events; nothing when the key is not a planted-events key
// (an object with "events").
std::optional<EventsScore> scoreEvents(std::string_view profile, const nlohmann::json& key);

// Text as the events' check compares it: lower case, accents removed
// ("Boğaziçi" -> "bogazici"), typographic apostrophes made plain.
std::string folded(std::string_view text);

// Whether a sentence's subject is the user ("You ...", "Your job ...", "I ...")
// rather than someone the user writes with or a relation ("Your friend ...").
bool subjectIsUser(const std::string& sentence, const std::vector<std::string>& people);

// One generation a model server received: from the fake's record file (its
// "/api/generate" request lines) or from Keelfold's model-call log.
struct Call {
    std::string prompt;
    std::string kind;   // chunk, synthesis or other
};

// The generations in a JSON-lines file of either kind, in order. `classify`
// names a prompt's kind where the line does not say it.
std::vector<Call> readCalls(std::string_view jsonLines, std::string (*classify)(std::string_view prompt));

struct TokenCounts {
    std::vector<long> perCall;   // in the order of readCalls
    std::string counter;         // what counted them
    bool estimated = false;
};

// A labelled estimate where no tokenizer ran: a token for every digit (Gemma's
// tokenizer splits numbers into digits, and every transcript line starts with
// a date) and one for every kBytesPerToken other bytes of UTF-8; fitted to
// Gemma 3's tokenizer on the shipped harness's prompts of the 20,000-message
// sample, where it gives the total within 1 %.
inline constexpr double kBytesPerToken = 2.94;
TokenCounts estimateTokens(const std::vector<Call>& calls);

// The report of one run as JSON: the score, the calls and tokens by kind, and
// for each fact how many prompts showed one of its statements.
nlohmann::json report(const Score& score, const nlohmann::json& key, const std::vector<Call>& calls,
                      const TokenCounts& tokens);

// The events' report as JSON: the score by era and language, and for each
// event how many prompts showed one of its messages (`shown`, by id).
nlohmann::json eventsReport(const EventsScore& score, const std::map<std::string, int>& shown);

// What the calls and their tokens come to, by kind.
nlohmann::json spending(const std::vector<Call>& calls, const TokenCounts& tokens);

// The same report for people: the facts' score when it has one, the events'
// ("lifeEvents") when it has one, and the spending.
std::string describe(const nlohmann::json& report);

}  // namespace kf::quality
