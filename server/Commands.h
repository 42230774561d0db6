#pragma once
// The operator's subcommands. Each returns the process's exit status
// (0 done, 1 failed) and prints its own messages.

#include <string>
#include <string_view>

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
// Lists the reports in the data folder, or shows one in full.
int reports(const std::string& dataDir, const std::string& reportId);

}  // namespace kf::server::Commands
