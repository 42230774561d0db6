#pragma once
// The secrets the application keeps: the write token of the published page,
// and a deletion the service still owes. They go to the platform's secure
// store when one answers; otherwise to a private file (0600) in the private
// support folder, the way Linux programs without a keyring keep their keys,
// since a secret held only in memory orphans the public page at the next
// start. A secret found in a file moves into the secure store as soon as one
// answers.

#include <optional>
#include <string>

#include "app/Platform.h"
#include "support/FileSystem.h"

namespace kf {

class Secrets {
public:
    static constexpr const char* kWriteToken = "writeToken";
    static constexpr const char* kDeletionPending = "deletionPending";

    Secrets(CredentialStore& store, std::string supportDir, FileSystem& files = FileSystem::real());

    enum class Kept { secureStore, file, memoryOnly };

    // The secret, wherever it is kept. A file copy is the newer one (it was
    // written because the secure store did not answer) and moves into the
    // store when it answers now.
    std::optional<std::string> read(const std::string& name);
    Kept write(const std::string& name, const std::string& secret);
    void remove(const std::string& name);

    // Where a secret is kept when no secure store answers.
    std::string filePath(const std::string& name) const;
    bool inFile(const std::string& name) const;

private:
    CredentialStore& store_;
    std::string supportDir_;
    FileSystem& files_;
};

}  // namespace kf
