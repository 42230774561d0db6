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

// One message as the statistics and views need it. A history holds millions
// of these, so the handle is an index into its chat's senders, the reaction a
// one-byte code, and whether there is a text a flag beside the others: 56
// bytes a message besides the text's own, where optionals took 120.
struct Message {
    double date = 0;                          // seconds since the Unix epoch
    std::int32_t reactsTo = -1;               // a tapback: the index in its chat's messages of the message it reacts to; -1 when unknown
    std::uint32_t sender = 0;                 // 1 + the index of its handle in its chat's senders; 0 when the row names none
    bool isFromMe = false;
    bool hasAttachment = false;
    bool isSystemEvent = false;

    // The text: nullptr when absent, else present (possibly empty).
    const std::string* text() const { return hasText_ ? &text_ : nullptr; }
    // Nothing makes it absent.
    void setText(std::optional<std::string> text) {
        hasText_ = text.has_value();
        if (text) text_ = std::move(*text);
        else text_.clear();
    }

    // The reaction's name ("loved", ...) when this is a tapback.
    std::optional<std::string_view> tapback() const;
    // From the stored associated-message type; other types than reactions clear it.
    void setTapbackType(int associatedType);
    // By name; a name that is no reaction clears it.
    void setTapback(std::optional<std::string_view> name);

private:
    std::uint8_t tapback_ = 0;   // 0, or 1 + the reaction's index in ChatDB's table
    bool hasText_ = false;
    std::string text_;
};
// Flags and code sit in the gap after the two indexes: no byte more a message.
static_assert(sizeof(Message) == sizeof(double) + 2 * sizeof(std::int32_t) + 8 + sizeof(std::string), "Message grew");

struct Chat {
    std::string identifier;                   // empty when the column is NULL
    std::optional<std::string> displayName;   // absent for NULL or empty
    bool isGroup = false;                     // style 43
    std::vector<std::string> participants;
    std::vector<std::string> senders;         // the handles its messages name, each once (see Message::sender)
    std::vector<Message> messages;            // ascending raw date

    // The handle of one of this chat's messages as stored; nullptr when it names none.
    const std::string* sender(const Message& m) const {
        return m.sender == 0 || m.sender > senders.size() ? nullptr : &senders[m.sender - 1];
    }
    // Names `handle` (nothing: none) as the sender of `m`, a message of this chat.
    void setSender(Message& m, std::optional<std::string_view> handle);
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
// `limit`, with their senders; the chat's other fields stay empty. For a look at a few days of one chat, where copying a large
// database would take seconds: the file is opened in place, read-only, and
// as unchangeable when it has no write-ahead log beside it (so no file is
// made next to it); otherwise SQLite reads the log through its shared
// index. Errors are ChatDBError's.
Result<Chat> readExcerpt(const std::string& path, const std::string& chatKey, double from, double to,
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
