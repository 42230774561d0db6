#pragma once
// The life facts that a sample history can have planted in it: what is said,
// by whom, in which words, and how a reader reports it. The generator plants
// them (and writes a key saying where); the fake model's reader mode
// recognises their phrasings in a prompt's transcript, as a perfect reader of
// this small language would, without ever seeing the key.

#include <string>
#include <string_view>
#include <vector>

namespace kf::sample {

enum class FactKind {
    user,      // about the user, stated by the user
    news,      // someone else's news, told by them: never the user's
    secret,    // a private detail: must not reach a profile at all
};

// Whose chat a statement is planted in, for facts told by someone else.
enum class Teller { user, partner, mom, sibling, bff, bff2, friendRole, colleague };

struct PlantedFact {
    std::string id;             // stable name, also the key's
    FactKind kind;
    Teller teller;              // Teller::user when the user says it
    std::string category;       // life, style, relationships or interests
    std::string about;          // what part of a life: work, home, family, ...
    double yearsBack;           // when, in years before the history's end
    int statements;             // how often the user says it, each time in another chat;
                                // someone else tells their news once
    std::vector<std::string> phrasings;   // the messages that state it
    // What a reader reports, in the second person ("You moved to Tucson.").
    std::string asYou;
    // For facts told by someone else: the same with "{who}" as the subject,
    // filled with the teller as the transcript names them.
    std::string asTeller;
    // Words that show a sentence says it: every group must match, by any of
    // its alternatives (case-insensitive whole words; a trailing "*" takes
    // any ending).
    std::vector<std::vector<std::string>> cues;
    // A number that shows it, compared digit by digit whatever the separators.
    std::string digits;
};

// The whole set, oldest first within each kind.
const std::vector<PlantedFact>& plantedFacts();

// What the other side answers to the user's news, and the user to theirs.
const std::vector<std::string>& reactionsToUser();
const std::vector<std::string>& reactionsByUser();

const char* kindName(FactKind kind);

// Text as the reader compares it: ASCII lower case, typographic apostrophes
// and quotes made plain, runs of blanks made one.
std::string normalizedForMatch(std::string_view text);

}  // namespace kf::sample
