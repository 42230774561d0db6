#include "messages/ChatDB.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <memory>
#include <tuple>
#include <unordered_map>
#include <utility>

#include "messages/SqliteCopy.h"
#include "messages/TypedStream.h"
#include "support/Files.h"
#include "support/Strings.h"

namespace kf {

namespace ChatDBError {

Error makeNotFound(const std::string& path) {
    return Error{Error::Kind::chatDB, notFound, "No Messages database at " + path};
}

Error makeNotReadable(const std::string& path) {
    // On Linux nothing but the file's permissions (and its folders') stands
    // between an account and its own database.
    return Error{Error::Kind::chatDB, notReadable,
                 "Can't read " + path + " \u2014 check that your account may read this file (its permissions)"};
}

Error makeNotMessages(const std::string& why) {
    return Error{Error::Kind::chatDB, notMessages, "This file is not a Messages database (" + why + ")"};
}

Error makeNoConversations(const std::string& path) {
    return Error{Error::Kind::chatDB, noConversations, "The Messages database at " + path + " holds no conversations yet"};
}

Error makeSqlite(const std::string& message) {
    return Error{Error::Kind::chatDB, sqlite, "Database error: " + message};
}

}  // namespace ChatDBError

namespace ChatDB {

namespace {

constexpr std::string_view chatsQuery =
    "SELECT c.ROWID, c.chat_identifier, c.display_name, c.style\n"
    "FROM chat c";

constexpr std::string_view participantsQuery =
    "SELECT chj.chat_id, h.id FROM chat_handle_join chj\n"
    "JOIN handle h ON h.ROWID = chj.handle_id ORDER BY h.id";

// The few handles, read once: the messages name theirs by row id, which
// spares a lookup in the handle table for every message.
constexpr std::string_view handlesQuery = "SELECT ROWID, id FROM handle";

// The messages in the order they are stored (the outer loop is fixed to the
// message table), not by date: read by date, every row is a jump to another
// page of the table, where stored order reads each page once. Each chat is
// put in date order afterwards by the ranks below.
constexpr std::string_view messagesQuery =
    "SELECT cmj.chat_id, m.date, m.is_from_me, m.text, m.attributedBody,\n"
    "       m.associated_message_type, m.cache_has_attachments,\n"
    "       m.item_type, m.handle_id, m.guid, m.associated_message_guid, m.ROWID\n"
    "FROM message m\n"
    "CROSS JOIN chat_message_join cmj ON cmj.message_id = m.ROWID";

// Every message's place in date order, as ORDER BY date gives it (ties by
// row id where the date's index is used): only the index is read.
constexpr std::string_view dateOrderQuery = "SELECT ROWID FROM message ORDER BY date";

// What the reactions point at. Messages indexes this column, so the few rows
// that have it are read without a pass over the table; the main query then
// tells a tapback from the other associated rows.
constexpr std::string_view reactionTargetsQuery =
    "SELECT associated_message_guid FROM message WHERE associated_message_guid IS NOT NULL";

constexpr std::string_view countsQuery =
    "SELECT chat_id, COUNT(*) FROM chat_message_join GROUP BY chat_id";

// A lookup at the end of the row-id tree, not a scan.
constexpr std::string_view lastRowIdQuery = "SELECT MAX(ROWID) FROM message";

// Associated-message types 2000 to 2005, in order.
constexpr std::array<std::string_view, 6> tapbackNames = {
    "loved", "liked", "disliked", "laughed", "emphasized", "questioned"};

constexpr int groupStyle = 43;
// Seconds from the Unix epoch to 2001-01-01 00:00:00 UTC, where stored dates start.
constexpr double referenceDate = 978307200.0;
// Above this a stored date counts nanoseconds rather than seconds.
constexpr std::int64_t largestSecondsDate = 1000000000000;

double dateFromStored(std::int64_t raw) {
    double offset = raw <= largestSecondsDate ? static_cast<double>(raw)
                                              : static_cast<double>(raw) / 1e9;
    return referenceDate + offset;
}

// Asks for huge pages under a large list: the lists of a long history hold
// a hundred megabytes and more, which would otherwise be faulted in four
// kilobytes at a time. Only advice; where the system declines, nothing changes.
void preferHugePages(const void* data, std::size_t bytes) {
    constexpr std::uintptr_t kHugePage = std::uintptr_t{2} << 20;
    const auto start = reinterpret_cast<std::uintptr_t>(data);
    const std::uintptr_t begin = (start + kHugePage - 1) & ~(kHugePage - 1);
    const std::uintptr_t end = (start + bytes) & ~(kHugePage - 1);
    if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

// Steps through every row; a step that fails is a damaged database, reported
// rather than passed off as the end of the rows.
template <class RowFn>
Status forEachRow(const SqliteCopy::Database& db, SqliteCopy::Statement& stmt, RowFn&& onRow) {
    for (;;) {
        int rc = stmt.step();
        if (rc == SQLITE_ROW) {
            onRow(stmt.get());
            continue;
        }
        if (rc == SQLITE_DONE) return okStatus();
        return ChatDBError::makeSqlite(db.errorMessage());
    }
}

// The same for a statement of its own, prepared here.
template <class RowFn>
Status forEachRow(const SqliteCopy::Database& db, std::string_view sql, RowFn&& onRow) {
    SqliteCopy::Statement stmt(db, sql);
    if (!stmt.ok()) return ChatDBError::makeSqlite(db.errorMessage());
    return forEachRow(db, stmt, std::forward<RowFn>(onRow));
}

// The guid a reaction names: "p:N/GUID" (part N of a message), "bp:GUID" or
// the bare GUID. Nothing for anything else.
std::optional<std::string_view> reactionTarget(std::string_view associated) {
    if (associated.starts_with("p:")) {
        const std::size_t slash = associated.find('/');
        if (slash == std::string_view::npos || slash == 2) return std::nullopt;
        for (char c : associated.substr(2, slash - 2))
            if (c < '0' || c > '9') return std::nullopt;
        associated.remove_prefix(slash + 1);
    } else if (associated.starts_with("bp:")) {
        associated.remove_prefix(3);
    }
    if (associated.empty() || associated.find_first_of(":/") != std::string_view::npos) return std::nullopt;
    return associated;
}

std::string_view columnView(sqlite3_stmt* row, int column) {
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(row, column));
    if (!p) return {};
    return {p, static_cast<std::size_t>(sqlite3_column_bytes(row, column))};
}

// Which message each tapback reacts to. Only the guids that reactions name
// are kept (a few in a hundred messages), as 64-bit hashes in an open-addressed
// table behind a small filter: every row's own guid is looked up there as it
// passes, so no table of all guids is ever built. (Two different guids of one
// history sharing a hash is a chance of about one in 10^9.)
class ReactionLinks {
public:
    Status readTargets(const SqliteCopy::Database& db) {
        std::vector<std::uint64_t> hashes;
        Status s = forEachRow(db, reactionTargetsQuery, [&](sqlite3_stmt* row) {
            if (auto guid = reactionTarget(columnView(row, 0))) hashes.push_back(hash(*guid));
        });
        if (!s) return s;
        std::sort(hashes.begin(), hashes.end());
        hashes.erase(std::unique(hashes.begin(), hashes.end()), hashes.end());
        if (hashes.empty()) return okStatus();
        // At most a quarter full: a miss, the common case, ends at the first
        // or second slot.
        std::size_t size = 16;
        while (size < hashes.size() * 4) size *= 2;
        slots_.assign(size, 0);
        // Sixteen bits a guid: the filter answers most rows (no reaction
        // names them) from the processor's cache, where the table would miss it.
        filter_.assign(size / 16, 0);
        for (std::uint64_t h : hashes) {
            std::size_t i = h & (size - 1);
            while (slots_[i] != 0) i = (i + 1) & (size - 1);
            slots_[i] = h;
            const std::size_t bit = filterBit(h);
            filter_[bit / 64] |= std::uint64_t{1} << (bit % 64);
        }
        return okStatus();
    }

    // The hash of a row's own guid, as the row arrives. Its filter word is
    // fetched meanwhile: reading the row's other columns hides the wait for
    // memory that the lookup would otherwise spend on nearly every row.
    std::uint64_t arrive(sqlite3_stmt* row, int guidColumn) const {
        if (slots_.empty()) return 0;
        const std::uint64_t h = hash(columnView(row, guidColumn));
        __builtin_prefetch(&filter_[filterBit(h) / 64]);
        return h;
    }

    // The same row once read, now message `index` of chat `chat`; `guidHash`
    // is what arrive() gave.
    void note(std::uint64_t guidHash, sqlite3_stmt* row, int associatedColumn, bool isTapback, std::uint32_t chat,
              std::int32_t index) {
        if (slots_.empty()) return;
        if (contains(guidHash)) found_.push_back({guidHash, chat, index});
        if (!isTapback) return;
        if (auto guid = reactionTarget(columnView(row, associatedColumn)))
            if (const std::uint64_t h = hash(*guid); contains(h)) reactions_.push_back({h, chat, index});
    }

    // Points each tapback at its target when that is in the tapback's own chat.
    // `moved[chat][i]` is where the chat's message i, as noted, now stands.
    void resolve(std::vector<Chat>& chats, const std::vector<std::vector<std::uint32_t>>& moved) {
        for (auto* places : {&found_, &reactions_})
            for (Place& p : *places)
                if (const auto& to = moved[p.chat]; !to.empty())
                    p.index = static_cast<std::int32_t>(to[static_cast<std::size_t>(p.index)]);
        const auto byTarget = [](const Place& a, const Place& b) { return a.target < b.target; };
        // Of two rows with one guid in a chat, the earlier one counts.
        std::sort(found_.begin(), found_.end(), [](const Place& a, const Place& b) {
            return std::tie(a.target, a.chat, a.index) < std::tie(b.target, b.chat, b.index);
        });
        for (const Place& r : reactions_) {
            auto [first, last] = std::equal_range(found_.begin(), found_.end(), r, byTarget);
            auto same = std::find_if(first, last, [&](const Place& f) { return f.chat == r.chat; });
            if (same != last) chats[r.chat].messages[static_cast<std::size_t>(r.index)].reactsTo = same->index;
        }
    }

private:
    struct Place {
        std::uint64_t target;   // the guid's hash
        std::uint32_t chat;     // index in the chats as read
        std::int32_t index;     // index in that chat's messages
    };

    // Never 0, which marks an empty slot.
    static std::uint64_t hash(std::string_view guid) {
        const std::uint64_t h = std::hash<std::string_view>{}(guid);
        return h != 0 ? h : 1;
    }

    // From the hash's high bits; the table's slot comes from its low ones.
    std::size_t filterBit(std::uint64_t h) const { return (h >> 32) & (filter_.size() * 64 - 1); }

    bool contains(std::uint64_t h) const {
        const std::size_t bit = filterBit(h);
        if ((filter_[bit / 64] >> (bit % 64) & 1) == 0) return false;
        const std::size_t mask = slots_.size() - 1;
        for (std::size_t i = h & mask;; i = (i + 1) & mask) {
            if (slots_[i] == h) return true;
            if (slots_[i] == 0) return false;
        }
    }

    std::vector<std::uint64_t> slots_;
    std::vector<std::uint64_t> filter_;
    std::vector<Place> reactions_, found_;
};

// Each chat's senders, each handle once. Rows name their handle by row id,
// a few over and over: the handle's text is added to a chat the first time
// one of its rows names it.
class SenderIndex {
public:
    SenderIndex(const SqliteCopy::Database& db, std::size_t chats) : byChat_(chats) {
        status_ = forEachRow(db, handlesQuery, [&](sqlite3_stmt* row) {
            if (auto id = SqliteCopy::columnText(row, 1)) handles_.emplace(sqlite3_column_int64(row, 0), std::move(*id));
        });
    }

    const Status& status() const { return status_; }

    // The sender field for the handle row id in column `column` of a row of
    // chat `chatIndex`; 0 where that names no handle with an id.
    std::uint32_t of(sqlite3_stmt* row, int column, Chat& chat, std::size_t chatIndex) {
        if (sqlite3_column_type(row, column) != SQLITE_INTEGER) return 0;
        const std::int64_t handle = sqlite3_column_int64(row, column);
        auto [it, added] = byChat_[chatIndex].try_emplace(handle, 0);
        if (added) {
            if (auto known = handles_.find(handle); known != handles_.end()) {
                chat.senders.push_back(known->second);
                it->second = static_cast<std::uint32_t>(chat.senders.size());
            }
        }
        return it->second;
    }

private:
    std::unordered_map<std::int64_t, std::string> handles_;
    std::vector<std::unordered_map<std::int64_t, std::uint32_t>> byChat_;
    Status status_ = okStatus();
};

// Each message's place in date order, by row id.
class DateRanks {
public:
    Status read(const SqliteCopy::Database& db) {
        std::vector<std::int64_t> ids;
        Status s = forEachRow(db, dateOrderQuery, [&](sqlite3_stmt* row) { ids.push_back(sqlite3_column_int64(row, 0)); });
        if (!s || ids.empty()) return s;
        // Row ids nearly always run from 1 to about the count: then a plain
        // array by row id, else a map.
        const auto [low, high] = std::minmax_element(ids.begin(), ids.end());
        const std::uint64_t span = static_cast<std::uint64_t>(*high) - static_cast<std::uint64_t>(*low);
        dense_ = span / 4 < ids.size();
        if (dense_) {
            first_ = *low;
            byRow_.assign(static_cast<std::size_t>(span) + 1, kUnknown);
        }
        for (std::uint32_t rank = 0; rank < ids.size(); ++rank) {
            if (dense_) byRow_[offset(ids[rank])] = rank;
            else map_.emplace(ids[rank], rank);
        }
        return okStatus();
    }

    // The rank of row `id`; rows the ranking did not see go last.
    std::uint32_t of(std::int64_t id) const {
        if (dense_) return id < first_ || offset(id) >= byRow_.size() ? kUnknown : byRow_[offset(id)];
        auto it = map_.find(id);
        return it == map_.end() ? kUnknown : it->second;
    }

private:
    static constexpr std::uint32_t kUnknown = UINT32_MAX;
    // Without overflow, where the ids span more than half the range.
    std::size_t offset(std::int64_t id) const {
        return static_cast<std::size_t>(static_cast<std::uint64_t>(id) - static_cast<std::uint64_t>(first_));
    }
    bool dense_ = false;
    std::int64_t first_ = 0;
    std::vector<std::uint32_t> byRow_;
    std::unordered_map<std::int64_t, std::uint32_t> map_;
};

// Puts a chat's messages, read in stored order, in date order. While the
// messages are read, each one's reactsTo holds its date rank (the reactions
// are resolved only after this), which spares a list of ranks as long as the
// history. Returns where each message went (nothing when all stayed) and
// leaves every reactsTo at -1.
std::vector<std::uint32_t> sortByRank(std::vector<Message>& messages) {
    const auto rank = [&](std::uint32_t i) { return static_cast<std::uint32_t>(messages[i].reactsTo); };
    std::vector<std::uint32_t> order(messages.size());
    for (std::uint32_t i = 0; i < order.size(); ++i) order[i] = i;
    const bool inOrder = std::is_sorted(order.begin(), order.end(), [&](auto a, auto b) { return rank(a) < rank(b); });
    // Stable: a message joined to its chat twice keeps both rows, in the order read.
    if (!inOrder) std::stable_sort(order.begin(), order.end(), [&](auto a, auto b) { return rank(a) < rank(b); });
    for (Message& m : messages) m.reactsTo = -1;
    if (inOrder) return {};
    std::vector<std::uint32_t> moved(messages.size());
    for (std::uint32_t k = 0; k < order.size(); ++k) moved[order[k]] = k;
    // In place, cycle by cycle: a second list would hold the largest chat twice.
    for (std::uint32_t start = 0; start < order.size(); ++start) {
        if (order[start] == start) continue;
        Message held = std::move(messages[start]);
        std::uint32_t at = start;
        while (order[at] != start) {
            const std::uint32_t from = order[at];
            messages[at] = std::move(messages[from]);
            order[at] = at;
            at = from;
        }
        messages[at] = std::move(held);
        order[at] = at;
    }
    return moved;
}

// The tables the queries read, in the order a missing one is named.
constexpr std::array<std::string_view, 5> requiredTables = {"message", "chat", "handle", "chat_message_join",
                                                           "chat_handle_join"};

// Tells a file that is no Messages database from a damaged one, so the user
// learns that they chose the wrong file.
Status checkShape(const SqliteCopy::Database& db) {
    SqliteCopy::Statement tables(db, "SELECT name FROM sqlite_master WHERE type = 'table'");
    if (!tables.ok()) {
        if (sqlite3_errcode(db.handle()) == SQLITE_NOTADB) return ChatDBError::makeNotMessages("not an SQLite database");
        return ChatDBError::makeSqlite(db.errorMessage());
    }
    std::vector<std::string> present;
    int rc;
    while ((rc = tables.step()) == SQLITE_ROW)
        if (auto name = SqliteCopy::columnText(tables.get(), 0)) present.push_back(std::move(*name));
    if (rc != SQLITE_DONE) {
        if (sqlite3_errcode(db.handle()) == SQLITE_NOTADB) return ChatDBError::makeNotMessages("not an SQLite database");
        return ChatDBError::makeSqlite(db.errorMessage());
    }
    for (std::string_view table : requiredTables)
        if (std::find(present.begin(), present.end(), table) == present.end())
            return ChatDBError::makeNotMessages("no " + std::string(table) + " table");
    return okStatus();
}

Result<ExtractionResult> readCopy(const SqliteCopy::Database& db) {
    if (Status shape = checkShape(db); !shape) return shape.error();
    std::vector<Chat> chats;
    std::unordered_map<std::int64_t, std::size_t> chatIndex;
    Status s = forEachRow(db, chatsQuery, [&](sqlite3_stmt* row) {
        Chat chat;
        chat.identifier = SqliteCopy::columnText(row, 1).value_or(std::string());
        if (auto name = SqliteCopy::columnText(row, 2); name && !name->empty())
            chat.displayName = std::move(name);
        chat.isGroup = sqlite3_column_int(row, 3) == groupStyle;
        auto [it, inserted] = chatIndex.try_emplace(sqlite3_column_int64(row, 0), chats.size());
        if (inserted) chats.push_back(std::move(chat));
        else chats[it->second] = std::move(chat);   // a repeated row id replaces the earlier chat
    });
    if (!s) return s.error();

    s = forEachRow(db, participantsQuery, [&](sqlite3_stmt* row) {
        auto it = chatIndex.find(sqlite3_column_int64(row, 0));
        if (it == chatIndex.end()) return;   // members of a chat we do not have
        if (auto handle = SqliteCopy::columnText(row, 1))
            chats[it->second].participants.push_back(std::move(*handle));
    });
    if (!s) return s.error();
    for (Chat& chat : chats)
        if (chat.participants.size() > 1) chat.participants = removingDuplicates(chat.participants);

    // Each chat's list is sized before its rows arrive: grown by doubling, the
    // lists of a large history would hold a third more memory than they use.
    // Only a hint; a failure here changes nothing else.
    {
        SqliteCopy::Statement counts(db, countsQuery);
        if (counts.ok()) {
            while (counts.step() == SQLITE_ROW) {
                auto it = chatIndex.find(sqlite3_column_int64(counts.get(), 0));
                auto n = sqlite3_column_int64(counts.get(), 1);
                if (it == chatIndex.end() || n <= 0) continue;
                auto& messages = chats[it->second].messages;
                messages.reserve(static_cast<std::size_t>(n));
                preferHugePages(messages.data(), messages.capacity() * sizeof(Message));
            }
        }
    }

    ReactionLinks reactions;
    if (s = reactions.readTargets(db); !s) return s.error();
    SenderIndex senders(db, chats.size());
    if (!senders.status()) return senders.status().error();
    DateRanks ranks;
    if (s = ranks.read(db); !s) return s.error();

    std::int64_t recovered = 0;
    MessagesMark mark;
    // Messages come in bursts within one conversation: remember the last chat.
    std::int64_t lastId = 0;
    Chat* lastChat = nullptr;
    std::uint32_t lastChatIndex = 0;
    bool haveLast = false;
    s = forEachRow(db, messagesQuery, [&](sqlite3_stmt* row) {
        const std::uint64_t guidHash = reactions.arrive(row, 9);
        const std::int64_t id = sqlite3_column_int64(row, 0);
        if (!haveLast || id != lastId) {
            auto it = chatIndex.find(id);
            lastChat = it == chatIndex.end() ? nullptr : &chats[it->second];
            if (lastChat) lastChatIndex = static_cast<std::uint32_t>(it->second);
            lastId = id;
            haveLast = true;
        }
        const std::int64_t rawDate = sqlite3_column_int64(row, 1);
        ++mark.rows;
        mark.lastDate = mark.rows == 1 ? rawDate : std::max(mark.lastDate, rawDate);
        if (!lastChat) return;
        Message& m = lastChat->messages.emplace_back();
        std::optional<std::string> text = SqliteCopy::columnText(row, 3);
        if (!text || text->empty()) {
            // Newer rows keep their text only in the archived rich-text column.
            if (const void* blob = sqlite3_column_blob(row, 4)) {
                auto bytes = std::string_view(static_cast<const char*>(blob),
                                              static_cast<std::size_t>(sqlite3_column_bytes(row, 4)));
                if (auto decoded = TypedStream::decodeText(bytes)) {
                    text = std::move(decoded);
                    ++recovered;
                }
            }
        }
        m.setText(std::move(text));
        m.date = dateFromStored(rawDate);
        m.isFromMe = sqlite3_column_int(row, 2) == 1;
        m.setTapbackType(sqlite3_column_int(row, 5));
        m.hasAttachment = sqlite3_column_int(row, 6) == 1;
        m.isSystemEvent = sqlite3_column_int(row, 7) != 0;
        m.sender = senders.of(row, 8, *lastChat, lastChatIndex);
        reactions.note(guidHash, row, 10, m.tapback().has_value(), lastChatIndex,
                       static_cast<std::int32_t>(lastChat->messages.size() - 1));
        m.reactsTo = static_cast<std::int32_t>(ranks.of(sqlite3_column_int64(row, 11)));   // until sorted
    });
    if (!s) return s.error();
    ranks = DateRanks();   // its memory goes before the chats are sorted
    std::vector<std::vector<std::uint32_t>> moved(chats.size());
    for (std::size_t c = 0; c < chats.size(); ++c) moved[c] = sortByRank(chats[c].messages);
    reactions.resolve(chats, moved);
    {
        SqliteCopy::Statement last(db, lastRowIdQuery);
        if (!last.ok() || last.step() != SQLITE_ROW) return ChatDBError::makeSqlite(db.errorMessage());
        mark.lastRowId = sqlite3_column_int64(last.get(), 0);
    }

    ExtractionResult result;
    result.recoveredFromBlob = recovered;
    result.mark = mark;
    result.chats.reserve(chats.size());
    for (Chat& chat : chats)
        if (!chat.messages.empty()) result.chats.push_back(std::move(chat));
    std::stable_sort(result.chats.begin(), result.chats.end(),
                     [](const Chat& a, const Chat& b) { return a.messages.size() > b.messages.size(); });
    return result;
}

}  // namespace

std::optional<std::string_view> tapbackName(int associatedType) {
    if (associatedType < 2000 || associatedType > 2005) return std::nullopt;
    return tapbackNames[static_cast<std::size_t>(associatedType - 2000)];
}

}  // namespace ChatDB

std::optional<std::string_view> Message::tapback() const {
    if (tapback_ == 0) return std::nullopt;
    return ChatDB::tapbackNames[tapback_ - 1u];
}

void Message::setTapbackType(int associatedType) {
    tapback_ = associatedType >= 2000 && associatedType <= 2005 ? static_cast<std::uint8_t>(associatedType - 1999) : 0;
}

void Message::setTapback(std::optional<std::string_view> name) {
    tapback_ = 0;
    if (!name) return;
    const auto* it = std::find(ChatDB::tapbackNames.begin(), ChatDB::tapbackNames.end(), *name);
    if (it != ChatDB::tapbackNames.end()) tapback_ = static_cast<std::uint8_t>(it - ChatDB::tapbackNames.begin() + 1);
}

void Chat::setSender(Message& m, std::optional<std::string_view> handle) {
    if (!handle) {
        m.sender = 0;
        return;
    }
    auto it = std::find(senders.begin(), senders.end(), *handle);
    if (it == senders.end()) it = senders.insert(senders.end(), std::string(*handle));
    m.sender = static_cast<std::uint32_t>(it - senders.begin() + 1);
}

namespace ChatDB {

bool canRead(const std::string& path) {
    // The permission bits can allow a read that the access right still refuses,
    // so the file is also opened; nothing is read from it.
    if (::access(path.c_str(), R_OK) != 0) return false;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    return ::close(fd) == 0;
}

Result<ExtractionResult> extract(const std::string& path, const std::string& tempDir) {
    if (!Files::exists(path)) return ChatDBError::makeNotFound(path);
    if (!canRead(path)) return ChatDBError::makeNotReadable(path);

    auto folder = Files::PrivateTempDir::create(tempDir, "kf");
    if (!folder) return folder.error();
    const std::string copyPath = Files::join(folder->path(), "chat.db");
    if (Status s = SqliteCopy::copyWithCompanions(path, copyPath); !s) return s.error();

    std::string message;
    // Declared after the folder, so the connection closes before the folder goes.
    auto db = SqliteCopy::Database::open(copyPath, message);
    if (!db) return ChatDBError::makeSqlite(message);
    return readCopy(*db);
}

Result<Chat> readExcerpt(const std::string& path, const std::string& chatKey, double from, double to,
                         std::size_t limit) {
    if (!Files::exists(path)) return ChatDBError::makeNotFound(path);
    if (!canRead(path)) return ChatDBError::makeNotReadable(path);
    // A URI names the file; its own characters are escaped so that a path
    // cannot add parameters of its own.
    std::string uri = "file:";
    for (unsigned char c : path) {
        if (std::isalnum(c) || c == '/' || c == '-' || c == '_' || c == '.' || c == '~') uri += static_cast<char>(c);
        else uri += Strings::format("%%%02X", c);
    }
    uri += Files::exists(path + "-wal") ? "?mode=ro" : "?mode=ro&immutable=1";
    sqlite3* raw = nullptr;
    int rc = sqlite3_open_v2(uri.c_str(), &raw, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX, nullptr);
    std::unique_ptr<sqlite3, int (*)(sqlite3*)> db(raw, sqlite3_close);
    if (rc != SQLITE_OK) return ChatDBError::makeSqlite(raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc));
    sqlite3_busy_timeout(raw, 2000);

    // Stored dates count seconds from 2001, or nanoseconds in newer databases.
    const auto seconds = [](double t) { return static_cast<sqlite3_int64>(std::floor(t - referenceDate)); };
    const sqlite3_int64 fromS = seconds(from), toS = seconds(to);
    // The join table's copy of each message's date is indexed with the chat
    // in the databases Messages writes: the range is then found at once
    // instead of by visiting every message of a long chat. Databases without
    // that copy (older ones, or where it is left at 0) are read by the
    // message's own date.
    // (Two ranges, seconds and nanoseconds, each of which the index finds.)
    constexpr std::string_view byJoinDate =
        "SELECT m.date, m.is_from_me, m.text, m.attributedBody, h.id FROM chat_message_join cmj\n"
        "JOIN message m ON m.ROWID = cmj.message_id\n"
        "LEFT JOIN handle h ON h.ROWID = m.handle_id\n"
        "WHERE cmj.chat_id = (SELECT ROWID FROM chat WHERE chat_identifier = ?1 LIMIT 1)\n"
        "  AND cmj.message_date BETWEEN ?2 AND ?3 AND IFNULL(m.associated_message_type, 0) = 0\n"
        "UNION ALL\n"
        "SELECT m.date, m.is_from_me, m.text, m.attributedBody, h.id FROM chat_message_join cmj\n"
        "JOIN message m ON m.ROWID = cmj.message_id\n"
        "LEFT JOIN handle h ON h.ROWID = m.handle_id\n"
        "WHERE cmj.chat_id = (SELECT ROWID FROM chat WHERE chat_identifier = ?1 LIMIT 1)\n"
        "  AND cmj.message_date BETWEEN ?4 AND ?5 AND IFNULL(m.associated_message_type, 0) = 0\n"
        "LIMIT ?6";
    constexpr std::string_view byMessageDate =
        "SELECT m.date, m.is_from_me, m.text, m.attributedBody, h.id FROM chat c\n"
        "JOIN chat_message_join cmj ON cmj.chat_id = c.ROWID\n"
        "JOIN message m ON m.ROWID = cmj.message_id\n"
        "LEFT JOIN handle h ON h.ROWID = m.handle_id\n"
        "WHERE c.chat_identifier = ?1 AND (m.date BETWEEN ?2 AND ?3 OR m.date BETWEEN ?4 AND ?5)\n"
        "  AND IFNULL(m.associated_message_type, 0) = 0\n"
        "LIMIT ?6";
    bool joinDates = false;
    {
        sqlite3_stmt* probe = nullptr;
        // The newest of the chat's join dates: one step down the index where
        // there is one (a MAX over a join would visit every row).
        const char* sql =
            "SELECT message_date FROM chat_message_join WHERE chat_id = "
            "(SELECT ROWID FROM chat WHERE chat_identifier = ?1 LIMIT 1) ORDER BY message_date DESC LIMIT 1";
        if (sqlite3_prepare_v2(raw, sql, -1, &probe, nullptr) == SQLITE_OK) {
            sqlite3_bind_text(probe, 1, chatKey.data(), static_cast<int>(chatKey.size()), SQLITE_TRANSIENT);
            joinDates = sqlite3_step(probe) == SQLITE_ROW && sqlite3_column_int64(probe, 0) > 0;
        } else if (sqlite3_errcode(raw) == SQLITE_NOTADB) {
            sqlite3_finalize(probe);
            return ChatDBError::makeNotMessages("not an SQLite database");
        }
        sqlite3_finalize(probe);
    }
    const std::string_view query = joinDates ? byJoinDate : byMessageDate;
    sqlite3_stmt* raws = nullptr;
    if (sqlite3_prepare_v2(raw, query.data(), static_cast<int>(query.size()), &raws, nullptr) != SQLITE_OK) {
        if (sqlite3_errcode(raw) == SQLITE_NOTADB) return ChatDBError::makeNotMessages("not an SQLite database");
        return ChatDBError::makeSqlite(sqlite3_errmsg(raw));
    }
    std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> stmt(raws, sqlite3_finalize);
    sqlite3_bind_text(raws, 1, chatKey.data(), static_cast<int>(chatKey.size()), SQLITE_TRANSIENT);
    sqlite3_bind_int64(raws, 2, fromS);
    sqlite3_bind_int64(raws, 3, toS);
    sqlite3_bind_int64(raws, 4, fromS * 1'000'000'000);
    sqlite3_bind_int64(raws, 5, (toS + 1) * 1'000'000'000 - 1);
    sqlite3_bind_int64(raws, 6, static_cast<sqlite3_int64>(limit));
    Chat out;
    for (;;) {
        rc = sqlite3_step(raws);
        if (rc == SQLITE_DONE) break;
        if (rc != SQLITE_ROW) return ChatDBError::makeSqlite(sqlite3_errmsg(raw));
        Message& m = out.messages.emplace_back();
        std::optional<std::string> text = SqliteCopy::columnText(raws, 2);
        if ((!text || text->empty()) && sqlite3_column_blob(raws, 3)) {
            auto bytes = std::string_view(static_cast<const char*>(sqlite3_column_blob(raws, 3)),
                                          static_cast<std::size_t>(sqlite3_column_bytes(raws, 3)));
            if (auto decoded = TypedStream::decodeText(bytes)) text = std::move(decoded);
        }
        m.setText(std::move(text));
        m.date = dateFromStored(sqlite3_column_int64(raws, 0));
        m.isFromMe = sqlite3_column_int(raws, 1) == 1;
        out.setSender(m, SqliteCopy::columnText(raws, 4));
    }
    // Seconds and nanoseconds sort apart in the table.
    std::stable_sort(out.messages.begin(), out.messages.end(),
                     [](const Message& a, const Message& b) { return a.date < b.date; });
    return out;
}

}  // namespace ChatDB
}  // namespace kf
