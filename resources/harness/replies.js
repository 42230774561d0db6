// replies.js: the model calls over the excerpts, and the reading of their
// replies into facts.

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

function readChunks(chunks, store) {
    const total = chunks.length;
    store.rarity = new Rarity(chunks);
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
                const parsed = parseFacts(reply, store.owner);
                // An answer that says neither facts nor plainly nothing (a
                // refusal, an empty or cut-off reply) is not kept for reuse.
                if (parsed.facts.length === 0 && !parsed.nothing && typeof llm.forget === "function")
                    llm.forget(chunk.prompt, null);
                if (!parsed.ok) {
                    unparsed++;
                    log("chunk " + chunk.index + " skipped: reply of " + reply.length +
                        " chars holds no facts in the expected form");
                } else {
                    answered++;
                    chunk.cited = parsed.cited;
                    const fresh = store.addAll(parsed.facts, chunk.chat.id, chunk);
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
        store.withheld.length + " withheld" + (store.withheld.length ? " (" + countKinds(store.withheld) + ")" : "") +
        ", " + store.others + " not about the user, " + store.unbacked + " backed only by others' lines, " +
        store.invented + " found nowhere in their excerpt, " + store.uncited + " citing no line, " +
        store.strikes + " struck by the user, " +
        store.rejected + " rejected; " + failed + " chunks failed, " + unparsed + " unparsable");
    if (store.facts.length === 0) {
        let why = "";
        if (failed > 0) why = " (" + failed + " of " + done + " chunks failed: " + lastError + ")";
        else if (unparsed > 0) why = " (" + unparsed + " of " + done + " replies could not be read)";
        throw new Error("the local model returned no usable facts" + why);
    }
    return store;
}


// ---- Parsing the model's facts ---------------------------------------------

const FACT_PREFIX = /^(?:\*\*|__)?FACTS?(?:\*\*|__)?\s*[:\-\u2013\u2014]\s*/i;
// A second "FACT:" on the same line starts another fact.
const INLINE_FACT = /\s+(?=(?:\*\*|__)?FACTS?(?:\*\*|__)?\s*:)/;
const CATEGORY_PREFIX = /^\s*[\[<(*]*\s*([A-Za-z][A-Za-z &\/-]{1,30}?)\s*[\]>)*]*\s*(?::|\||\u2013|\u2014|\s-\s)\s*(.+)$/;
// "(life) You ..." and "[style] You ...": a category in brackets and no separator.
const BRACKETED_CATEGORY = /^\s*[\[(<{]\s*([A-Za-z][A-Za-z &\/-]{1,30}?)\s*[\])>}]\s*(.+)$/;
const HEADING = /^(?:#{1,6}\s*)?(?:\*\*|__)?\s*([A-Za-z][A-Za-z &\/-]{1,30}?)\s*:?\s*(?:\*\*|__)?\s*:?$/;
const LIST_MARK = /^\s*(?:[-*+\u2022]\s+|\d{1,3}[.)]\s+|#{1,6}\s+)/;
// What a reply says when the excerpt showed nothing: plainly nothing to note.
const NOTHING = /^\W*(?:none|nothing(?: (?:clear|new|notable|to (?:note|report|add)))?|no (?:clear |new )?facts?(?: (?:found|to (?:note|report)))?)\W*$/i;

// "(L12, L15)", "[L12-L14]", "(lines 12 and 15)", a trailing "L12": the line
// numbers a fact cites, and the fact without them. A bracket that holds
// anything but line marks ("(2019)", "(Sam's sister)") is part of the fact.
function takeCitations(text) {
    const cites = [];
    const add = function (a, b) {
        const from = Number(a), to = b === undefined ? from : Number(b);
        for (let n = from; n <= (to >= from && to - from <= 20 ? to : from); n++) if (cites.indexOf(n) < 0) cites.push(n);
    };
    const mark = /L?\s?(\d{1,4})(?:\s*(?:-|\u2013|\u2014|to)\s*L?\s?(\d{1,4}))?/gi;
    let rest = String(text).replace(/[(\[]([^()\[\]]{1,160})[)\]]/g, function (all, inner) {
        if (!/(?:^|[^A-Za-z])L\s?\d|lines?\s*\d/i.test(inner) ||
            !/^(?:[\sL\d,;&\/.\-\u2013\u2014]|lines?|and|to)*$/i.test(inner)) return all;
        inner.replace(mark, function (m, x, y) { add(x, y); return m; });
        return " ";
    });
    rest = rest.replace(/(?:[\s,;:\u2013\u2014-]*(?:^|[^A-Za-z\d])L\d{1,4}(?:\s*[-\u2013]\s*L?\d{1,4})?)+\s*[.;]?\s*$/, function (all) {
        all.replace(/L(\d{1,4})(?:\s*[-\u2013]\s*L?(\d{1,4}))?/g, function (m, x, y) { add(x, y); return m; });
        return "";
    });
    return { text: rest.replace(/\s+([.,;:!?])/g, "$1").replace(/\s{2,}/g, " ").trim(), cites: cites };
}

// Reads a model's reply into facts, each with the lines it cites. The asked
// form is "FACT: <category>: <sentence> (L12, L15)"; models drift from it, so
// the usual other shapes are read too: category headings or prefixes over
// bullets and numbered lists, "The user ..." and name-led lines, JSON,
// Markdown tables and prose. When some line has the FACT form, only such
// lines count, so chatter around them is never taken for a fact. A reply that
// plainly notes nothing gives no facts (`nothing`); one with no fact at all
// (a refusal, an empty or cut-off answer) is unreadable (`ok` false).
function parseFacts(reply, owner) {
    const text = String(reply === undefined || reply === null ? "" : reply).replace(/```[a-z]*\s*/gi, "\n");
    const trimmed = text.trim();
    if (NOTHING.test(trimmed)) return { ok: true, nothing: true, facts: [], cited: false };
    let facts = /^[\[{]/.test(trimmed) ? parseJSONFacts(trimmed) : null;
    if (facts === null) facts = factsFromLines(text.split(/\r?\n/), owner);
    if (facts === null && /[\[{]/.test(trimmed)) facts = parseJSONFacts(trimmed);
    if (facts === null || facts.length === 0) {
        const none = /^\W*none\b/i.test(trimmed);
        return { ok: none || facts !== null, nothing: none, facts: [], cited: false };
    }
    return { ok: true, nothing: false, facts: facts.slice(0, MAX_FACTS_PER_CHUNK),
             cited: facts.some(function (f) { return f.cites.length > 0; }) };
}

// The facts of a reply's lines, or null when no line holds one.
function factsFromLines(lines, owner) {
    const factLines = lines.some(function (line) {
        return FACT_PREFIX.test(line.replace(LIST_MARK, "").trim());
    });
    const facts = [];
    let matched = false, heading = null;
    lines.forEach(function (raw) {
        let line = raw.trim();
        if (!line) return;
        if (/^\|.*\|$/.test(line)) {
            const row = tableFact(line);
            if (row) {
                matched = true;
                const f = factOf(row.text, row.category || heading, true);
                if (f) facts.push(f);
            }
            return;
        }
        // A heading that names a category: "## Life", "**Interests:**", "Style:".
        const named = HEADING.exec(line.replace(/^\s*(?:[-*+\u2022]\s+|\d{1,3}[.)]\s+)/, ""));
        if (named) {
            const words = named[1].trim().split(/\s+/).length;
            if (words <= 3 && categoryOf(named[1]) && !/^(?:you|your)\b/i.test(named[1]) &&
                (/[:#*_]/.test(line) || words <= 2)) {
                heading = categoryOf(named[1]);
                return;
            }
        }
        line = line.replace(LIST_MARK, "");
        if (factLines) {
            if (!FACT_PREFIX.test(line)) return;
            matched = true;
            line.split(INLINE_FACT).forEach(function (part) {
                const f = factOf(part.replace(FACT_PREFIX, ""), heading, true);
                if (f) facts.push(f);
            });
            return;
        }
        // Sentences of a paragraph, each with what it cites.
        // A citation after the full stop belongs to the sentence before it.
        const parts = [];
        splitSentences(line).map(function (x) { return x.trim(); }).filter(Boolean).forEach(function (x) {
            if (parts.length > 0 && takeCitations(x).text === "") parts[parts.length - 1] += " " + x;
            else parts.push(x);
        });
        const several = parts.length > 1 && parts.some(function (x) { return takeCitations(x).cites.length > 0; });
        (several ? parts : [line]).forEach(function (part) {
            const f = factOf(part, heading, false, owner);
            if (f) {
                matched = true;
                facts.push(f);
            }
        });
    });
    return matched ? facts : null;
}

// One fact from the text of a line; `sure` when the line was asked-for form.
// A line of any other shape counts when it cites lines, names a category,
// or speaks of the user ("You ...", "The user ...", their name).
function factOf(body, heading, sure, owner) {
    const cited = takeCitations(body.replace(/\*\*|__/g, ""));
    const split = splitCategory(cited.text);
    if (!split) return null;
    if (!sure && cited.cites.length === 0 && !speaksOfUser(split.text, owner)) return null;
    return { category: split.named ? split.category : heading || split.category, text: split.text, cites: cited.cites };
}

function speaksOfUser(text, owner) {
    return /^(?:[^,]{0,60},\s*)?(?:you|your|you're|you've)\b/i.test(text) || ownerSubject(owner || NO_OWNER).test(text);
}

// "| life | You moved to Leeds. | L3, L5 |": the category, the longest other
// cell as the fact, the cells of line marks as its citations; header and
// separator rows give nothing.
function tableFact(line) {
    const cells = line.slice(1, -1).split("|").map(function (c) { return c.trim(); }).filter(Boolean);
    if (cells.length === 0 || cells.every(function (c) { return /^:?-{2,}:?$/.test(c); })) return null;
    if (cells.every(function (c) { return /^(?:#|no\.?|category|type|fact|facts|sentence|statement|lines?|source|sources|citations?|evidence|notes?)$/i.test(c); }))
        return null;
    let category = null, marks = [], longest = "";
    cells.forEach(function (c) {
        if (!category && c.length <= 30 && categoryOf(c) && !/\s/.test(c.trim().replace(/ context$/i, ""))) category = categoryOf(c);
        else if (takeCitations("(" + c + ")").text === "" ) marks.push(c);
        else if (c.length > longest.length) longest = c;
    });
    if (!longest) return null;
    return { category: category, text: longest + (marks.length ? " (" + marks.join(", ") + ")" : "") };
}

// The category named before a sentence, if any, and the sentence.
function splitCategory(rest) {
    let category = null, sentence = rest;
    const m = CATEGORY_PREFIX.exec(rest) || BRACKETED_CATEGORY.exec(rest);
    if (m) {
        category = categoryOf(m[1]);
        if (category) sentence = m[2];
    }
    sentence = cleanSentence(sentence);
    if (!sentence) return null;
    return { category: category || guessCategory(sentence), named: category !== null, text: sentence };
}

// A JSON array of facts (or an object holding one), each a string or an
// object with the fact, its category and the lines it cites.
function parseJSONFacts(text) {
    const open = text.search(/[\[{]/), close = Math.max(text.lastIndexOf("]"), text.lastIndexOf("}"));
    if (open < 0 || close <= open) return null;
    let list;
    try {
        list = JSON.parse(text.slice(open, close + 1));
    } catch (e) {
        return null;
    }
    if (list && !Array.isArray(list) && typeof list === "object") {
        const inner = Object.keys(list).map(function (k) { return list[k]; }).filter(Array.isArray)[0];
        list = inner || [list];
    }
    if (!Array.isArray(list)) return null;
    const facts = [];
    list.forEach(function (item) {
        if (typeof item === "string") {
            const cited = takeCitations(item);
            const f = splitCategory(cited.text);
            if (f) facts.push({ category: f.category, text: f.text, cites: cited.cites });
        } else if (item && typeof item === "object") {
            const body = item.fact || item.text || item.sentence || item.statement;
            if (typeof body !== "string") return;
            const cited = takeCitations(body);
            const sentence = cleanSentence(cited.text);
            if (!sentence) return;
            const given = item.lines || item.cites || item.citations || item.sources || item.line;
            [].concat(given === undefined ? [] : given).forEach(function (x) {
                takeCitations("(" + (typeof x === "number" ? "L" + x : String(x)) + ")").cites.forEach(function (n) {
                    if (cited.cites.indexOf(n) < 0) cited.cites.push(n);
                });
            });
            const category = typeof item.category === "string" ? categoryOf(item.category) : null;
            facts.push({ category: category || guessCategory(sentence), text: sentence, cites: cited.cites });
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

// Slots of the prompt's template that a model copies instead of filling in.
const TEMPLATE_SLOT = /<[^<>]*>|\[[^\[\]]*[A-Za-z][^\[\]]*\]|\{[^{}]*\}|^you\s*(?:\.{2,}|\u2026)\W*$/i;

// Tidies one sentence, or gives null for anything that is not a usable fact.
function cleanSentence(raw) {
    let s = String(raw).replace(/\*\*|__/g, "").replace(/\s+/g, " ").trim();
    s = s.replace(/^["'\u201c\u2018]+|["'\u201d\u2019]+$/g, "").trim();
    if (/^none\b/i.test(s) || NON_FACTS.test(s) || TEMPLATE_SLOT.test(s)) return null;
    if (s.length < MIN_FACT_CHARS || s.length > MAX_FACT_CHARS) return null;
    s = s.charAt(0).toUpperCase() + s.slice(1);
    if (!/[.!?]$/.test(s)) s += ".";
    return s;
}
