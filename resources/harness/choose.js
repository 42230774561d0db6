// choose.js: which conversations are worth reading.

// ---- Choosing conversations -------------------------------------------------

function isPerson(chat) {
    return chat.kind === "person" || chat.kind === "ambiguous";
}

function personScore(chat) {
    const s = statsOf(chat);
    const volume = Math.log(1 + chat.messageCount);
    const recency = 1 / (1 + s.daysSinceLast / 90);           // halves after a quiet quarter
    const longevity = 1 + Math.min(s.spanDays, 5 * 365) / 365 / 2.5;  // up to 3x for five years
    const balance = 0.5 + Math.min(s.myShare, 1 - s.myShare);  // two-way talk beats broadcasts
    const certainty = chat.kind === "person" ? 1 : 0.8;        // unnamed numbers are often services
    return volume * recency * longevity * balance * certainty;
}

function groupScore(chat) {
    const s = statsOf(chat);
    const mine = chat.messageCount * s.myShare;
    return Math.log(1 + mine) / (1 + s.daysSinceLast / 90);
}

function byDescending(score) {
    return function (a, b) { return score(b) - score(a) || a.id - b.id; };
}

function selectChats(chats) {
    const usable = chats.filter(function (c) {
        return c && typeof c.id === "number" && c.kind !== "automated" && c.kind !== "business";
    });
    const people = usable.filter(function (c) {
        return isPerson(c) && c.messageCount >= MIN_PERSON_MESSAGES && statsOf(c).myShare >= MIN_MY_SHARE;
    });
    const groups = usable.filter(function (c) {
        return c.kind === "group" && c.messageCount >= MIN_GROUP_MESSAGES && statsOf(c).myShare >= MIN_MY_SHARE;
    });
    const chosen = choosePeople(people).concat(groups.sort(byDescending(groupScore)).slice(0, MAX_GROUPS));
    if (chosen.length > 0) return chosen;

    // A small or young history: take the liveliest chats that have anything at all.
    return usable.filter(function (c) {
        return c.messageCount >= MIN_FALLBACK_MESSAGES && statsOf(c).myShare > 0;
    }).sort(byDescending(function (c) {
        return c.kind === "group" ? groupScore(c) : personScore(c);
    })).slice(0, MAX_PEOPLE + MAX_GROUPS);
}

// The best-scoring people, plus a few who are most active right now and a few
// of the longest relationships, so that neither a new friend nor a lifelong
// one is crowded out by sheer volume.
function choosePeople(people) {
    const ranked = people.slice().sort(byDescending(personScore));
    const chosen = ranked.slice(0, CORE_PEOPLE);
    const rest = function () {
        return ranked.filter(function (c) { return chosen.indexOf(c) < 0; });
    };
    rest().filter(function (c) { return statsOf(c).daysSinceLast <= RECENT_DAYS; })
        .sort(byDescending(function (c) { return statsOf(c).perWeek; }))
        .slice(0, RECENT_PEOPLE)
        .forEach(function (c) { chosen.push(c); });
    rest().sort(byDescending(function (c) { return statsOf(c).spanDays; }))
        .slice(0, LONGSTANDING_PEOPLE)
        .forEach(function (c) { chosen.push(c); });
    rest().slice(0, Math.max(0, MAX_PEOPLE - chosen.length))
        .forEach(function (c) { chosen.push(c); });
    return chosen.slice(0, MAX_PEOPLE).sort(byDescending(personScore));
}
