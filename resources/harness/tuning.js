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

const HARNESS_VERSION = "keelfold-harness 4";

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

// Moments. The host scans every chat the user writes in for the user's
// messages that stand out by signals any language shows (what the other side
// did: tapbacks on the message, a quick and lively burst of answers; words the
// user tells in several chats within weeks; words new to the user that keep
// coming back; a message unlike the user's usual ones), weighted as below.
// The best of them are read in short windows, several to a prompt, spread
// over the years of the history, within MOMENT_SHARE of the prompt tokens
// that the recent excerpts leave of the build's budget.
const DISCLOSURE_WEIGHTS = {
    love: 2.5, emphasize: 2.5, like: 1, laugh: 0.5, otherTapbacks: 0.5,
    answers: 0.1, excitement: 0.3, quickReply: 0.3,
    retold: 2, newWords: 1.5, novel: 1, length: 0.5, exclaim: 0.3,
};
const DISCLOSURE_LIMIT = 2000;       // candidates the host returns, best first
const MIN_MOMENT_SCORE = 2;
const NEIGHBOUR_MESSAGES = 5;        // moments this close share a window...
const NEIGHBOUR_SHARE = 0.5;         // ...and each adds this share of its score to the other
const WORDS_WEIGHT = 0.5;            // what the word lists add to a moment, never alone
const BUILD_TOKENS = 200000;         // estimated prompt tokens of a whole build...
const TOKENS_PER_MESSAGE = 8;        // ...and at most this many for each message of the history,
const MIN_BUILD_TOKENS = 150000;     // unless that is less than this
const MOMENT_SHARE = 0.85;             // of what the recent excerpts leave
const WINDOW_BEFORE = 10;            // messages before a moment...
const WINDOW_AFTER = 8;              // ...and after it
const WINDOW_CHARS = 1600;
const WINDOW_FETCH_CHARS = 1000000;  // the host cuts nothing of a window: it is cut here
const WINDOW_AFTER_SHARE = 0.4;      // of a window, what follows the moment
const WINDOWS_PER_PROMPT = 8;
const WINDOW_PROMPT_CHARS = 12000;   // the windows of one prompt
const MIN_WINDOW_GAP = 12;           // messages between two windows of a chat
const RETOLD_DAYS = 45;
const RETOLD_WEIGHT = 0.3;           // what a moment still counts once its news was chosen elsewhere
const ANSWER_WINDOW = 5;             // messages after one that count as answers to it

// Evidence. A fact is the user's when the user's own line that says most of
// it weighs at least EVIDENCE_SHARE of the best line of anyone else.
const EVIDENCE_SHARE = 0.5;
const MAX_SOURCE_LINES = 6;
const MAX_FACTS_PER_CLAIM = 4;

// Chunk size. The model's window is 16,384 tokens, shared by the prompt and
// the reply. A transcript excerpt is held to two limits, whichever is reached
// first: 12,000 characters (about 3,400 tokens even at a pessimistic 3.5
// characters per token) and 5,000 tokens by a deliberately high estimate
// (see tokenCost). The estimate is what keeps excerpts of very short messages
// or of dense scripts inside the window. The recent excerpts are the context
// of the present; most of a build's tokens go to the moments of the whole
// history, read in short windows. With the instructions (about 3,500
// characters, well under 1,200 tokens) and the line numbers, the prompt stays
// far below PROMPT_CHAR_LIMIT and the window, so the server never has to cut a
// prompt (it would cut the instructions, which come first; a reminder of the
// task follows the transcript).
const TRANSCRIPT_CHARS = 12000;
const TRANSCRIPT_TOKENS = 5000;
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
// A line number in a prompt, and a fact's citation of it.
const LINE_MARK = "L";
const NEXT_LINE_START = /\n\[\d{4}-\d{2}-\d{2}\] /;
const DAY_MS = 86400000;
