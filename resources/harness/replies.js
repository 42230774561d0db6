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
                const parsed = parseFacts(reply);
                if (!parsed.ok) {
                    unparsed++;
                    log("chunk " + chunk.index + " skipped: reply of " + reply.length +
                        " chars holds no facts in the expected form");
                } else {
                    answered++;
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
        store.invented + " found nowhere in their excerpt, " + store.strikes + " struck by the user, " +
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

const FACT_LINE = /^\s*(?:[-*\u2022]\s*|\d+[.)]\s*)?(?:\*\*|__)?FACTS?(?:\*\*|__)?\s*[:\-\u2013\u2014]\s*(.*)$/i;
// A second "FACT:" on the same line starts another fact.
const INLINE_FACT = /\s+(?=(?:\*\*|__)?FACTS?(?:\*\*|__)?\s*:)/;
const CATEGORY_PREFIX = /^\s*[\[<(*]*\s*([A-Za-z][A-Za-z &\/-]{1,30}?)\s*[\]>)*]*\s*(?::|\||\u2013|\u2014|\s-\s)\s*(.+)$/;
// "(life) You ..." and "[style] You ...": a category in brackets and no separator.
const BRACKETED_CATEGORY = /^\s*[\[(<{]\s*([A-Za-z][A-Za-z &\/-]{1,30}?)\s*[\])>}]\s*(.+)$/;
const CATEGORY_LINE = /^\s*(?:[-*\u2022]\s*|\d+[.)]\s*)?(.*)$/;
const NAMED_CATEGORY = /^\W*(life( context)?|context|(communication )?style|communication|relationships?|interests?|hobbies)\W*\s*(?::|\||\u2013|\u2014|\s-\s|\s)/i;
// The last resort: a list of plain second-person sentences.
const YOU_LINE = /^\s*(?:[-*\u2022]\s*|\d+[.)]\s*)?(You(?:r|'re|'ve|\u2019re|\u2019ve)?\s.*)$/;

// Reads "FACT: <category>: <sentence>" lines, ignoring chatter, bullets, bold
// marks and code fences around them. Models drift from the format, so near
// forms are accepted when no FACT line is found, in this order: lines that
// begin with a category name ("- **Style:** You ...", "[life] You ..."), a
// JSON array of facts, and plain "You ..." lines. A reply that says NONE holds
// no facts; anything else is unreadable and the chunk is skipped.
function parseFacts(reply) {
    const lines = reply.replace(/```[a-z]*\s*/gi, "\n").split(/\r?\n/);
    let facts = factsFromLines(lines, FACT_LINE, false);
    if (facts === null) facts = factsFromLines(lines, CATEGORY_LINE, true);
    if (facts === null) facts = parseJSONFacts(lines.join("\n"));
    if (facts === null) facts = factsFromLines(lines, YOU_LINE, false);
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
        m[1].split(INLINE_FACT).forEach(function (part) {
            const body = part.replace(/^\s*(?:\*\*|__)?FACTS?(?:\*\*|__)?\s*:\s*/i, "");
            const fact = splitCategory(body);
            if (fact) facts.push(fact);
        });
    });
    return matched ? facts : null;
}

function splitCategory(rest) {
    let category = null, sentence = rest;
    const m = CATEGORY_PREFIX.exec(rest) || BRACKETED_CATEGORY.exec(rest);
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
