/*
 * Turns the argument list of keelfold-server into a Command: a leading word may pick keygen, sign
 * or reports, and every later argument is read as an option or an operand. Each option is checked
 * against the command it came with and its value is parsed straight into the ServeOptions. The
 * first bad argument ends the parse with a usage error. After the loop, each command's operand
 * count is checked, and serving on a wildcard address is refused unless a public URL is given.
 * kUsage is the help text describing these same options.
 */
#include "server/Options.h"

#include <cerrno>
#include <cstdlib>

#include "support/Strings.h"

namespace kf::server {

// Each default named here is the initial value of the matching ServeOptions field, so changing one
// means changing the other.
const char* const kUsage =
    "Usage:\n"
    "  keelfold-server [options]          run the Keelfold web service\n"
    "  keelfold-server keygen KEYFILE     make a harness signing key; prints the public key\n"
    "                                     for the application's KF_HARNESS_PUBKEY\n"
    "  keelfold-server sign KEYFILE HARNESS.js\n"
    "                                     sign a harness; writes HARNESS.js.sig beside it\n"
    "  keelfold-server reports [--data DIR] [ID]\n"
    "                                     list the diagnostics reports, or show one: ID is\n"
    "                                     the whole id or the reference the app shows (its\n"
    "                                     last 6 characters)\n"
    "\n"
    "Options:\n"
    "  --listen ADDR:PORT   where to listen (default 127.0.0.1:8080; [::1]:8080 for IPv6;\n"
    "                       port 0 picks a free one)\n"
    "  --data DIR           data folder (default ./keelfold-data)\n"
    "  --public-url URL     the address readers use, for profile links (default http:// and\n"
    "                       the listen address); set it to the https address of your proxy\n"
    "  --harness DIR        serve DIR/harness.js and DIR/harness.js.sig\n"
    "  --rate-limit N       requests per second per client address, bursts up to\n"
    "                       max(10, 2N); 0 for no limit (default 10)\n"
    "  --behind-proxy       take the client address from X-Forwarded-For when the\n"
    "                       connection comes from this machine (a local reverse proxy)\n"
    "  --threads N          worker threads (default 8)\n"
    "  --timeout SECONDS    time for a request's head to arrive whole, and for an answer to\n"
    "                       leave (default 10)\n"
    "  --keep-alive SECONDS how long a kept-alive connection may wait for its next request\n"
    "                       (default 5)\n"
    "  --min-body-rate N    bytes a second a body must keep up once the --timeout has passed\n"
    "                       (default 8192)\n"
    "  --max-connections N  open connections in all (default 1024); beyond: 503\n"
    "  --max-per-address N  open connections from one client address (default 64; not\n"
    "                       applied to the local proxy with --behind-proxy); a quarter of\n"
    "                       them may be sending bodies at once\n"
    "  --max-waiting N      requests waiting for a busy worker (default 256); beyond: 503\n"
    "  --report-space MB    room for all reports and trajectories (default 1024); beyond it new\n"
    "                       ones are refused (507) until you remove some\n"
    "  --reports-per-address N\n"
    "                       reports one client address may send in a day (default 50; and at\n"
    "                       most a fifth of --report-space)\n"
    "  --render-budget MS   time one profile's page may take to lay out (default 1000);\n"
    "                       a profile that takes longer is refused (422)\n"
    "  --database DSN       keep everything in PostgreSQL (postgresql://USER@HOST:PORT/DB or\n"
    "                       libpq's key=value words) instead of SQLite in the data folder;\n"
    "                       several instances may share one database. A password in DSN\n"
    "                       shows in the process list: use --database-file, the variable\n"
    "                       KEELFOLD_DATABASE, or PostgreSQL's ~/.pgpass\n"
    "  --database-file FILE the DSN is the first line of FILE\n"
    "  --disk-reserve MB    free disk space that reports never take (default 256); new profiles\n"
    "                       stop at a quarter of it, updates go on while an eighth of it\n"
    "                       lasts, and deletions always: up to 16 MB of it is kept for them\n"
    "                       alone\n"
    "  --help, --version\n"
    "\n"
    "The data folder holds the database (keelfold.db), uploaded trajectories and, when\n"
    "you publish a release, release.json ({\"version\", \"url\", \"notes\"}).\n"
    "\n"
    "Exit status:\n"
    "  0    stopped by SIGTERM, SIGINT or SIGHUP after the requests in flight; a command done\n"
    "  1    the service or a command failed\n"
    "  2    a usage error\n";

namespace {

// Every usage failure is the decoding kind with code 2, the exit status the usage text gives for a
// usage error.
Error usageError(const std::string& text) { return Error{Error::Kind::decoding, 2, text}; }

// Accepts decimals such as "2.5", and strtod also skips leading whitespace. The end check rejects
// trailing text like "5x", errno rejects out-of-range values, and the range test rejects
// negatives, "inf" and "nan" (NaN fails every comparison). `out` is written even when the result
// is false, except for an empty string.
bool parseNumber(const std::string& s, double& out) {
    if (s.empty()) return false;
    char* end = nullptr;
    // strtod only sets errno on a range error, so it is cleared first to tell this call's failure
    // from an earlier one.
    errno = 0;
    out = std::strtod(s.c_str(), &end);
    return errno == 0 && end == s.c_str() + s.size() && out >= 0 && out < 1e9;
}

// Splits at the last colon, so "[::1]:8080" gives host "[::1]" and port "8080", and the brackets
// are then stripped to "::1". A colon at position 0 means an empty host. "[]" is refused by the
// size check. An unbracketed host that still has a colon, such as "::1:8080", is refused. Port 0
// passes, and `o` changes only when every check passes.
Status parseListen(const std::string& value, ServeOptions& o) {
    auto colon = value.rfind(':');
    if (colon == std::string::npos || colon == 0)
        return usageError("--listen wants ADDR:PORT, for example 127.0.0.1:8080, not \"" + value + "\"");
    std::string host = value.substr(0, colon);
    if (host.front() == '[') {
        if (host.size() < 3 || host.back() != ']')
            return usageError("--listen: bad IPv6 address \"" + host + "\"");
        host = host.substr(1, host.size() - 2);
    } else if (host.find(':') != std::string::npos) {
        return usageError("--listen: write an IPv6 address in brackets, as [::1]:8080");
    }
    int port = 0;
    if (!Strings::parseInt32(value.substr(colon + 1), port) || port < 0 || port > 65535)
        return usageError("--listen: \"" + value.substr(colon + 1) + "\" is not a port number");
    o.host = host;
    o.port = port;
    return okStatus();
}

// The options that take a plain positive number, and where it goes.
int* numberOption(const std::string& a, ServeOptions& o) {
    if (a == "--keep-alive") return &o.keepAliveSeconds;
    if (a == "--min-body-rate") return &o.minBodyRate;
    if (a == "--max-connections") return &o.maxConnections;
    if (a == "--max-per-address") return &o.maxPerAddress;
    if (a == "--max-waiting") return &o.maxWaiting;
    if (a == "--report-space") return &o.reportSpaceMB;
    if (a == "--reports-per-address") return &o.reportsPerAddress;
    if (a == "--disk-reserve") return &o.diskReserveMB;
    if (a == "--render-budget") return &o.renderBudgetMs;
    return nullptr;
}

// An empty host counts as a wildcard along with the IPv4 and IPv6 any-addresses.
bool isWildcard(const std::string& host) { return host == "0.0.0.0" || host == "::" || host.empty(); }

}  // namespace

std::string listenURL(const std::string& host, int port) {
    bool v6 = host.find(':') != std::string::npos;
    return "http://" + (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

Result<Command> parseCommandLine(const std::vector<std::string>& args) {
    Command cmd;
    std::size_t i = 0;
    // A subcommand is recognised only as the first argument; otherwise the command stays serve and
    // parsing starts at index 0.
    if (!args.empty()) {
        if (args[0] == "keygen") cmd.kind = Command::Kind::keygen, i = 1;
        else if (args[0] == "sign") cmd.kind = Command::Kind::sign, i = 1;
        else if (args[0] == "reports") cmd.kind = Command::Kind::reports, i = 1;
    }
    ServeOptions& o = cmd.serve;
    for (; i < args.size(); ++i) {
        const std::string& a = args[i];
        // Help and version return at once, even after a subcommand and before any operand checks.
        // An invalid option earlier in the list has already returned its error.
        if (a == "--help" || a == "-h") {
            cmd.kind = Command::Kind::help;
            return cmd;
        }
        if (a == "--version") {
            cmd.kind = Command::Kind::version;
            return cmd;
        }
        // A lone "-" has size 1, so it falls through and becomes an operand.
        if (a.size() > 1 && a[0] == '-') {
            // Serve accepts every known option, reports accepts only --data, --database and
            // --database-file, and keygen and sign accept none.
            bool serveOnly = cmd.kind == Command::Kind::serve;
            bool takesValue = a == "--listen" || a == "--data" || a == "--public-url" ||
                              a == "--harness" || a == "--rate-limit" || a == "--threads" ||
                              a == "--timeout" || a == "--database" || a == "--database-file" ||
                              numberOption(a, o) != nullptr;
            bool known = takesValue || a == "--behind-proxy";
            bool allowedHere = serveOnly ? known
                                         : (cmd.kind == Command::Kind::reports &&
                                            (a == "--data" || a == "--database" || a == "--database-file"));
            if (!allowedHere) return usageError("unknown option " + a + " (see --help)");
            // The value is simply the next argument, even if it starts with "-": "--data
            // --threads" sets the data folder to "--threads".
            if (takesValue && i + 1 >= args.size()) return usageError(a + " needs a value");
            // The ++i consumes the value so the loop does not read it again as an option or
            // operand.
            const std::string value = takesValue ? args[++i] : std::string();
            if (a == "--listen") {
                Status s = parseListen(value, o);
                if (!s) return s.error();
            } else if (a == "--data") {
                if (value.empty()) return usageError("--data needs a folder");
                o.dataDir = value;
            } else if (a == "--public-url") {
                std::string url = value;
                while (!url.empty() && url.back() == '/') url.pop_back();
                if (!(Strings::startsWith(url, "http://") || Strings::startsWith(url, "https://")) ||
                    url.find_first_of(" \t\r\n\"<>") != std::string::npos || url.size() <= 8)
                    return usageError("--public-url wants an http:// or https:// address, not \"" + value + "\"");
                o.publicURL = url;
            } else if (a == "--harness") {
                if (value.empty()) return usageError("--harness needs a folder");
                o.harnessDir = value;
            } else if (a == "--rate-limit") {
                // Unlike the whole-number options, 0 is allowed here and fractions pass.
                if (!parseNumber(value, o.rateLimit))
                    return usageError("--rate-limit wants a number of requests per second (0 for none)");
            } else if (a == "--threads") {
                // parseInt32 writes into the field directly; the range test then rejects anything
                // outside 1 to 256.
                if (!Strings::parseInt32(value, o.threads) || o.threads < 1 || o.threads > 256)
                    return usageError("--threads wants a number from 1 to 256");
            } else if (a == "--timeout") {
                if (!Strings::parseInt32(value, o.ioTimeoutSeconds) || o.ioTimeoutSeconds < 1 ||
                    o.ioTimeoutSeconds > 3600)
                    return usageError("--timeout wants a number of seconds from 1 to 3600");
            } else if (a == "--database") {
                if (value.empty()) return usageError("--database needs a DSN");
                o.database = value;
            } else if (a == "--database-file") {
                if (value.empty()) return usageError("--database-file needs a file");
                o.databaseFile = value;
            } else if (a == "--behind-proxy") {
                o.behindProxy = true;
            } else if (int* target = numberOption(a, o)) {
                if (!Strings::parseInt32(value, *target) || *target < 1 || *target > 1000000)
                    return usageError(a + " wants a whole number from 1 to 1000000");
            }
            // Skips the operand push below, since both the option and any value it took are used
            // up.
            continue;
        }
        // Options and operands may come in any order; operands are only counted after the loop.
        cmd.operands.push_back(a);
    }

    switch (cmd.kind) {
        case Command::Kind::serve:
            // Serving takes no operands; only the first extra one is named in the message.
            if (!cmd.operands.empty()) return usageError("unexpected argument " + cmd.operands[0] + " (see --help)");
            // Links made of a wildcard address lead nowhere.
            if (isWildcard(o.host) && o.publicURL.empty())
                return usageError("--listen on " + listenURL(o.host, o.port) +
                                  " (every address of this machine) needs --public-url, the address readers use");
            break;
        // Keygen needs exactly one operand, the key file.
        case Command::Kind::keygen:
            if (cmd.operands.size() != 1) return usageError("keygen wants one argument: KEYFILE");
            break;
        case Command::Kind::sign:
            if (cmd.operands.size() != 2) return usageError("sign wants two arguments: KEYFILE HARNESS.js");
            break;
        // Reports takes zero operands, which lists them, or one id.
        case Command::Kind::reports:
            if (cmd.operands.size() > 1) return usageError("reports wants at most one report id");
            break;
        // Help and version never get here, because they return inside the loop.
        default:
            break;
    }
    return cmd;
}

}  // namespace kf::server
