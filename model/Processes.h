#pragma once
// Linux process tools for supervising the model server: who listens on a TCP
// port, which processes run with which command lines, who descends from whom,
// and starting a program detached from our session. All listings read /proc;
// a listing that cannot be read is empty.

#include <sys/types.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/Result.h"

namespace kf::Processes {

struct ProcessInfo {
    pid_t pid = 0;
    std::string commandLine;   // argv joined by blanks
};

// Processes with a socket in LISTEN state on the TCP port (IPv4 or IPv6).
// Client connections to the port never count; our own process is left out.
std::vector<pid_t> listenersOfPort(int port);

// The accounts (uids) that own a socket in LISTEN state on the TCP port, from
// the kernel's tables; empty when nothing listens.
std::vector<uid_t> listenerAccounts(int port);

// Every process whose command line contains `needle`, our own left out.
std::vector<ProcessInfo> withCommandLineContaining(const std::string& needle);

// True when `ancestor` is a strict ancestor of `pid`.
bool descendsFrom(pid_t pid, pid_t ancestor);

// A process whose program file is gone: the first word of its command line is
// an absolute path where nothing exists, or its executable link reads
// "... (deleted)".
bool isOrphan(const ProcessInfo& process);

// The target of /proc/PID/exe (may end in " (deleted)").
std::optional<std::string> executableOf(pid_t pid);

// Starts `path` with `args` (argv[1...]) in a new session, standard input and
// output on the null device and no descriptors of ours beyond those. The
// environment is ours with `overrides` replacing or adding variables. The
// child is reaped by a detached thread, so it never lingers as a zombie while
// it is free to outlive us.
Result<pid_t> spawnDetached(const std::string& path, const std::vector<std::string>& args,
                            const std::vector<std::pair<std::string, std::string>>& overrides);

// Sends SIGKILL to a process of our own account; any other process, and
// failures (already gone), are left alone.
void kill(pid_t pid);

}  // namespace kf::Processes
