// moments.js: the moments of a life worth reading, found before any model
// call by scanning the chosen chats' whole history: the user's own messages
// that tell of a change or a lasting fact about them, weighed by what made
// them stand out (exclamation, the other side's congratulations, a busy day,
// a new word said in several chats at once).
//
// The scan reads every message of the chosen chats, so its patterns avoid
// what JavaScriptCore cannot compile to machine code (look-behinds, Unicode
// property classes): word edges are spelled out as character ranges.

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
    "happy for (?:you|u)|love this for (?:you|u)|well done|mazel tov|felicidades|enhorabuena|felicitaciones|" +
    "f\u00e9licitations|gl\u00fcckwunsch\\w*|gratuliere|parab\u00e9ns|complimenti|congratulazioni)" + SCAN_WE +
    "|\u304a\u3081\u3067\u3068\u3046|\u606d\u559c|\u795d\u8d3a|\ucd95\ud558");
const EXCITEMENT = scanPattern(SCAN_WB + "(?:omg|wow|no way|that's huge|huge|amazing|incredible|" +
    "tell me everything|so exciting|wait what|bravo)" + SCAN_WE + "|\ud83c\udf89|\ud83e\udd73");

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

// How a message answers news: 2 for congratulations, 1.5 for excitement.
function reactionScore(s) {
    return CONGRATULATIONS.test(s) ? 2 : EXCITEMENT.test(s) ? 1.5 : 0;
}

// The words a message could name its subject by: four letters or more,
// lower-cased, each once.
const SCAN_TOKEN = new RegExp("[" + SCAN_LETTERS.replace("0-9_", "") + "]{4,}", "g");

// Each word's stem, worked out once per scan (`stems`, a Map).
function scanTokens(text, stems) {
    const words = text.toLowerCase().match(SCAN_TOKEN);
    const out = [];
    if (!words) return out;
    for (let i = 0; i < words.length; i++) {
        let w = stems.get(words[i]);
        if (w === undefined) {
            w = stemWord(utf8Bytes(words[i]));
            stems.set(words[i], w);
        }
        if (out.indexOf(w) < 0) out.push(w);
    }
    return out;
}

// ---- Scanning the history --------------------------------------------------------

// Every chosen chat's whole transcript, read once, a piece at a time: the
// messages of the user that tell something, with their scores, and for each
// chat the days it has messages on (the first message's place and the text's
// length each), from which an excerpt around a moment is fetched later.
// `recent` maps a chat id to the first day its recent excerpt covers: what
// lies there is read anyway.
function scanMoments(selected, recent) {
    const started = Date.now();
    const scan = { candidates: [], firstUses: new Map(), stems: new Map(), said: {}, chats: [], start: Infinity };
    selected.forEach(function (chat, order) {
        scanChat(scan, chat, order, recent[chat.id] === undefined ? Infinity : recent[chat.id]);
    });
    addNewWordSupport(scan);
    scan.candidates.forEach(function (c) {
        if (scan.said[c.key] < c.day) c.score -= SAID_BEFORE_PENALTY;
    });
    log("moments: " + scan.candidates.length + " telling messages in " + selected.length + " chats, scanned in " +
        (Date.now() - started) + " ms");
    return scan;
}

// Calls `visit` with a chat's whole transcript in pieces of a few months,
// oldest first, each of whole days: a long history is never one string.
function eachPiece(chat, visit) {
    const days = chatDays(chat);
    const last = days.last;
    let from = null;
    for (let to = days.first; ; to = addDays(to, SCAN_PIECE_DAYS)) {
        const opts = { maxMessages: (Number(chat.messageCount) || 0) + 1, maxChars: SCAN_MAX_CHARS };
        if (from) opts.fromDate = dayString(from);
        const final = to.getTime() >= last.getTime();
        if (!final) opts.toDate = dayString(to);
        const text = host.transcript(chat.id, opts);
        if (typeof text === "string" && text.length > 0) visit(text);
        if (final) return;
        from = addDays(to, 1);
    }
}

function scanChat(scan, chat, order, recentFirstDay) {
    const days = [];        // { day, first, chars }, oldest first
    const open = [];        // the user's messages still waiting for answers
    const found = {};       // index -> candidate
    let index = 0;
    const close = function (p) {
        if (p.base === 0 && p.answer < 2) return;
        found[p.index] = candidate(scan, chat, order, p.index, p.day, p.base + p.answer + p.exclaimed, p.tokens,
                                   recentFirstDay);
    };
    const visit = function (m) {
        const i = index++;
        if (days.length === 0 || days[days.length - 1].day !== m.day) days.push({ day: m.day, first: i, chars: 0 });
        days[days.length - 1].chars += m.raw.length + 1;
        // Answers count in the next few messages, of the same or the next day.
        while (open.length > 0 && (i - open[0].index > ANSWER_WINDOW || m.day > open[0].day + 1)) close(open.shift());
        if (!m.fromMe) {
            const reaction = reactionScore(m.text);
            open.forEach(function (p) { p.answer = Math.max(p.answer, reaction); });
            return;
        }
        const tokens = scanTokens(m.text, scan.stems);
        const fits = m.day < recentFirstDay && m.raw.length <= MOMENT_CHARS / 2;
        for (let k = 0; k < tokens.length; k++) noteUse(scan.firstUses, tokens[k], order, i, m.day, tokens, fits);
        if (!fits) return;
        open.push({ index: i, day: m.day, tokens: tokens, base: disclosureScore(m.text), answer: 0,
                    exclaimed: /!{2,}/.test(m.text) ? 1 : m.text.indexOf("!") >= 0 ? 0.5 : 0 });
    };
    eachPiece(chat, function (text) { eachMessage(text, visit); });
    open.forEach(close);
    if (days.length === 0) return;
    scan.start = Math.min(scan.start, days[0].day);
    // A day with twice the chat's usual number of messages is a busy one.
    const perDay = {};
    days.forEach(function (d, k) { perDay[d.day] = (k + 1 < days.length ? days[k + 1].first : index) - d.first; });
    Object.keys(found).forEach(function (i) {
        if (perDay[found[i].day] * days.length >= 2 * index) found[i].score += 0.5;
    });
    scan.chats[order] = { chat: chat, days: days, candidates: found, recentFirstDay: recentFirstDay };
}

function candidate(scan, chat, order, index, day, score, tokens, recentFirstDay) {
    const key = tokens.join(" ");
    if (!(scan.said[key] <= day)) scan.said[key] = day;
    const c = { chat: chat, order: order, index: index, day: day, score: score, news: [], key: key,
                recentFirstDay: recentFirstDay };
    scan.candidates.push(c);
    return c;
}

// Keeps the earliest few uses of a word by the user, over all chats: where
// (the chat's order and the message's place in it), when, the message's
// words and whether it could be a moment.
function noteUse(firstUses, word, order, index, day, tokens, fits) {
    let uses = firstUses.get(word);
    if (uses === undefined) firstUses.set(word, uses = []);
    if (uses.length >= FIRST_USES && uses[uses.length - 1].day <= day) return;
    let at = uses.length;
    while (at > 0 && uses[at - 1].day > day) at--;
    uses.splice(at, 0, { order: order, index: index, day: day, tokens: tokens, fits: fits });
    if (uses.length > FIRST_USES) uses.pop();
}

// News told in several chats at once: a word the user had never used before,
// used in two chats or more within weeks of its first use. Every message of
// those first uses counts for more, the user's telling or not ("Juniper the
// greyhound has taken over the couch"), and remembers the word, so that the
// same news told elsewhere can count for less once it is read.
function addNewWordSupport(scan) {
    const settled = scan.start + NEW_WORD_AFTER_DAYS;
    scan.firstUses.forEach(function (uses, word) {
        if (uses[0].day < settled) return;
        const early = uses.filter(function (u) { return u.day <= uses[0].day + CROSS_CHAT_DAYS; });
        if (countDistinct(early.map(function (u) { return u.order; })) < 2) return;
        early.forEach(function (u) {
            if (!u.fits) return;
            const chat = scan.chats[u.order];
            const c = chat.candidates[u.index] || (chat.candidates[u.index] =
                candidate(scan, chat.chat, u.order, u.index, u.day, 0, u.tokens, chat.recentFirstDay));
            if (c.news.length === 0) c.score += CROSS_CHAT_BONUS;
            c.news.push(word);
        });
    });
}

// ---- Choosing the moments ---------------------------------------------------------

// The best moments within `budget` estimated prompt tokens, best first, each
// an excerpt around the message that tells it, none overlapping another of
// the same chat or the recent excerpt. Once a moment is chosen, the others
// that tell its news (its new words, close in time) count for less.
function chooseMoments(scan, budget, owner) {
    const chosen = [];
    const taken = {};   // chat order -> [first, last] message places already read
    let spent = 0;
    // Every excerpt prompt holds the opening and the reminder: once less
    // than those is left, no further moment can fit, and none is fetched.
    const least = estimateTokens(promptOpening(owner) + promptReminder(owner));
    const open = scan.candidates.filter(function (c) { return c.score >= MIN_MOMENT_SCORE; });
    while (open.length > 0 && chosen.length < MAX_MOMENTS && budget - spent >= least) {
        let best = 0;
        for (let k = 1; k < open.length; k++) if (betterMoment(open[k], open[best])) best = k;
        const c = open.splice(best, 1)[0];
        if (c.score < MIN_MOMENT_SCORE) break;
        const ranges = taken[c.order] || (taken[c.order] = []);
        if (ranges.some(function (r) { return c.index >= r[0] && c.index <= r[1]; })) continue;
        const excerpt = momentExcerpt(c, scan.chats[c.order].days, ranges);
        if (!excerpt) continue;
        const chunk = makeChunk(c.chat, excerpt.text, "moment", owner);
        if (spent + chunk.tokens > budget) continue;
        spent += chunk.tokens;
        chunk.moment = { day: c.day, score: c.score };
        chosen.push(chunk);
        ranges.push(excerpt.range);
        open.forEach(function (d) {
            const retold = d.news.some(function (w) { return c.news.indexOf(w) >= 0; });
            if (retold && Math.abs(d.day - c.day) <= CROSS_CHAT_DAYS) d.score *= RETOLD_WEIGHT;
        });
    }
    return chosen;
}

function betterMoment(a, b) {
    return a.score > b.score || (a.score === b.score && (a.day > b.day || (a.day === b.day && a.order < b.order)));
}

// The excerpt around a moment: some of what followed (the answers) and as much
// as fits before, within the chat's unread part and outside the excerpts
// already chosen in it (`ranges`, by the messages' places in the chat). The
// whole days that should hold it are fetched again; null when the message is
// not found there.
function momentExcerpt(c, days, ranges) {
    let at = days.length - 1;
    while (at > 0 && days[at].day > c.day) at--;
    let from = at, chars = days[at].chars;
    while (from > 0 && chars < 2 * MOMENT_CHARS) chars += days[--from].chars;
    const toDay = Math.min(c.day + MOMENT_AFTER_DAYS, c.recentFirstDay - 1);
    const text = host.transcript(c.chat.id, { fromDate: dayText(days[from].day), toDate: dayText(toDay),
                                              maxMessages: TRANSCRIPT_MAX_MESSAGES * 10, maxChars: SCAN_MAX_CHARS });
    const msgs = transcriptMessages(typeof text === "string" ? text : "");
    const base = days[from].first;
    const local = c.index - base;
    if (local < 0 || local >= msgs.length || !msgs[local].fromMe || msgs[local].day !== c.day) return null;

    let lo = -1, hi = msgs.length;
    ranges.forEach(function (r) {
        if (r[1] < c.index) lo = Math.max(lo, r[1] - base);
        if (r[0] > c.index) hi = Math.min(hi, r[0] - base);
    });
    let first = local, last = local;
    let size = msgs[local].raw.length + 1;
    for (let k = local + 1; k < hi; k++) {
        const m = msgs[k];
        if (m.day > toDay || size + m.raw.length + 1 > MOMENT_CHARS * MOMENT_AFTER_SHARE) break;
        size += m.raw.length + 1;
        last = k;
    }
    for (let k = local - 1; k > lo; k--) {
        if (size + msgs[k].raw.length + 1 > MOMENT_CHARS) break;
        size += msgs[k].raw.length + 1;
        first = k;
    }
    return {
        text: msgs.slice(first, last + 1).map(function (m) { return m.raw; }).join("\n"),
        range: [base + first, base + last],
    };
}

// "YYYY-MM-DD" of a day number.
function dayText(day) {
    return new Date(day * DAY_MS).toISOString().slice(0, 10);
}
