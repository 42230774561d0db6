// whose.js: whom a sentence is about, and the user named in the third person
// turned into "you".

// ---- Whose fact it is ------------------------------------------------------

const NO_OWNER = { name: "", firstName: "" };

const SECOND_PERSON = /\b(?:you|your|yours|yourself|yourselves|you're|you've|you'll|you'd)\b/i;
const RELATIONS = "best friend|friend|partner|wife|husband|spouse|girlfriend|boyfriend|fianc[e\u00e9]e?|" +
    "sister|brother|sibling|mother|mom|mum|father|dad|parents|son|daughter|child|cousin|aunt|auntie|uncle|" +
    "niece|nephew|grandmother|grandma|granny|grandfather|grandpa|grandad|colleague|coworker|co-worker|" +
    "boss|manager|roommate|flatmate|housemate|neighbou?r|teammate|classmate|ex|" +
    "(?:mother|father|sister|brother)-in-law|step(?:mother|father|son|daughter|brother|sister)|landlord|landlady";
const RELATION_SUBJECT = new RegExp("^your\\s+(?:(?:older|younger|little|big|elder|eldest|oldest|new|old|late|" +
    "close|closest|twin)\\s+)?(?:" + RELATIONS + ")(?:'s)?\\b", "i");
// "Your partner is Sam." names a relationship rather than telling their news.
const NAMES_RELATION = /^\s*(?:[A-Z][\p{L}'-]*\s+)?(?:is|was)\s+(?:called\s+|named\s+)?[A-Z][\p{L}'-]*(?:\s+[A-Z][\p{L}'-]*)?\.?$/u;
const THIRD_PERSON = /^(?:he|she|they|his|her|hers|their|him|them|someone|somebody|a friend|the friend|the other person|the contact|the sender)\b/i;
// Time and place phrases before the subject: "In 2019, you ...".
const LEAD_PHRASE = /^(?:(?:in|since|by|during|until|around|before|after|from|on|at|every|each|most|when|while|over|throughout|for|last|this|back in|earlier|later|lately|recently|nowadays|these days|now|today|often|sometimes|usually|also|together)\b[^,]{0,60},\s*)+/i;

function escapeRegExp(text) {
    return text.replace(/[.*+?^${}()|[\]\\]/g, "\\$&");
}

// The first names of the people in the chosen chats, so that a sentence that
// begins with one of them is known to be about someone else.
function peopleNames(selected, owner) {
    const seen = {};
    selected.forEach(function (chat) {
        const names = (chat.participants || []).concat(chat.isGroup ? [] : [chat.name]);
        names.forEach(function (n) {
            if (typeof n !== "string") return;
            const first = n.trim().split(/\s+/)[0];
            if (/^\p{Lu}\p{L}+$/u.test(first) && first !== owner.firstName) seen[first] = true;
        });
    });
    return Object.keys(seen);
}

// Whom a sentence is about: "user" (the user, or the user's relationship with
// someone), "owner" (the user named in the third person: "The user enjoys
// ..."), "other" (someone else's news) or "unknown" (no person at all).
function whoseSentence(sentence, owner, people) {
    const s = normalizeForChecks(sentence);
    const body = s.replace(LEAD_PHRASE, "");
    if (/^(?:you|you're|you've|you'll|you'd|yourself)\b/i.test(body)) return "user";
    const relation = RELATION_SUBJECT.exec(body);
    if (relation) {
        const rest = body.slice(relation[0].length);
        return SECOND_PERSON.test(rest) || NAMES_RELATION.test(rest) ? "user" : "other";
    }
    if (/^your\b/i.test(body)) return "user";
    if (ownerSubject(owner).test(body)) return "owner";
    const otherName = people.length > 0 &&
        new RegExp("^(?:" + people.map(escapeRegExp).join("|") + ")\\b").test(body);
    if (otherName || THIRD_PERSON.test(body) || /^\p{Lu}[\p{L}-]*'s\b/u.test(body))
        return SECOND_PERSON.test(body) ? "user" : "other";
    return SECOND_PERSON.test(body) ? "user" : "unknown";
}

function ownerSubject(owner) {
    const names = ["the user", "user", "me"];
    if (owner.name) names.push(escapeRegExp(owner.name));
    if (owner.firstName) names.push(escapeRegExp(owner.firstName));
    return new RegExp("^(?:" + names.join("|") + ")(?:'s)?\\b", "i");
}

const IRREGULAR_VERBS = { is: "are", was: "were", has: "have", does: "do", "isn't": "aren't",
                          "wasn't": "weren't", "hasn't": "haven't", "doesn't": "don't" };
const ADVERBS = /^(?:often|usually|always|never|also|frequently|sometimes|rarely|regularly|mostly|still|really|clearly|generally|typically|seldom|now)$/i;

// "The user often texts their sister" -> "You often text your sister"; null
// when the subject is not where the normalised reading found it.
function toSecondPerson(sentence, owner) {
    const lead = (LEAD_PHRASE.exec(sentence) || [""])[0];
    const body = sentence.slice(lead.length);
    const m = ownerSubject(owner).exec(body.replace(/\u2019/g, "'"));
    if (!m) return null;
    const possessive = /'s$/.test(m[0]);
    const words = body.slice(m[0].length).trim().split(" ");
    if (!possessive) {
        let i = 0;
        while (i < words.length - 1 && ADVERBS.test(words[i])) i++;
        words[i] = baseVerb(words[i]);
    }
    const rest = words.join(" ").replace(/\btheir\b/g, "your").replace(/\btheirs\b/g, "yours")
        .replace(/\bthemselves\b|\bthemself\b/g, "yourself").replace(/\bthem\b/g, "you");
    const subject = possessive ? "your" : "you";
    const out = lead + (lead ? subject : subject.charAt(0).toUpperCase() + subject.slice(1)) + " " + rest;
    return out.charAt(0).toUpperCase() + out.slice(1);
}

function baseVerb(word) {
    const w = word.toLowerCase().replace(/\u2019/g, "'");
    if (IRREGULAR_VERBS[w]) return IRREGULAR_VERBS[w];
    if (/[^aeiou]ies$/.test(w)) return word.slice(0, -3) + "y";
    if (/(?:ss|sh|ch|x|z|o)es$/.test(w)) return word.slice(0, -2);
    if (/[^s]s$/.test(w) && !/(?:ous|is|us)$/.test(w)) return word.slice(0, -1);
    return word;
}
