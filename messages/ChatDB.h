#pragma once
// Reader of the Messages database: copies it privately, folds in the WAL,
// and turns it into chats with their messages.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "support/Result.h"

namespace kf {

// The flags sit together: a history holds millions of these, and the layout
// without gaps is a sixteenth smaller.
struct Message {
    double date = 0;                          // seconds since the Unix epoch
    bool isFromMe = false;
    bool hasAttachment = false;
    bool isSystemEvent = false;
    std::int32_t reactsTo = -1;               // a tapback: the index in its chat's messages of the message it reacts to; -1 when unknown
    std::optional<std::string> sender;        // handle as stored; absent for NULL
    std::optional<std::string> text;          // absent, or present (possibly empty)
    std::optional<std::string_view> tapback;  // points into ChatDB's fixed table
};
// The reaction's index sits in the gap after the flags: no byte more a message.
static_assert(sizeof(Message) == 2 * sizeof(double) + 2 * sizeof(std::optional<std::string>) +
                                     sizeof(std::optional<std::string_view>),
              "Message grew");

struct Chat {
    std::string identifier;                   // empty when the column is NULL
    std::optional<std::string> displayName;   // absent for NULL or empty
    bool isGroup = false;                     // style 43
    std::vector<std::string> participants;
    std::vector<Message> messages;            // ascending raw date
};

// What an extraction read, in a few numbers: a later extraction that gives
// the same numbers read the same messages (new ones take higher row ids and
// usually later dates; a deleted one lowers the count).
struct MessagesMark {
    std::int64_t lastRowId = 0;   // the highest message row id
    std::int64_t lastDate = 0;    // the newest stored date, as stored
    std::int64_t rows = 0;        // message rows read (one per chat a message is in)
    bool operator==(const MessagesMark&) const = default;
};

struct ExtractionResult {
    std::vector<Chat> chats;                  // most messages first
    std::int64_t recoveredFromBlob = 0;
    MessagesMark mark;
};

namespace ChatDBError {
enum Case { notFound = 0, notReadable = 1, sqlite = 2, notMessages = 3, noConversations = 4 };
Error makeNotFound(const std::string& path);
Error makeNotReadable(const std::string& path);
Error makeSqlite(const std::string& message);
// A file that opens but is no Messages database: `why` names what is missing
// ("no message table", "not an SQLite database").
Error makeNotMessages(const std::string& why);
// A Messages database without a single message to read.
Error makeNoConversations(const std::string& path);
}  // namespace ChatDBError

namespace ChatDB {

// Associated-message type to reaction name; nothing for other values.
std::optional<std::string_view> tapbackName(int associatedType);

// True when the file is reported readable, opens for reading and closes.
bool canRead(const std::string& path);

// Copies the database with its -wal/-shm into a private 0700 folder made in
// `tempDir`, reads it with three queries and removes the folder on every way
// out.
Result<ExtractionResult> extract(const std::string& path, const std::string& tempDir);

// The messages of one chat (by its chat_identifier) dated from `from` to
// `to` (seconds since the epoch, both included), oldest first, at most
// `limit`. For a look at a few days of one chat, where copying a large
// database would take seconds: the file is opened in place, read-only, and
// as unchangeable when it has no write-ahead log beside it (so no file is
// made next to it); otherwise SQLite reads the log through its shared
// index. Errors are ChatDBError's.
Result<std::vector<Message>> readExcerpt(const std::string& path, const std::string& chatKey, double from, double to,
                                         std::size_t limit = 2000);

}  // namespace ChatDB

// First occurrence of each element, order kept.
template <class T>
std::vector<T> removingDuplicates(const std::vector<T>& items) {
    std::vector<T> out;
    std::unordered_set<T> seen;
    out.reserve(items.size());
    for (const auto& item : items)
        if (seen.insert(item).second) out.push_back(item);
    return out;
}

}  // namespace kf
