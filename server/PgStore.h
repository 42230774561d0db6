#pragma once
// The Store on PostgreSQL (libpq), for several service instances behind a
// load balancer. Everything an instance needs to answer any request is in
// the database: profiles with their pages, token hashes, reports with their
// trajectories (bytea), the report space and each address's day. A write is
// acknowledged only after its transaction committed.
//
// Connections come from a small pool. A connection that breaks (the server
// restarted, the network dropped) fails its request with kStoreUnavailable
// (the service answers 503) and is opened again for the next request; the
// service needs no restart. The schema is created and migrated at start
// under an advisory lock, so instances that start together migrate once.

#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include "server/Store.h"

namespace kf::server {

class PgStore : public Store {
public:
    struct Options {
        int connections = 8;
        std::string stagingDir;      // this instance's uploads in progress
    };

    // Connects (`dsn`: a postgresql:// URL or key=value words, as libpq
    // reads them) and migrates the schema.
    static Result<std::unique_ptr<PgStore>> open(const std::string& dsn, const Options& options);
    ~PgStore() override;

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
    std::string stagingDir() const override { return options_.stagingDir; }
    Result<std::vector<Report>> reports() override;

    class Connection;

private:
    class Lease;
    PgStore(std::string dsn, Options options);
    Status migrate();
    Result<std::unique_ptr<Connection>> acquire();
    void release(std::unique_ptr<Connection> c);
    std::string clientKey(const std::string& client) const;
    Result<Admission> roomFor(Connection& c, const std::string& key, std::uint64_t bytes, int reports, double now,
                              const ReportQuota& quota);

    std::string dsn_;
    Options options_;
    std::string clientSecret_;
    std::mutex mutex_;
    std::condition_variable released_;
    std::vector<std::unique_ptr<Connection>> idle_;
    int open_ = 0;
};

}  // namespace kf::server
