/*
 * Keeps each named secret in the credential store when it accepts a write, and otherwise in a file
 * "secret-<name>" in the support folder written with mode 0600. Writing to the store deletes any
 * file copy, and removal clears both places.
 */
#include "app/Secrets.h"

#include "support/Files.h"

namespace kf {

Secrets::Secrets(CredentialStore& store, std::string supportDir, FileSystem& files)
    : store_(store), supportDir_(std::move(supportDir)), files_(files) {}

std::string Secrets::filePath(const std::string& name) const {
    return Files::join(supportDir_, "secret-" + name);
}

bool Secrets::inFile(const std::string& name) const { return Files::exists(filePath(name)); }

std::optional<std::string> Secrets::read(const std::string& name) {
    const std::string path = filePath(name);
    // The file copy is returned even when the store still refuses it; the file then stays, so the
    // next read tries the move again.
    if (auto kept = files_.readAll(path)) {
        // The file goes only once the store holds the secret.
        if (store_.write(name, *kept)) files_.remove(path);
        return kept;
    }
    return store_.read(name);
}

Secrets::Kept Secrets::write(const std::string& name, const std::string& secret) {
    const std::string path = filePath(name);
    if (store_.write(name, secret)) {
        files_.remove(path);
        return Kept::secureStore;
    }
    // If the file write fails too, memoryOnly tells the caller that nothing was persisted.
    Files::ensurePrivateDir(supportDir_);
    if (files_.writeAtomic(path, secret, 0600)) return Kept::file;
    return Kept::memoryOnly;
}

void Secrets::remove(const std::string& name) {
    store_.remove(name);
    files_.remove(filePath(name));
}

}  // namespace kf
