// Requests against an in-process server on the private port: what is sent,
// how replies are read, and that bad replies end in errors, never crashes.

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "ModelTestSupport.h"
#include "model/DistillError.h"
#include "model/OllamaClient.h"
#include "model/Trajectory.h"

using namespace kf;
using nlohmann::json;

namespace {

// Fixture for requests against servers started inside each test; config_, log_ and client() come
// from test::ModelTest, and these helpers only read the call log and shorten the limits.
class ClientRequests : public test::ModelTest {
protected:
    // Flushes log_ before reading, so the records of every call made so far are in the file that
    // is parsed one JSON value per line.
    std::vector<json> trajectory() {
        log_.flush();
        return test::jsonLines(supportFile("trajectory.jsonl"));
    }
    // Gives both the normal and the pull session the same pair, and sets the probe limit, so tests
    // against silent or broken servers end in well under a second or a few.
    void shortTimeouts(OllamaClient::Session session, long probeMs) {
        config_.session = config_.pullSession = session;
        config_.probeTimeout = std::chrono::milliseconds(probeMs);
    }
};

// A server that answers every path with one fixed reply and remembers bodies.
struct FixedReply {
    // The handler reads status and body on each request without the mutex; tests change them only
    // between calls, when no request is in flight.
    int status = 200;
    std::string body;
    std::mutex mutex;
    // Bodies in arrival order, appended under the mutex because the handler runs on the server's
    // threads.
    std::vector<std::string> requests;

    // Registers one handler for GET and POST on every path (".*"); it captures this, so the
    // FixedReply must outlive any server given these routes.
    std::function<void(httplib::Server&)> routes() {
        return [this](httplib::Server& s) {
            auto handler = [this](const httplib::Request& req, httplib::Response& res) {
                {
                    std::lock_guard<std::mutex> lock(mutex);
                    requests.push_back(req.body);
                }
                res.status = status;
                res.set_content(body, "application/json");
            };
            s.Get(".*", handler);
            s.Post(".*", handler);
        };
    }
};

}  // namespace

// Matching is exact and case-sensitive, except that a listed name may add a ":"-suffix: "gemma3"
// matches "gemma3:4b" and "gemma3:4b" matches "gemma3:4b:x", but not "gemma3:4b-it-qat" or
// "gemma". An empty, missing or null list is a plain "no", not an error.
TEST_F(ClientRequests, HasModelMatchesNamesAndTags) {
    struct Case {
        std::optional<std::string> configured;
        std::string body;
        bool expected;
    };
    const Case cases[] = {
        {"gemma3", R"({"models":[{"name":"gemma3:4b"}]})", true},
        {"gemma3:4b", R"({"models":[{"name":"gemma3:4b"}]})", true},
        {std::nullopt, R"({"models":[{"name":"llama3:8b"},{"name":"gemma3:4b","size":1}]})", true},
        {"gemma3:4b", R"({"models":[{"name":"gemma3:4b-it-qat"}]})", false},
        {"gemma3:4b", R"({"models":[{"name":"gemma3:4b:x"}]})", true},
        {"gemma3:4b", R"({"models":[{"name":"Gemma3:4b"}]})", false},
        {"gemma3", R"({"models":[{"name":"gemma3"}]})", true},
        {"gemma3", R"({"models":[{"name":"gemma"}]})", false},
        {"gemma3:4b", R"({"models":[]})", false},
        {"gemma3:4b", R"({})", false},
        {"gemma3:4b", R"({"models":null})", false},
    };
    FixedReply reply;
    test::LocalServer server(reply.routes());
    ASSERT_TRUE(server.ok());
    for (const auto& c : cases) {
        reply.body = c.body;
        // A configured name of nullopt stands for the default "gemma3:4b" here, and the message
        // prints "(default)".
        auto result = client().hasModel(c.configured.value_or("gemma3:4b"), {});
        ASSERT_TRUE(result) << c.body;
        EXPECT_EQ(*result, c.expected) << c.configured.value_or("(default)") << " in " << c.body;
    }
    // The status code is not examined.
    reply.status = 500;
    reply.body = R"({"models":[{"name":"gemma3:4b"}]})";
    // Status 500 with a list that names the model still yields true.
    EXPECT_TRUE(*client().hasModel("gemma3:4b", {}));
}

// Unlike a missing or null "models", a list of the wrong shape is a decoding error: a non-object
// body, an object instead of an array, an entry with no name or a non-string name, or an empty
// body.
TEST_F(ClientRequests, HasModelRejectsAListThatDoesNotDecode) {
    FixedReply reply;
    test::LocalServer server(reply.routes());
    ASSERT_TRUE(server.ok());
    for (const char* body : {"not json", "[]", R"({"models":[{"size":1}]})", R"({"models":{"name":"x"}})",
                             R"({"models":[{"name":7}]})", ""}) {
        reply.body = body;
        auto result = client().hasModel("gemma3:4b", {});
        ASSERT_FALSE(result) << body;
        EXPECT_EQ(result.error().kind, Error::Kind::decoding) << body;
    }
}

// A report is made only when the whole percent changes: with total 1000, completed 0 reports (0
// %), 5 is still 0 % and is skipped, 10 reports (1 %), 19 is skipped, 1000 reports. A new part
// with total 50 at 0 reports because the percent fell from 100 to 0. With the huge case, completed
// times 100 would exceed the int64 range, yet the report is exact. Total zero reports nothing.
TEST_F(ClientRequests, DownloadReportsOncePerWholePercent) {
    struct Case {
        const char* name;
        std::vector<std::string> lines;
        std::vector<std::pair<std::int64_t, std::int64_t>> reports;
        // Set only for cases that must fail, holding the whole expected description.
        std::optional<std::string> error;
    };
    const Case cases[] = {
        {"status only", {R"({"status":"pulling manifest"})", R"({"status":"success"})"}, {}, {}},
        {"total zero", {R"({"status":"x","total":0,"completed":0})"}, {}, {}},
        {"first line at 0 %, same percent twice",
         {R"({"total":1000,"completed":0})", R"({"total":1000,"completed":5})",
          R"({"total":1000,"completed":10})", R"({"total":1000,"completed":19})",
          R"({"total":1000,"completed":1000})"},
         {{0, 1000}, {10, 1000}, {1000, 1000}},
         {}},
        {"a new part starts again at 0 %",
         {R"({"total":100,"completed":100})", R"({"total":50,"completed":0})"},
         {{100, 100}, {0, 50}},
         {}},
        {"undecodable lines are skipped",
         {"garbage", "", R"({"total":"100","completed":50})", R"({"total":100,"completed":50})", "[1,2]"},
         {{50, 100}},
         {}},
        {"huge counts do not overflow",
         {R"({"total":9000000000000000000,"completed":4500000000000000000})"},
         {{4500000000000000000LL, 9000000000000000000LL}},
         {}},
        {"no final status", {R"({"status":"pulling","total":10,"completed":3})"}, {{3, 10}}, {}},
        {"error stops the download",
         {R"({"total":10,"completed":1})", R"({"error":"pull model manifest: file does not exist"})",
          R"({"total":10,"completed":9})"},
         {{1, 10}},
         "Distillation failed: pull model manifest: file does not exist"},
    };

    // Written by the loop and read by the handler on the server's thread; each pull ends before
    // the next case assigns, so no lock is taken.
    std::vector<std::string> current;
    std::vector<std::string> bodies;
    test::LocalServer server([&](httplib::Server& s) {
        s.Post("/api/pull", [&](const httplib::Request& req, httplib::Response& res) {
            bodies.push_back(req.body);
            std::string stream;
            // Newline-terminated JSON lines, the stream form the client reads progress from.
            for (const auto& l : current) stream += l + "\n";
            res.set_content(stream, "application/x-ndjson");
        });
    });
    ASSERT_TRUE(server.ok());
    for (const auto& c : cases) {
        current = c.lines;
        std::vector<std::pair<std::int64_t, std::int64_t>> reports;
        auto result = client().pull(
            "gemma3:4b", [&](std::int64_t done, std::int64_t total) { reports.emplace_back(done, total); }, {});
        EXPECT_EQ(reports, c.reports) << c.name;
        // In the error case the later 9/10 line never reaches the callback: the error line ends
        // reading and becomes a distill error with the "Distillation failed: " prefix.
        if (c.error) {
            ASSERT_FALSE(result) << c.name;
            EXPECT_EQ(result.error().description, *c.error);
            EXPECT_TRUE(result.error().is(Error::Kind::distill, DistillError::ollamaFailed));
        } else {
            EXPECT_TRUE(result) << c.name << ": " << (result ? "" : result.error().description);
        }
    }
    ASSERT_FALSE(bodies.empty());
    // The pull request carries only the model name; only the first request's body is checked.
    EXPECT_EQ(json::parse(bodies[0]), json({{"model", "gemma3:4b"}}));
}

TEST_F(ClientRequests, GenerationSendsTheFixedRequestAndRecordsEveryCall) {
    FixedReply reply;
    reply.body = R"({"model":"m","response":"Hello \u00b7 there","done":true})";
    test::LocalServer server(reply.routes());
    ASSERT_TRUE(server.ok());

    auto text = client().generate("Say hi \xE2\x80\x94 please", "gemma3:4b", std::nullopt, {});
    ASSERT_TRUE(text) << text.error().description;
    EXPECT_EQ(*text, "Hello \xC2\xB7 there");
    auto limited = client().generate("p", "other:1b", 1, {});
    ASSERT_TRUE(limited);

    ASSERT_EQ(reply.requests.size(), 2u);
    EXPECT_EQ(json::parse(reply.requests[0]),
              json({{"model", "gemma3:4b"},
                    {"prompt", "Say hi \xE2\x80\x94 please"},
                    {"stream", false},
                    {"options", {{"num_ctx", 16384}, {"temperature", 0.3}}}}));
    EXPECT_EQ(json::parse(reply.requests[1])["options"],
              json({{"num_ctx", 16384}, {"temperature", 0.3}, {"num_predict", 1}}));
    EXPECT_EQ(json::parse(reply.requests[1])["model"], "other:1b");

    // Failures are recorded too, with the description the user would see.
    reply.status = 404;
    // A non-2xx reply's raw body follows the prefix as the description, even when it is JSON with
    // an "error" field.
    reply.body = R"({"error":"model \"gemma3:4b\" not found, try pulling it first"})";
    auto failed = client().generate("p2", "gemma3:4b", std::nullopt, {});
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().description, "Distillation failed: " + reply.body);

    // One record per call in call order, the failed one carrying "error" and no "response".
    auto lines = trajectory();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0]["response"], "Hello \xC2\xB7 there");
    EXPECT_EQ(lines[0]["prompt"], "Say hi \xE2\x80\x94 please");
    EXPECT_EQ(lines[1]["model"], "other:1b");
    EXPECT_EQ(lines[2]["error"], failed.error().description);
    EXPECT_FALSE(lines[2].contains("response"));
    for (const auto& l : lines) EXPECT_TRUE(l["ms"].is_number_integer() && l["ms"] >= 0) << l;
}

// The fake delays each reply by 300 ms, so a maxInFlight of 4 shows the one shared client runs the
// calls side by side rather than one after another; each record's ms includes that delay.
TEST_F(ClientRequests, FourGenerationsRunAtOnce) {
    test::FakeOllamaServer fake({{"FAKE_OLLAMA_DELAY_MS", "300"}});
    ASSERT_TRUE(fake.ok());
    std::vector<std::thread> threads;
    std::mutex mutex;
    std::vector<std::string> replies;
    OllamaClient& shared = client();
    for (int i = 0; i < 4; ++i)
        threads.emplace_back([&, i] {
            auto text = shared.generate("prompt " + std::to_string(i), "gemma3:4b", std::nullopt, {});
            std::lock_guard<std::mutex> lock(mutex);
            // A failure's description is kept, so a mismatch shows why.
            replies.push_back(text ? *text : text.error().description);
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(replies, std::vector<std::string>(4, "ok"));
    EXPECT_EQ(fake.record().maxInFlight(), 4);
    for (const auto& g : fake.record().generates()) EXPECT_FALSE(g.options.contains("num_predict"));
    auto lines = trajectory();
    ASSERT_EQ(lines.size(), 4u);
    for (const auto& l : lines) EXPECT_GE(l["ms"].get<int>(), 300) << l;
}

// With status 200, a missing or null response reads as empty text and extra fields are ignored,
// but a non-string response or non-JSON body is a decoding error. Other statuses give the prefix
// plus at most 300 characters of body: longJson is 412 ASCII bytes, so its first 300 remain; 310
// flags of 8 bytes each are cut to 300 flags.
TEST_F(ClientRequests, GenerationRepliesAreReadStrictly) {
    // A 300-character cut counts user-perceived characters: each flag is one.
    std::string flags;
    for (int i = 0; i < 310; ++i) flags += "\xF0\x9F\x87\xAB\xF0\x9F\x87\xB7";
    std::string flags300;
    for (int i = 0; i < 300; ++i) flags300 += "\xF0\x9F\x87\xAB\xF0\x9F\x87\xB7";
    std::string longJson = R"({"error":")" + std::string(400, 'x') + R"("})";

    struct Case {
        int status;
        std::string body;
        std::optional<std::string> text;    // expected success
        std::optional<std::string> error;   // expected description
        Error::Kind kind = Error::Kind::distill;
    };
    const Case cases[] = {
        {200, "{}", "", {}},
        {200, R"({"response":null})", "", {}},
        {200, R"({"response":"a","extra":[1,2]})", "a", {}},
        {200, R"({"error":"out of memory"})", {}, "Distillation failed: out of memory"},
        {200, R"({"response":5})", {}, {}, Error::Kind::decoding},
        {200, "<html>busy</html>", {}, {}, Error::Kind::decoding},
        {200, "", {}, {}, Error::Kind::decoding},
        {500, longJson, {}, "Distillation failed: " + longJson.substr(0, 300)},
        {503, flags, {}, "Distillation failed: " + flags300},
        {502, "bad \xFF byte", {}, "Distillation failed: bad \xEF\xBF\xBD byte"},
        {404, "", {}, "Distillation failed: "},
    };
    FixedReply reply;
    test::LocalServer server(reply.routes());
    ASSERT_TRUE(server.ok());
    for (const auto& c : cases) {
        reply.status = c.status;
        reply.body = c.body;
        auto result = client().generateInner("p", "m", std::nullopt, {});
        if (c.text) {
            ASSERT_TRUE(result) << c.body << ": " << result.error().description;
            EXPECT_EQ(*result, *c.text);
            continue;
        }
        ASSERT_FALSE(result) << c.status << " " << c.body;
        EXPECT_EQ(result.error().kind, c.kind) << c.body;
        if (c.error) {
            EXPECT_EQ(result.error().description, *c.error);
        }
    }
}

// Nothing listens on the port. Of the four calls only generate writes a record, so the log holds
// one line.
TEST_F(ClientRequests, TransportFailuresPassThroughAndAreRecorded) {
    auto refused = client().generate("p", "m", std::nullopt, {});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, Error::Kind::transport);
    EXPECT_FALSE(client().hasModel("gemma3:4b", {}));
    EXPECT_FALSE(client().pull("gemma3:4b", [](std::int64_t, std::int64_t) {}, {}));
    EXPECT_FALSE(client().isUp());

    auto lines = trajectory();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0]["error"], refused.error().description);
}

// Each case makes a new listener that reads the request head, writes the partial reply and closes.
// In the chunked case the chunk size 10 is hex for 16 bytes, and only 15 follow. A pull over a cut
// stream must report no progress at all.
TEST_F(ClientRequests, BrokenConnectionsEndInErrors) {
    shortTimeouts({1000, 3000}, 500);
    struct Case {
        const char* name;
        std::string reply;   // written after the request head, then the socket closes
    };
    const Case cases[] = {
        {"closed before any reply", ""},
        {"closed inside the head", "HTTP/1.1 200 OK\r\nContent-Le"},
        {"body shorter than announced", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"response\":\"cut"},
        {"chunked stream cut off",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n10\r\n{\"response\":\"ab"},
    };
    for (const auto& c : cases) {
        test::RawListener listener([&](int fd, const std::atomic<bool>&) {
            test::readRequestHead(fd);
            // The "(void)!" form discards write's result without a warning; a short write only
            // cuts the reply further.
            if (!c.reply.empty()) (void)!::write(fd, c.reply.data(), c.reply.size());
        });
        ASSERT_TRUE(listener.ok());
        EXPECT_FALSE(client().generate("p", "m", std::nullopt, {})) << c.name;
        EXPECT_FALSE(client().hasModel("gemma3:4b", {})) << c.name;
        std::vector<std::int64_t> seen;
        auto pulled = client().pull("gemma3:4b", [&](std::int64_t d, std::int64_t) { seen.push_back(d); }, {});
        EXPECT_FALSE(pulled) << c.name;
        EXPECT_TRUE(seen.empty()) << c.name;
    }
}

// The listener reads the head and then stays silent until told to stop, so every call must end by
// its timeout: the 300 ms probe makes isUp false and generate and pull end in transport errors.
// Only generate adds a record.
TEST_F(ClientRequests, AServerThatNeverAnswersTimesOut) {
    shortTimeouts({500, 5000}, 300);
    test::RawListener listener([](int fd, const std::atomic<bool>& stopping) {
        test::readRequestHead(fd);
        while (!stopping) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    });
    ASSERT_TRUE(listener.ok());

    EXPECT_FALSE(client().isUp());
    auto generated = client().generate("p", "m", std::nullopt, {});
    ASSERT_FALSE(generated);
    EXPECT_EQ(generated.error().kind, Error::Kind::transport);
    auto pulled = client().pull("gemma3:4b", [](std::int64_t, std::int64_t) {}, {});
    ASSERT_FALSE(pulled);
    EXPECT_EQ(pulled.error().kind, Error::Kind::transport);
    EXPECT_EQ(trajectory().size(), 1u);
}

// A second thread requests stop after 200 ms; each of the three operations must end as cancelled,
// not as a timeout.
TEST_F(ClientRequests, AStopAbortsARequestInFlightAndClosesItsConnection) {
    std::atomic<int> closedByClient{0};
    test::RawListener listener([&](int fd, const std::atomic<bool>& stopping) {
        test::readRequestHead(fd);
        // Never answers; notices when the client hangs up.
        while (!stopping) {
            // Polls in 20 ms steps so the handler still sees stopping; a read of 0 or less means
            // the client closed the socket.
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 20) > 0) {
                char c;
                if (::read(fd, &c, 1) <= 0) {
                    ++closedByClient;
                    return;
                }
            }
        }
    });
    ASSERT_TRUE(listener.ok());
    OllamaClient& c = client();
    for (int op = 0; op < 3; ++op) {
        std::stop_source stop;
        std::thread quit([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            stop.request_stop();
        });
        Error e;
        // Only the operation chosen by op runs; each must fail, since .error() is read without a
        // check.
        if (op == 0) e = c.generate("p", "m", std::nullopt, stop.get_token()).error();
        if (op == 1) e = c.pull("m", [](std::int64_t, std::int64_t) {}, stop.get_token()).error();
        if (op == 2) e = c.hasModel("m", stop.get_token()).error();
        quit.join();
        EXPECT_EQ(e.kind, Error::Kind::cancelled) << op << ": " << e.description;
    }
    // The listener serves one connection at a time, so each was hung up in turn.
    for (int i = 0; i < 100 && closedByClient < 3; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(closedByClient, 3);
}

// isUp asks only that something answers in HTTP: a 404 with a plain-text body counts.
TEST_F(ClientRequests, AnyHttpAnswerCountsAsUp) {
    FixedReply reply;
    reply.status = 404;
    reply.body = "not here";
    test::LocalServer server(reply.routes());
    ASSERT_TRUE(server.ok());
    EXPECT_TRUE(client().isUp());
}
