#pragma once
// Where the service keeps profiles and reports. The HTTP layer talks only to
// this interface, so a database server can take SQLite's place when one
// machine is outgrown. Every write that returns success is durable.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "server/Crypto.h"
#include "support/Result.h"

namespace kf::server {

// Error codes (of Kind::system) that a Store reports beyond errno values.
constexpr int kStoreIdTaken = 2001;   // createProfile: the id exists
constexpr int kStoreFailed = 2002;    // the storage itself failed

struct StoredProfile {
    std::string text;
    Crypto::TokenHash tokenHash{};
};

struct Report {
    std::string id;
    double created = 0;
    std::string trigger;   // copied out of the body for listing
    std::string stage;
    std::string body;      // the JSON object as received
    std::uint64_t trajectoryBytes = 0;   // 0: none uploaded
};

class Store {
public:
    virtual ~Store() = default;

    // Fails when the id is taken (the caller draws a new one) or on a
    // storage error.
    virtual Status createProfile(const std::string& id, const Crypto::TokenHash& tokenHash,
                                 const std::string& text, double now) = 0;
    virtual Result<std::optional<StoredProfile>> profile(const std::string& id) = 0;
    // Replace and delete act only while the id still carries this token
    // hash; false when it does not (deleted meanwhile).
    virtual Result<bool> replaceProfile(const std::string& id, const Crypto::TokenHash& tokenHash,
                                        const std::string& text, double now) = 0;
    virtual Result<bool> deleteProfile(const std::string& id, const Crypto::TokenHash& tokenHash) = 0;

    virtual Status addReport(const Report& report) = 0;
    virtual Result<std::optional<Report>> report(const std::string& id) = 0;
    // Takes over the finished upload at `stagedFile` (a file in the folder
    // that `stagingDir()` names) as the report's trajectory, replacing any
    // earlier one; false when there is no such report, and the staged file
    // is then removed.
    virtual Result<bool> attachTrajectory(const std::string& reportId, const std::string& stagedFile) = 0;
    // Where uploads are written before `attachTrajectory`.
    virtual std::string stagingDir() const = 0;
    // Newest first, without bodies.
    virtual Result<std::vector<Report>> reports() = 0;
};

}  // namespace kf::server
