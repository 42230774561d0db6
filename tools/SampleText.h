#pragma once
// The words of the sample history: a persona whose life has recurring themes
// (work, a hobby, travel, family, food, a partner, later a pet) and a bank of
// message templates per conversation topic, filled in from the persona and
// from the moment in the timeline at which a message is sent.

#include <cstdint>
#include <string>
#include <vector>

#include "tools/Prng.h"

namespace kf::sample {

enum class Topic : std::uint8_t {
    logistics, food, work, hobby, travel, family, pet, plans, checkin, romance,
    media, celebrate, home, favor, gossip, workGroup, count
};

enum class Language : std::uint8_t { english, spanish, french, japanese, chinese };

// The user and the fixed facts of their life. Times are in years since the
// first day of the history.
struct Persona {
    std::string me, family;                 // the user's first and family name
    std::string partner, sib, sibPartner, niece, bff, bff2, pet, petKind, petPronoun;
    std::string city, hood, areaCode;
    std::string oldCompany, newCompany, oldBoss, newBoss;
    std::vector<std::string> oldCoworkers, newCoworkers, friends;
    std::vector<std::string> destinations;  // one trip per year of the history
    int hobby = 0;                          // index into hobbyNames()
    int job = 0;                            // index into jobNames()
    double metPartner = 1.2, movedIn = 3.5, newJob = 4.2, sibWedding = 2.6, nieceBorn = 5.4,
           gotPet = 5.0, dadRetires = 6.6, momBirthday = 7.3;
};

// Where in the user's life a message falls.
struct Moment {
    double year = 0;     // years since the start of the history
    int month = 1;       // 1..12
    int weekday = 0;     // 0 = Sunday
};

// How one writer types.
struct Voice {
    double lowercase = 0;     // share of messages typed all lower-case
    double emoji = 0;         // share of messages ending in an emoji
    double curly = 0;         // share of apostrophes typed as U+2019
    double doubleBang = 0;    // share of "!" doubled
    double foreign = 0;       // share of short replies in `language`
    Language language = Language::english;
    std::vector<std::string> emojis;
};

const std::vector<std::string>& hobbyNames();
const std::vector<std::string>& jobNames();

Persona makePersona(Rng& rng);

class TextBank {
public:
    explicit TextBank(const Persona& persona) : p_(persona) {}

    // One message of a conversation on `topic`. `opener` picks a line that
    // starts a conversation; otherwise an answer. `counterpart` is the first
    // name of the other side (for a group: of someone in it).
    std::string line(Topic topic, bool opener, bool fromMe, const std::string& counterpart,
                     const Moment& when, Rng& rng) const;
    // A few lines of the same topic joined into one long message.
    std::string paragraph(Topic topic, bool fromMe, const std::string& counterpart, const Moment& when,
                          Rng& rng) const;
    // Applies a writer's habits (case, emoji, apostrophes, languages).
    std::string voiced(std::string text, const Voice& voice, Rng& rng) const;
    // A caption sent with a photo.
    std::string caption(const Moment& when, Rng& rng) const;
    // A message pasted from a long document (tens of kilobytes).
    std::string longPaste(const Moment& when, std::size_t minBytes, Rng& rng) const;

    const Persona& persona() const { return p_; }
    bool condition(const std::string& flag, bool fromMe, const Moment& when) const;
    std::string slot(const std::string& name, const std::string& counterpart, const Moment& when,
                     Rng& rng) const;
    std::string expand(const char* tpl, bool fromMe, const std::string& counterpart, const Moment& when,
                       Rng& rng, bool* rejected) const;

private:
    const Persona& p_;
};

}  // namespace kf::sample
