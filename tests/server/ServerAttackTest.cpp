// keelfold-server against what an attacker on the network can do: hostile
// Markdown, slow and silent connections, floods, oversized heads, a full
// disk. Each test drives the attack by hand (a socket fed byte by byte, a
// small file system) and checks both the answer and that a normal client
// is served meanwhile.

#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <thread>

#include "ServerProcess.h"
#include "testsupport/TestSupport.h"

using namespace kf::test;
using nlohmann::json;

namespace {

// Wraps the text as the JSON body {"profile": text} that profile creations and updates carry; the
// JSON encoder escapes quotes, backslashes and control bytes, so any Markdown, however odd,
// reaches the server as written.
std::string profileBody(const std::string& text) { return json{{"profile", text}}.dump(); }

// Returns n copies of s back to back, with room reserved once: repeat("![[]()", 41000) is 6 ×
// 41,000 = 246,000 bytes grown in a single allocation. An n of zero gives an empty string.
std::string repeat(std::string_view s, std::size_t n) {
    std::string out;
    out.reserve(s.size() * n);
    for (std::size_t i = 0; i < n; ++i) out += s;
    return out;
}

// What a created profile is known by: the id names it in /p/ and /api/profiles/ paths, and the
// token goes in the Bearer header that updates and deletions carry.
struct Created {
    std::string id, token;
};

// Records a test failure unless the answer is 200. The body is parsed without exceptions, so an
// answer that is not a JSON object yields an empty id and token instead of stopping the test, and
// later requests made with them fail where they are checked. Missing fields also come out empty.
Created create(int port, const std::string& text) {
    Reply r = request(port, "POST", "/api/profiles", profileBody(text));
    EXPECT_EQ(r.status, 200) << r.body.substr(0, 200);
    json j = json::parse(r.body, nullptr, false);
    if (!j.is_object()) return {};
    return {j.value("id", ""), j.value("token", "")};
}

// Headers carrying the token as a Bearer credential, as PUT and DELETE of a profile take it.
std::map<std::string, std::string> bearer(const std::string& token) { return {{"Authorization", "Bearer " + token}}; }

// A request any client may make, answered whatever else goes on.
void expectServed(int port) { EXPECT_EQ(request(port, "GET", "/api/release").status, 404) << "a normal client"; }

// The status line of a raw answer: everything before the first CRLF. With no CRLF, find gives npos
// and substr returns the whole text, so an empty or cut answer compares unequal to a full status
// line instead of throwing.
std::string statusLine(const std::string& bytes) { return bytes.substr(0, bytes.find("\r\n")); }

// Raw answer bytes are kept in a Reply's body field by the retry loop that uses this; a default
// Reply has an empty body and so counts as not yet answered.
bool answered404(const Reply& r) { return statusLine(r.body) == "HTTP/1.1 404 Not Found"; }

// Each search resumes one byte past the previous match, so overlapping matches count too: "aa" in
// "aaa" gives 2.
int countOf(const std::string& text, const std::string& what) {
    int n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// Each test gets its own temporary folder; data is a path inside it, handed to the server as its
// data folder, and created by hand in the upgrade tests before a database is written there.
class Attack : public ::testing::Test {
protected:
    TempDir dir;
    std::string data = dir.file("data");
};

}  // namespace

// Uploads inputs costly to lay out, checks that inputs over the shape limits are refused with a
// reason both as new profiles and as updates, then views the accepted pages from eight threads
// while a normal client is checked.
TEST_F(Attack, HostileMarkdownIsRenderedOnceOrRefusedWithAReason) {
    // A generous time budget: what is checked here is the shape limits, on
    // a machine of any speed (and under the sanitizers).
    ServerProcess server(data, {"--rate-limit", "0", "--render-budget", "120000"});
    ASSERT_TRUE(server.ok()) << server.log();
    const int port = server.port();

    // What took seconds of CPU per view before: rendered once, at upload.
    std::vector<Created> hostile;
    // Three inputs of about a quarter megabyte each: 246,000 bytes of nested image brackets, two
    // lines of 62,000 pipe-separated cells each (about 248,000 bytes), and 240,000 bytes of
    // unclosed link parentheses. create expects each to get 200.
    for (const std::string& text : {repeat("![[]()", 41000), repeat("|x", 62000) + "|\n" + repeat("|-", 62000) + "|\n",
                                    repeat("http://a.b/(", 20000)})
        hostile.push_back(create(port, text));

    // Inputs just past the default shape limits, each with a part of the text the refusal must
    // contain: a header row of 65 "|a" cells over a delimiter row of 65 "|---" cells, 40 quote
    // markers, and 40 nested list items.
    struct Case {
        const char* what;
        std::string text;
        const char* reason;
    } refused[] = {
        {"a table too wide for the page", repeat("|a", 65) + "|\n" + repeat("|---", 65) + "|\n", "65 columns"},
        {"quotes nested too deep", repeat(">", 40) + " deep", "nested more than 32"},
        {"lists nested too deep", [] {
             std::string t;
             for (int i = 0; i < 40; ++i) t += std::string(static_cast<std::size_t>(i) * 2, ' ') + "- a\n";
             return t;
         }(), "nested more than 32"},
    };
    // Created before the refusals so that each refused update can be checked against a page whose
    // content is known.
    Created kept = create(port, "# Kept");
    for (const auto& c : refused) {
        Reply r = request(port, "POST", "/api/profiles", profileBody(c.text));
        EXPECT_EQ(r.status, 422) << c.what;
        // The error must say both that the page cannot be shown and which limit was crossed.
        std::string error = json::parse(r.body, nullptr, false).value("error", "");
        EXPECT_NE(error.find("cannot be shown as a page"), std::string::npos) << error;
        EXPECT_NE(error.find(c.reason), std::string::npos) << c.what << ": " << error;
        // The same text sent as an update of an existing profile gets the same 422, not only as a
        // new profile.
        EXPECT_EQ(request(port, "PUT", "/api/profiles/" + kept.id, profileBody(c.text), bearer(kept.token)).status, 422)
            << c.what;
    }
    // Had a refused update been stored, the page would no longer show the heading it was created
    // with.
    EXPECT_NE(request(port, "GET", "/p/" + kept.id).body.find("<h1>Kept</h1>"), std::string::npos)
        << "a refused update leaves the page as it was";

    // Views of the hostile pages, eight at a time, while a normal client asks.
    std::atomic<int> failures{0};
    // Each of eight threads opens its own client and makes 20 views, cycling through the hostile
    // pages by (t + i) mod 3: thread 2 at i = 5 asks for page 7 mod 3 = 1. failures is atomic
    // because all threads add to it.
    std::vector<std::thread> readers;
    for (int t = 0; t < 8; ++t)
        readers.emplace_back([&, t] {
            HttpClient c(port);
            for (int i = 0; i < 20; ++i)
                if (c.send("GET", "/p/" + hostile[static_cast<std::size_t>(t + i) % hostile.size()].id).status != 200)
                    ++failures;
        });
    // Runs on the main thread while the readers are still going, so the normal request competes
    // with up to 160 views of the hostile pages.
    expectServed(port);
    for (auto& t : readers) t.join();
    EXPECT_EQ(failures, 0);
}

// With one worker, a one-second timeout and a minimum body rate of 1000, a head sent a line at a
// time and a body sent a byte at a time must each be cut off, and a normal client must be answered
// during both.
TEST_F(Attack, SlowHeadsAndBodiesAreCutOffWhileOthersAreServed) {
    ServerProcess server(data, {"--rate-limit", "0", "--threads", "1", "--timeout", "1", "--min-body-rate", "1000"});
    ASSERT_TRUE(server.ok()) << server.log();
    const int port = server.port();

    // One header line every 200 ms: each read is prompt, the head never ends.
    RawConnection loris(port);
    ASSERT_TRUE(loris.send("GET /api/release HTTP/1.1\r\n"));
    bool cut = false;
    // Each round sends one header line and then waits up to 200 ms for a close; the loop ends once
    // a send fails or the close is seen, and 50 rounds bound it to about ten seconds, ten times
    // the timeout.
    for (int i = 0; i < 50 && !cut; ++i) {
        cut = !loris.send("X-Slow-" + std::to_string(i) + ": a\r\n") || loris.closedWithin(200);
        // On the third round the half-sent head is still open; the normal request must be answered
        // although the server has a single worker.
        if (i == 2) expectServed(port);
    }
    EXPECT_TRUE(cut) << "a head that never ends is cut off";
    // No "200" may appear in what came back, so nothing was answered as a success before the
    // close.
    EXPECT_EQ(loris.received().find("200"), std::string::npos);

    // A body one byte every 200 ms, far below the minimum rate.
    RawConnection trickle(port);
    // The head declares 1000 bytes and the body starts with one; a byte per 200 ms is about 5
    // bytes a second, 200 times below the minimum.
    ASSERT_TRUE(trickle.send("POST /api/profiles HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                             "Content-Length: 1000\r\n\r\n{"));
    cut = false;
    for (int i = 0; i < 50 && !cut; ++i) {
        cut = !trickle.send("\"") || trickle.closedWithin(200);
        if (i == 2) expectServed(port);
    }
    EXPECT_TRUE(cut) << "a body below the minimum rate is cut off";
    // Unlike the endless head, the slow body gets a 408 before the close.
    EXPECT_EQ(statusLine(trickle.received()), "HTTP/1.1 408 Request Timeout") << trickle.received();
    // The normal requests made during both loops must appear in the access log, answered with 404;
    // the log is waited on for up to a second.
    EXPECT_TRUE(server.waitForLog("GET /api/release 404", 1000)) << server.log();
}

// Each case is wrong from its bytes alone; the server must answer 400 and close, then serve a
// normal request.
TEST_F(Attack, HeadsAndBodiesThatCannotBeRightAre400AtOnce) {
    // The head's and the body's time limits are far off: the answer comes
    // because the request is wrong, not because time ran out.
    ServerProcess server(data, {"--rate-limit", "0", "--timeout", "60"});
    ASSERT_TRUE(server.ok()) << server.log();
    struct Case {
        const char* what;
        std::string bytes;
        bool endSending;   // the client then says it is done
    } cases[] = {
        {"bare LF line ends", "GET /api/release HTTP/1.1\nHost: x\n\n", false},
        {"a bare LF after a CRLF line", "GET /api/release HTTP/1.1\r\nHost: x\n", false},
        {"no request line", "GARBAGE\r\n", false},
        {"a request line without a version", "GET /api/release\r\nHost: x\r\n", false},
        {"a body shorter than its length",
         "POST /api/profiles HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: 100\r\n\r\n"
         "{\"profile\":\"short\"}",
         true},
    };
    for (const auto& c : cases) {
        RawConnection conn(server.port());
        ASSERT_TRUE(conn.send(c.bytes)) << c.what;
        // The server cannot tell that the body will stay short until the client closes its sending
        // side: {"profile":"short"} is 19 of the 100 declared bytes, and without this it would
        // keep waiting for the other 81.
        if (c.endSending) conn.finishSending();
        // 20 s is a third of the 60 s timeout, so a close within it comes from the bad request and
        // not from time running out.
        EXPECT_TRUE(conn.closedWithin(20000)) << c.what;
        EXPECT_EQ(statusLine(conn.received()), "HTTP/1.1 400 Bad Request") << c.what << ": " << conn.received();
        expectServed(server.port());
    }
}

TEST_F(Attack, OneAddressDeclaringLargeBodiesDeniesNoOneElse) {
    // The per-address cap of 64 connections, each declaring a 1 MB report
    // and sending one byte of it.
    ServerProcess server(data, {"--rate-limit", "0"});
    ASSERT_TRUE(server.ok()) << server.log();
    const int port = server.port();
    std::vector<std::unique_ptr<RawConnection>> attack;
    int refused = 0;
    for (int i = 0; i < 64; ++i) {
        attack.push_back(std::make_unique<RawConnection>(port, "127.0.0.2"));
        ASSERT_TRUE(attack.back()->connected());
        attack.back()->send("POST /api/reports HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                            "Content-Length: 1048576\r\n\r\n{");
    }
    // Each connection is read for up to 200 ms: one refused at once has a 503 waiting, one
    // admitted to send its body has nothing yet. 48 is 64 − 64 / 4, that is, all but the 16
    // admitted.
    for (auto& c : attack) {
        std::string got = c->receive(200);
        if (!got.empty()) {
            EXPECT_EQ(statusLine(got), "HTTP/1.1 503 Service Unavailable") << got;
            ++refused;
        }
    }
    // A quarter of the per-address cap may send bodies at once.
    EXPECT_EQ(refused, 48);
    // Others write as usual meanwhile, reports and profiles alike.
    for (int i = 0; i < 20; ++i) {
        std::string body = json{{"trigger", "manual"}, {"log", std::string(200'000, 'l')}}.dump();
        std::string head = "POST /api/reports HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
        EXPECT_EQ(statusLine(rawExchange(port, head + body, 5000, true, "127.0.0." + std::to_string(10 + i)).bytes),
                  "HTTP/1.1 200 OK");
    }
    // A profile of just over 200,000 bytes, sent from the default address, must still be stored
    // and viewable.
    Created p = create(port, "# Still " + std::string(200'000, 'x'));
    EXPECT_EQ(request(port, "GET", "/p/" + p.id).status, 200);
    // The refusals are told once, then counted.
    EXPECT_LE(countOf(server.log(), "POST /api/reports 503 "), 1) << server.log();
    // Closing the held connections and then stopping the server makes it write the summary of what
    // was held back, which contains " x 503 more".
    attack.clear();
    server.stop();
    EXPECT_NE(server.log().find(" x 503 more"), std::string::npos) << server.log();
}

// Forty connections are opened against one worker with a 60 s timeout, one of them partway through
// its request line; normal requests must still be answered and none of the forty closed.
TEST_F(Attack, IdleConnectionsHoldNoWorker) {
    ServerProcess server(data, {"--rate-limit", "0", "--threads", "1", "--timeout", "60"});
    ASSERT_TRUE(server.ok()) << server.log();
    std::vector<std::unique_ptr<RawConnection>> idle;
    for (int i = 0; i < 40; ++i) {
        idle.push_back(std::make_unique<RawConnection>(server.port()));
        ASSERT_TRUE(idle.back()->connected());
    }
    idle[0]->send("GET /api/rel");   // one also half-way through its head
    // Served while all of them are still open.
    expectServed(server.port());
    Created p = create(server.port(), "# Busy");
    EXPECT_EQ(request(server.port(), "GET", "/p/" + p.id).status, 200);
    // A zero wait only checks whether the server has already closed the connection.
    for (auto& c : idle) EXPECT_FALSE(c->closedWithin(0)) << "an idle connection was dropped to make room";
}

// The caps are three connections per address and six in all.
TEST_F(Attack, ConnectionsOverTheCapsGet503AtOnce) {
    ServerProcess server(data, {"--rate-limit", "0", "--max-per-address", "3", "--max-connections", "6"});
    ASSERT_TRUE(server.ok()) << server.log();
    const int port = server.port();
    std::vector<std::unique_ptr<RawConnection>> held;
    auto hold = [&](const std::string& from) {
        held.push_back(std::make_unique<RawConnection>(port, from));
        return held.back().get();
    };
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(hold("127.0.0.2")->connected());
    RawConnection over(port, "127.0.0.2");
    EXPECT_TRUE(over.closedWithin(5000));
    EXPECT_EQ(statusLine(over.received()), "HTTP/1.1 503 Service Unavailable") << over.received();
    // The cap on all connections.
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(hold("127.0.0.4")->connected());
    RawConnection full(port, "127.0.0.5");
    EXPECT_TRUE(full.closedWithin(5000));
    EXPECT_EQ(statusLine(full.received()), "HTTP/1.1 503 Service Unavailable");
    // Below it, another address is served while the first is at its cap.
    held.pop_back();
    Reply other;
    for (int i = 0; i < 50 && !answered404(other); ++i) {
        other.body = rawExchange(port, "GET /api/release HTTP/1.1\r\nHost: x\r\n\r\n", 5000, true, "127.0.0.3").bytes;
        if (!answered404(other)) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(statusLine(other.body), "HTTP/1.1 404 Not Found");
    // With all held connections closed, the default address retries the same way until the server
    // has seen the closes.
    held.clear();
    // Once they are gone, there is room again.
    Reply again;
    for (int i = 0; i < 50 && again.status != 404; ++i) {
        again = request(port, "GET", "/api/release");
        if (again.status != 404) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(again.status, 404);
    // The refusals at the caps are logged with this text.
    EXPECT_TRUE(server.waitForLog("over the connection caps (503)", 1000)) << server.log();
}

// With default options, a head grows by a header line of about 1,010 bytes at a time, up to 10,000
// lines or about ten megabytes; the loop stops as soon as a send fails because the server closed.
TEST_F(Attack, HeadsOverTheirCapsAre431AndNotKept) {
    ServerProcess server(data);
    ASSERT_TRUE(server.ok()) << server.log();
    // A head of many megabytes: refused long before it ends.
    RawConnection huge(server.port());
    ASSERT_TRUE(huge.send("GET /api/release HTTP/1.1\r\nHost: x\r\n"));
    bool stillSending = true;
    for (int i = 0; i < 10000 && stillSending; ++i) stillSending = huge.send("X-Fill: " + std::string(1000, 'a') + "\r\n");
    // The result is not checked; the wait only gives the 431 time to arrive.
    huge.closedWithin(5000);
    EXPECT_EQ(statusLine(huge.received()), "HTTP/1.1 431 Request Header Fields Too Large") << huge.received();
    // A head of only 838 bytes but 100 header lines must get 431 as well.
    std::string many = "GET /api/release HTTP/1.1\r\nHost: x\r\n" + repeat("X-A: b\r\n", 100) + "\r\n";
    EXPECT_EQ(statusLine(rawExchange(server.port(), many).bytes), "HTTP/1.1 431 Request Header Fields Too Large");
    expectServed(server.port());
}

// Each case is a head that could be read two ways; each must get its refusal or interim answer,
// and the profile's stored text must come through unchanged.
TEST_F(Attack, HeadersThatTwoReadersCouldReadTwoWaysAreRefused) {
    ServerProcess server(data);
    ASSERT_TRUE(server.ok()) << server.log();
    Created p = create(server.port(), "# Before");
    const std::string id = p.id;
    // The first body is exactly 17 bytes, 1 + 9 + 1 + 5 + 1 for {"profile":"new"}, matching the
    // first length, so a reader taking that header would apply the update. The NUL sits just
    // before the token of a DELETE. 300,000 declared bytes are over the profile limit and get 413
    // with no 100 Continue first; a 2-byte report body gets 100 Continue as its first line, and
    // the body is never sent.
    struct Case {
        const char* what;
        std::string bytes;
        const char* status;
    } cases[] = {
        {"two Content-Length headers",
         "PUT /api/profiles/" + id + " HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + p.token +
             "\r\nContent-Length: 17\r\nContent-Length: 20\r\n\r\n{\"profile\":\"new\"}",
         "HTTP/1.1 400 Bad Request"},
        {"a NUL inside Authorization",
         "DELETE /api/profiles/" + id + " HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + std::string(1, '\0') +
             p.token + "\r\n\r\n",
         "HTTP/1.1 400 Bad Request"},
        {"a body too large, announced with Expect: no 100 Continue first",
         "POST /api/profiles HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 300000\r\n\r\n",
         "HTTP/1.1 413 Payload Too Large"},
        {"a body with Expect, within the limit", "POST /api/reports HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\n",
         "HTTP/1.1 100 Continue"},
    };
    // Each case on a new connection, with up to a second for the answer.
    for (const auto& c : cases) EXPECT_EQ(statusLine(rawExchange(server.port(), c.bytes, 1000).bytes), c.status) << c.what;
    // The .md view gives the stored text; "# Before" shows that no case updated or deleted the
    // profile.
    EXPECT_EQ(request(server.port(), "GET", "/p/" + id + ".md").body, "# Before");
}

// Two requests sent in one write must get two answers on the same connection, which then stays
// open; a third with Connection: close gets its answer and then the close.
TEST_F(Attack, KeptAliveConnectionsServeRequestInTurn) {
    ServerProcess server(data);
    ASSERT_TRUE(server.ok()) << server.log();
    RawConnection c(server.port());
    ASSERT_TRUE(c.send("GET /api/release HTTP/1.1\r\nHost: x\r\n\r\nGET /harness.js HTTP/1.1\r\nHost: x\r\n\r\n"));
    // Reads in steps of up to 100 ms, at most 50 of them, until both answers are in.
    for (int i = 0; i < 50 && countOf(c.received(), "HTTP/1.1 404") < 2; ++i) c.receive(100);
    EXPECT_EQ(countOf(c.received(), "HTTP/1.1 404"), 2) << c.received();
    EXPECT_FALSE(c.closedWithin(0));
    ASSERT_TRUE(c.send("GET /api/release HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
    EXPECT_TRUE(c.closedWithin(5000));
    EXPECT_EQ(countOf(c.received(), "HTTP/1.1 404"), 3);
}

// Twenty connections are open, one partway through a body of 100 declared bytes and one partway
// through its request line; with a 60 s timeout only the stop can end them in time.
TEST_F(Attack, AStopClosesIdleAndStalledConnectionsPromptly) {
    auto server = std::make_unique<ServerProcess>(data, std::vector<std::string>{"--rate-limit", "0", "--timeout", "60"});
    ASSERT_TRUE(server->ok()) << server->log();
    std::vector<std::unique_ptr<RawConnection>> open;
    for (int i = 0; i < 20; ++i) open.push_back(std::make_unique<RawConnection>(server->port()));
    open[0]->send("POST /api/profiles HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n{\"pro");
    open[1]->send("GET /api/rel");
    // Within the ServerProcess's 10 s grace (else SIGKILL and -1).
    EXPECT_EQ(server->stop(), 0) << server->log();
    // By the time stop returns, each connection must already be closed.
    for (auto& c : open) EXPECT_TRUE(c->closedWithin(0));
}

// With --rate-limit 1, one client's 300 requests in quick succession are mostly refused: more than
// 250 must get 429, at most two log lines may contain " 429 ", and stopping writes a summary with
// " x 429 more".
TEST_F(Attack, A429FloodIsSummarisedInTheLog) {
    ServerProcess server(data, {"--rate-limit", "1"});
    ASSERT_TRUE(server.ok()) << server.log();
    HttpClient c(server.port());
    int limited = 0;
    for (int i = 0; i < 300; ++i) limited += c.send("GET", "/api/release").status == 429;
    ASSERT_GT(limited, 250);
    std::string before = server.log();
    EXPECT_LE(countOf(before, " 429 "), 2) << before;
    server.stop();
    EXPECT_NE(server.log().find(" x 429 more"), std::string::npos) << server.log();
}

// Reports get 1 MB of room in all and two per address.
TEST_F(Attack, ReportQuotasHoldPerAddressAndInTotal) {
    ServerProcess server(data, {"--rate-limit", "0", "--report-space", "1", "--reports-per-address", "2"});
    ASSERT_TRUE(server.ok()) << server.log();
    const int port = server.port();
    // Posts a manual report whose log is logBytes bytes long, from the given address, and returns
    // the status line of the answer.
    auto post = [&](const std::string& from, std::size_t logBytes) {
        std::string body = json{{"trigger", "manual"}, {"log", std::string(logBytes, 'l')}}.dump();
        std::string head = "POST /api/reports HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: " +
                           std::to_string(body.size()) + "\r\n\r\n";
        return statusLine(rawExchange(port, head + body, 5000, true, from).bytes);
    };
    // Per address and day: two reports, and a fifth of the room.
    EXPECT_EQ(post("127.0.0.2", 10), "HTTP/1.1 200 OK");
    EXPECT_EQ(post("127.0.0.2", 10), "HTTP/1.1 200 OK");
    EXPECT_EQ(post("127.0.0.2", 10), "HTTP/1.1 429 Too Many Requests");
    // Two reports of 150,000 bytes from one address make 300,000 bytes, over a fifth of 1 MB, so
    // the second is refused although the count of two is not reached.
    EXPECT_EQ(post("127.0.0.3", 150'000), "HTTP/1.1 200 OK");
    EXPECT_EQ(post("127.0.0.3", 150'000), "HTTP/1.1 429 Too Many Requests");
    // In total: 1 MB, then 507 for everyone.
    std::string last;
    int stored = 0;
    for (int a = 10; a < 20 && last != "HTTP/1.1 507 Insufficient Storage"; ++a) {
        last = post("127.0.0." + std::to_string(a), 150'000);
        stored += last == "HTTP/1.1 200 OK";
    }
    EXPECT_EQ(last, "HTTP/1.1 507 Insufficient Storage");
    EXPECT_EQ(stored, 5) << "1 MB holds six reports of 150 KB, one of them stored before";
    // A profile is not a report: still published.
    create(port, "# Still here");
}

// A plain-text body labelled application/gzip is refused with 415; the eight bytes sent after it
// are accepted with 200.
TEST_F(Attack, TrajectoriesMustBeGzip) {
    ServerProcess server(data);
    ASSERT_TRUE(server.ok()) << server.log();
    Reply r = request(server.port(), "POST", "/api/reports", R"({"trigger":"manual"})");
    // This parse throws on an answer that is not JSON, which fails the test.
    std::string id = json::parse(r.body).value("id", "");
    EXPECT_EQ(request(server.port(), "POST", "/api/reports/" + id + "/trajectory", "plain text, not gzip", {},
                      "application/gzip")
                  .status,
              415);
    EXPECT_EQ(request(server.port(), "POST", "/api/reports/" + id + "/trajectory", std::string("\x1f\x8b\x08\0rest", 8),
                      {}, "application/gzip")
                  .status,
              200);
}

namespace {

// A tmpfs of `megabytes` at a fresh folder, for as long as the object lives;
// only root may mount one.
class SmallFileSystem {
public:
    // The folder is made first and its result not checked. Mounting needs root; mounted_ records
    // whether it worked, so tests can skip and the destructor only unmounts what was mounted. 24
    // megabytes give the options "size=24m,mode=0700".
    SmallFileSystem(const std::string& at, int megabytes) : path_(at) {
        ::mkdir(at.c_str(), 0700);
        std::string options = "size=" + std::to_string(megabytes) + "m,mode=0700";
        mounted_ = ::mount("tmpfs", at.c_str(), "tmpfs", 0, options.c_str()) == 0;
    }
    ~SmallFileSystem() {
        // MNT_DETACH detaches the mount even while files on it are still open.
        if (mounted_) ::umount2(path_.c_str(), MNT_DETACH);
    }
    bool mounted() const { return mounted_; }
    // Writes `path` until the file system is full, leaving about `leaveBytes`.
    static void fill(const std::string& path, std::size_t leaveBytes, const std::string& fsRoot) {
        FILE* f = std::fopen(path.c_str(), "ab");
        std::string block(4096, 'f');
        while (f) {
            auto free = freeBytes(fsRoot);
            if (free <= leaveBytes + block.size()) break;
            if (std::fwrite(block.data(), 1, block.size(), f) != block.size() || std::fflush(f) != 0) break;
        }
        if (f) std::fclose(f);
    }
    static std::size_t freeBytes(const std::string& at);

private:
    std::string path_;
    bool mounted_ = false;
};

}  // namespace

// Space free to unprivileged writers: available blocks times fragment size, e.g. 1000 × 4096 =
// 4,096,000 bytes. A failed statvfs gives 0, which makes fill stop at once.
std::size_t SmallFileSystem::freeBytes(const std::string& at) {
    struct statvfs st {};
    return ::statvfs(at.c_str(), &st) == 0 ? static_cast<std::size_t>(st.f_bavail) * st.f_frsize : 0;
}

// On a 24 MB tmpfs with --disk-reserve 4, a trajectory upload admitted while there was room gets
// 507 once a filler file takes the rest; after that new reports and profiles get 507 while updates
// and deletions succeed.
TEST_F(Attack, AFullDiskRefusesReportsFirstAndKeepsUpdatesAndDeletions) {
    SmallFileSystem fs(dir.file("small"), 24);
    if (!fs.mounted()) GTEST_SKIP() << "needs root to mount a small tmpfs (CI runs as root)";
    // The data folder is on the small file system.
    const std::string small = dir.file("small") + "/data";
    ServerProcess server(small, {"--rate-limit", "0", "--disk-reserve", "4"});
    ASSERT_TRUE(server.ok()) << server.log();
    const int port = server.port();
    std::vector<Created> profiles;
    for (int i = 0; i < 3; ++i) profiles.push_back(create(port, "# Profile " + std::to_string(i)));
    Reply report = request(port, "POST", "/api/reports", R"({"trigger":"manual"})");
    ASSERT_EQ(report.status, 200);
    const std::string reportId = json::parse(report.body).value("id", "");

    // A trajectory admitted while there was room, then the disk fills up
    // under it: the answer and the log say so.
    const std::string gz = std::string("\x1f\x8b\x08\0", 4) + std::string(2'000'000, 'z');
    RawConnection upload(port);
    // Only the head goes first, so admission is decided while space remains.
    ASSERT_TRUE(upload.send("POST /api/reports/" + reportId + "/trajectory HTTP/1.1\r\nHost: x\r\n"
                            "Content-Type: application/gzip\r\nContent-Length: " + std::to_string(gz.size()) + "\r\n\r\n"));
    upload.receive(300);   // admitted: nothing comes back yet
    // The filler leaves under one block free.
    SmallFileSystem::fill(dir.file("small") + "/filler", 0, dir.file("small"));
    // The body only arrives once the disk is full.
    upload.send(gz);
    upload.closedWithin(10000);
    EXPECT_EQ(statusLine(upload.received()), "HTTP/1.1 507 Insufficient Storage") << upload.received();
    EXPECT_NE(upload.received().find("no room for the trajectory"), std::string::npos);
    EXPECT_TRUE(server.waitForLog("No space left on device", 2000)) << server.log();

    // Reports and new profiles are refused; updates and deletions go on.
    EXPECT_EQ(request(port, "POST", "/api/reports", R"({"trigger":"manual"})").status, 507);
    EXPECT_EQ(request(port, "POST", "/api/profiles", profileBody("# New")).status, 507);
    for (const auto& p : profiles) {
        // Each update, over 2000 bytes long, must succeed on the full disk.
        EXPECT_EQ(request(port, "PUT", "/api/profiles/" + p.id, profileBody("# Updated " + std::string(2000, 'u')),
                          bearer(p.token)).status, 200);
    }
    EXPECT_EQ(request(port, "DELETE", "/api/profiles/" + profiles[0].id, "", bearer(profiles[0].token)).status, 200);
    EXPECT_EQ(request(port, "GET", "/p/" + profiles[0].id).status, 404);
    EXPECT_NE(request(port, "GET", "/p/" + profiles[1].id).body.find("Updated"), std::string::npos);
    EXPECT_EQ(server.stop(), 0);
    // The filler is removed before the file system object goes out of scope and unmounts.
    std::remove((dir.file("small") + "/filler").c_str());
}

// Two hundred profiles on a 64 MB tmpfs with --disk-reserve 16; four threads update them with
// 250,000-byte texts until one gets 507, and afterwards each of the first 100 deletions must
// succeed.
TEST_F(Attack, DeletionsGoThroughOnADiskThatUpdatesFilled) {
    SmallFileSystem fs(dir.file("small"), 64);
    if (!fs.mounted()) GTEST_SKIP() << "needs root to mount a small tmpfs (CI runs as root)";
    const std::string small = dir.file("small") + "/data";
    ServerProcess server(small, {"--rate-limit", "0", "--disk-reserve", "16"});
    ASSERT_TRUE(server.ok()) << server.log();
    const int port = server.port();
    std::vector<Created> profiles;
    for (int i = 0; i < 200; ++i) profiles.push_back(create(port, "# Profile " + std::to_string(i)));
    // Stops here if any creation failed, since the code below indexes all 200.
    ASSERT_FALSE(HasFailure());

    // Updates of 250 KB, four at a time, until the disk refuses them.
    std::atomic<int> updated{0}, full{0}, other{0};
    std::vector<std::thread> writers;
    for (int w = 0; w < 4; ++w) {
        writers.emplace_back([&, w] {
            // Writer w takes profiles w, w + 4, w + 8 and so on, so the four split the 200 into 50
            // each without overlap; each stops at its next turn once any writer has seen a 507.
            for (std::size_t i = static_cast<std::size_t>(w); i < profiles.size() && full == 0; i += 4) {
                std::string text = "# Update " + std::to_string(i) + "\n\n";
                // Numbers from a multiply-and-modulo sequence, each followed by a space, are
                // appended until the text reaches 250,000 bytes.
                for (std::size_t n = 0; text.size() < 250'000; ++n) text += std::to_string(n * 2654435761u % 1000003) + " ";
                int status = request(port, "PUT", "/api/profiles/" + profiles[i].id, profileBody(text),
                                     bearer(profiles[i].token)).status;
                (status == 200 ? updated : status == 507 ? full : other)++;
            }
        });
    }
    for (auto& t : writers) t.join();
    ASSERT_GT(full.load(), 0) << updated << " updates went through and the disk never filled";
    EXPECT_EQ(other.load(), 0);
    // A further update still gets 507: the disk has not freed up.
    EXPECT_EQ(request(port, "PUT", "/api/profiles/" + profiles[0].id, profileBody("# Again " + std::string(250'000, 'a')),
                      bearer(profiles[0].token)).status, 507);

    // Every deletion goes through, and a reader is served meanwhile.
    for (int i = 0; i < 100; ++i) {
        const Created& p = profiles[static_cast<std::size_t>(i)];
        EXPECT_EQ(request(port, "DELETE", "/api/profiles/" + p.id, "", bearer(p.token)).status, 200) << i;
        // At i = 0, 25, 50 and 75 a normal client and a read of profile 199, which is not deleted,
        // are checked.
        if (i % 25 == 0) {
            expectServed(port);
            EXPECT_EQ(request(port, "GET", "/p/" + profiles[199].id).status, 200);
        }
    }
    for (int i = 0; i < 100; ++i) EXPECT_EQ(request(port, "GET", "/p/" + profiles[static_cast<std::size_t>(i)].id).status, 404) << i;
    // Profile 150 is outside the deleted first hundred.
    EXPECT_EQ(request(port, "GET", "/p/" + profiles[150].id).status, 200);
    EXPECT_EQ(server.stop(), 0);
}

// A database in the older layout, user_version 1, is written by hand: profiles with text only, and
// one report. At start the server upgrades it; the plain profile then has its rendered page, the
// one over today's limits is shown as escaped text, and the report still lists.
TEST_F(Attack, ProfilesStoredBeforePagesWereRenderedGetTheirPageAtStart) {
    ASSERT_EQ(::mkdir(data.c_str(), 0700), 0);
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((data + "/keelfold.db").c_str(), &db), SQLITE_OK);
    // Forty quote markers, beyond the nesting limit of 32 from the refusal test, followed by text
    // in angle brackets to check escaping.
    const std::string deep = repeat(">", 40) + " <deep>";
    const std::string sql =
        "CREATE TABLE profiles (id TEXT PRIMARY KEY NOT NULL, token_hash BLOB NOT NULL, text TEXT NOT NULL,"
        " created REAL NOT NULL, updated REAL NOT NULL) WITHOUT ROWID;"
        "CREATE TABLE reports (id TEXT PRIMARY KEY NOT NULL, created REAL NOT NULL, trigger TEXT NOT NULL,"
        " stage TEXT NOT NULL, body TEXT NOT NULL, trajectory_bytes INTEGER NOT NULL DEFAULT 0);"
        "CREATE INDEX reports_by_time ON reports(created);"
        "INSERT INTO profiles VALUES ('aaaaaaaaaaaaaaaaaaaaaaaaaaaaaa', x'00', '# Old *one*', 1, 1);"
        "INSERT INTO profiles VALUES ('bbbbbbbbbbbbbbbbbbbbbbbbbbbbbb', x'00', '" + deep + "', 1, 1);"
        "INSERT INTO reports VALUES ('cccccccccccccccccccccccccccccc', 1, 'manual', 's', '{}', 0);"
        "PRAGMA user_version=1;";
    // The SQL runs as one batch; a failure stops the test with SQLite's message.
    ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    sqlite3_close(db);

    ServerProcess server(data);
    ASSERT_TRUE(server.ok()) << server.log();
    // Up to a minute for the upgrade.
    ASSERT_TRUE(server.waitForLog("serving from the upgraded data", 60000)) << server.log();
    EXPECT_NE(request(server.port(), "GET", "/p/aaaaaaaaaaaaaaaaaaaaaaaaaaaaaa").body.find("<h1>Old <em>one</em></h1>"),
              std::string::npos);
    // Over today's limits: shown as its text, escaped.
    Reply deepPage = request(server.port(), "GET", "/p/bbbbbbbbbbbbbbbbbbbbbbbbbbbbbb");
    EXPECT_EQ(deepPage.status, 200);
    EXPECT_NE(deepPage.body.find("<pre>&gt;&gt;&gt;"), std::string::npos);
    EXPECT_NE(deepPage.body.find("&lt;deep&gt;"), std::string::npos);
    // Runs the server executable's reports command on the same data folder; the report's id must
    // appear in what it prints.
    auto list = run({serverExecutable(), "reports", "--data", data});
    EXPECT_NE(list.out.find("cccccccccccccccccccccccccccccc"), std::string::npos) << list.out << list.err;
}

// Thirty profiles of slow Markdown plus one quick one make the upgrade at start take a while;
// meanwhile a profile page must get 503 with Retry-After 5, and a request needing no data must be
// answered.
TEST_F(Attack, AnUpgradeOfTheDataAnswers503MeanwhileAndSaysHowItGoes) {
    ASSERT_EQ(::mkdir(data.c_str(), 0700), 0);
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((data + "/keelfold.db").c_str(), &db), SQLITE_OK);
    std::string sql =
        "CREATE TABLE profiles (id TEXT PRIMARY KEY NOT NULL, token_hash BLOB NOT NULL, text TEXT NOT NULL,"
        " created REAL NOT NULL, updated REAL NOT NULL) WITHOUT ROWID;"
        "CREATE TABLE reports (id TEXT PRIMARY KEY NOT NULL, created REAL NOT NULL, trigger TEXT NOT NULL,"
        " stage TEXT NOT NULL, body TEXT NOT NULL, trajectory_bytes INTEGER NOT NULL DEFAULT 0);"
        "INSERT INTO profiles VALUES ('aaaaaaaaaaaaaaaaaaaaaaaaaaaaaa', x'00', '# Quick', 1, 1);"
        "PRAGMA user_version=1;";
    // Profiles that are slow to lay out, so the upgrade takes a while.
    const std::string slow = repeat("![[]()", 20000);
    for (int i = 0; i < 30; ++i) {
        // snprintf writes "b" and 29 zero-padded digits, 30 characters plus the terminating NUL in
        // 31 bytes; i = 7 gives "b", 28 zeros and "7".
        char id[31];
        std::snprintf(id, sizeof id, "b%029d", i);
        sql += "INSERT INTO profiles VALUES ('" + std::string(id) + "', x'00', '" + slow + "', 1, 1);";
    }
    ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    sqlite3_close(db);

    ServerProcess server(data, {"--rate-limit", "0", "--render-budget", "300"});
    ASSERT_TRUE(server.ok()) << server.log();
    // The 30 slow profiles and the quick one make the 31 in this log line.
    EXPECT_TRUE(server.waitForLog("rendering the pages of 31 profiles", 10000)) << server.log();
    Reply waiting = request(server.port(), "GET", "/p/aaaaaaaaaaaaaaaaaaaaaaaaaaaaaa");
    EXPECT_EQ(waiting.status, 503) << server.log();
    EXPECT_EQ(waiting.header("retry-after"), "5");
    expectServed(server.port());
    // Up to two minutes for the upgrade to end.
    ASSERT_TRUE(server.waitForLog("serving from the upgraded data", 120000)) << server.log();
    EXPECT_EQ(request(server.port(), "GET", "/p/aaaaaaaaaaaaaaaaaaaaaaaaaaaaaa").status, 200);
    EXPECT_NE(server.log().find("upgraded "), std::string::npos) << server.log();
}
