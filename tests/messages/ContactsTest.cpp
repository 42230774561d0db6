/*
 * Checks how Contacts turns phone numbers and e-mail addresses into lookup keys, and how it builds
 * a key-to-name map from SQLite address books. The books are written by writeBook: a main file in
 * the base folder plus further files under its Sources subfolders. The fixture points TMPDIR at a
 * private folder and requires it to be empty at the end, so any scratch files that nameMap makes
 * must be gone when it returns. Tests that need shared sample files are skipped when those files
 * are absent.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "messages/Contacts.h"
#include "support/Files.h"
#include "testsupport/MessagesFixture.h"
#include "testsupport/TestSupport.h"

using namespace kf;
using test::textLiteral;

namespace {

// Only number characters survive, and at most the last ten of them are kept. For example, "+44
// 7700 900123" gives the twelve digits 447700900123, and dropping the first two leaves 7700900123.
// Input with no digits, including the empty string, gives an empty key.
TEST(ContactsNormalize, KeepsTheLastTenNumberCharacters) {
    // Each pair is an input and its expected key. The last two rows show that the ten-character
    // limit counts characters, not bytes.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"+1 (555) 123-4567", "5551234567"},
        {"555-1234", "5551234"},
        {"+44 7700 900123", "7700900123"},
        {"+1 555.123.4567 ext", "5551234567"},
        {"", ""},
        {"no digits", ""},
        {"12345", "12345"},
        // Other scripts' digits stay as they are written.
        {"\xD9\xA1\xD9\xA2\xD9\xA3-\xD9\xA4", "\xD9\xA1\xD9\xA2\xD9\xA3\xD9\xA4"},
        {"\xEF\xBC\x93\xEF\xBC\x94 x", "\xEF\xBC\x93\xEF\xBC\x94"},   // fullwidth 3 4
        // Numeric symbols count; letters, signs and emoji do not.
        {"\xC2\xBD and \xE2\x85\xA7 and \xE4\xB8\x89 \xF0\x9F\x98\x80", "\xC2\xBD\xE2\x85\xA7\xE4\xB8\x89"},
        // A keycap is one character that starts with a digit: kept whole.
        {"1\xEF\xB8\x8F\xE2\x83\xA3 2", "1\xEF\xB8\x8F\xE2\x83\xA3" "2"},
        // Ten of eleven characters: the first one, a multi-byte digit, goes.
        {"\xD9\xA1" "0123456789", "0123456789"},
        {"0123456789\xD9\xA1", "123456789\xD9\xA1"},
    };
    // The input is streamed into each failure message, so the failing row can be identified.
    for (const auto& [input, expected] : cases) EXPECT_EQ(Contacts::normalize(input), expected) << input;
}

// A phone number goes through normalize, so "+15551234567" keeps its last ten digits. An address
// is only lower-cased.
TEST(ContactsHandleKey, NumbersNormalizedAddressesLowerCased) {
    EXPECT_EQ(Contacts::handleKey("+15551234567"), "5551234567");
    EXPECT_EQ(Contacts::handleKey("ann@example.com"), "ann@example.com");
    EXPECT_EQ(Contacts::handleKey("Ann.Lee@Example.COM"), "ann.lee@example.com");
    EXPECT_EQ(Contacts::handleKey("\xC3\x84nne@X.de"), "\xC3\xA4nne@x.de");
}

// The record, phone-number and e-mail tables, with just the columns the reader is expected to use.
// ZOWNER in the two value tables refers to the Z_PK of a record.
const char* const bookSchema = R"sql(
CREATE TABLE ZABCDRECORD (Z_PK INTEGER PRIMARY KEY, Z_ENT INTEGER, ZFIRSTNAME VARCHAR,
  ZLASTNAME VARCHAR, ZMIDDLENAME VARCHAR, ZORGANIZATION VARCHAR, ZNICKNAME VARCHAR);
CREATE TABLE ZABCDPHONENUMBER (Z_PK INTEGER PRIMARY KEY, ZOWNER INTEGER, ZLABEL VARCHAR, ZFULLNUMBER VARCHAR);
CREATE TABLE ZABCDEMAILADDRESS (Z_PK INTEGER PRIMARY KEY, ZOWNER INTEGER, ZLABEL VARCHAR, ZADDRESS VARCHAR);
)sql";

// An address book with the given name rows, numbers and addresses; values
// are SQL expressions.
struct Person {
    // Becomes Z_PK, the value that Entry::owner refers to.
    int id;
    // The default "NULL" is pasted into the SQL as is, so an unset part is SQL NULL. A quoted
    // value such as "'Ann'" becomes a string.
    std::string first = "NULL", last = "NULL", organization = "NULL";
};
struct Entry {
    // The Z_PK of the record within the same file. An owner with no record in that file matches
    // nothing.
    int owner;
    std::string value;
};

// Creates the parent folders, applies the schema and inserts the rows. The values are pasted into
// the SQL unescaped, so callers must supply the quotes. Passing false for withEmailTable drops the
// e-mail table, which models a book without one.
void writeBook(const std::string& path, const std::vector<Person>& people,
               const std::vector<Entry>& phones, const std::vector<Entry>& emails,
               bool withEmailTable = true) {
    // ASSERT_TRUE inside a void helper only returns from the helper; the calling test keeps
    // running.
    ASSERT_TRUE(Files::makeDirs(Files::dirName(path)));
    test::TestDb db(path);
    db.exec(bookSchema);
    if (!withEmailTable) db.exec("DROP TABLE ZABCDEMAILADDRESS;");
    for (const Person& p : people)
        db.exec("INSERT INTO ZABCDRECORD (Z_PK, Z_ENT, ZFIRSTNAME, ZLASTNAME, ZORGANIZATION) VALUES (" +
                std::to_string(p.id) + ", 22, " + p.first + ", " + p.last + ", " + p.organization + ");");
    for (const Entry& e : phones)
        db.exec("INSERT INTO ZABCDPHONENUMBER (ZOWNER, ZLABEL, ZFULLNUMBER) VALUES (" +
                std::to_string(e.owner) + ", 'mobile', " + e.value + ");");
    for (const Entry& e : emails)
        db.exec("INSERT INTO ZABCDEMAILADDRESS (ZOWNER, ZLABEL, ZADDRESS) VALUES (" +
                std::to_string(e.owner) + ", 'home', " + e.value + ");");
}

// The members are initialised in declaration order, so dir_ must come before base_ and tmp_, whose
// paths are built from it.
class ContactsTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(Files::makeDirs(tmp_));
        // The ScopedEnv lives in an optional and is emplaced only once the folder exists. As the
        // last member, it is destroyed first, so TMPDIR is restored before dir_ is removed.
        env_.emplace("TMPDIR", tmp_);
    }
    void TearDown() override {
        // An empty listing shows that nameMap removed every temporary file it created under
        // TMPDIR.
        EXPECT_EQ(test::listFolder(tmp_), std::vector<std::string>{}) << "work folder left behind";
    }
    test::TempDir dir_;
    std::string base_ = dir_.file("AddressBook");
    std::string tmp_ = dir_.file("tmp");
    std::optional<test::ScopedEnv> env_;
};

// Name rule seen in the rows: first and last names win over the organization. Row 2 gives "Solo",
// not "Ignored Inc". The organization is used only when the joined name is empty, as in rows 3 and
// 4. Rows 5 and 6 have no usable name, so their numbers and addresses are dropped. In row 7, five
// digits are too short while the seven of "555-2222" are enough. NULL values and the unknown owner
// 99 are skipped.
TEST_F(ContactsTest, NamesFromEverySourceFirstSourceWins) {
    writeBook(base_ + "/AddressBook-v22.abcddb",
              {
                  {1, "'Ann'", "'Lee'", "'Acme'"},
                  {2, "NULL", "'Solo'", "'Ignored Inc'"},
                  {3, "NULL", "NULL", "'Acme Corp'"},
                  {4, "''", "NULL", "'Fallback Ltd'"},
                  {5, "NULL", "NULL", "NULL"},
                  {6, "''", "NULL", "''"},
                  {7, "'Bo'", "NULL", "NULL"},
              },
              {
                  {1, "'+1 (555) 123-4567'"},
                  {2, "'555-2222'"},
                  {3, "'+44 7700 900123'"},
                  {4, "'555 4444'"},
                  {5, "'555-5555'"},        // owner without a name
                  {6, "'555-6666'"},        // owner without a name
                  {7, "'12345'"},           // too short
                  {7, "'+1 555 123 4567'"}, // same key as row 1: the earlier row keeps it
                  {7, "NULL"},
                  {99, "'555-9999'"},       // no such owner
              },
              {
                  {1, "'Ann.Lee@Example.COM'"},
                  {5, "'nobody@example.com'"},
                  {7, "'bo@example.com'"},
                  {7, "NULL"},
              });
    // A second source: its duplicate key loses to the main file; its owner 1
    // is its own person, not Ann.
    writeBook(base_ + "/Sources/A1/AddressBook-v22.abcddb",
              {{1, "'Cy'", "'Sources'", "NULL"}},
              {{1, "'(555) 123-4567'"}, {1, "'555-7777'"}, {3, "'555-8888'"}},
              {{1, "'ANN.LEE@example.com'"}, {1, "'cy@example.com'"}});
    // A third without an e-mail table: its numbers still count.
    writeBook(base_ + "/Sources/B2/AddressBook-v22.abcddb",
              {{10, "'Di'", "'NoMail'", "NULL"}}, {{10, "'555-0100'"}}, {}, false);
    // Sources that cannot be read contribute nothing.
    ASSERT_TRUE(Files::makeDirs(base_ + "/Sources/C3"));
    // A file that is not a database is skipped, as is the empty D4 folder; neither aborts the map.
    test::writeFile(base_ + "/Sources/C3/AddressBook-v22.abcddb", "not a database at all");
    ASSERT_TRUE(Files::makeDirs(base_ + "/Sources/D4"));

    // Expected results across files: A1's "(555) 123-4567" and its upper-cased Ann address collide
    // with keys from the main file, and the main file keeps both. A1's owner 3 has no record in
    // A1, so its number is dropped even though the main file has a person 3. B2 has no e-mail
    // table, yet still adds Di's number.
    NameMap names = Contacts::nameMap(base_, dir_.path());
    const NameMap expected = {
        {"5551234567", "Ann Lee"},
        {"5552222", "Solo"},
        {"7700900123", "Acme Corp"},
        {"5554444", "Fallback Ltd"},
        {"ann.lee@example.com", "Ann Lee"},
        {"bo@example.com", "Bo"},
        {"5557777", "Cy Sources"},
        {"cy@example.com", "Cy Sources"},
        {"5550100", "Di NoMail"},
    };
    EXPECT_EQ(names, expected);

    // lookup applies handleKey to the query, so a mixed-case address and an international number
    // find their stored keys. It returns a pointer, which is null for an unknown handle.
    ASSERT_TRUE(Contacts::lookup(names, "ANN.lee@EXAMPLE.com"));
    EXPECT_EQ(*Contacts::lookup(names, "ANN.lee@EXAMPLE.com"), "Ann Lee");
    ASSERT_TRUE(Contacts::lookup(names, "+15551234567"));
    EXPECT_EQ(*Contacts::lookup(names, "+15551234567"), "Ann Lee");
    EXPECT_EQ(Contacts::lookup(names, "+15550000000"), nullptr);
}

// The name is first and last name joined by one space whenever both columns are non-NULL, even if
// one of them is empty. Row 1 therefore gives " Lee" and row 2 gives "Ann ".
TEST_F(ContactsTest, NameJoinsThePresentPartsWithOneSpace) {
    // A present but empty first name still takes part in the join.
    writeBook(base_ + "/AddressBook-v22.abcddb",
              {{1, "''", "'Lee'", "NULL"}, {2, "'Ann'", "''", "NULL"}, {3, "'Ann'", "'Lee'", "NULL"}},
              {{1, "'5550001'"}, {2, "'5550002'"}, {3, "'5550003'"}}, {});
    NameMap names = Contacts::nameMap(base_, dir_.path());
    EXPECT_EQ(names.at("5550001"), " Lee");
    EXPECT_EQ(names.at("5550002"), "Ann ");
    EXPECT_EQ(names.at("5550003"), "Ann Lee");
}

// Both a missing base folder and a base folder holding no book give an empty map rather than an
// error.
TEST_F(ContactsTest, NoAddressBookGivesAnEmptyMap) {
    EXPECT_TRUE(Contacts::nameMap(dir_.file("nothing-here"), dir_.path()).empty());
    ASSERT_TRUE(Files::makeDirs(base_));
    EXPECT_TRUE(Contacts::nameMap(base_, dir_.path()).empty());
}

// The connection switches to WAL mode and turns automatic checkpoints off, so the inserted rows
// live only in the -wal file while `live` stays open.
TEST_F(ContactsTest, LiveBookWithUncheckpointedLogIsReadAndLeftAlone) {
    const std::string path = base_ + "/AddressBook-v22.abcddb";
    ASSERT_TRUE(Files::makeDirs(base_));
    test::TestDb live(path);
    live.exec("PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0;");
    live.exec(bookSchema);
    // The record has only a first name, so the name is "Ann".
    live.exec("INSERT INTO ZABCDRECORD (Z_PK, ZFIRSTNAME) VALUES (1, 'Ann');"
              "INSERT INTO ZABCDEMAILADDRESS (ZOWNER, ZADDRESS) VALUES (1, 'ann@example.com');");
    // The listing and the WAL bytes are captured with the writer still open. The checks below then
    // show that nameMap saw the WAL rows without checkpointing, truncating or adding files beside
    // the book.
    const auto listing = test::listFolder(base_);
    const std::string wal = test::readFile(path + "-wal");
    EXPECT_EQ(Contacts::nameMap(base_, dir_.path()), (NameMap{{"ann@example.com", "Ann"}}));
    EXPECT_EQ(test::listFolder(base_), listing);
    EXPECT_TRUE(test::readFile(path + "-wal") == wal);
}

// An outside sample book, linked in by a symlink, which nameMap has to follow.
TEST_F(ContactsTest, ThirdPartySampleBook) {
    auto sample = test::sharedFixture("real/synthetic-thirdparty/macos-ts-AddressBook-v22.abcddb");
    if (!sample) GTEST_SKIP() << "shared fixtures not present";
    ASSERT_TRUE(Files::makeDirs(base_));
    ASSERT_EQ(::symlink(sample->c_str(), (base_ + "/AddressBook-v22.abcddb").c_str()), 0);
    NameMap names = Contacts::nameMap(base_, dir_.path());
    // The size is checked before the operator[] lookups, because operator[] inserts any key that
    // is missing.
    EXPECT_EQ(names.size(), 9u);
    EXPECT_EQ(names["5551234567"], "John Doe");
    EXPECT_EQ(names["5550001111"], "Acme Corporation");
    EXPECT_EQ(names["jane@techcorp.com"], "Jane Smith");
    EXPECT_EQ(names["alice@example.com"], "Alice Johnson");
}

}  // namespace
