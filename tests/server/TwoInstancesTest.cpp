// Two keelfold-server instances on one PostgreSQL database: whatever one
// instance was told, the other knows at once; an instance killed in the
// middle of a burst of writes, or PostgreSQL restarted in the middle of
// one, loses no acknowledged write. Needs the test cluster
// (KF_TEST_POSTGRES); skipped, and saying so, without it.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>

#include <atomic>
#include <nlohmann/json.hpp>
#include <thread>

#include <libpq-fe.h>

#include "PgTestDatabase.h"
#include "ServerProcess.h"
#include "testsupport/TestSupport.h"

using namespace kf::test;
using nlohmann::json;

namespace {

// A port nobody listens on now (taken from the kernel and given back).
int freePort() {
    // Binding port 0 makes the kernel choose a free loopback port; it is read back and the socket
    // closed, and 0 is returned when bind or getsockname fails.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    int port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
        port = ntohs(addr.sin_port);
    ::close(fd);
    return port;
}

std::string profileBody(const std::string& text) { return json{{"profile", text}}.dump(); }
std::map<std::string, std::string> bearer(const std::string& token) { return {{"Authorization", "Bearer " + token}}; }

class TwoInstances : public ::testing::Test {
protected:
    // Both instances get their own data folder but read the same DSN from the "dsn" file through
    // --database-file, so they share one PostgreSQL database.
    void SetUp() override {
        auto cluster = testPostgres();
        if (!cluster) GTEST_SKIP() << kNoPostgres;
        db = std::make_unique<PgTestDatabase>(*cluster);
        ASSERT_TRUE(db->ok()) << db->error();
        writeFile(dir.file("dsn"), db->dsn());
        for (int i = 0; i < 2; ++i) start(i);
    }
    void start(int i) {
        servers[i] = std::make_unique<ServerProcess>(
            dir.file("data" + std::to_string(i)),
            std::vector<std::string>{"--rate-limit", "0", "--database-file", dir.file("dsn")});
        ASSERT_TRUE(servers[i]->ok()) << servers[i]->log();
    }
    int port(int i) const { return servers[i]->port(); }

    TempDir dir;
    std::unique_ptr<PgTestDatabase> db;
    std::unique_ptr<ServerProcess> servers[2];
};

// version is -1 until a create is acknowledged, then 0, and rises by one per acknowledged update.
struct Acked {
    std::string id, token;
    int version = -1;
};

// Writers create profiles and update them with rising versions through
// both instances in turn, keeping only what was acknowledged, until `stop`.
struct Burst {
    std::vector<std::vector<Acked>> acked;
    std::atomic<int> total{0};
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;

    // One list per writer, written only by its own thread and read only after finish() has joined
    // them all, so no lock is needed.
    Burst(int writers, std::function<int(int)> portOf) : acked(static_cast<std::size_t>(writers)) {
        for (int w = 0; w < writers; ++w)
            threads.emplace_back([this, w, portOf] {
                // Bounded in count; a refused write waits a little, so an
                // outage of some seconds does not use the count up.
                for (int n = 0; n < 5000 && !stop; ++n) {
                    const int port = portOf(n);
                    // Every fourth step, or while the writer has nothing acknowledged yet, creates
                    // a profile; every other step updates its newest one.
                    if (n % 4 == 0 || acked[w].empty()) {
                        Reply r = request(port, "POST", "/api/profiles", profileBody("v0"));
                        // A refused write sleeps 20 ms, and `continue` still uses up one of the
                        // 5000 steps, so steps last about 100 s while refused.
                        if (r.status != 200) {
                            std::this_thread::sleep_for(std::chrono::milliseconds(20));
                            continue;
                        }
                        json j = json::parse(r.body, nullptr, false);
                        acked[w].push_back({j.value("id", ""), j.value("token", ""), 0});
                    } else {
                        Acked& a = acked[w].back();
                        Reply r = request(port, "PUT", "/api/profiles/" + a.id,
                                          profileBody("v" + std::to_string(a.version + 1)), bearer(a.token));
                        if (r.status != 200) {
                            std::this_thread::sleep_for(std::chrono::milliseconds(20));
                            continue;
                        }
                        // The version rises only after a 200, so `acked` never holds a write the
                        // server did not confirm.
                        ++a.version;
                    }
                    // Counts acknowledged writes only; the tests wait on this to know the burst
                    // has really got going.
                    ++total;
                }
            });
    }
    // Sets stop before joining, so each writer leaves its loop after its current request.
    void finish() {
        stop = true;
        for (auto& t : threads) t.join();
    }
    // Every acknowledged write is there, and nothing half-written.
    void check(int port) {
        int checked = 0;
        for (const auto& list : acked)
            for (const auto& a : list) {
                // The .md view returns the stored text.
                Reply r = request(port, "GET", "/p/" + a.id + ".md");
                ASSERT_EQ(r.status, 200) << "acknowledged profile lost: " << a.id;
                // An update in flight at the fault may or may not have landed.
                const std::string expected = "v" + std::to_string(a.version), next = "v" + std::to_string(a.version + 1);
                EXPECT_TRUE(r.body == expected || r.body == next) << r.body << " after " << expected;
                // The HTML page must hold the same text that the .md view returned, so the text
                // and its rendering were written together.
                EXPECT_NE(request(port, "GET", "/p/" + a.id).body.find("<p>" + r.body + "</p>"), std::string::npos)
                    << "the page goes with the text";
                ++checked;
            }
        EXPECT_GT(checked, 0);
    }
};

}  // namespace

// Each step writes on one instance and reads on the other: create on 0, read on 1, update on 1,
// read on 0, a wrong token refused with 401, and a report made on 1 taking a trajectory on 0.
TEST_F(TwoInstances, WhatOneInstanceWasToldTheOtherKnowsAtOnce) {
    Reply made = request(port(0), "POST", "/api/profiles", profileBody("# Made on one"));
    ASSERT_EQ(made.status, 200) << made.body;
    json j = json::parse(made.body);
    const std::string id = j["id"], token = j["token"];
    EXPECT_NE(request(port(1), "GET", "/p/" + id).body.find("Made on one"), std::string::npos);
    ASSERT_EQ(request(port(1), "PUT", "/api/profiles/" + id, profileBody("# Changed on two"), bearer(token)).status, 200);
    EXPECT_NE(request(port(0), "GET", "/p/" + id).body.find("Changed on two"), std::string::npos);
    EXPECT_EQ(request(port(0), "PUT", "/api/profiles/" + id, profileBody("x"), bearer("wrong")).status, 401);

    Reply report = request(port(1), "POST", "/api/reports", R"({"trigger":"manual","stage":"live"})");
    ASSERT_EQ(report.status, 200) << report.body;
    const std::string reportId = json::parse(report.body)["id"];
    EXPECT_EQ(request(port(0), "POST", "/api/reports/" + reportId + "/trajectory", std::string("\x1f\x8b\x08\0gz", 6), {},
                      "application/gzip").status, 200);

    // A delete through instance 0 removes both the page and the text as seen by instance 1.
    EXPECT_EQ(request(port(0), "DELETE", "/api/profiles/" + id, "", bearer(token)).status, 200);
    EXPECT_EQ(request(port(1), "GET", "/p/" + id).status, 404);
    EXPECT_EQ(request(port(1), "GET", "/p/" + id + ".md").status, 404);
}

TEST_F(TwoInstances, ATableLockedInTheDatabaseHoldsUpOnlyWhatNeedsIt) {
    Reply made = request(port(0), "POST", "/api/profiles", profileBody("# Readable"));
    ASSERT_EQ(made.status, 200) << made.body;
    const std::string id = json::parse(made.body)["id"];

    // Another client of the database holds the reports table.
    PGconn* locker = PQconnectdb(db->dsn().c_str());
    ASSERT_EQ(PQstatus(locker), CONNECTION_OK) << PQerrorMessage(locker);
    auto exec = [&](const char* sql) {
        PGresult* r = PQexec(locker, sql);
        bool ok = PQresultStatus(r) == PGRES_COMMAND_OK;
        PQclear(r);
        return ok;
    };
    // The transaction stays open, so the reports table remains locked until the COMMIT further
    // down.
    ASSERT_TRUE(exec("BEGIN"));
    ASSERT_TRUE(exec("LOCK TABLE reports IN ACCESS EXCLUSIVE MODE"));

    // Unauthenticated uploads for a report that does not exist wait on it.
    const std::string unknown(30, 'c');
    std::vector<std::unique_ptr<RawConnection>> uploads;
    // Each body is 3 + 7 = 10 bytes, matching Content-Length, so the server has the whole request
    // and can only be waiting on the locked table.
    for (int i = 0; i < 4; ++i) {
        uploads.push_back(std::make_unique<RawConnection>(port(0)));
        ASSERT_TRUE(uploads.back()->send("POST /api/reports/" + unknown + "/trajectory HTTP/1.1\r\nHost: x\r\n"
                                         "Content-Type: application/gzip\r\nContent-Length: 10\r\n\r\n" +
                                         std::string("\x1f\x8b\x08", 3) + "0123456"));
    }
    // What needs no report is served meanwhile by the same instance.
    EXPECT_EQ(request(port(0), "GET", "/api/release").status, 404);
    EXPECT_EQ(request(port(0), "GET", "/p/" + id).status, 200);
    EXPECT_EQ(request(port(0), "GET", "/p/" + id + ".md").body, "# Readable");
    // receive(0) returns what has already arrived without waiting; nothing may have arrived while
    // the lock is held.
    for (auto& u : uploads) EXPECT_EQ(u->receive(0), "") << "answered while the table was still locked";

    ASSERT_TRUE(exec("COMMIT"));
    PQfinish(locker);
    // Waits up to 100 times 100 ms per upload for the status line after the lock is released.
    for (auto& u : uploads) {
        for (int k = 0; k < 100 && u->received().find("\r\n") == std::string::npos; ++k) u->receive(100);
        EXPECT_EQ(u->received().substr(0, u->received().find("\r\n")), "HTTP/1.1 404 Not Found") << u->received();
    }
    EXPECT_TRUE(servers[0]->waitForLog("/trajectory 404 ", 2000));
    const std::string log = servers[0]->log();
    const auto line = log.substr(log.find("/trajectory 404 "));
    // The 404 log line for the trajectory must carry a "(store " note.
    EXPECT_NE(line.substr(0, line.find('\n')).find("(store "), std::string::npos) << log;
}

TEST_F(TwoInstances, ThroughTheReadmesNginxConfigRequestsAlternate) {
    if (::access("/usr/sbin/nginx", X_OK) != 0) GTEST_SKIP() << "nginx is not installed (Debian: nginx-light; CI has it)";
    // The example with this test's ports.
    std::string conf = readFile(sourceDir() + "/server/deploy/nginx-two-instances.conf");
    // Searching on from at + to.size() stops a replacement that contains `from` from being found
    // and replaced again.
    auto replace = [&](const std::string& from, const std::string& to) {
        for (auto at = conf.find(from); at != std::string::npos; at = conf.find(from, at + to.size()))
            conf.replace(at, from.size(), to);
    };
    const int listen = freePort();
    replace("127.0.0.1:8081", "127.0.0.1:" + std::to_string(port(0)));
    replace("127.0.0.1:8082", "127.0.0.1:" + std::to_string(port(1)));
    replace("127.0.0.1:8080", "127.0.0.1:" + std::to_string(listen));
    writeFile(dir.file("keelfold.conf"), conf);
    // "daemon off" keeps nginx in the forked child itself, so waitpid and kill reach it; its pid
    // file and logs go into the temp folder, and the access log records each request's upstream
    // address.
    writeFile(dir.file("nginx.conf"), "daemon off; worker_processes 1; pid " + dir.file("nginx.pid") +
                                          "; error_log " + dir.file("nginx.log") +
                                          "; events {} http { log_format up \"$request $status $upstream_addr\"; access_log " +
                                          dir.file("access.log") + " up; include " + dir.file("keelfold.conf") +
                                          "; }\n");
    pid_t nginx = ::fork();
    // The child runs nginx with the temp folder as prefix; _exit(127) ends it if exec fails.
    if (nginx == 0) {
        ::execl("/usr/sbin/nginx", "nginx", "-c", dir.file("nginx.conf").c_str(), "-p", dir.path().c_str(), nullptr);
        ::_exit(127);
    }
    Reply made;
    // Retries while nginx is not yet accepting (status 0), up to 100 times 50 ms, and stops at
    // once if nginx has exited (waitpid with WNOHANG returns nonzero).
    for (int i = 0; i < 100 && made.status == 0; ++i) {
        ASSERT_EQ(::waitpid(nginx, nullptr, WNOHANG), 0) << "nginx stopped: " << readFile(dir.file("nginx.log"));
        made = request(listen, "POST", "/api/profiles", profileBody("# Via nginx"));
        if (made.status == 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_EQ(made.status, 200) << made.body << readFile(dir.file("nginx.log"));
    EXPECT_EQ(made.header("server").rfind("nginx", 0), 0u) << "answered by nginx";
    json j = json::parse(made.body);
    const std::string id = j["id"], token = j["token"];
    // A PUT and two GETs make three requests per round, an odd number, so with two upstreams in
    // turn each round's PUT lands on the other instance from the last.
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(request(listen, "PUT", "/api/profiles/" + id, profileBody("# Round " + std::to_string(i)), bearer(token))
                      .status, 200);
        // Two reads: with round robin the next update goes to the other instance.
        for (int k = 0; k < 2; ++k)
            EXPECT_NE(request(listen, "GET", "/p/" + id).body.find("Round " + std::to_string(i)), std::string::npos);
    }
    EXPECT_EQ(request(listen, "DELETE", "/api/profiles/" + id, "", bearer(token)).status, 200);
    EXPECT_EQ(request(listen, "GET", "/p/" + id).status, 404);
    ::kill(nginx, SIGTERM);
    ::waitpid(nginx, nullptr, 0);
    // Both instances took updates.
    for (int i = 0; i < 2; ++i)
        EXPECT_NE(servers[i]->log().find(" PUT /api/profiles/"), std::string::npos)
            << i << "\n" << servers[i]->log() << readFile(dir.file("nginx.log")) << readFile(dir.file("access.log"));
}

TEST_F(TwoInstances, KillNineOfOneInstanceMidBurstLosesNoAcknowledgedWrite) {
    const int port0 = port(0), port1 = port(1);
    // Even steps write through instance 0 and odd steps through instance 1.
    Burst burst(4, [port0, port1](int n) { return n % 2 ? port1 : port0; });
    // Waits up to 30 s for 60 acknowledged writes before the fault.
    for (int i = 0; i < 3000 && burst.total < 60; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // After the kill, writes meant for instance 0 are refused and retried; instance 1 goes on
    // writing.
    servers[0]->kill9();
    for (int i = 0; i < 300 && burst.total < 120; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    burst.finish();
    ASSERT_GE(burst.total.load(), 60) << "the burst was too small to mean anything";
    // The check runs through the surviving instance, so every acknowledged write must be in the
    // shared database, whichever instance took it.
    burst.check(port1);
}

TEST_F(TwoInstances, APostgresRestartMidBurstLosesNoAcknowledgedWriteAndNeedsNoRestartOfTheService) {
    if (!std::getenv("KF_TEST_POSTGRES_DIR")) GTEST_SKIP() << "KF_TEST_POSTGRES_DIR is not set: the cluster cannot be restarted from here";
    const int port0 = port(0), port1 = port(1);
    Burst burst(4, [port0, port1](int n) { return n % 2 ? port1 : port0; });
    for (int i = 0; i < 3000 && burst.total < 60; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(restartTestPostgres());
    // Writes acknowledged from here on prove the instances reconnected by themselves; up to 6000
    // times 10 ms is allowed for 40 more.
    const int before = burst.total;
    // Bounded generously: a restart under load can take many seconds.
    for (int i = 0; i < 6000 && burst.total < before + 40; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    burst.finish();
    EXPECT_GE(burst.total.load(), before + 40) << "the instances did not get back to work after the restart\n"
                                                << servers[0]->log().substr(0, 3000);
    // Reading through instance 0 shows that it too serves again without being restarted.
    burst.check(port0);
}
