/*
 * Plants scripted events, each a story told in one or more chats, into a generated message
 * history. It also returns an answer key saying where each event landed. readEvents checks the
 * events file and works out each event's first day and span in days. EventPlanter::plant draws
 * events from pools according to the quota, and dayFor picks a date for each. place then turns
 * each telling into message and tapback rows in a chat chosen from the plan's cast. Adding rows
 * raises the chat counts in the plan, which later chat choices read. Finally the history's order
 * is re-sorted by date, so the row numbers in the key match the final numbering.
 */
#include "tools/EventPlanter.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <numeric>

#include "tools/SamplePlanter.h"

namespace kf::sample::gen {
namespace {

using nlohmann::json;

constexpr std::int64_t kSecondNs = 1'000'000'000;
// One day in nanoseconds, 8.64e13, well within int64.
constexpr std::int64_t kDayNs = 86400 * kSecondNs;

Error formatError(const std::string& what) {
    return Error{Error::Kind::decoding, 0, "the events file is not in the expected format: " + what};
}

// A missing or non-string field reads as empty, so the required-field checks below test for
// emptiness.
std::string textOf(const json& doc, const char* key) {
    auto it = doc.find(key);
    return it != doc.end() && it->is_string() ? it->get<std::string>() : std::string();
}

struct Message {
    bool fromMe = false;
    std::string text;
    // Minutes after the telling's start time.
    double minutes = 0;
};

struct Tapback {
    // Index of the reacted-to message within the same telling; readEvents rejects an index past
    // the end.
    std::size_t on = 0;
    int type = 0;   // associated_message_type
};

struct Telling {
    // The chat role as the file names it, such as "close friend" or "group of friends", later
    // matched by chatsFor.
    std::string role;
    int dayOffset = 0;
    std::vector<Message> messages;
    std::vector<Tapback> tapbacks;
};

struct Event {
    json source;   // as the file gives it
    std::string id, kind, lang;
    std::vector<Telling> tellings;
    int firstDay = 0;   // the first telling's day offset
    int spanDays = 0;   // from the first telling's day to the end of the last one's
};

// The kinds of tapback as the Messages database numbers them.
std::optional<int> tapbackType(const std::string& kind) {
    static const std::map<std::string, int> types = {{"love", 2000}, {"like", 2001},      {"dislike", 2002},
                                                     {"laugh", 2003}, {"emphasize", 2004}, {"question", 2005}};
    auto it = types.find(kind);
    return it == types.end() ? std::nullopt : std::optional<int>(it->second);
}

// The first bad event fails the whole file. Tapback entries without an integer "on" are skipped
// silently, whereas one that points at no message is an error.
Result<std::vector<Event>> readEvents(const json& file) {
    if (!file.is_object() || !file.contains("events") || !file["events"].is_array())
        return formatError("no \"events\" list");
    std::vector<Event> out;
    for (const json& e : file["events"]) {
        if (!e.is_object()) return formatError("an event that is not an object");
        Event ev;
        ev.source = e;
        ev.id = textOf(e, "id");
        ev.kind = textOf(e, "kind");
        ev.lang = textOf(e, "lang");
        if (ev.id.empty()) return formatError("an event without an id");
        if (ev.kind != "user" && ev.kind != "other" && ev.kind != "private" && ev.kind != "distractor")
            return formatError("event " + ev.id + " has the unknown kind \"" + ev.kind + "\"");
        if (!e.contains("tellings") || !e["tellings"].is_array() || e["tellings"].empty())
            return formatError("event " + ev.id + " has no tellings");
        for (const json& t : e["tellings"]) {
            if (!t.is_object() || !t.contains("messages") || !t["messages"].is_array() || t["messages"].empty())
                return formatError("a telling of " + ev.id + " has no messages");
            Telling telling;
            telling.role = textOf(t, "chat");
            // A missing day_offset means the first day. Values up to 3650 days are accepted.
            telling.dayOffset = t.value("day_offset", 0);
            if (telling.dayOffset < 0 || telling.dayOffset > 3650)
                return formatError("a telling of " + ev.id + " has a day offset out of range");
            for (const json& m : t["messages"]) {
                const std::string from = m.is_object() ? textOf(m, "from") : std::string();
                if ((from != "me" && from != "them") || !m.contains("text") || !m["text"].is_string())
                    return formatError("a message of " + ev.id + " without \"from\" (me or them) or text");
                const double minutes = m.value("minutes", 0.0);
                // The upper limit is 10,080 minutes, one week.
                if (minutes < 0 || minutes > 7 * 24 * 60)
                    return formatError("a message of " + ev.id + " more than a week into its telling");
                telling.messages.push_back({from == "me", m["text"].get<std::string>(), minutes});
            }
            if (auto tb = t.find("tapbacks"); tb != t.end() && tb->is_array()) {
                for (const json& x : *tb) {
                    if (!x.is_object() || !x.contains("on") || !x["on"].is_number_integer()) continue;
                    const auto on = x["on"].get<long long>();
                    if (on < 0 || static_cast<std::size_t>(on) >= telling.messages.size())
                        return formatError("a tapback of " + ev.id + " on no message");
                    // A kind the Messages database has no number for is left out.
                    if (const auto type = tapbackType(textOf(x, "kind")))
                        telling.tapbacks.push_back({static_cast<std::size_t>(on), *type});
                }
            }
            ev.tellings.push_back(std::move(telling));
        }
        int last = 0;
        ev.firstDay = ev.tellings.front().dayOffset;
        for (const Telling& t : ev.tellings) {
            ev.firstDay = std::min(ev.firstDay, t.dayOffset);
            // A telling that runs past its first day ends on a later one.
            double minutes = 0;
            for (const Message& m : t.messages) minutes = std::max(minutes, m.minutes);
            // The extra days a telling runs into are ceil(max minutes / 1440) − 1. For example, a
            // telling at offset 2 whose last message is at minute 2000 gives ceil(1.39) − 1 = 1,
            // so it ends on day 3. With another telling at offset 0, spanDays = 3 − 0 + 1 = 4.
            last = std::max(last, t.dayOffset + std::max(0, static_cast<int>(std::ceil(minutes / 1440.0)) - 1));
        }
        ev.spanDays = last - ev.firstDay + 1;
        out.push_back(std::move(ev));
    }
    return out;
}

// An unknown role matches no one, which sends chooseChat to its fallbacks.
bool isPersonRole(Role r, std::string_view role) {
    if (role == "close friend") return r == Role::bff || r == Role::bff2;
    if (role == "old friend") return r == Role::friendRole;
    if (role == "sibling") return r == Role::sibling;
    if (role == "parent") return r == Role::mom || r == Role::dad;
    if (role == "coworker") return r == Role::colleagueOld || r == Role::colleagueNew;
    if (role == "partner") return r == Role::partner;
    return false;
}

// Unlike the "close friend" role, this also counts acquaintances, for group chats.
bool isFriend(Role r) {
    return r == Role::bff || r == Role::bff2 || r == Role::friendRole || r == Role::acquaintance;
}

class EventPlanter {
public:
    EventPlanter(Plan& plan, History& history, const Eras& eras, Rng rng)
        : plan_(plan), history_(history), eras_(eras), rng_(rng) {
        // The history's time span is taken from the rows at the two ends of its order. plantEvents
        // makes sure that order is not empty.
        endNs_ = history_.rows[history_.order.back()].ns;
        startNs_ = history_.rows[history_.order.front()].ns;
    }

    json plant(std::vector<Event> events, const EventQuota& quota);

private:
    // The per-telling vectors run parallel to the event's tellings. A telling with no chat keeps
    // its slot, with chat UINT32_MAX and speaker −1.
    struct Placed {
        const Event* event;
        std::string era;
        std::int64_t dayNs;                 // midnight of the event's date (day offset 0)
        std::vector<std::vector<std::uint32_t>> rows;
        std::vector<std::vector<std::pair<std::uint32_t, std::uint32_t>>> tapbacks;   // (row, target row)
        std::vector<std::uint32_t> chats;
        std::vector<int> speakers;          // per telling: the person who is "them"
    };

    double yearOf(std::int64_t ns) const { return (toUnix(ns) - plan_.start) / kYear; }
    bool active(std::uint32_t chat, double year) const;
    std::vector<std::uint32_t> chatsFor(const std::string& role) const;
    std::optional<std::uint32_t> chooseChat(const std::string& role, std::int64_t ns,
                                            const std::vector<std::uint32_t>& avoid);
    std::int64_t dayFor(const Event& e, const std::string& era);
    void place(Placed& p);
    std::uint32_t addRow(Row r);

    Plan& plan_;
    History& history_;
    const Eras& eras_;
    Rng rng_;
    std::int64_t endNs_ = 0, startNs_ = 0;
};

bool EventPlanter::active(std::uint32_t chat, double year) const {
    const ChatPlan& c = plan_.chats[chat];
    // A chat is in use only if it already has messages and the year lies within its years. A
    // one-to-one chat also needs the year to lie within its person's years.
    if (c.count <= 0 || year < c.from || year > c.to) return false;
    if (c.person >= 0) {
        const Person& p = plan_.people[std::size_t(c.person)];
        return year >= p.from && year <= p.to;
    }
    return true;
}

// The people's chats that fit a role, one-to-one or, for "group of friends",
// groups of friends only.
std::vector<std::uint32_t> EventPlanter::chatsFor(const std::string& role) const {
    std::vector<std::uint32_t> out;
    for (std::uint32_t i = 0; i < plan_.chats.size(); ++i) {
        const ChatPlan& c = plan_.chats[i];
        if (c.business) continue;
        if (role == "group of friends") {
            // A group fits only if every member is a friend.
            if (c.group && std::all_of(c.members.begin(), c.members.end(), [&](int m) {
                    return isFriend(plan_.people[std::size_t(m)].role);
                }))
                out.push_back(i);
        } else if (!c.group && c.person >= 0 && isPersonRole(plan_.people[std::size_t(c.person)].role, role)) {
            out.push_back(i);
        }
    }
    return out;
}

// A chat of the role that is in use at that date; else the one of the role
// in use nearest to it; else, for a role the cast lacks, any close person's.
std::optional<std::uint32_t> EventPlanter::chooseChat(const std::string& role, std::int64_t ns,
                                                      const std::vector<std::uint32_t>& avoid) {
    std::vector<std::uint32_t> candidates = chatsFor(role);
    // If no chat fits the role, a close friend's chat is tried next, then any non-business chat
    // that has messages.
    if (candidates.empty()) candidates = chatsFor("close friend");
    if (candidates.empty())
        for (std::uint32_t i = 0; i < plan_.chats.size(); ++i)
            if (!plan_.chats[i].business && plan_.chats[i].count > 0) candidates.push_back(i);
    const double year = yearOf(ns);
    std::vector<std::uint32_t> live;
    for (std::uint32_t c : candidates)
        if (active(c, year)) live.push_back(c);
    // If nothing is in use at that date, the chat with the smallest gap in years to its active
    // span is taken. On a tie the first candidate found is kept.
    if (live.empty()) {
        double best = 1e9;
        for (std::uint32_t c : candidates) {
            const ChatPlan& chat = plan_.chats[c];
            if (chat.count <= 0) continue;
            const double gap = year < chat.from ? chat.from - year : year > chat.to ? year - chat.to : 0;
            if (gap < best) {
                best = gap;
                live = {c};
            }
        }
    }
    if (live.empty()) return std::nullopt;
    // Chats this event already used are avoided, so its tellings spread over different chats. If
    // every chat has been used, reuse is allowed.
    std::vector<std::uint32_t> fresh;
    for (std::uint32_t c : live)
        if (std::find(avoid.begin(), avoid.end(), c) == avoid.end()) fresh.push_back(c);
    return rng_.pick(fresh.empty() ? live : fresh);
}

// Midnight of the event's date (its day offset 0), such that its first
// telling falls in the era and its last before the history's end.
std::int64_t EventPlanter::dayFor(const Event& e, const std::string& era) {
    // The age is drawn in days before the history's end. For example, in "lastYear" with spanDays
    // 3: room 5, so ages run from 5 to 360. A draw of 0.5 gives 182.5 days before the end, moved
    // back further by the first telling's day offset.
    const double historyDays = static_cast<double>(endNs_ - startNs_) / static_cast<double>(kDayNs);
    const double room = e.spanDays + 2;
    double lo = room, hi = historyDays - 30;
    if (era == "lastYear") lo = std::max(lo, 5.0), hi = 360;
    else if (era == "oneToThree") lo = 370, hi = 3 * 365.25 - 5;
    else if (era == "older") lo = 3 * 365.25 + 5, hi = historyDays - 30;
    hi = std::min(hi, historyDays - 1);
    // For a history too short for the range, lo is pulled down to hi so the draw stays inside it.
    lo = std::min(lo, hi);
    const double ageDays = lo + rng_.unit() * (hi - lo);
    const std::int64_t ns = endNs_ - static_cast<std::int64_t>(ageDays * static_cast<double>(kDayNs)) -
                            e.firstDay * kDayNs;
    // Rounds down to a whole day of the nanosecond count. Adding kDayNs before the second modulo
    // keeps this rounding downward for negative values too.
    return ns - ((ns % kDayNs) + kDayNs) % kDayNs;
}

std::uint32_t EventPlanter::addRow(Row r) {
    // Each planted row gets a random GUID and is marked as planted.
    r.guidHi = rng_.next();
    r.guidLo = rng_.next();
    r.planted = true;
    // Text rows from the bodyOnlyFrom date onward take the body-only form with the eras' chance.
    if (r.kind == Kind::text && r.ns >= eras_.bodyOnlyFrom && rng_.chance(eras_.bodyOnlyChance))
        r.form = TextForm::bodyOnlyNull;
    // Raising the chat's count makes active() treat the chat as in use for later choices.
    ++plan_.chats[r.chat].count;
    history_.rows.push_back(std::move(r));
    return static_cast<std::uint32_t>(history_.rows.size() - 1);
}

void EventPlanter::place(Placed& p) {
    const Event& e = *p.event;
    for (const Telling& t : e.tellings) {
        // Daytime, at a time of day the seed chooses, the messages at their minutes.
        const std::int64_t startNs = p.dayNs + t.dayOffset * kDayNs +
                                     static_cast<std::int64_t>(rng_.range(9 * 3600, 21 * 3600)) * kSecondNs;
        const auto chat = chooseChat(t.role, startNs, p.chats);
        std::vector<std::uint32_t> rows;
        std::vector<std::pair<std::uint32_t, std::uint32_t>> taps;
        // Empty entries keep the per-telling vectors aligned with the event's tellings.
        if (!chat) {
            p.chats.push_back(UINT32_MAX);
            p.speakers.push_back(-1);
            p.rows.push_back(rows);
            p.tapbacks.push_back(taps);
            continue;
        }
        const ChatPlan& c = plan_.chats[*chat];
        // In a group, "them" is one member; in a one-to-one chat, the person.
        const std::size_t member = c.group ? static_cast<std::size_t>(rng_.below(c.members.size())) : 0;
        const int them = c.group ? c.members[member] : c.person;
        const int themHandle = c.group ? c.memberHandles[member] : c.handle;
        std::int64_t previous = 0;
        for (const Message& m : t.messages) {
            Row r;
            // Seconds into its minute; never before the message it follows.
            r.ns = std::max(previous + kSecondNs,
                            startNs + static_cast<std::int64_t>(m.minutes * 60.0) * kSecondNs +
                                static_cast<std::int64_t>(rng_.below(40 * 1'000'000'000ull)));
            previous = r.ns;
            r.chat = *chat;
            r.fromMe = m.fromMe;
            // In a group, the user's own messages carry handle 0; otherwise they carry the other
            // person's handle.
            r.handle = c.group && m.fromMe ? 0 : themHandle;
            r.text = m.text;
            rows.push_back(addRow(std::move(r)));
        }
        for (const Tapback& tb : t.tapbacks) {
            // tb.on indexes this telling's rows, which readEvents has already bounds-checked.
            const std::uint32_t target = rows[tb.on];
            Row& said = history_.rows[target];
            said.reactedTo = true;
            Row r;
            r.kind = Kind::tapback;
            r.chat = *chat;
            r.fromMe = !said.fromMe;   // from the other side
            r.handle = c.group && r.fromMe ? 0 : themHandle;
            // The reaction arrives between 15 seconds and 10 minutes after the message.
            r.ns = said.ns + static_cast<std::int64_t>(rng_.range(15, 600)) * kSecondNs;
            r.assocType = static_cast<std::uint16_t>(tb.type);
            r.target = static_cast<std::int32_t>(target);
            r.text = history_.tapbackText(said, tb.type);
            // The range length is the reacted text's length in UTF-16 units, capped to fit 16
            // bits.
            r.rangeLength = static_cast<std::uint16_t>(std::min<std::uint32_t>(utf16Units(said.text), 65535));
            taps.push_back({addRow(std::move(r)), target});
        }
        p.chats.push_back(*chat);
        p.speakers.push_back(them);
        p.rows.push_back(std::move(rows));
        p.tapbacks.push_back(std::move(taps));
    }
}

json EventPlanter::plant(std::vector<Event> events, const EventQuota& quota) {
    // The choice: the user's events half English and half not, as the quota
    // says, then shuffled into the eras; the other kinds at random.
    std::map<std::string, std::vector<const Event*>> pools;
    for (const Event& e : events) {
        // User events are split by language into two pools; the other kinds form one pool each.
        const std::string pool = e.kind == "user" ? (e.lang == "en" ? "user-en" : "user-other") : e.kind;
        pools[pool].push_back(&e);
    }
    for (auto& [name, pool] : pools) rng_.shuffle(pool);
    // take pops from the back of a shuffled pool and may return fewer than n when the pool runs
    // out.
    auto take = [&](const std::string& pool, int n) {
        std::vector<const Event*> out;
        auto& from = pools[pool];
        while (n-- > 0 && !from.empty()) {
            out.push_back(from.back());
            from.pop_back();
        }
        return out;
    };
    const int users = quota.lastYear + quota.oneToThree + quota.older;
    // English events are taken up to quota.english first, then non-English ones to fill the total.
    // If non-English runs short, more English fills the rest. For example, with a total of 10,
    // english 5 and 3 non-English events: 5 + 3 + 2.
    std::vector<const Event*> mine = take("user-en", quota.english);
    for (const Event* e : take("user-other", users - static_cast<int>(mine.size()))) mine.push_back(e);
    for (const Event* e : take("user-en", users - static_cast<int>(mine.size()))) mine.push_back(e);
    rng_.shuffle(mine);

    std::vector<Placed> placed;
    for (std::size_t i = 0; i < mine.size(); ++i) {
        const int k = static_cast<int>(i);
        // After the shuffle, position decides the era: the first quota.lastYear events, then
        // quota.oneToThree, then the rest as older.
        const std::string era = k < quota.lastYear                      ? "lastYear"
                                : k < quota.lastYear + quota.oneToThree ? "oneToThree"
                                                                        : "older";
        placed.push_back({mine[i], era, 0, {}, {}, {}, {}});
    }
    for (const auto& [pool, n] : {std::pair<std::string, int>{"other", quota.others},
                                  {"private", quota.privates}, {"distractor", quota.distractors}})
        for (const Event* e : take(pool, n)) placed.push_back({e, "", 0, {}, {}, {}, {}});

    // Events are dated and placed one after another, so chat counts raised by earlier events
    // affect the choices for later ones.
    for (Placed& p : placed) {
        p.dayNs = dayFor(*p.event, p.era);
        place(p);
    }

    // Messages are numbered in date order, so the new rows take their places.
    auto& order = history_.order;
    order.resize(history_.rows.size());
    std::iota(order.begin(), order.end(), 0u);
    // Ties in time keep index order, so the numbering does not change between runs.
    std::sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
        if (history_.rows[a].ns != history_.rows[b].ns) return history_.rows[a].ns < history_.rows[b].ns;
        return a < b;
    });
    std::vector<std::int64_t> rowid(history_.rows.size());
    // A rowid is the row's 1-based position in date order.
    for (std::size_t pos = 0; pos < order.size(); ++pos) rowid[order[pos]] = static_cast<std::int64_t>(pos) + 1;

    const double endUnix = toUnix(endNs_);
    auto eraOf = [&](std::int64_t ns) {
        const double age = (endUnix - toUnix(ns)) / 86400.0;
        // The reported era comes from the first placed message's actual age before the history's
        // end.
        return age < 365.25 ? "lastYear" : age < 3 * 365.25 ? "oneToThree" : "older";
    };
    auto personName = [&](int person) {
        const Person& who = plan_.people[std::size_t(person)];
        return who.first + " " + who.last;
    };
    json out = json::array();
    for (const Placed& p : placed) {
        const Event& e = *p.event;
        json tellings = json::array(), chats = json::array(), rowids = json::array();
        std::optional<std::int64_t> first;
        json teller = nullptr;
        for (std::size_t t = 0; t < e.tellings.size(); ++t) {
            // Tellings that found no chat are left out of the key.
            if (p.chats[t] == UINT32_MAX) continue;
            json messages = json::array(), taps = json::array();
            for (std::size_t m = 0; m < p.rows[t].size(); ++m) {
                const Row& r = history_.rows[p.rows[t][m]];
                if (!first || r.ns < *first) first = r.ns;
                rowids.push_back(rowid[p.rows[t][m]]);
                messages.push_back({{"rowid", rowid[p.rows[t][m]]},
                                    {"date", isoDay(toUnix(r.ns))},
                                    {"from", r.fromMe ? "me" : "them"},
                                    {"speaker", r.fromMe ? std::string("Me") : personName(p.speakers[t])},
                                    {"text", r.text}});
            }
            for (const auto& [row, target] : p.tapbacks[t]) {
                const Row& r = history_.rows[row];
                rowids.push_back(rowid[row]);
                taps.push_back({{"rowid", rowid[row]},
                                {"on", rowid[target]},
                                {"type", r.assocType},
                                {"speaker", r.fromMe ? std::string("Me") : personName(p.speakers[t])},
                                {"text", r.text}});
            }
            // The teller is the "them" of the first telling that was placed.
            const Person& them = plan_.people[std::size_t(p.speakers[t])];
            if (teller.is_null())
                teller = {{"name", personName(p.speakers[t])}, {"first", them.first}, {"relation", relationOf(them.role)}};
            chats.push_back(chatLabel(plan_, p.chats[t]));
            tellings.push_back({{"role", e.tellings[t].role},
                                {"chat", chatLabel(plan_, p.chats[t])},
                                {"chatGuid", plan_.chats[p.chats[t]].guid},
                                {"messages", messages},
                                {"tapbacks", taps}});
        }
        // An event none of whose tellings were placed does not appear in the key.
        if (!first) continue;
        json entry{{"id", e.id},
                   {"kind", e.kind},
                   {"lang", e.lang},
                   {"era", eraOf(*first)},
                   {"date", isoDay(toUnix(*first))},
                   {"fact", e.source.value("fact", std::string())},
                   {"check", e.source.value("check", json::array())},
                   {"chats", chats},
                   {"rowids", rowids},
                   {"tellings", tellings}};
        // Only events about other people name their teller.
        if (e.kind != "user" && !teller.is_null()) entry["teller"] = teller;
        out.push_back(std::move(entry));
    }
    std::vector<std::string> people;
    // First names are listed once each, in cast order.
    for (const Person& who : plan_.people)
        if (std::find(people.begin(), people.end(), who.first) == people.end()) people.push_back(who.first);
    return {{"historyStart", isoDay(toUnix(startNs_))},
            {"historyEnd", isoDay(endUnix)},
            {"people", people},
            {"eras", {{"lastYear", "told less than a year before the history's last message"},
                      {"oneToThree", "one to three years before it"},
                      {"older", "more than three years before it"}}},
            {"events", out}};
}

}  // namespace

Result<json> plantEvents(const json& file, Plan& plan, History& history, const Eras& eras, Rng rng,
                         const EventQuota& quota) {
    // A badly formed file is reported before the history is checked. The engine is copied in by
    // value, so the caller's Rng does not advance.
    auto events = readEvents(file);
    if (!events) return events.error();
    if (history.order.empty()) return Error{Error::Kind::system, 0, "there is no history to plant events in"};
    return EventPlanter(plan, history, eras, rng).plant(std::move(*events), quota);
}

}  // namespace kf::sample::gen
