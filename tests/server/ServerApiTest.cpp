// The service as a client sees it: the real keelfold-server on a free port
// of 127.0.0.1, spoken to over HTTP.

#include <gtest/gtest.h>

#include <cctype>
#include <sys/stat.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <regex>
#include <thread>

#include "ServerProcess.h"
#include "testsupport/TestSupport.h"

using namespace kf::test;
using nlohmann::json;

namespace {

// Fields of a create answer, all empty when the answer was not a JSON object.
struct Created {
    std::string id, token, url;
};

// Parses with exceptions off, so a body that is not JSON yields a discarded value on which
// is_object and contains give false instead of throwing.
json parsed(const Reply& r) { return json::parse(r.body, nullptr, false); }

// e.g. "x" becomes {"profile":"x"}, the body that both POST and PUT of a profile take.
std::string profileBody(const std::string& text) { return json{{"profile", text}}.dump(); }

// Uses EXPECT rather than ASSERT, so a failed create is recorded while the caller goes on with
// empty fields.
Created create(int port, const std::string& text) {
    Reply r = request(port, "POST", "/api/profiles", profileBody(text));
    EXPECT_EQ(r.status, 200) << r.body;
    json j = parsed(r);
    if (!j.is_object()) return {};
    return {j.value("id", ""), j.value("token", ""), j.value("url", "")};
}

std::map<std::string, std::string> bearer(const std::string& token) {
    return {{"Authorization", "Bearer " + token}};
}

bool fileExists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

// Keeps only the permission bits; 0 when stat fails, so a missing file fails a 0600 or 0700 check
// rather than passing it.
unsigned modeOf(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

// Each test gets a fresh temporary folder; data is a path inside it that the tests give the server
// as its data folder.
class Server : public ::testing::Test {
protected:
    TempDir dir;
    std::string data = dir.file("data");
};

}  // namespace

TEST_F(Server, ProfileLifecycleFromCreateToDelete) {
    ServerProcess server(data);
    ASSERT_TRUE(server.ok()) << server.log();
    const int port = server.port();

    Reply made = request(port, "POST", "/api/profiles", profileBody("# Ada\n\nFirst text."));
    ASSERT_EQ(made.status, 200) << made.body;
    EXPECT_EQ(made.header("content-type"), "application/json");
    json j = parsed(made);
    ASSERT_TRUE(j.is_object());
    // Every field of the answer must be a JSON string, which also lets the string assignments
    // below convert.
    for (const auto& [k, v] : j.items()) EXPECT_TRUE(v.is_string()) << k;
    const std::string id = j["id"], token = j["token"];
    // Ids are 30 lowercase hex characters and tokens 43 characters of the URL-safe base64
    // alphabet; the id tests below build wrong shapes from this one.
    EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{30}"))) << id;
    EXPECT_TRUE(std::regex_match(token, std::regex("[A-Za-z0-9_-]{43}"))) << token;
    EXPECT_EQ(j["url"], server.baseURL() + "/p/" + id);
    // A second profile must get a different id.
    EXPECT_NE(create(port, "other").id, id);

    EXPECT_EQ(request(port, "GET", "/p/" + id + ".md").body, "# Ada\n\nFirst text.");

    // Each refusal names the status it must get; the PUTs carry the text "hijacked", which the
    // later checks expect in neither the stored profile nor the log.
    struct Case {
        const char* what;
        std::string method, path;
        std::map<std::string, std::string> headers;
        int status;
    } refused[] = {
        {"no token", "PUT", "/api/profiles/" + id, {}, 401},
        {"wrong token", "PUT", "/api/profiles/" + id, bearer(token + "x"), 401},
        {"token of another scheme", "PUT", "/api/profiles/" + id, {{"Authorization", "Basic " + token}}, 401},
        {"unknown id", "PUT", "/api/profiles/" + std::string(30, 'a'), bearer(token), 404},
        {"delete without token", "DELETE", "/api/profiles/" + id, {}, 401},
        {"delete with wrong token", "DELETE", "/api/profiles/" + id, bearer("nope"), 401},
        {"delete unknown id", "DELETE", "/api/profiles/" + std::string(30, 'b'), bearer(token), 404},
    };
    // PUT cases send a valid body, so only the token or the id decides the status.
    for (const auto& c : refused) {
        Reply r = request(port, c.method, c.path, c.method == "PUT" ? profileBody("hijacked") : "", c.headers);
        EXPECT_EQ(r.status, c.status) << c.what << ": " << r.body;
        EXPECT_TRUE(parsed(r).contains("error")) << c.what;
    }
    // After every refusal, the first text is still what is served.
    EXPECT_EQ(request(port, "GET", "/p/" + id + ".md").body, "# Ada\n\nFirst text.");

    Reply put = request(port, "PUT", "/api/profiles/" + id, profileBody("# Ada\n\nSecond text."), bearer(token));
    EXPECT_EQ(put.status, 200) << put.body;
    // The scheme name is case-insensitive.
    EXPECT_EQ(request(port, "PUT", "/api/profiles/" + id, profileBody("# Ada\n\nThird text."),
                      {{"Authorization", "bearer " + token}}).status, 200);
    // Third text, not the second, since the lower-case PUT above also landed.
    Reply md = request(port, "GET", "/p/" + id + ".md");
    EXPECT_EQ(md.body, "# Ada\n\nThird text.");
    EXPECT_EQ(md.header("content-type"), "text/markdown; charset=utf-8");
    EXPECT_NE(request(port, "GET", "/p/" + id).body.find("Third text."), std::string::npos);

    // After the delete, every route for the id answers 404, even with the right token.
    Reply del = request(port, "DELETE", "/api/profiles/" + id, "", bearer(token));
    EXPECT_EQ(del.status, 200) << del.body;
    EXPECT_EQ(request(port, "GET", "/p/" + id).status, 404);
    EXPECT_EQ(request(port, "GET", "/p/" + id + ".md").status, 404);
    EXPECT_EQ(request(port, "PUT", "/api/profiles/" + id, profileBody("again"), bearer(token)).status, 404);
    EXPECT_EQ(request(port, "DELETE", "/api/profiles/" + id, "", bearer(token)).status, 404);

    // The operator's log names every request, but no token, text or whole id.
    // (A request's line is written after its answer, so wait for the last.)
    ASSERT_TRUE(server.waitForLog(" DELETE /api/profiles/" + id.substr(0, 4) + "... 404 ", 5000)) << server.log();
    // Log lines show only the id's first four characters and an ellipsis, e.g. an id beginning
    // 3fa2 is logged as /api/profiles/3fa2...
    std::string log = server.log();
    EXPECT_NE(log.find(" POST /api/profiles 200 "), std::string::npos) << log;
    EXPECT_NE(log.find(" DELETE /api/profiles/" + id.substr(0, 4) + "... 200 "), std::string::npos) << log;
    // The token, the whole id, the first text and the refused body must never reach the log.
    for (const std::string& secret : {token, id, std::string("First text"), std::string("hijacked")})
        EXPECT_EQ(log.find(secret), std::string::npos) << secret;
}

// Each bad body is tried both as a create and as an update of an existing profile; neither may
// store anything, so the profile still reads "kept" at the end.
TEST_F(Server, BodiesThatAreNotTheExpectedJsonAnswer400) {
    ServerProcess server(data);
    ASSERT_TRUE(server.ok()) << server.log();
    Created p = create(server.port(), "kept");
    // The bodies are empty, non-JSON, of the wrong top-level type, with a missing or non-string
    // profile, with a wrong key, or 100000 unclosed brackets of deep nesting.
    for (const std::string& body : std::vector<std::string>{"", "not json", "[]", "\"text\"", "{}", R"({"profile": 5})",
                                   R"({"profile": null})", R"({"text": "x"})", "{\"profile\": \"\xC3\x28\"}",
                                   std::string(100000, '[')}) {
        Reply r = request(server.port(), "POST", "/api/profiles", body);
        EXPECT_EQ(r.status, 400) << body.substr(0, 40);
        EXPECT_TRUE(parsed(r).contains("error")) << r.body;
        EXPECT_EQ(request(server.port(), "PUT", "/api/profiles/" + p.id, body, bearer(p.token)).status, 400)
            << body.substr(0, 40);
    }
    // None of these four is accepted as a report body.
    for (const std::string body : {"[]", R"({"trigger": 1})", R"({"a": "b", "nested": {"c": "d"}})", "nope"})
        EXPECT_EQ(request(server.port(), "POST", "/api/reports", body).status, 400) << body;
    EXPECT_EQ(request(server.port(), "GET", "/p/" + p.id + ".md").body, "kept");
}

// Ids one character short, one long, upper-cased, non-hex, path-like, with an encoded NUL, or
// empty must be unknown on every route, even with a valid token.
TEST_F(Server, IdsOfAnyOtherShapeAreNotFound) {
    ServerProcess server(data);
    ASSERT_TRUE(server.ok()) << server.log();
    Created p = create(server.port(), "text");
    std::string upper = p.id;
    for (char& c : upper) c = static_cast<char>(std::toupper(c));
    for (const std::string& id : std::vector<std::string>{p.id.substr(1), p.id + "0", upper, std::string(30, 'g'), std::string("..%2F..%2Fetc"),
                                 p.id.substr(0, 29) + "%00", std::string("")}) {
        EXPECT_EQ(request(server.port(), "GET", "/p/" + id).status, 404) << id;
        EXPECT_EQ(request(server.port(), "PUT", "/api/profiles/" + id, profileBody("x"), bearer(p.token)).status, 404)
            << id;
        EXPECT_EQ(request(server.port(), "DELETE", "/api/profiles/" + id, "", bearer(p.token)).status, 404) << id;
        // The gzip content type is given so the 404 comes from the id: the reports test shows that
        // a wrong type answers 415.
        EXPECT_EQ(request(server.port(), "POST", "/api/reports/" + id + "/trajectory", "x", {}, "application/gzip").status,
                  404)
            << id;
    }
    // None of the attempts touched the real profile.
    EXPECT_EQ(request(server.port(), "GET", "/p/" + p.id + ".md").body, "text");
}

// Heads alone must already draw 413, and whole bodies one byte over the limit are refused, while
// one exactly at the limit is stored.
TEST_F(Server, OversizedBodiesAnswer413BeforeTheyAreRead) {
    ServerProcess server(data);
    ASSERT_TRUE(server.ok()) << server.log();
    const int port = server.port();
    Created p = create(port, "small");

    // Only the headers are sent: the answer cannot wait for the body.
    struct Case {
        std::string target;
        std::size_t limit;
    } cases[] = {{"POST /api/profiles", 256 * 1024},
                 {"PUT /api/profiles/" + p.id, 256 * 1024},
                 {"POST /api/reports", 1024 * 1024},
                 {"POST /api/reports/" + std::string(30, 'c') + "/trajectory", 49999999},
                 // Not the trajectory route, which alone streams its body to disk.
                 {"POST /api/reports/" + std::string(30, 'c') + "/x/trajectory", 1024 * 1024}};
    // Only a head is sent; rfind at position 0 tests that the answer starts with the 413 status
    // line.
    for (const auto& c : cases) {
        std::string head = c.target + " HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: " +
                           std::to_string(c.limit + 1) + "\r\n\r\n";
        std::string answer = rawExchange(port, head, 5000).bytes;
        EXPECT_EQ(answer.rfind("HTTP/1.1 413", 0), 0u) << c.target << "\n" << answer;
    }

    // A whole body just over the limit, and one exactly at it.
    std::string prefix = "{\"profile\":\"", suffix = "\"}";
    // The 12-character prefix and 2-character suffix leave 262130 letters, so the body is exactly
    // 262144 bytes.
    std::string atLimit = prefix + std::string(256 * 1024 - prefix.size() - suffix.size(), 'a') + suffix;
    ASSERT_EQ(atLimit.size(), 256u * 1024);
    EXPECT_EQ(request(port, "POST", "/api/profiles", atLimit).status, 200);
    // The answer leaves before the body is read, so a client still sending
    // may see the connection reset before it reads the 413 (the head-only
    // cases above show the answer itself). Either way nothing is stored.
    const auto refused = [](int status) { return status == 413 || status == 0; };
    // One more byte, a trailing space, tips each body past its limit.
    EXPECT_PRED1(refused, request(port, "POST", "/api/profiles", atLimit + " ").status);
    EXPECT_PRED1(refused, request(port, "PUT", "/api/profiles/" + p.id, atLimit + " ", bearer(p.token)).status);
    EXPECT_PRED1(refused, request(port, "POST", "/api/reports", std::string(1024 * 1024 + 1, ' ')).status);
    // The refused update left the stored text as it was.
    EXPECT_EQ(request(port, "GET", "/p/" + p.id + ".md").body, "small");

    // Bodies whose size is not declared up front, or that would expand, are refused.
    std::string chunked = rawExchange(port,
                                      "POST /api/profiles HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
                                      "5\r\n{\"pro\r\n0\r\n\r\n")
                              .bytes;
    // A chunked body declares no length and must get 411; a gzip Content-Encoding must get 415.
    EXPECT_EQ(chunked.rfind("HTTP/1.1 411", 0), 0u) << chunked;
    EXPECT_EQ(request(port, "POST", "/api/profiles", profileBody("x"), {{"Content-Encoding", "gzip"}}).status, 415);
}

// The profile mixes raw HTML, scripts, event handlers, dangerous link and image schemes and a
// table; the page may carry none of them as markup.
TEST_F(Server, PagesRenderNoMarkupFromTheProfile) {
    ServerProcess server(data);
    ASSERT_TRUE(server.ok()) << server.log();
    const std::string text =
        "# Grace <b onclick=\"x()\">Hopper</b>\n\n"
        "<script>alert(1)</script>\n\n"
        "An image <img src=x onerror=alert(2)> inline, and <a href=\"javascript:alert(3)\">a raw link</a>.\n\n"
        "[click me](javascript:alert(4)) [or me](JaVaScRiPt:alert(5)) [data](data:text/html;base64,PHNjcmlwdD4=)\n"
        "[tabbed](java\tscript:alert(6)) <javascript:alert(7)> [ok](https://example.org/a?b=1)\n\n"
        "![tracker](https://example.org/pixel.png) ![inline](data:image/png;base64,iVBORw0KGgo=)\n\n"
        "| a | b |\n|---|---|\n| <b onmouseover=alert(8)>x</b> | `<script>` |\n";
    Created p = create(server.port(), text);
    Reply page = request(server.port(), "GET", "/p/" + p.id);
    ASSERT_EQ(page.status, 200);
    EXPECT_EQ(page.header("content-type"), "text/html; charset=utf-8");
    const std::string& html = page.body;

    EXPECT_EQ(html.find("<script"), std::string::npos) << html;
    // Matches any tag with an on...= attribute, in any letter case.
    EXPECT_FALSE(std::regex_search(html, std::regex("<[^>]*\\bon[a-z]+\\s*=", std::regex::icase))) << html;
    // Matches an href or src whose value, quoted or not and after any spaces, starts with a
    // javascript, data or vbscript scheme.
    EXPECT_FALSE(std::regex_search(html, std::regex("(href|src)\\s*=\\s*\"?\\s*(javascript|data|vbscript):",
                                                    std::regex::icase)))
        << html;
    EXPECT_EQ(html.find("<img"), std::string::npos) << "no image may make the reader's browser fetch";
    // The https link survives as a plain anchor.
    EXPECT_NE(html.find("<a href=\"https://example.org/a?b=1\">ok</a>"), std::string::npos) << html;
    EXPECT_NE(html.find("<table>"), std::string::npos);
    EXPECT_NE(html.find("&lt;script&gt;"), std::string::npos) << "code keeps its text, escaped";
    EXPECT_NE(html.find("tracker"), std::string::npos) << "an image leaves its alt text";
    // Raw HTML is shown as text, never as markup.
    EXPECT_NE(html.find("<title>Grace &lt;b onclick=&quot;x()&quot;&gt;Hopper&lt;/b&gt;</title>"), std::string::npos)
        << html.substr(0, 600);

    // The policy must default to 'none' and grant no script source or inline allowance.
    std::string csp = page.header("content-security-policy");
    EXPECT_NE(csp.find("default-src 'none'"), std::string::npos) << csp;
    EXPECT_EQ(csp.find("script-src"), std::string::npos) << csp;
    EXPECT_EQ(csp.find("unsafe-inline"), std::string::npos) << csp;
    EXPECT_EQ(page.header("x-content-type-options"), "nosniff");
    EXPECT_EQ(page.header("referrer-policy"), "no-referrer");
    EXPECT_EQ(page.header("x-robots-tag"), "noindex");
    // The .md route returns the text byte for byte, markup and all.
    EXPECT_EQ(request(server.port(), "GET", "/p/" + p.id + ".md").body, text);

    // An unknown id still gets an HTML page with the same noindex header.
    Reply missing = request(server.port(), "GET", "/p/" + std::string(30, '0'));
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(missing.header("content-type"), "text/html; charset=utf-8");
    EXPECT_EQ(missing.header("x-robots-tag"), "noindex");
}

// One report with a trajectory, checked through HTTP, through the files on disk and through the
// reports subcommand.
TEST_F(Server, ReportsAndTrajectoriesAreKeptPrivatelyAndListed) {
    ServerProcess server(data);
    ASSERT_TRUE(server.ok()) << server.log();
    const int port = server.port();
    // The log field stands for private data that the server's own log must not show.
    json report{{"trigger", "failure"}, {"stage", "failed: Upload failed"}, {"log", "secret log line"},
                {"appVersion", "dev"}};
    Reply r = request(port, "POST", "/api/reports", report.dump());
    ASSERT_EQ(r.status, 200) << r.body;
    json ack = parsed(r);
    EXPECT_EQ(ack["ok"], true);
    ASSERT_TRUE(ack["id"].is_string());
    const std::string id = ack["id"];

    // The length 25 is given because the literal holds a zero byte that would otherwise end the
    // string after three bytes.
    const std::string gz("\x1f\x8b\x08\x00" "fake trajectory bytes", 25);
    // A known id with the wrong content type answers 415; an unknown id with the right one answers
    // 404.
    EXPECT_EQ(request(port, "POST", "/api/reports/" + id + "/trajectory", gz, {}, "text/plain").status, 415);
    EXPECT_EQ(request(port, "POST", "/api/reports/" + std::string(30, 'd') + "/trajectory", gz, {}, "application/gzip")
                  .status,
              404);
    EXPECT_EQ(request(port, "POST", "/api/reports/" + id + "/trajectory", gz, {}, "application/gzip").status, 200);
    EXPECT_EQ(server.log().find("secret log line"), std::string::npos);

    // The upload is stored under the report's id exactly as sent; files are owner-only 0600 and
    // folders 0700.
    std::string stored = data + "/trajectories/" + id + ".jsonl.gz";
    EXPECT_EQ(readFile(stored), gz);
    EXPECT_EQ(modeOf(stored), 0600u);
    EXPECT_EQ(modeOf(data + "/keelfold.db"), 0600u);
    EXPECT_EQ(modeOf(data), 0700u);
    EXPECT_EQ(modeOf(data + "/trajectories"), 0700u);

    // The reports subcommand lists each report with its trigger, stage and a [trajectory] mark;
    // given an id, it shows the full log and the stored file's path.
    auto list = run({serverExecutable(), "reports", "--data", data});
    EXPECT_EQ(list.exitCode, 0) << list.err;
    EXPECT_NE(list.out.find(id), std::string::npos) << list.out;
    EXPECT_NE(list.out.find("failure"), std::string::npos) << list.out;
    EXPECT_NE(list.out.find("failed: Upload failed"), std::string::npos) << list.out;
    EXPECT_NE(list.out.find("[trajectory]"), std::string::npos) << list.out;

    auto one = run({serverExecutable(), "reports", "--data", data, id});
    EXPECT_EQ(one.exitCode, 0) << one.err;
    EXPECT_NE(one.out.find("secret log line"), std::string::npos) << one.out;
    EXPECT_NE(one.out.find(stored), std::string::npos) << one.out;
    EXPECT_EQ(run({serverExecutable(), "reports", "--data", data, std::string(30, 'e')}).exitCode, 1);
    // The reference the app shows, as a person reads it out.
    std::string shortRef = id.substr(id.size() - 6);
    for (char& c : shortRef) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    auto byReference = run({serverExecutable(), "reports", "--data", data, shortRef});
    EXPECT_EQ(byReference.exitCode, 0) << byReference.err;
    EXPECT_NE(byReference.out.find("id: " + id), std::string::npos) << byReference.out;
    // A string that matches no report exits 1, as an unknown id does.
    EXPECT_EQ(run({serverExecutable(), "reports", "--data", data, "fffff"}).exitCode, 1);

    // Fields that would drive the operator's terminal arrive as text.
    json hostile{{"trigger", "x\u009b2J"}, {"stage", "\u202eexe.txt \u001b]0;title\u0007"}, {"log", "\u2066a\u2069"}};
    Reply h = request(port, "POST", "/api/reports", hostile.dump());
    ASSERT_EQ(h.status, 200);
    const std::string hostileId = json::parse(h.body).value("id", "");
    for (const auto& shown : {run({serverExecutable(), "reports", "--data", data}).out,
                              run({serverExecutable(), "reports", "--data", data, hostileId}).out}) {
        for (const char* raw : {"\xC2\x9B", "\xE2\x80\xAE", "\x1b", "\x07", "\xE2\x81\xA6"})
            EXPECT_EQ(shown.find(raw), std::string::npos) << shown;
        EXPECT_NE(shown.find("\\u202E"), std::string::npos) << shown;
    }
    // A data folder that does not exist makes the subcommand exit 1.
    EXPECT_EQ(run({serverExecutable(), "reports", "--data", dir.file("nowhere")}).exitCode, 1);
}

TEST_F(Server, HarnessAndReleaseFeedComeFromTheOperatorsFiles) {
    std::string harness = dir.file("harness");
    ASSERT_EQ(::mkdir(harness.c_str(), 0755), 0);
    {
        // Without --harness the three routes are missing; the scope ends this server before the
        // next one opens the same data folder.
        ServerProcess bare(data);
        ASSERT_TRUE(bare.ok()) << bare.log();
        for (const char* path : {"/harness.js", "/harness.js.sig", "/api/release"})
            EXPECT_EQ(request(bare.port(), "GET", path).status, 404) << path;
    }
    ServerProcess server(data, {"--rate-limit", "0", "--harness", harness});
    ASSERT_TRUE(server.ok()) << server.log();
    // The harness folder is still empty; the files written next are served without a restart.
    EXPECT_EQ(request(server.port(), "GET", "/harness.js").status, 404);

    // Non-ASCII bytes and a CR LF line end let the byte-for-byte check catch any re-encoding.
    const std::string script = "// \xF0\x9F\x9A\x80\r\nfunction distill() { return 'x'; }\n";
    writeFile(harness + "/harness.js", script);
    writeFile(harness + "/harness.js.sig", "c2lnbmF0dXJl\n");
    Reply js = request(server.port(), "GET", "/harness.js");
    EXPECT_EQ(js.status, 200);
    EXPECT_EQ(js.body, script) << "served byte for byte";
    EXPECT_EQ(request(server.port(), "GET", "/harness.js.sig").body, "c2lnbmF0dXJl\n");

    writeFile(data + "/release.json", R"({"version": "1.2.0", "url": "https://example.org/dl", "extra": 1})");
    Reply rel = request(server.port(), "GET", "/api/release");
    EXPECT_EQ(rel.status, 200);
    // Unknown fields are dropped, and a missing notes field is answered as an empty string.
    EXPECT_EQ(parsed(rel), (json{{"version", "1.2.0"}, {"url", "https://example.org/dl"}, {"notes", ""}}));
    // A non-string version, or a url with another scheme or a leading space, makes the feed answer
    // 500.
    for (const char* bad : {R"({"version": 2, "url": "https://example.org"})",
                             R"j({"version": "2", "url": "javascript:alert(1)"})j",
                             R"({"version": "2", "url": " https://example.org"})",
                             R"({"version": "2", "url": "file:///etc/passwd"})"}) {
        writeFile(data + "/release.json", bad);
        EXPECT_EQ(request(server.port(), "GET", "/api/release").status, 500) << bad;
    }
    // The rejection is logged with the file's name.
    EXPECT_TRUE(server.waitForLog("release.json", 5000)) << server.log();
}

TEST_F(Server, ABurstPastTheRateLimitAnswers429) {
    ServerProcess server(data, {"--rate-limit", "1"});
    ASSERT_TRUE(server.ok()) << server.log();
    // A bucket starts full: the burst (10 at this rate) always passes.
    for (int i = 0; i < 10; ++i) ASSERT_EQ(request(server.port(), "GET", "/api/release").status, 404) << i;
    Reply limited;
    // Then up to 30 more requests are sent until one is limited, and that answer must carry
    // Retry-After.
    for (int i = 0; i < 30 && limited.status != 429; ++i) limited = request(server.port(), "GET", "/api/release");
    EXPECT_EQ(limited.status, 429);
    EXPECT_FALSE(limited.header("retry-after").empty());
}

TEST_F(Server, ARestartKeepsEveryProfile) {
    std::vector<std::pair<Created, std::string>> made;
    {
        ServerProcess server(data);
        ASSERT_TRUE(server.ok()) << server.log();
        for (int i = 0; i < 20; ++i) {
            // Non-ASCII text checks that the stored bytes survive the restart unchanged.
            std::string text = "# Profile " + std::to_string(i) + "\n\n\xE2\x80\x94 caf\xC3\xA9 \xF0\x9F\x8F\x83";
            made.emplace_back(create(server.port(), text), text);
        }
        // A clean stop must exit 0 before the second server opens the data.
        EXPECT_EQ(server.stop(), 0);
    }
    ServerProcess again(data);
    ASSERT_TRUE(again.ok()) << again.log();
    for (const auto& [p, text] : made) {
        EXPECT_EQ(request(again.port(), "GET", "/p/" + p.id + ".md").body, text);
        // Tokens must still authorise updates after the restart.
        EXPECT_EQ(request(again.port(), "PUT", "/api/profiles/" + p.id, profileBody("new"), bearer(p.token)).status, 200);
    }
}

TEST_F(Server, KillNineDuringABurstLosesNoAcknowledgedWrite) {
    auto server = std::make_unique<ServerProcess>(data);
    ASSERT_TRUE(server->ok()) << server->log();
    const int port = server->port();

    // Each writer creates a profile, then updates it with rising versions;
    // it records only what the server acknowledged.
    struct Acked {
        Created profile;
        int version = -1;
    };
    constexpr int kWriters = 4;
    // Each thread writes only its own vector, and the main thread reads them only after join.
    std::vector<std::vector<Acked>> acked(kWriters);
    std::atomic<int> total{0};
    std::atomic<bool> stop{false};
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w) {
        writers.emplace_back([&, w] {
            for (int round = 0; round < 200 && !stop; ++round) {
                Reply r = request(port, "POST", "/api/profiles", profileBody("v0"));
                // The first failed request ends the writer; once the server is killed, requests
                // fail and every writer returns.
                if (r.status != 200) return;
                json j = parsed(r);
                acked[w].push_back({{j["id"], j["token"], j["url"]}, 0});
                ++total;
                for (int v = 1; v <= 3 && !stop; ++v) {
                    Reply u = request(port, "PUT", "/api/profiles/" + acked[w].back().profile.id,
                                      profileBody("v" + std::to_string(v)), bearer(acked[w].back().profile.token));
                    if (u.status != 200) return;
                    acked[w].back().version = v;
                    ++total;
                }
            }
        });
    }
    // Waits up to 3000 steps of 10 ms for 60 acknowledged writes.
    for (int i = 0; i < 3000 && total < 60; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // The server is killed before stop is set, so the writers are mid-request when the process
    // dies.
    server->kill9();
    stop = true;
    for (auto& t : writers) t.join();
    ASSERT_GE(total.load(), 60) << "the burst was too small to mean anything";

    ServerProcess again(data);
    ASSERT_TRUE(again.ok()) << again.log();
    int checked = 0;
    for (const auto& list : acked) {
        for (const auto& a : list) {
            Reply r = request(again.port(), "GET", "/p/" + a.profile.id + ".md");
            ASSERT_EQ(r.status, 200) << "acknowledged profile lost: " << a.profile.id;
            // An update in flight at the kill may or may not have landed.
            int found = r.body.size() == 2 && r.body[0] == 'v' ? r.body[1] - '0' : -1;
            // A profile acknowledged at v1 with v2 in flight may read v1 or v2, never v0.
            EXPECT_TRUE(found == a.version || found == a.version + 1) << r.body << " after v" << a.version;
            ++checked;
        }
    }
    EXPECT_GT(checked, 0);
}

TEST_F(Server, ClientsThatStallAreCutOff) {
    ServerProcess server(data, {"--rate-limit", "0", "--timeout", "1"});
    ASSERT_TRUE(server.ok()) << server.log();
    // Half a request line, then silence: the server must hang up on its own.
    RawReply answer = rawExchange(server.port(), "GET /p/", 30000, false);
    EXPECT_TRUE(answer.closedByServer) << "the connection was left open";
    EXPECT_EQ(answer.bytes.find("200"), std::string::npos) << answer.bytes;
    // The stalled client must not have tied up the server.
    EXPECT_EQ(request(server.port(), "GET", "/api/release").status, 404) << "the server still answers others";
}

// Each bad command line must exit 2 with a message starting "keelfold-server: " on stderr and
// nothing on stdout.
TEST(ServerCommandLine, RefusesBadArgumentsWithStatus2) {
    // The last case names a harness folder that does not exist.
    const std::vector<std::vector<std::string>> bad = {
        {"--bogus"},
        {"--listen"},
        {"--listen", "8080"},
        {"--listen", "127.0.0.1:99999"},
        {"--listen", "::1:8080"},
        {"--public-url", "ftp://example.org"},
        {"--rate-limit", "-1"},
        {"--threads", "0"},
        {"--timeout", "x"},
        {"extra"},
        {"keygen"},
        {"sign", "only-one"},
        {"reports", "--listen", "127.0.0.1:1"},
        {"--harness", "/nonexistent/harness/folder", "--data", "/nonexistent/x", "--listen", "127.0.0.1:0"},
    };
    for (const auto& args : bad) {
        std::vector<std::string> argv{serverExecutable()};
        argv.insert(argv.end(), args.begin(), args.end());
        auto r = run(argv, {}, {}, 20);
        // The message shows the first two arguments to tell the cases apart.
        EXPECT_EQ(r.exitCode, 2) << args[0] << " " << (args.size() > 1 ? args[1] : "") << ": " << r.err;
        EXPECT_EQ(r.err.rfind("keelfold-server: ", 0), 0u) << r.err;
        EXPECT_EQ(r.out, "");
    }
    // --help and --version exit 0 and print to stdout.
    auto help = run({serverExecutable(), "--help"});
    EXPECT_EQ(help.exitCode, 0);
    EXPECT_NE(help.out.find("--listen ADDR:PORT"), std::string::npos);
    auto version = run({serverExecutable(), "--version"});
    EXPECT_EQ(version.exitCode, 0);
    EXPECT_EQ(version.out.rfind("keelfold-server ", 0), 0u);
}

// A taken port exits 1 and creates no data folder.
TEST(ServerCommandLine, ListeningOnATakenPortFailsClearly) {
    TempDir dir;
    ServerProcess first(dir.file("a"));
    ASSERT_TRUE(first.ok()) << first.log();
    auto r = run({serverExecutable(), "--listen", "127.0.0.1:" + std::to_string(first.port()), "--data",
                  dir.file("b")},
                 {}, {}, 20);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find("Couldn't listen on 127.0.0.1:" + std::to_string(first.port())), std::string::npos) << r.err;
    EXPECT_FALSE(fileExists(dir.file("b"))) << "nothing is created before the server listens";

    // Every address of the machine: links need the address readers use.
    auto wildcard = run({serverExecutable(), "--listen", "0.0.0.0:0", "--data", dir.file("c")}, {}, {}, 20);
    EXPECT_EQ(wildcard.exitCode, 2);
    EXPECT_NE(wildcard.err.find("needs --public-url"), std::string::npos) << wildcard.err;
    EXPECT_FALSE(fileExists(dir.file("c")));
}

// The second server must refuse with exit 1 and leave the first one's in-progress upload and its
// service untouched.
TEST(ServerCommandLine, ASecondServerOnTheSameDataRefusesToStart) {
    TempDir dir;
    ServerProcess first(dir.file("data"));
    ASSERT_TRUE(first.ok()) << first.log();
    // An upload of the first server in progress.
    writeFile(dir.file("data") + "/incoming/upload-abcdef", "half an upload");
    auto second = run({serverExecutable(), "--listen", "127.0.0.1:0", "--data", dir.file("data")}, {}, {}, 20);
    EXPECT_EQ(second.exitCode, 1);
    EXPECT_NE(second.err.find("another keelfold-server"), std::string::npos) << second.err;
    EXPECT_NE(second.err.find("is using the data folder"), std::string::npos) << second.err;
    EXPECT_EQ(readFile(dir.file("data") + "/incoming/upload-abcdef"), "half an upload");
    EXPECT_EQ(request(first.port(), "GET", "/api/release").status, 404);
}
