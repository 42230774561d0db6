#pragma once
// The operator's subcommands. Each returns the process's exit status
// (0 done, 1 failed) and prints its own messages.

#include <functional>
#include <string>
#include <string_view>

#include "server/Store.h"

namespace kf::server::Commands {

// Makes an Ed25519 key pair; the key file (0600, never overwritten) holds
// the secret key, standard output gets the public key for KF_HARNESS_PUBKEY.
int keygen(const std::string& keyFile);
// Writes HARNESS.sig: the base64 detached signature of the file's bytes.
int sign(const std::string& keyFile, const std::string& harnessFile);
// `text` with every control character (C0 but, when kept, the newline; DEL;
// C1) and every bidirectional control shown as its \uXXXX escape, and
// broken UTF-8 repaired: safe to print to a terminal.
std::string terminalSafe(std::string_view text, bool keepNewlines);
// Lists the reports in `store` (named `where` in messages), or shows one in
// full; `trajectoryPlace` says where a report's trajectory is kept.
int reports(Store& store, const std::string& where, const std::string& reportId,
            const std::function<std::string(const Report&)>& trajectoryPlace);

}  // namespace kf::server::Commands
