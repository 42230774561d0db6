/*
 * Implements the Store on PostgreSQL through libpq. Each operation borrows a pooled Connection
 * through a Lease, runs parameterised statements that return binary results, and hands the
 * connection back. Connection::run and script turn libpq outcomes into Results: they map SQLSTATE
 * codes to store error kinds and mark a connection broken when the link is lost, so release drops
 * it. open calls migrate before returning the store, because migrate applies the schema steps
 * under an advisory lock and loads the client secret that clientKey mixes into every usage key.
 * Quota accounting runs in roomFor inside a transaction and is serialised on the single
 * report_space row.
 */
#include "server/PgStore.h"

#include <endian.h>
#include <libpq-fe.h>

#include <cerrno>
#include <cstring>

#include "support/Files.h"
#include "support/Strings.h"

namespace kf::server {

namespace {

// Seconds in a day; roomFor and trajectoryRoom divide epoch seconds by it to get the day number
// that keys the usage table.
constexpr double kDay = 86400;
// pg_advisory_lock key held while the schema is migrated ("kf" "sc").
constexpr long long kMigrationLock = 0x6b66'7363;

// Each entry moves the schema one version on; never edit one that has shipped.
const char* const kMigrations[] = {
    R"sql(
CREATE TABLE profiles (
  id text PRIMARY KEY,
  token_hash bytea NOT NULL,
  text bytea NOT NULL,
  created double precision NOT NULL,
  updated double precision NOT NULL,
  page bytea NOT NULL,
  page_gz bytea NOT NULL
);
CREATE TABLE reports (
  id text PRIMARY KEY,
  created double precision NOT NULL,
  trigger bytea NOT NULL,
  stage bytea NOT NULL,
  body bytea NOT NULL,
  trajectory bytea,
  trajectory_bytes bigint NOT NULL DEFAULT 0
);
CREATE INDEX reports_by_time ON reports (created);
CREATE TABLE meta (key text PRIMARY KEY, value bytea NOT NULL);
INSERT INTO meta VALUES ('client_secret',
  decode(md5(random()::text || clock_timestamp()::text) || md5(random()::text || pg_backend_pid()::text), 'hex'));
CREATE TABLE report_space (id integer PRIMARY KEY CHECK (id = 1), bytes bigint NOT NULL);
INSERT INTO report_space VALUES (1, 0);
CREATE TABLE usage (
  client bytea NOT NULL,
  day bigint NOT NULL,
  reports integer NOT NULL,
  bytes bigint NOT NULL,
  PRIMARY KEY (client, day)
);
)sql",
};

// Deleter so a PgResult frees its PGresult with PQclear on every return path, including error
// returns.
struct ResultFree {
    void operator()(PGresult* r) const { PQclear(r); }
};
using PgResult = std::unique_ptr<PGresult, ResultFree>;

// A parameter: text (numbers, ids) or binary (bytea, whatever its bytes).
struct Param {
    // Sent as-is; libpq gets its length explicitly, so binary values may contain NUL bytes.
    std::string value;
    // Becomes the format code passed to PQexecParams: 1 for binary, 0 for text.
    bool binary;
};
Param word(std::string s) { return {std::move(s), false}; }   // an id, as text
Param bytes(std::string_view s) { return {std::string(s), true}; }
// Sends the hash's raw bytes as bytea rather than any text encoding of them.
Param bytes(const Crypto::TokenHash& h) { return {std::string(reinterpret_cast<const char*>(h.data()), h.size()), true}; }
// Seventeen significant digits let the server parse back exactly the same double.
Param number(double v) { return {Strings::format("%.17g", v), false}; }
// Integers go as decimal text, so the server converts them to the column's type.
Param integer(long long v) { return {std::to_string(v), false}; }

// Binary result columns.
std::string column(const PGresult* r, int row, int col) {
    // Uses the reported length, not strlen, because binary values may contain zero bytes.
    return std::string(PQgetvalue(r, row, col), static_cast<std::size_t>(PQgetlength(r, row, col)));
}
// Binary int8 arrives as 8 big-endian bytes. Any other length (NULL, or a column of another width)
// yields 0 rather than reading past the value.
long long int8(const PGresult* r, int row, int col) {
    std::uint64_t be = 0;
    if (PQgetlength(r, row, col) == 8) std::memcpy(&be, PQgetvalue(r, row, col), 8);
    return static_cast<long long>(be64toh(be));
}
// Binary float8 is the IEEE bit pattern in network order, so the int8 byte swap followed by a bit
// copy recovers the double.
double float8(const PGresult* r, int row, int col) {
    long long bits = int8(r, row, col);
    double v;
    std::memcpy(&v, &bits, 8);
    return v;
}
Crypto::TokenHash hash(const PGresult* r, int row, int col) {
    Crypto::TokenHash h{};
    // A value of the wrong length leaves the hash zero-filled instead of partly copied.
    if (static_cast<std::size_t>(PQgetlength(r, row, col)) == h.size()) std::memcpy(h.data(), PQgetvalue(r, row, col), h.size());
    return h;
}

}  // namespace

// Owns one libpq connection and finishes it on destruction; it is non-copyable, so only one owner
// can ever close it.
class PgStore::Connection {
public:
    explicit Connection(PGconn* c) : conn(c) {}
    ~Connection() { PQfinish(conn); }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    PGconn* conn;
    // Set by failure when the link is judged lost; release then destroys this connection instead
    // of pooling it.
    bool broken = false;

    // Runs one statement; its rows (in binary) or the error, classified.
    Result<PgResult> run(const char* sql, const std::vector<Param>& params = {}) {
        // The pointer arrays point into the Param strings, which stay alive for the whole call
        // because `params` is held by reference.
        std::vector<const char*> values;
        std::vector<int> lengths, formats;
        for (const auto& p : params) {
            values.push_back(p.value.c_str());
            lengths.push_back(static_cast<int>(p.value.size()));
            formats.push_back(p.binary ? 1 : 0);
        }
        // Parameter types are left to the server to infer (nullptr), and the final 1 asks for
        // every result column in binary, which column, int8 and float8 rely on.
        PgResult r(PQexecParams(conn, sql, static_cast<int>(params.size()), nullptr, values.data(), lengths.data(),
                                formats.data(), 1));
        // A null result (for example when out of memory) is treated as a fatal error, so failure
        // falls back to the connection's message.
        auto status = r ? PQresultStatus(r.get()) : PGRES_FATAL_ERROR;
        if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) return r;
        return failure(r.get());
    }

    // Several statements, no parameters (schema changes).
    Status script(const char* sql) {
        PgResult r(PQexec(conn, sql));
        auto status = r ? PQresultStatus(r.get()) : PGRES_FATAL_ERROR;
        if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) return okStatus();
        return failure(r.get());
    }

    // Builds the Error for a failed call. It takes the message from the result, or from the
    // connection when that is empty, and flattens it to one line.
    Error failure(const PGresult* r) {
        const char* state = r ? PQresultErrorField(r, PG_DIAG_SQLSTATE) : nullptr;
        std::string code = state ? state : "";
        std::string message = Strings::trim(r ? PQresultErrorMessage(r) : PQerrorMessage(conn));
        if (message.empty()) message = Strings::trim(PQerrorMessage(conn));
        // One log line per error.
        for (char& ch : message)
            if (ch == '\n' || ch == '\t') ch = ' ';
        // Class 08 and codes starting 57P count as a lost connection, and so does a missing
        // SQLSTATE. 23505 is a unique violation, 53100 is disk full, and the serialization,
        // deadlock and lock-unavailable codes become kStoreUnavailable without dropping the
        // connection.
        int kind = kStoreFailed;
        if (PQstatus(conn) != CONNECTION_OK || code.empty() || Strings::startsWith(code, "08") ||
            Strings::startsWith(code, "57P")) {
            // The connection is gone: this one is closed, the next request
            // gets a fresh one.
            broken = true;
            kind = kStoreUnavailable;
        } else if (code == "23505") {
            kind = kStoreIdTaken;
        } else if (code == "53100") {
            kind = kStoreNoSpace;
        } else if (code == "40001" || code == "40P01" || code == "55P03") {
            kind = kStoreUnavailable;
        }
        return Error{Error::Kind::system, kind, "PostgreSQL: " + message};
    }

    // Runs `body` in one transaction; committed only when it succeeds.
    template <class T, class F>
    Result<T> transaction(F body) {
        // If BEGIN fails, the body never runs.
        if (Status begun = script("BEGIN"); !begun) return begun.error();
        Result<T> out = body();
        if (!out) {
            (void)script("ROLLBACK");
            return out;
        }
        // The body's result is returned only if COMMIT succeeds; a failed commit turns a
        // successful body into that error.
        if (Status committed = script("COMMIT"); !committed) return committed.error();
        return out;
    }
};

PgStore::PgStore(std::string dsn, Options options) : dsn_(std::move(dsn)), options_(std::move(options)) {}

// Idle connections are destroyed under the mutex, which closes each one. Connections still leased
// are not in idle_.
PgStore::~PgStore() {
    std::lock_guard lock(mutex_);
    idle_.clear();
}

Result<std::unique_ptr<PgStore>> PgStore::open(const std::string& dsn, const Options& options) {
    std::unique_ptr<PgStore> store(new PgStore(dsn, options));
    // The staging directory is created owner-only (0700) before the schema step, and only when one
    // is configured.
    if (!options.stagingDir.empty()) {
        Status made = Files::makeDirs(options.stagingDir, 0700);
        if (!made) return made.error();
    }
    Status migrated = store->migrate();
    if (!migrated) return migrated.error();
    return store;
}

// Hands out an idle connection or opens a new one. It blocks while the pool is at
// options_.connections and none is idle.
Result<std::unique_ptr<PgStore::Connection>> PgStore::acquire() {
    {
        std::unique_lock lock(mutex_);
        released_.wait(lock, [this] { return !idle_.empty() || open_ < options_.connections; });
        // Takes the most recently released connection first.
        if (!idle_.empty()) {
            auto c = std::move(idle_.back());
            idle_.pop_back();
            return c;
        }
        // The slot is reserved before connecting, and the connect happens outside the lock, so
        // other callers are not held up by a slow server.
        ++open_;
    }
    // The DSN's own settings win over these: a bounded wait for the
    // server, and a dropped network noticed within seconds.
    const char* keys[] = {"connect_timeout", "keepalives_idle", "keepalives_interval", "keepalives_count",
                          "tcp_user_timeout", "application_name", "dbname", nullptr};
    // The last key, dbname, carries the whole DSN; expand_dbname=1 on the next line makes libpq
    // parse it as a URL or key=value string.
    const char* values[] = {"5", "10", "5", "3", "15000", "keelfold-server", dsn_.c_str(), nullptr};
    // The Connection owns the handle even when the connect failed, so PQfinish runs on every path.
    auto c = std::make_unique<Connection>(PQconnectdbParams(keys, values, 1));
    // Notices ("relation already exists, skipping") are not for the log.
    if (c->conn) PQsetNoticeProcessor(c->conn, [](void*, const char*) {}, nullptr);
    // A null handle from libpq can only mean an allocation failure, hence the fixed message.
    if (!c->conn || PQstatus(c->conn) != CONNECTION_OK) {
        std::string why = c->conn ? Strings::trim(PQerrorMessage(c->conn)) : "out of memory";
        {
            std::lock_guard lock(mutex_);
            // A failed connect gives its slot back and wakes one waiter, which may then try to
            // open a connection itself.
            --open_;
        }
        released_.notify_one();
        return Error{Error::Kind::system, kStoreUnavailable, "Couldn't connect to PostgreSQL: " + why};
    }
    return c;
}

// Returns a connection to the pool, or closes it when it is unusable.
void PgStore::release(std::unique_ptr<Connection> c) {
    {
        std::lock_guard lock(mutex_);
        // A connection still inside a transaction, for example after a failed ROLLBACK, is closed
        // rather than pooled, so the next user never inherits an open transaction.
        if (c->broken || PQstatus(c->conn) != CONNECTION_OK || PQtransactionStatus(c->conn) != PQTRANS_IDLE) {
            c.reset();
            --open_;
        } else {
            idle_.push_back(std::move(c));
        }
    }
    // Called on both branches: either a connection became idle or a slot was freed.
    released_.notify_one();
}

// A connection for the length of one operation.
class PgStore::Lease {
public:
    // Acquisition happens in the initializer, so a Lease may hold an error; callers must check
    // ok() before dereferencing.
    explicit Lease(PgStore& store) : store_(store), c_(store.acquire()) {}
    // Only a lease that actually got a connection gives one back.
    ~Lease() {
        if (c_) store_.release(std::move(*c_));
    }
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    bool ok() const { return c_.ok(); }
    const Error& error() const { return c_.error(); }
    Connection& operator*() { return **c_; }
    Connection* operator->() { return c_->get(); }

private:
    PgStore& store_;
    Result<std::unique_ptr<Connection>> c_;
};

// Brings the schema to the latest version and loads the client secret. Each step runs only while
// `s` is still fine, and the advisory lock is released at the end in every case.
Status PgStore::migrate() {
    Lease lease(*this);
    if (!lease.ok()) return lease.error();
    Connection& c = *lease;
    // Instances starting together: one migrates, the others wait and find
    // the schema current.
    auto locked = c.run("SELECT pg_advisory_lock($1)", {integer(kMigrationLock)});
    // This session-level lock blocks until any other instance finishes migrating. If it cannot be
    // taken, the function returns before touching the schema.
    if (!locked) return locked.error();
    Status s = c.script("CREATE TABLE IF NOT EXISTS keelfold_schema (version integer NOT NULL)");
    Result<PgResult> version = s ? c.run("SELECT version::bigint FROM keelfold_schema") : Result<PgResult>(s.error());
    long long current = 0;
    // A missing version row means a fresh database: it is recorded as version 0, and all
    // migrations are applied.
    if (version && PQntuples(version->get()) > 0) current = int8(version->get(), 0, 0);
    else if (version) s = c.script("INSERT INTO keelfold_schema VALUES (0)");
    else s = version.error();
    // The schema version equals the number of entries in kMigrations. For example, with one entry,
    // a database at 0 gets kMigrations[0] and then reads 1.
    const long long latest = static_cast<long long>(std::size(kMigrations));
    // A version above what this build knows is refused rather than used.
    if (s && current > latest)
        s = Error{Error::Kind::system, kStoreFailed,
                  "the database was set up by a newer keelfold-server (schema " + std::to_string(current) + ")"};
    for (long long v = current; s && v < latest; ++v) {
        // Each step and its version bump commit together, so a failure leaves the version at the
        // last complete step and the next start resumes from there.
        auto applied = c.transaction<int>([&]() -> Result<int> {
            if (Status step = c.script(kMigrations[v]); !step) return step.error();
            auto set = c.run("UPDATE keelfold_schema SET version = $1", {integer(v + 1)});
            if (!set) return set.error();
            return 0;
        });
        if (!applied) s = applied.error();
    }
    auto secret = s ? c.run("SELECT value FROM meta WHERE key = 'client_secret'") : Result<PgResult>(s.error());
    // Exactly one secret row is required. Zero rows after a successful query becomes its own
    // error, and a query error passes through unchanged.
    if (secret && PQntuples(secret->get()) == 1) clientSecret_ = column(secret->get(), 0, 0);
    else if (s) s = secret ? Error{Error::Kind::system, kStoreFailed, "the database has no client secret"} : secret.error();
    (void)c.run("SELECT pg_advisory_unlock($1)", {integer(kMigrationLock)});
    // The unlock result is ignored; `s` carries the first failure from the steps above.
    return s;
}

Status PgStore::createProfile(const std::string& id, const Crypto::TokenHash& tokenHash, const std::string& text,
                              const Page::Rendering& page, double now) {
    Lease c(*this);
    if (!c.ok()) return c.error();
    // created and updated both take $4. A duplicate id fails with 23505, which failure reports as
    // kStoreIdTaken.
    auto r = c->run("INSERT INTO profiles (id, token_hash, text, created, updated, page, page_gz) "
                   "VALUES ($1, $2, $3, $4, $4, $5, $6)",
                   {word(id), bytes(tokenHash), bytes(text), number(now), bytes(page.html), bytes(page.gzip)});
    if (!r) return r.error();
    return okStatus();
}

Result<std::optional<StoredProfile>> PgStore::profile(const std::string& id) {
    Lease c(*this);
    if (!c.ok()) return c.error();
    auto r = c->run("SELECT text, token_hash FROM profiles WHERE id = $1", {word(id)});
    if (!r) return r.error();
    // An unknown id is a successful empty result, not an error.
    if (PQntuples(r->get()) == 0) return std::optional<StoredProfile>();
    return std::optional<StoredProfile>(StoredProfile{column(r->get(), 0, 0), hash(r->get(), 0, 1)});
}

Result<std::optional<std::string>> PgStore::view(const std::string& id, View form) {
    Lease c(*this);
    if (!c.ok()) return c.error();
    // Markdown reads the source text, html the rendered page, and any other form the
    // gzip-compressed page.
    const char* sql = form == View::markdown ? "SELECT text FROM profiles WHERE id = $1"
                      : form == View::html   ? "SELECT page FROM profiles WHERE id = $1"
                                             : "SELECT page_gz FROM profiles WHERE id = $1";
    auto r = c->run(sql, {word(id)});
    if (!r) return r.error();
    if (PQntuples(r->get()) == 0) return std::optional<std::string>();
    return std::optional<std::string>(column(r->get(), 0, 0));
}

Result<bool> PgStore::replaceProfile(const std::string& id, const Crypto::TokenHash& tokenHash, const std::string& text,
                                     const Page::Rendering& page, double now) {
    Lease c(*this);
    if (!c.ok()) return c.error();
    // The update only matches when both the id and the token hash agree.
    auto r = c->run("UPDATE profiles SET text = $1, updated = $2, page = $3, page_gz = $4 "
                   "WHERE id = $5 AND token_hash = $6",
                   {bytes(text), number(now), bytes(page.html), bytes(page.gzip), word(id), bytes(tokenHash)});
    if (!r) return r.error();
    // PQcmdTuples gives the affected row count as text; "0" means no row had this id with this
    // hash, and the two cases are not told apart.
    return std::strcmp(PQcmdTuples(r->get()), "0") != 0;
}

Result<bool> PgStore::deleteProfile(const std::string& id, const Crypto::TokenHash& tokenHash) {
    Lease c(*this);
    if (!c.ok()) return c.error();
    auto r = c->run("DELETE FROM profiles WHERE id = $1 AND token_hash = $2", {word(id), bytes(tokenHash)});
    if (!r) return r.error();
    // As in replaceProfile, a wrong hash and an unknown id both return false.
    return std::strcmp(PQcmdTuples(r->get()), "0") != 0;
}

// Usage rows are keyed by a hash of the client string salted with the database's secret, so the
// raw client value is not stored.
std::string PgStore::clientKey(const std::string& client) const {
    auto h = Crypto::hashToken(clientSecret_ + client);
    // Only the first 16 bytes of the hash are kept as the key.
    return std::string(reinterpret_cast<const char*>(h.data()), 16);
}

// Inside a transaction: whether `reports` more reports of `bytes` fit, and
// when they do, they are counted. The space row is locked, so instances
// count one after the other.
Result<Admission> PgStore::roomFor(Connection& c, const std::string& key, std::uint64_t size, int reports, double now,
                                   const ReportQuota& quota) {
    // FOR UPDATE holds this row until the caller's transaction ends. Called outside a transaction,
    // the lock would end with the statement.
    auto total = c.run("SELECT bytes FROM report_space WHERE id = 1 FOR UPDATE");
    if (!total) return total.error();
    if (PQntuples(total->get()) != 1) return Error{Error::Kind::system, kStoreFailed, "the report space is missing"};
    // The total check comes before any write. For example, used 900, size 200 and totalBytes 1000
    // gives 1100 > 1000, so the result is totalFull.
    if (static_cast<std::uint64_t>(int8(total->get(), 0, 0)) + size > quota.totalBytes) return Admission::totalFull;
    // Truncates to a whole day number; now = 172800.5 gives day 2.
    const auto day = static_cast<long long>(now / kDay);
    auto used = c.run("SELECT reports::bigint, bytes FROM usage WHERE client = $1 AND day = $2",
                      {bytes(key), integer(day)});
    if (!used) return used.error();
    const bool found = PQntuples(used->get()) == 1;
    long long sent = found ? int8(used->get(), 0, 0) : 0;
    auto sentBytes = static_cast<std::uint64_t>(found ? int8(used->get(), 0, 1) : 0);
    // A missing row counts as zero use. For example, 10 sent today plus 1 more against a limit of
    // 10 gives 11 > 10, so the result is clientFull, and nothing has been written.
    if (sent + reports > quota.clientReportsPerDay || sentBytes + size > quota.clientBytesPerDay)
        return Admission::clientFull;
    // Rows from earlier days are deleted by whichever client writes next, so the table holds only
    // the current day.
    auto forget = c.run("DELETE FROM usage WHERE day < $1", {integer(day)});
    if (!forget) return forget.error();
    // Creates today's row or adds to it, so repeated calls within a day accumulate counts and
    // bytes.
    auto count = c.run("INSERT INTO usage (client, day, reports, bytes) VALUES ($1, $2, $3, $4) "
                       "ON CONFLICT (client, day) DO UPDATE SET reports = usage.reports + excluded.reports, "
                       "bytes = usage.bytes + excluded.bytes",
                       {bytes(key), integer(day), integer(reports), integer(static_cast<long long>(size))});
    if (!count) return count.error();
    // The space total grows only once both quota checks have passed.
    auto grow = c.run("UPDATE report_space SET bytes = bytes + $1 WHERE id = 1", {integer(static_cast<long long>(size))});
    if (!grow) return grow.error();
    return Admission::stored;
}

Result<Admission> PgStore::addReport(const Report& report, const std::string& client, const ReportQuota& quota) {
    Lease c(*this);
    if (!c.ok()) return c.error();
    const std::string key = clientKey(client);
    return c->transaction<Admission>([&]() -> Result<Admission> {
        // The quota is charged for the body size and one report, on the report's own creation day.
        auto room = roomFor(*c, key, report.body.size(), 1, report.created, quota);
        // A refusal is returned as a successful result, so the transaction commits; roomFor wrote
        // nothing in that case.
        if (!room || *room != Admission::stored) return room;
        // If this insert fails, for example on a taken id, the rollback also undoes the quota
        // counts roomFor just made.
        auto r = c->run("INSERT INTO reports (id, created, trigger, stage, body) VALUES ($1, $2, $3, $4, $5)",
                       {word(report.id), number(report.created), bytes(report.trigger), bytes(report.stage),
                        bytes(report.body)});
        if (!r) return r.error();
        return Admission::stored;
    });
}

Result<std::optional<Report>> PgStore::report(const std::string& id) {
    Lease c(*this);
    if (!c.ok()) return c.error();
    // The trajectory bytes are not fetched, only their recorded size.
    auto r = c->run("SELECT created, trigger, stage, body, trajectory_bytes FROM reports WHERE id = $1",
                   {word(id)});
    if (!r) return r.error();
    if (PQntuples(r->get()) == 0) return std::optional<Report>();
    const PGresult* g = r->get();
    return std::optional<Report>(Report{id, float8(g, 0, 0), column(g, 0, 1), column(g, 0, 2), column(g, 0, 3),
                                        static_cast<std::uint64_t>(int8(g, 0, 4))});
}

// Read-only pre-check, with no transaction and no row lock. It checks the same limits roomFor
// later enforces, but charges nothing.
Result<Admission> PgStore::trajectoryRoom(const std::string& client, std::uint64_t size, double now,
                                          const ReportQuota& quota) {
    Lease c(*this);
    if (!c.ok()) return c.error();
    auto total = c->run("SELECT bytes FROM report_space WHERE id = 1");
    if (!total) return total.error();
    // If the space row is missing, the total check is skipped rather than failing.
    if (PQntuples(total->get()) == 1 && static_cast<std::uint64_t>(int8(total->get(), 0, 0)) + size > quota.totalBytes)
        return Admission::totalFull;
    auto used = c->run("SELECT bytes FROM usage WHERE client = $1 AND day = $2",
                      {bytes(clientKey(client)), integer(static_cast<long long>(now / kDay))});
    if (!used) return used.error();
    // Only the day's byte count is checked here, not the report count.
    auto sent = static_cast<std::uint64_t>(PQntuples(used->get()) == 1 ? int8(used->get(), 0, 0) : 0);
    if (sent + size > quota.clientBytesPerDay) return Admission::clientFull;
    return Admission::stored;
}

Result<Admission> PgStore::attachTrajectory(const std::string& reportId, const std::string& stagedFile,
                                            const std::string& client, double now, const ReportQuota& quota) {
    // The staged file is removed whether or not it was read, so a failed upload leaves nothing
    // behind in the staging directory.
    auto data = Files::read(stagedFile);
    Files::remove(stagedFile);
    if (!data) return systemError(EIO, "Couldn't read the upload " + stagedFile);
    Lease c(*this);
    if (!c.ok()) return c.error();
    const std::string key = clientKey(client);
    return c->transaction<Admission>([&]() -> Result<Admission> {
        // Locking the report row serialises concurrent attaches to the same report.
        auto old = c->run("SELECT trajectory_bytes FROM reports WHERE id = $1 FOR UPDATE", {word(reportId)});
        if (!old) return old.error();
        if (PQntuples(old->get()) == 0) return Admission::noReport;
        // The previous trajectory's size, or 0 from the column default when none was attached
        // before.
        const long long replaced = int8(old->get(), 0, 0);
        // Zero reports: only bytes are charged. The limit check counts the new bytes before the
        // old ones are taken off.
        auto room = roomFor(*c, key, data->size(), 0, now, quota);
        if (!room || *room != Admission::stored) return room;
        // For example, a total of 100 with 30 replaced and 50 new: roomFor raises the total to
        // 150, and this lowers it to 120. The client's daily bytes keep the full 50.
        auto shrink = c->run("UPDATE report_space SET bytes = bytes - $1 WHERE id = 1", {integer(replaced)});
        if (!shrink) return shrink.error();
        auto set = c->run("UPDATE reports SET trajectory = $1, trajectory_bytes = $2 WHERE id = $3",
                          {bytes(*data), integer(static_cast<long long>(data->size())), word(reportId)});
        if (!set) return set.error();
        return Admission::stored;
    });
}

// Lists reports for display, without bodies.
Result<std::vector<Report>> PgStore::reports() {
    Lease c(*this);
    if (!c.ok()) return c.error();
    // Newest first, with id breaking ties so the order is stable.
    auto r = c->run("SELECT id, created, trigger, stage, trajectory_bytes FROM reports ORDER BY created DESC, id");
    if (!r) return r.error();
    std::vector<Report> out;
    const PGresult* g = r->get();
    for (int i = 0; i < PQntuples(g); ++i)
        out.push_back(Report{column(g, i, 0), float8(g, i, 1), column(g, i, 2), column(g, i, 3), {},
                             static_cast<std::uint64_t>(int8(g, i, 4))});
    return out;
}

}  // namespace kf::server
