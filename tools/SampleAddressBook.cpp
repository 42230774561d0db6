/*
 * Writes a contacts database laid out like the platform's address book store: it creates the
 * schema, inserts one ZABCDRECORD row per AbRecord along with its phone numbers, email addresses
 * and note as owned rows, links contacts to the first group, and ends with the Z_PRIMARYKEY and
 * Z_METADATA bookkeeping rows. All inserts run inside one transaction opened after the schema and
 * committed just before the database is closed. Every random value (option counters, modification
 * times, unique ids) comes from the Rng passed by value, so the same seed, createdAt and records
 * give the same rows.
 */
#include "tools/SampleAddressBook.h"

#include <sqlite3.h>

#include "support/Files.h"
#include "support/Strings.h"
#include "tools/SampleDb.h"

namespace kf::sample {
namespace {

// Written to Z_ENT; the schema's Z22_OWNER, Z_22CONTACTS and Z_19PARENTGROUPS1 columns carry the
// contact and group numbers in their names, so these constants must stay in step with kSchema.
constexpr int kEntContact = 22;
constexpr int kEntGroup = 19;
constexpr int kEntEmail = 11;
constexpr int kEntPhone = 15;
// createdAt is shifted back by this many seconds before it is stored, so stored dates count from
// this epoch.
constexpr double kAppleEpoch = 978307200.0;

// Only some of these columns get values below; those left out of each INSERT stay NULL, since no
// defaults are declared.
const char* const kSchema = R"SQL(
CREATE TABLE Z_PRIMARYKEY (Z_ENT INTEGER PRIMARY KEY, Z_NAME VARCHAR, Z_SUPER INTEGER, Z_MAX INTEGER);
CREATE TABLE Z_METADATA (Z_VERSION INTEGER PRIMARY KEY, Z_UUID VARCHAR(255), Z_PLIST BLOB);
CREATE TABLE Z_MODELCACHE (Z_CONTENT BLOB);
CREATE TABLE ZABCDRECORD ( Z_PK INTEGER PRIMARY KEY, Z_ENT INTEGER, Z_OPT INTEGER, ZCONTACTINDEX INTEGER,
  ZDISPLAYFLAGS INTEGER, ZPRIVACYFLAGS INTEGER, ZBIRTHDAYYEAR INTEGER, ZCONTAINER1 INTEGER, ZME INTEGER,
  ZCREATIONDATE TIMESTAMP, ZMODIFICATIONDATE TIMESTAMP, ZBIRTHDAY TIMESTAMP, ZFIRSTNAME VARCHAR, ZLASTNAME VARCHAR,
  ZMIDDLENAME VARCHAR, ZNICKNAME VARCHAR, ZMAIDENNAME VARCHAR, ZTITLE VARCHAR, ZSUFFIX VARCHAR, ZORGANIZATION VARCHAR,
  ZDEPARTMENT VARCHAR, ZJOBTITLE VARCHAR, ZPHONETICFIRSTNAME VARCHAR, ZPHONETICLASTNAME VARCHAR,
  ZPHONETICORGANIZATION VARCHAR, ZSORTINGFIRSTNAME VARCHAR, ZSORTINGLASTNAME VARCHAR, ZNAME VARCHAR,
  ZUNIQUEID VARCHAR, ZEXTERNALIDENTIFIER VARCHAR, ZEXTERNALMODIFICATIONTAG VARCHAR, ZSERIALNUMBER VARCHAR,
  ZIMAGEREFERENCE VARCHAR, ZIMAGEDATA BLOB, ZTHUMBNAILIMAGEDATA BLOB );
CREATE TABLE ZABCDPHONENUMBER ( Z_PK INTEGER PRIMARY KEY, Z_ENT INTEGER, Z_OPT INTEGER, ZISPRIMARY INTEGER,
  ZISPRIVATE INTEGER, ZORDERINGINDEX INTEGER, ZOWNER INTEGER, Z22_OWNER INTEGER, ZAREACODE VARCHAR,
  ZCOUNTRYCODE VARCHAR, ZEXTENSION VARCHAR, ZFULLNUMBER VARCHAR, ZLABEL VARCHAR, ZLASTFOURDIGITS VARCHAR,
  ZLOCALNUMBER VARCHAR, ZUNIQUEID VARCHAR );
CREATE TABLE ZABCDEMAILADDRESS ( Z_PK INTEGER PRIMARY KEY, Z_ENT INTEGER, Z_OPT INTEGER, ZISPRIMARY INTEGER,
  ZISPRIVATE INTEGER, ZORDERINGINDEX INTEGER, ZOWNER INTEGER, Z22_OWNER INTEGER, ZADDRESS VARCHAR,
  ZADDRESSNORMALIZED VARCHAR, ZLABEL VARCHAR, ZUNIQUEID VARCHAR );
CREATE TABLE ZABCDPOSTALADDRESS ( Z_PK INTEGER PRIMARY KEY, Z_ENT INTEGER, Z_OPT INTEGER, ZISPRIMARY INTEGER,
  ZORDERINGINDEX INTEGER, ZOWNER INTEGER, ZCITY VARCHAR, ZCOUNTRYCODE VARCHAR, ZCOUNTRYNAME VARCHAR,
  ZLABEL VARCHAR, ZSTATE VARCHAR, ZSTREET VARCHAR, ZZIPCODE VARCHAR, ZUNIQUEID VARCHAR );
CREATE TABLE ZABCDNOTE ( Z_PK INTEGER PRIMARY KEY, Z_ENT INTEGER, Z_OPT INTEGER, ZCONTACT INTEGER,
  ZTEXT VARCHAR, ZRICHTEXTDATA BLOB );
CREATE TABLE Z_22PARENTGROUPS ( Z_22CONTACTS INTEGER, Z_19PARENTGROUPS1 INTEGER,
  PRIMARY KEY (Z_22CONTACTS, Z_19PARENTGROUPS1) );
CREATE INDEX ZABCDRECORD_ZCONTAINER1_INDEX ON ZABCDRECORD (ZCONTAINER1);
CREATE INDEX ZABCDPHONENUMBER_ZOWNER_INDEX ON ZABCDPHONENUMBER (ZOWNER);
CREATE INDEX ZABCDPHONENUMBER_Z22_OWNER_INDEX ON ZABCDPHONENUMBER (Z22_OWNER);
CREATE INDEX ZABCDEMAILADDRESS_ZOWNER_INDEX ON ZABCDEMAILADDRESS (ZOWNER);
CREATE INDEX ZABCDEMAILADDRESS_Z22_OWNER_INDEX ON ZABCDEMAILADDRESS (Z22_OWNER);
CREATE INDEX ZABCDPOSTALADDRESS_ZOWNER_INDEX ON ZABCDPOSTALADDRESS (ZOWNER);
CREATE INDEX ZABCDNOTE_ZCONTACT_INDEX ON ZABCDNOTE (ZCONTACT);
CREATE INDEX Z_22PARENTGROUPS_Z_19PARENTGROUPS1_INDEX ON Z_22PARENTGROUPS (Z_19PARENTGROUPS1, Z_22CONTACTS);
)SQL";

// Keeps only ASCII digits: "(520) 555-0143" gives "5205550143".
std::string digitsOf(const std::string& s) {
    std::string d;
    for (char c : s)
        if (c >= '0' && c <= '9') d.push_back(c);
    return d;
}

// Lowers ASCII letters only, for the sorting-name columns and the normalized email address.
std::string lowerAscii(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// The columns every value owned by a record starts with: Z_PK, Z_ENT, Z_OPT,
// ZISPRIMARY (the first of its kind), ZISPRIVATE, ZORDERINGINDEX, ZOWNER and
// the owner again under its entity-specific name.
void bindOwned(Statement& q, std::int64_t pk, int ent, std::int64_t order, std::int64_t owner) {
    q.bind(1, pk);
    q.bind(2, ent);
    q.bind(3, 1);
    // The order restarts at 0 for each record, so the first phone or email of every record is
    // marked primary and the rest are not.
    q.bind(4, order == 0 ? 1 : 0);
    q.bind(5, 0);
    q.bind(6, order);
    q.bind(7, owner);
    q.bind(8, owner);
}

}  // namespace

// hi is drawn in its own statement so it always comes first; as two arguments of a single call,
// the order in which they were evaluated would be unspecified.
std::string uuidText(Rng& rng) {
    const std::uint64_t hi = rng.next();
    return uuidText(hi, rng.next());
}

Status writeAddressBook(const std::string& path, const std::vector<AbRecord>& records, double createdAt, Rng rng) {
    auto opened = SampleDb::create(path);
    if (!opened) return opened.error();
    SampleDb& db = *opened;
    if (auto s = db.exec(kSchema); !s) return s;
    // Every insert below belongs to this transaction, which is committed only after the
    // bookkeeping rows.
    if (auto s = db.exec("BEGIN"); !s) return s;

    auto rec = db.prepare(
        "INSERT INTO ZABCDRECORD (Z_PK, Z_ENT, Z_OPT, ZCONTACTINDEX, ZDISPLAYFLAGS, ZPRIVACYFLAGS, ZCONTAINER1, "
        "ZCREATIONDATE, ZMODIFICATIONDATE, ZFIRSTNAME, ZLASTNAME, ZMIDDLENAME, ZNICKNAME, ZORGANIZATION, "
        "ZDEPARTMENT, ZJOBTITLE, ZSORTINGFIRSTNAME, ZSORTINGLASTNAME, ZNAME, ZUNIQUEID) "
        "VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)");
    auto phone = db.prepare(
        "INSERT INTO ZABCDPHONENUMBER (Z_PK, Z_ENT, Z_OPT, ZISPRIMARY, ZISPRIVATE, ZORDERINGINDEX, ZOWNER, "
        "Z22_OWNER, ZAREACODE, ZCOUNTRYCODE, ZFULLNUMBER, ZLABEL, ZLASTFOURDIGITS, ZLOCALNUMBER, ZUNIQUEID) "
        "VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)");
    auto email = db.prepare(
        "INSERT INTO ZABCDEMAILADDRESS (Z_PK, Z_ENT, Z_OPT, ZISPRIMARY, ZISPRIVATE, ZORDERINGINDEX, ZOWNER, "
        "Z22_OWNER, ZADDRESS, ZADDRESSNORMALIZED, ZLABEL, ZUNIQUEID) VALUES (?,?,?,?,?,?,?,?,?,?,?,?)");
    auto note = db.prepare("INSERT INTO ZABCDNOTE (Z_PK, Z_ENT, Z_OPT, ZCONTACT, ZTEXT) VALUES (?,?,?,?,?)");
    auto member = db.prepare("INSERT INTO Z_22PARENTGROUPS (Z_22CONTACTS, Z_19PARENTGROUPS1) VALUES (?,?)");
    // All five statements are checked before the first insert, so a failed prepare returns before
    // any row is written.
    for (auto* st : {&rec, &phone, &email, &note, &member})
        if (!*st) return st->error();

    const double created = createdAt - kAppleEpoch;
    // Each table numbers its own rows from 1; groups and contacts share the ZABCDRECORD sequence
    // in pk.
    std::int64_t pk = 0, phonePk = 0, emailPk = 0, notePk = 0;
    std::vector<std::int64_t> groupPks, contactPks;
    for (const AbRecord& r : records) {
        ++pk;
        (r.group ? groupPks : contactPks).push_back(pk);
        // The modification time falls anywhere from 0 to 200,000,000 seconds after creation.
        const double modified = created + static_cast<double>(rng.range(0, 200'000'000));
        Statement& s = *rec;
        s.bind(1, pk);
        s.bind(2, r.group ? kEntGroup : kEntContact);
        // Z_OPT is a random counter from 1 to 6 for each record row.
        s.bind(3, static_cast<std::int64_t>(rng.range(1, 6)));
        // A contact's index is its own pk; groups get 0.
        s.bind(4, r.group ? std::int64_t{0} : pk);
        s.bind(5, std::int64_t{0});
        s.bind(6, std::int64_t{0});
        s.bind(7, std::int64_t{0});
        s.bind(8, created);
        s.bind(9, modified);
        s.bind(10, r.first);
        s.bind(11, r.last);
        s.bind(12, r.middle);
        s.bind(13, r.nickname);
        s.bind(14, r.organization);
        s.bind(15, r.department);
        s.bind(16, r.jobTitle);
        // The sorting columns hold lowered copies of the names and stay NULL when a name is
        // absent.
        s.bind(17, r.first ? std::optional<std::string>(lowerAscii(*r.first)) : std::nullopt);
        s.bind(18, r.last ? std::optional<std::string>(lowerAscii(*r.last)) : std::nullopt);
        s.bind(19, r.groupName);
        // Groups get the same ":ABPerson" suffix as contacts.
        s.bind(20, uuidText(rng) + ":ABPerson");
        if (auto st = s.run(); !st) return st;

        std::int64_t order = 0;
        for (const AbPhone& p : r.phones) {
            std::string d = digitsOf(p.number);
            Statement& q = *phone;
            bindOwned(q, ++phonePk, kEntPhone, order++, pk);
            // The area code is the three digits that start ten from the end: "5205550143" gives
            // "520", last four "0143" and local "5550143"; with fewer than ten digits it stays
            // NULL.
            q.bind(9, d.size() >= 10 ? std::optional<std::string>(d.substr(d.size() - 10, 3)) : std::nullopt);
            // Every phone row gets country code "us", whatever its number.
            q.bind(10, "us");
            q.bind(11, std::optional<std::string>(p.number));
            q.bind(12, std::optional<std::string>(p.label));
            q.bind(13, d.size() >= 4 ? std::optional<std::string>(d.substr(d.size() - 4)) : std::nullopt);
            q.bind(14, d.size() >= 7 ? std::optional<std::string>(d.substr(d.size() - 7)) : std::nullopt);
            q.bind(15, std::optional<std::string>(uuidText(rng)));
            if (auto st = q.run(); !st) return st;
        }
        // Reset so the first email, like the first phone, counts as primary.
        order = 0;
        for (const AbEmail& e : r.emails) {
            Statement& q = *email;
            bindOwned(q, ++emailPk, kEntEmail, order++, pk);
            q.bind(9, std::optional<std::string>(e.address));
            q.bind(10, std::optional<std::string>(lowerAscii(e.address)));
            q.bind(11, std::optional<std::string>(e.label));
            q.bind(12, std::optional<std::string>(uuidText(rng)));
            if (auto st = q.run(); !st) return st;
        }
        if (r.note) {
            Statement& q = *note;
            q.bind(1, ++notePk);
            // Note rows use entity 14, matching the ABCDNote row in the bookkeeping below.
            q.bind(2, std::int64_t{14});
            q.bind(3, std::int64_t{1});
            q.bind(4, pk);
            q.bind(5, r.note);
            if (auto st = q.run(); !st) return st;
        }
    }
    // Every contact belongs to the first group, when there is one.
    if (!groupPks.empty()) {
        // Contacts are linked in record order; groups after the first get no members.
        for (std::int64_t c : contactPks) {
            Statement& q = *member;
            q.bind(1, c);
            q.bind(2, groupPks.front());
            if (auto st = q.run(); !st) return st;
        }
    }
    // Each entity's Z_MAX is its highest Z_PK: the ABCDRecord row covers groups and contacts
    // together, so those two rows hold 0 and name 21, the ABCDRecord row, as their super.
    std::string bookkeeping = Strings::format(
        "INSERT INTO Z_PRIMARYKEY VALUES (%d, 'ABCDRecord', 0, %lld), (%d, 'ABCDGroup', %d, 0), "
        "(%d, 'ABCDContact', %d, 0), (%d, 'ABCDEmailAddress', 0, %lld), (%d, 'ABCDPhoneNumber', 0, %lld), "
        "(14, 'ABCDNote', 0, %lld);",
        21, (long long)pk, kEntGroup, 21, kEntContact, 21, kEntEmail, (long long)emailPk, kEntPhone,
        (long long)phonePk, (long long)notePk);
    // One metadata row with a fresh id and a NULL plist.
    bookkeeping += "INSERT INTO Z_METADATA VALUES (1, '" + uuidText(rng) + "', NULL);";
    if (auto s = db.exec(bookkeeping); !s) return s;
    if (auto s = db.exec("COMMIT"); !s) return s;
    // The result of closing the database becomes the result of the whole write.
    return db.close();
}

}  // namespace kf::sample
