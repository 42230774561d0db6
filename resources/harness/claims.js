// claims.js: the claims of the profile (each bullet, each sentence of a
// paragraph), the facts each rests on and where those were read; and the
// claims the user struck, which no build brings back. The application splits
// a profile into claims and compares them the same way (app/Claims.cpp), so
// that what it shows beside a sentence is found by the sentence's exact text
// and what it drops agrees with what the harness dropped.

// ---- The user's say ------------------------------------------------------------

// What the user struck and pinned, as the host keeps it; nothing from a host
// that keeps none.
function readUserClaims() {
    const none = { struck: [], pinned: [] };
    if (typeof host.userClaims !== "function") return none;
    let given;
    try {
        given = host.userClaims();
    } catch (e) {
        log("user claims: unreadable");
        return none;
    }
    if (!given || typeof given !== "object") return none;
    return {
        struck: (Array.isArray(given.struck) ? given.struck : []).filter(function (s) {
            return typeof s === "string" && s.trim() !== "";
        }),
        pinned: (Array.isArray(given.pinned) ? given.pinned : []).filter(function (p) {
            return p && typeof p.text === "string";
        }),
    };
}

// ---- Claims of a Markdown text -------------------------------------------------------

function trimBlanks(text) {
    return text.replace(/^[ \t\r]+|[ \t\r]+$/g, "");
}

// Where a bullet's text begins after its mark ("- ", "* ", "12. "), or 0 for
// a line that is no bullet.
function bulletMark(line) {
    const i = line.search(/[^ \t]/);
    if (i < 0) return 0;
    let mark;
    const c = line.charAt(i);
    if (c === "-" || c === "*" || c === "+" || c === "\u2022") {
        mark = i + 1;
    } else {
        let d = i;
        while (d < line.length && d - i < 3 && /[0-9]/.test(line.charAt(d))) d++;
        if (d === i || d >= line.length || (line.charAt(d) !== "." && line.charAt(d) !== ")")) return 0;
        mark = d + 1;
    }
    if (mark >= line.length || (line.charAt(mark) !== " " && line.charAt(mark) !== "\t")) return 0;
    const text = line.slice(mark).search(/[^ \t]/);
    return text < 0 ? 0 : mark + text;
}

// "## Interests" is "Interests"; null for a line that is no heading.
function headingText(line) {
    const i = line.search(/[^ ]/);
    if (i < 0 || i > 3 || line.charAt(i) !== "#") return null;
    const hashes = line.slice(i).search(/[^#]/);
    if (hashes < 0) return "";
    const at = i + hashes;
    if (line.charAt(at) !== " " && line.charAt(at) !== "\t") return null;
    return trimBlanks(line.slice(at));
}

// Words after which a full stop ends no claim (the application's list).
const CLAIM_ABBREVIATIONS = {};
("st dr mr mrs ms mx prof jr sr mt vs etc approx inc ltd co fig no e.g i.e ca cf").split(" ")
    .forEach(function (w) { CLAIM_ABBREVIATIONS[w] = true; });

// The sentences of one paragraph line, as [begin, end) without the blanks
// around them. A stop after an abbreviation or a capital initial, or one
// followed by a small letter, ends nothing.
function claimSentences(line) {
    const out = [];
    let start = line.search(/[^ \t]/);
    if (start < 0) return out;
    let i = start;
    while (i < line.length) {
        const c = line.charAt(i);
        const ellipsis = c === "\u2026";
        if (c !== "." && c !== "!" && c !== "?" && !ellipsis) {
            i++;
            continue;
        }
        let stop = i + 1;
        while (stop < line.length && ".!?\"')".indexOf(line.charAt(stop)) >= 0) stop++;
        if (stop < line.length && line.charAt(stop) !== " " && line.charAt(stop) !== "\t") {
            i = stop;
            continue;
        }
        const rest = line.slice(stop).search(/[^ \t]/);
        const next = rest < 0 ? line.length : stop + rest;
        let ends = true;
        if (c === "." && stop === i + 1) {
            const before = line.slice(0, i);
            const cut = Math.max(before.lastIndexOf(" "), before.lastIndexOf("\t"), before.lastIndexOf("("));
            const word = before.slice(cut + 1);
            if (CLAIM_ABBREVIATIONS[word.toLowerCase()] || /^[A-Z]$/.test(word)) ends = false;
        }
        if (ends && next < line.length && /^\p{Ll}/u.test(line.slice(next))) ends = false;
        if (ends) {
            out.push([start, stop]);
            start = next;
        }
        i = stop;
    }
    if (start < line.length) {
        const end = line.replace(/[ \t\r]+$/, "").length;
        if (end > start) out.push([start, end]);
    }
    return out;
}

// The claims of a profile in order: { text, section, bullet }.
function splitClaims(profile) {
    const out = [];
    let section = "";
    String(profile).split("\n").forEach(function (line) {
        if (trimBlanks(line) === "") return;
        const title = headingText(line);
        if (title !== null) {
            section = title;
            return;
        }
        const mark = bulletMark(line);
        if (mark > 0) {
            out.push({ text: trimBlanks(line.slice(mark)), section: section, bullet: true });
            return;
        }
        claimSentences(line).forEach(function (r) {
            out.push({ text: line.slice(r[0], r[1]), section: section, bullet: false });
        });
    });
    return out;
}

// ---- Struck claims ------------------------------------------------------------------

// The words of each struck claim, as facts and sentences are compared with them.
function struckWords(struck, ownerNames) {
    return struck.map(function (s) { return claimWords(s, ownerNames); });
}

function saysStruck(text, struck, ownerNames) {
    if (struck.length === 0) return false;
    const words = claimWords(text, ownerNames);
    return struck.some(function (w) { return saySame(w, words); });
}

// Markdown lines without the claims that say what a struck claim said: a
// bullet goes whole, a paragraph loses those sentences; `dropped` counts them.
function withoutStruckLines(lines, struck, ownerNames, dropped) {
    if (struck.length === 0) return lines;
    const out = [];
    lines.forEach(function (line) {
        if (trimBlanks(line) === "" || headingText(line) !== null) {
            out.push(line);
            return;
        }
        const mark = bulletMark(line);
        if (mark > 0) {
            if (saysStruck(line.slice(mark), struck, ownerNames)) dropped.push("struck");
            else out.push(line);
            return;
        }
        let kept = "", cut = false;
        claimSentences(line).forEach(function (r) {
            const sentence = line.slice(r[0], r[1]);
            if (saysStruck(sentence, struck, ownerNames)) {
                dropped.push("struck");
                cut = true;
            } else {
                kept += (kept ? " " : "") + sentence;
            }
        });
        if (!cut) out.push(line);
        else if (kept) out.push(kept);
    });
    return out;
}

// ---- What each claim rests on -----------------------------------------------------

// The facts a claim rests on, best first: those whose content words the claim
// holds for the most part (one at least, two for a fact of three or more).
function backingFacts(claim, facts, ownerNames) {
    const words = claimWords(claim, ownerNames);
    const found = [];
    facts.forEach(function (f) {
        const own = f.claimWords || (f.claimWords = claimWords(f.text, ownerNames));
        let shared = 0;
        own.forEach(function (w) { if (words.indexOf(w) >= 0) shared++; });
        if (f.text === claim || (shared > 0 && 2 * shared >= own.length && (own.length < 3 || shared >= 2)))
            found.push({ fact: f, shared: f.text === claim ? Infinity : shared / own.length });
    });
    return found.sort(function (a, b) { return b.shared - a.shared || a.fact.order - b.fact.order; })
        .slice(0, MAX_FACTS_PER_CLAIM).map(function (x) { return x.fact; });
}

// Every claim of the profile with the facts it rests on and where each was
// read: the chat (its number in host.chats()), the excerpt's first and last
// day, and the lines that back it (none when the excerpt as a whole does).
function profileClaims(profile, store) {
    const ownerNames = ownerNamesOf(store.owner);
    return splitClaims(profile).map(function (claim) {
        return {
            text: claim.text,
            facts: backingFacts(claim.text, store.facts, ownerNames).map(function (f) {
                return {
                    text: f.text,
                    sources: f.sources.map(function (s) {
                        return { chat: s.chat, from: s.from, to: s.to, lines: s.lines.slice() };
                    }),
                };
            }),
        };
    });
}
