// evidence.js: whether the excerpt a fact was read in backs it as the user's,
// and the lines that do: a fact stands on the user's own words, or on
// another's words that the user confirmed; another's news that the user only
// congratulated stays theirs, and a fact whose words are nowhere in the
// excerpt is the model's invention.

// ---- How rare a word is --------------------------------------------------------

// In how many of this build's excerpts each word occurs: a word found in most
// of them ("work", "tonight") proves little about whose fact it is.
function Rarity(chunks) {
    this.excerpts = chunks.length;
    this.counts = {};
    const counts = this.counts;
    chunks.forEach(function (chunk) {
        claimWords(chunk.text || "", []).forEach(function (w) { counts[w] = (counts[w] || 0) + 1; });
    });
}

Rarity.prototype.weight = function (word) {
    return Math.log((this.excerpts + 1) / ((this.counts[word] || 0) + 0.5));
};

const EVENLY_RARE = { weight: function () { return 1; } };

// Words a profile uses to describe rather than to name: a fact made of these
// alone (and names of the people in the chat) stands on its excerpt as a
// whole, since no one line would say it.
const GENERIC_WORDS = {};
("friend friends close closest best good great nice family relationship relationships relation share shares " +
 "shared sharing together each other talk talks talking chat chats chatting conversation conversations message " +
 "messages text texts texting write writes writing reply replies replying respond responds tone style short long " +
 "quick casual warm friendly supportive support supports humour humor funny joke jokes joking emoji emojis " +
 "punctuation lowercase exclamation enjoy enjoys love loves like likes often usually regularly frequently " +
 "sometimes always never keep keeps stay stays touch plan plans planning make makes made time times lot lots " +
 "many much day days week weeks weekend weekends month months year years life people person other others " +
 "someone sister brother sibling siblings mother mom mum father dad parent parents son daughter child children " +
 "kid kids cousin aunt uncle grandmother grandfather grandma grandpa husband wife boyfriend girlfriend spouse " +
 "partner colleague colleagues coworker coworkers roommate neighbour neighbor group member members news new " +
 "recent recently still fun interest interests hobby hobbies activity activities things thing each every " +
 "their them they he she his her").split(" ").forEach(function (w) { GENERIC_WORDS[stemWord(w)] = true; });

// ---- Lines of an excerpt ---------------------------------------------------------

const SECOND_PERSON_ANY = scanWords("you|your|yours|u|ur|you're|youre|tu|t\u00fa|usted|vous|toi|du|dich|dir|dein|deine|" +
    "voc\u00ea|tuo|tua");
const AFFIRMATION = scanPattern("^\\W*(?:yes|yess+|yeah|yea|yep|yup|ya|exactly|indeed|correct|true|right|definitely|" +
    "i did|we did|i am|we are|i have|we have|thanks|thank you|thx|ty|s\u00ed|si|oui|ja|sim|claro|certo)" + SCAN_WE);

// The numbered messages of a prompt, in order (each knows its window).
function excerptMessages(chunk) {
    if (!chunk.messages) chunk.messages = chunk.lines ? chunk.lines.slice(1) : transcriptMessages(chunk.text || "");
    return chunk.messages;
}

// Whether a line of the user states something rather than congratulates or
// asks; a question that speaks of the user ("Want to run it with me?") says
// something of them.
const SPEAKS_OF_ME = scanWords("me|myself");

function statesSomething(m) {
    const s = m.text;
    if (CONGRATULATIONS.test(s)) return false;
    return !/[?\uff1f]\W*$/.test(s.trim()) || FIRST_PERSON.test(s) || SPEAKS_OF_ME.test(s);
}

// A line that only reacts, in any language: no letters at all (emoji,
// "!!!"), or a word or two of exclamation or question ("nice!!", "wait what?").
function onlyReacts(m) {
    const s = m.text.trim();
    if (!/[A-Za-z\u00c0-\u024f\u0370-\u1fff\u3040-\u9fff\uac00-\ud7af]/.test(s)) return true;
    const words = s.split(/\s+/).length;
    return words <= 2 && s.length <= 14 && /[!?\uff01\uff1f]\W*$/.test(s);
}

// The user's next message within a few after message `i`, in the same window.
function replyAfter(messages, i) {
    for (let k = i + 1; k < messages.length && k <= i + ANSWER_WINDOW; k++) {
        if (messages[k].day > messages[i].day + 1 || messages[k].window !== messages[i].window) return null;
        if (messages[k].fromMe) return messages[k];
    }
    return null;
}

// ---- Facts that cite their lines ---------------------------------------------------

// How a fact's excerpt backs it. A fact that cites lines stands on them,
// whatever its words (models paraphrase and translate): the user's own lines
// that say something make it the user's; another's line the user plainly
// confirmed does too; another's news told as the user's part in it (naming
// the teller) stays as that; a fact resting only on another's lines is
// dropped, and one citing no line of its excerpt is invented. A fact that
// cites nothing where its reply cites for others is dropped, but style, which
// no one line shows; a reply that cites nothing at all is checked by its
// words (checkEvidence).
function judgeFact(text, candidate, chunk, owner, rarity) {
    const cites = candidate.cites || [];
    if (cites.length > 0) return citedEvidence(text, candidate.category, cites, chunk, owner);
    if (chunk.cited) return candidate.category === "style" ? { verdict: "whole", messages: [] } : { verdict: "uncited", messages: [] };
    return checkEvidence(text, candidate.category, chunk, owner, rarity);
}

function citedEvidence(text, category, cites, chunk, owner) {
    const messages = excerptMessages(chunk);
    const cited = [];
    cites.forEach(function (n) {
        const m = chunk.lines ? chunk.lines[n] : messages[n - 1];
        if (m && cited.indexOf(m) < 0) cited.push(m);
    });
    if (cited.length === 0) return category === "style" ? { verdict: "whole", messages: [] } : { verdict: "invented", messages: [] };
    if (cited.some(function (m) { return m.fromMe && statesSomething(m) && !onlyReacts(m); }))
        return { verdict: "user", messages: cited.slice(0, MAX_SOURCE_LINES) };
    const theirs = cited.filter(function (m) { return !m.fromMe; });
    for (let i = 0; i < theirs.length; i++) {
        const said = theirs[i];
        const reply = replyAfter(messages, messages.indexOf(said));
        if (reply && SECOND_PERSON_ANY.test(said.text) && !FIRST_PERSON.test(said.text) && AFFIRMATION.test(reply.text))
            return { verdict: "confirmed", messages: [said, reply] };
    }
    const all = claimWords(text, ownerNamesOf(owner));
    for (let i = 0; i < theirs.length; i++) {
        const teller = claimWords(theirs[i].author.split(/\s+/)[0] || "", []);
        if (teller.length > 0 && all.indexOf(teller[0]) >= 0) return { verdict: "relation", messages: [theirs[i]] };
    }
    return { verdict: "other", messages: [] };
}

// A line as a source names it: the message's first line, marked as cut when
// the message goes on.
function sourceLine(m) {
    const cut = m.text.indexOf("\n");
    return { day: m.date, fromMe: m.fromMe, text: cut < 0 ? m.text : m.text.slice(0, cut) + "\u2026" };
}

// ---- The check -------------------------------------------------------------------

// How the excerpt backs a fact: "user" (the user's own lines say it),
// "confirmed" (another said it to the user and the user agreed), "relation"
// (another's news, told as the user's part in it), "whole" (nothing in it to
// check: style, or only generic words), "other" (only another's lines say it)
// or "invented" (its words are nowhere in the excerpt); with the lines that
// back it.
function checkEvidence(text, category, chunk, owner, rarity) {
    const ownerNames = ownerNamesOf(owner);
    const all = claimWords(text, ownerNames);
    const people = chatPeopleWords(chunk.chat, ownerNames);
    const key = all.filter(function (w) {
        return !people[w] && !GENERIC_WORDS[w] && !/^\d+$/.test(w);
    });
    if (key.length === 0) return { verdict: "whole", messages: [] };

    const messages = excerptMessages(chunk);
    const weigh = rarity || EVENLY_RARE;
    const scored = messages.map(function (m) {
        const words = m.words || (m.words = claimWords(m.text, []));
        let score = 0;
        key.forEach(function (w) { if (words.indexOf(w) >= 0) score += Math.max(0.05, weigh.weight(w)); });
        return score;
    });
    let bestMine = -1, bestOther = -1;
    messages.forEach(function (m, i) {
        if (scored[i] === 0) return;
        if (m.fromMe) {
            if (statesSomething(m) && (bestMine < 0 || scored[i] > scored[bestMine])) bestMine = i;
        } else if (bestOther < 0 || scored[i] > scored[bestOther]) {
            bestOther = i;
        }
    });
    if (bestMine < 0 && bestOther < 0) {
        const anywhere = messages.some(function (m, i) { return scored[i] > 0; });
        if (anywhere) return { verdict: "other", messages: [] };   // only in the user's reactions
        return category === "style" ? { verdict: "whole", messages: [] } : { verdict: "invented", messages: [] };
    }
    const mine = bestMine < 0 ? 0 : scored[bestMine];
    const theirs = bestOther < 0 ? 0 : scored[bestOther];
    if (mine > 0 && mine >= EVIDENCE_SHARE * theirs) {
        const lines = [];
        messages.forEach(function (m, i) {
            if (m.fromMe && scored[i] >= mine * EVIDENCE_SHARE && statesSomething(m) && lines.length < MAX_SOURCE_LINES)
                lines.push(m);
        });
        return { verdict: "user", messages: lines };
    }

    const said = messages[bestOther];
    const reply = replyAfter(messages, bestOther);
    if (!reply) return { verdict: "other", messages: [] };
    if (SECOND_PERSON_ANY.test(said.text) && !FIRST_PERSON.test(said.text) && AFFIRMATION.test(reply.text))
        return { verdict: "confirmed", messages: [said, reply] };
    // "You celebrated Becca's new job": the fact already tells it as theirs.
    const teller = claimWords(said.author.split(/\s+/)[0] || "", []);
    if (teller.length > 0 && all.indexOf(teller[0]) >= 0)
        return { verdict: "relation", messages: [said, reply] };
    return { verdict: "other", messages: [] };
}

// The words of the names of the people in a chat, the user's own among them.
function chatPeopleWords(chat, ownerNames) {
    const out = {};
    const names = (chat.participants || []).concat([chat.name || ""], ownerNames);
    names.forEach(function (n) {
        if (typeof n === "string") claimWords(n, []).forEach(function (w) { out[w] = true; });
    });
    return out;
}

// Where a fact was read, as the application shows it: for each window of the
// excerpt that holds one of its lines (or the excerpt's first, when the
// excerpt as a whole backs it), the chat, the window's days and those lines.
function sourcesOf(chunk, messages) {
    const windows = chunk.windows || [{ chat: chunk.chat, firstDay: chunk.firstDay, lastDay: chunk.lastDay }];
    const out = [];
    windows.forEach(function (w, k) {
        const mine = messages.filter(function (m) { return m.window === w || (!m.window && k === 0); });
        if (mine.length === 0 && !(messages.length === 0 && k === 0)) return;
        const last = w.lastDay || chatDays(w.chat).last;
        const first = w.firstDay || last;
        out.push({ chat: w.chat.id, from: dayString(first), to: dayString(last), lines: mine.map(sourceLine) });
    });
    return out;
}

// Adds a source to a fact's list: the same excerpt once, its lines merged.
function addSource(sources, source) {
    for (let i = 0; i < sources.length; i++) {
        const s = sources[i];
        if (s.chat !== source.chat || s.from !== source.from || s.to !== source.to) continue;
        source.lines.forEach(function (line) {
            const known = s.lines.some(function (l) {
                return l.day === line.day && l.fromMe === line.fromMe && l.text === line.text;
            });
            if (!known && s.lines.length < MAX_SOURCE_LINES) s.lines.push(line);
        });
        return;
    }
    sources.push(source);
}
