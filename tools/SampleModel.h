#pragma once
// The sample generator's inner model, shared by its parts (the history, the
// planters that add to it, the writer): the cast and their chats, the rows
// of the history before they are written, and the calendar they use.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/Strings.h"
#include "tools/Prng.h"
#include "tools/SampleAddressBook.h"
#include "tools/SampleText.h"

namespace kf::sample::gen {

constexpr double kAppleEpoch = 978307200.0;   // 2001-01-01 00:00:00 UTC in Unix seconds
constexpr double kYear = 365.2425 * 86400.0;
constexpr double kSpanYears = 8.0;
constexpr const char* kObject = "\xEF\xBF\xBC";   // U+FFFC, where an attachment sits in a text

struct Civil {
    int year;
    int month;
    int day;
};

inline Civil civilFromDays(std::int64_t z) {
    z += 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const std::int64_t doe = z - era * 146097;
    const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const std::int64_t mp = (5 * doy + 2) / 153;
    const int d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    const int m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    return {static_cast<int>(yoe + era * 400 + (m <= 2)), m, d};
}

inline std::int64_t unixDay(double t) { return static_cast<std::int64_t>(std::floor(t / 86400.0)); }

inline std::string isoDay(double t) {
    Civil c = civilFromDays(unixDay(t));
    return Strings::format("%04d-%02d-%02d", c.year, c.month, c.day);
}

enum class Role : std::uint8_t {
    partner, mom, dad, sibling, sibPartner, bff, bff2, friendRole, colleagueOld, colleagueNew, acquaintance,
    relative
};

enum class AbPlace : std::uint8_t { none, main, second, both };

struct Person {
    std::string first, last;
    Role role = Role::friendRole;
    Voice voice;
    std::string phone;          // canonical "+<country><number>"
    std::string handleForm;     // how the Messages database stores the phone handle
    std::string abPhone;        // how the address book stores it
    std::string country = "us";
    std::optional<std::string> email, abEmail;
    std::optional<std::string> oldPhone;   // a number given up in year 3
    bool emailOnly = false;
    AbPlace ab = AbPlace::main;
    double from = 0, to = kSpanYears;   // years in which they write
    double intensity = 1;               // messages a year, relative
};

struct HandleRow {
    std::string id, service, country;
    std::optional<std::string> uncanonical;
};

enum class Biz : std::uint8_t { verification, bank, pharmacy, dentist, delivery, airline, parking, vet, carrier, salon };

struct ChatPlan {
    std::string guid, identifier, service;
    std::optional<std::string> displayName, roomName, groupId;
    bool group = false;
    int person = -1;                  // one-to-one: the person
    int handle = 0;                   // one-to-one: the handle row id
    std::optional<Biz> business;
    std::vector<int> members;         // groups: people
    std::vector<int> memberHandles;   // groups: the handle each member writes from
    std::vector<int> joinHandles;     // chat_handle_join rows
    std::vector<std::string> names;   // named groups: the names it had, the last is the current one
    std::vector<std::string> replies; // automated senders: what the user answers, rarely
    double from = 0, to = kSpanYears;
    double intensity = 0;
    double sessionMean = 4;
    double fromMe = 0.5;
    double tapbackRate = 0.03;
    double attachmentRate = 0.04;
    std::vector<double> topics;       // weight per Topic
    std::int64_t count = 0;
};

enum class Kind : std::uint8_t { text, tapback, attachment, system };
enum class TextForm : std::uint8_t { plain, bodyOnlyNull, bodyOnlyEmpty, emptyBlankBody };

struct Row {
    std::int64_t ns = 0;           // nanoseconds since 2001-01-01 UTC
    std::uint32_t chat = 0;
    std::int32_t handle = 0;       // handle_id
    std::int32_t otherHandle = 0;
    std::uint16_t assocType = 0;
    std::uint16_t rangeLength = 0;
    std::int32_t target = -1;      // tapbacks: creation index of the message reacted to
    Kind kind = Kind::text;
    TextForm form = TextForm::plain;
    std::uint8_t itemType = 0;
    std::uint8_t groupAction = 0;
    std::uint8_t attachKind = 0;
    bool fromMe = false;
    bool reactedTo = false;
    bool planted = false;          // added by the event planter: never rewritten
    std::uint64_t guidHi = 0, guidLo = 0;
    std::string text;              // for renames: the new name
};

inline std::uint32_t utf16Units(std::string_view s) {
    std::uint32_t n = 0;
    for (unsigned char c : s)
        if ((c & 0xC0) != 0x80) n += c >= 0xF0 ? 2 : 1;
    return n;
}

// Cuts a text to at most `maxBytes` on a character boundary, marking the cut.
inline std::string clipped(const std::string& s, std::size_t maxBytes) {
    if (s.size() <= maxBytes) return s;
    std::size_t end = maxBytes;
    while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
    return s.substr(0, end) + "\xE2\x80\xA6";
}

struct Plan {
    Persona persona;
    std::vector<Person> people;
    std::vector<HandleRow> handles;   // row id = index + 1
    std::vector<ChatPlan> chats;      // row id = index + 1
    std::vector<AbRecord> mainBook, secondBook;
    std::string myPhone, myEmail;
    double start = 0, last = 0;       // Unix seconds: first possible and last message
};

struct Eras {
    std::int64_t secondsUntil;   // ns since 2001: older rows store their date in seconds
    std::int64_t bodyFrom;       // rows from here on carry attributedBody
    std::int64_t bodyOnlyFrom;   // rows from here on may have their text only there...
    double bodyOnlyChance;       // ...with this chance
    bool current = false;        // bodies as current macOS writes them (data-detector results)
};

inline std::int64_t toNs(double unixSeconds) {
    return static_cast<std::int64_t>(std::floor(unixSeconds - kAppleEpoch)) * 1'000'000'000;
}
inline double toUnix(std::int64_t ns) { return kAppleEpoch + static_cast<double>(ns / 1'000'000'000); }

class History {
public:
    History(const Plan& plan, const TextBank& bank, const Eras& eras, Voice me)
        : plan_(plan), bank_(bank), eras_(eras), me_(std::move(me)) {}

    void generate(std::uint64_t seed);
    void forceCoverage(std::uint64_t seed);
    std::vector<Row> rows;
    std::vector<std::uint32_t> order;   // rows in date order

    // What the Messages app writes as a tapback's text ("Loved “…”").
    std::string tapbackText(const Row& target, int type) const;

private:
    void session(std::uint32_t chatIndex, int length, double startYear, int renameIndex, Rng& rng);
    Moment momentAt(std::int64_t ns) const;
    Topic pickTopic(const ChatPlan& c, const Moment& m, Rng& rng) const;

    const Plan& plan_;
    const TextBank& bank_;
    const Eras& eras_;
    Voice me_;
};

}  // namespace kf::sample::gen
