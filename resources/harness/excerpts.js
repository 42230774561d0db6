// excerpts.js: days, and which excerpts of each chosen chat are read, each
// within the model's window.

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


function earlier(a, b) {
    return a.getTime() <= b.getTime() ? a : b;
}

function endOfMonth(day) {
    return new Date(day.getFullYear(), day.getMonth() + 1, 0, 12);
}

// The last day of the calendar quarter before the one `day` is in.
function endOfQuarterBefore(day) {
    return new Date(day.getFullYear(), day.getMonth() - (day.getMonth() % 3), 0, 12);
}

// A chat's first and last day. The host names them; the day counts are the
// fallback, and they move with the time of day of the build.
function chatDays(chat) {
    const s = statsOf(chat);
    const last = parseDay(s.lastDay) || addDays(today(), -s.daysSinceLast);
    // The day counts are truncated, so the first message lies up to two days
    // before this estimate.
    return { first: parseDay(s.firstDay) || addDays(last, -(s.spanDays + 2)), last: last };
}

// ---- Transcripts and chunks -------------------------------------------------

// The newest excerpt of the chat up to `toDay` (or up to its end).
function fetchTranscript(chat, toDay) {
    const opts = { maxMessages: TRANSCRIPT_MAX_MESSAGES, maxChars: TRANSCRIPT_CHARS };
    if (toDay) opts.toDate = dayString(toDay);
    const raw = host.transcript(chat.id, opts);
    return fitTranscript(typeof raw === "string" ? raw : "");
}

// A high estimate of the tokens one UTF-16 unit costs. Digits, such as the
// date on every line, cost a token each; Latin letters a third of one. The
// vocabularies of multilingual models hold whole syllables and words of the
// alphabetic scripts, so Greek and Cyrillic (about a third of a token a
// character in practice), Hebrew and Arabic, and the Indic, Thai and Lao
// scripts are counted well below CJK, where a character is often a whole
// token. Each rate stays above what those tokenizers are seen to need, so a
// full excerpt of 9,000 estimated tokens stays under about 11,000 real ones
// even where a tokenizer is a fifth worse than estimated. Everything else
// (CJK, emoji halves, symbols) keeps the cautious one and a half.
function tokenCost(code) {
    if (code >= 48 && code <= 57) return 1;
    if (code <= 0x2ff) return 1 / 3;
    if (code >= 0x370 && code < 0x530) return 0.6;    // Greek, Cyrillic
    if (code >= 0x590 && code < 0x780) return 0.7;    // Hebrew, Arabic, Syriac, Thaana
    if (code >= 0x900 && code < 0xf00) return 0.8;    // Indic scripts, Thai, Lao
    return 1.5;
}

function estimateTokens(text) {
    let tokens = 0;
    for (let i = 0; i < text.length; i++) tokens += tokenCost(text.charCodeAt(i));
    return tokens;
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
        text: text,
        chars: text.length,
        firstDay: firstDayOf(text),
        lastDay: lastDayOf(text),
    };
    chunk.windows = [{ chat: chat, text: text, firstDay: chunk.firstDay, lastDay: chunk.lastDay }];
    chunk.prompt = buildPrompt(chunk, owner);
    chunk.tokens = estimateTokens(chunk.prompt);
    return chunk;
}

// A prompt of several short windows, each of its own chat and days.
function makeWindowsChunk(windows, owner) {
    const text = windows.map(function (w) { return w.text; }).join("\n");
    const chunk = {
        chat: windows[0].chat,
        label: "moments",
        text: text,
        chars: text.length,
        firstDay: firstDayOf(text),
        lastDay: lastDayOf(text),
        windows: windows,
        moment: { windows: windows.length, score: Math.round(windows.reduce(function (n, w) {
            return Math.max(n, w.score);
        }, 0) * 100) / 100 },
    };
    windows.forEach(function (w) { if (chunk.firstDay && w.firstDay && w.firstDay < chunk.firstDay) chunk.firstDay = w.firstDay; });
    chunk.prompt = buildPrompt(chunk, owner);
    chunk.tokens = estimateTokens(chunk.prompt);
    return chunk;
}

// Every chosen chat first gets its newest excerpt. What the build's budget
// leaves goes to the moments of the user's life found in the whole history
// (a share of it), and the older excerpts of long relationships that fit in
// the rest without reading a moment's days again.
function planChunks(selected, owner, chats) {
    const chunks = [];
    const older = [];
    const recentStart = {};
    selected.forEach(function (chat) {
        if (chunks.length >= MAX_CHUNKS) return;
        const text = fetchTranscript(chat, null);
        if (text.length < MIN_CHUNK_CHARS) {
            log("chat " + chat.id + ": too little text (" + text.length + " chars), not read");
            return;
        }
        const recent = makeChunk(chat, text, "recent", owner);
        chunks.push(recent);
        recentStart[chat.id] = dayNumberOf(unreadBefore(chat, recent));
        const anchors = olderAnchors(chat, recent);
        if (anchors.length > 0) older.push({ chat: chat, recent: recent, anchors: anchors, given: 0 });
    });
    const recentCount = chunks.length;
    // A small history is read in proportion to its size.
    const messages = (chats || selected).reduce(function (n, c) { return n + (Number(c.messageCount) || 0); }, 0);
    const budget = Math.min(BUILD_TOKENS, Math.max(MIN_BUILD_TOKENS, TOKENS_PER_MESSAGE * messages));
    const rest = Math.max(0, budget - sumTokens(chunks));

    const moments = planMoments(chats || selected, recentStart, MOMENT_SHARE * rest, owner);
    let spent = sumTokens(moments);
    moments.forEach(function (c) { chunks.push(c); });
    let olderCount = 0;
    planOlder(older, MAX_CHUNKS - recentCount, owner).forEach(function (c) {
        if (spent + c.tokens > rest || moments.some(function (m) { return sameDays(m, c); })) return;
        spent += c.tokens;
        olderCount++;
        chunks.push(c);
    });

    chunks.forEach(function (c, i) {
        c.index = i + 1;
        const label = c.label + (c.moment ? " (" + c.moment.windows + " windows, best score " + c.moment.score + ")" : "");
        log("chunk " + c.index + ": chat " + c.chat.id + ", " + label + ", " + c.chars + " chars, " +
            (c.firstDay ? dayString(c.firstDay) : "?") + ".." + (c.lastDay ? dayString(c.lastDay) : "?"));
    });
    log("plan: " + recentCount + " recent excerpts, " + moments.length + " prompts of moments, " + olderCount +
        " older excerpts; about " + Math.round(sumTokens(chunks)) + " prompt tokens of a budget of " + budget);
    return chunks;
}

// The older excerpts the rest of the excerpt budget buys: one per chat per
// round, in the order the chats were chosen, so the most important chats get
// the deepest look without starving the others; most wanted first.
function planOlder(older, slots, owner) {
    let left = slots;
    for (let round = 0; left > 0; round++) {
        const takers = older.filter(function (o) { return o.anchors.length > round; });
        if (takers.length === 0) break;
        takers.forEach(function (o) { if (left > 0) { o.given++; left--; } });
    }
    const out = [];
    older.forEach(function (o, order) {
        readOlder(o.chat, o.anchors.slice(0, o.given), o.recent, owner).forEach(function (c) {
            c.order = order;
            out.push(c);
        });
    });
    return out.sort(function (a, b) { return a.round - b.round || a.order - b.order; });
}

function sumTokens(chunks) {
    return chunks.reduce(function (n, c) { return n + c.tokens; }, 0);
}

// Whether two excerpts read a day of the same chat.
function sameDays(a, b) {
    return a.windows.some(function (x) {
        return b.windows.some(function (y) {
            if (x.chat.id !== y.chat.id) return false;
            const xFirst = x.firstDay || x.lastDay, xLast = x.lastDay || x.firstDay;
            const yFirst = y.firstDay || y.lastDay, yLast = y.lastDay || y.firstDay;
            if (!xFirst || !yFirst) return false;
            return xFirst.getTime() <= yLast.getTime() && yFirst.getTime() <= xLast.getTime();
        });
    });
}

// The days on which a chat's older excerpts end, most wanted first: its
// beginning, then about one and three years before its latest message. An
// excerpt is the newest text up to its day, so anchoring them there spreads
// the reading over the whole history instead of piling it up just before the
// recent excerpt. The days fall on the ends of months and calendar quarters,
// so that new messages leave the older excerpts as they were (and their
// answers already known) until a quarter has passed.
function olderAnchors(chat, recent) {
    const days = chatDays(chat);
    const lastDay = days.last, firstDay = days.first;
    const lastUnread = addDays(unreadBefore(chat, recent), -1);
    if (daysBetween(firstDay, lastUnread) < 2) return [];

    // The first weeks, to the end of their month; readOlder widens it while
    // it holds little. It depends on the chat's beginning alone.
    const start = earlier(endOfMonth(addDays(firstDay, MIN_START_WINDOW_DAYS)), lastUnread);
    const anchors = [{ label: "start", day: start, firstDay: firstDay, round: 0 }];
    OLDER_ANCHOR_YEARS.forEach(function (years) {
        const day = endOfQuarterBefore(addDays(lastDay, -Math.round(years * 365.25)));
        if (day.getTime() > lastUnread.getTime()) return;   // the recent excerpt reaches back that far
        if (daysBetween(start, day) < MIN_ANCHOR_GAP_DAYS) return;
        // Most wanted first: an anchor's place is the round it is read in.
        anchors.push({ label: years + (years === 1 ? " year back" : " years back"), day: day, round: anchors.length });
    });
    return anchors.slice(0, MAX_OLDER_CHUNKS_PER_CHAT);
}

// The first day the recent excerpt covers. An excerpt that is the tail of one
// long message has no dated line: it covers the chat's last day.
function unreadBefore(chat, recent) {
    return recent.firstDay || chatDays(chat).last;
}

// Reads the older excerpts newest first, each ending before the one read
// after it begins, so no two excerpts of a chat overlap.
function readOlder(chat, anchors, recent, owner) {
    const out = [];
    let limit = addDays(unreadBefore(chat, recent), -1);
    anchors.slice().sort(function (a, b) { return b.day.getTime() - a.day.getTime(); }).forEach(function (a) {
        let to = earlier(a.day, limit);
        let text = fetchTranscript(chat, to);
        // The beginning of a chat is read up to the end of its first weeks,
        // doubled while that holds less than half an excerpt. Each try still
        // begins at the chat's first message, and the last one overshoots by
        // at most its own length.
        for (let tries = 0; a.firstDay && tries < START_WINDOW_DOUBLINGS && text.length < TRANSCRIPT_CHARS / 2; tries++) {
            const days = Math.min(MAX_START_WINDOW_DAYS, 2 * Math.max(1, daysBetween(a.firstDay, to)));
            const wider = earlier(addDays(a.firstDay, days), limit);
            if (wider.getTime() <= to.getTime()) break;
            to = wider;
            text = fetchTranscript(chat, to);
        }
        if (text.length < MIN_CHUNK_CHARS) {
            log("chat " + chat.id + ": nothing to read up to " + dayString(to) + " (" + a.label + ")");
            return;
        }
        const chunk = makeChunk(chat, text, a.label, owner);
        chunk.round = a.round;
        out.push(chunk);
        if (chunk.firstDay) limit = addDays(chunk.firstDay, -1);
    });
    return out;
}

function countDistinct(values) {
    const seen = {};
    values.forEach(function (v) { seen[v] = true; });
    return Object.keys(seen).length;
}
