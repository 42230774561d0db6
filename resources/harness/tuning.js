// tuning.js: the opening of the shipped harness, and the numbers and word
// lists that tune it. The build joins the files of resources/harness/, in the
// order resources/CMakeLists.txt lists them, into the one harness.js that is
// shipped, signed and served.

// Keelfold harness: distils a short Markdown profile of the user from their
// own message history with the local model.
//
// It runs synchronously inside the application's JavaScript engine and may use
// only what the host hands it: `host` (chat list, transcripts, headlines),
// `llm` (generation), `ui` (status, facts, progress), `log` (the harness log)
// and `__owner()`. The host calls `distill()` once and publishes nothing by
// itself; the user reviews the returned text before it goes anywhere.
//
// Plan: choose the conversations that say most about the user, read each in
// excerpts that fit the model's window: its newest one, short ones around the
// moments where the user told of their life (found by scanning the whole
// history before any model call), and older ones of long relationships (about
// one and three years back, and its beginning). Ask for short facts about
// "Me" in a line format that is easy to check, keep the distinct ones that
// are about the user and that the user's own words in the excerpt back, then
// have the synthesis model write the profile and fill any section it leaves
// thin from the facts. The profile is meant for
// a public page and for a chat assistant's standing instructions, so every
// fact and every sentence of the profile passes the same checks: no contact
// details, identifiers or codes, nothing sensitive about anyone, and nothing
// that reads as an instruction to an assistant.

// ---- Tuning ----------------------------------------------------------------

const HARNESS_VERSION = "keelfold-harness 3";

// Who is worth reading. People need enough back-and-forth to say something;
// a group counts only when the user actually writes in it.
const MAX_PEOPLE = 12;
const CORE_PEOPLE = 8;           // best overall score...
const RECENT_PEOPLE = 2;         // ...plus the most active right now...
const LONGSTANDING_PEOPLE = 2;   // ...plus the longest relationships
const MAX_GROUPS = 4;
const MIN_PERSON_MESSAGES = 30;
const MIN_GROUP_MESSAGES = 40;
const MIN_MY_SHARE = 0.05;       // below this the user barely writes there
const MIN_FALLBACK_MESSAGES = 5; // small histories: read whatever there is
const RECENT_DAYS = 30;

// How much is read. Every chosen chat gets its most recent chunk; what is left
// of the budget goes to older excerpts of long relationships, one per chat per
// round in the order the chats were chosen, at most MAX_OLDER_CHUNKS_PER_CHAT
// each. MAX_PEOPLE + MAX_GROUPS must stay at or below MAX_CHUNKS so that no
// chosen chat goes unread.
const MAX_CHUNKS = 24;
const MAX_OLDER_CHUNKS_PER_CHAT = 3;
const MIN_CHUNK_CHARS = 200;     // shorter excerpts hold nothing worth a model call
// Older excerpts end at the chat's beginning (plus the time an excerpt
// covers, found by doubling MIN_START_WINDOW_DAYS), then about this many
// years before its latest message.
const OLDER_ANCHOR_YEARS = [1, 3];
const MIN_ANCHOR_GAP_DAYS = 90;  // an anchor this close to the beginning adds nothing
const MIN_START_WINDOW_DAYS = 14;
const MAX_START_WINDOW_DAYS = 730;
const START_WINDOW_DOUBLINGS = 6;   // 14 days doubled six times pass MAX_START_WINDOW_DAYS

// Moments. The chosen chats' whole history is scanned for the user's messages
// that tell of their life; the best moments are read in short excerpts
// around them (the answers after, the context before) with up to
// MOMENT_SHARE of the prompt tokens the older excerpts would take.
const SCAN_PIECE_DAYS = 180;         // the scan reads a chat's history this many days at a time
const SCAN_MAX_CHARS = 1000000000;   // all of those days
const MOMENT_SHARE = 0.75;
const MOMENT_CHARS = 3500;
const MOMENT_AFTER_SHARE = 0.3;      // of an excerpt, what follows the moment
const MOMENT_AFTER_DAYS = 2;
const MAX_MOMENTS = 32;
const MIN_MOMENT_SCORE = 4;          // e.g. news about oneself that the other side congratulates
const ANSWER_WINDOW = 5;             // messages after one that count as answers to it
const SAID_BEFORE_PENALTY = 2;       // the user said the same words before: no news
const FIRST_USES = 6;                // of each word, the earliest uses kept
const NEW_WORD_AFTER_DAYS = 90;      // before this, every word of a history is new
const CROSS_CHAT_DAYS = 45;          // a new word used in another chat this soon after its first use
const CROSS_CHAT_BONUS = 2;
const RETOLD_WEIGHT = 0.3;           // what a moment still counts once its news was chosen elsewhere

// Evidence. A fact is the user's when the user's own line that says most of
// it weighs at least EVIDENCE_SHARE of the best line of anyone else.
const EVIDENCE_SHARE = 0.5;
const MAX_SOURCE_LINES = 6;
const MAX_FACTS_PER_CLAIM = 4;

// Chunk size. The model's window is 16,384 tokens, shared by the prompt and
// the reply. A transcript excerpt is held to two limits, whichever is reached
// first: 22,000 characters (about 6,300 tokens even at a pessimistic 3.5
// characters per token) and 9,000 tokens by a deliberately high estimate
// (see tokenCost). The estimate is what keeps excerpts of very short messages
// or of dense scripts inside the window. With the instructions (about 3,000
// characters, well under 1,000 tokens) the prompt stays below
// PROMPT_CHAR_LIMIT and leaves about 6,000 tokens for the reply and for any
// error in the estimate, so the server never has to cut a prompt (it would
// cut the instructions, which come first; a reminder of the task follows the
// transcript).
const TRANSCRIPT_CHARS = 22000;
const TRANSCRIPT_TOKENS = 9000;
const PROMPT_CHAR_LIMIT = 28000;
const TRANSCRIPT_MAX_MESSAGES = 5000;  // let the character budget decide

// Model calls. Four run at once, matching the server's parallel slots; a batch
// is also the unit after which progress is reported.
const CONCURRENCY = 4;
const ERROR_PREFIX = "__ERROR__: ";
// When this many chunks in a row have failed and none has answered, the model
// is down: stop instead of waiting through every remaining chunk.
const ABORT_AFTER_FAILURES = 8;

// Facts.
const MAX_FACTS_PER_CHUNK = 12;
const MIN_FACT_CHARS = 12;
const MAX_FACT_CHARS = 280;
const NEAR_DUPLICATE_SIMILARITY = 0.6;   // share of content words two facts have in common
const EXAMPLE_SIMILARITY = 0.4;          // closer than this to a prompt example is a reworded copy
const SYNTHESIS_FACT_CHARS = 12000;  // keeps the synthesis prompt inside the window
const MAX_FACTS_PER_SECTION = 8;     // when a section is written from the facts
const MIN_SECTION_CHARS = 20;        // less than this under a heading is a thin section
const MAX_TABLE_ROWS = 8;

const SECTIONS = [
    { key: "life", heading: "Life context", noun: "life context" },
    { key: "style", heading: "Communication style", noun: "communication style" },
    { key: "relationships", heading: "Relationships", noun: "relationships" },
    { key: "interests", heading: "Interests", noun: "interests" },
];

// Words that name a category in the model's answers, checked in this order
// ("family relationships" is about relationships, "life style" about style).
const CATEGORY_WORDS = [
    ["style", ["style", "communicat", "tone", "writing", "language", "texting"]],
    ["relationships", ["relationship", "people", "social", "friend", "family"]],
    ["interests", ["interest", "hobb", "passion", "activit", "taste", "leisure"]],
    ["life", ["life", "context", "work", "job", "career", "home", "routine",
              "plan", "event", "education", "study", "location", "background"]],
];

// Used when a fact comes without a usable category.
const STYLE_HINTS = /\b(text|texts|texting|message|messages|emoji|emojis|reply|replies|write|writes|punctuation|lowercase|voice notes?|respond|tone)\b/i;
const RELATIONSHIP_HINTS = /\b(friend|friends|sister|brother|mother|mom|mum|father|dad|partner|wife|husband|girlfriend|boyfriend|son|daughter|cousin|aunt|uncle|colleague|coworker|roommate|family)\b/i;
const INTEREST_HINTS = /\b(enjoy|enjoys|love|loves|fan|hobby|play|plays|watch|watches|listen|listens|read|reads|cook|cooks|hike|hikes|music|film|films|movie|movies|games?|sports?|travel)\b/i;

// Sentences the model writes when it has nothing to say.
const NON_FACTS = /(not enough information|no information|cannot be determined|can't be determined|unclear from|not mentioned|no clear facts?|nothing (clear|specific)|the (transcript|conversation|excerpt) (does not|doesn't)|no facts)/i;

// The transcript's wrapping. A message cannot contain either mark: runs of
// three or more angle brackets in a transcript are cut to two.
const OPEN_MARK = "<<<MESSAGES";
const CLOSE_MARK = "MESSAGES>>>";

const LINE_START = /^\[\d{4}-\d{2}-\d{2}\] /;
const NEXT_LINE_START = /\n\[\d{4}-\d{2}-\d{2}\] /;
const DAY_MS = 86400000;
