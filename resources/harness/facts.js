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

// Distinct facts in the order found, each with the conversations that
// reported it: a fact seen in several conversations is the surest, while one
// chat read in several excerpts only repeats itself.
function FactStore(owner, people) {
    this.owner = owner || NO_OWNER;
    this.people = people || [];
    this.facts = [];
    this.duplicates = 0;
    this.withheld = [];   // why, for each fact withheld
    this.others = 0;
    this.rejected = 0;
}

FactStore.prototype.addAll = function (candidates, chatId) {
    const fresh = [];
    const self = this;
    candidates.forEach(function (c) {
        const added = self.add(c, chatId);
        if (added) fresh.push(added);
    });
    return fresh;
};

FactStore.prototype.add = function (candidate, chatId) {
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
    const whose = whoseSentence(text, this.owner, this.people);
    if (whose === "owner") text = toSecondPerson(text, this.owner);
    if (whose === "other" || whose === "unknown" || text === null) {
        this.others++;
        return null;
    }

    const key = factKey(text);
    const words = contentWords(key);
    const chat = String(chatId);
    for (let i = 0; i < this.facts.length; i++) {
        const known = this.facts[i];
        if (known.key === key || sameFact(known.words, words)) {
            // Keep the more specific wording; the fact was shown already.
            if (words.length > known.words.length) {
                known.text = text;
                known.key = key;
                known.words = words;
            }
            if (known.chats.indexOf(chat) < 0) known.chats.push(chat);
            this.duplicates++;
            return null;
        }
    }
    const fact = { category: candidate.category, text: text, key: key, words: words,
                   chats: [chat], order: this.facts.length };
    this.facts.push(fact);
    return fact;
};

FactStore.prototype.ranked = function (category) {
    return this.facts.filter(function (f) { return f.category === category; })
        .sort(function (a, b) { return b.chats.length - a.chats.length || a.order - b.order; });
};
