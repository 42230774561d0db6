/*
 * Builds a synthetic Messages history and writes it as a SQLite database with the app's tables,
 * plus two address books. generate() forks one master Rng into a separate numbered stream per
 * stage, so each stage draws the same numbers whatever the others do. Planner fills a Plan with
 * people, handles, chats and address-book cards, and shareMessages splits the requested message
 * count among the chats. History turns each chat's count into timed sessions of rows and sorts
 * them by time. Optional planters add events and facts and return JSON keys, and MessageWriter
 * then inserts the rows in time order, so ROWIDs rise with the dates.
 */
#include "tools/SampleGen.h"

#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <nlohmann/json.hpp>
#include <numeric>

#include "support/Files.h"
#include "support/Strings.h"
#include "tools/PlantedFacts.h"
#include "tools/Prng.h"
#include "tools/SampleAddressBook.h"
#include "tools/SampleDb.h"
#include "tools/EventPlanter.h"
#include "tools/SampleModel.h"
#include "tools/SamplePlanter.h"
#include "tools/SampleText.h"
#include "tools/TypedStreamWriter.h"

namespace kf::sample {
using namespace gen;
namespace {

// ---------------------------------------------------------------- schema

const char* const kMessagesSchema = R"SQL(
CREATE TABLE _SqliteDatabaseProperties (key TEXT, value TEXT, UNIQUE(key));
CREATE TABLE deleted_messages (ROWID INTEGER PRIMARY KEY AUTOINCREMENT UNIQUE, guid TEXT NOT NULL);
CREATE TABLE chat_handle_join (chat_id INTEGER REFERENCES chat (ROWID) ON DELETE CASCADE, handle_id INTEGER REFERENCES handle (ROWID) ON DELETE CASCADE, UNIQUE(chat_id, handle_id));
CREATE TABLE sync_deleted_messages (ROWID INTEGER PRIMARY KEY AUTOINCREMENT UNIQUE, guid TEXT NOT NULL, recordID TEXT );
CREATE TABLE message_processing_task (ROWID INTEGER PRIMARY KEY AUTOINCREMENT UNIQUE, guid TEXT NOT NULL, task_flags INTEGER NOT NULL );
CREATE TABLE handle (ROWID INTEGER PRIMARY KEY AUTOINCREMENT UNIQUE, id TEXT NOT NULL, country TEXT, service TEXT NOT NULL, uncanonicalized_id TEXT, person_centric_id TEXT, UNIQUE (id, service) );
CREATE TABLE sync_deleted_chats (ROWID INTEGER PRIMARY KEY AUTOINCREMENT UNIQUE, guid TEXT NOT NULL, recordID TEXT,timestamp INTEGER);
CREATE TABLE message_attachment_join (message_id INTEGER REFERENCES message (ROWID) ON DELETE CASCADE, attachment_id INTEGER REFERENCES attachment (ROWID) ON DELETE CASCADE, UNIQUE(message_id, attachment_id));
CREATE TABLE sync_deleted_attachments (ROWID INTEGER PRIMARY KEY AUTOINCREMENT UNIQUE, guid TEXT NOT NULL, recordID TEXT );
CREATE TABLE kvtable (ROWID INTEGER PRIMARY KEY AUTOINCREMENT UNIQUE, key TEXT UNIQUE NOT NULL, value BLOB NOT NULL);
CREATE TABLE chat_message_join (chat_id INTEGER REFERENCES chat (ROWID) ON DELETE CASCADE, message_id INTEGER REFERENCES message (ROWID) ON DELETE CASCADE, message_date INTEGER DEFAULT 0, PRIMARY KEY (chat_id, message_id));
CREATE TABLE message (ROWID INTEGER PRIMARY KEY AUTOINCREMENT, guid TEXT UNIQUE NOT NULL, text TEXT, replace INTEGER DEFAULT 0, service_center TEXT, handle_id INTEGER DEFAULT 0, subject TEXT, country TEXT, attributedBody BLOB, version INTEGER DEFAULT 0, type INTEGER DEFAULT 0, service TEXT, account TEXT, account_guid TEXT, error INTEGER DEFAULT 0, date INTEGER, date_read INTEGER, date_delivered INTEGER, is_delivered INTEGER DEFAULT 0, is_finished INTEGER DEFAULT 0, is_emote INTEGER DEFAULT 0, is_from_me INTEGER DEFAULT 0, is_empty INTEGER DEFAULT 0, is_delayed INTEGER DEFAULT 0, is_auto_reply INTEGER DEFAULT 0, is_prepared INTEGER DEFAULT 0, is_read INTEGER DEFAULT 0, is_system_message INTEGER DEFAULT 0, is_sent INTEGER DEFAULT 0, has_dd_results INTEGER DEFAULT 0, is_service_message INTEGER DEFAULT 0, is_forward INTEGER DEFAULT 0, was_downgraded INTEGER DEFAULT 0, is_archive INTEGER DEFAULT 0, cache_has_attachments INTEGER DEFAULT 0, cache_roomnames TEXT, was_data_detected INTEGER DEFAULT 0, was_deduplicated INTEGER DEFAULT 0, is_audio_message INTEGER DEFAULT 0, is_played INTEGER DEFAULT 0, date_played INTEGER, item_type INTEGER DEFAULT 0, other_handle INTEGER DEFAULT 0, group_title TEXT, group_action_type INTEGER DEFAULT 0, share_status INTEGER DEFAULT 0, share_direction INTEGER DEFAULT 0, is_expirable INTEGER DEFAULT 0, expire_state INTEGER DEFAULT 0, message_action_type INTEGER DEFAULT 0, message_source INTEGER DEFAULT 0, associated_message_guid TEXT, associated_message_type INTEGER DEFAULT 0, balloon_bundle_id TEXT, payload_data BLOB, expressive_send_style_id TEXT, associated_message_range_location INTEGER DEFAULT 0, associated_message_range_length INTEGER DEFAULT 0, time_expressive_send_played INTEGER, message_summary_info BLOB, ck_sync_state INTEGER DEFAULT 0, ck_record_id TEXT, ck_record_change_tag TEXT, destination_caller_id TEXT, is_corrupt INTEGER DEFAULT 0, reply_to_guid TEXT, sort_id INTEGER, is_spam INTEGER DEFAULT 0, has_unseen_mention INTEGER DEFAULT 0, thread_originator_guid TEXT, thread_originator_part TEXT, syndication_ranges TEXT, synced_syndication_ranges TEXT, was_delivered_quietly INTEGER DEFAULT 0, did_notify_recipient INTEGER DEFAULT 0, date_retracted INTEGER DEFAULT 0, date_edited INTEGER DEFAULT 0, was_detonated INTEGER DEFAULT 0, part_count INTEGER, is_stewie INTEGER DEFAULT 0, is_kt_verified INTEGER DEFAULT 0, is_sos INTEGER DEFAULT 0, is_critical INTEGER DEFAULT 0, bia_reference_id TEXT DEFAULT NULL, fallback_hash TEXT DEFAULT NULL, associated_message_emoji TEXT DEFAULT NULL, is_pending_satellite_send INTEGER DEFAULT 0, needs_relay INTEGER DEFAULT 0, schedule_type INTEGER DEFAULT 0, schedule_state INTEGER DEFAULT 0, sent_or_received_off_grid INTEGER DEFAULT 0);
CREATE TABLE chat (ROWID INTEGER PRIMARY KEY AUTOINCREMENT, guid TEXT UNIQUE NOT NULL, style INTEGER, state INTEGER, account_id TEXT, properties BLOB, chat_identifier TEXT, service_name TEXT, room_name TEXT, account_login TEXT, is_archived INTEGER DEFAULT 0, last_addressed_handle TEXT, display_name TEXT, group_id TEXT, is_filtered INTEGER DEFAULT 0, successful_query INTEGER, engram_id TEXT, server_change_token TEXT, ck_sync_state INTEGER DEFAULT 0, original_group_id TEXT, last_read_message_timestamp INTEGER DEFAULT 0, cloudkit_record_id TEXT, last_addressed_sim_id TEXT, is_blackholed INTEGER DEFAULT 0, syndication_date INTEGER DEFAULT 0, syndication_type INTEGER DEFAULT 0, is_recovered INTEGER DEFAULT 0, is_deleting_incoming_messages INTEGER DEFAULT 0);
CREATE TABLE attachment (ROWID INTEGER PRIMARY KEY AUTOINCREMENT, guid TEXT UNIQUE NOT NULL, created_date INTEGER DEFAULT 0, start_date INTEGER DEFAULT 0, filename TEXT, uti TEXT, mime_type TEXT, transfer_state INTEGER DEFAULT 0, is_outgoing INTEGER DEFAULT 0, user_info BLOB, transfer_name TEXT, total_bytes INTEGER DEFAULT 0, is_sticker INTEGER DEFAULT 0, sticker_user_info BLOB, attribution_info BLOB, hide_attachment INTEGER DEFAULT 0, ck_sync_state INTEGER DEFAULT 0, ck_server_change_token_blob BLOB, ck_record_id TEXT, original_guid TEXT UNIQUE NOT NULL, is_commsafety_sensitive INTEGER DEFAULT 0, emoji_image_content_identifier TEXT DEFAULT NULL, emoji_image_short_description TEXT DEFAULT NULL, preview_generation_state INTEGER DEFAULT 0);
CREATE TABLE chat_recoverable_message_join (chat_id INTEGER REFERENCES chat (ROWID) ON DELETE CASCADE, message_id INTEGER REFERENCES message (ROWID) ON DELETE CASCADE, delete_date INTEGER, ck_sync_state INTEGER DEFAULT 0, PRIMARY KEY (chat_id, message_id), CHECK (delete_date != 0));
CREATE TABLE unsynced_removed_recoverable_messages (ROWID INTEGER PRIMARY KEY AUTOINCREMENT UNIQUE, chat_guid TEXT NOT NULL, message_guid TEXT NOT NULL, part_index INTEGER);
CREATE TABLE recoverable_message_part (chat_id INTEGER REFERENCES chat (ROWID) ON DELETE CASCADE, message_id INTEGER REFERENCES message (ROWID) ON DELETE CASCADE, part_index INTEGER, delete_date INTEGER, part_text BLOB NOT NULL, ck_sync_state INTEGER DEFAULT 0, PRIMARY KEY (chat_id, message_id, part_index), CHECK (delete_date != 0));
CREATE TABLE scheduled_messages_pending_cloudkit_delete (ROWID INTEGER PRIMARY KEY AUTOINCREMENT UNIQUE, guid TEXT NOT NULL, recordID TEXT );
)SQL";

// The app's main indexes, among them those the extraction queries use
// (message_idx_date, chat_message_join_idx_message_id_only). The app has ten
// more on message columns no reader here looks at; building them would double
// the time it takes to write a large sample. Built after the bulk load: one
// sort per index is much faster than maintaining them row by row.
const char* const kMessagesIndexes = R"SQL(
CREATE INDEX message_attachment_join_idx_message_id ON message_attachment_join(message_id);
CREATE INDEX chat_idx_chat_identifier_service_name ON chat(chat_identifier, service_name);
CREATE INDEX chat_handle_join_idx_handle_id ON chat_handle_join(handle_id);
CREATE INDEX message_attachment_join_idx_attachment_id ON message_attachment_join(attachment_id);
CREATE INDEX message_idx_date ON message(date);
CREATE INDEX attachment_idx_purged_attachments_v2 ON attachment(hide_attachment,ck_sync_state,transfer_state) WHERE hide_attachment=0 AND (ck_sync_state=1 OR ck_sync_state=4) AND transfer_state=0;
CREATE INDEX message_idx_thread_originator_guid ON message(thread_originator_guid);
CREATE INDEX message_idx_handle ON message(handle_id, date);
CREATE INDEX message_idx_handle_id ON message(handle_id);
CREATE INDEX chat_message_join_idx_message_id_only ON chat_message_join(message_id);
CREATE INDEX message_idx_associated_message ON message(associated_message_guid);
CREATE INDEX chat_idx_chat_identifier ON chat(chat_identifier);
CREATE INDEX message_processing_task_idx_guid_task_flags ON message_processing_task(guid, task_flags);
CREATE INDEX chat_message_join_idx_chat_id ON chat_message_join(chat_id);
CREATE INDEX message_idx_cache_has_attachments ON message(cache_has_attachments);
CREATE INDEX chat_idx_chat_room_name_service_name ON chat(room_name, service_name);
CREATE INDEX chat_idx_is_archived ON chat(is_archived);
CREATE INDEX chat_idx_group_id ON chat(group_id);
CREATE INDEX chat_message_join_idx_message_date_id_chat_id ON chat_message_join(chat_id, message_date, message_id);
CREATE INDEX message_idx_is_read ON message(is_read, is_from_me, is_finished);
CREATE INDEX chat_recoverable_message_join_message_id_idx ON chat_recoverable_message_join(message_id);
CREATE INDEX attachment_idx_is_sticker ON attachment(is_sticker);
)SQL";

// The app's triggers that are plain SQL; those that call functions of the
// Messages app itself are left out, since no other program could write to
// the database with them in place.
const char* const kMessagesTriggers = R"SQL(
CREATE TRIGGER after_delete_on_chat_message_join AFTER DELETE ON chat_message_join BEGIN     UPDATE message       SET cache_roomnames = (         SELECT group_concat(c.room_name)         FROM chat c         INNER JOIN chat_message_join j ON c.ROWID = j.chat_id         WHERE           j.message_id = OLD.message_id       )       WHERE         message.ROWID = OLD.message_id;  DELETE FROM message WHERE message.ROWID = OLD.message_id AND OLD.message_id NOT IN (SELECT chat_message_join.message_id from chat_message_join WHERE chat_message_join.message_id = OLD.message_id LIMIT 1) AND OLD.message_id NOT IN (SELECT chat_recoverable_message_join.message_id from chat_recoverable_message_join WHERE chat_recoverable_message_join.message_id = OLD.message_id LIMIT 1); END;
CREATE TRIGGER after_insert_on_message_attachment_join AFTER INSERT ON message_attachment_join BEGIN     UPDATE message       SET cache_has_attachments = 1     WHERE       message.ROWID = NEW.message_id; END;
CREATE TRIGGER after_delete_on_chat_handle_join AFTER DELETE ON chat_handle_join BEGIN     DELETE FROM handle         WHERE handle.ROWID = OLD.handle_id     AND         (SELECT 1 from chat_handle_join WHERE handle_id = OLD.handle_id LIMIT 1) IS NULL     AND         (SELECT 1 from message WHERE handle_id = OLD.handle_id LIMIT 1) IS NULL     AND         (SELECT 1 from message WHERE other_handle = OLD.handle_id LIMIT 1) IS NULL; END;
CREATE TRIGGER after_insert_on_chat_message_join  AFTER INSERT ON chat_message_join BEGIN     UPDATE message       SET cache_roomnames = (         SELECT group_concat(c.room_name)         FROM chat c         INNER JOIN chat_message_join j ON c.ROWID = j.chat_id         WHERE           j.message_id = NEW.message_id       )       WHERE         message.ROWID = NEW.message_id; END;
CREATE TRIGGER after_delete_on_message AFTER DELETE ON message BEGIN     DELETE FROM handle         WHERE handle.ROWID = OLD.handle_id     AND         (SELECT 1 from chat_handle_join WHERE handle_id = OLD.handle_id LIMIT 1) IS NULL     AND         (SELECT 1 from message WHERE handle_id = OLD.handle_id LIMIT 1) IS NULL     AND         (SELECT 1 from message WHERE other_handle = OLD.handle_id LIMIT 1) IS NULL; END;
CREATE TRIGGER update_message_date_after_update_on_message AFTER UPDATE OF date ON message BEGIN UPDATE chat_message_join SET message_date = NEW.date WHERE message_id = NEW.ROWID AND message_date != NEW.date; END;
CREATE TRIGGER add_to_sync_deleted_messages AFTER DELETE ON message BEGIN     INSERT INTO sync_deleted_messages (guid, recordID) VALUES (OLD.guid, OLD.ck_record_id); END;
CREATE TRIGGER after_delete_on_chat_recoverable_message_join AFTER DELETE ON chat_recoverable_message_join BEGIN     UPDATE message       SET cache_roomnames = (         SELECT group_concat(c.room_name)         FROM chat c         INNER JOIN chat_message_join j ON c.ROWID = j.chat_id         WHERE           j.message_id = OLD.message_id       )       WHERE         message.ROWID = OLD.message_id;  DELETE FROM message WHERE message.ROWID = OLD.message_id AND OLD.message_id NOT IN (SELECT chat_message_join.message_id from chat_message_join WHERE chat_message_join.message_id = OLD.message_id LIMIT 1) AND OLD.message_id NOT IN (SELECT chat_recoverable_message_join.message_id from chat_recoverable_message_join WHERE chat_recoverable_message_join.message_id = OLD.message_id LIMIT 1); END;
CREATE TRIGGER after_delete_on_chat AFTER DELETE ON chat BEGIN DELETE FROM chat_message_join WHERE chat_id = OLD.ROWID; END;
CREATE TRIGGER add_to_sync_deleted_attachments AFTER DELETE ON attachment BEGIN     INSERT INTO sync_deleted_attachments (guid, recordID) VALUES (OLD.guid, OLD.ck_record_id); END;
CREATE TRIGGER delete_associated_messages_after_delete_on_message AFTER DELETE ON message BEGIN DELETE FROM message WHERE (OLD.associated_message_guid IS NULL AND associated_message_guid IS NOT NULL AND guid = OLD.associated_message_guid); END;
CREATE TRIGGER add_to_deleted_messages AFTER DELETE ON message BEGIN     INSERT INTO deleted_messages (guid) VALUES (OLD.guid); END;
CREATE TRIGGER after_delete_on_message_attachment_join AFTER DELETE ON message_attachment_join BEGIN     DELETE FROM attachment         WHERE attachment.ROWID = OLD.attachment_id     AND         (SELECT 1 from message_attachment_join WHERE attachment_id = OLD.attachment_id LIMIT 1) IS NULL; END;
CREATE TRIGGER update_last_failed_message_date AFTER UPDATE OF error ON message WHEN   NEW.error != 0 AND NEW.date > COALESCE((SELECT value FROM kvtable WHERE key = 'lastFailedMessageDate'), 0) BEGIN   INSERT OR REPLACE INTO kvtable (key, value) VALUES ('lastFailedMessageDate', NEW.date);   INSERT OR REPLACE INTO kvtable (key, value) VALUES ('lastFailedMessageRowID', NEW.rowID); END;
)SQL";



// "Tue, Mar 4" for the first working day on or after `t`.
std::string dayText(double t) {
    static const char* const wd[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* const mo[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    // Moves forward past Sundays and Saturdays. ((days % 7) + 11) % 7 turns day 0 into index 4
    // ("Thu" in wd) and stays non-negative for negative days, since C++ % keeps the sign of the
    // dividend; the same index picks the weekday name below, and c.month is 1-based, hence the -
    // 1.
    std::int64_t days = unixDay(t);
    while (((days % 7) + 11) % 7 == 0 || ((days % 7) + 11) % 7 == 6) ++days;
    Civil c = civilFromDays(days);
    return Strings::format("%s, %s %d", wd[((days % 7) + 11) % 7], mo[c.month - 1], c.day);
}

// A ten-digit North American number the way people type it, in one of seven styles.
std::string usForm(const std::string& ten, int style) {
    // Expects at least ten digits: area code, exchange and line. For ten = "6145550123", style 3
    // gives "1 (614) 555 0123" and style 9 wraps to 2, giving "614.555.0123"; callers pass row
    // indices as styles, so the forms vary from person to person.
    const std::string a = ten.substr(0, 3), e = ten.substr(3, 3), l = ten.substr(6, 4);
    switch (style % 7) {
        case 0: return "(" + a + ") " + e + "-" + l;
        case 1: return "+1 " + a + "-" + e + "-" + l;
        case 2: return a + "." + e + "." + l;
        case 3: return "1 (" + a + ") " + e + " " + l;
        case 4: return "+1 (" + a + ") " + e + "-" + l;
        case 5: return a + " " + e + " " + l;
        default: return a + "-" + e + "-" + l;
    }
}

// Returns one weight per Topic, indexed by its enum value, which History::pickTopic passes to
// rng.weighted; topics left out weigh 0, and a topic listed twice keeps its last weight.
std::vector<double> topicWeights(std::initializer_list<std::pair<Topic, double>> list) {
    std::vector<double> w(static_cast<std::size_t>(Topic::count), 0.0);
    for (auto [t, x] : list) w[static_cast<std::size_t>(t)] = x;
    return w;
}

// Fills a Voice by role from fixed aggregates, and roles without a case get the last one. Exactly
// one rng.unit() call is made per person whatever the role, so later people's draws do not depend
// on which role came before.
Voice voiceFor(Role role, Rng& rng) {
    Voice v;
    switch (role) {
        case Role::partner: v = {0.4, 0.25, 0.8, 0.4, 0, Language::english, {"❤️", "🥰", "😘", "😂", "🙈"}}; break;
        case Role::mom: v = {0.05, 0.35, 0.9, 0.8, 0, Language::english, {"😘", "❤️", "🙏", "😊", "👍", "👨‍👩‍👧"}}; break;
        case Role::dad: v = {0.0, 0.03, 0.0, 0.0, 0, Language::english, {"👍"}}; break;
        case Role::sibling: v = {0.5, 0.2, 0.6, 0.3, 0, Language::english, {"😂", "🙄", "💀", "🫶"}}; break;
        case Role::bff:
        case Role::bff2: v = {0.9, 0.35, 0.5, 0.6, 0, Language::english, {"😂😂", "💀", "😭", "🔥", "👀", "🫠"}}; break;
        case Role::colleagueOld:
        case Role::colleagueNew: v = {0.2, 0.08, 0.5, 0.1, 0, Language::english, {"👍", "🙌", "😅"}}; break;
        case Role::acquaintance: v = {0.3, 0.05, 0.5, 0.1, 0, Language::english, {"🙂", "👍"}}; break;
        default: v = {0.4, 0.15, 0.6, 0.3, 0, Language::english, {"😂", "🎉", "❤️", "😊", "👍🏽"}}; break;
    }
    // (unit() - 0.5) * 0.2 moves lowercase by less than 0.1 either way; clamping keeps it a
    // probability, so 0.95 plus 0.08 becomes 1.0.
    v.lowercase = std::clamp(v.lowercase + (rng.unit() - 0.5) * 0.2, 0.0, 1.0);
    return v;
}

// ---------------------------------------------------------------- automated senders

struct BizSpec {
    Biz kind;
    std::string handle;
    std::optional<std::string> organization;   // when the address book knows the sender
    // The number in the form the address book stores it; empty for senders without a card.
    std::string abNumber;
    // from is the year the sender starts and intensity its weight in shareMessages. replyRate
    // becomes the chat's fromMe, which History::generate uses as the chance that a session is two
    // rows, the sender's message and the user's reply.
    double from, intensity, replyRate;
    std::vector<std::string> replies;
};

// Draws the opening text an automated sender writes at Unix time t. Dates in it are whole days
// after t, moved to a working day by dayText, and place names come from the text bank's slots for
// the given moment.
std::string bizText(Biz kind, double t, const TextBank& bank, const Moment& when, Rng& rng) {
    const Persona& p = bank.persona();
    // A zero-padded six-digit code from 000000 to 999999.
    auto code = [&] { return Strings::format("%06d", static_cast<int>(rng.below(1000000))); };
    // Dollars from rng.range(3, 240) and cents 0 to 99, for example "$17.05".
    auto amount = [&] { return Strings::format("$%d.%02d", static_cast<int>(rng.range(3, 240)), static_cast<int>(rng.below(100))); };
    // An hour from rng.range(8, 17), on the hour or half hour in 12-hour form: 13 shows as "1:30
    // PM", 12 as "12:00 PM" and 9 as "9:00 AM".
    auto clock = [&] {
        const int hour = static_cast<int>(rng.range(8, 17));
        return Strings::format("%d:%s %s", hour > 12 ? hour - 12 : hour, rng.chance(0.5) ? "00" : "30",
                               hour >= 12 ? "PM" : "AM");
    };
    static const std::vector<std::string> services = {"Cashly", "RideNow", "Snapbox", "Parcelo", "Kitefin"};
    static const std::vector<std::string> merchants = {"TRADER JOE'S", "SHELL OIL", "AMZN MKTP", "CAFE MARGAUX",
                                                       "CITY LIGHT", "REI #118", "WALGREENS"};
    static const std::vector<std::string> stores = {"Parcelo", "Harbor Outfitters", "Bookshop", "Kitchen Supply Co"};
    switch (kind) {
        case Biz::verification:
            return rng.chance(0.5) ? "Your " + rng.pick(services) + " verification code is " + code() +
                                         ". Don't share this code with anyone."
                                   : code() + " is your " + rng.pick(services) + " login code. It expires in 10 minutes.";
        case Biz::bank:
            return "Harbor Bank: A purchase of " + amount() + " at " + rng.pick(merchants) +
                   " was approved on your card ending " + Strings::format("%04d", 4821) + ". Not you? Reply NO.";
        case Biz::pharmacy:
            return "Harbor Pharmacy: Your prescription is ready for pickup at 1420 " + bank.slot("street", "", when, rng) +
                   ". Reply STOP to opt out.";
        case Biz::dentist:
            return "Hi " + p.me + ", this is a reminder of your appointment at Bright Smile Dental on " +
                   dayText(t + 2 * 86400) + " at " + clock() + ". Reply C to confirm or call us to reschedule.";
        case Biz::delivery:
            return "Parcelo: Your package from " + rng.pick(stores) + " was delivered. Photo: https://prcl.example/p/" + code();
        case Biz::airline:
            return "Skyline Air: Flight SK" + std::to_string(rng.range(100, 2999)) + " to " +
                   bank.slot("dest", "", when, rng) + " on " + dayText(t + 86400) + " is on time. Boarding begins at " +
                   clock() + ", gate B" + std::to_string(rng.range(2, 40)) + ".";
        case Biz::parking:
            return "Your parking session in zone " + std::to_string(rng.range(1100, 1499)) +
                   " ends in 10 minutes. Extend at parkwise.example/x";
        case Biz::vet:
            return "Lakeside Vet Clinic: " + p.pet + " is due for " +
                   (rng.chance(0.5) ? std::string("annual vaccines") : std::string("a dental check")) +
                   ". Book online or reply to this message.";
        case Biz::carrier:
            return "Free Msg: Your bill is ready. Amount due: " + amount() + ". Manage your account at my.example.com";
        case Biz::salon:
            return "Fade Studio: your appointment is confirmed for " + dayText(t + 3 * 86400) + " at " + clock() +
                   ". Reply C to confirm, R to reschedule.";
    }
    // Reached only for a Biz value outside the cases above.
    return "Reminder";
}


// Returns the 1-based position of the (id, service) pair in plan.handles, which writeChats uses as
// that handle's ROWID. A pair already present is reused and keeps the country and uncanonical form
// of its first call; the same id under another service gets a row of its own. The search is linear
// in the number of handles.
int addHandle(Plan& plan, const std::string& id, const std::string& service, const std::string& country,
              std::optional<std::string> uncanonical = std::nullopt) {
    for (std::size_t i = 0; i < plan.handles.size(); ++i)
        if (plan.handles[i].id == id && plan.handles[i].service == service) return static_cast<int>(i) + 1;
    plan.handles.push_back({id, service, country, std::move(uncanonical)});
    return static_cast<int>(plan.handles.size());
}

// Fills the Plan in the order run() calls its steps. People come first, since chats look them up
// by index, and businesses before address books, since makeAddressBooks reads biz_. All random
// choices come from rng_ and all local numbers from one counter, so reordering steps changes the
// whole plan.
class Planner {
public:
    Planner(Plan& plan, int contacts, Rng rng) : plan_(plan), rng_(rng), contacts_(contacts) {}

    void run();

private:
    void makePeople();
    void makeOneToOneChats();
    void makeGroups();
    void makeBusinesses();
    void makeAddressBooks();
    // Hands out "5550100", "5550101" and so on. One counter serves the user, the people, the old
    // number, the businesses and the quiet contacts, so no two calls return the same digits.
    std::string nextLine() { return Strings::format("555%04d", 100 + lineNumber_++); }
    int directChat(int person, const std::string& handleId, const std::string& service, double from, double to,
                   double intensity);
    void group(const std::vector<int>& members, std::vector<std::string> names, bool nullName, double from,
               double to, double intensity, std::vector<double> topics);
    // Index in plan_.people of the nth (0-based) person with this role, or -1 when there are
    // fewer; group() drops the -1 entries.
    int find(Role role, int nth = 0) const;

    Plan& plan_;
    Rng rng_;
    int contacts_;
    int lineNumber_ = 0;
    std::vector<BizSpec> biz_;
};

int Planner::find(Role role, int nth) const {
    for (std::size_t i = 0; i < plan_.people.size(); ++i)
        if (plan_.people[i].role == role && nth-- == 0) return static_cast<int>(i);
    return -1;
}

// The first seven contacts take the core roles in order, and the rest cycle through twelve roles.
// With contacts = 10, the three after the core roles are friendRole, colleagueOld and
// acquaintance. Names come from shuffled lists and repeat once a list runs out. from and to are
// years since the start of the history; intensity is the weight shareMessages gives the person's
// chats.
void Planner::makePeople() {
    const Persona& ps = plan_.persona;
    std::vector<std::string> firsts = {"Aisha", "Ben", "Caleb", "Clara", "Diego", "Emily", "Ethan", "Felix",
                                       "Grace", "Hugo", "Ines", "Jonah", "Kira", "Leah", "Leo", "Liam",
                                       "Lucía", "Marco", "Mia", "Nina", "Olivia", "Owen", "Quinn", "Rosa",
                                       "Renée", "André", "Søren", "Theo", "Uma", "Vera", "Will", "Yara",
                                       "Zach", "Ivy", "Amir", "Beatriz", "Cole", "Dara", "Elliot", "Farah",
                                       "Gus", "Hana", "Isaac", "Jade", "Kofi", "Lena", "Milo", "Noor"};
    std::vector<std::string> lasts = {"Nguyen", "Garcia", "Patel", "Kim", "Johnson", "O'Brien", "Müller",
                                      "Rossi", "Silva", "Cohen", "Chen", "Dubois", "Haddad", "Kowalski",
                                      "Larsen", "Martínez", "Novak", "Okafor", "Reyes", "Schmidt", "Walsh",
                                      "Young", "Brooks", "Foster", "Hayes", "Bianchi", "Andersson", "Ortiz"};
    rng_.shuffle(firsts);
    rng_.shuffle(lasts);
    std::size_t nf = 0, nl = 0;
    auto nextFirst = [&] { return firsts[nf++ % firsts.size()]; };
    auto nextLast = [&] { return lasts[nl++ % lasts.size()]; };

    static const std::vector<Role> core = {Role::partner, Role::mom, Role::bff, Role::sibling,
                                           Role::bff2, Role::dad, Role::sibPartner};
    static const std::vector<Role> cycle = {Role::friendRole, Role::colleagueOld, Role::acquaintance,
                                            Role::colleagueNew, Role::friendRole, Role::acquaintance,
                                            Role::colleagueNew, Role::relative, Role::acquaintance,
                                            Role::colleagueOld, Role::friendRole, Role::acquaintance};
    int friends = 0, newColleagues = 0, acquaintances = 0;
    const std::string home = "614";   // the family lives where the user grew up
    for (int i = 0; i < contacts_; ++i) {
        Role role = i < static_cast<int>(core.size()) ? core[std::size_t(i)]
                                                       : cycle[std::size_t(i - int(core.size())) % cycle.size()];
        Person p;
        p.role = role;
        p.voice = voiceFor(role, rng_);
        std::string area = ps.areaCode;
        switch (role) {
            // Core people have fixed intensities, from 40 for the partner down to 0.6 for the
            // sibling's partner. The family keeps the home area code, and the sibling's partner
            // starts a year before ps.sibWedding.
            case Role::partner: p.first = ps.partner; p.last = nextLast(); p.from = ps.metPartner; p.intensity = 40; break;
            case Role::mom: p.first = rng_.chance(0.5) ? "Linda" : "Susan"; p.last = ps.family; area = home; p.intensity = 9; break;
            case Role::dad: p.first = rng_.chance(0.5) ? "Richard" : "Mark"; p.last = ps.family; area = home; p.intensity = 2.5; break;
            case Role::sibling: p.first = ps.sib; p.last = ps.family; area = home; p.intensity = 7; break;
            case Role::sibPartner: p.first = ps.sibPartner; p.last = nextLast(); area = home; p.from = ps.sibWedding - 1; p.intensity = 0.6; break;
            case Role::bff: p.first = ps.bff; p.last = nextLast(); p.intensity = 16; break;
            case Role::bff2: p.first = ps.bff2; p.last = nextLast(); p.intensity = 9; break;
            case Role::friendRole:
                p.first = nextFirst(); p.last = nextLast();
                // A friend starts rng_.range(0, 40) tenths of a year in. Three in ten drift away
                // 1.5 to 4.5 years later, and the rest stay to the end.
                p.from = static_cast<double>(rng_.range(0, 40)) / 10.0;
                p.to = rng_.chance(0.3) ? p.from + 1.5 + rng_.unit() * 3 : kSpanYears;
                p.intensity = 1.5 + rng_.unit() * 3;
                // The first four friends get fixed names with a second language, an e-mail-only
                // account or a foreign number, and the fifth gets an out-of-town area code. The
                // name draws above still happen, so later draws are unchanged.
                if (friends == 0) { p.first = "José"; p.last = "Ramírez"; p.voice.language = Language::spanish; p.voice.foreign = 0.25; }
                if (friends == 1) { p.first = "Zoë"; p.last = "Lambert"; p.voice.language = Language::french; p.voice.foreign = 0.25; p.emailOnly = true; }
                if (friends == 2) { p.first = "Yuki"; p.last = "Tanaka"; p.voice.language = Language::japanese; p.voice.foreign = 0.3; p.country = "jp"; }
                if (friends == 3) { p.first = "Niamh"; p.last = "Byrne"; p.country = "gb"; }
                if (friends == 4) area = "415";
                ++friends;
                break;
            case Role::colleagueOld:
                p.first = nextFirst(); p.last = nextLast();
                // Old colleagues start in the first 1.5 years and stop within 0.8 years after
                // ps.newJob, capped at kSpanYears; the old-company group ends at ps.newJob as
                // well.
                p.from = rng_.unit() * 1.5; p.to = std::min(kSpanYears, ps.newJob + rng_.unit() * 0.8);
                p.intensity = 1.5 + rng_.unit() * 2;
                break;
            case Role::colleagueNew:
                p.first = nextFirst(); p.last = nextLast();
                // New colleagues start up to half a year after the job change. The first gets a
                // fixed name, a Chinese voice and, below, an e-mail address beside the phone.
                p.from = ps.newJob + rng_.unit() * 0.5; p.intensity = 1.5 + rng_.unit() * 2.5;
                if (newColleagues == 0) { p.first = "Wei"; p.last = "Chen"; p.voice.language = Language::chinese; p.voice.foreign = 0.1; }
                ++newColleagues;
                break;
            case Role::acquaintance:
                p.first = nextFirst(); p.last = nextLast();
                // Acquaintances are brief: they start anywhere in the first 7.5 years and stay 0.1
                // to 1.5 years, cut off at kSpanYears.
                p.from = rng_.unit() * 7.5; p.to = std::min(kSpanYears, p.from + 0.1 + rng_.unit() * 1.4);
                p.intensity = 1 + rng_.unit() * 2;
                if (acquaintances == 0) p.last = "Nakamura";
                ++acquaintances;
                break;
            case Role::relative: p.first = nextFirst(); p.last = ps.family; area = home; p.intensity = 0.5; break;
        }
        // The person's index before the push. Chats refer to people by it, and the US number
        // styles below depend on it.
        const int index = static_cast<int>(plan_.people.size());
        // Japanese mobile: local "90" plus eight random digits. For local "9012345678" the handle
        // is "+819012345678" and the book shows "090-1234-5678".
        if (p.country == "jp") {
            std::string local = Strings::format("90%04d%04d", static_cast<int>(rng_.below(10000)), static_cast<int>(rng_.below(10000)));
            p.phone = "+81" + local;
            p.handleForm = p.phone;
            p.abPhone = "0" + local.substr(0, 2) + "-" + local.substr(2, 4) + "-" + local.substr(6);
        } else if (p.country == "gb") {
            // British mobile in the 07700 900 range with three random digits: local "7700900123"
            // becomes "+447700900123", shown as "07700 900123" in the book.
            std::string local = Strings::format("7700900%03d", static_cast<int>(rng_.below(1000)));
            p.phone = "+44" + local;
            p.handleForm = p.phone;
            p.abPhone = "0" + local.substr(0, 4) + " " + local.substr(4);
        } else {
            // Ten digits from the area code and the next line. Index 17 ends in 7, so its handle
            // is stored as typed, "(614) 555-0123"; an index ending in 8 gets the dashed form; all
            // others get the canonical +1 form. The book's form uses index % 7, which is 3 for
            // index 17.
            std::string ten = area + nextLine();
            p.phone = "+1" + ten;
            // Most handles are stored canonically; some the way they were typed.
            int style = index % 10;
            p.handleForm = style == 7 ? usForm(ten, 0) : style == 8 ? usForm(ten, 6) : p.phone;
            p.abPhone = usForm(ten, index);
        }
        // E-mail for the e-mail-only friend and for the first new colleague. The handle keeps its
        // mixed case, and the book gets an ASCII-lowercased copy; "Zoë" is spelled "Zoe" in the
        // address.
        if (p.emailOnly || (role == Role::colleagueNew && p.first == "Wei")) {
            std::string e = p.first == "Zoë" ? std::string("Zoe") : p.first;
            std::string domain = p.emailOnly ? "iCloud.com" : "Fernleaf.io";
            p.email = e + "." + p.last + "@" + domain;
            std::string lower = *p.email;
            for (char& c : lower)
                if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
            p.abEmail = lower;
        }
        // Decides which books hold the person: main, second, both or none. The acquaintance count
        // was already raised above, so acquaintances <= 2 sends the first two to the main book; u
        // is still drawn for each acquaintance.
        switch (role) {
            case Role::colleagueOld: p.ab = rng_.chance(0.7) ? AbPlace::second : AbPlace::none; break;
            case Role::colleagueNew:
            case Role::sibPartner: p.ab = AbPlace::second; break;
            case Role::mom: p.ab = AbPlace::both; break;
            case Role::friendRole: p.ab = rng_.chance(0.2) ? AbPlace::both : AbPlace::main; break;
            case Role::acquaintance: {
                double u = rng_.unit();
                p.ab = acquaintances <= 2 ? AbPlace::main : u < 0.4 ? AbPlace::main : u < 0.6 ? AbPlace::second : AbPlace::none;
                break;
            }
            default: p.ab = AbPlace::main; break;
        }
        plan_.people.push_back(std::move(p));
    }
}

// Adds a one-to-one chat and returns its 1-based index, which is the chat's ROWID in writeChats;
// handleId must not be empty. Typed numbers, neither an e-mail nor starting with "+", are also
// kept as the handle's uncanonicalized form. The window is clamped to [0, kSpanYears]. A quarter
// of these chats get a NULL display name and the rest an empty one. The role sets session length,
// reply share, tapback and attachment rates and topics; other fields keep ChatPlan's defaults.
int Planner::directChat(int person, const std::string& handleId, const std::string& service, double from, double to,
                        double intensity) {
    const Person& p = plan_.people[std::size_t(person)];
    ChatPlan c;
    c.person = person;
    c.handle = addHandle(plan_, handleId, service, p.country,
                         handleId.find('@') == std::string::npos && handleId[0] != '+'
                             ? std::optional<std::string>(handleId) : std::nullopt);
    c.joinHandles = {c.handle};
    c.identifier = handleId;
    c.service = service;
    // Service and handle joined by ";-;", for example "SMS;-;+16145550123"; group guids use ";+;"
    // instead.
    c.guid = service + ";-;" + handleId;
    c.displayName = rng_.chance(0.25) ? std::nullopt : std::optional<std::string>("");
    c.from = std::max(from, 0.0);
    c.to = std::min(to, kSpanYears);
    c.intensity = intensity;
    switch (p.role) {
        case Role::partner:
            c.sessionMean = 7; c.tapbackRate = 0.06; c.attachmentRate = 0.06;
            c.topics = topicWeights({{Topic::logistics, 3}, {Topic::food, 2}, {Topic::romance, 2}, {Topic::travel, 1.5},
                                     {Topic::work, 1.5}, {Topic::pet, 1.5}, {Topic::checkin, 1}, {Topic::media, 1},
                                     {Topic::plans, 1}, {Topic::family, 0.7}, {Topic::home, 0.8}, {Topic::hobby, 0.6}});
            break;
        case Role::mom:
            c.sessionMean = 5; c.fromMe = 0.42; c.tapbackRate = 0.05;
            c.topics = topicWeights({{Topic::family, 3}, {Topic::checkin, 2}, {Topic::celebrate, 0.8}, {Topic::food, 0.8},
                                     {Topic::travel, 0.5}, {Topic::work, 0.5}, {Topic::pet, 0.5}, {Topic::home, 0.5}});
            break;
        case Role::dad:
            c.sessionMean = 3; c.tapbackRate = 0.0; c.attachmentRate = 0.02;   // an SMS phone: no tapbacks
            c.topics = topicWeights({{Topic::family, 1.5}, {Topic::media, 1}, {Topic::work, 1}, {Topic::home, 1.2},
                                     {Topic::travel, 0.4}, {Topic::celebrate, 0.4}});
            break;
        case Role::sibling:
        case Role::sibPartner:
        case Role::relative:
            c.sessionMean = 4;
            c.topics = topicWeights({{Topic::family, 2}, {Topic::celebrate, 1}, {Topic::media, 1}, {Topic::plans, 1},
                                     {Topic::gossip, 0.5}, {Topic::food, 0.5}});
            break;
        case Role::bff:
        case Role::bff2:
            c.sessionMean = 9; c.tapbackRate = 0.06; c.attachmentRate = 0.05;
            c.topics = topicWeights({{Topic::hobby, 2}, {Topic::plans, 2}, {Topic::checkin, 1.5}, {Topic::media, 1.5},
                                     {Topic::work, 1}, {Topic::travel, 1}, {Topic::food, 1}, {Topic::gossip, 1.2}});
            break;
        case Role::friendRole:
            c.sessionMean = 5; c.tapbackRate = 0.04;
            c.topics = topicWeights({{Topic::plans, 2}, {Topic::hobby, 1}, {Topic::celebrate, 0.6}, {Topic::checkin, 1},
                                     {Topic::media, 1}, {Topic::food, 0.7}, {Topic::travel, 0.5}});
            break;
        case Role::colleagueOld:
        case Role::colleagueNew:
            c.sessionMean = 4; c.fromMe = 0.47; c.tapbackRate = 0.03; c.attachmentRate = 0.02;
            c.topics = topicWeights({{Topic::work, 3}, {Topic::plans, 1}, {Topic::food, 0.5}, {Topic::celebrate, 0.3}});
            break;
        case Role::acquaintance:
            c.sessionMean = 3; c.fromMe = 0.45; c.tapbackRate = 0.02; c.attachmentRate = 0.02;
            c.topics = topicWeights({{Topic::favor, 2}, {Topic::plans, 1}, {Topic::hobby, 0.6}, {Topic::celebrate, 0.3}});
            break;
    }
    plan_.chats.push_back(std::move(c));
    return static_cast<int>(plan_.chats.size());
}

// Gives each person a chat on their main handle, which is the e-mail for the e-mail-only friend.
// Dad's chat goes over SMS and everyone else's over iMessage. Three cases below add further chats.
void Planner::makeOneToOneChats() {
    const Persona& ps = plan_.persona;
    for (int i = 0; i < static_cast<int>(plan_.people.size()); ++i) {
        const Person& p = plan_.people[std::size_t(i)];
        const std::string mainHandle = p.emailOnly ? *p.email : p.handleForm;
        const std::string service = p.role == Role::dad ? "SMS" : "iMessage";
        // bff2's old number is a fresh local line, kept in oldPhone for the address book. Each of
        // the two chats has its own window and the person's full intensity.
        if (p.role == Role::bff2) {
            // A changed number: the old one until year 3, the new one after.
            std::string old = "+1" + ps.areaCode + nextLine();
            plan_.people[std::size_t(i)].oldPhone = old;
            directChat(i, old, service, p.from, 3.0, p.intensity);
            directChat(i, mainHandle, service, 3.0, p.to, p.intensity);
            continue;
        }
        directChat(i, mainHandle, service, p.from, p.to, p.intensity);
        // The SMS twin has the same id but another service, so addHandle gives it a handle row of
        // its own.
        if (p.role == Role::mom) directChat(i, mainHandle, "SMS", 0, 3.0, 0.8);   // when iMessage failed over
        // Applies to the first new colleague, whose e-mail sits beside a phone number; the e-mail
        // chat gets 30% of the intensity.
        if (p.email && !p.emailOnly) directChat(i, *p.email, "iMessage", p.from, p.to, p.intensity * 0.3);
    }
}

// Adds a group chat from the people who exist and skips it when fewer than two remain. names lists
// the titles in order: the last is the display name, and History::generate spreads a rename to
// each over the chat's sessions. memberHandles lines up with members, so one speaker index selects
// both. The user's share shrinks with group size: three members give min(0.5, 1.3 / 4) = 0.325.
void Planner::group(const std::vector<int>& members, std::vector<std::string> names, bool nullName, double from,
                    double to, double intensity, std::vector<double> topics) {
    std::vector<int> present;
    for (int m : members)
        if (m >= 0) present.push_back(m);
    if (present.size() < 2) return;
    ChatPlan c;
    c.group = true;
    // An 18-digit number after "chat", taken modulo 10^18; the same string is the room name and
    // the tail of the guid.
    c.identifier = Strings::format("chat%018llu", (unsigned long long)(rng_.next() % 1000000000000000000ull));
    c.guid = "iMessage;+;" + c.identifier;
    c.service = "iMessage";
    c.roomName = c.identifier;
    c.groupId = uuidText(rng_);
    c.names = std::move(names);
    // Without names, nullName chooses between a NULL display name and an empty one.
    c.displayName = !c.names.empty() ? std::optional<std::string>(c.names.back())
                                     : nullName ? std::nullopt : std::optional<std::string>("");
    c.members = present;
    for (int m : present) {
        const Person& p = plan_.people[std::size_t(m)];
        int h = addHandle(plan_, p.emailOnly ? *p.email : p.handleForm, "iMessage", p.country);
        c.memberHandles.push_back(h);
        c.joinHandles.push_back(h);
        // Her number is also known over SMS: the same text under a second handle row.
        if (p.role == Role::mom) c.joinHandles.push_back(addHandle(plan_, p.handleForm, "SMS", p.country));
    }
    c.from = std::max(0.0, from);
    c.to = std::min(kSpanYears, to);
    c.intensity = intensity;
    c.sessionMean = 8;
    c.fromMe = std::min(0.5, 1.3 / static_cast<double>(present.size() + 1));
    c.tapbackRate = 0.06;
    c.attachmentRate = 0.06;
    c.topics = std::move(topics);
    plan_.chats.push_back(std::move(c));
}

// Membership goes through find, so with few contacts some members are missing and groups left with
// fewer than two are not made. Windows are in years since the start; the trip chat is busy only
// from 5.65 to 6.05.
void Planner::makeGroups() {
    const Persona& ps = plan_.persona;
    group({find(Role::mom), find(Role::sibling), find(Role::sibPartner), find(Role::relative)},
          {ps.family + " family", ps.family + " fam 🏡"}, false, 0.5, kSpanYears, 9,
          topicWeights({{Topic::family, 3}, {Topic::celebrate, 1.5}, {Topic::food, 1}, {Topic::pet, 0.5}}));
    group({find(Role::bff), find(Role::bff2), find(Role::friendRole, 0), find(Role::friendRole, 3)}, {}, true, 0,
          kSpanYears, 12,
          topicWeights({{Topic::plans, 3}, {Topic::media, 1}, {Topic::celebrate, 1}, {Topic::hobby, 1},
                        {Topic::gossip, 0.8}, {Topic::travel, 0.5}}));
    auto work = topicWeights({{Topic::workGroup, 3}, {Topic::work, 1}, {Topic::plans, 0.5}});
    group({find(Role::colleagueOld, 0), find(Role::colleagueOld, 1), find(Role::colleagueOld, 2)},
          {ps.oldCompany + " crew"}, false, 0.2, ps.newJob, 6, work);
    group({find(Role::colleagueNew, 0), find(Role::colleagueNew, 1), find(Role::colleagueNew, 2),
           find(Role::colleagueNew, 3)},
          {ps.newCompany + " team", ps.newCompany + " team 🚀"}, false, ps.newJob + 0.1, kSpanYears, 7, work);
    // Needs at least seven destinations; the trip's second name carries the calendar year six
    // years after the start.
    const std::string dest = ps.destinations[6];
    const int tripYear = civilFromDays(unixDay(plan_.start + 6.0 * kYear)).year;
    group({find(Role::partner), find(Role::bff), find(Role::friendRole, 0)},
          {dest + " trip", dest + " " + std::to_string(tripYear) + " ✈️"}, false, 5.65, 6.05, 25,
          topicWeights({{Topic::travel, 4}, {Topic::plans, 1}, {Topic::food, 0.5}}));
    static const std::vector<std::vector<std::string>> hobbyGroups = {
        {"Tuesday climbers", "Tuesday climbers 🧗"}, {"Run club 🏃"}, {"Bread nerds", "Bread nerds 🍞"},
        {"Photo walk crew 📷"}};
    // ps.hobby selects the titles and must be 0 to 3.
    group({find(Role::acquaintance, 0), find(Role::acquaintance, 1), find(Role::acquaintance, 2), find(Role::bff)},
          hobbyGroups[std::size_t(ps.hobby)], false, 1.0, kSpanYears, 5,
          topicWeights({{Topic::hobby, 4}, {Topic::plans, 1}}));
    // The fourth to sixth acquaintances share a chat from ps.movedIn on, about home and favors.
    group({find(Role::acquaintance, 3), find(Role::acquaintance, 4), find(Role::acquaintance, 5)}, {}, false,
          ps.movedIn, kSpanYears, 1.5, topicWeights({{Topic::home, 2}, {Topic::favor, 1}, {Topic::plans, 0.5}}));
}

// Every spec becomes an automated chat. An e-mail handle goes over iMessage and anything else over
// SMS, so short codes such as "32665" are SMS handles stored as given.
void Planner::makeBusinesses() {
    const Persona& ps = plan_.persona;
    const std::string area = ps.areaCode;
    auto local = [&] { return area + nextLine(); };
    // A declaration with several declarators initialises them left to right, so the dentist, the
    // vet and the salon get consecutive lines.
    std::string dentist = local(), vet = local(), salon = local();
    biz_ = {
        {Biz::verification, "32665", std::nullopt, "", 0.5, 6, 0, {}},
        {Biz::bank, "227898", "Harbor Bank", "227898", 0.2, 4, 0.02, {"YES"}},
        {Biz::pharmacy, "796246", std::nullopt, "", 2.0, 1, 0.03, {"thanks"}},
        {Biz::dentist, "+1" + dentist, "Bright Smile Dental", usForm(dentist, 0), 0.0, 1.5, 0.35, {"C", "c", "C thanks"}},
        {Biz::delivery, "47177", std::nullopt, "", 1.0, 5, 0, {}},
        {Biz::airline, "noreply@alerts.skylineair.com", std::nullopt, "", 2.5, 1.2, 0, {}},
        {Biz::parking, "NoReply@ParkWise.com", std::nullopt, "", 3.0, 3, 0, {}},
        {Biz::vet, "+1" + vet, "Lakeside Vet Clinic", usForm(vet, 2), ps.gotPet, 1.2, 0.1, {"thank you!"}},
        {Biz::carrier, "262966", std::nullopt, "", 0.0, 4, 0.01, {"STOP"}},
        {Biz::salon, "+1" + salon, std::nullopt, "", 4.0, 1.5, 0.3, {"C", "R"}},
    };
    for (const BizSpec& b : biz_) {
        ChatPlan c;
        c.business = b.kind;
        const bool email = b.handle.find('@') != std::string::npos;
        c.service = email ? "iMessage" : "SMS";
        c.handle = addHandle(plan_, b.handle, c.service, "us");
        c.joinHandles = {c.handle};
        c.identifier = b.handle;
        c.guid = c.service + ";-;" + b.handle;
        c.displayName = std::optional<std::string>("");
        c.from = b.from;
        c.intensity = b.intensity;
        c.sessionMean = 1;
        // For automated chats fromMe is the reply rate: History::generate makes a session two rows
        // with this chance, and the second row is the user's reply.
        c.fromMe = b.replyRate;
        c.replies = b.replies;
        c.tapbackRate = 0;
        c.attachmentRate = 0;
        plan_.chats.push_back(std::move(c));
    }
    // A conversation that was started and never written in.
    ChatPlan empty;
    std::string nobody = "+1" + local();
    empty.handle = addHandle(plan_, nobody, "iMessage", "us");
    empty.joinHandles = {empty.handle};
    empty.identifier = nobody;
    empty.service = "iMessage";
    empty.guid = "iMessage;-;" + nobody;
    empty.displayName = std::optional<std::string>("");
    empty.intensity = 0;
    plan_.chats.push_back(std::move(empty));
}

// Builds the records writeAddressBook stores. The main book gets the user's card and a "Family"
// group, the second a "Coworkers" group. Each person gets a card in the books p.ab names, each
// business with an organization gets one, and five people who are never texted plus a recruiter
// complete the books.
void Planner::makeAddressBooks() {
    const Persona& ps = plan_.persona;
    auto& main = plan_.mainBook;
    auto& second = plan_.secondBook;
    const std::string mobile = "_$!<Mobile>!$_";

    AbRecord me;
    me.first = ps.me;
    me.last = ps.family;
    // myPhone without its "+1", in style 4, for example "+1 (614) 555-0100".
    me.phones = {{usForm(plan_.myPhone.substr(2), 4), mobile}};
    me.emails = {{plan_.myEmail, "_$!<Home>!$_"}};
    main.push_back(me);
    AbRecord family;
    family.group = true;
    family.groupName = "Family";
    main.push_back(family);
    AbRecord coworkers;
    coworkers.group = true;
    coworkers.groupName = "Coworkers";
    second.push_back(coworkers);

    int acquaintance = 0;
    for (const Person& p : plan_.people) {
        AbRecord r;
        r.first = p.first;
        r.last = p.last;
        if (!p.emailOnly) r.phones.push_back({p.abPhone, p.role == Role::partner ? "iPhone" : mobile});
        // The old number in style 5, "614 555 0101" for instance, labelled Other.
        if (p.oldPhone) r.phones.push_back({usForm(p.oldPhone->substr(2), 5), "_$!<Other>!$_"});
        if (p.abEmail) r.emails.push_back({*p.abEmail, p.emailOnly ? "_$!<Home>!$_" : "_$!<Work>!$_"});
        if (p.role == Role::dad) r.nickname = "Dad";
        if (p.role == Role::partner) r.note = "met at " + (ps.hobby == 0 ? std::string("the climbing gym") : ps.bff + "'s party");
        if (p.role == Role::colleagueOld || p.role == Role::colleagueNew) {
            r.organization = p.role == Role::colleagueOld ? ps.oldCompany : ps.newCompany;
            r.jobTitle = p.role == Role::colleagueOld ? "Operations" : "Engineering";
        }
        // This counter is separate from makePeople's. The first acquaintance's card keeps only the
        // family name, and the second keeps only a nickname.
        if (p.role == Role::acquaintance) {
            if (acquaintance == 0) r.first = std::nullopt;   // saved by family name only
            if (acquaintance == 1) {                          // saved by a nickname only: gives no name
                r.first = std::nullopt;
                r.last = std::nullopt;
                r.nickname = "Plumber (good one)";
            }
            ++acquaintance;
        }
        // Mom is "Mom" with no family name in the main book only; the second book keeps her real
        // name.
        if (p.ab == AbPlace::main || p.ab == AbPlace::both) {
            AbRecord m = r;
            if (p.role == Role::mom) {
                m.first = "Mom";
                m.last = std::nullopt;
            }
            main.push_back(std::move(m));
        }
        if (p.ab == AbPlace::second || p.ab == AbPlace::both) {
            AbRecord s = r;
            // The same number typed differently in the other account.
            if (!s.phones.empty() && p.country == "us") s.phones[0].number = usForm(p.phone.substr(2), 6);
            second.push_back(std::move(s));
        }
    }
    // Only senders with an organization get a card, with their number in abNumber's form. The
    // vet's first name is an empty string rather than absent.
    for (const BizSpec& b : biz_) {
        if (!b.organization) continue;
        AbRecord r;
        r.organization = b.organization;
        if (b.kind == Biz::vet) r.first = std::string();   // an empty first name, as some importers leave it
        r.phones = {{b.abNumber, "_$!<Work>!$_"}};
        main.push_back(std::move(r));
    }
    // People in the book the user never texts.
    static const std::vector<std::pair<const char*, const char*>> quiet = {
        {"Harold", "Fisk"}, {"Brenda", "Oyelaran"}, {"Tomás", "Ibarra"}, {"Grace", "Whitfield"}, {"Dmitri", "Volkov"}};
    // Each quiet card takes a new local line in a random style, so these numbers match no handle.
    for (const auto& [f, l] : quiet) {
        AbRecord r;
        r.first = f;
        r.last = l;
        r.phones = {{usForm(ps.areaCode + nextLine(), static_cast<int>(rng_.below(7))), mobile}};
        main.push_back(std::move(r));
    }
    AbRecord recruiter;
    recruiter.first = "Jen";
    recruiter.last = "Alvarez";
    recruiter.organization = "TalentBridge";
    recruiter.emails = {{"Jen.Alvarez@TalentBridge.example", "_$!<Work>!$_"}};
    second.push_back(recruiter);
}

// myPhone takes the first local line, so it is "+1" + area + "5550100". The e-mail is me.family,
// lowercased in ASCII, at icloud.com.
void Planner::run() {
    plan_.myPhone = "+1" + plan_.persona.areaCode + nextLine();
    std::string mail = plan_.persona.me + "." + plan_.persona.family;
    for (char& c : mail)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    plan_.myEmail = mail + "@icloud.com";
    makePeople();
    makeOneToOneChats();
    makeGroups();
    makeBusinesses();
    makeAddressBooks();
}


// Shares `total` messages among the chats chosen by `include`, in
// proportion to their intensity over their years of activity.
void apportion(std::vector<ChatPlan>& chats, std::int64_t total, const std::vector<bool>& include) {
    // Largest-remainder split over weights of intensity times active years. Each included chat
    // gets the floor of its share, and the rest go one at a time by descending fraction, ties in
    // chat order. With total 10 and weights 3 and 1 the shares are 7.5 and 2.5; the floors give 9,
    // and the tie goes to the first chat, for 8 and 2.
    std::vector<double> w(chats.size());
    double sum = 0;
    for (std::size_t i = 0; i < chats.size(); ++i) {
        w[i] = include[i] ? chats[i].intensity * std::max(0.0, chats[i].to - chats[i].from) : 0.0;
        if (include[i]) chats[i].count = 0;
        sum += w[i];
    }
    // Nothing to share: included chats stay at 0, and excluded ones keep the counts they had.
    if (sum <= 0 || total <= 0) return;
    std::int64_t given = 0;
    std::vector<std::pair<double, std::size_t>> rest;
    for (std::size_t i = 0; i < chats.size(); ++i) {
        if (!include[i]) continue;
        double q = static_cast<double>(total) * w[i] / sum;
        chats[i].count = static_cast<std::int64_t>(std::floor(q));
        given += chats[i].count;
        rest.push_back({q - std::floor(q), i});
    }
    std::stable_sort(rest.begin(), rest.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    if (rest.empty()) return;
    // k wraps around, and zero-weight entries are passed over so they keep 0. sum > 0 means some
    // entry has positive weight, so given keeps rising until it reaches total.
    for (std::size_t k = 0; given < total; k = (k + 1) % rest.size()) {
        if (w[rest[k].second] <= 0) continue;
        ++chats[rest[k].second].count;
        ++given;
    }
}

// People write more the larger the history; automated senders do not: they
// keep a realistic number of messages a year and the rest goes to people.
void shareMessages(std::vector<ChatPlan>& chats, std::int64_t total) {
    // Two passes. First every chat shares; then each automated sender is capped at 1.5 times its
    // intensity per active year, rounded up, and whatever the caps freed is split again among
    // people only. A sender with intensity 4 over 2 years keeps at most ceil(12) = 12; if the
    // first pass gave it 30, the other 18 go to people.
    apportion(chats, total, std::vector<bool>(chats.size(), true));
    std::int64_t automated = 0;
    std::vector<bool> people(chats.size(), false);
    for (std::size_t i = 0; i < chats.size(); ++i) {
        ChatPlan& c = chats[i];
        if (c.business) {
            const auto cap = static_cast<std::int64_t>(std::ceil(c.intensity * std::max(0.0, c.to - c.from) * 1.5));
            c.count = std::min(c.count, cap);
            automated += c.count;
        } else {
            people[i] = true;
        }
    }
    apportion(chats, total - automated, people);
}


}  // namespace

// ---------------------------------------------------------------- the history

namespace gen {

// year is fractional years since the plan's start; weekday uses the same formula as dayText, so 0
// is Sunday.
Moment History::momentAt(std::int64_t ns) const {
    const double t = toUnix(ns);
    Moment m;
    m.year = (t - plan_.start) / kYear;
    const std::int64_t days = unixDay(t);
    m.month = civilFromDays(days).month;
    m.weekday = static_cast<int>(((days % 7) + 11) % 7);
    return m;
}

// Draws a topic by the chat's weights, with pet zeroed before the persona got the pet. An empty or
// all-zero table falls back to plans, so rng.weighted is never called with nothing to pick.
Topic History::pickTopic(const ChatPlan& c, const Moment& m, Rng& rng) const {
    std::vector<double> w = c.topics;
    if (w.empty()) return Topic::plans;
    if (m.year < plan_.persona.gotPet) w[std::size_t(Topic::pet)] = 0;
    bool any = false;
    for (double x : w) any = any || x > 0;
    if (!any) return Topic::plans;
    return static_cast<Topic>(rng.weighted(w));
}

std::string History::tapbackText(const Row& target, int type) const {
    static const char* const verbs[] = {"Loved", "Liked", "Disliked", "Laughed at", "Emphasized", "Questioned"};
    static const char* const removals[] = {"Removed a heart from", "Removed a like from", "Removed a dislike from",
                                           "Removed a laugh from", "Removed an exclamation from",
                                           "Removed a question mark from"};
    // type 2000 + k names the kth reaction and 3000 + k its removal, with k from 0 to 5, matching
    // the weights in session(); attachment targets are named by attachKind.
    const char* verb = type >= 3000 ? removals[type - 3000] : verbs[type - 2000];
    if (target.kind == Kind::attachment) {
        static const char* const what[] = {"an image", "an image", "a movie", "an audio message", "an attachment"};
        return std::string(verb) + " " + what[target.attachKind];
    }
    return std::string(verb) + " \xE2\x80\x9C" + clipped(target.text, 240) + "\xE2\x80\x9D";
}

// Appends one session of length rows for chat chatIndex, starting on the UTC day startYear years
// after the plan's start. The hour is weighted toward evenings, or toward office hours for
// automated senders, plus a random second and nanosecond. All times are laid out first, then
// speakers and content row by row, while reactable tracks rows later rows may react to.
void History::session(std::uint32_t chatIndex, int length, double startYear, int renameIndex, Rng& rng) {
    const ChatPlan& c = plan_.chats[chatIndex];
    static const std::vector<double> hours = {1, 0.5, 0.2, 0.1, 0.1, 0.2, 0.8, 2, 3, 3, 3, 3.5,
                                              4, 3.5, 3, 3, 3.5, 4.5, 5, 5.5, 5.5, 5, 4, 2.5};
    static const std::vector<double> officeHours = {0, 0, 0, 0, 0, 0, 0, 0.5, 2, 3, 3, 3,
                                                    3, 3, 3, 3, 3, 2, 1, 0.5, 0.2, 0, 0, 0};
    const double day = std::floor((plan_.start + startYear * kYear) / 86400.0) * 86400.0;
    const auto hour = static_cast<double>(rng.weighted(c.business ? officeHours : hours));
    std::int64_t t = toNs(day + hour * 3600 + static_cast<double>(rng.below(3600)));
    t += static_cast<std::int64_t>(rng.below(1'000'000'000));

    // Times first, so the whole conversation can be moved before the end of the history.
    std::vector<std::int64_t> times(static_cast<std::size_t>(length));
    // close chats, with sessionMean of at least 5, answer faster and may open with a paragraph.
    const bool close = c.sessionMean >= 5;
    for (int j = 0; j < length; ++j) {
        if (j > 0) {
            double mean = rng.chance(0.1) ? 2400 : (close ? 70 : 150);
            if (c.business) mean = 240;
            // A gap is 2 s plus an exponential draw with mean 70 s in close chats and 150 s
            // otherwise, 2400 s one time in ten, and 240 s for automated senders. With unit() in
            // [0, 1), 1 - unit() keeps log's argument in (0, 1].
            double gap = 2 + (-std::log(1.0 - rng.unit())) * mean;
            t += static_cast<std::int64_t>(gap * 1e9);
        }
        times[std::size_t(j)] = t;
    }
    const std::int64_t lastNs = toNs(plan_.last);
    // A session running past plan_.last is moved back whole, keeping its gaps, so its last row
    // lands up to six hours before plan_.last.
    if (times.back() > lastNs) {
        std::int64_t shift = times.back() - lastNs + static_cast<std::int64_t>(rng.below(6 * 3600)) * 1'000'000'000;
        for (auto& x : times) x -= shift;
    }

    const Moment when = momentAt(times[0]);
    const Topic topic = pickTopic(c, when, rng);
    const int members = static_cast<int>(c.members.size());
    int speaker = -1;   // -1: the user; otherwise the member index (0 in one-to-one chats)
    // Picks a member other than current: a draw equal to current moves to the next index, so in a
    // group of 3 with current 1, draws 0, 1 and 2 give 0, 2 and 2. With one member the result is
    // always 0.
    auto pickOther = [&](int current) {
        if (members <= 1) return 0;
        int m = static_cast<int>(rng.below(static_cast<std::uint64_t>(members)));
        if (m == current) m = (m + 1) % members;
        return m;
    };
    // Automated senders write first; the user at most answers.
    speaker = c.business ? 0 : rng.chance(c.fromMe) ? -1 : pickOther(-1);
    std::vector<std::pair<std::uint32_t, int>> reactable;   // (row, speaker)

    for (int j = 0; j < length; ++j) {
        if (j > 0) {
            // In groups, with chance fromMe a member's turn passes to the user, and otherwise
            // another member speaks; after the user, every path leads to some member. One-to-one
            // chats change sides 62% of the time, and automated chats give every later row to the
            // user.
            if (c.group) speaker = rng.chance(c.fromMe) ? (speaker == -1 ? pickOther(-1) : -1) : pickOther(speaker);
            else if (c.business) speaker = -1;
            else if (rng.chance(0.62)) speaker = speaker == -1 ? 0 : -1;
        }
        const bool fromMe = speaker == -1;
        Row r;
        r.ns = times[std::size_t(j)];
        r.chat = chatIndex;
        r.fromMe = fromMe;
        r.guidHi = rng.next();
        r.guidLo = rng.next();
        // Group rows from the user carry handle 0; one-to-one rows carry the chat's handle
        // whichever side wrote them.
        const int speakerHandle = c.group ? (fromMe ? 0 : c.memberHandles[std::size_t(speaker)]) : c.handle;
        r.handle = speakerHandle;
        const Person* them = nullptr;
        // On the user's group rows a random member is drawn as the one addressed, whose first name
        // becomes counterpart while the voice stays the user's.
        if (c.group) them = &plan_.people[std::size_t(c.members[std::size_t(fromMe ? pickOther(-1) : speaker)])];
        else if (c.person >= 0) them = &plan_.people[std::size_t(c.person)];
        const std::string counterpart = them ? them->first : std::string();
        const Voice& voice = fromMe ? me_ : them ? them->voice : me_;
        const Moment m = momentAt(r.ns);

        // A session chosen for a rename opens with a system row of item type 2 whose text, the new
        // name, MessageWriter puts in group_title.
        if (j == 0 && renameIndex >= 0) {
            r.kind = Kind::system;
            r.itemType = 2;
            r.text = c.names[std::size_t(renameIndex)];
        } else if (j == 0 && c.group && rng.chance(0.004)) {
            r.kind = Kind::system;
            const bool left = rng.chance(0.3) && !fromMe;
            r.itemType = left ? 3 : 1;
            r.groupAction = 0;
            if (!left) r.otherHandle = c.memberHandles[std::size_t(pickOther(speaker))];
        } else if (c.business) {
            if (j == 0) {
                r.text = bizText(*c.business, toUnix(r.ns), bank_, m, rng);
            } else {
                // Later rows of an automated session are the user's replies, picked from the
                // sender's list, or "ok" when it has none.
                r.text = c.replies.empty() ? std::string("ok") : rng.pick(c.replies);
            }
        } else {
            // A tapback may only target the latest reactable row written by someone else, so
            // nobody reacts to their own message.
            std::uint32_t target = 0;
            bool canReact = false;
            for (auto it = reactable.rbegin(); it != reactable.rend(); ++it)
                if (it->second != speaker) {
                    target = it->first;
                    canReact = true;
                    break;
                }
            // Never on a session's first row. Kinds 2000 to 2005 are weighted 40, 20, 3, 25, 8 and
            // 4, and one in twenty becomes the matching removal. The target is marked reactedTo so
            // forceCoverage leaves its text alone. The range length is the target's UTF-16 length,
            // 1 for an attachment, capped at 65535.
            if (j > 0 && canReact && rng.chance(c.tapbackRate)) {
                static const std::vector<double> kinds = {40, 20, 3, 25, 8, 4};
                int type = 2000 + static_cast<int>(rng.weighted(kinds));
                if (rng.chance(0.05)) type += 1000;
                Row& t0 = rows[target];
                t0.reactedTo = true;
                r.kind = Kind::tapback;
                r.assocType = static_cast<std::uint16_t>(type);
                r.target = static_cast<std::int32_t>(target);
                r.text = tapbackText(t0, type);
                r.rangeLength = static_cast<std::uint16_t>(
                    std::min<std::uint32_t>(t0.kind == Kind::attachment ? 1 : utf16Units(t0.text), 65535));
            } else if (rng.chance(c.attachmentRate)) {
                static const std::vector<double> kinds = {70, 10, 10, 5, 5};
                r.kind = Kind::attachment;
                r.attachKind = static_cast<std::uint8_t>(rng.weighted(kinds));
                r.text = kObject;
                if (r.attachKind <= 1 && rng.chance(0.3)) r.text += bank_.voiced(bank_.caption(m, rng), voice, rng);
            } else {
                // A row opens a topic on the first row and 12% of the time after that; in close
                // chats an opener is a paragraph 4% of the time.
                const bool opener = j == 0 || rng.chance(0.12);
                std::string s = opener && close && rng.chance(0.04)
                                    ? bank_.paragraph(topic, fromMe, counterpart, m, rng)
                                    : bank_.line(topic, opener, fromMe, counterpart, m, rng);
                r.text = bank_.voiced(std::move(s), voice, rng);
            }
        }
        // From eras_.bodyOnlyFrom, non-system rows keep their text only in attributedBody with
        // chance bodyOnlyChance, and one in twenty of those gets an empty text column instead of
        // NULL. Otherwise, text rows from eras_.bodyFrom become empty messages with no text
        // anywhere one time in 2000.
        if (r.kind != Kind::system) {
            if (r.ns >= eras_.bodyOnlyFrom && rng.chance(eras_.bodyOnlyChance)) {
                r.form = rng.chance(0.05) ? TextForm::bodyOnlyEmpty : TextForm::bodyOnlyNull;
            } else if (r.ns >= eras_.bodyFrom && r.kind == Kind::text && rng.chance(0.0005)) {
                // An empty message part: no text anywhere.
                r.form = TextForm::emptyBlankBody;
                r.text.clear();
            }
        }
        rows.push_back(std::move(r));
        // Only non-empty texts and attachments can be reacted to; tapbacks, system rows and
        // emptied texts cannot.
        if ((rows.back().kind == Kind::text && !rows.back().text.empty()) || rows.back().kind == Kind::attachment)
            reactable.push_back({static_cast<std::uint32_t>(rows.size() - 1), speaker});
    }
}

// Turns each chat's count into sessions whose lengths add up to exactly count, then lets session()
// append the rows. Each chat draws from base.fork(0x1000 + ci), so its rows do not depend on other
// chats. Chats with a count of 0 add no rows.
void History::generate(std::uint64_t seed) {
    Rng base(seed);
    for (std::uint32_t ci = 0; ci < plan_.chats.size(); ++ci) {
        const ChatPlan& c = plan_.chats[ci];
        if (c.count <= 0) continue;
        Rng rng = base.fork(0x1000 + ci);
        std::vector<int> lengths;
        for (std::int64_t left = c.count; left > 0;) {
            int len;
            // Automated sessions are 1 row, or 2 with chance fromMe. Others are 1 plus the floor
            // of an exponential with mean sessionMean - 1. Every length is cut to 80 and to what
            // is left, so the last session may be shortened to the remainder.
            if (c.business) len = rng.chance(c.fromMe) ? 2 : 1;
            else len = 1 + static_cast<int>(std::floor(-std::log(1.0 - rng.unit()) * (c.sessionMean - 1)));
            len = static_cast<int>(std::min<std::int64_t>({len, left, 80}));
            lengths.push_back(len);
            left -= len;
        }
        std::vector<double> starts(lengths.size());
        for (double& y : starts) {
            // y spans [from, to]: u = 0.25 gives 0.125 + 0.25 = 0.375 of the way, later than the
            // uniform 0.25.
            double u = rng.unit();
            // Later years are busier: half uniform, half weighted toward the end.
            y = c.from + (c.to - c.from) * (0.5 * u + 0.5 * std::sqrt(u));
        }
        // Sorted so that session indices, and the renames tied to them, follow time.
        std::sort(starts.begin(), starts.end());
        const std::size_t sessions = lengths.size();
        const std::size_t names = c.names.size();
        std::vector<int> renameAt(sessions, -1);
        // Spreads renames evenly: 2 names over 10 sessions land on sessions 0 and 5. With fewer
        // sessions than names several share a slot and the later index wins, so 2 names over 1
        // session rename it to the second.
        for (std::size_t i = 0; i < names; ++i) renameAt[i * sessions / names] = static_cast<int>(i);
        for (std::size_t s = 0; s < sessions; ++s) session(ci, lengths[s], starts[s], renameAt[s], rng);
    }
    order.resize(rows.size());
    std::iota(order.begin(), order.end(), 0u);
    // Ties on ns fall back to the row index, so order is the same on every run; MessageWriter
    // numbers ROWIDs by this order.
    std::sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
        if (rows[a].ns != rows[b].ns) return rows[a].ns < rows[b].ns;
        return a < b;
    });
}

// Makes sure that even a small history holds each way a text can be stored
// only in attributedBody, on its newest plain messages.
void History::forceCoverage(std::uint64_t seed) {
    // Walks from the newest row and rewrites the first six eligible ones, one per case below.
    // Eligible rows are plain text rows from eras_.bodyFrom in chats with a person (person >= 0),
    // not reacted to, since a tapback's text quotes its target. With fewer such rows fewer cases
    // are covered. The seed is mixed with a constant so these draws differ from generate's.
    Rng rng(seed ^ 0xC0FFEEull);
    int feature = 0;
    for (auto it = order.rbegin(); it != order.rend() && feature < 6; ++it) {
        Row& r = rows[*it];
        const ChatPlan& c = plan_.chats[r.chat];
        if (r.kind != Kind::text || r.form != TextForm::plain || c.person < 0 || r.reactedTo ||
            r.ns < eras_.bodyFrom)
            continue;
        const Moment m = momentAt(r.ns);
        switch (feature++) {
            // Needs under 128 bytes, all ASCII; anything else is replaced by "see you soon".
            case 0:   // one-byte length
                if (r.text.empty() || r.text.size() >= 128) r.text = "see you soon";
                for (unsigned char ch : r.text)
                    if (ch >= 0x80) { r.text = "see you soon"; break; }
                r.form = TextForm::bodyOnlyNull;
                break;
            // Paragraphs joined by spaces until the text reaches at least 128 bytes.
            case 1:   // 0x81 and a 16-bit length
                r.text.clear();
                while (r.text.size() < 128) {
                    if (!r.text.empty()) r.text += ' ';
                    r.text += bank_.paragraph(Topic::checkin, r.fromMe, "", m, rng);
                }
                r.form = TextForm::bodyOnlyNull;
                break;
            case 2:   // emoji, with an empty (not NULL) text column
                r.text = "haha yes \xF0\x9F\x98\x82\xE2\x9D\xA4\xEF\xB8\x8F see you there \xF0\x9F\x8E\x89\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD";
                r.form = TextForm::bodyOnlyEmpty;
                break;
            case 3:   // accents and CJK
                r.text = "merci pour le café ☕️ — à bientôt! 了解です、また明日ね 🙏";
                r.form = TextForm::bodyOnlyNull;
                break;
            case 4:   // 0x82 and a 32-bit length
                r.text = bank_.longPaste(m, 40000, rng);
                r.form = TextForm::bodyOnlyNull;
                break;
            case 5:   // an empty text whose body holds no text either
                r.text.clear();
                r.form = TextForm::emptyBlankBody;
                break;
        }
    }
}

}  // namespace gen

namespace {

// ---------------------------------------------------------------- writing

struct Attachment {
    const char* uti;
    const char* mime;
    const char* name;   // printf pattern with one number, or a fixed name
};

// Indexed by attachKind, in the same order as session()'s weights and tapbackText's names: 0 and 1
// images, 2 a movie, 3 audio, which MessageWriter marks as is_audio_message, and 4 a document.
const Attachment kAttachments[] = {
    {"public.heic", "image/heic", "IMG_%04d.HEIC"},
    {"public.jpeg", "image/jpeg", "IMG_%04d.JPG"},
    {"com.apple.quicktime-movie", "video/quicktime", "IMG_%04d.MOV"},
    {"com.apple.coreaudio-format", "audio/x-caf", "Audio Message.caf"},
    {"com.adobe.pdf", "application/pdf", "Itinerary.pdf"},
};

// Inserts rows of history_.order through four prepared statements. ROWID is the position in order
// plus 1, so ids rise with time and a second write call continues the numbering; attachmentId_
// carries attachment ROWIDs across calls the same way. prepare() must succeed before write(), and
// finish() drops the statements before the database is closed.
class MessageWriter {
public:
    MessageWriter(SampleDb& db, const Plan& plan, const History& history, const Eras& eras)
        : db_(db), plan_(plan), history_(history), eras_(eras) {}

    Status prepare();
    Status write(std::size_t from, std::size_t to, GenSummary& summary);
    void finish() {
        message_.reset();
        join_.reset();
        attachment_.reset();
        attachmentJoin_.reset();
    }

private:
    // Rows before eras_.secondsUntil store whole seconds, later ones nanoseconds; integer division
    // drops the fraction.
    std::int64_t raw(std::int64_t ns) const { return ns < eras_.secondsUntil ? ns / 1'000'000'000 : ns; }
    // Current macOS: the data detectors recognise something in about two
    // messages of five, and keep a result of several hundred bytes. Chosen by
    // the row's own random guid, so the other columns stay as they were.
    std::size_t detectorBytes(const Row& r) const {
        // (guidHi >> 8) % 100 < 40 selects the row, and the size, 500 to 1199 bytes, comes from
        // higher bits of the same word.
        if (!eras_.current || r.kind != Kind::text || (r.guidHi >> 8) % 100 >= 40) return 0;
        return 500 + static_cast<std::size_t>((r.guidHi >> 16) % 700);
    }

    SampleDb& db_;
    const Plan& plan_;
    const History& history_;
    const Eras& eras_;
    std::optional<Statement> message_, join_, attachment_, attachmentJoin_;
    std::int64_t attachmentId_ = 0;
};

Status MessageWriter::prepare() {
    auto m = db_.prepare(
        "INSERT INTO message (ROWID, guid, text, handle_id, service, account, account_guid, date, date_read, "
        "date_delivered, is_delivered, is_finished, is_from_me, is_read, is_sent, item_type, other_handle, "
        "group_title, group_action_type, associated_message_guid, associated_message_type, "
        "associated_message_range_length, cache_has_attachments, cache_roomnames, destination_caller_id, "
        "attributedBody, version, was_data_detected, part_count, ck_sync_state, is_audio_message, sort_id) "
        "VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)");
    auto j = db_.prepare("INSERT INTO chat_message_join (chat_id, message_id, message_date) VALUES (?,?,?)");
    auto a = db_.prepare(
        "INSERT INTO attachment (ROWID, guid, created_date, start_date, filename, uti, mime_type, transfer_state, "
        "is_outgoing, transfer_name, total_bytes, original_guid, ck_sync_state) VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?)");
    auto aj = db_.prepare("INSERT INTO message_attachment_join (message_id, attachment_id) VALUES (?,?)");
    // Returns the first statement that failed to prepare; none of the four is kept in that case.
    for (auto* r : {&m, &j, &a, &aj})
        if (!*r) return r->error();
    message_.emplace(std::move(*m));
    join_.emplace(std::move(*j));
    attachment_.emplace(std::move(*a));
    attachmentJoin_.emplace(std::move(*aj));
    return okStatus();
}

// Writes order[from, to). Each row adds a message and its chat_message_join row, with chat ROWID
// r.chat + 1 as writeChats numbers chats, and for attachments an attachment and its join. delay is
// 2 to 91 s from guidLo: with guidLo % 90 = 28, a sent message is delivered 1 s after date and a
// received one read 210 s after.
Status MessageWriter::write(std::size_t from, std::size_t to, GenSummary& summary) {
    static const std::string imessageAccount = "9C4E8A52-6F0B-4D6E-9A3B-2F7C1E5D8B40";
    static const std::string smsAccount = "B1D2E3F4-0A1B-4C2D-8E3F-4A5B6C7D8E9F";
    for (std::size_t pos = from; pos < to; ++pos) {
        const std::uint32_t index = history_.order[pos];
        const Row& r = history_.rows[index];
        const ChatPlan& c = plan_.chats[r.chat];
        const std::int64_t rowid = static_cast<std::int64_t>(pos) + 1;
        const bool sms = c.service == "SMS";
        const bool hasBody = r.kind != Kind::system && r.ns >= eras_.bodyFrom;
        const std::uint64_t delay = (r.guidLo % 90 + 2) * 1'000'000'000ull;

        Statement& s = *message_;
        s.bind(1, rowid);
        s.bind(2, uuidText(r.guidHi, r.guidLo));
        // Text column: plain rows hold their text (NULL for system rows), bodyOnlyNull rows hold
        // NULL, and both empty forms hold "".
        switch (r.form) {
            case TextForm::plain:
                if (r.kind == Kind::system) s.bindNull(3);
                else s.bind(3, std::string_view(r.text));
                break;
            case TextForm::bodyOnlyNull: s.bindNull(3); break;
            case TextForm::bodyOnlyEmpty:
            case TextForm::emptyBlankBody: s.bind(3, ""); break;
        }
        s.bind(4, static_cast<std::int64_t>(r.handle));
        s.bind(5, std::string_view(c.service));
        // account is "p:" plus the phone for SMS chats and "E:" plus the e-mail otherwise;
        // account_guid follows the service.
        s.bind(6, sms ? "p:" + plan_.myPhone : "E:" + plan_.myEmail);
        s.bind(7, std::string_view(sms ? smsAccount : imessageAccount));
        s.bind(8, raw(r.ns));
        s.bind(9, r.fromMe ? std::int64_t{0} : raw(r.ns + static_cast<std::int64_t>(delay * 7)));
        s.bind(10, r.fromMe ? raw(r.ns + static_cast<std::int64_t>(delay / 30)) : std::int64_t{0});
        s.bind(11, 1);
        s.bind(12, 1);
        s.bind(13, r.fromMe ? 1 : 0);
        s.bind(14, r.fromMe ? 0 : 1);
        s.bind(15, r.fromMe ? 1 : 0);
        s.bind(16, static_cast<int>(r.itemType));
        s.bind(17, static_cast<std::int64_t>(r.otherHandle));
        if (r.itemType == 2) s.bind(18, std::string_view(r.text));
        else s.bindNull(18);
        s.bind(19, static_cast<int>(r.groupAction));
        // associated_message_guid is "p:0/" plus the target's guid, built from the target's own
        // guidHi and guidLo so it equals that row's guid column.
        if (r.kind == Kind::tapback) {
            const Row& t = history_.rows[static_cast<std::size_t>(r.target)];
            s.bind(20, "p:0/" + uuidText(t.guidHi, t.guidLo));
        } else {
            s.bindNull(20);
        }
        s.bind(21, static_cast<int>(r.assocType));
        s.bind(22, static_cast<int>(r.rangeLength));
        s.bind(23, r.kind == Kind::attachment ? 1 : 0);
        // cache_roomnames and cache_has_attachments are set here because the triggers that
        // maintain them exist only after the bulk load; for rows written later in the WAL pass
        // those triggers compute the same values.
        if (c.roomName) s.bind(24, std::string_view(*c.roomName));
        else s.bindNull(24);
        s.bind(25, std::string_view(plan_.myPhone));
        // Only non-system rows from eras_.bodyFrom get an attributedBody, built from the text with
        // detectorBytes as the second argument.
        if (hasBody) s.bindBlob(26, TypedStreamWriter::attributedBody(r.text, detectorBytes(r)));
        else s.bindNull(26);
        // Parameters 27 to 32 are version, was_data_detected, part_count, ck_sync_state,
        // is_audio_message and sort_id. part_count is 2 for attachments whose text exceeds three
        // bytes, and ck_sync_state is 1 from eras_.bodyFrom on.
        s.bind(27, 10);
        s.bind(28, 1);
        s.bind(29, r.kind == Kind::attachment && r.text.size() > 3 ? 2 : 1);
        s.bind(30, r.ns >= eras_.bodyFrom ? 1 : 0);
        s.bind(31, r.kind == Kind::attachment && r.attachKind == 3 ? 1 : 0);
        s.bind(32, 0);
        if (auto st = s.run(); !st) return st;

        Statement& j = *join_;
        j.bind(1, static_cast<std::int64_t>(r.chat) + 1);
        j.bind(2, rowid);
        j.bind(3, raw(r.ns));
        if (auto st = j.run(); !st) return st;

        // The attachment guid is the message's guid words XORed with fixed masks, so it is
        // reproducible yet differs from the message's, and it also fills original_guid. The file
        // number is 1000 to 9999, and the folder comes from guidLo's low byte and guidHi % 100.
        if (r.kind == Kind::attachment) {
            const Attachment& kind = kAttachments[r.attachKind];
            const std::string guid = uuidText(r.guidHi ^ 0x5A5A5A5A5A5A5A5Aull, r.guidLo ^ 0xA5A5A5A5A5A5A5A5ull);
            // Fixed names contain no conversion, so the number goes unused for them.
            const std::string name = Strings::format(kind.name, static_cast<int>(r.guidHi % 9000 + 1000));
            const std::string path = Strings::format("~/Library/Messages/Attachments/%02llx/%02llu/",
                                                     (unsigned long long)(r.guidLo & 0xFF),
                                                     (unsigned long long)(r.guidHi % 100)) + guid + "/" + name;
            Statement& a = *attachment_;
            a.bind(1, ++attachmentId_);
            a.bind(2, std::string_view(guid));
            // created_date is in seconds for every row, unlike the raw() dates of the message.
            a.bind(3, r.ns / 1'000'000'000);
            a.bind(4, 0);
            a.bind(5, std::string_view(path));
            a.bind(6, kind.uti);
            a.bind(7, kind.mime);
            a.bind(8, 5);
            a.bind(9, r.fromMe ? 1 : 0);
            a.bind(10, std::string_view(name));
            a.bind(11, static_cast<std::int64_t>(r.guidLo % 4'000'000 + 20'000));
            a.bind(12, std::string_view(guid));
            a.bind(13, 0);
            if (auto st = a.run(); !st) return st;
            Statement& aj = *attachmentJoin_;
            aj.bind(1, rowid);
            aj.bind(2, attachmentId_);
            if (auto st = aj.run(); !st) return st;
        }

        ++summary.messages;
        // tapbacks counts additions only; removals (3000 and up) count as messages but not as
        // tapbacks. textOnlyInBody counts rows whose non-empty text went to attributedBody alone.
        if (r.kind == Kind::tapback && r.assocType < 3000) ++summary.tapbacks;
        if (r.kind == Kind::system) ++summary.systemEvents;
        if (r.kind == Kind::attachment) ++summary.attachments;
        if (r.ns < eras_.secondsUntil) ++summary.secondsDates;
        if ((r.form == TextForm::bodyOnlyNull || r.form == TextForm::bodyOnlyEmpty) && hasBody && !r.text.empty())
            ++summary.textOnlyInBody;
    }
    return okStatus();
}

// Writes each handle with ROWID index + 1, matching what addHandle returned, then each chat with
// ROWID index + 1 and one chat_handle_join row per joinHandles entry. last_read_message_timestamp
// is the chat's newest row time as stored in ns, or 0 for a chat without rows.
Status writeChats(SampleDb& db, const Plan& plan, const std::vector<std::int64_t>& lastNs) {
    auto h = db.prepare("INSERT INTO handle (ROWID, id, country, service, uncanonicalized_id, person_centric_id) "
                        "VALUES (?,?,?,?,?,NULL)");
    auto c = db.prepare(
        "INSERT INTO chat (ROWID, guid, style, state, account_id, chat_identifier, service_name, room_name, "
        "account_login, is_archived, last_addressed_handle, display_name, group_id, is_filtered, successful_query, "
        "last_read_message_timestamp) VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)");
    auto j = db.prepare("INSERT INTO chat_handle_join (chat_id, handle_id) VALUES (?,?)");
    for (auto* r : {&h, &c, &j})
        if (!*r) return r->error();
    for (std::size_t i = 0; i < plan.handles.size(); ++i) {
        const HandleRow& row = plan.handles[i];
        Statement& s = *h;
        s.bind(1, static_cast<std::int64_t>(i) + 1);
        s.bind(2, std::string_view(row.id));
        s.bind(3, std::string_view(row.country));
        s.bind(4, std::string_view(row.service));
        s.bind(5, row.uncanonical);
        if (auto st = s.run(); !st) return st;
    }
    for (std::size_t i = 0; i < plan.chats.size(); ++i) {
        const ChatPlan& chat = plan.chats[i];
        const bool sms = chat.service == "SMS";
        Statement& s = *c;
        s.bind(1, static_cast<std::int64_t>(i) + 1);
        s.bind(2, std::string_view(chat.guid));
        s.bind(3, chat.group ? 43 : 45);
        s.bind(4, 3);
        s.bind(5, sms ? "B1D2E3F4-0A1B-4C2D-8E3F-4A5B6C7D8E9F" : "9C4E8A52-6F0B-4D6E-9A3B-2F7C1E5D8B40");
        s.bind(6, std::string_view(chat.identifier));
        s.bind(7, std::string_view(chat.service));
        s.bind(8, chat.roomName);
        s.bind(9, sms ? "P:" + plan.myPhone : "E:" + plan.myEmail);
        s.bind(10, 0);
        s.bind(11, std::string_view(plan.myPhone));
        s.bind(12, chat.displayName);
        s.bind(13, chat.groupId);
        s.bind(14, 0);
        s.bind(15, 1);
        s.bind(16, lastNs[i]);
        if (auto st = s.run(); !st) return st;
        for (int handle : chat.joinHandles) {
            Statement& q = *j;
            q.bind(1, static_cast<std::int64_t>(i) + 1);
            q.bind(2, static_cast<std::int64_t>(handle));
            if (auto st = q.run(); !st) return st;
        }
    }
    return okStatus();
}

// Creates the database and loads everything but the tail in one transaction with no journal.
// Indexes and triggers are built after that load, so the bulk inserts fire no triggers. With
// options.wal the tail is written afterwards in WAL mode and left in the -wal file.
Status writeMessages(const GenOptions& options, const Plan& plan, const History& history, const Eras& eras,
                     GenSummary& summary) {
    auto opened = SampleDb::create(options.dbPath);
    if (!opened) return opened.error();
    SampleDb& db = *opened;
    // Nothing here has to survive a crash: no journal, no syncing, big cache.
    if (auto s = db.exec("PRAGMA page_size=4096; PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF; "
                         "PRAGMA cache_size=-262144; PRAGMA temp_store=MEMORY;");
        !s)
        return s;
    if (auto s = db.exec(kMessagesSchema); !s) return s;

    // Newest row time per chat, for writeChats.
    std::vector<std::int64_t> lastNs(plan.chats.size(), 0);
    for (const Row& r : history.rows) lastNs[r.chat] = std::max(lastNs[r.chat], r.ns);
    const std::size_t total = history.order.size();
    // The newest rows stay in the write-ahead log, as on a Mac where the app
    // has written since its last checkpoint.
    const std::size_t tail = options.wal && total > 0
                                 ? std::clamp<std::size_t>(total / 200, 1, std::min<std::size_t>(total, 2000)) : 0;

    MessageWriter writer(db, plan, history, eras);
    // Chats and handles go first, in the same transaction as the messages, which refer to their
    // ROWIDs.
    if (auto s = db.exec("BEGIN"); !s) return s;
    if (auto s = writeChats(db, plan, lastNs); !s) return s;
    if (auto s = writer.prepare(); !s) return s;
    if (auto s = writer.write(0, total - tail, summary); !s) return s;
    std::int64_t fromMe = 0;
    // The counters split all rows by direction: incoming is total minus the user's rows.
    for (const Row& r : history.rows) fromMe += r.fromMe ? 1 : 0;
    const std::string props = Strings::format(
        "INSERT INTO _SqliteDatabaseProperties VALUES ('_ClientVersion', '17001'), ('counter_in_all', '%lld'), "
        "('counter_out_all', '%lld'), ('counter_last_all_messages', '%lld');"
        "INSERT INTO kvtable (key, value) VALUES ('lastFailedMessageDate', 0), ('lastFailedMessageRowID', 0);",
        (long long)(static_cast<std::int64_t>(total) - fromMe), (long long)fromMe, (long long)total);
    if (auto s = db.exec(props); !s) return s;
    if (auto s = db.exec("COMMIT"); !s) return s;
    if (auto s = db.exec(kMessagesIndexes); !s) return s;
    if (auto s = db.exec(kMessagesTriggers); !s) return s;

    if (options.wal) {
        // WAL mode starts only after the bulk load, and wal_autocheckpoint=0 keeps the tail's
        // commit from being copied into the main file.
        if (auto s = db.exec("PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0; PRAGMA synchronous=NORMAL;"); !s)
            return s;
        if (auto s = db.exec("BEGIN"); !s) return s;
        if (auto s = writer.write(total - tail, total, summary); !s) return s;
        if (auto s = db.exec("COMMIT"); !s) return s;
        summary.walRows = static_cast<std::int64_t>(tail);
        int on = 0;
        // SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE stops close from checkpointing and deleting the -wal
        // file. on receives the setting in force, and anything but 1 is reported as an error.
        sqlite3_db_config(db.handle(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, &on);
        if (on != 1) return Error{Error::Kind::system, 0, "SQLite cannot keep the -wal file on close"};
    } else {
        if (auto s = db.exec("PRAGMA journal_mode=DELETE;"); !s) return s;
    }
    // The statements are finalized before close, so sqlite3_close_v2 can shut the connection at
    // once.
    writer.finish();
    return db.close();
}

}  // namespace

namespace SampleGen {

// Validates the options, then gives each stage its own fork of the master Rng: 1 times, 2 persona,
// 3 plan, 4 history, 5 coverage, 6 the second book's id, 7 and 8 the books, 9 facts. One seed
// therefore reproduces the whole output. Unless options.now is given, now is a fixed base plus up
// to a year. The history ends two to five days before now and spans kSpanYears.
Result<GenSummary> generate(const GenOptions& options) {
    if (options.messages < 0) return Error{Error::Kind::system, 0, "the number of messages cannot be negative"};
    if (options.contacts < 1) return Error{Error::Kind::system, 0, "there must be at least one contact"};
    Rng master(options.seed);
    Rng timeRng = master.fork(1);
    const double now = options.now ? static_cast<double>(*options.now)
                                   : 1717200000.0 + static_cast<double>(timeRng.below(365 * 86400));
    Plan plan;
    plan.last = now - static_cast<double>(2 * 86400 + timeRng.below(3 * 86400));
    plan.start = plan.last - kSpanYears * kYear;
    Rng personaRng = master.fork(2);
    plan.persona = makePersona(personaRng);
    Planner(plan, options.contacts, master.fork(3)).run();
    shareMessages(plan.chats, options.messages);

    // Colleague and friend names go into the persona, which TextBank receives next, so generated
    // texts can mention them.
    for (auto& p : plan.people) {
        if (p.role == Role::colleagueOld) plan.persona.oldCoworkers.push_back(p.first);
        if (p.role == Role::colleagueNew) plan.persona.newCoworkers.push_back(p.first);
        if (p.role == Role::friendRole || p.role == Role::acquaintance) plan.persona.friends.push_back(p.first);
    }
    // The first 1.3 years store dates in seconds and have no attributedBody. Without
    // options.bodyOnly, body-only texts begin 2.5 years before the end with chance 0.3 and
    // detector results are off. With it, they begin with the bodies at the given chance, and
    // eras.current turns detector results on.
    Eras eras;
    eras.secondsUntil = toNs(plan.start + 1.3 * kYear);
    eras.bodyFrom = eras.secondsUntil;
    eras.bodyOnlyFrom = options.bodyOnly ? eras.bodyFrom : toNs(plan.last - 2.5 * kYear);
    eras.bodyOnlyChance = options.bodyOnly.value_or(0.3);
    eras.current = options.bodyOnly.has_value();

    GenSummary summary;
    TextBank bank(plan.persona);
    Voice me{0.65, 0.12, 0.5, 0.5, 0, Language::english, {"😂", "❤️", "🙏", "😭", "👀", "🥲", "👍🏽"}};
    History history(plan, bank, eras, me);
    history.generate(master.fork(4).next());
    // forceCoverage reads order, which generate fills, so it must come second.
    history.forceCoverage(master.fork(5).next());
    nlohmann::json eventsKey;
    // Events are planted only when a path is given and the history has at least one row. Parsing
    // with exceptions off yields a discarded value on bad JSON. The events key records both seeds,
    // the message count and the file, so the run can be repeated; eventsSeed defaults to the main
    // seed.
    if (!options.eventsPath.empty() && !history.order.empty()) {
        const auto text = Files::read(options.eventsPath);
        if (!text) return Error{Error::Kind::system, 0, "cannot read the events file " + options.eventsPath};
        const nlohmann::json file = nlohmann::json::parse(*text, nullptr, false);
        if (file.is_discarded())
            return Error{Error::Kind::decoding, 0, "the events file " + options.eventsPath + " is not JSON"};
        const std::uint64_t eventsSeed = options.eventsSeed.value_or(options.seed);
        auto planted = plantEvents(file, plan, history, eras, Rng(eventsSeed).fork(0xE7E7));
        if (!planted) return planted.error();
        eventsKey = std::move(*planted);
        eventsKey["seed"] = options.seed;
        eventsKey["eventsSeed"] = eventsSeed;
        eventsKey["messages"] = options.messages;
        eventsKey["eventsFile"] = options.eventsPath;
        summary.plantedEvents = static_cast<std::int64_t>(eventsKey["events"].size());
        for (const auto& e : eventsKey["events"]) summary.plantedEventRows += static_cast<std::int64_t>(e["rowids"].size());
    }
    nlohmann::json key;
    // Facts need rows too. plantFacts returns the key and reports a statement count, which
    // describe shows as the number of messages.
    if (options.plant && !history.order.empty()) {
        std::int64_t statements = 0;
        key = plantFacts(plan, bank, history, me, master.fork(9), &statements);
        key["seed"] = options.seed;
        key["messages"] = options.messages;
        summary.plantedFacts = static_cast<std::int64_t>(key["facts"].size());
        summary.plantedStatements = statements;
    }

    summary.chats = static_cast<std::int64_t>(plan.chats.size());
    summary.handles = static_cast<std::int64_t>(plan.handles.size());
    for (const ChatPlan& c : plan.chats) summary.chatsWithMessages += c.count > 0 ? 1 : 0;
    // The ends of order are the oldest and newest rows.
    if (!history.order.empty()) {
        summary.firstDate = toUnix(history.rows[history.order.front()].ns);
        summary.lastDate = toUnix(history.rows[history.order.back()].ns);
    }
    if (auto s = writeMessages(options, plan, history, eras, summary); !s) return s.error();
    // A key left by an earlier run would describe facts this history lacks.
    const std::string keyPath = options.keyPath.empty()
                                    ? Files::join(Files::dirName(options.dbPath), kPlantedKeyFile) : options.keyPath;
    // With no key this run, any file at keyPath is removed; keys are written atomically.
    if (key.is_null()) {
        Files::remove(keyPath);
    } else {
        if (auto s = Files::writeAtomic(keyPath, key.dump(2) + "\n", 0644); !s) return s.error();
        summary.keyPath = keyPath;
    }
    const std::string eventsKeyPath = options.eventsKeyPath.empty()
                                          ? Files::join(Files::dirName(options.dbPath), kPlantedEventsFile)
                                          : options.eventsKeyPath;
    if (eventsKey.is_null()) {
        Files::remove(eventsKeyPath);
    } else {
        if (auto s = Files::writeAtomic(eventsKeyPath, eventsKey.dump(2) + "\n", 0644); !s) return s.error();
        summary.eventsKeyPath = eventsKeyPath;
    }

    // The second book's folder is named by a UUID from fork 6.
    const std::string secondId = [&] {
        Rng idRng = master.fork(6);
        return uuidText(idRng);
    }();
    // The second book goes in Sources/<uuid>/AddressBook-v22.abcddb beside the main book's path.
    const std::string second =
        Files::join(Files::join(Files::join(Files::dirName(options.addressBookPath), "Sources"), secondId),
                    "AddressBook-v22.abcddb");
    // Card dates: three years before the history starts in the main book, one year before in the
    // second.
    if (auto s = writeAddressBook(options.addressBookPath, plan.mainBook, plan.start - 3 * kYear, master.fork(7)); !s)
        return s.error();
    if (auto s = writeAddressBook(second, plan.secondBook, plan.start - 1 * kYear, master.fork(8)); !s)
        return s.error();
    summary.addressBooks = {options.addressBookPath, second};
    // Counts non-group cards with a non-empty first or last name or organization; the vet card
    // counts through its organization, and the nickname-only card does not count.
    for (const auto* book : {&plan.mainBook, &plan.secondBook})
        for (const AbRecord& r : *book) {
            const bool person = (r.first && !r.first->empty()) || (r.last && !r.last->empty());
            const bool org = r.organization && !r.organization->empty();
            if (!r.group && (person || org)) ++summary.namedContacts;
        }
    return summary;
}

// One line of totals. Dates show "-" when nothing was written, and the WAL, fact and event parts
// appear only when present.
std::string describe(const GenSummary& s, const std::string& dbPath) {
    std::string out = Strings::format(
        "%s: %lld messages in %lld of %lld chats, %s to %s; %lld texts only in attributedBody, %lld tapbacks, "
        "%lld system events, %lld attachments, %lld dates in seconds",
        dbPath.c_str(), (long long)s.messages, (long long)s.chatsWithMessages, (long long)s.chats,
        s.messages ? isoDay(s.firstDate).c_str() : "-", s.messages ? isoDay(s.lastDate).c_str() : "-",
        (long long)s.textOnlyInBody, (long long)s.tapbacks, (long long)s.systemEvents, (long long)s.attachments,
        (long long)s.secondsDates);
    if (s.walRows > 0) out += Strings::format(", %lld rows in the -wal file", (long long)s.walRows);
    out += Strings::format("; %zu address books with %lld named contacts", s.addressBooks.size(),
                           (long long)s.namedContacts);
    if (!s.keyPath.empty())
        out += Strings::format("; %lld facts planted in %lld messages, key in %s", (long long)s.plantedFacts,
                               (long long)s.plantedStatements, s.keyPath.c_str());
    if (!s.eventsKeyPath.empty())
        out += Strings::format("; %lld events planted in %lld new messages and tapbacks, key in %s",
                               (long long)s.plantedEvents, (long long)s.plantedEventRows, s.eventsKeyPath.c_str());
    return out;
}

}  // namespace SampleGen
}  // namespace kf::sample
