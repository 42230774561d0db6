/*
 * Checks how ChatDB turns a Messages SQLite database into chats of messages. Each test builds a
 * database from the shared schema plus rows described by `Row`, and `insertRows` turns those rows
 * into INSERT statements with row ids and guids taken from their position. `ChatDB::extract` works
 * on private copies in the fixture's `tmp_` folder, which `expectNoLeftovers` checks is empty
 * again afterwards. `readExcerpt` reads one chat's date range in place, without copies. The cases
 * cover text recovery from the rich-text blob, date scaling, flags and tapback targets, ordering,
 * chat membership, uncheckpointed WAL rows, error kinds and descriptions, and file permissions.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "messages/ChatDB.h"
#include "support/Files.h"
#include "support/Paths.h"
#include "testsupport/MessagesFixture.h"
#include "tools/SampleGen.h"
#include "tools/TypedStreamWriter.h"
#include "testsupport/TestSupport.h"

using namespace kf;
using test::blobLiteral;
using test::textLiteral;
using test::senderOf;
using test::textOf;
using sample::TypedStreamWriter::attributedBody;

namespace {

// Extracted dates are Unix seconds, while stored dates count from this point, so each expected
// date is this value plus the stored offset.
constexpr double referenceDate = 978307200.0;   // 2001-01-01 00:00:00 UTC

// Every test points the temporary folder at a folder of its own, so that it
// can check that extraction leaves nothing behind.
class ChatDBTest : public ::testing::Test {
protected:
    // The work folder must exist before any test runs so that `expectNoLeftovers` lists a real
    // folder; a failed assertion here stops the test.
    void SetUp() override { ASSERT_TRUE(Files::makeDirs(tmp_)); }
    // An empty listing means `extract` removed every copy it made, on success and on failure
    // alike.
    void expectNoLeftovers() {
        EXPECT_EQ(test::listFolder(tmp_), std::vector<std::string>{}) << "work folder left behind";
    }
    std::string file(const std::string& name) const { return dir_.file(name); }

    test::TempDir dir_;
    // Built from `dir_`, which therefore stays declared first.
    std::string tmp_ = dir_.file("tmp");
};

// One row of the message table; SQL expressions for text and blob.
struct Row {
    // The raw stored value: seconds up to a trillion, nanoseconds above.
    std::int64_t date = 0;
    // Pasted into the SQL as is, so a string needs its own quotes ("'hi'") and the default writes
    // SQL NULL.
    std::string text = "NULL";
    // A SQL expression, usually a `blobLiteral` of an attributedBody.
    std::string blob = "NULL";
    int fromMe = 0;
    // Tapback codes 2000 to 2005 name a reaction, and any other value means none.
    int associatedType = 0;
    std::string associatedGuid = "NULL";   // the row's own guid is 'g' and its row id
    // Written to `cache_has_attachments`, where only 1 counts as an attachment.
    int attachments = 0;
    // Any non-zero `item_type` makes a system event.
    int itemType = 0;
    // Row id in `handle`; 0 matches no handle row and so gives no sender.
    int handle = 0;
    // Each listed chat gets one `chat_message_join` row, so one message can sit in several chats.
    std::vector<int> chats = {1};
};

// Row ids and guids come from the position: the third row gets ROWID 3 and guid 'g3', which is
// what tapback cases point at. `is_read` is always 1.
std::string insertRows(const std::vector<Row>& rows) {
    std::string sql;
    int id = 1;
    for (const Row& r : rows) {
        sql += "INSERT INTO message (ROWID, guid, text, attributedBody, date, is_from_me, "
               "associated_message_type, associated_message_guid, cache_has_attachments, item_type, handle_id, "
               "is_read) VALUES (" +
               std::to_string(id) + ", 'g" + std::to_string(id) + "', " + r.text + ", " + r.blob + ", " +
               std::to_string(r.date) + ", " + std::to_string(r.fromMe) + ", " +
               std::to_string(r.associatedType) + ", " + r.associatedGuid + ", " + std::to_string(r.attachments) + ", " +
               std::to_string(r.itemType) + ", " + std::to_string(r.handle) + ", 1);\n";
        // Chat ids are not checked, so a row may join a chat that has no row (chat 99 below).
        for (int chat : r.chats)
            sql += "INSERT INTO chat_message_join (chat_id, message_id) VALUES (" + std::to_string(chat) +
                   ", " + std::to_string(id) + ");\n";
        ++id;
    }
    return sql;
}

// A database with one chat (row id 1) and the rows, in ascending date order.
void writeOneChat(const std::string& path, const std::vector<Row>& rows) {
    // Handles 1 and 2 exist, so a row with handle 77 finds no handle row.
    test::TestDb db(path);
    db.exec(test::chatSchema);
    db.exec("INSERT INTO chat (ROWID, guid, style, chat_identifier) VALUES (1, 'c1', 45, '+15550001111');"
            "INSERT INTO handle (ROWID, id) VALUES (1, '+15550001111'), (2, 'ann@example.com');");
    db.exec(insertRows(rows));
}

// Extracts a database of one chat and checks that it has `count` messages.
ExtractionResult extractOneChat(const std::string& path, const std::string& tmp, std::size_t count) {
    // On failure it returns an empty result after recording the failure, so callers check
    // `HasFailure()` before indexing into chats.
    auto r = ChatDB::extract(path, tmp);
    EXPECT_TRUE(r) << (r ? "" : r.error().description);
    if (!r) return {};
    EXPECT_EQ(r->chats.size(), 1u);
    if (r->chats.size() == 1) {
        EXPECT_EQ(r->chats[0].messages.size(), count);
    }
    // Moves the result out of the expected-like wrapper instead of copying its chats.
    return std::move(r).value();
}

// A non-empty `text` column wins. Otherwise the blob is decoded, and only a text taken from the
// blob counts in `recoveredFromBlob`. NULL text with nothing decodable gives no text, while an
// empty string stays empty.
TEST_F(ChatDBTest, TextComesFromTheTextColumnElseFromTheRichTextColumn) {
    // A lone 0xFF byte is ill-formed UTF-8. The expected text replaces it with U+FFFD, encoded as
    // EF BF BD.
    const std::string lone0xFF = std::string("ok") + '\xFF';
    struct Case {
        const char* what;
        std::string text, blob;
        std::optional<std::string> expected;
        // Whether this case should add one to `recoveredFromBlob`.
        bool recovered;
    };
    // A blob of `attributedBody("")` decodes to nothing usable, so it behaves like no blob.
    // X'610062' holds a NUL in the middle, and the text stops there.
    const std::vector<Case> cases = {
        {"plain text, no blob", "'hello'", "NULL", "hello", false},
        {"plain text wins over a decodable blob", "'plain'", blobLiteral(attributedBody("other")), "plain", false},
        {"NULL text, decodable blob", "NULL", blobLiteral(attributedBody("from blob")), "from blob", true},
        {"empty text, decodable blob", "''", blobLiteral(attributedBody("was empty")), "was empty", true},
        {"long text in the 0x81 form", "NULL", blobLiteral(attributedBody(std::string(300, 'x'))),
         std::string(300, 'x'), true},
        {"empty text, undecodable blob", "''", blobLiteral("no class name here"), "", false},
        {"empty text, no blob", "''", "NULL", "", false},
        {"NULL text, undecodable blob", "NULL", blobLiteral(attributedBody("")), std::nullopt, false},
        {"NULL text, zero-length blob", "NULL", "X''", std::nullopt, false},
        {"NULL text, no blob", "NULL", "NULL", std::nullopt, false},
        {"ill-formed UTF-8 is repaired", "CAST(" + blobLiteral(lone0xFF) + " AS TEXT)", "NULL",
         "ok\xEF\xBF\xBD", false},
        {"a text is a C string: it ends at NUL", "CAST(X'610062' AS TEXT)", "NULL", "a", false},
    };
    std::vector<Row> rows;
    // Sums the bools as 0 or 1: five cases here, the four blob-decoded texts including the long
    // one.
    std::int64_t expectedRecovered = 0;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        // Dates 100, 101, … keep the rows in case order, because extraction sorts by stored date.
        rows.push_back(Row{.date = static_cast<std::int64_t>(100 + i), .text = cases[i].text, .blob = cases[i].blob});
        expectedRecovered += cases[i].recovered;
    }
    writeOneChat(file("chat.db"), rows);

    auto r = extractOneChat(file("chat.db"), tmp_, cases.size());
    if (HasFailure()) return;
    const auto& messages = r.chats[0].messages;
    for (std::size_t i = 0; i < cases.size(); ++i)
        EXPECT_EQ(textOf(messages[i]), cases[i].expected) << cases[i].what;
    EXPECT_EQ(r.recoveredFromBlob, expectedRecovered);
    expectNoLeftovers();
}

TEST_F(ChatDBTest, StoredDatesAreSecondsUpToATrillionThenNanoseconds) {
    struct Case {
        std::int64_t raw;
        double expected;   // seconds since the Unix epoch
    };
    const std::vector<Case> cases = {
        {-86400, referenceDate - 86400},
        {0, referenceDate},
        {1, referenceDate + 1},
        {700000000, referenceDate + 700000000},
        {1000000000000, referenceDate + 1e12},
        {1000000000001, referenceDate + 1000.000000001},
        {700000000123456789, referenceDate + 700000000.123456789},
    };
    std::vector<Row> rows;
    for (const Case& c : cases) rows.push_back(Row{.date = c.raw, .text = "'x'"});
    writeOneChat(file("chat.db"), rows);

    auto r = extractOneChat(file("chat.db"), tmp_, cases.size());
    if (HasFailure()) return;
    const auto& messages = r.chats[0].messages;
    for (std::size_t i = 0; i < cases.size(); ++i)
        EXPECT_DOUBLE_EQ(messages[i].date, cases[i].expected) << "raw " << cases[i].raw;
}

// Each flag is checked at its edges. Tapbacks are only 2000 to 2005, `is_from_me` and attachments
// only 1, and a system event is any non-zero item type, even -1.
TEST_F(ChatDBTest, FlagsTapbacksAndSender) {
    struct Case {
        Row row;
        std::optional<std::string> tapback;
        bool fromMe, attachment, systemEvent;
        std::optional<std::string> sender;
    };
    const std::vector<Case> cases = {
        {{.associatedType = 2000}, "loved", false, false, false, std::nullopt},
        {{.associatedType = 2001}, "liked", false, false, false, std::nullopt},
        {{.associatedType = 2002}, "disliked", false, false, false, std::nullopt},
        {{.associatedType = 2003}, "laughed", false, false, false, std::nullopt},
        {{.associatedType = 2004}, "emphasized", false, false, false, std::nullopt},
        {{.associatedType = 2005}, "questioned", false, false, false, std::nullopt},
        {{.associatedType = 0}, std::nullopt, false, false, false, std::nullopt},
        {{.associatedType = 1999}, std::nullopt, false, false, false, std::nullopt},
        {{.associatedType = 2006}, std::nullopt, false, false, false, std::nullopt},
        {{.associatedType = 3000}, std::nullopt, false, false, false, std::nullopt},
        {{.fromMe = 1}, std::nullopt, true, false, false, std::nullopt},
        {{.fromMe = 2}, std::nullopt, false, false, false, std::nullopt},
        {{.attachments = 1}, std::nullopt, false, true, false, std::nullopt},
        {{.attachments = 2}, std::nullopt, false, false, false, std::nullopt},
        {{.itemType = 1}, std::nullopt, false, false, true, std::nullopt},
        {{.itemType = 6}, std::nullopt, false, false, true, std::nullopt},
        {{.itemType = -1}, std::nullopt, false, false, true, std::nullopt},
        {{.handle = 1}, std::nullopt, false, false, false, "+15550001111"},
        {{.handle = 2}, std::nullopt, false, false, false, "ann@example.com"},
        {{.handle = 77}, std::nullopt, false, false, false, std::nullopt},   // no such handle row
    };
    std::vector<Row> rows;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        Row row = cases[i].row;
        // Dates equal to the case index keep the messages in case order.
        row.date = static_cast<std::int64_t>(i);
        // A distinct text per row shows that system events are kept and placed where they belong.
        row.text = "'m" + std::to_string(i) + "'";
        rows.push_back(row);
    }
    writeOneChat(file("chat.db"), rows);

    auto r = extractOneChat(file("chat.db"), tmp_, cases.size());
    if (HasFailure()) return;
    const auto& messages = r.chats[0].messages;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Message& m = messages[i];
        SCOPED_TRACE("case " + std::to_string(i));
        EXPECT_EQ(textOf(m), "m" + std::to_string(i));   // system events stay in the list, in order
        EXPECT_EQ(m.tapback(), cases[i].tapback);
        EXPECT_EQ(m.isFromMe, cases[i].fromMe);
        EXPECT_EQ(m.hasAttachment, cases[i].attachment);
        EXPECT_EQ(m.isSystemEvent, cases[i].systemEvent);
        EXPECT_EQ(senderOf(r.chats[0], m), cases[i].sender);
    }
}

// A tapback's associated guid takes the forms 'p:<part>/guid', 'bp:guid' or a bare guid. The
// target must be in the tapback's own chat; its date does not matter; malformed forms, the removal
// code 3000 and type 0 point nowhere.
TEST_F(ChatDBTest, ATapbackPointsAtTheMessageItReactsToInItsOwnChat) {
    // Rows 1 to 5 are the messages reacted to (guids g1 to g5); each case adds
    // one row after them.
    std::vector<Row> rows = {
        Row{.date = 10, .text = "'hi there'", .handle = 1, .chats = {1}},
        Row{.date = 20, .text = "'my message'", .fromMe = 1, .chats = {1}},
        Row{.date = 30, .text = "'in the group'", .handle = 2, .chats = {2}},
        Row{.date = 40, .text = "'in both'", .handle = 1, .chats = {1, 2}},
        Row{.date = 1000, .text = "'said later'", .handle = 1, .chats = {1}},
    };
    struct Case {
        const char* what;
        int type;
        std::string associated;   // SQL
        int chat;
        std::optional<std::string> target;   // its text; nothing when it points nowhere
    };
    // Targets g1 to g5 are rows 1 to 5 above. 'g5' is dated 1000, after every case row, and 'g3'
    // lives only in chat 2.
    const std::vector<Case> cases = {
        {"a love on the user's message", 2000, "'p:0/g2'", 1, "my message"},
        {"the bp: form", 2001, "'bp:g1'", 1, "hi there"},
        {"another part of the message", 2003, "'p:1/g2'", 1, "my message"},
        {"a bare guid", 2004, "'g1'", 1, "hi there"},
        {"a target dated after the tapback", 2005, "'p:0/g5'", 1, "said later"},
        {"a message in two chats, from the group", 2001, "'p:0/g4'", 2, "in both"},
        {"a message in two chats, from the other", 2002, "'p:0/g4'", 1, "in both"},
        {"a target in another chat", 2000, "'p:0/g3'", 1, std::nullopt},
        {"a missing target", 2000, "'p:0/nowhere'", 1, std::nullopt},
        {"no associated guid", 2000, "NULL", 1, std::nullopt},
        {"no part number", 2000, "'p:/g2'", 1, std::nullopt},
        {"a part that is no number", 2000, "'p:x/g2'", 1, std::nullopt},
        {"no slash after the part", 2000, "'p:0g2'", 1, std::nullopt},
        {"nothing after the prefix", 2000, "'bp:'", 1, std::nullopt},
        {"an empty guid", 2000, "''", 1, std::nullopt},
        {"a guid with a path after it", 2000, "'p:0/g2/x'", 1, std::nullopt},
        {"the removal of a tapback is none", 3000, "'p:0/g2'", 1, std::nullopt},
        {"an ordinary message with an associated guid", 0, "'p:0/g2'", 1, std::nullopt},
    };
    // Case rows are dated 100 and on, so they sort after the targets dated 10 to 40 but before
    // 'said later'.
    for (std::size_t i = 0; i < cases.size(); ++i)
        rows.push_back(Row{.date = static_cast<std::int64_t>(100 + i), .text = "'case " + std::to_string(i) + "'",
                           .associatedType = cases[i].type, .associatedGuid = cases[i].associated,
                           .chats = {cases[i].chat}});
    {
        test::TestDb db(file("chat.db"));
        db.exec(test::chatSchema);
        // Chat 2 is the group 'chat77'. Message 4 sits in both chats, so one guid must resolve in
        // each chat separately.
        db.exec("INSERT INTO chat (ROWID, guid, style, chat_identifier) VALUES (1, 'c1', 45, '+15550001111'),"
                " (2, 'c2', 43, 'chat77');"
                "INSERT INTO handle (ROWID, id) VALUES (1, '+15550001111'), (2, 'ann@example.com');");
        db.exec(insertRows(rows));
    }
    auto r = ChatDB::extract(file("chat.db"), tmp_);
    ASSERT_TRUE(r) << r.error().description;
    ASSERT_EQ(r->chats.size(), 2u);
    // Finds a chat by identifier instead of assuming an order of the two chats.
    const auto chatNamed = [&](const std::string& identifier) -> const Chat& {
        return r->chats[0].identifier == identifier ? r->chats[0] : r->chats[1];
    };
    for (const Chat& chat : r->chats) {
        for (const Message& m : chat.messages) {
            // Every row here has text, so dereferencing is fine. Rows that are no case are targets
            // and must not point anywhere.
            if (!m.text()->starts_with("case ")) {
                EXPECT_EQ(m.reactsTo, -1) << *m.text();
            }
        }
    }
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].what);
        const Chat& chat = chatNamed(cases[i].chat == 1 ? "+15550001111" : "chat77");
        auto m = std::find_if(chat.messages.begin(), chat.messages.end(),
                              [&](const Message& x) { return textOf(x) == "case " + std::to_string(i); });
        ASSERT_NE(m, chat.messages.end());
        if (!cases[i].target) {
            EXPECT_EQ(m->reactsTo, -1);
            continue;
        }
        // `reactsTo` is an index into the same chat's message list, so it must fall within that
        // list.
        ASSERT_GE(m->reactsTo, 0);
        ASSERT_LT(static_cast<std::size_t>(m->reactsTo), chat.messages.size());
        EXPECT_EQ(textOf(chat.messages[static_cast<std::size_t>(m->reactsTo)]), cases[i].target);
    }
    // In chat 1, sorted by date, index 1 is 'my message', dated 20 after 'hi there' at 10.
    EXPECT_TRUE(chatNamed("+15550001111").messages[1].isFromMe);   // the love's target is the user's own
    expectNoLeftovers();
}

// The sample generator writes each tapback with the guid of a message of the
// same chat, and quotes that message's text in the tapback's own.
TEST_F(ChatDBTest, EveryTapbackOfAGeneratedHistoryFindsItsTarget) {
    // A fixed seed gives the same history on every run, and 2500 messages give well over 20
    // tapbacks.
    sample::GenOptions options;
    options.dbPath = file("chat.db");
    options.addressBookPath = file("AddressBook-v22.abcddb");
    options.messages = 2500;
    options.seed = 3;
    auto summary = sample::SampleGen::generate(options);
    ASSERT_TRUE(summary) << summary.error().description;
    ASSERT_GT(summary->tapbacks, 20);

    auto r = ChatDB::extract(file("chat.db"), tmp_);
    ASSERT_TRUE(r) << r.error().description;
    std::int64_t tapbacks = 0, quoted = 0;
    for (const Chat& chat : r->chats) {
        for (std::size_t i = 0; i < chat.messages.size(); ++i) {
            const Message& m = chat.messages[i];
            // A message that is no tapback never points at another.
            if (!m.tapback()) {
                EXPECT_EQ(m.reactsTo, -1);
                continue;
            }
            ++tapbacks;
            ASSERT_GE(m.reactsTo, 0) << chat.identifier << " message " << i;
            ASSERT_LT(static_cast<std::size_t>(m.reactsTo), chat.messages.size());
            const Message& target = chat.messages[static_cast<std::size_t>(m.reactsTo)];
            // A target is itself no tapback and is not dated after the reaction.
            EXPECT_FALSE(target.tapback());
            EXPECT_LE(target.date, m.date);
            // Short targets are quoted whole, in curly quotes.
            if (target.text() && m.text() && target.text()->size() < 100 &&
                target.text()->find("\xEF\xBF\xBC") == std::string::npos) {   // no attachment mark
                EXPECT_NE(m.text()->find("\xE2\x80\x9C" + *target.text() + "\xE2\x80\x9D"), std::string::npos)
                    << *m.text() << " / " << *target.text();
                ++quoted;
            }
        }
    }
    EXPECT_EQ(tapbacks, summary->tapbacks);
    // Long or attachment-marked targets are skipped, so more than half of the tapbacks, not all of
    // them, must quote their target.
    EXPECT_GT(quoted, tapbacks / 2);
    expectNoLeftovers();
}

// Names come from one static table: two calls return views of the same characters, not copies.
TEST(ChatDBTapbacks, NamesPointIntoOneFixedTable) {
    auto first = ChatDB::tapbackName(2003);
    auto again = ChatDB::tapbackName(2003);
    ASSERT_TRUE(first && again);
    // Same address, not only the same text.
    EXPECT_EQ(first->data(), again->data());
}

// Setting a tapback by code or by name gives the table's name back, and codes outside 2000 to 2005
// give none.
TEST(ChatDBMessage, TapbackTextAndSenderKeepWhatWasSet) {
    // The reaction's code gives back the table's names, by type or by name.
    for (int type = 1999; type <= 2006; ++type) {
        Message m;
        // 1999 and 2006 map to no name, so `tapback()` must be empty for them as well.
        m.setTapbackType(type);
        EXPECT_EQ(m.tapback(), ChatDB::tapbackName(type)) << type;
        Message byName;
        byName.setTapback(ChatDB::tapbackName(type));
        EXPECT_EQ(byName.tapback(), ChatDB::tapbackName(type)) << type;
    }
    Message m;
    m.setTapback("loved");
    // An unknown name clears the earlier 'loved' instead of keeping it.
    m.setTapback("waved");   // no reaction
    EXPECT_EQ(m.tapback(), std::nullopt);

    // Absent and empty stay apart.
    EXPECT_EQ(textOf(m), std::nullopt);
    m.setText("");
    EXPECT_EQ(textOf(m), "");
    m.setText("hi");
    EXPECT_EQ(textOf(m), "hi");
    m.setText(std::nullopt);
    EXPECT_EQ(textOf(m), std::nullopt);

    // Each handle once in its chat; a message without one names none.
    Chat chat;
    Message a, b, c, none;
    // `setSender` adds a handle to `chat.senders` the first time it is seen and stores its index
    // in the message. `a` and `c` therefore share index 0.
    chat.setSender(a, "+15550001111");
    chat.setSender(b, "ann@example.com");
    chat.setSender(c, "+15550001111");
    chat.setSender(none, std::nullopt);
    EXPECT_EQ(chat.senders, (std::vector<std::string>{"+15550001111", "ann@example.com"}));
    EXPECT_EQ(a.sender, c.sender);
    EXPECT_EQ(senderOf(chat, b), "ann@example.com");
    EXPECT_EQ(senderOf(chat, none), std::nullopt);
    Message stray;
    // An index past the two senders makes `sender` return null instead of reading out of range.
    stray.sender = 3;   // beyond the chat's senders
    EXPECT_EQ(chat.sender(stray), nullptr);
}

// Messages sort by raw stored value and then by row id. 'a1' (row 2) precedes 'a2' (row 4), and
// 'c1' (row 3) precedes 'c2' (row 7). The nanosecond raw value 2e13, 20000 seconds, sorts last.
TEST_F(ChatDBTest, RowsStoredOutOfDateOrderComeOutByStoredDateThenRowId) {
    // Row ids unlike the dates: equal dates, a nanosecond date (the largest
    // stored value, so the last), and a reaction stored after its target.
    writeOneChat(file("chat.db"), {
        Row{.date = 50, .text = "'e'"},
        Row{.date = 10, .text = "'a1'"},
        Row{.date = 30, .text = "'c1'"},
        Row{.date = 10, .text = "'a2'"},
        Row{.date = 20'000'000'000'000, .text = "'nanoseconds'"},
        Row{.date = 5, .text = "'first'"},
        Row{.date = 30, .text = "'c2'"},
        Row{.date = 60, .text = "'Loved e'", .associatedType = 2000, .associatedGuid = "'g1'"},
    });
    auto r = extractOneChat(file("chat.db"), tmp_, 8);
    if (HasFailure()) return;
    std::vector<std::string> texts;
    for (const Message& m : r.chats[0].messages) texts.push_back(textOf(m).value_or("(none)"));
    const std::vector<std::string> expected = {"first", "a1", "a2", "c1", "c2", "e", "Loved e", "nanoseconds"};
    EXPECT_EQ(texts, expected);
    // 'Loved e' points at guid g1, the row 'e', which sorts to index 5.
    EXPECT_EQ(r.chats[0].messages[6].reactsTo, 5);

    // Row ids far apart (and one below zero) take the other way to rank them.
    test::execSQL(file("chat.db"), "UPDATE chat_message_join SET message_id = message_id * 1000000000 - 3000000000;"
                                   "UPDATE message SET ROWID = ROWID * 1000000000 - 3000000000;");
    // Row ids become id × 1e9 − 3e9, so row 1 is −2000000000 and row 8 is 5000000000. Guids are
    // unchanged, so the order and the target must not change.
    r = extractOneChat(file("chat.db"), tmp_, 8);
    if (HasFailure()) return;
    texts.clear();
    for (const Message& m : r.chats[0].messages) texts.push_back(textOf(m).value_or("(none)"));
    EXPECT_EQ(texts, expected);
    EXPECT_EQ(r.chats[0].messages[6].reactsTo, 5);
}

// Chats come out ordered by message count, 4, 3, 2, 1. Chat 3 has a handle but no messages and is
// dropped. Join rows for the missing chat 99 and the missing handle 42 are ignored.
TEST_F(ChatDBTest, ChatsParticipantsAndMembership) {
    {
        test::TestDb db(file("chat.db"));
        db.exec(test::chatSchema);
        // Handles 1 and 3 share the text '+15550001111' on two services, so chat 2 lists it once.
        db.exec(R"sql(
INSERT INTO chat (ROWID, guid, style, chat_identifier, display_name) VALUES
  (1, 'a', 45, '+15550001111', NULL),
  (2, 'b', 43, 'chat900', 'Family'),
  (3, 'c', 43, 'chat901', 'Silent'),
  (4, 'd', 42, NULL, ''),
  (5, 'e', 44, 'x@example.com', NULL);
INSERT INTO handle (ROWID, id, service) VALUES
  (1, '+15550001111', 'iMessage'), (2, 'zed@example.com', 'iMessage'),
  (3, '+15550001111', 'SMS'), (4, 'amy@example.com', 'iMessage'), (5, '+15550002222', 'SMS');
INSERT INTO chat_handle_join VALUES (1, 1), (2, 2), (2, 1), (2, 3), (2, 4), (3, 5), (99, 5), (2, 42);
)sql");
        // chat 1: 3 messages; chat 2: 4 (one shared with chat 1); chat 4: 1; chat 5: 2;
        // chat 3 none; message 9 belongs to chat 99, which does not exist.
        db.exec(insertRows({
            Row{.date = 10, .text = "'one'", .chats = {1}},
            Row{.date = 20, .text = "'shared'", .chats = {1, 2}},
            Row{.date = 30, .text = "'two-a'", .chats = {2}},
            Row{.date = 40, .text = "'two-b'", .chats = {2}},
            Row{.date = 50, .text = "'two-c'", .chats = {2}},
            Row{.date = 60, .text = "'four'", .chats = {4}},
            Row{.date = 70, .text = "'five-a'", .chats = {5}},
            Row{.date = 80, .text = "'five-b'", .chats = {5}},
            Row{.date = 90, .text = "'orphan'", .chats = {99}},
            Row{.date = 15, .text = "'one-b'", .chats = {1}},
        }));
    }
    // Message 9 joins only chat 99, so it appears in no chat.
    auto r = ChatDB::extract(file("chat.db"), tmp_);
    ASSERT_TRUE(r) << r.error().description;
    const auto& chats = r->chats;
    ASSERT_EQ(chats.size(), 4u);   // chat 3 has no messages, chat 99 has no row

    EXPECT_EQ(chats[0].identifier, "chat900");
    EXPECT_EQ(chats[0].displayName, "Family");
    EXPECT_TRUE(chats[0].isGroup);
    // Ordered by handle text, the duplicate handle text once, the join row
    // without a handle row ignored.
    EXPECT_EQ(chats[0].participants,
              (std::vector<std::string>{"+15550001111", "amy@example.com", "zed@example.com"}));
    // 'shared' at date 20 is the earliest of chat 2's messages, so it comes first there too.
    ASSERT_EQ(chats[0].messages.size(), 4u);
    EXPECT_EQ(textOf(chats[0].messages[0]), "shared");

    // A one-to-one chat: style 45 is no group, and it has no display name.
    EXPECT_EQ(chats[1].identifier, "+15550001111");
    EXPECT_FALSE(chats[1].displayName);
    EXPECT_FALSE(chats[1].isGroup);
    EXPECT_EQ(chats[1].participants, std::vector<std::string>{"+15550001111"});
    ASSERT_EQ(chats[1].messages.size(), 3u);
    // Stored date order, not insertion order.
    EXPECT_EQ(textOf(chats[1].messages[0]), "one");
    EXPECT_EQ(textOf(chats[1].messages[1]), "one-b");
    EXPECT_EQ(textOf(chats[1].messages[2]), "shared");

    // Style 44 is not a group either.
    EXPECT_EQ(chats[2].identifier, "x@example.com");
    EXPECT_EQ(chats[2].messages.size(), 2u);
    EXPECT_FALSE(chats[2].isGroup);

    // Style 42 is not a group; its NULL identifier comes out as an empty string.
    EXPECT_EQ(chats[3].identifier, "");          // NULL identifier
    EXPECT_FALSE(chats[3].displayName);          // empty name counts as none
    EXPECT_FALSE(chats[3].isGroup);
    EXPECT_TRUE(chats[3].participants.empty());
    EXPECT_EQ(chats[3].messages.size(), 1u);
    expectNoLeftovers();
}

// Writes a WAL-mode database whose newest rows are still only in the -wal
// file, with a live connection holding it open as the Messages app does.
TEST_F(ChatDBTest, ReadsUncheckpointedRowsAndLeavesTheSourceUntouched) {
    // The source sits in its own folder so that its listing can be compared before and after
    // extraction.
    ASSERT_TRUE(Files::makeDirs(file("src")));
    const std::string path = file("src/chat.db");
    // `live` stays open for the whole test, so the log and shared-memory files exist while
    // extraction runs.
    test::TestDb live(path);
    // Automatic checkpoints are off, so later writes stay in the -wal file.
    live.exec("PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0;");
    live.exec(test::chatSchema);
    live.exec("INSERT INTO chat (ROWID, guid, style, chat_identifier) VALUES (1, 'a', 45, 'old');");
    live.exec(insertRows({Row{.date = 1, .text = "'checkpointed'"}}));
    // Moves the first chat and message into the main file and empties the log; everything written
    // after this exists only in the log.
    live.exec("PRAGMA wal_checkpoint(TRUNCATE);");
    // Row 3 gets its text only through the blob, so the blob recovery must also work on rows read
    // from the log.
    live.exec("INSERT INTO chat (ROWID, guid, style, chat_identifier) VALUES (2, 'b', 43, 'new');"
              "INSERT INTO message (ROWID, guid, text, date) VALUES (2, 'g2', 'only in the log', 2), "
              "(3, 'g3', NULL, 3);"
              "UPDATE message SET attributedBody = " + blobLiteral(attributedBody("log blob")) +
              " WHERE ROWID = 3;"
              "INSERT INTO chat_message_join (chat_id, message_id) VALUES (2, 2), (2, 3);");
    // A non-empty log shows that the newest rows really were not checkpointed.
    ASSERT_GT(Files::size(path + "-wal").value_or(0), 0u);

    const auto listing = test::listFolder(file("src"));
    ASSERT_EQ(listing, (std::vector<std::string>{"chat.db", "chat.db-shm", "chat.db-wal"}));
    // Byte snapshots of all three files, compared after extraction to show the source was only
    // read.
    const std::string db = test::readFile(path), wal = test::readFile(path + "-wal"),
                      shm = test::readFile(path + "-shm");

    // Reading the copy must include the log's rows: chat 'new' has two messages and sorts first.
    auto r = ChatDB::extract(path, tmp_);
    ASSERT_TRUE(r) << r.error().description;
    ASSERT_EQ(r->chats.size(), 2u);
    EXPECT_EQ(r->chats[0].identifier, "new");
    ASSERT_EQ(r->chats[0].messages.size(), 2u);
    EXPECT_EQ(textOf(r->chats[0].messages[0]), "only in the log");
    EXPECT_EQ(textOf(r->chats[0].messages[1]), "log blob");
    // Only row 3 needed the blob.
    EXPECT_EQ(r->recoveredFromBlob, 1);
    EXPECT_EQ(textOf(r->chats[1].messages.at(0)), "checkpointed");

    // No file was added beside the source, and none of the three changed.
    EXPECT_EQ(test::listFolder(file("src")), listing);
    EXPECT_TRUE(test::readFile(path) == db) << "database file changed";
    EXPECT_TRUE(test::readFile(path + "-wal") == wal) << "-wal file changed";
    EXPECT_TRUE(test::readFile(path + "-shm") == shm) << "-shm file changed";
    expectNoLeftovers();
}

// A database of `count` messages with long texts, spread over many pages.
void writeLargeChat(const std::string& path, int count) {
    // 200-character texts make a file of many pages, so damage to the later half hits only message
    // rows.
    test::TestDb db(path);
    db.exec(test::chatSchema);
    db.exec("INSERT INTO chat (ROWID, guid, style, chat_identifier) VALUES (1, 'a', 45, 'x');");
    // One transaction makes the 2000 inserts fast.
    db.exec("BEGIN;" + insertRows([&] {
                std::vector<Row> rows;
                for (int i = 0; i < count; ++i)
                    rows.push_back(Row{.date = i, .text = textLiteral(std::string(200, 'a' + i % 26))});
                return rows;
            }()) + "COMMIT;");
}

TEST_F(ChatDBTest, BadInputGivesAClearErrorAndLeavesNothingBehind) {
    // 2000 rows of 200 characters put the file above 200000 bytes.
    writeLargeChat(file("large.db"), 2000);
    const std::string large = test::readFile(file("large.db"));
    ASSERT_GT(large.size(), 200000u);

    // Later pages (the message rows) zeroed: the first queries still run and
    // the damage shows while stepping through the messages.
    std::string zeroed = large;
    // Zeroing from the middle keeps the header and schema pages, so the failure comes while
    // stepping through messages.
    std::fill(zeroed.begin() + static_cast<std::ptrdiff_t>(zeroed.size() / 2), zeroed.end(), '\0');
    test::writeFile(file("zeroed.db"), zeroed);
    // Half a file: SQLite opens it but reports a malformed image.
    test::writeFile(file("truncated.db"), large.substr(0, large.size() / 2));
    // Plain text fails as no SQLite database at all.
    test::writeFile(file("text.db"), "this is not a database, only some text that is long enough......."
                                     "...................................................................");
    // SQLite opens an empty file as an empty database, so it fails as having no message table, not
    // as being no database.
    test::writeFile(file("empty.db"), "");
    {
        // A database with only a `chat` table also has no message table.
        test::TestDb db(file("partial.db"));
        db.exec("CREATE TABLE chat (ROWID INTEGER PRIMARY KEY, chat_identifier TEXT, display_name TEXT, style INTEGER);");
    }
    {
        // The error names the column as `m.item_type`, which shows the query's alias for the
        // message table.
        test::TestDb db(file("nocolumn.db"));
        db.exec(test::chatSchema);
        // Dropping a column the query needs gives an sqlite error rather than notMessages, since
        // the table exists.
        db.exec("ALTER TABLE message DROP COLUMN item_type;");
    }

    struct Case {
        std::string file;
        ChatDBError::Case code;
        std::string description;
    };
    // Missing and wrong files map to notFound and notMessages; damage inside a database maps to
    // sqlite with SQLite's own message.
    const std::vector<Case> cases = {
        {"missing.db", ChatDBError::notFound, "No Messages database at " + file("missing.db")},
        // The wrong file says what it is not, so the user can choose again.
        {"text.db", ChatDBError::notMessages, "This file is not a Messages database (not an SQLite database)"},
        {"empty.db", ChatDBError::notMessages, "This file is not a Messages database (no message table)"},
        {"partial.db", ChatDBError::notMessages, "This file is not a Messages database (no message table)"},
        {"nocolumn.db", ChatDBError::sqlite, "Database error: no such column: m.item_type"},
        {"truncated.db", ChatDBError::sqlite, "Database error: database disk image is malformed"},
        {"zeroed.db", ChatDBError::sqlite, "Database error: database disk image is malformed"},
    };
    // Each failure, early or late, must remove its private copies.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        auto r = ChatDB::extract(file(c.file), tmp_);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, Error::Kind::chatDB);
        EXPECT_EQ(r.error().code, c.code);
        EXPECT_EQ(r.error().description, c.description);
        expectNoLeftovers();
    }

    // The undamaged source still yields all 2000 messages, so every failure above comes from the
    // edits.
    extractOneChat(file("large.db"), tmp_, 2000);
}

// A regular file blocks the work folder's path, and the failure is reported as a system error, not
// as a database error.
TEST_F(ChatDBTest, FileSystemErrorsAreSystemErrors) {
    // The private folder cannot be made where a file stands in the way.
    writeOneChat(file("chat.db"), {Row{.text = "'x'"}});
    test::writeFile(file("plain"), "x");
    // 'plain' is a file, so 'plain/tmp' cannot be created.
    auto r = ChatDB::extract(file("chat.db"), file("plain/tmp"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, Error::Kind::system);
    EXPECT_FALSE(r.error().description.empty());
}

// A work folder whose parents do not exist is created, parents included, before copying.
TEST_F(ChatDBTest, AMissingTemporaryFolderIsMade) {
    writeOneChat(file("chat.db"), {Row{.text = "'x'"}});
    const std::string missing = file("no/such/folder");
    // Three missing levels.
    auto r = ChatDB::extract(file("chat.db"), missing);
    ASSERT_TRUE(r) << r.error().description;
    EXPECT_EQ(r->chats.size(), 1u);
    EXPECT_EQ(test::listFolder(missing), std::vector<std::string>{});
}

// A folder at the database path passes the existence check but fails the copy. The system error
// names that path.
TEST_F(ChatDBTest, AFolderInPlaceOfTheDatabaseCannotBeCopied) {
    // The folder stands where the database file should be.
    ASSERT_TRUE(Files::makeDirs(file("chat.db")));
    auto r = ChatDB::extract(file("chat.db"), tmp_);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, Error::Kind::system);
    EXPECT_NE(r.error().description.find(file("chat.db")), std::string::npos) << r.error().description;
    expectNoLeftovers();
}

// A log that cannot be copied fails the read: without it the copy is an
// older history. A shared-memory index that cannot be copied does not.
TEST_F(ChatDBTest, ALogThatCannotBeCopiedFailsTheRead) {
    // Three rows are enough; both companions are tried in turn on the same database.
    writeLargeChat(file("chat.db"), 3);
    for (const char* companion : {"-wal", "-shm"}) {
        SCOPED_TRACE(companion);
        const std::string unreadable = file("chat.db") + companion;
        // A folder where the file should be: no copy can read it.
        ASSERT_TRUE(Files::makeDirs(unreadable));
        auto r = ChatDB::extract(file("chat.db"), tmp_);
        // A failed log copy fails the read and names the log. A failed shared-memory copy is
        // passed over and all three rows are still read.
        if (std::string(companion) == "-wal") {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().kind, Error::Kind::system);
            EXPECT_NE(r.error().description.find(unreadable), std::string::npos) << r.error().description;
        } else {
            ASSERT_TRUE(r) << r.error().description;
            EXPECT_EQ(r->chats.at(0).messages.size(), 3u);
        }
        expectNoLeftovers();
        // Removing the folder leaves the next pass facing only its own companion.
        std::filesystem::remove(unreadable);
    }
}

// A few days of one chat, read in place for the messages behind a claim:
// only that chat, only those days (both ends included), no reactions, the
// text hidden in the rich-text column recovered, and nothing made beside the
// database.
TEST_F(ChatDBTest, AnExcerptOfOneChatIsReadInPlace) {
    // Days are seconds; `nano` turns a row's date into the nanosecond form, which the excerpt must
    // read as the same instant.
    const std::int64_t day = 86400;
    const std::int64_t nano = 1'000'000'000;
    // Only 'first day', the nanosecond 'hidden text' and 'last second' fall in chat 1 between day
    // 11 and day 13 minus one second, both ends included. The tapback 'loved it', chat 2's row and
    // the rows outside the days are left out.
    std::vector<Row> rows = {
        {.date = 10 * day, .text = "'before'"},
        {.date = 11 * day, .text = "'first day'", .fromMe = 1},
        {.date = 11 * day + 60, .text = "'loved it'", .associatedType = 2000},
        {.date = (12 * day) * nano, .blob = blobLiteral(attributedBody("hidden text")), .handle = 1},
        {.date = 12 * day + 300, .text = "'other chat'", .chats = {2}},
        {.date = 13 * day - 1, .text = "'last second'", .handle = 2},
        {.date = 13 * day, .text = "'after'"},
    };
    {
        test::TestDb db(file("chat.db"));
        db.exec(test::chatSchema);
        db.exec("INSERT INTO chat (ROWID, guid, style, chat_identifier) VALUES (1, 'c1', 45, '+15550001111'),"
                " (2, 'c2', 45, 'ann@example.com');"
                "INSERT INTO handle (ROWID, id) VALUES (1, '+15550001111'), (2, 'ann@example.com');");
        db.exec(insertRows(rows));
    }
    // The listing taken before shows that reading in place creates no copies or journal files next
    // to the database.
    const auto before = test::listFolder(dir_.path());
    // The range bounds are Unix seconds, so each is the reference date plus the stored offset.
    auto r = ChatDB::readExcerpt(file("chat.db"), "+15550001111", referenceDate + 11 * day,
                                 referenceDate + 13 * day - 1);
    ASSERT_TRUE(r) << r.error().description;
    std::vector<std::string> texts;
    for (const auto& m : r->messages) texts.push_back(textOf(m).value_or("(none)"));
    EXPECT_EQ(texts, (std::vector<std::string>{"first day", "hidden text", "last second"}));
    EXPECT_TRUE(r->messages[0].isFromMe);
    EXPECT_EQ(senderOf(*r, r->messages[0]), std::nullopt);   // the user's own
    EXPECT_EQ(senderOf(*r, r->messages[1]), "+15550001111");
    EXPECT_EQ(senderOf(*r, r->messages[2]), "ann@example.com");
    // Twelve days of nanoseconds convert to exactly referenceDate + 12 days.
    EXPECT_EQ(r->messages[1].date, referenceDate + 12 * day);
    EXPECT_EQ(test::listFolder(dir_.path()), before);

    // The same through the join table's indexed copy of the dates, as Messages keeps them.
    test::execSQL(file("chat.db"),
                  "UPDATE chat_message_join SET message_date = (SELECT date FROM message WHERE ROWID = message_id);");
    // With `message_date` filled in, the excerpt must select the same rows.
    auto indexed = ChatDB::readExcerpt(file("chat.db"), "+15550001111", referenceDate + 11 * day,
                                       referenceDate + 13 * day - 1);
    ASSERT_TRUE(indexed) << indexed.error().description;
    std::vector<std::string> again;
    for (const auto& m : indexed->messages) again.push_back(textOf(m).value_or("(none)"));
    EXPECT_EQ(again, texts);

    // An unknown chat gives an empty list, not an error.
    EXPECT_TRUE(ChatDB::readExcerpt(file("chat.db"), "nobody", 0, 4e9)->messages.empty());
    EXPECT_TRUE(ChatDB::readExcerpt(file("missing.db"), "x", 0, 1).error().is(Error::Kind::chatDB, ChatDBError::notFound));
    // 4096 bytes of text are no database, so the error is notMessages; a missing path gives
    // notFound.
    test::writeFile(file("text.db"), std::string(4096, 'x'));
    EXPECT_TRUE(ChatDB::readExcerpt(file("text.db"), "x", 0, 1).error().is(Error::Kind::chatDB, ChatDBError::notMessages));
}

// Each maker sets kind chatDB and its own code. The unreadable-file text names the path and points
// at permissions.
TEST(ChatDBErrors, Descriptions) {
    Error e = ChatDBError::makeNotReadable("/home/u/chat.db");
    // The separator is an em dash, written as its UTF-8 bytes.
    EXPECT_EQ(e.description, "Can't read /home/u/chat.db \xE2\x80\x94 check that your account may read this file (its permissions)");
    EXPECT_TRUE(e.is(Error::Kind::chatDB, ChatDBError::notReadable));
    EXPECT_TRUE(ChatDBError::makeSqlite("boom").is(Error::Kind::chatDB, ChatDBError::sqlite));
    EXPECT_TRUE(ChatDBError::makeNotFound("p").is(Error::Kind::chatDB, ChatDBError::notFound));
}

// Permission bits do not stop root, so as root the check runs in a copy of
// this test process under an unprivileged user id.
constexpr const char* innerRunVariable = "KF_MESSAGES_UNREADABLE_FILE";

// Both `canRead` and `extract` must refuse, and the refusal is notReadable with its fixed wording.
void expectRefused(const std::string& path) {
    EXPECT_FALSE(ChatDB::canRead(path));
    // The file is refused before anything is copied, so the work folder argument does not matter.
    auto r = ChatDB::extract(path, "/tmp");
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(Error::Kind::chatDB, ChatDBError::notReadable));
    EXPECT_EQ(r.error().description,
              "Can't read " + path + " \xE2\x80\x94 check that your account may read this file (its permissions)");
}

// The test runs in two roles. The outer run makes a mode-000 file and checks it directly, or, as
// root, runs this binary again under another user. The inner run finds the path in the environment
// variable and only checks the refusal.
TEST(ChatDBAccess, UnreadableFileIsRefused) {
    // Set only in the inner run.
    if (const char* inner = std::getenv(innerRunVariable)) {
        expectRefused(inner);
        return;
    }
    test::TempDir dir;
    // Others must be able to enter the folder, or the inner run would fail at the folder instead
    // of at the file.
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    const std::string path = dir.file("chat.db");
    test::writeFile(path, "SQLite format 3");
    ASSERT_TRUE(ChatDB::canRead(path));
    // Readable before and unreadable after the chmod, so the refusal comes from the permissions
    // alone.
    ASSERT_EQ(::chmod(path.c_str(), 0), 0);

    // Without root the permission bits are checked here. A user who can still read a mode-000 file
    // makes the test skip.
    if (::geteuid() != 0) {
        if (::access(path.c_str(), R_OK) == 0) GTEST_SKIP() << "this user reads files with mode 000";
        expectRefused(path);
        return;
    }
    // setpriv changes the user and group ids and drops the supplementary groups before running the
    // binary.
    const std::string setpriv = "/usr/bin/setpriv";
    auto self = Paths::executablePath();
    if (!Files::isExecutableFile(setpriv) || !self)
        GTEST_SKIP() << "running as root without " << setpriv << " to drop privileges";
    // Only this test runs in the inner process, with the file's path in its environment.
    auto run = test::run({setpriv, "--reuid=65534", "--regid=65534", "--clear-groups", *self,
                          "--gtest_filter=ChatDBAccess.UnreadableFileIsRefused"},
                         {{innerRunVariable, path}});
    // Without the RUN line the binary never started under the other user, for example because it
    // cannot reach the build folder, so the test skips instead of failing.
    if (run.out.find("[ RUN      ] ChatDBAccess.UnreadableFileIsRefused") == std::string::npos)
        GTEST_SKIP() << "cannot run this test as user 65534 (is the build folder reachable?): " << run.err;
    EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
    EXPECT_NE(run.out.find("[       OK ] ChatDBAccess.UnreadableFileIsRefused"), std::string::npos)
        << run.out;
}

TEST(ChatDBAccess, CanRead) {
    test::TempDir dir;
    test::writeFile(dir.file("a"), "x");
    EXPECT_TRUE(ChatDB::canRead(dir.file("a")));
    EXPECT_FALSE(ChatDB::canRead(dir.file("missing")));
}

// Later repeats are dropped and the first ones keep their order; an empty input stays empty.
TEST(RemovingDuplicates, KeepsFirstOccurrencesInOrder) {
    EXPECT_EQ(removingDuplicates(std::vector<std::string>{"b", "a", "b", "c", "a"}),
              (std::vector<std::string>{"b", "a", "c"}));
    EXPECT_EQ(removingDuplicates(std::vector<int>{}), std::vector<int>{});
}

// Shared fixtures are optional, and the test skips when the sample is absent.
TEST_F(ChatDBTest, ThirdPartySampleDatabases) {
    auto sample = test::sharedFixture("real/synthetic-thirdparty/macos-ts-chat.db");
    // Only the first sample is required; the second is checked when present.
    if (!sample) GTEST_SKIP() << "shared fixtures not present";
    auto r = ChatDB::extract(*sample, tmp_);
    ASSERT_TRUE(r) << r.error().description;
    ASSERT_EQ(r->chats.size(), 3u);
    EXPECT_EQ(r->chats[0].identifier, "chat123456789");
    EXPECT_EQ(r->chats[0].displayName, "Weekend Plans");
    EXPECT_TRUE(r->chats[0].isGroup);
    EXPECT_EQ(r->chats[0].participants,
              (std::vector<std::string>{"+15551234567", "+15559876543", "alice@example.com"}));
    EXPECT_EQ(r->chats[0].messages.size(), 6u);
    EXPECT_EQ(r->chats[1].identifier, "+15551234567");
    EXPECT_EQ(r->chats[1].messages.size(), 5u);
    EXPECT_EQ(r->chats[2].identifier, "alice@example.com");
    ASSERT_EQ(r->chats[2].messages.size(), 4u);
    // Its hand-made blobs still hold a one-byte-length NSString.
    EXPECT_EQ(r->recoveredFromBlob, 2);
    EXPECT_EQ(textOf(r->chats[2].messages[0]), "Check out this cool project!");
    // The stored value is seconds after the reference date.
    EXPECT_DOUBLE_EQ(r->chats[2].messages[0].date, referenceDate + 768996000.0);

    auto real = test::sharedFixture("real/chatdb/imessage-exporter-test.db");
    // A database with empty join tables yields no chats and still succeeds.
    if (real) {
        // Its join tables are empty: no chats, and no error.
        auto e = ChatDB::extract(*real, tmp_);
        ASSERT_TRUE(e) << e.error().description;
        EXPECT_TRUE(e->chats.empty());
    }
    expectNoLeftovers();
}

}  // namespace
