#pragma once
// Where the service keeps profiles, their pages and reports. The HTTP layer
// talks only to this interface, so a database server can take SQLite's
// place when one machine is outgrown. Every write that returns success is
// durable.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "server/Crypto.h"
#include "server/Page.h"
#include "support/Result.h"

namespace kf::server {

// Error codes (of Kind::system) that a Store reports beyond errno values.
constexpr int kStoreIdTaken = 2001;   // createProfile: the id exists
constexpr int kStoreFailed = 2002;    // the storage itself failed
constexpr int kStoreNoSpace = 2003;   // the disk (or the database) is full
constexpr int kStoreUnavailable = 2004;   // the database cannot be reached now; try again

struct StoredProfile {
    std::string text;
    Crypto::TokenHash tokenHash{};
};

// What a reader asks of a profile: its Markdown, or its page in one form.
enum class View { markdown, html, gzip };

struct Report {
    std::string id;
    double created = 0;
    std::string trigger;   // copied out of the body for listing
    std::string stage;
    std::string body;      // the JSON object as received
    std::uint64_t trajectoryBytes = 0;   // 0: none uploaded
};

// Room for reports and trajectories: a cap on their total size and, per
// client address, on what one address may send in a UTC day.
struct ReportQuota {
    std::uint64_t totalBytes = 1ull << 30;
    std::uint64_t clientBytesPerDay = 200ull << 20;
    int clientReportsPerDay = 50;
};

enum class Admission { stored, totalFull, clientFull, noReport };

class Store {
public:
    virtual ~Store() = default;

    // True when reads answer from local memory or disk without waiting on
    // anything else (a network, a lock held by a writer): the service then
    // serves pages on its event loop.
    virtual bool quickReads() const { return false; }

    // Fails when the id is taken (the caller draws a new one) or on a
    // storage error.
    virtual Status createProfile(const std::string& id, const Crypto::TokenHash& tokenHash,
                                 const std::string& text, const Page::Rendering& page, double now) = 0;
    virtual Result<std::optional<StoredProfile>> profile(const std::string& id) = 0;
    // One form of the profile, nothing when there is no such profile.
    virtual Result<std::optional<std::string>> view(const std::string& id, View form) = 0;
    // Replace and delete act only while the id still carries this token
    // hash; false when it does not (deleted meanwhile).
    virtual Result<bool> replaceProfile(const std::string& id, const Crypto::TokenHash& tokenHash,
                                        const std::string& text, const Page::Rendering& page, double now) = 0;
    virtual Result<bool> deleteProfile(const std::string& id, const Crypto::TokenHash& tokenHash) = 0;

    // Stores the report when the quota has room for its body; `client` is
    // the sender's address (kept only as a keyed hash, for the day's count).
    virtual Result<Admission> addReport(const Report& report, const std::string& client,
                                        const ReportQuota& quota) = 0;
    virtual Result<std::optional<Report>> report(const std::string& id) = 0;
    // Whether `bytes` more of trajectory from `client` would fit the quota
    // now (checked again when the trajectory is attached).
    virtual Result<Admission> trajectoryRoom(const std::string& client, std::uint64_t bytes, double now,
                                             const ReportQuota& quota) = 0;
    // Takes over the finished upload at `stagedFile` (a file in the folder
    // that `stagingDir()` names) as the report's trajectory, replacing any
    // earlier one. The staged file is removed whenever the answer is not
    // `stored`.
    virtual Result<Admission> attachTrajectory(const std::string& reportId, const std::string& stagedFile,
                                               const std::string& client, double now,
                                               const ReportQuota& quota) = 0;
    // Where uploads are written before `attachTrajectory`.
    virtual std::string stagingDir() const = 0;
    // Newest first, without bodies.
    virtual Result<std::vector<Report>> reports() = 0;
};

}  // namespace kf::server
