// server_bench [requests-per-phase] [clients] [seconds-per-phase] [--instances N] [--database-file FILE]
//
// Throughput and latency of keelfold-server for its three busy paths:
// creating a profile, updating one (each an fsync'd write) and viewing a
// public page (the stored rendering). It starts the real server on
// a free port of 127.0.0.1 with a fresh data folder and no rate limit, runs
// each phase until it has sent its requests or used its time, and prints
// requests per second and latency percentiles. With --database-file the
// servers keep everything in that PostgreSQL database (its first line is the
// DSN), and with --instances N that many servers share it, client k talking
// to instance k mod N. Every request stays on this machine, and every loop is
// bounded in count and time.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "ServerProcess.h"
#include "testsupport/TestSupport.h"

using namespace kf::test;
using Clock = std::chrono::steady_clock;

namespace {

struct Published {
    std::string id, token;
};

struct PhaseResult {
    std::vector<double> latenciesMs;
    int errors = 0;
    double seconds = 0;
};

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    std::size_t i = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
    return v[std::min(i, v.size() - 1)];
}

// Runs `requests` calls of `one(client, thread, n)` spread over `clients`
// threads, each with its own kept-open connection (to ports[thread mod N]),
// for at most `seconds`.
template <class F>
PhaseResult phase(const std::vector<int>& ports, int requests, int clients, double seconds, F one) {
    std::atomic<int> next{0};
    std::vector<PhaseResult> perThread(clients);
    const auto start = Clock::now();
    const auto deadline = start + std::chrono::duration<double>(seconds);
    std::vector<std::thread> threads;
    for (int t = 0; t < clients; ++t) {
        threads.emplace_back([&, t] {
            HttpClient client(ports[static_cast<std::size_t>(t) % ports.size()]);
            for (int n; (n = next++) < requests && Clock::now() < deadline;) {
                auto t0 = Clock::now();
                bool ok = one(client, t, n);
                perThread[t].latenciesMs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
                if (!ok) ++perThread[t].errors;
            }
        });
    }
    for (auto& th : threads) th.join();
    PhaseResult all;
    all.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    for (auto& r : perThread) {
        all.latenciesMs.insert(all.latenciesMs.end(), r.latenciesMs.begin(), r.latenciesMs.end());
        all.errors += r.errors;
    }
    return all;
}

void report(const char* name, const PhaseResult& r) {
    double n = static_cast<double>(r.latenciesMs.size());
    std::printf("%-8s %7.0f requests %5d errors %6.2f s %9.1f req/s   p50 %7.2f ms   p99 %7.2f ms   max %7.2f ms\n",
                name, n, r.errors, r.seconds, r.seconds > 0 ? n / r.seconds : 0, percentile(r.latenciesMs, 0.50),
                percentile(r.latenciesMs, 0.99), percentile(r.latenciesMs, 1.0));
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> positional;
    int instances = 1;
    std::string databaseFile;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--instances" && i + 1 < argc) instances = std::clamp(std::atoi(argv[++i]), 1, 8);
        else if (a == "--database-file" && i + 1 < argc) databaseFile = argv[++i];
        else positional.push_back(a);
    }
    const int requests = positional.size() > 0 ? std::max(1, std::atoi(positional[0].c_str())) : 2000;
    const int clients = positional.size() > 1 ? std::clamp(std::atoi(positional[1].c_str()), 1, 64) : 8;
    const double seconds = positional.size() > 2 ? std::clamp(std::atof(positional[2].c_str()), 1.0, 120.0) : 20.0;
    if (instances > 1 && databaseFile.empty()) {
        std::fprintf(stderr, "server_bench: several instances need --database-file (PostgreSQL)\n");
        return 2;
    }

    TempDir dir;
    std::vector<std::unique_ptr<ServerProcess>> servers;
    std::vector<int> ports;
    for (int i = 0; i < instances; ++i) {
        std::vector<std::string> args{"--rate-limit", "0", "--threads", "8"};
        if (!databaseFile.empty()) args.insert(args.end(), {"--database-file", databaseFile});
        servers.push_back(std::make_unique<ServerProcess>(dir.file("data" + std::to_string(i)), args));
        if (!servers.back()->ok()) {
            std::fprintf(stderr, "server_bench: the server did not start:\n%s", servers.back()->log().c_str());
            return 1;
        }
        ports.push_back(servers.back()->port());
    }
    const std::string text = readFile(sourceDir() + "/tests/server/sample-profile.md");
    const std::string body = nlohmann::json{{"profile", text}}.dump();
    std::printf("keelfold-server x%d (%s), %d clients, up to %d requests or %.0f s per phase, profile of %zu bytes\n",
                instances, databaseFile.empty() ? "SQLite" : "PostgreSQL", clients, requests, seconds, text.size());

    std::vector<std::vector<Published>> made(clients);
    auto created = phase(ports, requests, clients, seconds, [&](HttpClient& c, int t, int) {
        Reply r = c.send("POST", "/api/profiles", body);
        if (r.status != 200) return false;
        auto j = nlohmann::json::parse(r.body, nullptr, false);
        made[t].push_back({j.value("id", ""), j.value("token", "")});
        return true;
    });
    report("create", created);

    for (const auto& m : made)
        if (m.empty()) {
            std::fprintf(stderr, "server_bench: a client created nothing\n");
            return 1;
        }
    const std::string updated = nlohmann::json{{"profile", text + "\nOne more line.\n"}}.dump();
    auto updates = phase(ports, requests, clients, seconds, [&](HttpClient& c, int t, int n) {
        const Published& p = made[t][static_cast<std::size_t>(n) % made[t].size()];
        return c.send("PUT", "/api/profiles/" + p.id, updated, {{"Authorization", "Bearer " + p.token}}).status == 200;
    });
    report("update", updates);

    auto views = phase(ports, requests, clients, seconds, [&](HttpClient& c, int t, int n) {
        const Published& p = made[t][static_cast<std::size_t>(n) % made[t].size()];
        return c.send("GET", "/p/" + p.id).status == 200;
    });
    report("view", views);

    bool clean = created.errors + updates.errors + views.errors == 0;
    for (auto& server : servers) clean = server->stop() == 0 && clean;
    return clean ? 0 : 1;
}
