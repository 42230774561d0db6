#include "server/SqliteStore.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "support/Files.h"

namespace kf::server {

namespace {

constexpr const char* kDatabaseFile = "keelfold.db";
constexpr int kSchemaVersion = 1;
constexpr std::size_t kMaxBatch = 256;
constexpr int kBusyTimeoutMs = 10000;

constexpr const char* kSchema = R"sql(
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

Error storageError(sqlite3* db, const std::string& what) {
    int code = db ? sqlite3_extended_errcode(db) : SQLITE_ERROR;
    std::string msg = db ? sqlite3_errmsg(db) : "out of memory";
    return Error{Error::Kind::system, code == SQLITE_CONSTRAINT_PRIMARYKEY ? kStoreIdTaken
                                                                          : kStoreFailed,
                 what + ": " + msg};
}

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
    ~Statement() { sqlite3_finalize(stmt_); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    bool ok() const { return stmt_ != nullptr; }
    Error error(const std::string& what) const { return storageError(db_, what); }

    Statement& text(int i, const std::string& s) {
        sqlite3_bind_text(stmt_, i, s.data(), static_cast<int>(s.size()), SQLITE_TRANSIENT);
        return *this;
    }
    Statement& blob(int i, const Crypto::TokenHash& h) {
        sqlite3_bind_blob(stmt_, i, h.data(), static_cast<int>(h.size()), SQLITE_TRANSIENT);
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

    std::string columnText(int i) const {
        auto p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, i));
        return p ? std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, i))) : std::string();
    }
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
};

// Runs a statement that returns no rows and reports how many it changed.
Result<int> change(sqlite3* db, Statement& st, const std::string& what) {
    if (!st.ok()) return st.error(what);
    if (st.step() != SQLITE_DONE) return st.error(what);
    return sqlite3_changes(db);
}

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
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return systemError(errno, "Couldn't create " + path);
    ::fchmod(fd, 0600);
    ::close(fd);
    return okStatus();
}

// A rename is durable only once its folder is synced.
void syncDir(const std::string& dir) {
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

}  // namespace

class SqliteStore::ReaderLease {
public:
    explicit ReaderLease(SqliteStore& store) : store_(store), db_(store.acquireReader()) {}
    ~ReaderLease() {
        if (db_) store_.releaseReader(*db_);
    }
    ReaderLease(const ReaderLease&) = delete;
    ReaderLease& operator=(const ReaderLease&) = delete;
    bool ok() const { return db_.ok(); }
    const Error& error() const { return db_.error(); }
    sqlite3* db() const { return *db_; }

private:
    SqliteStore& store_;
    Result<sqlite3*> db_;
};

SqliteStore::SqliteStore(std::string dataDir)
    : dataDir_(std::move(dataDir)),
      dbPath_(Files::join(dataDir_, kDatabaseFile)),
      trajectoryDir_(Files::join(dataDir_, "trajectories")),
      stagingDir_(Files::join(dataDir_, "incoming")) {}

Result<std::unique_ptr<SqliteStore>> SqliteStore::open(const std::string& dataDir) {
    std::unique_ptr<SqliteStore> store(new SqliteStore(dataDir));
    // Uploads cut off by a crash leave partial files behind.
    Files::removeTree(store->stagingDir_);
    for (const auto& dir : {store->dataDir_, store->trajectoryDir_, store->stagingDir_}) {
        Status made = Files::makeDirs(dir, 0700);
        if (!made) return made.error();
    }
    Status made = makePrivateFile(store->dbPath_);
    if (!made) return made.error();
    Status started = store->start(true);
    if (!started) return started.error();
    return store;
}

Result<std::unique_ptr<SqliteStore>> SqliteStore::openExisting(const std::string& dataDir) {
    std::unique_ptr<SqliteStore> store(new SqliteStore(dataDir));
    if (!Files::isRegularFile(store->dbPath_))
        return Error{Error::Kind::system, ENOENT, "No keelfold-server data in " + dataDir};
    Status started = store->start(false);
    if (!started) return started.error();
    return store;
}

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
    auto found = version.columnInteger(0);
    if (found > kSchemaVersion)
        return Error{Error::Kind::system, kStoreFailed,
                     dbPath_ + " was written by a newer keelfold-server (schema " + std::to_string(found) + ")"};
    if (found < kSchemaVersion) {
        Status s = exec(writer_, kSchema);
        if (!s) return s;
        s = exec(writer_, ("PRAGMA user_version=" + std::to_string(kSchemaVersion)).c_str());
        if (!s) return s;
    }
    writerThread_ = std::thread([this] { writerLoop(); });
    return okStatus();
}

SqliteStore::~SqliteStore() {
    {
        std::lock_guard lock(queueMutex_);
        stopping_ = true;
    }
    queueChanged_.notify_all();
    if (writerThread_.joinable()) writerThread_.join();
    for (sqlite3* db : idleReaders_) sqlite3_close(db);
    sqlite3_close(writer_);
}

Result<int> SqliteStore::submit(Write write) {
    auto job = std::make_unique<Job>();
    job->write = std::move(write);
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
            while (!queue_.empty() && batch.size() < kMaxBatch) {
                batch.push_back(std::move(queue_.front()));
                queue_.pop_front();
            }
        }
        runBatch(batch);
    }
}

void SqliteStore::runBatch(std::vector<std::unique_ptr<Job>>& batch) {
    Status begun = exec(writer_, "BEGIN IMMEDIATE");
    if (!begun) {
        for (auto& job : batch) job->done.set_value(begun.error());
        return;
    }
    // Each write has its own savepoint, so one failing write leaves the
    // others of the batch in place.
    std::vector<Result<int>> results;
    results.reserve(batch.size());
    for (auto& job : batch) {
        (void)exec(writer_, "SAVEPOINT one_write");
        results.push_back(job->write(writer_));
        if (!results.back()) (void)exec(writer_, "ROLLBACK TO one_write");
        (void)exec(writer_, "RELEASE one_write");
    }
    Status committed = exec(writer_, "COMMIT");
    if (!committed) (void)exec(writer_, "ROLLBACK");
    for (std::size_t i = 0; i < batch.size(); ++i)
        batch[i]->done.set_value(committed ? std::move(results[i]) : Result<int>(committed.error()));
}

Result<sqlite3*> SqliteStore::acquireReader() {
    {
        std::lock_guard lock(readersMutex_);
        if (!idleReaders_.empty()) {
            sqlite3* db = idleReaders_.back();
            idleReaders_.pop_back();
            return db;
        }
    }
    auto db = openConnection(dbPath_, false);
    if (db) (void)exec(*db, "PRAGMA query_only=1");
    return db;
}

void SqliteStore::releaseReader(sqlite3* db) {
    std::lock_guard lock(readersMutex_);
    idleReaders_.push_back(db);
}

Status SqliteStore::createProfile(const std::string& id, const Crypto::TokenHash& tokenHash,
                                  const std::string& text, double now) {
    auto r = submit([&](sqlite3* db) {
        Statement st(db, "INSERT INTO profiles (id, token_hash, text, created, updated) VALUES (?, ?, ?, ?, ?)");
        st.text(1, id).blob(2, tokenHash).text(3, text).real(4, now).real(5, now);
        return change(db, st, "Couldn't store the profile");
    });
    if (!r) return r.error();
    return okStatus();
}

Result<std::optional<StoredProfile>> SqliteStore::profile(const std::string& id) {
    ReaderLease lease(*this);
    if (!lease.ok()) return lease.error();
    Statement st(lease.db(), "SELECT text, token_hash FROM profiles WHERE id = ?");
    if (!st.ok()) return st.error("Couldn't read the profile");
    st.text(1, id);
    int rc = st.step();
    if (rc == SQLITE_DONE) return std::optional<StoredProfile>();
    if (rc != SQLITE_ROW) return st.error("Couldn't read the profile");
    return std::optional<StoredProfile>(StoredProfile{st.columnText(0), st.columnHash(1)});
}

Result<bool> SqliteStore::replaceProfile(const std::string& id, const Crypto::TokenHash& tokenHash,
                                         const std::string& text, double now) {
    auto r = submit([&](sqlite3* db) {
        Statement st(db, "UPDATE profiles SET text = ?, updated = ? WHERE id = ? AND token_hash = ?");
        st.text(1, text).real(2, now).text(3, id).blob(4, tokenHash);
        return change(db, st, "Couldn't store the profile");
    });
    if (!r) return r.error();
    return *r > 0;
}

Result<bool> SqliteStore::deleteProfile(const std::string& id, const Crypto::TokenHash& tokenHash) {
    auto r = submit([&](sqlite3* db) {
        Statement st(db, "DELETE FROM profiles WHERE id = ? AND token_hash = ?");
        st.text(1, id).blob(2, tokenHash);
        return change(db, st, "Couldn't delete the profile");
    });
    if (!r) return r.error();
    return *r > 0;
}

Status SqliteStore::addReport(const Report& report) {
    auto r = submit([&](sqlite3* db) {
        Statement st(db, "INSERT INTO reports (id, created, trigger, stage, body) VALUES (?, ?, ?, ?, ?)");
        st.text(1, report.id).real(2, report.created).text(3, report.trigger).text(4, report.stage).text(5, report.body);
        return change(db, st, "Couldn't store the report");
    });
    if (!r) return r.error();
    return okStatus();
}

Result<std::optional<Report>> SqliteStore::report(const std::string& id) {
    ReaderLease lease(*this);
    if (!lease.ok()) return lease.error();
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

Result<bool> SqliteStore::attachTrajectory(const std::string& reportId, const std::string& stagedFile) {
    if (!Crypto::isId(reportId)) {   // it becomes part of a file name
        Files::remove(stagedFile);
        return false;
    }
    auto size = Files::size(stagedFile);
    auto known = report(reportId);
    if (!known || !*known || !size) {
        Files::remove(stagedFile);
        if (!known) return known.error();
        if (!size) return systemError(ENOENT, "Couldn't read the upload " + stagedFile);
        return false;
    }
    std::string target = trajectoryPath(reportId);
    Status moved = Files::rename(stagedFile, target);
    if (!moved) {
        Files::remove(stagedFile);
        return moved.error();
    }
    syncDir(trajectoryDir_);
    auto r = submit([&](sqlite3* db) {
        Statement st(db, "UPDATE reports SET trajectory_bytes = ? WHERE id = ?");
        st.integer(1, static_cast<sqlite3_int64>(*size)).text(2, reportId);
        return change(db, st, "Couldn't record the trajectory");
    });
    if (!r) return r.error();
    return true;
}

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

std::string SqliteStore::trajectoryPath(const std::string& reportId) const {
    return Files::join(trajectoryDir_, reportId + ".jsonl.gz");
}

}  // namespace kf::server
