/*
 * Finds per-user and per-process locations from the password database and /proc, none of which
 * depend on settings. accountHome and userFullName both read the calling user's own entry through
 * one helper that fills a buffer the caller owns. resourceDir walks up from the running
 * executable's folder to a sibling share folder.
 */
#include "support/Paths.h"

#include <pwd.h>
#include <unistd.h>

#include <vector>

#include "support/Files.h"

namespace kf::Paths {

namespace {
// getpwuid_r stores the entry's strings inside buf, so the returned pointers are usable only while
// the caller's buf and pw live. A nonzero return, or no entry for the uid, yields nullptr.
const passwd* ownEntry(std::vector<char>& buf, passwd& pw) {
    passwd* result = nullptr;
    buf.resize(16384);
    if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &result) != 0) return nullptr;
    return result;
}
}  // namespace

std::string accountHome() {
    std::vector<char> buf;
    passwd pw;
    if (const passwd* e = ownEntry(buf, pw); e && e->pw_dir && *e->pw_dir) return e->pw_dir;
    return "/";
}

std::optional<std::string> executablePath() {
    std::vector<char> buf(4096);
    // readlink writes no terminating NUL, so the string is built from the n bytes it reports.
    ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size() - 1);
    if (n <= 0) return std::nullopt;
    return std::string(buf.data(), static_cast<std::size_t>(n));
}

std::optional<std::string> executableDir() {
    auto exe = executablePath();
    if (!exe) return std::nullopt;
    return Files::dirName(*exe);
}

std::optional<std::string> resourceDir() {
    // An installed layout is <prefix>/bin/keelfold with <prefix>/share/keelfold.
    auto dir = executableDir();
    if (!dir) return std::nullopt;
    // For /usr/bin/keelfold the folder is /usr/bin and its parent is /usr, so the candidate is
    // /usr/share/keelfold.
    std::string candidate = Files::join(Files::dirName(*dir), "share/keelfold");
    if (Files::exists(candidate)) return candidate;
    return std::nullopt;
}

std::string expandTilde(const std::string& path, const std::string& home) {
    if (path == "~") return home;
    // With home "/h", "~/docs" becomes "/h/docs"; "~user/x" and other forms come back unchanged.
    if (path.rfind("~/", 0) == 0) return home + path.substr(1);
    return path;
}

std::optional<std::string> userFullName() {
    std::vector<char> buf;
    passwd pw;
    const passwd* e = ownEntry(buf, pw);
    if (!e || !e->pw_gecos) return std::nullopt;
    std::string gecos = e->pw_gecos;
    auto comma = gecos.find(',');
    // A GECOS of "Ann Lee,Room 4" gives "Ann Lee"; a field that starts with a comma yields
    // nothing.
    if (comma != std::string::npos) gecos.resize(comma);
    if (gecos.empty()) return std::nullopt;
    return gecos;
}

}  // namespace kf::Paths
