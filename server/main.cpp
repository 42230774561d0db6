// keelfold-server: the self-hostable Keelfold web service and its
// operator's commands.

#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <optional>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "server/Commands.h"
#include "server/Crypto.h"
#include "server/DataLock.h"
#include "server/LogWriter.h"
#include "server/Options.h"
#include "server/PgStore.h"
#include "server/Service.h"
#include "server/SqliteStore.h"
#include "support/Files.h"

#ifndef KF_VERSION
#define KF_VERSION "0.0.0"
#endif

namespace {

using namespace kf::server;

// The PostgreSQL DSN from --database, --database-file or KEELFOLD_DATABASE;
// "" for SQLite in the data folder.
kf::Result<std::string> databaseDsn(const ServeOptions& o) {
    // --database wins over --database-file, which wins over the environment variable; the first
    // source that is set decides.
    if (!o.database.empty()) return o.database;
    if (!o.databaseFile.empty()) {
        auto text = kf::Files::read(o.databaseFile);
        if (!text) return kf::Error{kf::Error::Kind::system, ENOENT, "Couldn't read the database file " + o.databaseFile};
        // Only the first line counts, with trailing carriage returns and spaces trimmed, so "dsn
        // \r\n" gives "dsn"; leading spaces stay.
        std::string line = text->substr(0, text->find('\n'));
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
        if (line.empty()) return kf::Error{kf::Error::Kind::system, EINVAL, o.databaseFile + " holds no DSN"};
        return line;
    }
    // An unset or empty variable gives "", which callers treat as SQLite.
    const char* env = std::getenv("KEELFOLD_DATABASE");
    return std::string(env ? env : "");
}

std::string absolute(const std::string& path) {
    char buf[PATH_MAX];
    // Used only in the startup line; a path that realpath cannot resolve is shown as given.
    return ::realpath(path.c_str(), buf) ? std::string(buf) : path;
}

int serve(const ServeOptions& o) {
    if (o.harnessDir && !kf::Files::exists(*o.harnessDir)) {
        std::fprintf(stderr, "keelfold-server: the harness folder %s does not exist\n", o.harnessDir->c_str());
        // Exit code 2, as for a bad command line in main; failures after this point return 1.
        return 2;
    }

    // Signals are taken by one thread with sigwait; every thread started
    // from here on inherits the mask.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    for (int s : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&stopSignals, s);
    // The mask is set before LogWriter and Service are built, so any thread they start is covered
    // too.
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    ::signal(SIGPIPE, SIG_IGN);

    // Batched: the access log's line per request would otherwise cost a
    // write on every answer. The server's own lines go out at once.
    LogWriter logs(STDERR_FILENO);
    auto log = [&logs](const std::string& line) { logs.write(line); };
    // log goes to the Service for access lines; tell is the server's own voice, called from this
    // thread, the opener and the stopper.
    auto tell = [&logs](const std::string& line) { logs.write(line, true); };

    constexpr std::uint64_t MB = 1ull << 20;
    ServiceConfig config;
    config.harnessDir = o.harnessDir;
    config.releaseFile = kf::Files::join(o.dataDir, "release.json");
    config.rateLimit = o.rateLimit;
    config.behindProxy = o.behindProxy;
    config.http.workers = o.threads;
    config.http.headTimeout = std::chrono::seconds(o.ioTimeoutSeconds);
    config.http.writeTimeout = std::chrono::seconds(o.ioTimeoutSeconds);
    config.http.bodyGrace = std::chrono::seconds(o.ioTimeoutSeconds);
    config.http.idleTimeout = std::chrono::seconds(o.keepAliveSeconds);
    config.http.minBodyRate = static_cast<std::size_t>(o.minBodyRate);
    config.http.maxConnections = o.maxConnections;
    config.http.maxConnectionsPerAddress = o.maxPerAddress;
    // A quarter of an address's connections may be receiving at once, but at least one: 3 gives
    // 3/4 = 0, raised to 1, and 8 gives 2.
    config.http.receivingPerClient = std::max(1, o.maxPerAddress / 4);
    config.http.maxWaiting = o.maxWaiting;
    config.quota.totalBytes = static_cast<std::uint64_t>(o.reportSpaceMB) * MB;
    // With reportSpaceMB 1024, the total is 1073741824 bytes, and each address may send a fifth,
    // 214748364 bytes, per day.
    config.quota.clientBytesPerDay = config.quota.totalBytes / 5;
    config.quota.clientReportsPerDay = o.reportsPerAddress;
    config.markdown.budget = std::chrono::milliseconds(o.renderBudgetMs);
    Service service(config, log);

    // Listening comes first: a server that cannot listen creates nothing.
    auto port = service.bind(o.host, o.port);
    // Binding fails before the DSN is read, so nothing is opened or created for a server that
    // cannot listen.
    if (!port) {
        std::fprintf(stderr, "keelfold-server: %s\n", port.error().description.c_str());
        return 1;
    }
    auto dsn = databaseDsn(o);
    if (!dsn) {
        std::fprintf(stderr, "keelfold-server: %s\n", dsn.error().description.c_str());
        return 1;
    }

    const std::string listening = listenURL(o.host, *port);
    // The public URL only changes what is announced and given to the service; listening always
    // comes from the bound host and port.
    const std::string publicURL = o.publicURL.empty() ? listening : o.publicURL;
    service.setPublicURL(publicURL);
    std::once_flag announced;
    auto announce = [&](const std::string& note) {
        // The opener may call announce twice, from the progress callback during an upgrade and
        // again after attach. call_once keeps a single startup line whose note comes from the
        // first caller.
        std::call_once(announced, [&] {
            tell("keelfold-server " KF_VERSION " listening on " + listening + " (public URL " + publicURL + ", data " +
                absolute(o.dataDir) + (dsn->empty() ? std::string() : ", PostgreSQL") +
                (o.harnessDir ? ", harness " + absolute(*o.harnessDir) : std::string()) + ")" + note);
        });
    };

    // The store opens beside the running server: an upgrade of the data may
    // take a while, and meanwhile clients get 503 with Retry-After instead of
    // a refused connection.
    std::optional<DataLock> lock;   // SQLite takes its own
    std::unique_ptr<Store> store;
    std::atomic<bool> failed{false};
    bool upgraded = false;   // on the opening thread only
    auto openStore = [&]() -> kf::Status {
        // An empty DSN selects SQLite in the data folder, with the disk reserve converted from MB
        // and the Markdown limits shared with the service.
        if (dsn->empty()) {
            SqliteStore::Options storeOptions;
            storeOptions.diskReserve = static_cast<std::uint64_t>(o.diskReserveMB) * MB;
            storeOptions.limits = config.markdown;
            storeOptions.progress = [&](const std::string& line) {
                upgraded = true;
                announce("; upgrading its data, answering 503 until that is done");
                tell(line);
            };
            auto opened = SqliteStore::open(o.dataDir, storeOptions);
            if (!opened) return opened.error();
            store = std::move(*opened);
            return kf::okStatus();
        }
        // The data folder holds only this instance's uploads in progress.
        auto locked = DataLock::take(o.dataDir);
        // The lock is taken before the staging folder is cleared, so when take fails, nothing is
        // removed. It stays held until serve returns.
        if (!locked) return locked.error();
        lock.emplace(std::move(*locked));
        PgStore::Options pgOptions;
        // One database connection per worker thread.
        pgOptions.connections = o.threads;
        pgOptions.stagingDir = kf::Files::join(o.dataDir, "incoming");
        // Uploads staged by an earlier run can never be attached, so they are removed before the
        // store opens.
        kf::Files::removeTree(pgOptions.stagingDir);
        auto opened = PgStore::open(*dsn, pgOptions);
        if (!opened) return opened.error();
        store = std::move(*opened);
        return kf::okStatus();
    };
    // The opener runs alongside service.run() below; when opening fails, it stops the service so
    // that run returns and serve exits with 1.
    std::thread opener([&] {
        kf::Status opened = openStore();
        if (!opened) {
            tell("keelfold-server: " + opened.error().description);
            failed = true;
            service.stop();
            return;
        }
        // The service gets a reference; the store stays owned here and is reset only after run has
        // returned and both threads are joined.
        service.attach(*store);
        announce("");
        if (upgraded) tell("serving from the upgraded data");
    });

    std::atomic<bool> finished{false};
    std::thread stopper([&] {
        int sig = 0;
        sigwait(&stopSignals, &sig);
        // After run returns, the SIGTERM sent below only wakes this thread, which then leaves
        // without logging "stopping".
        if (finished) return;
        tell("stopping");
        service.stop();
    });

    // Blocks until service.stop() is called by the stopper or by a failed opener.
    bool ran = service.run();
    finished = true;
    ::kill(::getpid(), SIGTERM);   // wakes the signal thread if no signal came
    stopper.join();
    opener.join();
    // A failed open returns 1 even when run returned true, and no "stopped" line is written.
    if (failed) return 1;
    // This runs before "stopped" is logged and before the data lock is released at return.
    store.reset();   // finishes the queued writes
    tell("stopped");
    return ran ? 0 : 1;
}

int reports(const ServeOptions& o, const std::string& id) {
    auto dsn = databaseDsn(o);
    if (!dsn) {
        std::fprintf(stderr, "keelfold-server: %s\n", dsn.error().description.c_str());
        return 1;
    }
    if (dsn->empty()) {
        // The reports command reads the store directly, without starting the service.
        auto store = SqliteStore::openExisting(o.dataDir);
        if (!store) {
            std::fprintf(stderr, "keelfold-server: %s\n", store.error().description.c_str());
            return 1;
        }
        SqliteStore& s = **store;
        // For SQLite, each report's trajectory is a file in the data folder, so the command is
        // given its path.
        return Commands::reports(s, o.dataDir, id, [&s](const Report& r) { return s.trajectoryPath(r.id); });
    }
    PgStore::Options options;
    // One command needs only one connection.
    options.connections = 1;
    auto store = PgStore::open(*dsn, options);
    if (!store) {
        std::fprintf(stderr, "keelfold-server: %s\n", store.error().description.c_str());
        return 1;
    }
    return Commands::reports(**store, "the database", id,
                             [](const Report&) { return std::string("in the database (reports.trajectory)"); });
}

}  // namespace

int main(int argc, char** argv) {
    // argv[0] is skipped when present; argc 0 gives no arguments.
    std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    auto cmd = parseCommandLine(args);
    if (!cmd) {
        std::fprintf(stderr, "keelfold-server: %s\n", cmd.error().description.c_str());
        return 2;
    }
    // help and version answer before Crypto::init, so they work without a random source.
    switch (cmd->kind) {
        case Command::Kind::help:
            std::fputs(kUsage, stdout);
            return 0;
        case Command::Kind::version:
            std::printf("keelfold-server %s\n", KF_VERSION);
            return 0;
        default:
            break;
    }
    if (!Crypto::init()) {
        std::fprintf(stderr, "keelfold-server: no secure random source is available\n");
        return 1;
    }
    switch (cmd->kind) {
        case Command::Kind::keygen:
            // Operands are indexed directly, so parseCommandLine must have checked their count;
            // reports takes an optional id, "" when absent.
            return Commands::keygen(cmd->operands[0]);
        case Command::Kind::sign:
            return Commands::sign(cmd->operands[0], cmd->operands[1]);
        case Command::Kind::reports:
            return reports(cmd->serve, cmd->operands.empty() ? "" : cmd->operands[0]);
        default:
            return serve(cmd->serve);
    }
}
