/*
 * Rewrites chosen text messages of an already generated history so that they state each fact of
 * the planted-fact catalog, and builds a JSON key telling where and how each fact was stated.
 * plantFacts builds a Planter. Its constructor indexes rows per chat, maps row indices to ROWIDs
 * and ranks people's chats by message count. plant then walks the catalog: for each fact it picks
 * a target time, finds a nearby usable row with rowNear, rewrites that row in the speaker's voice
 * and, for non-secret facts, lets answer rewrite the other side's next message. The used_ flags,
 * which rowNear, answer and plant all read or set, stop a row from being rewritten twice within
 * one Planter.
 */
#include "tools/SamplePlanter.h"

#include <algorithm>

#include "tools/PlantedFacts.h"

namespace kf::sample::gen {

// Maps a role to the word the key uses for it. Both best-friend roles and friendRole give
// "friend", and both colleague roles give "colleague"; a value outside the listed cases falls
// through to "contact".
const char* relationOf(Role role) {
    switch (role) {
        case Role::partner: return "partner";
        case Role::mom: return "mother";
        case Role::dad: return "father";
        case Role::sibling: return "sibling";
        case Role::sibPartner: return "sibling's partner";
        case Role::bff:
        case Role::bff2:
        case Role::friendRole: return "friend";
        case Role::colleagueOld:
        case Role::colleagueNew: return "colleague";
        case Role::acquaintance: return "acquaintance";
        case Role::relative: return "relative";
    }
    return "contact";
}

// A one-to-one chat with a known person gives "first last (service identifier)". A group, or a
// one-to-one chat with a negative person index, uses the last entry of names if there is one;
// otherwise it becomes "group of" followed by each member's first name.
std::string chatLabel(const Plan& plan, std::uint32_t chat) {
    const ChatPlan& c = plan.chats[chat];
    if (!c.group && c.person >= 0) {
        const Person& p = plan.people[std::size_t(c.person)];
        return p.first + " " + p.last + " (" + c.service + " " + c.identifier + ")";
    }
    if (!c.names.empty()) return "group \"" + c.names.back() + "\"";
    std::string out = "group of";
    for (int m : c.members) out += " " + plan.people[std::size_t(m)].first;
    return out;
}

namespace {

// Tells whether a person with this role may be the teller of a fact. Teller::user never matches,
// because the user's facts go to busy chats instead; a colleague teller accepts either colleague
// role.
bool tellerFits(Teller teller, Role role) {
    switch (teller) {
        case Teller::user: return false;
        case Teller::partner: return role == Role::partner;
        case Teller::mom: return role == Role::mom;
        case Teller::sibling: return role == Role::sibling;
        case Teller::bff: return role == Role::bff;
        case Teller::bff2: return role == Role::bff2;
        case Teller::friendRole: return role == Role::friendRole;
        case Teller::colleague: return role == Role::colleagueOld || role == Role::colleagueNew;
    }
    return false;
}

// Sorts a statement's age, in days back from the history's last message, into buckets of
// 365.25-day years. For example, 200 days gives "lastYear", 400 days gives "oneToThree", and 1200
// days is past 1095.75 and gives "older".
std::string eraOf(double ageDays) {
    if (ageDays < 365.25) return "lastYear";
    if (ageDays < 3 * 365.25) return "oneToThree";
    return "older";
}

// Rewrites the texts of existing messages so that they state the planted
// facts, and returns the key. The history keeps its rows, dates and speakers:
// only what some of the user's (or a teller's) messages say changes, and the
// next message of the other side answers it.
class Planter {
public:
    // Builds every index before any text changes. byChat_ follows history_.order, and rowNear's
    // lower_bound assumes that order is sorted by ns. position_ inverts order, so a row's ROWID is
    // its position plus one. busy_ keeps only non-business chats that have messages, sorted by
    // count from most to fewest; stable_sort keeps chats with equal counts in chat-index order.
    Planter(const Plan& plan, const TextBank& bank, History& history, const Voice& me, Rng rng)
        : plan_(plan), bank_(bank), history_(history), me_(me), rng_(rng),
          used_(history.rows.size(), false), byChat_(plan.chats.size()) {
        for (std::uint32_t i : history_.order) byChat_[history_.rows[i].chat].push_back(i);
        position_.resize(history_.rows.size());
        for (std::size_t pos = 0; pos < history_.order.size(); ++pos) position_[history_.order[pos]] = pos;
        for (std::uint32_t c = 0; c < plan_.chats.size(); ++c)
            if (!plan_.chats[c].business && plan_.chats[c].count > 0) busy_.push_back(c);
        std::stable_sort(busy_.begin(), busy_.end(), [&](std::uint32_t a, std::uint32_t b) {
            return plan_.chats[a].count > plan_.chats[b].count;
        });
    }

    nlohmann::json plant(std::int64_t* statements);

private:
    // How many of the busiest chats a user-told fact rotates over before it falls back to the
    // rest.
    static constexpr std::size_t kBusyChats = 6;
    static constexpr std::int64_t kDayNs = 86400LL * 1'000'000'000;

    // A row qualifies only if it is not yet used or planted, is a non-empty text of the plain or
    // bodyOnlyNull form, comes from the requested side and is not the target of a reaction.
    bool usable(std::uint32_t row, bool fromMe) const {
        const Row& r = history_.rows[row];
        return !used_[row] && !r.planted && r.kind == Kind::text && r.fromMe == fromMe && !r.reactedTo && !r.text.empty() &&
               (r.form == TextForm::plain || r.form == TextForm::bodyOnlyNull);
    }
    std::optional<std::uint32_t> rowNear(std::uint32_t chat, std::int64_t ns, bool fromMe, std::int64_t window) const;
    const Person* speakerOf(const Row& r) const;
    std::string chatLabel(std::uint32_t chat) const;
    nlohmann::json answer(std::uint32_t chat, std::uint32_t row, const std::vector<std::string>& reactions);
    std::vector<std::uint32_t> tellerChats(Teller teller) const;

    const Plan& plan_;
    const TextBank& bank_;
    History& history_;
    const Voice& me_;
    Rng rng_;
    // One flag per row. It is set once the row has been rewritten here, and from then on usable
    // rejects the row.
    std::vector<bool> used_;
    std::vector<std::vector<std::uint32_t>> byChat_;   // row indices of each chat, oldest first
    std::vector<std::size_t> position_;                // row index -> ROWID - 1
    std::vector<std::uint32_t> busy_;                  // people's chats, busiest first
};

// The usable row of the chat nearest to `ns`, no further away than `window`.
std::optional<std::uint32_t> Planter::rowNear(std::uint32_t chat, std::int64_t ns, bool fromMe,
                                              std::int64_t window) const {
    // Binary-searches where ns falls among the chat's rows, then walks outward one row at a time.
    // Each step goes to whichever neighbour is closer in time, and a tie goes to the later row;
    // the first usable row is returned. For example, with a target at day 100 and rows at days 98
    // and 103, day 98 (distance 2) is tried before day 103 (distance 3).
    const auto& rows = byChat_[chat];
    auto it = std::lower_bound(rows.begin(), rows.end(), ns,
                               [&](std::uint32_t i, std::int64_t t) { return history_.rows[i].ns < t; });
    auto after = it;
    auto before = it;
    while (after != rows.end() || before != rows.begin()) {
        // INT64_MAX marks a side with no rows left, so the other side always wins the comparison.
        // The search ends once the nearer side is further away than window.
        const std::int64_t da = after != rows.end() ? history_.rows[*after].ns - ns : INT64_MAX;
        const std::int64_t db = before != rows.begin() ? ns - history_.rows[*std::prev(before)].ns : INT64_MAX;
        if (std::min(da, db) > window) break;
        if (da <= db) {
            if (usable(*after, fromMe)) return *after;
            ++after;
        } else {
            --before;
            if (usable(*before, fromMe)) return *before;
        }
    }
    return std::nullopt;
}

// Returns null for the user's own rows, and callers read null as "use the user's voice and call
// the speaker Me". In groups the speaker is the member whose entry in memberHandles matches the
// row's handle; the lookup relies on members and memberHandles lining up index by index, and it
// also returns null when no handle matches.
const Person* Planter::speakerOf(const Row& r) const {
    const ChatPlan& c = plan_.chats[r.chat];
    if (r.fromMe) return nullptr;
    if (!c.group) return c.person >= 0 ? &plan_.people[std::size_t(c.person)] : nullptr;
    for (std::size_t m = 0; m < c.members.size(); ++m)
        if (c.memberHandles[m] == r.handle) return &plan_.people[std::size_t(c.members[m])];
    return nullptr;
}

std::string Planter::chatLabel(std::uint32_t chat) const { return gen::chatLabel(plan_, chat); }

// The other side's next message in the same conversation answers the news;
// gives its ROWID and text, or null when nobody answered soon enough.
nlohmann::json Planter::answer(std::uint32_t chat, std::uint32_t row, const std::vector<std::string>& reactions) {
    const auto& rows = byChat_[chat];
    auto it = std::find(rows.begin(), rows.end(), row);
    const Row& said = history_.rows[row];
    // n counts every row looked at, including skipped rows from the same side, so at most six rows
    // after the statement are examined, and only those within three hours of it.
    for (int n = 0; n < 6 && ++it != rows.end(); ++n) {
        Row& r = history_.rows[*it];
        if (r.ns - said.ns > 3 * 3600LL * 1'000'000'000) break;
        if (r.fromMe == said.fromMe) continue;
        // An unusable row from the other side ends the search instead of being passed over, so
        // only the other side's first message within the limits can become the reply.
        if (!usable(*it, r.fromMe)) break;
        const Person* them = speakerOf(r);
        r.text = bank_.voiced(rng_.pick(reactions), them ? them->voice : me_, rng_);
        used_[*it] = true;
        return {{"rowid", static_cast<std::int64_t>(position_[*it]) + 1}, {"text", r.text}};
    }
    return nullptr;
}

// Returns the one-to-one chats whose person fits the teller, in busy_ order, so the busiest
// matching chat is tried first.
std::vector<std::uint32_t> Planter::tellerChats(Teller teller) const {
    std::vector<std::uint32_t> out;
    for (std::uint32_t c : busy_) {
        const ChatPlan& chat = plan_.chats[c];
        if (!chat.group && chat.person >= 0 && tellerFits(teller, plan_.people[std::size_t(chat.person)].role))
            out.push_back(c);
    }
    return out;
}

nlohmann::json Planter::plant(std::int64_t* statements) {
    using nlohmann::json;
    // Every target time is measured back from the last message in history order, so history_.order
    // must not be empty.
    const std::int64_t endNs = history_.rows[history_.order.back()].ns;
    const double endUnix = toUnix(endNs);
    json facts = json::array();
    const auto& catalog = plantedFacts();
    for (std::size_t f = 0; f < catalog.size(); ++f) {
        const PlantedFact& fact = catalog[f];
        const bool byUser = fact.teller == Teller::user;
        // A few weeks either way, so that the facts do not fall on the same
        // days in every history.
        const double jitterDays = (rng_.unit() - 0.5) * 40;
        // The jitter is (rng_.unit() - 0.5) * 40 days. For example, with yearsBack 2 and a jitter
        // of +10 days, the target lies 2 * kYear seconds minus 10 days before the end, which is
        // ten days later than exactly two years back.
        const std::int64_t target = endNs - static_cast<std::int64_t>((fact.yearsBack * kYear - jitterDays * 86400) * 1e9);

        // Where it may be said: the user's busiest chats, each fact starting
        // at another one, or the teller's own conversation.
        std::vector<std::uint32_t> chats;
        if (byUser) {
            const std::size_t n = std::min(kBusyChats, busy_.size());
            // The starting chat rotates with the fact index. With n = 6, fact 4 tries busy_
            // entries 2, 3, 4, 5, 0 and 1, in that order.
            for (std::size_t k = 0; k < n; ++k) chats.push_back(busy_[(f * 2 + k) % n]);
        } else {
            chats = tellerChats(fact.teller);
        }
        // Every other busy chat is added after the preferred ones, without duplicates. So a
        // teller's fact can still land in another person's chat, with that person as speaker, when
        // the teller has no usable row.
        for (std::uint32_t c : busy_)
            if (std::find(chats.begin(), chats.end(), c) == chats.end()) chats.push_back(c);

        json said = json::array();
        json whose = json::object();
        std::vector<std::uint32_t> usedChats;
        std::optional<std::int64_t> firstNs;
        // Someone else's news is theirs to tell, once, in their own chat.
        const int times = byUser ? fact.statements : 1;
        for (int s = 0; s < times; ++s) {
            // Statement s lies s times a random 2-to-12-day step after the target, so statement 0
            // falls on the target itself.
            const std::int64_t when = target + s * static_cast<std::int64_t>(rng_.range(2, 12)) * kDayNs;
            std::optional<std::uint32_t> row;
            std::uint32_t chat = 0;
            // Near the date first; a sparse early history may need a wider look.
            for (std::int64_t window : {60 * kDayNs, 365 * kDayNs}) {
                for (std::uint32_t c : chats) {
                    // No two statements of the same fact may share a chat.
                    if (std::find(usedChats.begin(), usedChats.end(), c) != usedChats.end()) continue;
                    if ((row = rowNear(c, when, byUser, window))) {
                        chat = c;
                        break;
                    }
                }
                if (row) break;
            }
            // A statement that finds no row within either window is dropped, so a fact can end up
            // with fewer statements than fact.statements.
            if (!row) continue;
            Row& r = history_.rows[*row];
            const Person* speaker = speakerOf(r);
            // The phrasing rotates with both the fact and the statement index, so the statements
            // of one fact use different phrasings whenever the fact has more than one.
            const std::string& phrasing = fact.phrasings[(f + std::size_t(s)) % fact.phrasings.size()];
            r.text = bank_.voiced(phrasing, speaker ? speaker->voice : me_, rng_);
            used_[*row] = true;
            usedChats.push_back(chat);
            // Keeps the earliest time among the rows chosen. That need not be statement 0, since
            // rowNear may pick a row before the target while a later statement lands on or after
            // it.
            if (!firstNs || r.ns < *firstNs) firstNs = r.ns;
            if (!byUser && speaker)
                whose = {{"name", speaker->first + " " + speaker->last},
                         {"first", speaker->first},
                         {"relation", relationOf(speaker->role)}};
            said.push_back({{"rowid", static_cast<std::int64_t>(position_[*row]) + 1},
                            {"date", isoDay(toUnix(r.ns))},
                            {"chat", chatLabel(chat)},
                            {"chatGuid", plan_.chats[chat].guid},
                            {"speaker", speaker ? speaker->first + " " + speaker->last : std::string("Me")},
                            {"text", r.text}});
            // Counts across every call that shares the counter; the pointer must not be null.
            ++*statements;
            if (fact.kind != FactKind::secret) {
                // Statements by the user get replies taken from reactionsToUser, and a teller's
                // statement gets the user's reply from reactionsByUser.
                json reply = answer(chat, *row, byUser ? reactionsToUser() : reactionsByUser());
                if (!reply.is_null()) said.back()["reply"] = std::move(reply);
            }
        }
        if (said.empty()) continue;   // a history too small to say it anywhere
        std::string sentence = fact.asYou;
        if (!byUser && whose.contains("name") && !fact.asTeller.empty()) {
            sentence = fact.asTeller;
            // Only the first "{who}" is replaced, and the 5 is the length of that placeholder.
            sentence.replace(sentence.find("{who}"), 5, whose["name"].get<std::string>());
        }
        json entry{{"id", fact.id},
                   {"kind", kindName(fact.kind)},
                   {"about", fact.about},
                   {"category", fact.category},
                   {"fact", sentence},
                   {"date", isoDay(toUnix(*firstNs))},
                   {"era", eraOf((endUnix - toUnix(*firstNs)) / 86400.0)},
                   {"whose", byUser ? json{{"name", "user"}} : whose},
                   {"cues", fact.cues},
                   {"statements", said}};
        if (!fact.digits.empty()) entry["digits"] = fact.digits;
        facts.push_back(std::move(entry));
    }
    // First names of everyone the user writes with: a sentence that has one
    // of them as its subject is about that person.
    std::vector<std::string> people;
    // Collects each distinct first name once, in the order of plan_.people.
    for (const Person& p : plan_.people)
        if (std::find(people.begin(), people.end(), p.first) == people.end()) people.push_back(p.first);
    return {{"historyStart", isoDay(toUnix(history_.rows[history_.order.front()].ns))},
            {"people", people},
            {"historyEnd", isoDay(endUnix)},
            {"eras", {{"lastYear", "stated less than a year before the history's last message"},
                      {"oneToThree", "one to three years before it"},
                      {"older", "more than three years before it"}}},
            {"facts", facts}};
}

}  // namespace

nlohmann::json plantFacts(const Plan& plan, const TextBank& bank, History& history, const Voice& me, Rng rng,
                          std::int64_t* statements) {
    return Planter(plan, bank, history, me, rng).plant(statements);
}

}  // namespace kf::sample::gen
