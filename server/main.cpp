// keelfold-server: the self-hostable Keelfold web service and its
// operator's commands.

#include <pthread.h>
#include <signal.h>
#include <stdlib.h>

#include <atomic>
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
#include "server/Options.h"
#include "server/Service.h"
#include "server/SqliteStore.h"
#include "support/Files.h"

#ifndef KF_VERSION
#define KF_VERSION "0.0.0"
#endif

namespace {

using namespace kf::server;

std::string absolute(const std::string& path) {
    char buf[PATH_MAX];
    return ::realpath(path.c_str(), buf) ? std::string(buf) : path;
}

int serve(const ServeOptions& o) {
    if (o.harnessDir && !kf::Files::exists(*o.harnessDir)) {
        std::fprintf(stderr, "keelfold-server: the harness folder %s does not exist\n", o.harnessDir->c_str());
        return 2;
    }

    // Signals are taken by one thread with sigwait; every thread started
    // from here on inherits the mask.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    for (int s : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&stopSignals, s);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    ::signal(SIGPIPE, SIG_IGN);

    std::mutex logMutex;
    auto log = [&logMutex](const std::string& line) {
        std::lock_guard lock(logMutex);
        std::fprintf(stderr, "%s\n", line.c_str());
        std::fflush(stderr);
    };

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
    config.quota.totalBytes = static_cast<std::uint64_t>(o.reportSpaceMB) * MB;
    config.quota.clientBytesPerDay = config.quota.totalBytes / 5;
    config.quota.clientReportsPerDay = o.reportsPerAddress;
    config.markdown.budget = std::chrono::milliseconds(o.renderBudgetMs);
    Service service(config, log);

    // Listening comes first: a server that cannot listen creates nothing.
    auto port = service.bind(o.host, o.port);
    if (!port) {
        std::fprintf(stderr, "keelfold-server: %s\n", port.error().description.c_str());
        return 1;
    }
    SqliteStore::Options storeOptions;
    storeOptions.diskReserve = static_cast<std::uint64_t>(o.diskReserveMB) * MB;
    storeOptions.limits = config.markdown;
    auto store = SqliteStore::open(o.dataDir, storeOptions);
    if (!store) {
        std::fprintf(stderr, "keelfold-server: %s\n", store.error().description.c_str());
        return 1;
    }

    const std::string listening = listenURL(o.host, *port);
    const std::string publicURL = o.publicURL.empty() ? listening : o.publicURL;
    service.setPublicURL(publicURL);
    log("keelfold-server " KF_VERSION " listening on " + listening + " (public URL " + publicURL + ", data " +
        absolute(o.dataDir) + (o.harnessDir ? ", harness " + absolute(*o.harnessDir) : std::string()) + ")");

    std::atomic<bool> finished{false};
    std::thread stopper([&] {
        int sig = 0;
        sigwait(&stopSignals, &sig);
        if (finished) return;
        log("stopping");
        service.stop();
    });

    bool ran = service.run(**store);
    finished = true;
    ::kill(::getpid(), SIGTERM);   // wakes the signal thread if no signal came
    stopper.join();
    store->reset();   // finishes the queued writes
    log("stopped");
    return ran ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    auto cmd = parseCommandLine(args);
    if (!cmd) {
        std::fprintf(stderr, "keelfold-server: %s\n", cmd.error().description.c_str());
        return 2;
    }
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
            return Commands::keygen(cmd->operands[0]);
        case Command::Kind::sign:
            return Commands::sign(cmd->operands[0], cmd->operands[1]);
        case Command::Kind::reports:
            return Commands::reports(cmd->serve.dataDir, cmd->operands.empty() ? "" : cmd->operands[0]);
        default:
            return serve(cmd->serve);
    }
}
