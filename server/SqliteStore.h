#pragma once
// The Store on one SQLite database in the data folder (WAL, synchronous=FULL).
//
// Writes go through one writer thread that commits whatever is queued in one
// transaction (group commit) and answers each caller only after that commit
// is on disk, so every acknowledged write survives a crash of the process
// and, as far as the disk keeps its promises, of the machine. Reads use a
// small pool of connections and never wait for the writer.
//
// One server at a time: the data folder is locked while a store holds it.
// A full disk is met in three ways: reports and trajectories are refused
// while free space is below the reserve (and new profiles below a quarter of
// it); a ballast file of a part of the reserve is given back to the disk when
// a write finds the disk full, so that updates and deletions still commit;
// and a second ballast is kept for deletions alone, so that a user can
// always take a profile down: once it is given back, writes that grow the
// database are refused until its room is free again.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "server/DataLock.h"
#include "server/Store.h"

struct sqlite3;

namespace kf::server {

class SqliteStore : public Store {
public:
    struct Options {
        std::uint64_t diskReserve = 256ull << 20;   // bytes kept free of reports and trajectories
        Markdown::Limits limits;                    // for pages of profiles stored before pages were
        // Told how an upgrade of the data goes (it may take a while); called
        // first when one begins, never when there is none.
        std::function<void(const std::string& line)> progress;
    };

    // Locks the data folder, creating it (0700) and the database (0600) when
    // missing; fails when another server holds the folder.
    static Result<std::unique_ptr<SqliteStore>> open(const std::string& dataDir, const Options& options);
    // For the operator's commands, beside a running server: no lock, no
    // changes; fails when there is no database yet.
    static Result<std::unique_ptr<SqliteStore>> openExisting(const std::string& dataDir);
    ~SqliteStore() override;

    Status createProfile(const std::string& id, const Crypto::TokenHash& tokenHash, const std::string& text,
                         const Page::Rendering& page, double now) override;
    Result<std::optional<StoredProfile>> profile(const std::string& id) override;
    Result<std::optional<std::string>> view(const std::string& id, View form) override;
    Result<bool> replaceProfile(const std::string& id, const Crypto::TokenHash& tokenHash, const std::string& text,
                                const Page::Rendering& page, double now) override;
    Result<bool> deleteProfile(const std::string& id, const Crypto::TokenHash& tokenHash) override;

    Result<Admission> addReport(const Report& report, const std::string& client, const ReportQuota& quota) override;
    Result<std::optional<Report>> report(const std::string& id) override;
    Result<Admission> trajectoryRoom(const std::string& client, std::uint64_t bytes, double now,
                                     const ReportQuota& quota) override;
    Result<Admission> attachTrajectory(const std::string& reportId, const std::string& stagedFile,
                                       const std::string& client, double now, const ReportQuota& quota) override;
    std::string stagingDir() const override { return stagingDir_; }
    // WAL readers never wait for the writer.
    bool quickReads() const override { return true; }
    Result<std::vector<Report>> reports() override;

    // Where a report's trajectory is kept (whether or not one was uploaded).
    std::string trajectoryPath(const std::string& reportId) const;

private:
    // A write: runs inside the batch's transaction and returns the number
    // of rows it changed.
    using Write = std::function<Result<int>(sqlite3*)>;
    struct Job {
        Write write;
        bool deletes = false;   // only removes rows: may use the deletions' reserve
        std::size_t bytes = 0;  // about how much it writes
        std::promise<Result<int>> done;
    };
    class ReaderLease;
    struct Reader;

    explicit SqliteStore(std::string dataDir);
    Status start(bool create);
    Status migrate(int from);
    struct Ballast {
        std::string path;
        std::uint64_t size = 0;
    };
    void makeBallasts();
    bool makeBallast(const Ballast& ballast, std::uint64_t keepFree);
    bool releaseBallast(const Ballast& ballast);
    // Whether a write that grows the database may go on: not into the room
    // kept for deletions once that ballast is gone.
    Status roomToGrow() const;
    std::uint64_t freeBytes() const;
    Result<Admission> roomFor(sqlite3* db, const std::string& clientKey, std::uint64_t bytes, int reports,
                              double now, const ReportQuota& quota);
    std::string clientKey(const std::string& client) const;
    Result<int> submit(Write write, bool deletes = false, std::size_t bytes = 0);
    void writerLoop();
    void runBatch(std::vector<std::unique_ptr<Job>>& batch);
    Result<std::unique_ptr<Reader>> acquireReader();
    void releaseReader(std::unique_ptr<Reader> reader);

    std::string dataDir_;
    std::string dbPath_;
    std::string trajectoryDir_;
    std::string stagingDir_;
    Ballast ballast_;            // for any write
    Ballast deletionBallast_;    // for deletions alone
    Options options_;
    std::optional<DataLock> lock_;
    std::string clientSecret_;

    sqlite3* writer_ = nullptr;
    std::mutex queueMutex_;
    std::condition_variable queueChanged_;
    std::deque<std::unique_ptr<Job>> queue_;
    bool stopping_ = false;
    std::thread writerThread_;

    std::mutex readersMutex_;
    std::vector<std::unique_ptr<Reader>> idleReaders_;
};

}  // namespace kf::server
