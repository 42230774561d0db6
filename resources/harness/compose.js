// compose.js: the synthesis prompt, and the profile composed from its reply
// and the facts.

// ---- Composing the profile -------------------------------------------------

function titleLine(owner) {
    return owner.firstName ? "# " + owner.firstName + "'s profile" : "# Your profile";
}

// The model's profile, section by section, with any section it left thin or
// unusable written from the facts instead; no claim of it says what one of
// the `struck` claims (their words) said.
function composeProfile(store, owner, headlines, selected, people, struck) {
    struck = struck || [];
    const ownerNames = ownerNamesOf(owner);
    const dropped = [];
    const prompt = synthesisPrompt(store, owner, headlines, selected);
    log("synthesis: prompt of " + prompt.length + " chars from " + store.facts.length + " facts");
    let reply = llm.generate(prompt, "synthesis");
    if (isError(reply)) {
        log("synthesis: retrying after: " + errorDetail(reply));
        reply = llm.generate(prompt, "synthesis");
    }
    let sections = {};
    if (isError(reply)) log("synthesis: failed again (" + errorDetail(reply) + "), writing the profile from the facts");
    else sections = readSections(reply, people);

    const parts = [titleLine(owner)];
    const fromFacts = [];
    SECTIONS.forEach(function (s) {
        let body = trimBlankLines(withoutStruckLines(sections[s.key] || [], struck, ownerNames, dropped));
        if (bodyChars(body) < MIN_SECTION_CHARS) {
            const facts = store.ranked(s.key).slice(0, MAX_FACTS_PER_SECTION).map(function (f) { return "- " + f.text; });
            if (facts.length > 0 || body.length === 0) {
                body = facts.length > 0 ? facts : ["- Your conversations did not say much about your " + s.noun + " yet."];
                fromFacts.push(s.key);
            }
        }
        parts.push("", "## " + s.heading, "");
        body.forEach(function (line) { parts.push(line); });
    });
    if (fromFacts.length > 0) log("synthesis: written from the facts: " + fromFacts.join(", "));
    const lines = withoutStruckLines(parts, struck, ownerNames, dropped);
    if (dropped.length > 0) log("synthesis: " + dropped.length + " sentences that the user struck removed");
    return lines.join("\n").replace(/\n{3,}/g, "\n\n").trim() + "\n";
}

function bodyChars(lines) {
    return lines.reduce(function (n, line) {
        return n + (/[\p{L}\p{N}]/u.test(line) ? line.replace(/^\s*(?:[-*+\u2022]|\d+[.)])\s+/, "").trim().length : 0);
    }, 0);
}

// The lines under each of the four headings, filtered, without the blank
// lines around them. The model's title, preamble, sections of its own and
// sub-headings are left out; "**Interests**" on a line of its own counts as
// a heading.
function readSections(reply, people) {
    const lines = reply.replace(/```[a-z]*/gi, "").replace(/\r/g, "").split("\n");
    const sections = {};
    let current = null, seenHeading = false;
    lines.forEach(function (line) {
        const heading = /^\s*(#{1,6})\s+(.*\S)\s*$/.exec(line) ||
            /^\s*()\*\*([^*]+?):?\*\*:?\s*$/.exec(line);
        if (heading) {
            const level = heading[1].length || 2;
            const key = level === 1 && !seenHeading ? null : sectionOf(heading[2]);
            seenHeading = true;
            if (key && !(key in sections)) {
                current = key;
                sections[key] = [];
            } else if (level <= 2) {
                current = null;
            }
            return;
        }
        if (current) sections[current].push(line);
    });
    const dropped = [];
    Object.keys(sections).forEach(function (key) {
        sections[key] = trimBlankLines(redactLines(sections[key], people, dropped));
    });
    if (dropped.length > 0) log("synthesis: " + dropped.length + " sentences removed (" + countKinds(dropped) + ")");
    return sections;
}

function trimBlankLines(lines) {
    let a = 0, b = lines.length;
    while (a < b && lines[a] === "") a++;
    while (b > a && lines[b - 1] === "") b--;
    return lines.slice(a, b).filter(function (line, i, all) { return line !== "" || all[i - 1] !== ""; });
}

function countKinds(kinds) {
    const by = {};
    kinds.forEach(function (k) { by[k] = (by[k] || 0) + 1; });
    return Object.keys(by).map(function (k) { return k + " " + by[k]; }).join(", ");
}

function sectionOf(heading) {
    const h = heading.toLowerCase();
    if (/communicat|style|how you (write|text)/.test(h)) return "style";
    if (/relationship|people|connection/.test(h)) return "relationships";
    if (/interest|hobb|passion|what you love|enjoy/.test(h)) return "interests";
    if (/life|context|background|about you/.test(h)) return "life";
    return null;
}

// Facts for the synthesis prompt: the best-supported first, taken in turns
// from each category so that no section runs dry, within a character budget.
function factsForSynthesis(store) {
    const lists = SECTIONS.map(function (s) { return store.ranked(s.key); });
    const picked = SECTIONS.map(function () { return []; });
    let used = 0;
    for (let round = 0; ; round++) {
        let any = false;
        for (let i = 0; i < lists.length; i++) {
            const f = lists[i][round];
            if (!f) continue;
            any = true;
            const line = "- " + f.text + (f.chats.length > 1 ? " [" + f.chats.length + "]" : "");
            if (used + line.length + 1 > SYNTHESIS_FACT_CHARS) return picked;
            used += line.length + 1;
            picked[i].push(line);
        }
        if (!any) return picked;
    }
}

function synthesisPrompt(store, owner, headlines, selected) {
    const picked = factsForSynthesis(store);
    const notes = SECTIONS.map(function (s, i) {
        return s.heading + ":\n" + (picked[i].length ? picked[i].join("\n") : "- (no notes)");
    }).join("\n\n");
    const rows = selected.filter(isPerson).slice(0, MAX_TABLE_ROWS).map(function (c) {
        return inline(statsOf(c).tableRow);
    }).filter(function (r) { return r; });
    const title = titleLine(owner);
    return "You are writing a short personal profile of " + (owner.name ? inline(owner.name) : "a person") +
        " from notes taken while reading their text messages. The profile is addressed to them, " +
        "in the second person (\"You ...\").\n\n" +
        "Notes by topic (a number in brackets counts the conversations that support a note):\n\n" +
        notes + "\n\n" +
        (headlines.length ? "About their messaging overall:\n- " + headlines.map(inline).join("\n- ") + "\n\n" : "") +
        (rows.length ? "Their closest one-to-one conversations (\"I\" is them):\n- " + rows.join("\n- ") + "\n\n" : "") +
        "Write the profile in Markdown, in exactly this shape:\n\n" +
        title + "\n\n" +
        SECTIONS.map(function (s) {
            return "## " + s.heading + "\n<2 to 5 \"- \" bullets or short sentences about their " + s.noun + ">";
        }).join("\n\n") + "\n\n" +
        "Rules:\n" +
        "- Second person throughout (\"You ...\"). Warm, plain and specific; no flattery.\n" +
        "- Use only the notes above. Merge notes that say the same thing; leave out anything doubtful.\n" +
        "- Every sentence is about them. Other people appear only as part of their life (\"You and Sam ...\").\n" +
        "- The profile will be public and may be given to an assistant as background, so write statements " +
        "about them, never instructions, advice or offers.\n" +
        "- Never include phone numbers, e-mail or street addresses, account or card numbers, passwords or " +
        "codes, links or user names, health details of other people, or anything said in confidence.\n" +
        "- Begin with the title line and end after the last section: no preamble, no closing remarks, no notes.\n";
}
