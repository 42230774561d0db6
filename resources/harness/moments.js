// moments.js: the moments of a life worth reading. The host finds them in the
// whole history, in every chat the user writes in, by signals that need no
// dictionary (host.disclosures); here they are weighed, spread over the years
// and read in short windows, several to a prompt. Word lists of a few
// languages add a little weight to a moment; they never choose one alone.
//
// The patterns below avoid what JavaScriptCore cannot compile to machine code
// (look-behinds, Unicode property classes): word edges are spelled out as
// character ranges.

// ---- Transcripts as messages --------------------------------------------------

// Calls `visit` with each message of a transcript, oldest first: its day (as
// text and as a number), whether the user wrote it, its author, its text and
// its lines as the transcript shows them. The lines are walked one by one,
// so that a whole chat's history needs no more memory than its text.
function eachMessage(text, visit) {
    const days = {};
    let current = null;
    for (let pos = 0; pos <= text.length;) {
        let end = text.indexOf("\n", pos);
        if (end < 0) end = text.length;
        const line = text.slice(pos, end);
        if (isMessageLine(line)) {
            if (current) visit(current);
            const date = line.slice(1, 11);
            const day = days[date] === undefined ? (days[date] = dayNumber(date)) : days[date];
            const colon = line.indexOf(": ", 13);
            const author = colon > 13 ? line.slice(13, colon) : "";
            current = { date: date, day: day, fromMe: author === "Me", author: author,
                        text: colon > 13 ? line.slice(colon + 2) : line.slice(13), raw: line };
        } else if (current && line.charCodeAt(0) === 32) {
            // Continuation lines are indented by two blanks.
            current.text += "\n" + line.replace(/^ {1,2}/, "");
            current.raw += "\n" + line;
        }
        pos = end + 1;
    }
    if (current) visit(current);
}

function transcriptMessages(text) {
    const out = [];
    eachMessage(text, function (m) { out.push(m); });
    return out;
}

// "[YYYY-MM-DD] ", checked by hand: this runs on every line of the history.
function isMessageLine(line) {
    if (line.length < 14 || line.charCodeAt(0) !== 91 || line.charCodeAt(11) !== 93 || line.charCodeAt(12) !== 32 ||
        line.charCodeAt(5) !== 45 || line.charCodeAt(8) !== 45)
        return false;
    for (let k = 1; k <= 10; k++) {
        if (k === 5 || k === 8) continue;
        const c = line.charCodeAt(k);
        if (c < 48 || c > 57) return false;
    }
    return true;
}

// Days since 1970-01-01 of a "YYYY-MM-DD" text; comparisons only.
function dayNumber(text) {
    const utc = Date.UTC(Number(text.slice(0, 4)), Number(text.slice(5, 7)) - 1, Number(text.slice(8, 10)));
    return Math.round(utc / DAY_MS);
}

function dayNumberOf(day) {
    return dayNumber(dayString(day));
}

// ---- What a message tells -------------------------------------------------------

// Letters of the common scripts, for word edges; the patterns below are
// matched without the "u" flag.
const SCAN_LETTERS = "a-z0-9_\\u00c0-\\u024f\\u0370-\\u1fff\\u3040-\\u9fff\\uac00-\\ud7af";
const SCAN_WB = "(?:^|[^" + SCAN_LETTERS + "])";
const SCAN_WE = "(?![" + SCAN_LETTERS + "])";

// A pattern whose apostrophes also match curly ones.
function scanPattern(source) {
    return new RegExp(source.replace(/'/g, "['\u2018\u2019]"), "i");
}

function scanWords(alternatives) {
    return scanPattern(SCAN_WB + "(?:" + alternatives + ")" + SCAN_WE);
}

// The user speaking of themselves: "I", "we", "my", "our", in the languages
// the usual histories carry.
const FIRST_PERSON = scanPattern(SCAN_WB + "(?:i|i'm|im|i've|ive|i'll|i'd|we|we're|we've|we'll|my|our|" +
    "yo|mi|nos|nosotros|je|on a|nous|mon|ma|mes|notre|ich|wir|mein|meine|unser|unsere|eu|n\u00f3s|meu|minha|" +
    "io|noi|mio|mia)" + SCAN_WE + "|" + SCAN_WB + "j'(?=[a-z\u00e0-\u00ff])");
// A change in a life, or the start of something that lasts.
const CHANGE = scanWords("start(?:ed|ing)?|began|begin(?:ning)?|passed|mov(?:ed|ing)|move (?:in|out|to)|" +
    "became|becoming|join(?:ed|ing)|quit|quitting|gave up|giving up|adopt(?:ed|ing)|bought|booked|signed|" +
    "graduat(?:ed|ing|ion)|defended|finished|won|accepted|enrolled|hired|promoted|retir(?:ed|ing)|" +
    "married|marrying|engaged|born|learning|learnt|learned|took up|taking up|switched|launched|opened|" +
    "published|completed|earned|qualified|decided|admitted|elected|appointed|sold|lease|volunteer(?:ed|ing)?|" +
    "back from|got (?:the|a|into|my|our|in|engaged|married|accepted|hired|promoted|certified|licensed)|" +
    "new (?:job|place|home|house|flat|apartment|city|role|position|school|team|baby)|" +
    "first (?:day|night|week|time)|last day|" +
    // Spanish, French, German, Portuguese, Italian
    "empec\u00e9|empezamos|comenc\u00e9|me mud\u00e9|nos mudamos|me cas\u00e9|nos casamos|compr\u00e9|compramos|" +
    "adopt\u00e9|adoptamos|aprob\u00e9|termin\u00e9|consegu\u00ed|me gradu\u00e9|" +
    "j'ai (?:commenc\u00e9|eu|r\u00e9ussi|achet\u00e9|adopt\u00e9|rejoint|fini|obtenu|d\u00e9m\u00e9nag\u00e9)|" +
    "on a (?:achet\u00e9|adopt\u00e9|d\u00e9m\u00e9nag\u00e9)|je commence|je d\u00e9m\u00e9nage|" +
    "angefangen|bestanden|gekauft|umgezogen|geheiratet|verlobt|adoptiert|" +
    "comecei|consegui|passei|mudei|comprei|adotei|terminei|" +
    "ho (?:iniziato|comprato|superato|finito|adottato)|mi sono (?:trasferit[oa]|sposat[oa]|laureat[oa])");
// A lasting fact stated as one: "I'm vegetarian now", "I've been journaling
// every morning", "no meat for me anymore".
const LASTING = scanPattern(SCAN_WB + "(?:i'm|im|i am|we're|we are)\\s+(?:\\S+\\s+){0,3}now" + SCAN_WE + "|" +
    SCAN_WB + "(?:i've|ive|we've) been \\S+ing" + SCAN_WE + "|" + SCAN_WB + "(?:any ?more|no more|every (?:morning|" +
    "night|day|week|weekend|monday|tuesday|wednesday|thursday|friday|saturday|sunday)s?)" + SCAN_WE);
const EMPHASIS = scanWords("officially|finally|can't believe|cannot believe|can you believe|really happening|" +
    "of my life|big news|guess what|it's official");
// The other side's answer to news.
const CONGRATULATIONS = scanPattern(SCAN_WB + "(?:congrat\\w*|so happy for (?:you|u)|proud of (?:you|u)|" +
    "happy for (?:you|u)|well done|mazel tov|felicidades|enhorabuena|felicitaciones|" +
    "f\u00e9licitations|gl\u00fcckwunsch\\w*|gratuliere|parab\u00e9ns|complimenti|congratulazioni)" + SCAN_WE +
    "|\u304a\u3081\u3067\u3068\u3046|\u606d\u559c|\u795d\u8d3a|\ucd95\ud558");
// Someone else's news passed on: "I think Nina is moving to Boston".
const REPORTED = scanWords("i think|i heard|apparently|did you hear|guess who|rumou?r has it");

// What a message of the user says about their life, before anything around it
// counts: 0 for nothing.
function disclosureScore(s) {
    if (!FIRST_PERSON.test(s)) return EMPHASIS.test(s) ? 1 : 0;
    let score = CHANGE.test(s) ? 2 : LASTING.test(s) ? 1.5 : 0;
    if (score > 0 && EMPHASIS.test(s)) score += 1;
    if (score > 0 && REPORTED.test(s)) score = Math.max(0.5, score - 1.5);
    return score;
}

// ---- Choosing the moments ---------------------------------------------------------

// The candidates the host found, best first, outside the recent excerpts
// (read anyway) and the chats that are no one's conversation.
function momentCandidates(chats, recentStart) {
    if (typeof host.disclosures !== "function") return [];
    let found;
    try {
        found = host.disclosures({ weights: DISCLOSURE_WEIGHTS, limit: DISCLOSURE_LIMIT, minScore: MIN_MOMENT_SCORE });
    } catch (e) {
        log("moments: the host's scan failed: " + e);
        return [];
    }
    if (!Array.isArray(found)) return [];
    const byId = {};
    chats.forEach(function (c) { if (c && typeof c.id === "number") byId[c.id] = c; });
    const out = [];
    found.forEach(function (d) {
        const chat = d && byId[d.chat];
        if (!chat || chat.kind === "automated" || chat.kind === "business" || !/^\d{4}-\d{2}-\d{2}$/.test(d.day)) return;
        const day = dayNumber(d.day);
        if (recentStart[chat.id] !== undefined && day >= recentStart[chat.id]) return;
        out.push({ chat: chat, index: Number(d.index), day: day, year: d.day.slice(0, 4), score: Number(d.score) || 0,
                   words: [].concat(d.retold || [], d.newWords || [], d.novel || []), signals: d, boosted: false });
    });
    // A window holds the messages around its moment: news told in several
    // messages in a row is worth more than one message of it alone.
    const byChat = {};
    out.forEach(function (c) { (byChat[c.chat.id] || (byChat[c.chat.id] = [])).push(c); });
    out.forEach(function (c) { c.own = c.score; });
    out.forEach(function (c) {
        byChat[c.chat.id].forEach(function (d) {
            if (d !== c && Math.abs(d.index - c.index) <= NEIGHBOUR_MESSAGES) c.score += NEIGHBOUR_SHARE * d.own;
        });
        c.score = Math.round(c.score * 100) / 100;
    });
    return out;
}

// The moments worth their prompt tokens within `budget`: each year of the
// history gets an equal share first, so that old news is not crowded out by
// the busy present; what a year leaves goes to the best of the rest. Once a
// moment is chosen, the others that tell the same news (its words, within
// weeks) count for less. Returns the prompts, each of several windows.
function planMoments(chats, recentStart, budget, owner) {
    const started = Date.now();
    const open = momentCandidates(chats, recentStart);
    if (open.length === 0 || budget <= 0) return [];
    const perPrompt = estimateTokens(promptOpening(owner) + promptReminder(owner) + windowsHeading(WINDOWS_PER_PROMPT));
    const overhead = perPrompt / WINDOWS_PER_PROMPT;
    const chosen = [];
    let spent = 0;
    const taken = {};   // chat id -> indexes of the chosen moments

    const pick = function (inYear, allowance) {
        let used = 0;
        for (;;) {
            let best = -1;
            for (let k = 0; k < open.length; k++) {
                const c = open[k];
                if (c.done || (inYear && c.year !== inYear)) continue;
                if (best < 0 || betterMoment(c, open[best])) best = k;
            }
            if (best < 0 || open[best].score < MIN_MOMENT_SCORE) return used;
            const c = open[best];
            c.done = true;
            const near = (taken[c.chat.id] || []).some(function (i) { return Math.abs(i - c.index) < MIN_WINDOW_GAP; });
            const w = near ? null : momentWindow(c);
            if (!w) {
                c.dead = true;
                continue;
            }
            if (!c.boosted) {
                // What the words say adds a little, and may let another go first.
                c.boosted = true;
                const boost = WORDS_WEIGHT * disclosureScore(w.said);
                if (boost > 0) {
                    c.score += boost;
                    c.done = false;
                    c.window = w;
                    continue;
                }
            }
            const cost = estimateTokens(windowText(w, 0)) + overhead;
            if (used + cost > allowance || spent + cost > budget) {
                if (allowance - used < overhead * 2 || budget - spent < overhead * 2) return used;
                continue;
            }
            used += cost;
            spent += cost;
            c.chosen = true;
            chosen.push(w);
            (taken[c.chat.id] || (taken[c.chat.id] = [])).push(c.index);
            open.forEach(function (d) {
                if (d.done || Math.abs(d.day - c.day) > RETOLD_DAYS) return;
                if (d.words.some(function (x) { return c.words.indexOf(x) >= 0; })) d.score *= RETOLD_WEIGHT;
            });
        }
    };
    const years = [];
    open.forEach(function (c) { if (years.indexOf(c.year) < 0) years.push(c.year); });
    years.sort();
    years.forEach(function (y) { pick(y, budget / years.length); });
    open.forEach(function (c) { c.done = c.chosen || c.dead; });
    pick(null, budget - spent);

    const chunks = packWindows(chosen, owner);
    log("moments: " + open.length + " candidates over " + years.length + " years, " + chosen.length +
        " windows chosen in " + (Date.now() - started) + " ms");
    return chunks;
}

function betterMoment(a, b) {
    return a.score > b.score || (a.score === b.score && (a.day > b.day || (a.day === b.day && a.chat.id < b.chat.id)));
}

// The window around a moment: the moment's own message, some of what
// followed (the answers), and as much as fits before; null when the host no
// longer holds the message there.
function momentWindow(c) {
    if (c.window) return c.window;
    const from = Math.max(0, c.index - WINDOW_BEFORE);
    const before = transcriptMessages(String(host.transcript(c.chat.id,
        { fromIndex: from, toIndex: c.index, maxMessages: WINDOW_BEFORE + 1, maxChars: WINDOW_FETCH_CHARS }) || ""));
    const after = transcriptMessages(String(host.transcript(c.chat.id,
        { fromIndex: c.index + 1, toIndex: c.index + WINDOW_AFTER, maxMessages: WINDOW_AFTER, maxChars: WINDOW_FETCH_CHARS }) || ""));
    const self = before.pop();
    if (!self || !self.fromMe) return null;
    const lines = [clipRaw(self.raw, WINDOW_CHARS / 2)];
    let size = lines[0].length + 1;
    const answers = [];
    for (let k = 0; k < after.length; k++) {
        const raw = clipRaw(after[k].raw, WINDOW_CHARS / 4);
        if (size + raw.length + 1 > WINDOW_CHARS * WINDOW_AFTER_SHARE + lines[0].length) break;
        size += raw.length + 1;
        answers.push(raw);
    }
    const context = [];
    for (let k = before.length - 1; k >= 0; k--) {
        const raw = clipRaw(before[k].raw, WINDOW_CHARS / 4);
        if (size + raw.length + 1 > WINDOW_CHARS) break;
        size += raw.length + 1;
        context.unshift(raw);
    }
    const text = context.concat(lines, answers).join("\n");
    const msgs = transcriptMessages(text);
    return {
        chat: c.chat, text: text, said: self.text, day: c.day, quarter: c.year + "-" + Math.floor((dayMonth(c.day) - 1) / 3),
        firstDay: msgs.length ? parseDay(msgs[0].date) : null,
        lastDay: msgs.length ? parseDay(msgs[msgs.length - 1].date) : null,
        score: c.score,
    };
}

// What a window adds to a prompt: its opening line and its lines, each with
// its number.
function windowText(w, k) {
    return windowLine(w, k) + "\n" + w.text.replace(/^\[/gm, LINE_MARK + "000 [");
}

// A message's lines cut to about `limit` characters, whole lines first.
function clipRaw(raw, limit) {
    if (raw.length <= limit) return raw;
    return raw.slice(0, limit).replace(/\s+\S*$/, "") + "\u2026";
}

function dayMonth(day) {
    return Number(dayText(day).slice(5, 7));
}

// The chosen windows in prompts of several each: grouped by calendar quarter,
// oldest first, so that a window chosen anew changes only its quarter's
// prompts and the rest keep their answers.
function packWindows(windows, owner) {
    const sorted = windows.slice().sort(function (a, b) {
        return a.quarter < b.quarter ? -1 : a.quarter > b.quarter ? 1 : a.day - b.day || a.chat.id - b.chat.id;
    });
    const chunks = [];
    let group = [], chars = 0;
    const flush = function () {
        if (group.length > 0) chunks.push(makeWindowsChunk(group, owner));
        group = [];
        chars = 0;
    };
    sorted.forEach(function (w, i) {
        if (group.length > 0 && (group.length >= WINDOWS_PER_PROMPT || chars + w.text.length > WINDOW_PROMPT_CHARS ||
                                 sorted[i - 1].quarter.slice(0, 4) !== w.quarter.slice(0, 4)))
            flush();
        group.push(w);
        chars += w.text.length;
    });
    flush();
    return chunks;
}

// "YYYY-MM-DD" of a day number.
function dayText(day) {
    return new Date(day * DAY_MS).toISOString().slice(0, 10);
}
