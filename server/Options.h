#pragma once
// The command line of keelfold-server.

#include <optional>
#include <string>
#include <vector>

#include "support/Result.h"

namespace kf::server {

struct ServeOptions {
    std::string host = "127.0.0.1";
    int port = 8080;                       // 0: any free port
    std::string dataDir = "./keelfold-data";
    std::string publicURL;                 // "": http:// + the address actually bound
    std::optional<std::string> harnessDir;
    double rateLimit = 10;                 // requests per second and address; 0: no limit
    int threads = 8;                       // worker threads
    int ioTimeoutSeconds = 10;             // a request's head, an answer's write
    int keepAliveSeconds = 5;              // a kept-alive connection waiting for its next request
    int minBodyRate = 8192;                // bytes a second, after the first ioTimeoutSeconds
    int maxConnections = 1024;
    int maxPerAddress = 64;
    int maxWaiting = 256;                  // requests waiting for a busy worker
    int reportSpaceMB = 1024;              // all reports and trajectories together
    int reportsPerAddress = 50;            // reports a client address may send in a day
    int diskReserveMB = 256;               // free space reports and trajectories never take
    int renderBudgetMs = 1000;             // time one profile's page may take to lay out
    bool behindProxy = false;              // client address from X-Forwarded-For
    std::string database;                  // a PostgreSQL DSN; "": SQLite in the data folder
    std::string databaseFile;              // a file whose first line is that DSN
};

struct Command {
    enum class Kind { serve, keygen, sign, reports, help, version };
    Kind kind = Kind::serve;
    ServeOptions serve;
    std::vector<std::string> operands;     // keygen: KEYFILE; sign: KEYFILE HARNESS; reports: [ID]
};

// Fails with the message to print after "keelfold-server: " (exit status 2).
Result<Command> parseCommandLine(const std::vector<std::string>& args);

// "http://HOST:PORT", with brackets around an IPv6 host.
std::string listenURL(const std::string& host, int port);

extern const char* const kUsage;

}  // namespace kf::server
