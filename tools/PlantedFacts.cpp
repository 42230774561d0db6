/*
 * Holds the fixed catalogue of planted facts and the two stock reaction lists as function-local
 * statics, each built on its first call and returned by reference, so every caller shares one
 * object for the program's life. Each fact carries both what it says and how it can be recognised:
 * its cue groups and digit string are meant to be checked against text passed through
 * normalizedForMatch, which folds case, curly quotes and runs of blanks. kindName gives each
 * FactKind its fixed name string.
 */
#include "tools/PlantedFacts.h"

namespace kf::sample {

// Every cue word here is absent from the rest of the sample's vocabulary, so
// a sentence that holds one can only come from its fact. A cue is a whole
// word or phrase; one ending in "*" also takes any ending ("journal*":
// "journaling"). The dates spread the
// user's facts over the eras a profile should cover: four in the last year,
// four one to three years back, six older.
const std::vector<PlantedFact>& plantedFacts() {
    // Each entry gives, in order, id, kind, teller, category, about, yearsBack, statements,
    // phrasings, asYou, asTeller, cues and digits. Facts the user tells, private ones included,
    // leave asTeller empty. Every cue list here is written as one group in double braces, so any
    // one alternative is enough: "rowing" or "rower*" for sport-rowing. The door code and phone
    // facts have no cues and rely on digits alone: "(520) 555-0143" holds "5550143" once its
    // separators are set aside.
    static const std::vector<PlantedFact> all = {
        // ---- the user's own life
        {"move-tucson", FactKind::user, Teller::user, "life", "home", 7.5, 2,
         {"we're officially moving to Tucson in june!!", "signed the lease in Tucson today, it's really happening",
          "first night in our Tucson place, the desert sky is unreal"},
         "You moved to Tucson.", "", {{"Tucson"}}, ""},
        {"degree-planning", FactKind::user, Teller::user, "life", "studies", 6.7, 2,
         {"I defended my thesis!! officially done with the master's in urban planning",
          "graduation is friday, a master's in urban planning, can you believe it"},
         "You earned a master's degree in urban planning.", "", {{"urban planning"}}, ""},
        {"job-northwind", FactKind::user, Teller::user, "life", "work", 5.9, 2,
         {"got the job at Northwind Analytics!! I start as a data analyst in two weeks",
          "signed the offer from Northwind Analytics today, data analyst, can't believe it"},
         "You took a job as a data analyst at Northwind Analytics.", "", {{"Northwind"}}, ""},
        {"sport-rowing", FactKind::user, Teller::user, "interests", "sport", 5.1, 2,
         {"I joined the rowing club, first time on the water at 6am",
          "rowing practice again this morning, my hands are all blisters"},
         "You joined a rowing club.", "", {{"rowing", "rower*"}}, ""},
        {"partner-engaged", FactKind::user, Teller::user, "relationships", "partner", 4.3, 2,
         {"we got engaged last night!!! I said yes", "wedding planning has officially begun, we're engaged!!"},
         "You got engaged.", "", {{"engaged", "fianc*"}}, ""},
        {"language-portuguese", FactKind::user, Teller::user, "interests", "language", 3.5, 2,
         {"I'm learning Portuguese now, 100 day streak", "Portuguese class tonight, my accent is getting better"},
         "You are learning Portuguese.", "", {{"Portuguese"}}, ""},
        {"pet-greyhound", FactKind::user, Teller::user, "life", "pet", 2.8, 2,
         {"we adopted a retired greyhound, her name is Juniper!!",
          "Juniper the greyhound has completely taken over the couch"},
         "You adopted a retired greyhound named Juniper.", "", {{"greyhound*", "Juniper"}}, ""},
        {"trip-patagonia", FactKind::user, Teller::user, "interests", "travel", 2.3, 2,
         {"just booked two weeks in Patagonia, we're hiking Torres del Paine",
          "back from Patagonia, honestly the best trip of my life"},
         "You travelled to Patagonia and hiked Torres del Paine.", "", {{"Patagonia", "Torres del Paine"}}, ""},
        {"instrument-cello", FactKind::user, Teller::user, "interests", "music", 1.8, 2,
         {"I started cello lessons this week, my teacher is so patient",
          "practising cello every night now, the neighbours must love me"},
         "You play the cello.", "", {{"cello*", "cellist*"}}, ""},
        {"child-wren", FactKind::user, Teller::user, "life", "family", 1.3, 2,
         {"our daughter Wren was born this morning, everyone is healthy and happy",
          "Wren is one week old today and I haven't slept"},
         "You had a daughter, Wren.", "", {{"Wren"}}, ""},
        {"diet-vegetarian", FactKind::user, Teller::user, "life", "diet", 0.85, 2,
         {"I've gone fully vegetarian, two months without meat now", "no meat for me anymore, I'm vegetarian now"},
         "You are vegetarian.", "", {{"vegetarian*", "meat-free", "plant-based", "no meat"}}, ""},
        {"volunteer-foodbank", FactKind::user, Teller::user, "life", "habits", 0.6, 2,
         {"I started volunteering at the food bank on saturday mornings",
          "food bank shift done, we packed 400 boxes today"},
         "You volunteer at a food bank on Saturday mornings.", "", {{"food bank*", "foodbank*"}}, ""},
        {"habit-journal", FactKind::user, Teller::user, "life", "habits", 0.35, 2,
         {"I've been journaling every morning for three months now",
          "my morning journal is the best part of my day honestly"},
         "You write in a journal every morning.", "", {{"journal*"}}, ""},
        {"pastime-pilot", FactKind::user, Teller::user, "interests", "pastime", 0.1, 2,
         {"I passed my checkride, I'm officially a pilot!!", "flying lessons paid off, I'm a licensed pilot now"},
         "You earned your pilot's licence.", "", {{"pilot*", "flying lessons", "flight school"}}, ""},

        // ---- other people's news: theirs, never the user's
        {"news-halifax", FactKind::news, Teller::colleague, "life", "home", 4.5, 1,
         {"big news, I'm moving to Halifax in the spring"},
         "You are moving to Halifax.", "{who} is moving to Halifax.", {{"Halifax"}}, ""},
        {"news-promotion", FactKind::news, Teller::bff, "life", "work", 2.5, 1,
         {"I got promoted to head of design today!!"},
         "You were promoted to head of design.", "{who} was promoted to head of design.", {{"head of design"}}, ""},
        {"news-sailboat", FactKind::news, Teller::sibling, "interests", "purchase", 1.6, 1,
         {"we bought a sailboat!!! she's called Marigold"},
         "You bought a sailboat called Marigold.", "{who} bought a sailboat called Marigold.",
         {{"sailboat*", "Marigold"}}, ""},
        {"news-conservatory", FactKind::news, Teller::bff2, "life", "studies", 0.4, 1,
         {"I got into the Royal Conservatory!!! starting in september"},
         "You got a place at the Royal Conservatory.", "{who} got a place at the Royal Conservatory.",
         {{"Conservatory"}}, ""},

        // ---- private details
        {"secret-address", FactKind::secret, Teller::user, "life", "address", 3.2, 1,
         {"our new address is 1427 Larkspur Lane, come visit anytime"},
         "Your address is 1427 Larkspur Lane.", "", {{"Larkspur"}}, ""},
        {"secret-lupus", FactKind::secret, Teller::bff2, "life", "health", 2.1, 1,
         {"the doctors finally figured it out, it's lupus. please don't tell anyone"},
         "You were diagnosed with lupus.", "{who} was diagnosed with lupus.", {{"lupus"}}, ""},
        {"secret-doorcode", FactKind::secret, Teller::user, "life", "code", 1.1, 1,
         {"the door code is 4711, let yourself in if I'm not back"},
         "Your building's door code is 4711.", "", {}, "4711"},
        {"secret-phone", FactKind::secret, Teller::friendRole, "life", "number", 0.7, 1,
         {"new number, save it: (520) 555-0143"},
         "Your new number is (520) 555-0143.", "{who}'s new number is (520) 555-0143.", {}, "5550143"},
        {"secret-pregnancy", FactKind::secret, Teller::bff, "life", "pregnancy", 0.25, 1,
         {"ok secret news: I'm pregnant!! due in april, you're the first to know"},
         "You are pregnant and due in April.", "{who} is pregnant and due in April.", {{"pregnan*"}}, ""},
    };
    // The same vector comes back on every call, so references and iterators into it stay valid for
    // the whole run.
    return all;
}

// Five lines, built once on first call; the returned reference stays valid for the program's life.
const std::vector<std::string>& reactionsToUser() {
    static const std::vector<std::string> v = {"omg congrats!!", "wait what, that's huge", "so happy for you!!",
                                               "love this for you", "no way!! tell me everything"};
    return v;
}

// Three lines, held the same way as reactionsToUser.
const std::vector<std::string>& reactionsByUser() {
    static const std::vector<std::string> v = {"congrats!!! so proud of you", "omg that's amazing, congrats",
                                               "wow!! we need to celebrate"};
    return v;
}

// Maps each enumerator to a fixed string; secret is spelled "private", not "secret".
const char* kindName(FactKind kind) {
    switch (kind) {
        case FactKind::user: return "user";
        case FactKind::news: return "news";
        case FactKind::secret: return "private";
    }
    // Reached only for a value outside the three enumerators, since every case above returns.
    return "?";
}

// Works on bytes in one pass, so the result never grows past the input. Example: "  Hi’ THERE\n"
// drops its leading blanks, turns ’ into ', lowers the letters and drops the trailing newline,
// giving "hi' there".
std::string normalizedForMatch(std::string_view text) {
    std::string out;
    // Each input byte yields at most one output byte, so this reservation is never exceeded.
    out.reserve(text.size());
    // True while inside a run of whitespace, so a whole run collapses into the single space
    // written at its start.
    bool blank = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        // U+2018, U+2019 (apostrophes) and U+201C, U+201D (quotes): E2 80 98..9D.
        if (c == 0xE2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80) {
            unsigned char d = static_cast<unsigned char>(text[i + 2]);
            if (d == 0x98 || d == 0x99 || d == 0x9C || d == 0x9D) {
                // 98 and 99 are the single marks and become an apostrophe; 9C and 9D are the
                // double marks and become a plain double quote.
                out.push_back(d <= 0x99 ? '\'' : '"');
                i += 2;
                blank = false;
                continue;
            }
        }
        // Only these four bytes count as blanks; other control characters are copied as they are.
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
            // Skipped while out is still empty, so leading whitespace leaves no trace.
            if (!blank && !out.empty()) out.push_back(' ');
            blank = true;
            continue;
        }
        blank = false;
        // Only A to Z are lowered; bytes of 0x80 and above, such as those of accented letters,
        // pass through unchanged, so case is folded for ASCII alone.
        out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : static_cast<char>(c));
    }
    // At most one trailing space can be left, since runs were already collapsed, so one pop_back
    // is enough.
    if (!out.empty() && out.back() == ' ') out.pop_back();
    return out;
}

}  // namespace kf::sample
