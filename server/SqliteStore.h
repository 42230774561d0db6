#pragma once
// The Store on one SQLite database in the data folder (WAL, synchronous=FULL).
//
// Writes go through one writer thread that commits whatever is queued in one
// transaction (group commit) and answers each caller only after that commit
// is on disk, so every acknowledged write survives a crash of the process
// and, as far as the disk keeps its promises, of the machine. Reads use a
// small pool of connections and never wait for the writer.

#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "server/Store.h"

struct sqlite3;

namespace kf::server {

class SqliteStore : public Store {
public:
    // Creates the data folder (0700) and the database (0600) when missing.
    static Result<std::unique_ptr<SqliteStore>> open(const std::string& dataDir);
    // For the operator's commands: fails when there is no database yet.
    static Result<std::unique_ptr<SqliteStore>> openExisting(const std::string& dataDir);
    ~SqliteStore() override;

    Status createProfile(const std::string& id, const Crypto::TokenHash& tokenHash,
                         const std::string& text, double now) override;
    Result<std::optional<StoredProfile>> profile(const std::string& id) override;
    Result<bool> replaceProfile(const std::string& id, const Crypto::TokenHash& tokenHash,
                                const std::string& text, double now) override;
    Result<bool> deleteProfile(const std::string& id, const Crypto::TokenHash& tokenHash) override;

    Status addReport(const Report& report) override;
    Result<std::optional<Report>> report(const std::string& id) override;
    Result<bool> attachTrajectory(const std::string& reportId, const std::string& stagedFile) override;
    std::string stagingDir() const override { return stagingDir_; }
    Result<std::vector<Report>> reports() override;

    // Where a report's trajectory is kept (whether or not one was uploaded).
    std::string trajectoryPath(const std::string& reportId) const;

private:
    // A write: runs inside the batch's transaction and returns the number
    // of rows it changed.
    using Write = std::function<Result<int>(sqlite3*)>;
    struct Job {
        Write write;
        std::promise<Result<int>> done;
    };
    class ReaderLease;

    explicit SqliteStore(std::string dataDir);
    Status start(bool create);
    Result<int> submit(Write write);
    void writerLoop();
    void runBatch(std::vector<std::unique_ptr<Job>>& batch);
    Result<sqlite3*> acquireReader();
    void releaseReader(sqlite3* db);

    std::string dataDir_;
    std::string dbPath_;
    std::string trajectoryDir_;
    std::string stagingDir_;

    sqlite3* writer_ = nullptr;
    std::mutex queueMutex_;
    std::condition_variable queueChanged_;
    std::deque<std::unique_ptr<Job>> queue_;
    bool stopping_ = false;
    std::thread writerThread_;

    std::mutex readersMutex_;
    std::vector<sqlite3*> idleReaders_;
};

}  // namespace kf::server
