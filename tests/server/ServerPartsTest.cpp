// The service's pieces in process: link filtering, log redaction, the rate
// limiter, and the HTTP layer against a store that counts its calls.

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "ServerProcess.h"
#include "server/AccessLog.h"
#include "server/Commands.h"
#include "server/Crypto.h"
#include "server/Http.h"
#include "server/LogWriter.h"
#include "server/Markdown.h"
#include "server/Page.h"
#include "server/RateLimiter.h"
#include "server/Requests.h"
#include "server/Service.h"

using namespace kf::server;

// Schemes are matched without regard to case, and leading spaces, control bytes, or a tab or
// newline inside the scheme do not hide a refused one; relative paths, fragments and
// scheme-relative links are kept.
TEST(Markdown, KeepsOnlyWebMailAndPhoneLinks) {
    struct Case {
        const char* url;
        bool allowed;
    } cases[] = {
        {"https://example.org/x", true}, {"HTTP://example.org", true}, {"mailto:a@example.org", true},
        {"tel:+15550001111", true},      {"/relative/path", true},     {"#section", true},
        {"page.md", true},               {"//example.org/x", true},    {"javascript:alert(1)", false},
        {"JavaScript:alert(1)", false},  {" \x01javascript:x", false}, {"java\tscript:x", false},
        {"java\nscript:x", false},       {"data:text/html,x", false},  {"data:image/png;base64,AA", false},
        {"vbscript:x", false},           {"file:///etc/passwd", false}, {"blob:https://x/y", false},
    };
    for (const auto& c : cases) EXPECT_EQ(Markdown::allowedLink(c.url), c.allowed) << c.url;
}

namespace {
// A refusal records a test failure with its reason and yields an empty Rendered, so the caller's
// check fails on content instead of std::get throwing.
Markdown::Rendered rendered(std::string_view text, const Markdown::Limits& limits = {}) {
    auto r = Markdown::render(text, limits);
    if (auto* refused = std::get_if<Markdown::Refused>(&r)) ADD_FAILURE() << "refused: " << refused->reason;
    return std::get_if<Markdown::Rendered>(&r) ? std::get<Markdown::Rendered>(r) : Markdown::Rendered{};
}
// The refusal's reason, or an empty string when the text rendered.
std::string refusal(std::string_view text, const Markdown::Limits& limits = {}) {
    auto r = Markdown::render(text, limits);
    return std::holds_alternative<Markdown::Refused>(r) ? std::get<Markdown::Refused>(r).reason : "";
}
// A count of zero or less gives an empty string.
std::string repeat(std::string_view s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}
}  // namespace

// The title comes from the first heading at any level, here a second-level one ahead of a
// first-level one, with emphasis and code markers dropped; text with no heading has an empty
// title.
TEST(Markdown, TitleIsTheFirstHeadingsText) {
    EXPECT_EQ(rendered("Intro\n\n## The *life* of `Ada`\n\n# Later\n").title, "The life of Ada");
    EXPECT_EQ(rendered("no heading").title, "");
}

// Named and numeric references are decoded in the title while an unknown name such as
// &notanentity; stays as written; &#0; and &#x110000; both come out as the same three bytes.
TEST(Markdown, ReferencesAreDecodedInTitlesAndLinksThenEscapedAgain) {
    EXPECT_EQ(rendered("# Ada &lt;b&gt; &amp; Bob &#233;&#x1F680; &copy; &notanentity;\n").title,
              "Ada <b> & Bob \xC3\xA9\xF0\x9F\x9A\x80 \xC2\xA9 &notanentity;");
    EXPECT_EQ(rendered("# &#0; &#x110000;\n").title, "\xEF\xBF\xBD \xEF\xBF\xBD");
    // Link destinations and titles are decoded, then escaped or percent-encoded again; a scheme
    // spelt with references is checked after decoding, so a refused one leaves an empty href.
    struct Case {
        const char* markdown;
        const char* html;   // a part of the page
    } cases[] = {
        {"[a](https://x.org/?a=1&amp;b=2)", "<a href=\"https://x.org/?a=1&amp;b=2\">"},
        {"[a](https://x.org/&lt;p&gt;)", "<a href=\"https://x.org/%3Cp%3E\">"},
        {"[a](https://x.org/ \"&quot;Ada&quot; &amp; &lt;b&gt;\")", "title=\"&quot;Ada&quot; &amp; &lt;b&gt;\""},
        // A scheme spelt with references is read as the scheme it spells.
        {"[a](jav&#97;script:alert(1))", "<a href=\"\">"},
        {"[a](&#x6A;avascript:alert(1))", "<a href=\"\">"},
        {"[a](&#104;ttps://x.org)", "<a href=\"https://x.org\">"},
    };
    for (const auto& c : cases)
        EXPECT_NE(rendered(c.markdown).html.find(c.html), std::string::npos) << c.markdown << " -> " << rendered(c.markdown).html;
}

// A destination with spaces and quotes outside angle brackets is not a link and stays as escaped
// text; inside angle brackets it becomes one, the space and quotes percent-encoded. Raw HTML is
// escaped, an image becomes its alt text without emphasis, and a NUL byte is replaced.
TEST(Markdown, WritesTheUsualBlocksAndSpans) {
    struct Case {
        std::string markdown;
        const char* html;
    } cases[] = {
        {"# A & B", "<h1>A &amp; B</h1>\n"},
        {"- one\n- two\n", "<ul>\n<li>one</li>\n<li>two</li>\n</ul>\n"},
        {"3. x\n\n   y\n", "<ol start=\"3\">\n<li><p>x</p>\n<p>y</p>\n</li>\n</ol>\n"},
        {"> *a* **b** ~~c~~ `<d>`", "<blockquote>\n<p><em>a</em> <strong>b</strong> <del>c</del> <code>&lt;d&gt;</code></p>\n</blockquote>\n"},
        {"| a | b |\n|:--|--:|\n| 1 | 2 |", "<table>\n<thead>\n<tr>\n<th align=\"left\">a</th>\n<th align=\"right\">b</th>\n</tr>\n</thead>\n<tbody>\n<tr>\n<td align=\"left\">1</td>\n<td align=\"right\">2</td>\n</tr>\n</tbody>\n</table>\n"},
        {"[x](https://e.org/a b?c=\"d\"&e)", "<p>[x](https://e.org/a b?c=&quot;d&quot;&amp;e)</p>\n"},
        {"[x](<https://e.org/a b?c=\"d\"&e>)", "<p><a href=\"https://e.org/a%20b?c=%22d%22&amp;e\">x</a></p>\n"},
        {"<b>raw</b>", "<p>&lt;b&gt;raw&lt;/b&gt;</p>\n"},
        {"![alt *text*](https://e.org/p.png)", "<p>alt text</p>\n"},
        {"```\n<script>\n```", "<pre><code>&lt;script&gt;\n</code></pre>\n"},
        {std::string("a\0b", 3), "<p>a\xEF\xBF\xBD" "b</p>\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(rendered(c.markdown).html, c.html) << c.markdown;
}

// With a nesting limit of 8 and a table limit of 5 columns, each limit is checked just over and
// under it.
TEST(Markdown, RefusesWhatIsTooDeepTooWideOrTooSlow) {
    Markdown::Limits limits;
    limits.maxDepth = 8;
    limits.maxTableColumns = 5;
    EXPECT_NE(refusal(repeat(">", 9) + " deep", limits).find("nested more than 8"), std::string::npos);
    EXPECT_EQ(refusal(repeat(">", 7) + " fine", limits), "");
    EXPECT_NE(refusal(repeat("|a", 6) + "|\n" + repeat("|---", 6) + "|\n", limits).find("6 columns"), std::string::npos);
    EXPECT_EQ(refusal(repeat("|a", 5) + "|\n" + repeat("|---", 5) + "|\n", limits), "");
    // A zero budget leaves no time for 80,000 bytes of emphasis, 4 × 20,000, so the refusal says
    // the text is too long.
    limits.budget = std::chrono::milliseconds(0);
    EXPECT_NE(refusal(repeat("*a* ", 20000), limits).find("too long"), std::string::npos);
    // Inputs that took seconds with the earlier renderer stay within the
    // shape limits and keep their text (the time budget is left out: it
    // depends on the machine).
    Markdown::Limits unhurried;
    unhurried.budget = std::chrono::minutes(2);
    for (const std::string& hostile : {repeat("![[]()", 41000), repeat("|x", 62000) + "|\n" + repeat("|-", 62000) + "|\n",
                                       repeat("www.a.b ", 30000), repeat("http://a.b/(", 20000)}) {
        // Each input must render under the default shape limits with two minutes of budget, and
        // the output may hold no img tag.
        auto r = Markdown::render(hostile, unhurried);
        ASSERT_TRUE(std::holds_alternative<Markdown::Rendered>(r)) << hostile.substr(0, 20);
        EXPECT_EQ(std::get<Markdown::Rendered>(r).html.find("<img"), std::string::npos);
    }
}

// A 30-character segment, the length of an id, is cut to its first four characters and "...";
// escape and newline bytes become '?'; a 200-character segment is cut the same way.
TEST(AccessLog, CutsIdsAndTokensShort) {
    struct Case {
        std::string path, logged;
    } cases[] = {
        {"/api/profiles", "/api/profiles"},
        {"/api/profiles/0123456789abcdef0123456789abcd", "/api/profiles/0123..."},
        {"/p/0123456789abcdef0123456789abcd.md", "/p/0123..."},
        {"/api/reports/0123456789abcdef0123456789abcd/trajectory", "/api/reports/0123.../trajectory"},
        {"/x/short/\x1b[2Jtext\n", "/x/short/?[2Jtext?"},
        {"/" + std::string(200, 'a') + "/", "/aaaa.../"},
    };
    for (const auto& c : cases) EXPECT_EQ(AccessLog::redactPath(c.path), c.logged) << c.path;
    std::string many;
    for (int i = 0; i < 100; ++i) many += "/abc";
    // A path of 100 segments, 400 bytes, must be logged in at most 120.
    EXPECT_LE(AccessLog::redactPath(many).size(), 120u);
    // A time of 0 prints as the start of the epoch in UTC, and 1.25 ms comes out as 1.2ms.
    EXPECT_EQ(AccessLog::line(0, "GET", "/p/x", 404, 1.25), "1970-01-01T00:00:00Z GET /p/x 404 1.2ms");
}

TEST(RateLimiter, RefillsAtTheRateUpToTheBurst) {
    using namespace std::chrono_literals;
    // With (2, 4): four requests at one instant pass and the fifth fails; half a second later one
    // token, 0.5 × 2, has come back; after 100 s the bucket holds 4, not 200. A second address
    // starts with its own full bucket.
    RateLimiter limiter(2, 4);
    auto t = RateLimiter::Clock::time_point{} + 1000s;
    for (int i = 0; i < 4; ++i) EXPECT_TRUE(limiter.allow("a", t)) << i;
    EXPECT_FALSE(limiter.allow("a", t));
    EXPECT_TRUE(limiter.allow("b", t)) << "each address has its own bucket";
    EXPECT_TRUE(limiter.allow("a", t + 500ms));
    EXPECT_FALSE(limiter.allow("a", t + 500ms));
    // A long pause refills only up to the burst.
    for (int i = 0; i < 4; ++i) EXPECT_TRUE(limiter.allow("a", t + 100s)) << i;
    EXPECT_FALSE(limiter.allow("a", t + 100s));

    // A rate of 0 turns limiting off: a thousand requests at one instant pass despite a burst of
    // 1.
    RateLimiter off(0, 1);
    for (int i = 0; i < 1000; ++i) ASSERT_TRUE(off.allow("a", t));
}

namespace {

// A store that holds nothing and counts every call.
class CountingStore : public Store {
public:
    std::atomic<int> calls{0};
    kf::Status createProfile(const std::string&, const Crypto::TokenHash&, const std::string&, const Page::Rendering&,
                             double) override {
        ++calls;
        return kf::okStatus();
    }
    kf::Result<std::optional<StoredProfile>> profile(const std::string&) override {
        ++calls;
        return std::optional<StoredProfile>();
    }
    kf::Result<std::optional<std::string>> view(const std::string&, View) override {
        ++calls;
        return std::optional<std::string>();
    }
    kf::Result<bool> replaceProfile(const std::string&, const Crypto::TokenHash&, const std::string&,
                                    const Page::Rendering&, double) override {
        ++calls;
        return false;
    }
    kf::Result<bool> deleteProfile(const std::string&, const Crypto::TokenHash&) override {
        ++calls;
        return false;
    }
    kf::Result<Admission> addReport(const Report&, const std::string&, const ReportQuota&) override {
        ++calls;
        return Admission::stored;
    }
    kf::Result<std::optional<Report>> report(const std::string&) override {
        ++calls;
        return std::optional<Report>();
    }
    kf::Result<Admission> trajectoryRoom(const std::string&, std::uint64_t, double, const ReportQuota&) override {
        ++calls;
        return Admission::stored;
    }
    kf::Result<Admission> attachTrajectory(const std::string&, const std::string&, const std::string&, double,
                                           const ReportQuota&) override {
        ++calls;
        return Admission::noReport;
    }
    std::string stagingDir() const override { return "/nonexistent"; }
    kf::Result<std::vector<Report>> reports() override {
        ++calls;
        return std::vector<Report>();
    }
};

}  // namespace

// Ids too short (3 and 29 letters), too long (31), upper case, with a 'g' at the end, or 30
// letters followed by "x.md" go to four routes; every one must get 404 with no store call, and a
// 30-letter lower-case id then makes exactly one call.
TEST(Service, MalformedIdsNeverReachTheStore) {
    ASSERT_TRUE(Crypto::init());
    CountingStore store;
    ServiceConfig config;
    config.publicURL = "http://127.0.0.1";
    config.rateLimit = 0;
    config.http.workers = 2;
    Service service(config, [](const std::string&) {});
    // Port 0 lets the system pick a free port, returned on success.
    auto port = service.bind("127.0.0.1", 0);
    ASSERT_TRUE(port.ok()) << port.error().description;
    // run serves until stop, so it goes on a thread; the loop waits until the service is running
    // before any request goes out.
    std::thread serving([&] { service.run(store); });
    while (!service.running()) std::this_thread::sleep_for(std::chrono::milliseconds(2));

    for (const std::string& id : std::vector<std::string>{"abc", std::string(29, 'a'), std::string(31, 'a'), std::string(30, 'A'),
                                 std::string(29, 'a') + "g", std::string(30, 'a') + "x.md"}) {
        EXPECT_EQ(kf::test::request(*port, "GET", "/p/" + id).status, 404) << id;
        EXPECT_EQ(kf::test::request(*port, "PUT", "/api/profiles/" + id, R"({"profile":"x"})",
                                    {{"Authorization", "Bearer t"}})
                      .status,
                  404)
            << id;
        EXPECT_EQ(kf::test::request(*port, "DELETE", "/api/profiles/" + id, "", {{"Authorization", "Bearer t"}}).status,
                  404)
            << id;
        EXPECT_EQ(kf::test::request(*port, "POST", "/api/reports/" + id + "/trajectory", "x", {}, "application/gzip")
                      .status,
                  404)
            << id;
    }
    EXPECT_EQ(store.calls, 0);
    // A well-formed id does reach it.
    EXPECT_EQ(kf::test::request(*port, "GET", "/p/" + std::string(30, 'a')).status, 404);
    EXPECT_EQ(store.calls, 1);

    // stop makes run return so that join can finish.
    service.stop();
    serving.join();
}

// checkHead returns the length of the body to read or a refusal. Header names match regardless of
// case; chunked transfer gets 411 even beside a length; two Content-Length headers get 400 even
// when equal; gzip encoding gets 415 while " identity" is admitted; 256 × 1024 = 262,144 bytes is
// admitted and one byte more gets 413.
TEST(Requests, HeadChecksComeInOrder) {
    using H = Requests::Headers;
    struct Case {
        const char* what;
        std::string method, path;
        H headers;
        int status;   // 0: admitted
        std::size_t length;
    } cases[] = {
        {"plain GET", "GET", "/p/x", {{"Host", "x"}}, 0, 0},
        {"body length", "POST", "/api/profiles", {{"content-length", "12"}}, 0, 12},
        {"POST without length", "POST", "/api/profiles", {}, 411, 0},
        {"chunked", "POST", "/api/profiles", {{"Transfer-Encoding", "chunked"}, {"Content-Length", "5"}}, 411, 0},
        {"gzip body", "POST", "/api/profiles", {{"Content-Encoding", "gzip"}, {"Content-Length", "5"}}, 415, 0},
        {"identity body", "POST", "/api/profiles", {{"Content-Encoding", " identity"}, {"Content-Length", "5"}}, 0, 5},
        {"two lengths, same value", "POST", "/api/profiles", {{"Content-Length", "5"}, {"content-length", "5"}}, 400, 0},
        {"NUL in a value", "GET", "/p/x", {{"Authorization", std::string("Bearer a\0b", 10)}}, 400, 0},
        {"NUL in a name", "GET", "/p/x", {{std::string("X\0", 2), "y"}}, 400, 0},
        {"no number", "POST", "/api/profiles", {{"Content-Length", "5x"}}, 400, 0},
        {"over the limit", "POST", "/api/profiles", {{"Content-Length", std::to_string(256 * 1024 + 1)}}, 413, 0},
        {"at the limit", "PUT", "/api/profiles/a", {{"Content-Length", std::to_string(256 * 1024)}}, 0, 256 * 1024},
    };
    for (const auto& c : cases) {
        auto r = Requests::checkHead(c.method, c.path, c.headers);
        if (c.status == 0) {
            ASSERT_TRUE(std::holds_alternative<std::size_t>(r)) << c.what << ": " << std::get<Requests::Refusal>(r).text;
            EXPECT_EQ(std::get<std::size_t>(r), c.length) << c.what;
        } else {
            ASSERT_TRUE(std::holds_alternative<Requests::Refusal>(r)) << c.what;
            EXPECT_EQ(std::get<Requests::Refusal>(r).status, c.status) << c.what;
        }
    }
}

// A q of 0 refuses a coding; a wildcard admits gzip unless gzip itself has q=0, as in "*,
// gzip;q=0"; x-gzip counts as gzip, and names match without regard to case.
TEST(Requests, GzipOnlyWhenTheClientTakesIt) {
    struct Case {
        const char* header;
        bool gzip;
    } cases[] = {{"", false},          {"gzip", true},           {"br", false},         {"gzip, deflate, br", true},
                 {"GZIP;q=0.5", true}, {"gzip;q=0", false},      {"*", true},           {"*;q=0", false},
                 {"br, *", true},      {"*, gzip;q=0", false},   {"x-gzip", true},      {"identity", false}};
    for (const auto& c : cases) EXPECT_EQ(Requests::acceptsGzip(c.header), c.gzip) << c.header;
}

// With caps of 1024 and 8, a 2000-byte header value and nine header lines both get 431, while a
// NUL or control byte, a missing version, two lengths or a line without a colon get 400. The path
// drops the query, and keep-alive is on for HTTP/1.1 but only on request for HTTP/1.0.
TEST(Http, HeadsAreReadByTheParserOrRefused) {
    auto parse = [](const std::string& head) { return kf::server::parseHead(head, 1024, 8); };
    auto ok = parse("GET /p/abc?x=1 HTTP/1.1\r\nHost: a\r\nAccept-Encoding: gzip\r\n\r\n");
    ASSERT_TRUE(std::holds_alternative<HttpRequest>(ok));
    const auto& req = std::get<HttpRequest>(ok);
    EXPECT_EQ(req.method, "GET");
    EXPECT_EQ(req.path, "/p/abc");
    EXPECT_EQ(req.header("accept-encoding"), "gzip");
    EXPECT_TRUE(req.keepAlive);
    EXPECT_FALSE(std::get<HttpRequest>(parse("GET / HTTP/1.0\r\n\r\n")).keepAlive);
    EXPECT_TRUE(std::get<HttpRequest>(parse("GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n")).keepAlive);
    struct Case {
        std::string head;
        int status;
    } refused[] = {
        {"GET / HTTP/1.1\r\nA: " + std::string(2000, 'a') + "\r\n\r\n", 431},
        {"GET / HTTP/1.1\r\n" + repeat("A: b\r\n", 9) + "\r\n", 431},
        {std::string("GET / HTTP/1.1\r\nAuthorization: Bearer a\0b\r\n\r\n", 44), 400},
        {"GET / HTTP/1.1\r\nA: \x01\r\n\r\n", 400},
        {"GET /\r\n\r\n", 400},
        {"GET / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n", 400},
        {"GET / HTTP/1.1\r\nNo colon\r\n\r\n", 400},
    };
    for (const auto& c : refused) {
        auto r = parse(c.head);
        ASSERT_TRUE(std::holds_alternative<HeadRefusal>(r)) << c.head;
        EXPECT_EQ(std::get<HeadRefusal>(r).status, c.status) << c.head;
    }
}

// With a window of 10, the first 429 at time 100 returns true with no summary; 3000 more 429s and
// one 503 inside the window return false and are counted; a 429 at 111, past 100 + 10, returns
// true with those counts in the line. Nothing came after, so flush gives an empty string.
TEST(AccessLog, RepeatedRefusalsAreSummarised) {
    AccessLog::RefusalSummary summary(10);
    std::string line;
    EXPECT_TRUE(summary.note(429, 100, line));
    EXPECT_EQ(line, "");
    for (int i = 0; i < 3000; ++i) EXPECT_FALSE(summary.note(429, 100 + i * 0.001, line));
    EXPECT_FALSE(summary.note(503, 105, line));
    EXPECT_TRUE(summary.note(429, 111, line));
    EXPECT_NE(line.find("3000 x 429, 1 x 503"), std::string::npos) << line;
    EXPECT_EQ(summary.flush(112), "");
}

TEST(Commands, ReportTextReachesTheTerminalWithoutControls) {
    struct Case {
        std::string text, shown;
    } cases[] = {
        {"plain caf\xC3\xA9 \xF0\x9F\x9A\x80", "plain caf\xC3\xA9 \xF0\x9F\x9A\x80"},
        {"\x1b[2Jclear", "\\u001B[2Jclear"},
        {"c1 \xC2\x9B" "31m", "c1 \\u009B31m"},
        {"bidi \xE2\x80\xAEtxt.exe", "bidi \\u202Etxt.exe"},
        {"iso \xE2\x81\xA6x\xE2\x81\xA9", "iso \\u2066x\\u2069"},
        {"line\nbreak\x7f", "line\\u000Abreak\\u007F"},
        {"broken \xC3", "broken \xEF\xBF\xBD"},
    };
    for (const auto& c : cases) EXPECT_EQ(Commands::terminalSafe(c.text, false), c.shown) << c.text;
    EXPECT_EQ(Commands::terminalSafe("a\nb", true), "a\nb");
}

namespace {

// A store whose look-ups wait until the test opens the gate: a database
// held up by a lock.
class BlockingStore : public CountingStore {
public:
    std::atomic<int> waiting{0};
    // Sets the flag under the lock and wakes all waiters; a call that comes later passes at once
    // because the predicate is checked before waiting.
    void open() {
        std::lock_guard lock(mutex_);
        open_ = true;
        opened_.notify_all();
    }
    kf::Result<std::optional<StoredProfile>> profile(const std::string& id) override {
        wait();
        return CountingStore::profile(id);
    }
    kf::Result<std::optional<Report>> report(const std::string& id) override {
        wait();
        return CountingStore::report(id);
    }

private:
    // waiting is raised before the lock is taken and lowered after the wait ends; the predicate
    // also covers spurious wakeups.
    void wait() {
        ++waiting;
        std::unique_lock lock(mutex_);
        opened_.wait(lock, [this] { return open_; });
        --waiting;
    }
    std::mutex mutex_;
    std::condition_variable opened_;
    bool open_ = false;
};

// The service in this process on a free port of 127.0.0.1, with its log kept.
class InProcess {
public:
    InProcess(Store& store, ServiceConfig config)
        : service_(withDefaults(std::move(config)), [this](const std::string& line) {
              std::lock_guard lock(mutex_);
              log_ += line + "\n";
          }) {
        auto port = service_.bind("127.0.0.1", 0);
        port_ = port ? *port : 0;
        serving_ = std::thread([this, &store] { service_.run(store); });
        while (!service_.running()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // stop must come before join, since run only returns after stop.
    ~InProcess() {
        service_.stop();
        serving_.join();
    }
    int port() const { return port_; }
    std::string log() {
        std::lock_guard lock(mutex_);
        return log_;
    }

private:
    // Sets the public URL and turns rate limiting off, whatever the test set.
    static ServiceConfig withDefaults(ServiceConfig c) {
        c.publicURL = "http://127.0.0.1";
        c.rateLimit = 0;
        return c;
    }
    // The log outlives the service, which writes to it as it ends.
    std::mutex mutex_;
    std::string log_;
    Service service_;
    int port_ = 0;
    std::thread serving_;
};

// Ids of the accepted shape, 30 lower-case letters, so requests reach the store, and the log
// shortens them to bbbb... and aaaa....
const std::string kReportId(30, 'b');
const std::string kProfileId(30, 'a');

std::string trajectoryHead(std::size_t length) {
    return "POST /api/reports/" + kReportId + "/trajectory HTTP/1.1\r\nHost: x\r\nContent-Type: application/gzip\r\n"
           "Content-Length: " + std::to_string(length) + "\r\n\r\n";
}

std::string statusOf(const std::string& bytes) { return bytes.substr(0, bytes.find("\r\n")); }

// The first line of `text` holding `part`, "" when none does.
std::string lineWith(const std::string& text, const std::string& part) {
    auto at = text.find(part);
    if (at == std::string::npos) return {};
    auto start = text.rfind('\n', at);
    start = start == std::string::npos ? 0 : start + 1;
    // For a last line with no newline, find gives npos and substr takes the rest of the text.
    return text.substr(start, text.find('\n', at) - start);
}

}  // namespace

// With two workers and room for two waiting requests, uploads that reach a blocked store take both
// workers; requests needing no store are still answered, two store requests queue, the next gets
// 503 with Retry-After: 1, and the log marks time spent on the store.
TEST(Service, AStoreThatWaitsHoldsNoOneElseUp) {
    ASSERT_TRUE(Crypto::init());
    BlockingStore store;
    ServiceConfig config;
    config.http.workers = 2;
    config.http.maxWaiting = 2;
    InProcess server(store, config);
    ASSERT_GT(server.port(), 0);

    // Two uploads for a report the store is slow to look up take both workers.
    std::vector<std::unique_ptr<kf::test::RawConnection>> held;
    for (int i = 0; i < 2; ++i) {
        held.push_back(std::make_unique<kf::test::RawConnection>(server.port()));
        // Three leading bytes and seven digits make the full 10 declared bytes, so the body is
        // complete and the upload goes on to the report look-up.
        ASSERT_TRUE(held.back()->send(trajectoryHead(10) + std::string("\x1f\x8b\x08", 3) + "0123456"));
    }
    // Up to 500 × 10 ms, five seconds, for both workers to be blocked.
    for (int i = 0; i < 500 && store.waiting < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(store.waiting, 2);

    // What needs no store is answered meanwhile, on a new connection and on
    // a kept-alive one.
    EXPECT_EQ(kf::test::request(server.port(), "GET", "/api/release").status, 404);
    kf::test::HttpClient kept(server.port());
    EXPECT_EQ(kept.send("GET", "/harness.js").status, 404);
    EXPECT_EQ(kept.send("GET", "/api/release").status, 404);
    EXPECT_EQ(store.waiting, 2) << "answered while the store was still held";

    // Two more that need the store wait for a worker; past that bound the
    // answer is 503 with Retry-After, at once.
    std::string refused;
    // Up to six deletions, each given a second: one with no answer yet is kept as queued, and the
    // first answered ends the loop. Two queue and the third is refused, leaving four held.
    for (int i = 0; i < 6 && refused.empty(); ++i) {
        auto c = std::make_unique<kf::test::RawConnection>(server.port());
        ASSERT_TRUE(c->send("DELETE /api/profiles/" + kProfileId +
                            " HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer t\r\n\r\n"));
        refused = c->receive(1000);
        if (refused.empty()) held.push_back(std::move(c));
    }
    EXPECT_EQ(statusOf(refused), "HTTP/1.1 503 Service Unavailable") << refused;
    EXPECT_NE(refused.find("Retry-After: 1\r\n"), std::string::npos) << refused;
    EXPECT_EQ(held.size(), 4u) << "two at work, two waiting";
    EXPECT_EQ(kf::test::request(server.port(), "GET", "/api/release").status, 404);

    store.open();
    for (std::size_t i = 0; i < held.size(); ++i) {
        // Each held connection is read until a whole head has come, for at most 50 × 100 ms; the
        // store holds nothing, so each ends in 404.
        for (int k = 0; k < 50 && held[i]->received().find("\r\n\r\n") == std::string::npos; ++k) held[i]->receive(100);
        EXPECT_EQ(statusOf(held[i]->received()), "HTTP/1.1 404 Not Found") << i << ": " << held[i]->received();
    }
    // The log says which requests waited for the store, and for how long.
    const std::string log = server.log();
    EXPECT_NE(lineWith(log, "POST /api/reports/bbbb.../trajectory 404 ").find("(store "), std::string::npos) << log;
    EXPECT_NE(lineWith(log, "DELETE /api/profiles/aaaa... 404 ").find("(store "), std::string::npos) << log;
    const std::string release = lineWith(log, "GET /api/release 404 ");
    ASSERT_NE(release, "") << log;
    EXPECT_EQ(release.find("(store "), std::string::npos) << log;
    // The refused deletion is logged with its 503.
    EXPECT_NE(lineWith(log, "DELETE /api/profiles/aaaa... 503 "), "") << log;
}

namespace {

// The head ends with its blank line, so the body can follow in the same write.
std::string putHead(std::size_t length) {
    return "PUT /api/profiles/" + kProfileId + " HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer t\r\n"
           "Content-Type: application/json\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
}

}  // namespace

// A 2 MiB budget for bodies held in memory and 300 KiB per client. One address opens ten PUTs
// declaring 262,144 bytes and sends 204,800 of each, 2,048,000 in all, close to the 2,097,152
// budget; four or five must be refused at once, and another address must still get a full body
// through twice.
TEST(Service, BodyMemoryIsSharedBetweenClients) {
    ASSERT_TRUE(Crypto::init());
    CountingStore store;
    ServiceConfig config;
    config.http.memoryBudget = 2u << 20;
    config.http.memoryPerClient = 300u << 10;
    InProcess server(store, config);
    ASSERT_GT(server.port(), 0);

    // One client sends most of ten bodies and stops short of their ends.
    const std::size_t length = 256 * 1024;
    std::vector<std::unique_ptr<kf::test::RawConnection>> greedy;
    int refused = 0;
    for (int i = 0; i < 10; ++i) {
        greedy.push_back(std::make_unique<kf::test::RawConnection>(server.port(), "127.0.0.2"));
        greedy.back()->send(putHead(length) + std::string(200 * 1024, ' '));
    }
    for (auto& c : greedy) {
        // Half a second per connection: an admitted one has nothing to read yet.
        std::string got = c->receive(500);
        if (!got.empty()) {
            EXPECT_EQ(statusOf(got), "HTTP/1.1 503 Service Unavailable") << got;
            ++refused;
        }
    }
    // It may hold more than its share only while half the budget is free.
    EXPECT_GE(refused, 4);
    EXPECT_LE(refused, 5);
    // Another client's whole body still fits, at once and on a second try.
    for (int i = 0; i < 2; ++i) {
        // The JSON wrapper around the text is 14 bytes, so 262,144 − 14 'x' characters bring the
        // body to exactly the declared length.
        std::string body = "{\"profile\":\"" + std::string(length - 14, 'x') + "\"}";
        ASSERT_EQ(body.size(), length);
        auto reply = kf::test::rawExchange(server.port(), putHead(length) + body, 5000, true, "127.0.0.3");
        // The store holds no profile, so a body read to its end shows as 404.
        EXPECT_EQ(statusOf(reply.bytes), "HTTP/1.1 404 Not Found") << reply.bytes.substr(0, 200);
    }
}

// With two bodies at once per client, two PUTs from one address that each sent one byte of 100 are
// admitted and a third gets 503; a bodiless request from that address and a body from another go
// through; finishing one body frees its place.
TEST(Service, OneClientSendsOnlyItsShareOfBodiesAtOnce) {
    ASSERT_TRUE(Crypto::init());
    CountingStore store;
    ServiceConfig config;
    config.http.receivingPerClient = 2;
    InProcess server(store, config);
    ASSERT_GT(server.port(), 0);

    // A declared length takes no memory until the bytes come.
    std::vector<std::unique_ptr<kf::test::RawConnection>> slow;
    for (int i = 0; i < 2; ++i) {
        slow.push_back(std::make_unique<kf::test::RawConnection>(server.port(), "127.0.0.2"));
        slow.back()->send(putHead(100) + "{");
        // No answer within 200 ms: admitted and waiting for the rest of the body.
        EXPECT_EQ(slow.back()->receive(200), "");
    }
    kf::test::RawConnection third(server.port(), "127.0.0.2");
    third.send(putHead(100) + "{");
    EXPECT_TRUE(third.closedWithin(5000));
    EXPECT_EQ(statusOf(third.received()), "HTTP/1.1 503 Service Unavailable");
    // Requests without a body, and other clients' bodies, go on.
    EXPECT_EQ(kf::test::rawExchange(server.port(), "GET /api/release HTTP/1.1\r\nHost: x\r\n\r\n", 5000, true,
                                    "127.0.0.2").bytes.substr(0, 22),
              "HTTP/1.1 404 Not Found");
    const std::string body = "{\"profile\":\"x\"}";
    EXPECT_EQ(statusOf(kf::test::rawExchange(server.port(), putHead(body.size()) + body, 5000, true, "127.0.0.3").bytes),
              "HTTP/1.1 404 Not Found");
    // Once a body is done, the client may send another.
    slow[0]->send(std::string(99, ' '));
    EXPECT_EQ(statusOf(slow[0]->receive(2000)), "HTTP/1.1 404 Not Found");
    kf::test::RawConnection fourth(server.port(), "127.0.0.2");
    fourth.send(putHead(100) + "{");
    // Admitted now that only one of this address's bodies is in progress.
    EXPECT_EQ(fourth.receive(300), "");
}

// Four threads write 2000 numbered lines each through a LogWriter into a pipe that a reader thread
// drains; afterwards each line must be whole, each writer's lines in order, and 8000 in all.
TEST(LogWriter, EveryLineArrivesWholeAndInEachWritersOrder) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    std::string read;
    std::thread reader([&] {
        char buf[4096];
        ssize_t n;
        while ((n = ::read(fds[0], buf, sizeof buf)) > 0) read.append(buf, static_cast<std::size_t>(n));
    });
    {
        // The writer's scope ends before the write end is closed, so what it still holds goes out
        // first; the close then lets the reader's read return 0 and its thread end.
        LogWriter logs(fds[1], std::chrono::milliseconds(5));
        std::vector<std::thread> writers;
        for (int w = 0; w < 4; ++w)
            writers.emplace_back([&logs, w] {
                for (int i = 0; i < 2000; ++i) logs.write("w" + std::to_string(w) + " " + std::to_string(i), i % 500 == 0);
            });
        for (auto& t : writers) t.join();
    }
    ::close(fds[1]);
    reader.join();
    ::close(fds[0]);
    std::vector<int> next(4, 0);
    std::size_t lines = 0;
    for (std::size_t at = 0; at < read.size();) {
        auto end = read.find('\n', at);
        ASSERT_NE(end, std::string::npos) << "a line cut short";
        const std::string line = read.substr(at, end - at);
        at = end + 1;
        ++lines;
        // The character after "w" is the writer's number; next holds the line number each writer
        // should be at.
        int w = line[1] - '0';
        ASSERT_TRUE(w >= 0 && w < 4) << line;
        EXPECT_EQ(line, "w" + std::to_string(w) + " " + std::to_string(next[static_cast<std::size_t>(w)]++));
    }
    EXPECT_EQ(lines, 8000u);
}

TEST(LogWriter, ALogThatCannotKeepUpDropsLinesAndSaysHowMany) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    std::string read;
    std::thread reader;
    {
        // At most 64 KiB may wait; the 100,000 lines, about a megabyte, cannot fit in the pipe and
        // that buffer, so some must be dropped.
        LogWriter logs(fds[1], std::chrono::milliseconds(1), 64 * 1024);
        // Nobody reads the pipe yet: it fills, and then the writer's buffer.
        for (int i = 0; i < 100000; ++i) logs.write("line " + std::to_string(i));
        reader = std::thread([&] {
            char buf[4096];
            ssize_t n;
            while ((n = ::read(fds[0], buf, sizeof buf)) > 0) read.append(buf, static_cast<std::size_t>(n));
        });
        logs.flush();   // now that the pipe drains, what waited goes out
        logs.write("after", true);
    }   // the writer writes what is left as it ends
    ::close(fds[1]);
    reader.join();
    ::close(fds[0]);
    // What was read stays under 400 KiB, the drop notice appears, and both the first line and the
    // last one written survive.
    EXPECT_LT(read.size(), 400u * 1024) << "what waited was bounded";
    EXPECT_NE(read.find(" log lines were dropped: the log could not keep up\n"), std::string::npos);
    EXPECT_NE(read.find("line 0\n"), std::string::npos);
    EXPECT_NE(read.find("after\n"), std::string::npos);
}
