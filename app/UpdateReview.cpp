/*
 * Flags the new sentences of an update that mention another person or speak of health, money or
 * family, and words the reason the update waits. topicsOf splits a sentence into words and raises
 * "someone else" on the first sign of another person: a pronoun or role word, a word of a source's
 * name, a capitalised possessive, or a capitalised word after "with" or "and". It then tests the
 * lower-cased sentence against each topic list, by multi-word phrase or by word start. holdReason
 * runs topicsOf on every new sentence, counts those with any topic and merges their topics into
 * one message. The lists are fixed tables, and no state is kept between calls.
 */
#include "app/UpdateReview.h"

#include <algorithm>
#include <cctype>
#include <set>

#include "support/Unicode.h"

namespace kf::UpdateReview {

namespace {

// The words of a text as written: runs of letters, digits and apostrophes
// (any byte of a multi-byte character counts as a letter).
std::vector<std::string> wordsOf(const std::string& text) {
    std::vector<std::string> out;
    std::string word;
    // Trailing apostrophes are trimmed, so "users'" gives "users", while "Rosa's" keeps the "'s"
    // that topicsOf looks for.
    auto flush = [&] {
        while (!word.empty() && word.back() == '\'') word.pop_back();
        if (!word.empty()) out.push_back(word);
        word.clear();
    };
    for (unsigned char c : text) {
        // An apostrophe only continues a word already begun, so a leading quote mark never starts
        // a word.
        if (std::isalnum(c) || c >= 0x80 || (c == '\'' && !word.empty())) word += static_cast<char>(c);
        else flush();
    }
    // Flushes the last word, which no separator follows.
    flush();
    return out;
}

// Tests only ASCII A to Z, so a name whose first letter is multi-byte is never treated as
// capitalised by the name tests below.
bool capitalised(const std::string& word) { return !word.empty() && word[0] >= 'A' && word[0] <= 'Z'; }

std::string lowered(const std::string& s) { return Unicode::lowerCase(s); }

// Lower-case word starts; a word matches when it begins with one of them
// ("diagnos" matches "diagnosed" and "diagnosis").
const std::vector<std::string> kHealth = {
    "health", "ill", "illness", "sick", "doctor", "gp", "hospital", "clinic", "diagnos", "surgery",
    "therap", "medicat", "medicine", "prescri", "pills", "cancer", "tumou", "diabet", "asthma", "allerg",
    "injur", "pregnan", "miscarr", "ivf", "fertility", "anxiety", "depress", "panic", "adhd", "autis",
    "mental", "psychiatr", "rehab", "addict", "sober", "relapse", "symptom", "chronic", "migraine",
    "covid", "infection", "disease", "disorder", "disabilit", "wheelchair", "chemo", "hiv", "std", "sti"};
// Entries with a space, such as "pay rise", can never equal a single word and are found only by
// hasPhrase.
const std::vector<std::string> kMoney = {
    "money", "salary", "salaries", "wage", "income", "debt", "loan", "mortgage", "rent", "bank", "savings",
    "overdraft", "broke", "afford", "bills", "paycheck", "payday", "pay rise", "bonus", "tax",
    "invest", "stock", "shares", "crypto", "bitcoin", "benefits", "inherit", "bankrupt", "credit", "budget",
    "owe", "owed", "owes", "lend", "lent", "borrow", "earn", "earns", "earned", "earning"};
const std::vector<std::string> kFamily = {
    "family", "mother", "mom", "mum", "father", "dad", "parent", "sister", "brother", "sibling", "son",
    "daughter", "child", "children", "kid", "baby", "babies", "wife", "husband", "spouse", "partner",
    "boyfriend", "girlfriend", "fianc", "marri", "wedding", "divorc", "grandm", "grandf",
    "grandp", "grandchild", "grandson", "granddaughter", "aunt", "uncle", "cousin", "niece", "nephew",
    "in-law", "funeral", "died", "passed away", "custody", "adopt"};
// Words that stand for another person in a sentence about the user.
const std::set<std::string> kOtherPeople = {"he", "she", "him", "her", "his", "hers", "himself", "herself",
                                            "friend", "friends", "colleague", "colleagues", "boss", "coworker",
                                            "coworkers", "roommate", "flatmate", "neighbour", "neighbor", "ex"};
// Capitalised words that are not people: the start of a sentence, days,
// months, and the like.
const std::set<std::string> kNotNames = {
    "You", "Your", "You're", "Yours", "I", "I'm", "My", "We", "Our", "The", "A", "An", "In", "On", "At", "Most",
    "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday", "Sunday", "January", "February",
    "March", "April", "May", "June", "July", "August", "September", "October", "November", "December",
    "Christmas", "Easter"};

// Worked example: "rent" has four letters, so it matches "rent" and "rents" but not "rented",
// while "diabet" matches "diabetes" by prefix.
bool startsAny(const std::string& word, const std::vector<std::string>& starts) {
    return std::any_of(starts.begin(), starts.end(), [&](const std::string& s) {
        // Short entries are whole words: "ill" is not "illustrator".
        return s.size() <= 4 ? word == s || word == s + "s" : word.rfind(s, 0) == 0;
    });
}

// Single-word entries are skipped here and left to startsAny. An entry with a space is searched as
// a plain substring of the lower-cased sentence.
bool hasPhrase(const std::string& lowerText, const std::vector<std::string>& list) {
    return std::any_of(list.begin(), list.end(), [&](const std::string& s) {
        return s.find(' ') != std::string::npos && lowerText.find(s) != std::string::npos;
    });
}

// For example, 1 gives "1 new sentence" and 3 gives "3 new sentences".
std::string plural(std::size_t n, const char* one, const char* many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

}  // namespace

std::vector<Topic> topicsOf(const std::string& sentence, const std::vector<std::string>& names,
                            const std::vector<std::string>& ownerNames) {
    const std::vector<std::string> words = wordsOf(sentence);
    // Every word of each owner name is protected, so a two-part owner name keeps both parts from
    // counting as someone else.
    std::set<std::string> own;
    for (const std::string& name : ownerNames)
        for (const std::string& part : wordsOf(name)) own.insert(part);
    // Only capitalised parts longer than one letter that are not owner words are kept, so initials
    // and lower-case words of a chat name never flag a sentence.
    std::set<std::string> others;
    for (const std::string& name : names)
        for (const std::string& part : wordsOf(name))
            if (capitalised(part) && part.size() > 1 && !own.count(part)) others.insert(part);

    bool someoneElse = false;
    // Stops at the first sign of another person. The pronoun test ignores case, because the word
    // is lowered, but the source-name test is case-sensitive.
    for (std::size_t i = 0; i < words.size() && !someoneElse; ++i) {
        const std::string& w = words[i];
        // A sentence opening with "Her" or "His" flags just as a lower-case one does.
        if (kOtherPeople.count(lowered(w))) someoneElse = true;
        // A name of the sources, or a capitalised word inside the sentence
        // that is a person's by its shape ("Rosa's", "with Rosa").
        else if (others.count(w) || (w.size() > 2 && w.substr(w.size() - 2) == "'s" && capitalised(w) &&
                                     !own.count(w.substr(0, w.size() - 2)) && !kNotNames.count(w)))
            someoneElse = true;
        else if (i > 0 && capitalised(w) && !own.count(w) && !kNotNames.count(w) &&
                 (lowered(words[i - 1]) == "with" || lowered(words[i - 1]) == "and"))
            someoneElse = true;
    }
    // Lowered once for the phrase search. Each word is lowered separately below, because every
    // list is lower-case.
    const std::string lowerText = lowered(sentence);
    auto about = [&](const std::vector<std::string>& list) {
        if (hasPhrase(lowerText, list)) return true;
        return std::any_of(words.begin(), words.end(), [&](const std::string& w) { return startsAny(lowered(w), list); });
    };
    std::vector<Topic> out;
    if (someoneElse) out.push_back(Topic::someoneElse);
    if (about(kHealth)) out.push_back(Topic::health);
    if (about(kMoney)) out.push_back(Topic::money);
    if (about(kFamily)) out.push_back(Topic::family);
    return out;
}

std::optional<std::string> holdReason(const std::vector<std::string>& newSentences,
                                      const std::vector<std::string>& names,
                                      const std::vector<std::string>& ownerNames) {
    std::size_t held = 0;
    std::set<Topic> topics;
    for (const std::string& sentence : newSentences) {
        const auto found = topicsOf(sentence, names, ownerNames);
        if (found.empty()) continue;
        // Counts sentences, not topics, so one sentence about health and money adds one.
        ++held;
        topics.insert(found.begin(), found.end());
    }
    // When no sentence carries a topic, the update needs no look and nothing is returned.
    if (!held) return std::nullopt;
    // Picks singular or plural verbs ("mentions" or "mention", "it goes" or "they go") for the
    // whole message.
    const bool one = held == 1;
    std::vector<std::string> subjects;
    if (topics.count(Topic::health)) subjects.push_back("health");
    if (topics.count(Topic::money)) subjects.push_back("money");
    if (topics.count(Topic::family)) subjects.push_back("family matters");
    std::string what;
    // The someone-else clause comes first; the subject clause is joined to it with " or ".
    if (topics.count(Topic::someoneElse)) what = one ? "mentions someone else" : "mention someone else";
    if (!subjects.empty()) {
        std::string list = subjects[0];
        // Three subjects give "health, money or family matters"; two give "health or money".
        for (std::size_t i = 1; i < subjects.size(); ++i)
            list += (i + 1 == subjects.size() ? " or " : ", ") + subjects[i];
        if (!what.empty()) what += " or ";
        what += (one ? "speaks of " : "speak of ") + list;
    }
    // Worked example: two held sentences with someoneElse and money give "2 new sentences mention
    // someone else or speak of money: look before they go public".
    return plural(held, "new sentence", "new sentences") + " " + what + ": look before " +
           (one ? "it goes" : "they go") + " public";
}

}  // namespace kf::UpdateReview
