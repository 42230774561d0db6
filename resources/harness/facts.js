// facts.js: the distinct facts found so far, each with the chats that report
// it. Needs prompts.js loaded before it.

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
function sameFact(a, b, similarity) {
    if (a.length === 0 || b.length === 0) return false;
    const inA = {};
    a.forEach(function (w) { inA[w] = true; });
    let shared = 0;
    b.forEach(function (w) { if (inA[w]) shared++; });
    const smaller = Math.min(a.length, b.length);
    return shared / (a.length + b.length - shared) >= (similarity || NEAR_DUPLICATE_SIMILARITY) ||
        (smaller >= 2 && shared === smaller);
}

const EXAMPLE_WORDS = EXAMPLE_FACTS.map(function (f) { return contentWords(factKey(f)); });

// ---- Claims that say the same thing ------------------------------------------
//
// The rule the application applies to the user's struck claims, so that what
// the harness drops and what the application drops agree: content words,
// lower-cased and reduced to a light stem ("climbed", "climbs" and "climbing"
// are one word), without little words, "you" and the owner's own names; two
// claims say the same thing as sameFact decides over those words. Stems are
// compared as UTF-8 bytes, as the application cuts them.

const CLAIM_STOP_WORDS = {};
("a an the and or of to in on at for with you your yours youre yourself are is was were be been being have " +
 "has had do does did that this these those it its as by from about often usually i me my mine we our us also " +
 "very really just so too now then than into out up over some any all can will would get gets got s").split(" ")
    .forEach(function (w) { CLAIM_STOP_WORDS[w] = true; });

const CLAIM_WORD = /[\p{L}\p{Nd}\p{Mn}]+/gu;

function isStemVowel(c) {
    return c === "a" || c === "e" || c === "i" || c === "o" || c === "u" || c === "y";
}

function hasStemVowel(s) {
    return /[aeiouy]/.test(s);
}

// A word as the application holds it: its UTF-8 bytes, one character each.
function utf8Bytes(word) {
    if (!/[^\x00-\x7f]/.test(word)) return word;
    try {
        return unescape(encodeURIComponent(word));
    } catch (e) {
        return word;
    }
}

function stemWord(word) {
    let w = word;
    const n = w.length;
    if (n > 5 && /ing$/.test(w) && hasStemVowel(w.slice(0, -3))) w = w.slice(0, -3);
    else if (n > 4 && /ie[ds]$/.test(w)) w = w.slice(0, -3) + "y";
    else if (n > 4 && /ed$/.test(w) && hasStemVowel(w.slice(0, -2))) w = w.slice(0, -2);
    else if (n > 4 && /es$/.test(w)) w = w.slice(0, -2);
    else if (n > 3 && /s$/.test(w) && !/ss$/.test(w)) w = w.slice(0, -1);
    if (w.length > 3 && w.charAt(w.length - 1) === "e") w = w.slice(0, -1);
    // "runn" (running) and "stopp" (stopped) are "run" and "stop".
    const last = w.charAt(w.length - 1);
    if (w.length > 3 && last === w.charAt(w.length - 2) && !isStemVowel(last) && last !== "l" && last !== "s")
        w = w.slice(0, -1);
    return w;
}

// The distinct content words of a text, in order; `ownerNames` are left out.
function claimWords(text, ownerNames) {
    const names = {};
    (ownerNames || []).forEach(function (name) {
        claimWords(name, []).forEach(function (w) { names[w] = true; });
    });
    const out = [];
    const seen = {};
    const words = String(text).replace(/['\u2019]/g, "").match(CLAIM_WORD) || [];
    words.forEach(function (word) {
        const lowered = word.toLowerCase();
        if (CLAIM_STOP_WORDS[lowered]) return;
        const stem = stemWord(utf8Bytes(lowered));
        if (names[stem] || seen[stem]) return;
        seen[stem] = true;
        out.push(stem);
    });
    return out;
}

function saySame(a, b) {
    return sameFact(a, b, NEAR_DUPLICATE_SIMILARITY);
}

// The names left out of an owner's claims: their full name, when known.
function ownerNamesOf(owner) {
    return owner && owner.name ? [owner.name] : [];
}

// Distinct facts in the order found, each with the conversations that
// reported it: a fact seen in several conversations is the surest, while one
// chat read in several excerpts only repeats itself.
// A fact read in an excerpt (`chunk`) must be backed by it (evidence.js) and
// keeps where it was read; `struck` holds the words of the claims the user
// struck, and a fact that says the same as one of them is dropped.
function FactStore(owner, people, struck) {
    this.owner = owner || NO_OWNER;
    this.people = people || [];
    this.struck = struck || [];
    this.rarity = null;
    this.facts = [];
    this.duplicates = 0;
    this.withheld = [];   // why, for each fact withheld
    this.others = 0;
    this.rejected = 0;
    this.unbacked = 0;    // only someone else's lines say it
    this.invented = 0;    // its words are nowhere in its excerpt, or it cites no line there
    this.uncited = 0;     // cites nothing where the reply cites for its other facts
    this.strikes = 0;
}

FactStore.prototype.addAll = function (candidates, chatId, chunk) {
    const fresh = [];
    const self = this;
    candidates.forEach(function (c) {
        const added = self.add(c, chatId, chunk);
        if (added) fresh.push(added);
    });
    return fresh;
};

FactStore.prototype.add = function (candidate, chatId, chunk) {
    let text = candidate.text;
    const key0 = contentWords(factKey(text));
    if (EXAMPLE_WORDS.some(function (w) { return sameFact(w, key0, EXAMPLE_SIMILARITY); })) {
        this.rejected++;
        return null;
    }
    const problem = publishProblem(text);
    if (problem) {
        this.withheld.push(problem);
        return null;
    }
    // "unknown": no subject this can read (another language, no person named);
    // the lines the fact rests on decide.
    const whose = whoseSentence(text, this.owner, this.people);
    if (whose === "owner") text = toSecondPerson(text, this.owner);
    if (whose === "other" || text === null || (whose === "unknown" && !chunk)) {
        this.others++;
        return null;
    }

    const said = this.struck.length > 0 ? claimWords(text, ownerNamesOf(this.owner)) : [];
    if (this.struck.some(function (w) { return saySame(w, said); })) {
        this.strikes++;
        return null;
    }
    let sources = [];
    let chats = [String(chatId)];
    if (chunk) {
        const evidence = judgeFact(text, candidate, chunk, this.owner, this.rarity);
        if (whose === "unknown" && evidence.verdict !== "user" && evidence.verdict !== "confirmed") {
            this.others++;
            return null;
        }
        if (evidence.verdict === "other") {
            this.unbacked++;
            return null;
        }
        if (evidence.verdict === "invented") {
            this.invented++;
            return null;
        }
        if (evidence.verdict === "uncited") {
            this.uncited++;
            return null;
        }
        sources = sourcesOf(chunk, evidence.messages);
        if (sources.length > 0) chats = countDistinctList(sources.map(function (s) { return String(s.chat); }));
    }

    const key = factKey(text);
    const words = contentWords(key);
    for (let i = 0; i < this.facts.length; i++) {
        const known = this.facts[i];
        if (known.key === key || sameFact(known.words, words)) {
            // Keep the more specific wording; the fact was shown already.
            if (words.length > known.words.length) {
                known.text = text;
                known.key = key;
                known.words = words;
            }
            chats.forEach(function (c) { if (known.chats.indexOf(c) < 0) known.chats.push(c); });
            sources.forEach(function (s) { addSource(known.sources, s); });
            this.duplicates++;
            return null;
        }
    }
    const fact = { category: candidate.category, text: text, key: key, words: words,
                   chats: chats, order: this.facts.length, sources: sources };
    this.facts.push(fact);
    return fact;
};

function countDistinctList(values) {
    return values.filter(function (v, i) { return values.indexOf(v) === i; });
}

FactStore.prototype.ranked = function (category) {
    return this.facts.filter(function (f) { return f.category === category; })
        .sort(function (a, b) { return b.chats.length - a.chats.length || a.order - b.order; });
};
