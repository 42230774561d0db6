/*
 * Keeps profiles, reports and the quota counts in one SQLite database in WAL mode. All writes run
 * as closures on one writer thread: submit queues a job and blocks on its future, and the writer
 * batches queued jobs into one transaction with a savepoint per job. Reads take a pooled
 * query-only connection with cached statements through ReaderLease. A full disk is met by deleting
 * reserve files, first the general one, then the one kept so deletions can still run. Quota totals
 * live in meta and usage, keyed by a keyed hash of the client address.
 */
#include "server/SqliteStore.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string_view>
#include <unordered_map>

#include "support/Files.h"
#include "support/Strings.h"

namespace kf::server {

namespace {

constexpr const char* kDatabaseFile = "keelfold.db";
constexpr const char* kBallastFile = "reserve";
constexpr const char* kDeletionBallastFile = "reserve-deletions";
constexpr int kSchemaVersion = 2;
// A batch takes at most this many jobs, whatever their size.
constexpr std::size_t kMaxBatch = 256;
// A batch's writes in bytes, about: what the WAL may grow by at once.
constexpr std::size_t kMaxBatchBytes = 4u << 20;
// Busy connections wait up to 10 s before a statement reports SQLITE_BUSY.
constexpr int kBusyTimeoutMs = 10000;
// The general ballast is an eighth of the disk reserve, capped here: a 1 GB reserve gives 32 MB,
// and an 80 MB reserve gives 10 MB.
constexpr std::uint64_t kMaxBallast = 32ull << 20;
// The deletions' reserve must hold what a checkpoint adds to the database
// file (the WAL's pages past its end: the autocheckpoint's 4 MB and one
// batch) and one deletion's WAL, which with secure_delete rewrites the
// profile's pages (text, page, gzip): 16 MB, or half the disk reserve when
// that is smaller.
constexpr std::uint64_t kDeletionBallast = 16ull << 20;
// Quota days are whole multiples of this from the epoch: now / 86400, truncated.
constexpr double kDay = 86400;

// The base schema, run only when the database has no schema version yet.
constexpr const char* kSchemaV1 = R"sql(
CREATE TABLE IF NOT EXISTS profiles (
  id TEXT PRIMARY KEY NOT NULL,
  token_hash BLOB NOT NULL,
  text TEXT NOT NULL,
  created REAL NOT NULL,
  updated REAL NOT NULL
) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS reports (
  id TEXT PRIMARY KEY NOT NULL,
  created REAL NOT NULL,
  trigger TEXT NOT NULL,
  stage TEXT NOT NULL,
  body TEXT NOT NULL,
  trajectory_bytes INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX IF NOT EXISTS reports_by_time ON reports(created);
)sql";

// Version 2: the page is rendered when a profile is written; the space that
// reports take and what each client address sent today are counted.
constexpr const char* kSchemaV2 = R"sql(
ALTER TABLE profiles ADD COLUMN page BLOB;
ALTER TABLE profiles ADD COLUMN page_gz BLOB;
CREATE TABLE meta (key TEXT PRIMARY KEY NOT NULL, value BLOB NOT NULL) WITHOUT ROWID;
CREATE TABLE usage (
  client BLOB NOT NULL,
  day INTEGER NOT NULL,
  reports INTEGER NOT NULL,
  bytes INTEGER NOT NULL,
  PRIMARY KEY (client, day)
) WITHOUT ROWID;
INSERT INTO meta (key, value) VALUES ('client_secret', randomblob(32));
INSERT INTO meta (key, value)
  SELECT 'report_bytes', COALESCE(SUM(length(CAST(body AS BLOB)) + trajectory_bytes), 0) FROM reports;
)sql";

// The extended code tells a duplicate primary key (an id collision) from other constraint
// failures, and the low byte groups every SQLITE_FULL variant as no space. A null db is reported
// as out of memory.
Error storageError(sqlite3* db, const std::string& what) {
    int code = db ? sqlite3_extended_errcode(db) : SQLITE_ERROR;
    std::string msg = db ? sqlite3_errmsg(db) : "out of memory";
    int kind = code == SQLITE_CONSTRAINT_PRIMARYKEY ? kStoreIdTaken
               : (code & 0xff) == SQLITE_FULL   ? kStoreNoSpace
                                                : kStoreFailed;
    return Error{Error::Kind::system, kind, what + ": " + msg};
}

// Runs one or more statements with no rows to read; any failure becomes a storage error built from
// the connection's message.
Status exec(sqlite3* db, const char* sql) {
    if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK)
        return storageError(db, "database statement failed");
    return okStatus();
}

// One prepared statement, finalised when it goes out of scope.
class Statement {
public:
    Statement(sqlite3* db, const char* sql) : db_(db) {
        if (sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr) != SQLITE_OK) stmt_ = nullptr;
    }
    // A statement kept by its connection: reset, not finalised, at the end.
    Statement(sqlite3* db, sqlite3_stmt* kept) : db_(db), stmt_(kept), kept_(true) {}
    // A kept statement belongs to a Reader, so it is reset and unbound for the next lease instead
    // of finalised.
    ~Statement() {
        if (!kept_) {
            sqlite3_finalize(stmt_);
        } else if (stmt_) {
            sqlite3_reset(stmt_);
            sqlite3_clear_bindings(stmt_);
        }
    }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    bool ok() const { return stmt_ != nullptr; }
    Error error(const std::string& what) const { return storageError(db_, what); }

    Statement& text(int i, const std::string& s) {
        // SQLITE_TRANSIENT makes SQLite copy the bytes, so a temporary argument may end before
        // step.
        sqlite3_bind_text(stmt_, i, s.data(), static_cast<int>(s.size()), SQLITE_TRANSIENT);
        return *this;
    }
    Statement& blob(int i, const Crypto::TokenHash& h) {
        sqlite3_bind_blob(stmt_, i, h.data(), static_cast<int>(h.size()), SQLITE_TRANSIENT);
        return *this;
    }
    Statement& blob(int i, std::string_view bytes) {
        sqlite3_bind_blob(stmt_, i, bytes.data(), static_cast<int>(bytes.size()), SQLITE_TRANSIENT);
        return *this;
    }
    Statement& real(int i, double v) {
        sqlite3_bind_double(stmt_, i, v);
        return *this;
    }
    Statement& integer(int i, sqlite3_int64 v) {
        sqlite3_bind_int64(stmt_, i, v);
        return *this;
    }
    // SQLITE_ROW, SQLITE_DONE or an error code.
    int step() { return sqlite3_step(stmt_); }

    // The length comes from column_bytes, so embedded NULs survive; a NULL column gives "".
    std::string columnText(int i) const {
        auto p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, i));
        return p ? std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, i))) : std::string();
    }
    std::string columnBlob(int i) const {
        auto p = static_cast<const char*>(sqlite3_column_blob(stmt_, i));
        return p ? std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, i))) : std::string();
    }
    // A value of any other length, or NULL, leaves the hash value-initialised.
    Crypto::TokenHash columnHash(int i) const {
        Crypto::TokenHash h{};
        const void* p = sqlite3_column_blob(stmt_, i);
        if (p && static_cast<std::size_t>(sqlite3_column_bytes(stmt_, i)) == h.size())
            std::memcpy(h.data(), p, h.size());
        return h;
    }
    double columnReal(int i) const { return sqlite3_column_double(stmt_, i); }
    sqlite3_int64 columnInteger(int i) const { return sqlite3_column_int64(stmt_, i); }

private:
    sqlite3* db_;
    sqlite3_stmt* stmt_ = nullptr;
    bool kept_ = false;
};

// Runs a statement that returns no rows and reports how many it changed.
Result<int> change(sqlite3* db, Statement& st, const std::string& what) {
    if (!st.ok()) return st.error(what);
    if (st.step() != SQLITE_DONE) return st.error(what);
    return sqlite3_changes(db);
}

// NOMUTEX fits because each connection is used by one thread at a time, either the writer thread
// or a leased reader. Extended result codes are needed for storageError's PRIMARYKEY test.
Result<sqlite3*> openConnection(const std::string& path, bool create) {
    sqlite3* db = nullptr;
    int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | (create ? SQLITE_OPEN_CREATE : 0);
    if (sqlite3_open_v2(path.c_str(), &db, flags, nullptr) != SQLITE_OK) {
        Error e = storageError(db, "Couldn't open the database " + path);
        sqlite3_close(db);
        return e;
    }
    sqlite3_busy_timeout(db, kBusyTimeoutMs);
    sqlite3_extended_result_codes(db, 1);
    return db;
}

// The database file and the -wal and -shm files that SQLite creates beside
// it (with the database's mode) hold personal data: owner only.
Status makePrivateFile(const std::string& path) {
    // The file is created before SQLite opens it, and fchmod also narrows a file that already
    // existed with wider permissions.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return systemError(errno, "Couldn't create " + path);
    ::fchmod(fd, 0600);
    ::close(fd);
    return okStatus();
}

// A rename is durable only once its folder is synced.
void syncDir(const std::string& dir) {
    // Failure is ignored: the rename has already happened, and only its durability is at stake.
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

}  // namespace

// A reading connection with the statements it has prepared, kept for the
// next request that reads the same way.
struct SqliteStore::Reader {
    sqlite3* db = nullptr;
    std::unordered_map<const char*, sqlite3_stmt*> statements;   // by the SQL text's address
    ~Reader() {
        for (auto& [sql, stmt] : statements) sqlite3_finalize(stmt);
        sqlite3_close(db);
    }
};

class SqliteStore::ReaderLease {
public:
    // The reader comes from the idle pool or a new connection; it returns to the pool on
    // destruction only if it was acquired.
    explicit ReaderLease(SqliteStore& store) : store_(store), reader_(store.acquireReader()) {}
    ~ReaderLease() {
        if (reader_) store_.releaseReader(std::move(*reader_));
    }
    ReaderLease(const ReaderLease&) = delete;
    ReaderLease& operator=(const ReaderLease&) = delete;
    bool ok() const { return reader_.ok(); }
    const Error& error() const { return reader_.error(); }
    sqlite3* db() const { return (*reader_)->db; }
    // `sql` must be a literal: its address names the kept statement.
    Statement statement(const char* sql) {
        Reader& r = **reader_;
        auto [it, fresh] = r.statements.try_emplace(sql, nullptr);
        // PERSISTENT marks the statement as long-lived. On a failed prepare the empty map entry is
        // erased so a later call can try again, and a one-off Statement is built whose own prepare
        // supplies the error.
        if (fresh && sqlite3_prepare_v3(r.db, sql, -1, SQLITE_PREPARE_PERSISTENT, &it->second, nullptr) != SQLITE_OK) {
            sqlite3_finalize(it->second);
            r.statements.erase(it);
            return Statement(r.db, sql);   // fails again, with its error
        }
        return Statement(r.db, it->second);
    }

private:
    SqliteStore& store_;
    Result<std::unique_ptr<Reader>> reader_;
};

// Only the paths are set here; the ballast sizes stay 0 unless open() sets them.
SqliteStore::SqliteStore(std::string dataDir)
    : dataDir_(std::move(dataDir)),
      dbPath_(Files::join(dataDir_, kDatabaseFile)),
      trajectoryDir_(Files::join(dataDir_, "trajectories")),
      stagingDir_(Files::join(dataDir_, "incoming")),
      ballast_{Files::join(dataDir_, kBallastFile), 0},
      deletionBallast_{Files::join(dataDir_, kDeletionBallastFile), 0} {}

// The order matters: the data lock is taken before the staging folder is cleared, the folders and
// the private database file exist before SQLite opens it, and the ballasts are made once the
// schema is in place. A 64 MB reserve gives an 8 MB ballast and a 16 MB deletion ballast.
Result<std::unique_ptr<SqliteStore>> SqliteStore::open(const std::string& dataDir, const Options& options) {
    std::unique_ptr<SqliteStore> store(new SqliteStore(dataDir));
    store->options_ = options;
    store->ballast_.size = std::min(kMaxBallast, options.diskReserve / 8);
    store->deletionBallast_.size = std::min(kDeletionBallast, options.diskReserve / 2);
    auto locked = DataLock::take(store->dataDir_);
    if (!locked) return locked.error();
    store->lock_.emplace(std::move(*locked));
    Status made = okStatus();
    // Uploads cut off by a crash leave partial files behind; the lock says
    // no other server is writing any.
    Files::removeTree(store->stagingDir_);
    for (const auto& dir : {store->trajectoryDir_, store->stagingDir_}) {
        made = Files::makeDirs(dir, 0700);
        if (!made) return made.error();
    }
    made = makePrivateFile(store->dbPath_);
    if (!made) return made.error();
    Status started = store->start(true);
    if (!started) return started.error();
    store->makeBallasts();
    return store;
}

// This path creates nothing and migrates nothing, and with both ballast sizes at 0 the disk-full
// fallbacks see no ballast.
Result<std::unique_ptr<SqliteStore>> SqliteStore::openExisting(const std::string& dataDir) {
    std::unique_ptr<SqliteStore> store(new SqliteStore(dataDir));
    if (!Files::isRegularFile(store->dbPath_))
        return Error{Error::Kind::system, ENOENT, "No keelfold-server data in " + dataDir};
    Status started = store->start(false);
    if (!started) return started.error();
    return store;
}

// The client secret is read only when create is set. The writer thread starts last, once the
// schema is current.
Status SqliteStore::start(bool create) {
    auto db = openConnection(dbPath_, create);
    if (!db) return db.error();
    writer_ = *db;
    // WAL is set here, once, before any reader connection exists: readers
    // opening while the mode changes would see SQLITE_BUSY.
    for (const char* pragma : {"PRAGMA journal_mode=WAL", "PRAGMA synchronous=FULL",
                               "PRAGMA secure_delete=ON"}) {
        Status s = exec(writer_, pragma);
        if (!s) return s;
    }
    Statement version(writer_, "PRAGMA user_version");
    if (!version.ok() || version.step() != SQLITE_ROW) return version.error("Couldn't read the database");
    auto found = static_cast<int>(version.columnInteger(0));
    // A database stamped with a higher schema than this code knows is refused rather than opened.
    if (found > kSchemaVersion)
        return Error{Error::Kind::system, kStoreFailed,
                     dbPath_ + " was written by a newer keelfold-server (schema " + std::to_string(found) + ")"};
    if (found < kSchemaVersion) {
        // Only open() may migrate an older schema; openExisting refuses it.
        if (!create) return Error{Error::Kind::system, kStoreFailed, dbPath_ + " needs the server to start once"};
        Status s = migrate(found);
        if (!s) return s;
    }
    if (create) {
        Statement secret(writer_, "SELECT value FROM meta WHERE key = 'client_secret'");
        if (!secret.ok() || secret.step() != SQLITE_ROW) return secret.error("Couldn't read the database");
        clientSecret_ = secret.columnBlob(0);
    }
    writerThread_ = std::thread([this] { writerLoop(); });
    return okStatus();
}

// Everything runs in one IMMEDIATE transaction, so a failed upgrade leaves the old schema intact.
// From 0, V1 and V2 run with no pages to render and no progress lines; from 1, existing profiles
// get their pages rendered, with progress told at most every 2 s.
Status SqliteStore::migrate(int from) {
    // A new database is made, not upgraded: nothing to tell.
    const bool upgrading = from >= 1;
    const auto started = std::chrono::steady_clock::now();
    Status s = exec(writer_, "BEGIN IMMEDIATE");
    if (!s) return s;
    if (from < 1) s = exec(writer_, kSchemaV1);
    if (s && from < 2) s = exec(writer_, kSchemaV2);
    // Pages of the profiles stored before: rendered once, here.
    if (s && from >= 1 && from < 2) {
        std::vector<std::pair<std::string, std::string>> profiles;
        {
            Statement all(writer_, "SELECT id, text FROM profiles");
            while (all.ok() && all.step() == SQLITE_ROW) profiles.emplace_back(all.columnText(0), all.columnText(1));
        }
        using Clock = std::chrono::steady_clock;
        const auto began = Clock::now();
        auto toldAt = began;
        auto tell = [this](const std::string& line) {
            if (options_.progress) options_.progress(line);
        };
        tell("upgrading " + dbPath_ + " from schema " + std::to_string(from) + " to " +
             std::to_string(kSchemaVersion) + ": rendering the pages of " + std::to_string(profiles.size()) +
             " profiles");
        std::size_t done = 0;
        for (const auto& [id, text] : profiles) {
            if (Clock::now() - toldAt >= std::chrono::seconds(2)) {
                toldAt = Clock::now();
                tell("upgrading: " + std::to_string(done) + " of " + std::to_string(profiles.size()) + " pages rendered");
            }
            ++done;
            auto rendered = Page::render(text, id, options_.limits);
            auto* page = std::get_if<Page::Rendering>(&rendered);
            // A text that Page::render refuses still gets the plain rendering, so every profile
            // has a page after the upgrade.
            Page::Rendering plain = page ? Page::Rendering{} : Page::plainRendering(text, id);
            Statement st(writer_, "UPDATE profiles SET page = ?, page_gz = ? WHERE id = ?");
            st.blob(1, page ? page->html : plain.html).blob(2, page ? page->gzip : plain.gzip).text(3, id);
            auto r = change(writer_, st, "Couldn't render a stored profile");
            if (!r) {
                s = r.error();
                break;
            }
        }
    }
    if (s) s = exec(writer_, ("PRAGMA user_version=" + std::to_string(kSchemaVersion)).c_str());
    if (s) s = exec(writer_, "COMMIT");
    // The rollback runs after any failed step, including a failed COMMIT.
    if (!s) (void)exec(writer_, "ROLLBACK");
    if (upgrading && options_.progress) {
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        options_.progress(s ? "upgraded " + dbPath_ + " in " + Strings::format("%.1f", seconds) + " s"
                            : "the upgrade of " + dbPath_ + " failed; nothing of it was kept");
    }
    return s;
}

// A failing statvfs gives 0, which every caller treats as a full disk.
std::uint64_t SqliteStore::freeBytes() const {
    struct statvfs st {};
    if (::statvfs(dataDir_.c_str(), &st) != 0) return 0;
    return static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize;
}

// The ballasts stand in for space that writes can have back when the disk
// is full; they are made only while the disk has room for them, the
// deletions' first.
void SqliteStore::makeBallasts() {
    // Each ballast is made only if enough stays free beyond it. With a 64 MB reserve, the 16 MB
    // deletion ballast needs 24 MB free, and the 8 MB ballast needs 40 MB.
    makeBallast(deletionBallast_, deletionBallast_.size / 2);
    makeBallast(ballast_, options_.diskReserve / 2);
}

// True when the ballast is in place (made now or before).
bool SqliteStore::makeBallast(const Ballast& ballast, std::uint64_t keepFree) {
    // A size of 0 turns the ballast off, and an existing file counts as made.
    if (ballast.size == 0 || Files::exists(ballast.path)) return true;
    if (freeBytes() < ballast.size + keepFree) return false;
    int fd = ::open(ballast.path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    // posix_fallocate allocates real blocks, so deleting the file later gives space back. A
    // partial file is removed.
    bool ok = ::posix_fallocate(fd, 0, static_cast<off_t>(ballast.size)) == 0 && ::fsync(fd) == 0;
    ::close(fd);
    if (!ok) ::unlink(ballast.path.c_str());
    return ok;
}

bool SqliteStore::releaseBallast(const Ballast& ballast) {
    // A ballast that is already gone gives false, so runBatch does not retry.
    if (::unlink(ballast.path.c_str()) != 0) return false;
    syncDir(dataDir_);
    return true;
}

Status SqliteStore::roomToGrow() const {
    // Growth stops only once the deletion ballast has been used up and less than twice its size is
    // free: with 16 MB, 20 MB free and no reserve file means refused.
    if (deletionBallast_.size == 0 || Files::exists(deletionBallast_.path) ||
        freeBytes() >= 2 * deletionBallast_.size)
        return okStatus();
    return Error{Error::Kind::system, kStoreNoSpace,
                 "the disk of " + dataDir_ + " is full; what is left is kept for deletions"};
}

SqliteStore::~SqliteStore() {
    {
        std::lock_guard lock(queueMutex_);
        // The flag is set under the queue mutex so submit cannot queue a job after the writer has
        // seen the queue empty.
        stopping_ = true;
    }
    queueChanged_.notify_all();
    // The writer drains every queued job before it returns, so no caller blocked in submit is left
    // waiting.
    if (writerThread_.joinable()) writerThread_.join();
    idleReaders_.clear();
    sqlite3_close(writer_);
}

// The caller blocks until the writer answers. That is why the closures may capture the caller's
// locals by reference.
Result<int> SqliteStore::submit(Write write, bool deletes, std::size_t bytes) {
    auto job = std::make_unique<Job>();
    job->write = std::move(write);
    job->deletes = deletes;
    job->bytes = bytes;
    auto done = job->done.get_future();
    {
        std::lock_guard lock(queueMutex_);
        if (stopping_) return Error{Error::Kind::system, kStoreFailed, "the store is closing"};
        queue_.push_back(std::move(job));
    }
    queueChanged_.notify_one();
    return done.get();
}

void SqliteStore::writerLoop() {
    for (;;) {
        std::vector<std::unique_ptr<Job>> batch;
        {
            std::unique_lock lock(queueMutex_);
            queueChanged_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
            if (queue_.empty()) return;   // stopping, and nothing left to write
            std::size_t bytes = 0;
            // The first job is always taken, even if it is larger than the limit. Example: jobs of
            // 3 MB and 2 MB make two batches, since 5 MB exceeds 4 MB.
            while (!queue_.empty() && batch.size() < kMaxBatch &&
                   (batch.empty() || bytes + queue_.front()->bytes <= kMaxBatchBytes)) {
                bytes += queue_.front()->bytes;
                batch.push_back(std::move(queue_.front()));
                queue_.pop_front();
            }
        }
        runBatch(batch);
    }
}

void SqliteStore::runBatch(std::vector<std::unique_ptr<Job>>& batch) {
    // Runs `jobs` in one transaction; their results in order.
    auto attempt = [&](const std::vector<Job*>& jobs, std::vector<Result<int>>& results) -> Status {
        results.clear();
        Status begun = exec(writer_, "BEGIN IMMEDIATE");
        if (!begun) return begun;
        // Each write has its own savepoint, so one failing write leaves the
        // others of the batch in place.
        for (Job* job : jobs) {
            (void)exec(writer_, "SAVEPOINT one_write");
            results.push_back(job->write(writer_));
            // A full disk may roll the whole transaction back: nothing of the
            // batch is then written, and nothing more may run outside it.
            if (sqlite3_get_autocommit(writer_))
                return results.back() ? storageError(writer_, "the write was rolled back") : results.back().error();
            if (!results.back()) (void)exec(writer_, "ROLLBACK TO one_write");
            (void)exec(writer_, "RELEASE one_write");
        }
        Status committed = exec(writer_, "COMMIT");
        if (!committed) (void)exec(writer_, "ROLLBACK");
        return committed;
    };
    auto full = [](const Status& committed, const std::vector<Result<int>>& results) {
        if (!committed) return committed.error().code == kStoreNoSpace;
        for (const auto& r : results)
            if (!r && r.error().code == kStoreNoSpace) return true;
        return false;
    };
    // A committed batch hands each job its own result. A failed batch hands every job the commit's
    // error, including jobs whose own step worked.
    auto answer = [](Job& job, const Status& committed, Result<int>* result) {
        if (committed && result) job.done.set_value(std::move(*result));
        else job.done.set_value(committed ? Result<int>(Error{Error::Kind::system, kStoreFailed, "no result"})
                                          : Result<int>(committed.error()));
    };

    std::vector<Job*> all;
    for (auto& job : batch) all.push_back(job.get());
    std::vector<Result<int>> results;
    Status committed = attempt(all, results);
    // A full disk: the ballast goes, and the batch is tried once more.
    if (full(committed, results) && releaseBallast(ballast_)) committed = attempt(all, results);
    if (!full(committed, results)) {
        for (std::size_t i = 0; i < batch.size(); ++i) answer(*batch[i], committed, i < results.size() ? &results[i] : nullptr);
        // After a successful commit, any ballast that is missing is remade, if the disk has room
        // for it.
        if (committed && !(Files::exists(ballast_.path) && Files::exists(deletionBallast_.path))) makeBallasts();
        return;
    }
    // Still full: deletions go through alone, one by one, each after a
    // checkpoint that empties the WAL (its pages are then free for the
    // deletion); the deletions' own ballast goes when they need it. The rest
    // is refused.
    const Error noSpace{Error::Kind::system, kStoreNoSpace, "the disk of " + dataDir_ + " is full"};
    // Only jobs submitted as deletions are retried on a full disk; every other job gets noSpace at
    // once.
    for (auto& job : batch) {
        if (!job->deletes) {
            job->done.set_value(Result<int>(noSpace));
            continue;
        }
        std::vector<Job*> one{job.get()};
        auto alone = [&] {
            (void)exec(writer_, "PRAGMA wal_checkpoint(TRUNCATE)");
            return attempt(one, results);
        };
        Status done = alone();
        // The deletion ballast goes only when a lone deletion still meets a full disk; once gone,
        // later deletions have nothing left to release.
        if (full(done, results) && releaseBallast(deletionBallast_)) done = alone();
        answer(*job, done, results.empty() ? nullptr : &results[0]);
    }
}

// Idle readers are reused last in, first out. A new connection is made query-only, so a read can
// never write.
Result<std::unique_ptr<SqliteStore::Reader>> SqliteStore::acquireReader() {
    {
        std::lock_guard lock(readersMutex_);
        if (!idleReaders_.empty()) {
            auto reader = std::move(idleReaders_.back());
            idleReaders_.pop_back();
            return reader;
        }
    }
    auto db = openConnection(dbPath_, false);
    if (!db) return db.error();
    auto reader = std::make_unique<Reader>();
    reader->db = *db;
    (void)exec(reader->db, "PRAGMA query_only=1");
    return reader;
}

void SqliteStore::releaseReader(std::unique_ptr<Reader> reader) {
    std::lock_guard lock(readersMutex_);
    idleReaders_.push_back(std::move(reader));
}

// New profiles stop at a quarter of the reserve, which is 16 MB free for a 64 MB reserve, and also
// wherever roomToGrow stops growth. The size passed to submit counts the bytes this write adds for
// batching.
Status SqliteStore::createProfile(const std::string& id, const Crypto::TokenHash& tokenHash, const std::string& text,
                                  const Page::Rendering& page, double now) {
    // New profiles stop before the reserve is used up; updates and
    // deletions of existing ones go on.
    if (freeBytes() < options_.diskReserve / 4)
        return Error{Error::Kind::system, kStoreNoSpace, "the disk of " + dataDir_ + " is nearly full"};
    if (Status room = roomToGrow(); !room) return room.error();
    auto r = submit([&](sqlite3* db) {
        Statement st(db, "INSERT INTO profiles (id, token_hash, text, created, updated, page, page_gz) "
                         "VALUES (?, ?, ?, ?, ?, ?, ?)");
        st.text(1, id).blob(2, tokenHash).text(3, text).real(4, now).real(5, now).blob(6, page.html).blob(7, page.gzip);
        return change(db, st, "Couldn't store the profile");
    }, false, text.size() + page.html.size() + page.gzip.size());
    if (!r) return r.error();
    return okStatus();
}

Result<std::optional<StoredProfile>> SqliteStore::profile(const std::string& id) {
    ReaderLease lease(*this);
    if (!lease.ok()) return lease.error();
    Statement st = lease.statement("SELECT text, token_hash FROM profiles WHERE id = ?");
    if (!st.ok()) return st.error("Couldn't read the profile");
    st.text(1, id);
    int rc = st.step();
    // An unknown id is not an error: it gives an empty optional.
    if (rc == SQLITE_DONE) return std::optional<StoredProfile>();
    if (rc != SQLITE_ROW) return st.error("Couldn't read the profile");
    return std::optional<StoredProfile>(StoredProfile{st.columnText(0), st.columnHash(1)});
}

Result<std::optional<std::string>> SqliteStore::view(const std::string& id, View form) {
    ReaderLease lease(*this);
    if (!lease.ok()) return lease.error();
    // Three distinct literals mean each form keeps its own cached statement. A NULL page column
    // reads as "".
    const char* sql = form == View::markdown ? "SELECT text FROM profiles WHERE id = ?"
                      : form == View::html   ? "SELECT page FROM profiles WHERE id = ?"
                                             : "SELECT page_gz FROM profiles WHERE id = ?";
    Statement st = lease.statement(sql);
    if (!st.ok()) return st.error("Couldn't read the profile");
    st.text(1, id);
    int rc = st.step();
    if (rc == SQLITE_DONE) return std::optional<std::string>();
    if (rc != SQLITE_ROW) return st.error("Couldn't read the profile");
    return std::optional<std::string>(st.columnBlob(0));
}

// The token hash is part of the WHERE clause, so a changed token or a missing row changes nothing
// and gives false.
Result<bool> SqliteStore::replaceProfile(const std::string& id, const Crypto::TokenHash& tokenHash,
                                         const std::string& text, const Page::Rendering& page, double now) {
    if (Status room = roomToGrow(); !room) return room.error();
    auto r = submit([&](sqlite3* db) {
        Statement st(db, "UPDATE profiles SET text = ?, updated = ?, page = ?, page_gz = ? "
                         "WHERE id = ? AND token_hash = ?");
        st.text(1, text).real(2, now).blob(3, page.html).blob(4, page.gzip).text(5, id).blob(6, tokenHash);
        return change(db, st, "Couldn't store the profile");
    }, false, text.size() + page.html.size() + page.gzip.size());
    if (!r) return r.error();
    return *r > 0;
}

// Marked as a deletion and never checked against roomToGrow, so a delete can still run on a full
// disk through runBatch's fallback.
Result<bool> SqliteStore::deleteProfile(const std::string& id, const Crypto::TokenHash& tokenHash) {
    auto r = submit([&](sqlite3* db) {
        Statement st(db, "DELETE FROM profiles WHERE id = ? AND token_hash = ?");
        st.text(1, id).blob(2, tokenHash);
        return change(db, st, "Couldn't delete the profile");
    }, true);
    if (!r) return r.error();
    return *r > 0;
}

std::string SqliteStore::clientKey(const std::string& client) const {
    // Only the first 16 bytes of the hash of secret and address are stored, so the usage table
    // never holds the address itself.
    auto h = Crypto::hashToken(clientSecret_ + client);
    return std::string(reinterpret_cast<const char*>(h.data()), 16);
}

// Inside a write: whether `reports` more reports of `bytes` in total fit
// the quota and the disk; when they do, they are counted.
Result<Admission> SqliteStore::roomFor(sqlite3* db, const std::string& key, std::uint64_t bytes, int reports,
                                       double now, const ReportQuota& quota) {
    // Disk space, the store-wide total, and then the client's share are checked in that order,
    // each failure returning an admission and not an error. Example: a total of 900 plus 200 new
    // bytes against a 1000-byte quota gives totalFull.
    if (freeBytes() < options_.diskReserve + bytes || !roomToGrow()) return Admission::totalFull;
    Statement total(db, "SELECT value FROM meta WHERE key = 'report_bytes'");
    if (!total.ok() || total.step() != SQLITE_ROW) return total.error("Couldn't read the report quota");
    if (static_cast<std::uint64_t>(total.columnInteger(0)) + bytes > quota.totalBytes) return Admission::totalFull;
    const auto day = static_cast<sqlite3_int64>(now / kDay);
    Statement used(db, "SELECT reports, bytes FROM usage WHERE client = ? AND day = ?");
    if (!used.ok()) return used.error("Couldn't read the report quota");
    used.blob(1, key).integer(2, day);
    int rc = used.step();
    sqlite3_int64 sent = rc == SQLITE_ROW ? used.columnInteger(0) : 0;
    auto sentBytes = static_cast<std::uint64_t>(rc == SQLITE_ROW ? used.columnInteger(1) : 0);
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) return used.error("Couldn't read the report quota");
    if (sent + reports > quota.clientReportsPerDay || sentBytes + bytes > quota.clientBytesPerDay)
        return Admission::clientFull;

    // Each counted write removes every client's rows from earlier days, so the table holds only
    // the current day.
    Statement forget(db, "DELETE FROM usage WHERE day < ?");
    forget.integer(1, day);
    auto r = change(db, forget, "Couldn't count the report");
    if (!r) return r.error();
    Statement count(db, "INSERT INTO usage (client, day, reports, bytes) VALUES (?, ?, ?, ?) "
                        "ON CONFLICT (client, day) DO UPDATE SET reports = reports + excluded.reports, "
                        "bytes = bytes + excluded.bytes");
    // The upsert adds to today's row or starts one; trajectories pass 0 reports, so only their
    // bytes count.
    count.blob(1, key).integer(2, day).integer(3, reports).integer(4, static_cast<sqlite3_int64>(bytes));
    r = change(db, count, "Couldn't count the report");
    if (!r) return r.error();
    Statement grow(db, "UPDATE meta SET value = value + ? WHERE key = 'report_bytes'");
    grow.integer(1, static_cast<sqlite3_int64>(bytes));
    r = change(db, grow, "Couldn't count the report");
    if (!r) return r.error();
    return Admission::stored;
}

Result<Admission> SqliteStore::addReport(const Report& report, const std::string& client, const ReportQuota& quota) {
    Admission admitted = Admission::stored;
    const std::string key = clientKey(client);
    auto r = submit([&](sqlite3* db) -> Result<int> {
        auto room = roomFor(db, key, report.body.size(), 1, report.created, quota);
        if (!room) return room.error();
        admitted = *room;
        // A refusal returns 0 instead of an error, so the transaction commits with nothing
        // inserted and the admission is read from `admitted`.
        if (admitted != Admission::stored) return 0;
        Statement st(db, "INSERT INTO reports (id, created, trigger, stage, body) VALUES (?, ?, ?, ?, ?)");
        st.text(1, report.id).real(2, report.created).text(3, report.trigger).text(4, report.stage).text(5, report.body);
        return change(db, st, "Couldn't store the report");
    }, false, report.body.size());
    if (!r) return r.error();
    return admitted;
}

Result<std::optional<Report>> SqliteStore::report(const std::string& id) {
    ReaderLease lease(*this);
    if (!lease.ok()) return lease.error();
    // This query is prepared each time rather than kept by the lease.
    Statement st(lease.db(),
                 "SELECT created, trigger, stage, body, trajectory_bytes FROM reports WHERE id = ?");
    if (!st.ok()) return st.error("Couldn't read the report");
    st.text(1, id);
    int rc = st.step();
    if (rc == SQLITE_DONE) return std::optional<Report>();
    if (rc != SQLITE_ROW) return st.error("Couldn't read the report");
    return std::optional<Report>(Report{id, st.columnReal(0), st.columnText(1), st.columnText(2),
                                        st.columnText(3), static_cast<std::uint64_t>(st.columnInteger(4))});
}

Result<Admission> SqliteStore::trajectoryRoom(const std::string& client, std::uint64_t bytes, double now,
                                              const ReportQuota& quota) {
    // This is a read-only estimate: only bytes are checked against the quota, and nothing is
    // counted.
    if (freeBytes() < options_.diskReserve + bytes) return Admission::totalFull;
    ReaderLease lease(*this);
    if (!lease.ok()) return lease.error();
    Statement total(lease.db(), "SELECT value FROM meta WHERE key = 'report_bytes'");
    if (!total.ok() || total.step() != SQLITE_ROW) return total.error("Couldn't read the report quota");
    if (static_cast<std::uint64_t>(total.columnInteger(0)) + bytes > quota.totalBytes) return Admission::totalFull;
    Statement used(lease.db(), "SELECT bytes FROM usage WHERE client = ? AND day = ?");
    if (!used.ok()) return used.error("Couldn't read the report quota");
    used.blob(1, clientKey(client)).integer(2, static_cast<sqlite3_int64>(now / kDay));
    int rc = used.step();
    auto sent = static_cast<std::uint64_t>(rc == SQLITE_ROW ? used.columnInteger(0) : 0);
    if (sent + bytes > quota.clientBytesPerDay) return Admission::clientFull;
    return Admission::stored;
}

Result<Admission> SqliteStore::attachTrajectory(const std::string& reportId, const std::string& stagedFile,
                                                const std::string& client, double now, const ReportQuota& quota) {
    auto size = Files::size(stagedFile);
    // The id is checked before it becomes part of a file name; a missing staged file is an error
    // rather than a refusal.
    if (!Crypto::isId(reportId) || !size) {   // the id becomes part of a file name
        Files::remove(stagedFile);
        if (!size) return systemError(ENOENT, "Couldn't read the upload " + stagedFile);
        return Admission::noReport;
    }
    const std::string target = trajectoryPath(reportId);
    const std::string key = clientKey(client);
    Admission admitted = Admission::stored;
    auto r = submit([&](sqlite3* db) -> Result<int> {
        Statement old(db, "SELECT trajectory_bytes FROM reports WHERE id = ?");
        if (!old.ok()) return old.error("Couldn't read the report");
        old.text(1, reportId);
        int rc = old.step();
        if (rc == SQLITE_DONE) {
            admitted = Admission::noReport;
            return 0;
        }
        if (rc != SQLITE_ROW) return old.error("Couldn't read the report");
        // roomFor adds the new size to the total and this write then subtracts the old one, so the
        // total changes by their difference: 5 MB replacing 3 MB adds 2 MB. The client's day is
        // charged the full 5 MB.
        const auto replaced = static_cast<sqlite3_int64>(old.columnInteger(0));
        auto room = roomFor(db, key, *size, 0, now, quota);
        if (!room) return room.error();
        admitted = *room;
        if (admitted != Admission::stored) return 0;
        Statement shrink(db, "UPDATE meta SET value = value - ? WHERE key = 'report_bytes'");
        shrink.integer(1, replaced);
        auto changed = change(db, shrink, "Couldn't count the trajectory");
        if (!changed) return changed.error();
        Statement st(db, "UPDATE reports SET trajectory_bytes = ? WHERE id = ?");
        st.integer(1, static_cast<sqlite3_int64>(*size)).text(2, reportId);
        changed = change(db, st, "Couldn't record the trajectory");
        if (!changed) return changed.error();
        // The file moves in only once the row is sure to change with it.
        Status moved = Files::rename(stagedFile, target);
        // A failed rename fails the job, so its savepoint rolls the counts and the row back as
        // well.
        if (!moved) return Error{Error::Kind::system, kStoreFailed, moved.error().description};
        syncDir(trajectoryDir_);
        return 1;
    });
    // The staged file is removed only when it was not renamed, that is on a failure or a refusal.
    if (!r || admitted != Admission::stored) Files::remove(stagedFile);
    if (!r) return r.error();
    return admitted;
}

// The body is left out of the list; newest reports come first, with the id breaking ties.
Result<std::vector<Report>> SqliteStore::reports() {
    ReaderLease lease(*this);
    if (!lease.ok()) return lease.error();
    Statement st(lease.db(),
                 "SELECT id, created, trigger, stage, trajectory_bytes FROM reports ORDER BY created DESC, id");
    if (!st.ok()) return st.error("Couldn't list the reports");
    std::vector<Report> out;
    int rc;
    while ((rc = st.step()) == SQLITE_ROW)
        out.push_back(Report{st.columnText(0), st.columnReal(1), st.columnText(2), st.columnText(3), {},
                             static_cast<std::uint64_t>(st.columnInteger(4))});
    if (rc != SQLITE_DONE) return st.error("Couldn't list the reports");
    return out;
}

// Callers must pass an id that isId accepts, as attachTrajectory does, since it becomes part of
// the path.
std::string SqliteStore::trajectoryPath(const std::string& reportId) const {
    return Files::join(trajectoryDir_, reportId + ".jsonl.gz");
}

}  // namespace kf::server
