// Keelfold harness: distils a short Markdown profile of the user from their
// own message history with the local model.
//
// It runs synchronously inside the application's JavaScript engine and may use
// only what the host hands it: `host` (chat list, transcripts, headlines),
// `llm` (generation), `ui` (status, facts, progress), `log` (the harness log)
// and `__owner()`. The host calls `distill()` once and publishes nothing by
// itself; the user reviews the returned text before it goes anywhere.
//
// Plan: choose the conversations that say most about the user, read them in
// chunks that fit the model's window, ask for short facts about "Me" in a
// line format that is easy to check, keep the distinct ones, then have the
// synthesis model write the profile (or write it ourselves from the facts when
// its answer is unusable). Whatever the model writes, contact details and long
// numbers are stripped before anything is shown or returned.

// ---- Tuning ----------------------------------------------------------------

const HARNESS_VERSION = "keelfold-harness 1";

// Who is worth reading. People need enough back-and-forth to say something;
// a group counts only when the user actually writes in it.
const MAX_PEOPLE = 12;
const CORE_PEOPLE = 8;           // best overall score...
const RECENT_PEOPLE = 2;         // ...plus the most active right now...
const LONGSTANDING_PEOPLE = 2;   // ...plus the longest relationships
const MAX_GROUPS = 4;
const MIN_PERSON_MESSAGES = 30;
const MIN_GROUP_MESSAGES = 40;
const MIN_MY_SHARE = 0.05;       // below this the user barely writes there
const MIN_FALLBACK_MESSAGES = 5; // small histories: read whatever there is
const RECENT_DAYS = 30;

// How much is read. Every chosen chat gets its most recent chunk; what is left
// of the budget samples older periods of long relationships, at most
// MAX_OLDER_CHUNKS_PER_CHAT each. MAX_PEOPLE + MAX_GROUPS must stay at or
// below MAX_CHUNKS so that no chosen chat goes unread.
const MAX_CHUNKS = 24;
const MAX_OLDER_CHUNKS_PER_CHAT = 3;
const MIN_CHUNK_CHARS = 200;     // shorter excerpts hold nothing worth a model call

// Chunk size. The model's window is 16,384 tokens, shared by the prompt and
// the reply. A transcript excerpt is held to two limits, whichever is reached
// first: 22,000 characters (about 6,300 tokens even at a pessimistic 3.5
// characters per token) and 9,000 tokens by a deliberately high estimate
// (digits, such as the date on every line, cost a token each; other
// Latin-script characters a third of one; anything beyond, such as CJK or
// emoji, one and a half). The estimate is what keeps excerpts of very short
// messages or of dense scripts inside the window. With the instructions
// (about 2,000 characters, well under 1,000 tokens) the prompt stays below
// PROMPT_CHAR_LIMIT and leaves over 6,000 tokens for the reply and for any
// error in the estimate. The instructions come after the transcript, so if
// the server ever truncates a prompt it drops old messages, not the task.
const TRANSCRIPT_CHARS = 22000;
const TRANSCRIPT_TOKENS = 9000;
const PROMPT_CHAR_LIMIT = 28000;
const TRANSCRIPT_MAX_MESSAGES = 5000;  // let the character budget decide

// Model calls. Four run at once, matching the server's parallel slots; a batch
// is also the unit after which progress is reported.
const CONCURRENCY = 4;
const ERROR_PREFIX = "__ERROR__: ";
// When this many chunks in a row have failed and none has answered, the model
// is down: stop instead of waiting through every remaining chunk.
const ABORT_AFTER_FAILURES = 8;

// Facts.
const MAX_FACTS_PER_CHUNK = 12;
const MIN_FACT_CHARS = 12;
const MAX_FACT_CHARS = 280;
const NEAR_DUPLICATE_SIMILARITY = 0.6;   // share of content words two facts have in common
const SYNTHESIS_FACT_CHARS = 12000;  // keeps the synthesis prompt inside the window
const MAX_FACTS_PER_SECTION = 8;     // in the profile written without the model
const MAX_TABLE_ROWS = 8;

const SECTIONS = [
    { key: "life", heading: "Life context", noun: "life context" },
    { key: "style", heading: "Communication style", noun: "communication style" },
    { key: "relationships", heading: "Relationships", noun: "relationships" },
    { key: "interests", heading: "Interests", noun: "interests" },
];

// Words that name a category in the model's answers, checked in this order
// ("family relationships" is about relationships, "life style" about style).
const CATEGORY_WORDS = [
    ["style", ["style", "communicat", "tone", "writing", "language", "texting"]],
    ["relationships", ["relationship", "people", "social", "friend", "family"]],
    ["interests", ["interest", "hobb", "passion", "activit", "taste", "leisure"]],
    ["life", ["life", "context", "work", "job", "career", "home", "routine",
              "plan", "event", "education", "study", "location", "background"]],
];

// Used when a fact comes without a usable category.
const STYLE_HINTS = /\b(text|texts|texting|message|messages|emoji|emojis|reply|replies|write|writes|punctuation|lowercase|voice notes?|respond|tone)\b/i;
const RELATIONSHIP_HINTS = /\b(friend|friends|sister|brother|mother|mom|mum|father|dad|partner|wife|husband|girlfriend|boyfriend|son|daughter|cousin|aunt|uncle|colleague|coworker|roommate|family)\b/i;
const INTEREST_HINTS = /\b(enjoy|enjoys|love|loves|fan|hobby|play|plays|watch|watches|listen|listens|read|reads|cook|cooks|hike|hikes|music|film|films|movie|movies|games?|sports?|travel)\b/i;

// Sentences the model writes when it has nothing to say.
const NON_FACTS = /(not enough information|no information|cannot be determined|can't be determined|unclear from|not mentioned|no clear facts?|nothing (clear|specific)|the (transcript|conversation|excerpt) (does not|doesn't)|no facts)/i;

// Facts about anyone's health or about confidences stay out of a published
// profile even if the model ignores its instructions; losing a harmless fact
// that merely mentions one of these words is the cheaper mistake.
const SENSITIVE_TOPICS = /(diagnos|cancer|chemo|tumou?r|surgery|therap(y|ist)|depress|anxiety disorder|medication|pregnan|miscarr|illness|disease|\bhiv\b|rehab|psychiatr|in confidence|confided|told you a secret|don't tell|do not tell)/i;

// Contact details and numbers that must never be shown or published.
const EMAIL_PATTERN = /[A-Z0-9._%+-]+@[A-Z0-9-]+(?:\.[A-Z0-9-]+)*\.[A-Z]{2,}/gi;
const PHONE_LIKE_PATTERN = /\+?\(?\d[\d\s().\-\/]{4,}\d/g;
const PHONE_MIN_DIGITS = 7;
const LONG_DIGITS_PATTERN = /\d{6,}/;
// Street names only count when capitalised, so "5 miles down the road" is safe.
const STREET_PATTERN = /\b\d{1,5}[A-Za-z]?\s+(?:[A-Z][\w'-]*\s+){1,3}(?:Street|St|Avenue|Ave|Road|Rd|Lane|Ln|Drive|Dr|Boulevard|Blvd|Court|Ct|Way|Place|Pl|Terrace|Close|street|avenue|road|lane|drive|boulevard|court|terrace)\b/;
// Digit groups that look like a phone number but are dates or year ranges.
const DATE_LIKE = /^(?:\d{4}-\d{1,2}-\d{1,2}|\d{1,2}[\/.-]\d{1,2}[\/.-]\d{2,4}|(?:19|20)\d{2}\s*[-\/]\s*(?:19|20)\d{2})$/;

const LINE_START = /^\[\d{4}-\d{2}-\d{2}\] /;
const NEXT_LINE_START = /\n\[\d{4}-\d{2}-\d{2}\] /;
const DAY_MS = 86400000;

// ---- Entry point -----------------------------------------------------------

function distill() {
    log("harness: " + HARNESS_VERSION);
    const owner = readOwner();
    const headlines = readHeadlines();

    ui.status("Choosing the conversations to read\u2026");
    const listed = host.chats();
    const chats = Array.isArray(listed) ? listed : [];
    const selected = selectChats(chats);
    log("chats: " + chats.length + " in the corpus, " + selected.length + " chosen: ids " +
        selected.map(function (c) { return c.id + "(" + c.kind + ")"; }).join(" "));
    if (selected.length === 0)
        throw new Error("there are no conversations with enough messages to learn from");

    const chunks = planChunks(selected, owner);
    const chatsRead = countDistinct(chunks.map(function (c) { return c.chat.id; }));
    log("plan: " + chunks.length + " chunks over " + chatsRead + " chats");
    if (chunks.length === 0)
        throw new Error("the chosen conversations hold no text to learn from");

    ui.status("Reading " + chatsRead + (chatsRead === 1 ? " conversation" : " conversations") + "\u2026");
    const store = readChunks(chunks);

    ui.status("Writing your profile\u2026");
    const profile = composeProfile(store, owner, headlines, selected);
    log("profile: " + profile.length + " characters");
    return profile;
}

// ---- Inputs ----------------------------------------------------------------

function readOwner() {
    let name = "";
    try {
        const parsed = JSON.parse(__owner());
        if (parsed && typeof parsed.name === "string") name = parsed.name.trim();
    } catch (e) {
        log("owner: unreadable");
    }
    const first = name.split(/\s+/)[0] || "";
    return { name: name, firstName: first };
}

function readHeadlines() {
    try {
        const list = host.corpusHeadlines();
        return Array.isArray(list) ? list.filter(function (h) { return typeof h === "string"; }) : [];
    } catch (e) {
        log("headlines: unreadable");
        return [];
    }
}

function statsOf(chat) {
    const s = chat.stats || {};
    return {
        spanDays: Math.max(1, Number(s.spanDays) || 1),
        daysSinceLast: Math.max(0, Number(s.daysSinceLast) || 0),
        perWeek: Number(s.perWeek) || 0,
        myShare: Number(s.myShare) || 0,
        tableRow: typeof s.tableRow === "string" ? s.tableRow : "",
    };
}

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

// ---- Dates -----------------------------------------------------------------

// Days are handled as local noon so that daylight-saving shifts never move a
// date across midnight.
function today() {
    const now = new Date();
    return new Date(now.getFullYear(), now.getMonth(), now.getDate(), 12);
}

function addDays(day, n) {
    return new Date(day.getFullYear(), day.getMonth(), day.getDate() + n, 12);
}

function parseDay(text) {
    const m = /^(\d{4})-(\d{2})-(\d{2})$/.exec(text || "");
    return m ? new Date(Number(m[1]), Number(m[2]) - 1, Number(m[3]), 12) : null;
}

function dayString(day) {
    const pad = function (n) { return (n < 10 ? "0" : "") + n; };
    return day.getFullYear() + "-" + pad(day.getMonth() + 1) + "-" + pad(day.getDate());
}

function daysBetween(a, b) {
    return Math.round((b.getTime() - a.getTime()) / DAY_MS);
}

// ---- Transcripts and chunks -------------------------------------------------

function fetchTranscript(chat, fromDay, toDay) {
    const opts = { maxMessages: TRANSCRIPT_MAX_MESSAGES, maxChars: TRANSCRIPT_CHARS };
    if (fromDay) opts.fromDate = dayString(fromDay);
    if (toDay) opts.toDate = dayString(toDay);
    const raw = host.transcript(chat.id, opts);
    return fitTranscript(typeof raw === "string" ? raw : "");
}

// A high estimate of the tokens a character costs (see TRANSCRIPT_TOKENS).
function tokenCost(code) {
    if (code >= 48 && code <= 57) return 1;
    return code > 0x2ff ? 1.5 : 1 / 3;
}

// The host counts its limit in user-perceived characters while the budget here
// counts UTF-16 units and estimated tokens, so the text is cut again here,
// keeping the newest part, and then starts at the first whole message line.
function fitTranscript(text) {
    let start = Math.max(0, text.length - TRANSCRIPT_CHARS);
    let tokens = 0;
    for (let i = text.length - 1; i >= start; i--) {
        tokens += tokenCost(text.charCodeAt(i));
        if (tokens > TRANSCRIPT_TOKENS) start = i + 1;
    }
    return startAtLine(text.slice(start));
}

// Starts the excerpt at a whole message line. When the cut fell inside one
// very long message (an itinerary, a pasted document), dropping the rest of it
// would throw most of the excerpt away, so its tail is kept instead.
function startAtLine(text) {
    if (LINE_START.test(text)) return text;
    const next = NEXT_LINE_START.exec(text);
    if (!next) return text.length >= MIN_CHUNK_CHARS ? "\u2026" + text : "";
    if (next.index > text.length / 4) return "\u2026" + text;
    return text.slice(next.index + 1);
}

function firstDayOf(text) {
    const m = /(?:^|\n)\[(\d{4}-\d{2}-\d{2})\] /.exec(text);
    return m ? parseDay(m[1]) : null;
}

function lastDayOf(text) {
    const re = /(?:^|\n)\[(\d{4}-\d{2}-\d{2})\] /g;
    let m, last = null;
    while ((m = re.exec(text)) !== null) last = m[1];
    return last ? parseDay(last) : null;
}

function makeChunk(chat, text, label, owner) {
    const chunk = {
        chat: chat,
        label: label,
        chars: text.length,
        firstDay: firstDayOf(text),
        lastDay: lastDayOf(text),
    };
    chunk.prompt = chunkPrompt(chat, text, chunk, owner);
    return chunk;
}

// Every chosen chat first gets its newest excerpt. Long relationships then
// share the rest of the budget, one older excerpt per chat per round, so the
// most important chats get the deepest look without starving the others.
function planChunks(selected, owner) {
    const now = today();
    const chunks = [];
    const older = [];
    selected.forEach(function (chat) {
        if (chunks.length >= MAX_CHUNKS) return;
        const text = fetchTranscript(chat, null, null);
        if (text.length < MIN_CHUNK_CHARS) {
            log("chat " + chat.id + ": too little text (" + text.length + " chars), not read");
            return;
        }
        const chunk = makeChunk(chat, text, "recent", owner);
        chunks.push(chunk);
        // The day counts are truncated, so the first message lies up to two
        // days before this estimate; the margin keeps it inside the windows.
        const s = statsOf(chat);
        const firstDay = addDays(now, -(s.daysSinceLast + s.spanDays + 2));
        const lastUnread = chunk.firstDay ? addDays(chunk.firstDay, -1) : null;
        if (lastUnread && daysBetween(firstDay, lastUnread) >= 2) {
            const wanted = Math.min(MAX_OLDER_CHUNKS_PER_CHAT,
                                    1 + Math.floor(daysBetween(firstDay, lastUnread) / 365));
            older.push({ chat: chat, from: firstDay, to: lastUnread, wanted: wanted, given: 0 });
        }
    });

    let left = MAX_CHUNKS - chunks.length;
    for (let round = 0; left > 0; round++) {
        const takers = older.filter(function (o) { return o.wanted > round; });
        if (takers.length === 0) break;
        takers.forEach(function (o) { if (left > 0) { o.given++; left--; } });
    }

    older.forEach(function (o) {
        olderWindows(o.from, o.to, o.given).forEach(function (w) {
            const text = fetchTranscript(o.chat, w.from, w.to);
            if (text.length < MIN_CHUNK_CHARS) {
                log("chat " + o.chat.id + ": window " + dayString(w.from) + ".." + dayString(w.to) +
                    " holds too little text, not read");
                return;
            }
            chunks.push(makeChunk(o.chat, text, "older", owner));
        });
    });

    chunks.forEach(function (c, i) {
        c.index = i + 1;
        log("chunk " + c.index + ": chat " + c.chat.id + ", " + c.label + ", " + c.chars + " chars, " +
            (c.firstDay ? dayString(c.firstDay) : "?") + ".." + (c.lastDay ? dayString(c.lastDay) : "?"));
    });
    return chunks;
}

// Splits [from, to] into n consecutive, non-overlapping windows; each excerpt is
// the newest text inside its window.
function olderWindows(from, to, n) {
    const windows = [];
    const span = daysBetween(from, to);
    let start = from;
    for (let i = 1; i <= n; i++) {
        const end = i === n ? to : addDays(from, Math.floor(span * i / n));
        if (daysBetween(start, end) >= 0) windows.push({ from: start, to: end });
        start = addDays(end, 1);
    }
    return windows;
}

function countDistinct(values) {
    const seen = {};
    values.forEach(function (v) { seen[v] = true; });
    return Object.keys(seen).length;
}

// ---- Prompts ---------------------------------------------------------------

function describeChat(chat) {
    const participants = (chat.participants || []).filter(function (p) { return typeof p === "string"; });
    if (chat.isGroup || chat.kind === "group") {
        const shown = participants.slice(0, 6).join(", ");
        const more = participants.length > 6 ? " and " + (participants.length - 6) + " others" : "";
        const named = chat.name && chat.name.indexOf("Group: ") !== 0 ? "the group chat \"" + chat.name + "\"" : "a group chat";
        return named + (shown ? " with " + shown + more : "");
    }
    return "a one-to-one conversation with " + (chat.name || "someone");
}

function chunkPrompt(chat, text, chunk, owner) {
    const who = owner.name ? "the user, " + owner.name + ", " : "the user ";
    const head =
        "Below is an excerpt of " + describeChat(chat) + ". Messages written by " + who +
        "are marked \"Me\". Each line reads \"[date] author: text\".\n" +
        (chunk.firstDay && chunk.lastDay
            ? "The excerpt runs from " + dayString(chunk.firstDay) + " to " + dayString(chunk.lastDay) +
              "; today is " + dayString(today()) + ".\n"
            : "") +
        (statsOf(chat).tableRow ? "About this conversation: " + statsOf(chat).tableRow + "\n" : "") +
        "\n<<<MESSAGES\n";
    const tail =
        "\nMESSAGES>>>\n\n" +
        "Task: note what these messages show about the user (\"Me\") - not about the other people.\n" +
        "Use these categories:\n" +
        "- life: work or studies, where they live, family situation, routines, plans, major events\n" +
        "- style: how they write - tone, length, humour, emoji, punctuation, languages, how they reply\n" +
        "- relationships: who the other person is to them, what they share or do together\n" +
        "- interests: hobbies, sports, music, films, books, food, travel, causes\n" +
        "Rules:\n" +
        "- Only facts the messages clearly support; no guesses. Prefer lasting facts over one-off moments.\n" +
        "- For things from more than a year before today, say when (\"In 2019 you ...\").\n" +
        "- Write each fact as one short sentence to the user, in the second person (\"You ...\").\n" +
        "- Never include phone numbers, e-mail or street addresses, account or card numbers, passwords or\n" +
        "  codes, health details of other people, or anything said in confidence.\n" +
        "- At most " + MAX_FACTS_PER_CHUNK + " facts. If the messages show nothing clear, answer NONE.\n" +
        "Answer with one fact per line in exactly this form and nothing else:\n" +
        "FACT: <category>: <sentence>\n" +
        "For example:\n" +
        "FACT: style: You answer in short bursts of several messages.\n" +
        "FACT: interests: You follow your local football team closely.\n";
    // The transcript was cut to its budget already; this guards the total
    // against an unusually long name or statistics line.
    const room = PROMPT_CHAR_LIMIT - head.length - tail.length;
    if (text.length > room) text = fitTranscriptTo(text, room);
    return head + text + tail;
}

function fitTranscriptTo(text, limit) {
    return limit > 0 ? startAtLine(text.slice(text.length - limit)) : "";
}

// The examples above, which a small model sometimes copies verbatim.
const EXAMPLE_FACTS = [
    "You answer in short bursts of several messages.",
    "You follow your local football team closely.",
];

// ---- Reading chunks with the model -----------------------------------------

function isError(reply) {
    return typeof reply !== "string" || reply.indexOf(ERROR_PREFIX) === 0;
}

function errorDetail(reply) {
    if (typeof reply !== "string") return "no reply";
    return reply.slice(ERROR_PREFIX.length).replace(/^Distillation failed: /, "").slice(0, 200);
}

// One parallel call, then one more for the prompts that failed: a busy or
// briefly unreachable server gets a second chance, a broken one does not get a
// third.
function generateAll(prompts, model) {
    const first = asReplies(llm.generateParallel(prompts, model, CONCURRENCY), prompts.length);
    const again = [];
    first.forEach(function (r, i) { if (isError(r)) again.push(i); });
    if (again.length > 0) {
        log("retrying " + again.length + " of " + prompts.length + " prompts after: " + errorDetail(first[again[0]]));
        const second = asReplies(llm.generateParallel(again.map(function (i) { return prompts[i]; }), model,
                                                      CONCURRENCY), again.length);
        again.forEach(function (i, k) { first[i] = second[k]; });
    }
    return first;
}

function asReplies(list, count) {
    const out = [];
    for (let i = 0; i < count; i++)
        out.push(Array.isArray(list) && typeof list[i] === "string" ? list[i] : ERROR_PREFIX + "no reply");
    return out;
}

function readChunks(chunks) {
    const store = new FactStore();
    const total = chunks.length;
    let done = 0, answered = 0, failedInRow = 0, failed = 0, unparsed = 0, lastError = "";
    for (let start = 0; start < total; start += CONCURRENCY) {
        const batch = chunks.slice(start, start + CONCURRENCY);
        const replies = generateAll(batch.map(function (c) { return c.prompt; }), null);
        batch.forEach(function (chunk, i) {
            const reply = replies[i];
            if (isError(reply)) {
                failed++;
                failedInRow++;
                lastError = errorDetail(reply);
                log("chunk " + chunk.index + " skipped: model error: " + lastError);
            } else {
                failedInRow = 0;
                const parsed = parseFacts(reply);
                if (!parsed.ok) {
                    unparsed++;
                    log("chunk " + chunk.index + " skipped: reply of " + reply.length +
                        " chars holds no facts in the expected form");
                } else {
                    answered++;
                    const fresh = store.addAll(parsed.facts);
                    fresh.forEach(function (f) { ui.fact(f.text); });
                    log("chunk " + chunk.index + ": " + parsed.facts.length + " facts, " + fresh.length + " new");
                }
            }
            done++;
            ui.progress(done, total);
        });
        if (answered === 0 && failedInRow >= ABORT_AFTER_FAILURES && done < total) {
            log("stopping: the first " + done + " chunks all failed");
            break;
        }
    }
    log("facts: " + store.facts.length + " kept, " + store.duplicates + " duplicates, " +
        store.withheld + " withheld, " + store.rejected + " rejected; " + failed + " chunks failed, " +
        unparsed + " unparsable");
    if (store.facts.length === 0) {
        let why = "";
        if (failed > 0) why = " (" + failed + " of " + done + " chunks failed: " + lastError + ")";
        else if (unparsed > 0) why = " (" + unparsed + " of " + done + " replies could not be read)";
        throw new Error("the local model returned no usable facts" + why);
    }
    return store;
}

// ---- Parsing the model's facts ---------------------------------------------

const FACT_LINE = /^\s*(?:[-*\u2022]\s*|\d+[.)]\s*)?(?:\*\*|__)?FACTS?(?:\*\*|__)?\s*[:\-\u2013\u2014]\s*(.*)$/i;
const CATEGORY_PREFIX = /^\s*[\[<(*]*\s*([A-Za-z][A-Za-z &\/-]{1,30}?)\s*[\]>)*]*\s*(?::|\||\u2013|\u2014|\s-\s)\s*(.+)$/;

// Reads "FACT: <category>: <sentence>" lines, ignoring chatter, bullets, bold
// marks and code fences around them. Models drift from the format, so two
// near forms are accepted when no FACT line is found: lines that begin with a
// category name ("- **Style:** You ..."), and a JSON array of facts. A reply
// that says NONE holds no facts; anything else is unreadable and the chunk is
// skipped.
function parseFacts(reply) {
    const lines = reply.replace(/```[a-z]*\s*/gi, "\n").split(/\r?\n/);
    let facts = factsFromLines(lines, FACT_LINE, false);
    if (facts === null) facts = factsFromLines(lines, CATEGORY_LINE, true);
    if (facts === null) facts = parseJSONFacts(lines.join("\n"));
    if (facts === null) {
        if (/^\W*none\b/i.test(reply.trim())) return { ok: true, facts: [] };
        return { ok: false, facts: [] };
    }
    return { ok: true, facts: facts.slice(0, MAX_FACTS_PER_CHUNK) };
}

// The facts of the lines that match `pattern`, or null when none matches.
function factsFromLines(lines, pattern, needCategory) {
    const facts = [];
    let matched = false;
    lines.forEach(function (line) {
        const m = pattern.exec(line);
        if (!m || !m[1].trim()) return;
        if (needCategory && !NAMED_CATEGORY.test(m[1])) return;
        matched = true;
        const fact = splitCategory(m[1]);
        if (fact) facts.push(fact);
    });
    return matched ? facts : null;
}

const CATEGORY_LINE = /^\s*(?:[-*\u2022]\s*|\d+[.)]\s*)?(.*)$/;
const NAMED_CATEGORY = /^\W*(life( context)?|context|(communication )?style|communication|relationships?|interests?|hobbies)\W*\s*(?::|\||\u2013|\u2014|\s-\s)/i;

function splitCategory(rest) {
    const m = CATEGORY_PREFIX.exec(rest);
    let category = null, sentence = rest;
    if (m) {
        category = categoryOf(m[1]);
        if (category) sentence = m[2];
    }
    sentence = cleanSentence(sentence);
    if (!sentence) return null;
    return { category: category || guessCategory(sentence), text: sentence };
}

function parseJSONFacts(text) {
    const open = text.indexOf("["), close = text.lastIndexOf("]");
    if (open < 0 || close <= open) return null;
    let list;
    try {
        list = JSON.parse(text.slice(open, close + 1));
    } catch (e) {
        return null;
    }
    if (!Array.isArray(list)) return null;
    const facts = [];
    list.forEach(function (item) {
        if (typeof item === "string") {
            const f = splitCategory(item);
            if (f) facts.push(f);
        } else if (item && typeof item === "object") {
            const body = item.fact || item.text || item.sentence || item.statement;
            if (typeof body !== "string") return;
            const sentence = cleanSentence(body);
            if (!sentence) return;
            const category = typeof item.category === "string" ? categoryOf(item.category) : null;
            facts.push({ category: category || guessCategory(sentence), text: sentence });
        }
    });
    return facts;
}

function categoryOf(word) {
    const w = word.toLowerCase();
    for (let i = 0; i < CATEGORY_WORDS.length; i++) {
        const stems = CATEGORY_WORDS[i][1];
        for (let j = 0; j < stems.length; j++)
            if (w.indexOf(stems[j]) >= 0) return CATEGORY_WORDS[i][0];
    }
    return null;
}

function guessCategory(sentence) {
    if (STYLE_HINTS.test(sentence)) return "style";
    if (RELATIONSHIP_HINTS.test(sentence)) return "relationships";
    if (INTEREST_HINTS.test(sentence)) return "interests";
    return "life";
}

// Tidies one sentence, or gives null for anything that is not a usable fact.
function cleanSentence(raw) {
    let s = String(raw).replace(/\*\*|__/g, "").replace(/\s+/g, " ").trim();
    s = s.replace(/^["'\u201c\u2018]+|["'\u201d\u2019]+$/g, "").trim();
    if (/^none\b/i.test(s) || NON_FACTS.test(s)) return null;
    if (s.length < MIN_FACT_CHARS || s.length > MAX_FACT_CHARS) return null;
    s = s.charAt(0).toUpperCase() + s.slice(1);
    if (!/[.!?]$/.test(s)) s += ".";
    return s;
}

// ---- Fact store ------------------------------------------------------------

const STOP_WORDS = {};
("a an the and or of to in on at for with you your you're youre are is was were be been have has had " +
 "do does did that this it its as by from about often usually").split(" ").forEach(function (w) {
    STOP_WORDS[w] = true;
});

function factKey(text) {
    return text.toLowerCase().replace(/[^\p{L}\p{N}]+/gu, " ").trim();
}

function contentWords(key) {
    const words = {};
    key.split(" ").forEach(function (w) { if (w && !STOP_WORDS[w]) words[w] = true; });
    return Object.keys(words);
}

// Two facts say the same thing when their content words mostly agree, or when
// one's words are all contained in the other's ("You love climbing." and
// "You love climbing outdoors with Sam.").
function sameFact(a, b) {
    if (a.length === 0 || b.length === 0) return false;
    const inA = {};
    a.forEach(function (w) { inA[w] = true; });
    let shared = 0;
    b.forEach(function (w) { if (inA[w]) shared++; });
    const smaller = Math.min(a.length, b.length);
    return shared / (a.length + b.length - shared) >= NEAR_DUPLICATE_SIMILARITY ||
        (smaller >= 2 && shared === smaller);
}

// Distinct facts in the order found, each with the number of chunks that
// reported it: facts seen in several conversations are the surest.
function FactStore() {
    this.facts = [];
    this.duplicates = 0;
    this.withheld = 0;
    this.rejected = 0;
}

FactStore.prototype.addAll = function (candidates) {
    const fresh = [];
    const self = this;
    candidates.forEach(function (c) {
        const added = self.add(c);
        if (added) fresh.push(added);
    });
    return fresh;
};

FactStore.prototype.add = function (candidate) {
    if (EXAMPLE_FACTS.indexOf(candidate.text) >= 0) { this.rejected++; return null; }
    if (containsPrivateData(candidate.text) || SENSITIVE_TOPICS.test(candidate.text)) {
        this.withheld++;
        return null;
    }
    const key = factKey(candidate.text);
    const words = contentWords(key);
    for (let i = 0; i < this.facts.length; i++) {
        const known = this.facts[i];
        if (known.key === key || sameFact(known.words, words)) {
            // Keep the more specific wording; the fact was shown already.
            if (words.length > known.words.length) {
                known.text = candidate.text;
                known.key = key;
                known.words = words;
            }
            known.support++;
            this.duplicates++;
            return null;
        }
    }
    const fact = { category: candidate.category, text: candidate.text, key: key, words: words,
                   support: 1, order: this.facts.length };
    this.facts.push(fact);
    return fact;
};

FactStore.prototype.ranked = function (category) {
    return this.facts.filter(function (f) { return f.category === category; })
        .sort(function (a, b) { return b.support - a.support || a.order - b.order; });
};

// ---- Privacy ---------------------------------------------------------------

function phoneLikeMatches(text) {
    const out = [];
    const re = new RegExp(PHONE_LIKE_PATTERN.source, "g");
    let m;
    while ((m = re.exec(text)) !== null) {
        const digits = m[0].replace(/\D/g, "").length;
        if (digits >= PHONE_MIN_DIGITS && !DATE_LIKE.test(m[0].trim())) out.push(m[0]);
    }
    return out;
}

function containsPrivateData(text) {
    return new RegExp(EMAIL_PATTERN.source, "i").test(text) || LONG_DIGITS_PATTERN.test(text) ||
        phoneLikeMatches(text).length > 0 || STREET_PATTERN.test(text);
}

// The profile is published, so every sentence that carries a contact detail or
// a long number is dropped whole (a sentence with a hole in it reads worse than
// no sentence); headings keep their text with the detail cut out. Details are
// marked before sentences are split, because e-mail addresses and some phone
// numbers contain full stops themselves.
function redactProfile(text) {
    const out = [];
    text.split("\n").forEach(function (line) {
        if (!containsPrivateData(line)) { out.push(line); return; }
        if (/^#/.test(line)) { out.push(replacePrivateData(line, "").replace(/\s{2,}/g, " ").trim()); return; }
        const bullet = /^(\s*(?:[-*]|\d+[.)])\s+)/.exec(line);
        const prefix = bullet ? bullet[1] : "";
        const marked = replacePrivateData(line.slice(prefix.length), REDACTION_MARK);
        const kept = splitSentences(marked).map(function (s) { return s.trim(); }).filter(function (s) {
            return s && s.indexOf(REDACTION_MARK) < 0;
        }).join(" ");
        if (kept) out.push(prefix + kept);
    });
    return out.join("\n");
}

const REDACTION_MARK = "\u0000";

function splitSentences(text) {
    return text.match(/[^.!?]+(?:[.!?]+|$)/g) || [];
}

function replacePrivateData(text, mark) {
    let s = text.replace(new RegExp(EMAIL_PATTERN.source, "gi"), mark)
        .replace(new RegExp(STREET_PATTERN.source, "g"), mark);
    phoneLikeMatches(s).forEach(function (m) { s = s.split(m).join(mark); });
    return s.replace(/\d{6,}/g, mark);
}

// ---- Composing the profile -------------------------------------------------

function titleLine(owner) {
    return owner.firstName ? "# " + owner.firstName + "'s profile" : "# Your profile";
}

function composeProfile(store, owner, headlines, selected) {
    const prompt = synthesisPrompt(store, owner, headlines, selected);
    log("synthesis: prompt of " + prompt.length + " chars from " + store.facts.length + " facts");
    let reply = llm.generate(prompt, "synthesis");
    if (isError(reply)) {
        log("synthesis: retrying after: " + errorDetail(reply));
        reply = llm.generate(prompt, "synthesis");
    }
    let profile = null;
    if (isError(reply)) {
        log("synthesis: failed again (" + errorDetail(reply) + "), writing the profile from the facts");
    } else {
        const checked = checkComposition(reply, owner);
        if (checked.ok) profile = checked.text;
        else log("synthesis: unusable reply (" + checked.why + "), writing the profile from the facts");
    }
    if (profile !== null) {
        const redacted = redactProfile(profile);
        const again = checkComposition(redacted, owner);
        if (again.ok) return again.text + "\n";
        log("synthesis: nothing usable left after removing private details, writing the profile from the facts");
    }
    return redactProfile(fallbackProfile(store, owner)) + "\n";
}

// Facts for the synthesis prompt: the best-supported first, taken in turns
// from each category so that no section runs dry, within a character budget.
function factsForSynthesis(store) {
    const lists = SECTIONS.map(function (s) { return store.ranked(s.key); });
    const picked = SECTIONS.map(function () { return []; });
    let used = 0;
    for (let round = 0; ; round++) {
        let any = false;
        for (let i = 0; i < lists.length; i++) {
            const f = lists[i][round];
            if (!f) continue;
            any = true;
            const line = "- " + f.text + (f.support > 1 ? " [" + f.support + "]" : "");
            if (used + line.length + 1 > SYNTHESIS_FACT_CHARS) return picked;
            used += line.length + 1;
            picked[i].push(line);
        }
        if (!any) return picked;
    }
}

function synthesisPrompt(store, owner, headlines, selected) {
    const picked = factsForSynthesis(store);
    const notes = SECTIONS.map(function (s, i) {
        return s.heading + ":\n" + (picked[i].length ? picked[i].join("\n") : "- (no notes)");
    }).join("\n\n");
    const rows = selected.filter(isPerson).slice(0, MAX_TABLE_ROWS).map(function (c) {
        return statsOf(c).tableRow;
    }).filter(function (r) { return r; });
    const title = titleLine(owner);
    return "You are writing a short personal profile of " + (owner.name ? owner.name : "a person") +
        " from notes taken while reading their text messages. The profile is addressed to them, " +
        "in the second person (\"You ...\").\n\n" +
        "Notes by topic (a number in brackets counts the conversations that support a note):\n\n" +
        notes + "\n\n" +
        (headlines.length ? "About their messaging overall:\n- " + headlines.join("\n- ") + "\n\n" : "") +
        (rows.length ? "Their closest one-to-one conversations (\"I\" is them):\n- " + rows.join("\n- ") + "\n\n" : "") +
        "Write the profile in Markdown, in exactly this shape:\n\n" +
        title + "\n\n" +
        SECTIONS.map(function (s) {
            return "## " + s.heading + "\n<2 to 5 \"- \" bullets or short sentences about their " + s.noun + ">";
        }).join("\n\n") + "\n\n" +
        "Rules:\n" +
        "- Second person throughout (\"You ...\"). Warm, plain and specific; no flattery.\n" +
        "- Use only the notes above. Merge notes that say the same thing; leave out anything doubtful.\n" +
        "- Never include phone numbers, e-mail or street addresses, account or card numbers, passwords or " +
        "codes, health details of other people, or anything said in confidence.\n" +
        "- Begin with the title line and end after the last section: no preamble, no closing remarks.\n";
}

// Accepts the model's Markdown when it has a usable body under each of the
// four headings; drops chatter before the first heading and after the end,
// and restores our own title line and the exact section headings.
function checkComposition(reply, owner) {
    const lines = reply.replace(/```[a-z]*/gi, "").replace(/\r/g, "").split("\n");
    let start = 0;
    while (start < lines.length && !/^#{1,3}\s+\S/.test(lines[start])) start++;
    if (start === lines.length) return { ok: false, why: "no headings" };

    const out = [titleLine(owner)];
    const body = {};
    let current = null;
    lines.slice(start).forEach(function (line, i) {
        const heading = /^(#{1,3})\s+(.*\S)\s*$/.exec(line);
        if (heading) {
            const level = heading[1].length;
            const key = level === 1 && i === 0 ? null : sectionOf(heading[2]);
            if (key && !(key in body)) {
                current = key;
                body[key] = 0;
                out.push("", "## " + headingFor(key));
                return;
            }
            if (level === 1) {   // the model's own title, or a stray second one
                current = null;
                return;
            }
            if (level === 2) current = null;   // a section of the model's own
        }
        if (current && /\w/.test(line)) body[current] += line.trim().length;
        out.push(line);
    });

    const missing = SECTIONS.filter(function (s) { return !(body[s.key] >= 20); })
        .map(function (s) { return s.key; });
    if (missing.length > 0) return { ok: false, why: "missing or empty sections: " + missing.join(", ") };
    return { ok: true, text: dropTrailingChatter(out).join("\n").replace(/\n{3,}/g, "\n\n").trim() };
}

function sectionOf(heading) {
    const h = heading.toLowerCase();
    if (/communicat|style|how you (write|text)/.test(h)) return "style";
    if (/relationship|people|connection/.test(h)) return "relationships";
    if (/interest|hobb|passion|what you love|enjoy/.test(h)) return "interests";
    if (/life|context|background|about you/.test(h)) return "life";
    return null;
}

function headingFor(key) {
    for (let i = 0; i < SECTIONS.length; i++)
        if (SECTIONS[i].key === key) return SECTIONS[i].heading;
    return key;
}

function dropTrailingChatter(lines) {
    const out = lines.slice();
    const chatter = /^(let me know|i hope|hope this|feel free|note:|this profile|here is|here's|i've|i have)/i;
    while (out.length > 0 && (out[out.length - 1].trim() === "" || chatter.test(out[out.length - 1].trim())))
        out.pop();
    return out;
}

// The profile written without the model: the best-supported facts of each
// category as bullets under the four headings.
function fallbackProfile(store, owner) {
    const parts = [titleLine(owner)];
    SECTIONS.forEach(function (s) {
        const facts = store.ranked(s.key).slice(0, MAX_FACTS_PER_SECTION);
        parts.push("", "## " + s.heading, "");
        if (facts.length === 0) parts.push("- Your conversations did not say much about your " + s.noun + " yet.");
        facts.forEach(function (f) { parts.push("- " + f.text); });
    });
    return parts.join("\n");
}
