/*
 * Finds processes through /proc. Listening sockets on a port are read from the kernel's TCP tables
 * as socket inodes, then matched against each process's descriptor links; command lines, parent
 * chains and executable links are read per pid. Processes that vanish or cannot be inspected
 * mid-scan are skipped rather than reported as errors. spawnDetached builds the child's
 * environment and argv from our own, starts it in a new session with its standard streams on the
 * null device, and reaps it on a detached thread. kill signals only processes whose /proc entry
 * belongs to our account.
 */
#include "model/Processes.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "support/Files.h"
#include "support/Proc.h"
#include "support/Strings.h"

// environ is the POSIX process environment, read here to copy our variables into the child.
extern char** environ;

namespace kf::Processes {

namespace {

// The kernel writes each socket's TCP state in hex in /proc/net/tcp*, and 0A is LISTEN.
constexpr const char* kListenState = "0A";

// Every purely numeric entry of /proc is a process; names like "self" or "net" fail the parse and
// are skipped. An unreadable /proc gives an empty list.
std::vector<pid_t> allPids() {
    std::vector<pid_t> pids;
    DIR* d = ::opendir("/proc");
    if (!d) return pids;
    while (dirent* e = ::readdir(d)) {
        int pid = 0;
        if (Strings::parseInt32(e->d_name, pid) && pid > 0) pids.push_back(pid);
    }
    ::closedir(d);
    return pids;
}

std::string procPath(pid_t pid, const char* leaf) {
    return "/proc/" + std::to_string(pid) + "/" + leaf;
}

std::optional<std::string> readLink(const std::string& path) {
    char buf[4096];
    // Reads at most 4095 bytes; readlink adds no terminating NUL, so the returned length n bounds
    // the string.
    ssize_t n = ::readlink(path.c_str(), buf, sizeof buf - 1);
    if (n < 0) return std::nullopt;
    return std::string(buf, static_cast<std::size_t>(n));
}

// One LISTEN socket: its inode, kept as the text the table prints, and the uid that owns it.
struct Listener {
    std::string inode;
    uid_t uid = 0;
};

// Sockets in LISTEN state on `port` from one /proc/net/tcp* table.
void listeners(const std::string& table, int port, std::vector<Listener>& out) {
    auto text = Files::read(table);
    if (!text) return;
    auto lines = Strings::splitLines(*text);
    for (std::size_t i = 1; i < lines.size(); ++i) {   // line 0 is the header
        // Columns are read in the table's order; a line with fewer than ten fields is skipped.
        std::istringstream in(lines[i]);
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
        if (!(in >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
              timeout >> inode))
            continue;
        if (state != kListenState) continue;
        // The local address is "HEXADDR:HEXPORT"; the port follows the last colon, so IPv6
        // addresses parse the same way.
        auto colon = local.rfind(':');
        if (colon == std::string::npos) continue;
        char* end = nullptr;
        long p = std::strtol(local.c_str() + colon + 1, &end, 16);
        // The port must be all hex digits and equal `port`: "1F90" parses to 8080.
        if (end == local.c_str() + colon + 1 || *end != '\0' || p != port) continue;
        // A uid column that is not a whole decimal number drops the line.
        unsigned long owner = std::strtoul(uid.c_str(), &end, 10);
        if (*end != '\0') continue;
        out.push_back({inode, static_cast<uid_t>(owner)});
    }
}

// IPv4 and IPv6 listeners both count; a table that cannot be read adds nothing.
std::vector<Listener> listenersOf(int port) {
    std::vector<Listener> out;
    listeners("/proc/net/tcp", port, out);
    listeners("/proc/net/tcp6", port, out);
    return out;
}

}  // namespace

// Several sockets can share an owner; each uid appears once, in the order first seen.
std::vector<uid_t> listenerAccounts(int port) {
    std::vector<uid_t> out;
    for (const auto& l : listenersOf(port))
        if (std::find(out.begin(), out.end(), l.uid) == out.end()) out.push_back(l.uid);
    return out;
}

std::vector<pid_t> listenersOfPort(int port) {
    std::set<std::string> inodes;
    for (const auto& l : listenersOf(port))
        if (l.inode != "0") inodes.insert(l.inode);
    std::vector<pid_t> out;
    // With no listener, the scan of every process is skipped.
    if (inodes.empty()) return out;
    const pid_t self = ::getpid();
    for (pid_t pid : allPids()) {
        if (pid == self) continue;
        std::string fdDir = procPath(pid, "fd");
        DIR* d = ::opendir(fdDir.c_str());
        if (!d) continue;   // gone, or not ours to look at
        bool holds = false;
        while (dirent* e = ::readdir(d)) {
            // Skips "." and "..".
            if (e->d_name[0] == '.') continue;
            auto target = readLink(fdDir + "/" + e->d_name);
            if (!target || !Strings::startsWith(*target, "socket:[")) continue;
            // Strips "socket:[" and the closing "]": "socket:[12345]" gives "12345", which is
            // compared with the table's inode text.
            std::string inode = target->substr(8, target->size() - 9);
            // One matching descriptor is enough; the rest of that process's descriptors are not
            // read.
            if (inodes.count(inode)) {
                holds = true;
                break;
            }
        }
        ::closedir(d);
        if (holds) out.push_back(pid);
    }
    return out;
}

std::vector<ProcessInfo> withCommandLineContaining(const std::string& needle) {
    std::vector<ProcessInfo> out;
    const pid_t self = ::getpid();
    for (pid_t pid : allPids()) {
        if (pid == self) continue;
        auto raw = Files::read(procPath(pid, "cmdline"));
        if (!raw || raw->empty()) continue;   // gone, or a kernel thread
        while (!raw->empty() && raw->back() == '\0') raw->pop_back();
        for (char& c : *raw)
            if (c == '\0') c = ' ';
        // A plain substring test on the joined line, so the needle can span argument boundaries.
        if (raw->find(needle) == std::string::npos) continue;
        out.push_back({pid, std::move(*raw)});
    }
    return out;
}

bool descendsFrom(pid_t pid, pid_t ancestor) {
    // Pids at or below 0 never count as ancestors.
    if (ancestor <= 0) return false;
    pid_t current = pid;
    // The depth bound guards against a cycle seen through pid reuse mid-walk.
    for (int depth = 0; depth < 4096; ++depth) {
        auto parent = Proc::parentOf(current);
        if (!parent || *parent <= 0) return false;
        if (*parent == ancestor) return true;
        // A process that is its own parent ends the walk without a match.
        if (*parent == current) return false;
        current = *parent;
    }
    return false;
}

std::optional<std::string> executableOf(pid_t pid) { return readLink(procPath(pid, "exe")); }

bool isOrphan(const ProcessInfo& process) {
    // The first word runs to the first blank, or is the whole line when there is none.
    std::string first = process.commandLine.substr(0, process.commandLine.find(' '));
    // Only absolute paths are checked; a bare program name says nothing about the file.
    if (Strings::startsWith(first, "/") && !Files::exists(first)) return true;
    auto exe = executableOf(process.pid);
    constexpr std::string_view deleted = " (deleted)";
    // The kernel appends " (deleted)" to an executable link whose file was unlinked; the size test
    // keeps a link that is only that suffix from matching.
    return exe && exe->size() > deleted.size() &&
           exe->compare(exe->size() - deleted.size(), deleted.size(), deleted) == 0;
}

Result<pid_t> spawnDetached(const std::string& path, const std::vector<std::string>& args,
                            const std::vector<std::pair<std::string, std::string>>& overrides) {
    // The map holds each name's value, `order` the order they are written out.
    std::map<std::string, std::string> env;
    std::vector<std::string> order;   // keeps our own variables in their order
    for (char** e = environ; e && *e; ++e) {
        std::string kv = *e;
        auto eq = kv.find('=');
        if (eq == std::string::npos) continue;
        std::string name = kv.substr(0, eq);
        // emplace keeps the first value when environ names a variable twice; later duplicates are
        // ignored.
        if (env.emplace(name, kv.substr(eq + 1)).second) order.push_back(name);
    }
    for (const auto& [name, value] : overrides) {
        // An override of an existing variable keeps its place; a new one is appended after ours,
        // in the order given.
        if (!env.count(name)) order.push_back(name);
        env[name] = value;
    }
    std::vector<std::string> envStrings;
    envStrings.reserve(order.size());
    for (const auto& name : order) envStrings.push_back(name + "=" + env[name]);
    std::vector<char*> envp;
    // envp and argv point into envStrings and argStrings, which must stay alive until posix_spawn
    // returns.
    for (auto& s : envStrings) envp.push_back(s.data());
    envp.push_back(nullptr);

    // argv[0] is the path itself.
    std::vector<std::string> argStrings{path};
    argStrings.insert(argStrings.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& s : argStrings) argv.push_back(s.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    // Standard error duplicates descriptor 1, so it lands on /dev/null too.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    // Sockets and pipes of ours would otherwise live on in the server.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);

    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    // The child starts with no signal blocked and every signal at its default action, whatever
    // ours are; POSIX_SPAWN_SETSID makes it a session leader, so signals aimed at our session do
    // not reach it.
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK |
                                        POSIX_SPAWN_SETSIGDEF);

    pid_t pid = 0;
    int rc = ::posix_spawn(&pid, path.c_str(), &actions, &attr, argv.data(), envp.data());
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawn returns its error number instead of setting errno.
    if (rc != 0) return systemError(rc, "Couldn't start " + path);

    // The thread holds only the pid; a waitpid interrupted by a signal is retried, any other
    // failure ends the thread.
    std::thread([pid] {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
    return pid;
}

void kill(pid_t pid) {
    // Never signals a non-positive pid, which kill would treat as a process group, nor ourselves.
    if (pid <= 0 || pid == ::getpid()) return;
    // /proc/PID belongs to the process's account; only our own are signalled.
    struct stat st;
    if (::stat(procPath(pid, "").c_str(), &st) != 0 || st.st_uid != ::getuid()) return;
    ::kill(pid, SIGKILL);
}

}  // namespace kf::Processes
