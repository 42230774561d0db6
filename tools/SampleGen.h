#pragma once
// Writes a sample Messages database and address-book databases with the real
// table shapes and a realistic, seeded history: a user with a partner, family,
// friends, colleagues, acquaintances, group chats and automated senders over
// about eight years. The same options give the same files.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "support/Result.h"

namespace kf::sample {

struct GenOptions {
    std::string dbPath;             // the Messages database to write
    std::string addressBookPath;    // the main address book; a second source goes to
                                    // <its folder>/Sources/<id>/AddressBook-v22.abcddb
    std::int64_t messages = 5000;   // rows of `message`
    std::uint64_t seed = 1;
    bool wal = false;               // leave the newest rows in a -wal file, not checkpointed
    int contacts = 30;              // people the user writes with (besides automated senders)
    std::optional<std::int64_t> now;  // Unix seconds; by default a date fixed by the seed
    bool plant = false;             // plant the facts of PlantedFacts.h and write their key
    std::string keyPath;            // the key; by default kPlantedKeyFile beside the database
    // Life events written apart from the generator (EventPlanter.h), planted
    // as new messages; their key goes to kPlantedEventsFile beside the
    // database unless eventsKeyPath names another place.
    std::string eventsPath;
    std::optional<std::uint64_t> eventsSeed;   // chooses and places them; by default `seed`
    std::string eventsKeyPath;
    // A history as current macOS keeps it: a message written since the
    // Messages app began keeping attributedBody has its text only there with
    // this chance, and the bodies carry data-detector results. Nothing: 0.3,
    // only in the last two and a half years, and plain bodies, as on older
    // versions.
    std::optional<double> bodyOnly;
};

// The key of the planted facts (JSON): for each fact its kind, whose it is,
// its era, the words that show it, and the messages that state it (ROWID,
// date, chat, speaker, text).
inline constexpr const char* kPlantedKeyFile = "planted-facts.json";

// The key of the planted events (JSON): for each its id, kind, language, era,
// date, chats, ROWIDs (its messages' and tapbacks'), fact and check words, and
// every telling's messages as written.
inline constexpr const char* kPlantedEventsFile = "planted-events.json";

// What the files hold, as a reader of the three extraction queries sees it.
struct GenSummary {
    std::int64_t messages = 0;            // rows of `message`; each is joined to exactly one chat
    std::int64_t chats = 0;               // rows of `chat`
    std::int64_t chatsWithMessages = 0;
    std::int64_t handles = 0;
    std::int64_t textOnlyInBody = 0;      // NULL or empty text, attributedBody holding a non-empty text
    std::int64_t tapbacks = 0;            // associated_message_type 2000..2005
    std::int64_t systemEvents = 0;        // item_type != 0
    std::int64_t attachments = 0;         // cache_has_attachments = 1
    std::int64_t secondsDates = 0;        // rows whose date is stored in seconds
    std::int64_t walRows = 0;             // message rows written after the last checkpoint
    std::int64_t namedContacts = 0;       // address-book records that give a name, over all sources
    std::vector<std::string> addressBooks;
    double firstDate = 0, lastDate = 0;   // Unix seconds of the oldest and newest message
    std::int64_t plantedFacts = 0;        // facts stated at least once
    std::int64_t plantedStatements = 0;   // messages that state one
    std::string keyPath;                  // where the key went, when planted
    std::int64_t plantedEvents = 0;       // events planted from an events file
    std::int64_t plantedEventRows = 0;    // their messages and tapbacks
    std::string eventsKeyPath;            // where their key went
};

namespace SampleGen {

Result<GenSummary> generate(const GenOptions& options);

// One line for people: what was written where.
std::string describe(const GenSummary& summary, const std::string& dbPath);

}  // namespace SampleGen
}  // namespace kf::sample
