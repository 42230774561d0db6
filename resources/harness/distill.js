// distill.js: the entry point the host calls, and what it reads from the host
// besides the transcripts.

// ---- Entry point -----------------------------------------------------------

function distill() {
    log("harness: " + HARNESS_VERSION);
    const owner = readOwner();
    const headlines = readHeadlines();

    ui.status("Choosing the conversations to read\u2026");
    const listed = host.chats();
    const chats = Array.isArray(listed) ? listed : [];
    const selected = selectChats(chats);
    log("chats: " + chats.length + " in the corpus, " + selected.length + " chosen: ids " +
        selected.map(function (c) { return c.id + "(" + c.kind + ")"; }).join(" "));
    if (selected.length === 0)
        throw new Error("there are no conversations with enough messages to learn from");

    const chunks = planChunks(selected, owner, chats);
    const chatsRead = chatsOf(chunks).length;
    log("plan: " + chunks.length + " chunks over " + chatsRead + " chats");
    if (chunks.length === 0)
        throw new Error("the chosen conversations hold no text to learn from");

    ui.status("Reading " + chatsRead + (chatsRead === 1 ? " conversation" : " conversations") + "\u2026");
    const people = peopleNames(chatsOf(chunks), owner);
    const said = readUserClaims();
    if (said.struck.length + said.pinned.length > 0)
        log("user claims: " + said.struck.length + " struck, " + said.pinned.length + " pinned");
    const struck = struckWords(said.struck, ownerNamesOf(owner));
    const store = readChunks(chunks, new FactStore(owner, people, struck));

    ui.status("Writing your profile\u2026");
    const profile = composeProfile(store, owner, headlines, selected, people, struck);
    const claims = profileClaims(profile, store);
    log("profile: " + profile.length + " characters, " + claims.length + " claims, " +
        claims.filter(function (c) { return c.facts.length > 0; }).length + " of them with sources");
    return { profile: profile, claims: claims };
}

// The chats an excerpt of the plan reads, each once.
function chatsOf(chunks) {
    const out = [];
    chunks.forEach(function (c) {
        c.windows.forEach(function (w) { if (out.indexOf(w.chat) < 0) out.push(w.chat); });
    });
    return out;
}

// ---- Inputs ----------------------------------------------------------------

function readOwner() {
    let name = "";
    try {
        const parsed = JSON.parse(__owner());
        if (parsed && typeof parsed.name === "string") name = parsed.name.trim();
    } catch (e) {
        log("owner: unreadable");
    }
    const first = name.split(/\s+/)[0] || "";
    return { name: name, firstName: first };
}

function readHeadlines() {
    try {
        const list = host.corpusHeadlines();
        return Array.isArray(list) ? list.filter(function (h) { return typeof h === "string"; }) : [];
    } catch (e) {
        log("headlines: unreadable");
        return [];
    }
}

function statsOf(chat) {
    const s = chat.stats || {};
    return {
        spanDays: Math.max(1, Number(s.spanDays) || 1),
        daysSinceLast: Math.max(0, Number(s.daysSinceLast) || 0),
        perWeek: Number(s.perWeek) || 0,
        myShare: Number(s.myShare) || 0,
        tableRow: typeof s.tableRow === "string" ? s.tableRow : "",
        firstDay: typeof s.firstDay === "string" ? s.firstDay : "",
        lastDay: typeof s.lastDay === "string" ? s.lastDay : "",
    };
}
