// redact.js: the profile's lines, sentence by sentence, through the
// publishing checks, with what a model adds around a profile taken out.

// ---- Sentences of the profile ------------------------------------------------

// Words after which a full stop does not end a sentence.
const ABBREVIATIONS = {};
("st dr mr mrs ms mx prof jr sr mt ft ave rd blvd vs etc approx dept est inc ltd co corp fig vol ca cf al " +
 "jan feb mar apr jun jul aug sep sept oct nov dec mon tue tues wed thu thur thurs fri sat sun gen gov sgt " +
 "capt lt col rev hon str pl sq av avda nr tel min max hr hrs yr yrs mins ch").split(" ").forEach(function (w) {
    ABBREVIATIONS[w] = true;
});

// Splits text into sentences, each with the blanks that follow it, so that
// joining them gives the text back. A full stop after an abbreviation
// ("St.", "Dr.", "a.m.", "e.g."), an initial or a number marker ("No. 5"),
// or one followed by a small letter, ends nothing: two sentences wrongly
// joined are dropped together, while a wrong split would leave half of one.
function splitSentences(text) {
    const out = [];
    const end = /[.!?\u2026]+["'\u201d\u2019)\]]*(?=\s|$)|[\u3002\uff01\uff1f]+/g;
    let start = 0, m;
    while ((m = end.exec(text)) !== null) {
        const stop = m.index + m[0].length;
        const next = /^\s*/.exec(text.slice(stop))[0].length + stop;
        if (/^[.\u2026]+$/.test(m[0]) && !endsSentence(m[0], text.slice(start, m.index), text.slice(next))) continue;
        out.push(text.slice(start, next));
        start = next;
    }
    if (start < text.length) out.push(text.slice(start));
    return out;
}

function endsSentence(stop, before, after) {
    const word = (/(\S+)$/.exec(before) || ["", ""])[1].replace(/^[("'\u201c\u2018\[]+/, "");
    const bare = word.toLowerCase();
    if (stop === ".") {
        if (ABBREVIATIONS[bare] || /^(?:\p{L}\.)+\p{L}$/u.test(word) || /^\p{Lu}$/u.test(word)) return false;
        if (bare === "no" && /^\d/.test(after)) return false;
    }
    return after === "" || !/^\p{Ll}/u.test(after);
}

// What a model adds around the profile that is no part of it.
const SEPARATOR_LINE = /^\s*(?:[-*_=~]\s*){3,}$/;
const NOTE_LINE = /^\s*[(*_\[]*\s*(?:notes?|n\.?\s?b\.?|disclaimer|caveat|remarks?)\s*[:.\-\u2013\u2014]/i;
const PLACEHOLDER = /<[^<>]*>|\[[^\[\]]*[A-Za-z][^\[\]]*\]|\{[^{}]*\}|\(no notes\)|\b(?:tbd|tba|lorem ipsum|placeholder|insert here)\b|^\W*(?:n\/a|none|nothing|\.{2,}|\u2026|-)\W*$/i;
const CHATTER = /^\W*(?:would you like|do you want|shall i|should i|want me to|let me know|if you(?:'d| would)? like|if you want|i can |i could|i hope|hope this|feel free|happy to|please let|please note|just let me|here is|here's|here are|below is|this profile|the profile above|based on (?:the|these|your|my) notes|as requested|i(?:'m|'ve|'d|'ll| am| have| hope| think| noticed| based| wrote| created| tried| focused| included| made| would| kept)\b)/i;

// Why one sentence of the profile may not stay, or null when it may.
function sentenceProblem(sentence, people) {
    const s = sentence.trim();
    if (PLACEHOLDER.test(s)) return "placeholder";
    if (CHATTER.test(normalizeForChecks(s))) return "chatter";
    const problem = publishProblem(s);
    if (problem) return problem;
    if (whoseSentence(s, NO_OWNER, people) === "other") return "someone else";
    return null;
}

// Identifiers whose full stops can split them across two "sentences":
// "555. 867. 5309", "ana. silva@example. org".
function hasSplitIdentifier(text) {
    const s = normalizeForChecks(text);
    return EMAIL.test(s) || URL.test(s) || DOMAIN.test(s) || hasLongNumber(s);
}

// Filters Markdown lines sentence by sentence. A heading, separator or note
// that fails goes whole; a bullet keeps its marker and whatever sentences
// pass, and is checked once more whole for an identifier split across them.
function redactLines(lines, people, dropped) {
    const out = [];
    lines.forEach(function (line) {
        if (/^\s*$/.test(line)) { out.push(""); return; }
        if (SEPARATOR_LINE.test(line) || NOTE_LINE.test(line)) { dropped.push("separator or note"); return; }
        if (/^\s*#/.test(line)) {
            const why = sentenceProblem(line.replace(/^\s*#+\s*/, ""), people);
            if (why) dropped.push(why); else out.push(line);
            return;
        }
        const bullet = /^(\s*(?:[-*+\u2022]|\d+[.)])\s+)/.exec(line);
        const prefix = bullet ? bullet[1] : "";
        const body = line.slice(prefix.length).replace(/\s*\[\d+\]/g, "");
        const kept = splitSentences(body).filter(function (s) {
            if (!s.trim()) return false;
            const why = sentenceProblem(s, people);
            if (why) dropped.push(why);
            return !why;
        }).join("").trim();
        if (!kept) return;
        if (hasSplitIdentifier(kept)) { dropped.push("split identifier"); return; }
        out.push(prefix + kept);
    });
    return out;
}

// The filter over a whole Markdown text.
function redactProfile(text, people) {
    return redactLines(String(text).split("\n"), people || [], []).join("\n");
}
