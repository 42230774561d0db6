// The whole headless build through the real executable, with the fake Ollama
// installed beside a copy of it, as a user's machine would have the runtime.

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "FakeOllama.h"
#include "support/Unicode.h"
#include "testsupport/MessagesFixture.h"
#include "testsupport/TestSupport.h"

using namespace kf::test;
namespace fs = std::filesystem;

namespace {

// Paths to the built executable and to the harness script, both set at build time.
const std::string kKeelfold = KF_KEELFOLD_PATH;
const std::string kHarness = KF_HARNESS_JS_PATH;

// One friend with a few weeks of messages and one group, all in 2024.
std::string history() {
    std::string sql =
        "INSERT INTO handle (ROWID, id) VALUES (1, '+15550001111'), (2, 'ana@example.com');\n"
        "INSERT INTO chat (ROWID, chat_identifier, display_name, style) VALUES\n"
        "  (1, '+15550001111', NULL, 45), (2, 'chat9', 'Trail crew', 43);\n"
        "INSERT INTO chat_handle_join VALUES (1, 1), (2, 1), (2, 2);\n";
    const char* mine[] = {"Long run on the ridge trail this morning, legs are done",
                          "I'm cooking the lentil curry again tonight",
                          "Work was a slog, the release slipped another week",
                          "Want to do the half marathon in October with me?"};
    const char* theirs[] = {"Nice! How far did you go?", "Save me some curry please",
                            "Ugh, sorry. Drinks Friday?", "Only if we train together"};
    // Each message follows the one before it by 20000 seconds, about 5.6 hours, so the 40 messages
    // span about nine days.
    long long date = 725846400;   // 2024-01-01
    int id = 1;
    for (int i = 0; i < 40; ++i, ++id, date += 20000) {
        // Even-numbered messages are the user's (handle 0, is_from_me 1) and odd ones come from
        // handle 1; the texts cycle through the four pairs.
        bool me = i % 2 == 0;
        std::string text = me ? mine[(i / 2) % 4] : theirs[(i / 2) % 4];
        // Every fifth message (i = 4, 9, 14, …) goes to the group chat, 8 in all; the other 32 go
        // to the one-to-one chat.
        int chat = i % 5 == 4 ? 2 : 1;
        sql += "INSERT INTO message (ROWID, text, handle_id, date, is_from_me) VALUES (" +
               std::to_string(id) + ", " + textLiteral(text) + ", " +
               (me ? "0" : "1") + ", " + std::to_string(date) + ", " + (me ? "1" : "0") + ");\n";
        sql += "INSERT INTO chat_message_join (chat_id, message_id) VALUES (" + std::to_string(chat) +
               ", " + std::to_string(id) + ");\n";
    }
    return sql;
}

// The canned profile answer. It carries a phone number that the build must strip before writing,
// as the first test checks.
constexpr const char* kProfile =
    "# Your profile\n\n"
    "## Life context\n- You work on software releases and run long trail routes.\n\n"
    "## Communication style\n- You write short, warm messages. Call me on +1 555 000 1111.\n\n"
    "## Relationships\n- You train with a close friend and plan meals together.\n\n"
    "## Interests\n- Trail running, cooking lentil curry, a half marathon in October.\n";

// Splits on '\n'; a trailing newline adds no empty last line, and any text after the last newline
// is kept.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
        out.push_back(text.substr(start, nl - start));
    if (start < text.size()) out.push_back(text.substr(start));
    return out;
}

// Returns v.size() when the line is absent, so the callers' bounds assertions fail instead of
// reading out of range.
std::size_t indexOf(const std::vector<std::string>& v, const std::string& line) {
    for (std::size_t i = 0; i < v.size(); ++i)
        if (v[i] == line) return i;
    return v.size();
}

// Each test gets its own temporary folder holding the home, the message database, the output path
// and the fake server's reply rules.
class HeadlessDistill : public ::testing::Test {
protected:
    TempDir dir;
    std::string home = dir.file("home");
    std::string db = dir.file("chat.db");
    std::string out = dir.file("profile.md");
    std::string script = dir.file("replies.json");

    void SetUp() override {
        // Servers left on the port by an earlier test are stopped first, and again in TearDown.
        stopServersOnPort();
        fs::create_directories(home);
        writeMessagesDB(db, history());
        // Each rule pairs text to look for with the response to give: one answers the profile
        // prompt, the other the fact extraction.
        nlohmann::json rules = nlohmann::json::array({
            {{"match", "You are writing a short personal profile"}, {"response", kProfile}},
            {{"match", "FACT: <category>: <sentence>"},
             {"response",
              "FACT: interests: You run long trail routes on weekend mornings.\n"
              "FACT: interests: You like cooking lentil curry.\n"
              "FACT: relationships: You train with a close friend for a half marathon.\n"}},
        });
        writeFile(script, rules.dump());
    }
    void TearDown() override { stopServersOnPort(); }

    // The child's environment: everything it writes stays under the temporary folder, zone and
    // locale are fixed, and the fake server learns where its rules and record file are; entries in
    // `extra` replace defaults of the same name.
    EnvOverrides env(EnvOverrides extra = {}) const {
        EnvOverrides e{{"HOME", home},
                       {"TMPDIR", dir.path()},
                       {"TZ", "UTC"},
                       {"LANG", "C.UTF-8"},
                       {"XDG_DATA_HOME", dir.file("data")},
                       {"KF_SERVICE_URL", "http://127.0.0.1:9"},
                       {"KF_MODEL", std::nullopt},
                       {"KF_SYNTH_MODEL", std::nullopt},
                       {"KF_HARNESS", std::nullopt},
                       {"FAKE_OLLAMA_SCRIPT", script},
                       {"FAKE_OLLAMA_RECORD", dir.file("record.jsonl")}};
        for (auto& [k, v] : extra) e[k] = v;
        return e;
    }

    // Copies the harness beside the installed executable, overwriting it because a test may run
    // twice in one install, then builds from the fixture database; `output` defaults to the
    // fixture's path.
    ProcessResult runInstalled(const InstalledOllama& install, EnvOverrides extra = {},
                               std::string output = {}) {
        fs::copy_file(kHarness, install.dir() + "/harness.js", fs::copy_options::overwrite_existing);
        return run({install.executable(), "--headless", "--out", output.empty() ? out : output, db},
                   env(std::move(extra)), dir.path(), 300);
    }
};

}  // namespace

TEST_F(HeadlessDistill, BuildsTheProfileWithTheModelInstalled) {
    InstalledOllama install(kKeelfold);
    auto r = runInstalled(install);
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_EQ(r.err, "");
    auto v = lines(r.out);
    // With the model already present, the three progress lines come in this order and no download
    // line appears.
    std::size_t d = indexOf(v, "distilling with gemma3:4b (local) \u2026");
    ASSERT_LT(d + 2, v.size()) << r.out;
    EXPECT_EQ(v[d + 1], "  Warming up the local model\u2026");
    EXPECT_EQ(v[d + 2], "  Studying your conversations\u2026");
    for (const auto& line : v) EXPECT_EQ(line.find("model download"), std::string::npos);

    // Chunk lines count up to their total; facts are never printed.
    std::string lastChunk;
    for (const auto& line : v)
        if (line.rfind("  chunk ", 0) == 0) lastChunk = line;
    ASSERT_FALSE(lastChunk.empty()) << r.out;
    auto slash = lastChunk.find('/');
    // A chunk line reads "  chunk N/M …": the 8 characters of "  chunk " are skipped, and the last
    // N must equal M.
    EXPECT_EQ(lastChunk.substr(8, slash - 8), lastChunk.substr(slash + 1, lastChunk.find(' ', slash) - slash - 1));
    // The extracted facts mention lentil curry, so its absence from stdout shows that facts stay
    // out of the progress output.
    EXPECT_EQ(r.out.find("lentil"), std::string::npos);

    std::string profile = readFile(out);
    EXPECT_EQ(profile.rfind("#", 0), 0u);
    for (const char* section : {"## Life context", "## Communication style", "## Relationships", "## Interests"})
        EXPECT_NE(profile.find(section), std::string::npos) << profile;
    EXPECT_EQ(profile.find("555"), std::string::npos) << "the phone number must be removed";
    // The closing line gives the profile's length in graphemes, not in bytes.
    EXPECT_EQ(v.back(), "profile written to " + out + " (" +
                            std::to_string(kf::Unicode::graphemeCount(profile)) + " chars)");
    // The distilling line sits at index 7, after the seven lines printed before it.
    EXPECT_EQ(d, 1 + 1 + 5u) << "summary and five headlines come first";

    // A new profile is private; one the user has shared keeps its mode.
    auto modeOf = [&] { return fs::status(out).permissions() & fs::perms::all; };
    // A freshly written profile can be read and written by its owner only (0600).
    EXPECT_EQ(modeOf(), fs::perms::owner_read | fs::perms::owner_write);
    fs::permissions(out, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                             fs::perms::others_read);
    // Once widened to 0644, the file is overwritten by a rebuild but keeps the wider mode.
    auto again = runInstalled(install);
    ASSERT_EQ(again.exitCode, 0) << again.err;
    EXPECT_EQ(modeOf(), fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                            fs::perms::others_read);
}

TEST_F(HeadlessDistill, DownloadsAMissingModelWithAPercentLineEach) {
    InstalledOllama install(kKeelfold);
    // An empty model list makes the model missing; a 1000-byte pull in 4 steps reports 0, 25, 50,
    // 75 and 100 %.
    auto r = runInstalled(install, {{"FAKE_OLLAMA_MODELS", ""},
                                    {"FAKE_OLLAMA_PULL_TOTAL", "1000"},
                                    {"FAKE_OLLAMA_PULL_STEPS", "4"}});
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    auto v = lines(r.out);
    std::size_t d = indexOf(v, "distilling with gemma3:4b (local) \u2026");
    ASSERT_LT(d + 6, v.size());
    std::vector<std::string> expected{"  model download 0%", "  model download 25%", "  model download 50%",
                                      "  model download 75%", "  model download 100%",
                                      "  Warming up the local model\u2026"};
    // Lines d+1 to d+6: the five percent lines, then the warm-up line.
    EXPECT_EQ(std::vector<std::string>(v.begin() + static_cast<long>(d) + 1,
                                       v.begin() + static_cast<long>(d) + 7),
              expected);
}

// Each failure must print a single error line on stderr, exit with 1 and leave no profile.
TEST_F(HeadlessDistill, FailuresEndWithOneErrorLineAndNoFile) {
    std::string throwing = dir.file("throws.js");
    writeFile(throwing, "function distill() { throw new Error('boom'); }");
    struct Case {
        const char* name;
        EnvOverrides env;
        std::string error;
    } cases[] = {
        {"pull error", {{"FAKE_OLLAMA_MODELS", ""}, {"FAKE_OLLAMA_PULL_ERROR", "manifest unknown"}},
         "error: Distillation failed: manifest unknown\n"},
        {"harness throws", {{"KF_HARNESS", throwing}},
         "error: Distillation failed: harness error: Error: boom\n"},
    };
    // Each case gets a fresh install, and its servers and any on the port are stopped afterwards,
    // so one case's server cannot answer the next.
    for (const auto& c : cases) {
        InstalledOllama install(kKeelfold);
        auto r = runInstalled(install, c.env);
        EXPECT_EQ(r.exitCode, 1) << c.name << "\n" << r.out;
        EXPECT_EQ(r.err, c.error) << c.name;
        EXPECT_FALSE(fs::exists(out)) << c.name;
        install.stopServers();
        stopServersOnPort();
    }
}

// The output folder does not exist, so the whole distillation runs and the build fails only when
// writing; the error carries the system's message.
TEST_F(HeadlessDistill, UnwritableOutputFailsAfterTheDistillation) {
    InstalledOllama install(kKeelfold);
    std::string missing = dir.file("no/such/folder/profile.md");
    auto r = runInstalled(install, {}, missing);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.out.find("  Studying your conversations\u2026"), std::string::npos);
    EXPECT_EQ(r.out.find("profile written"), std::string::npos);
    EXPECT_EQ(r.err.rfind("error: ", 0), 0u) << r.err;
    EXPECT_NE(r.err.find("No such file or directory"), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(missing));
}

// The package's layout: <prefix>/bin/keelfold with the runtime beside it,
// and the shipped harness only under <prefix>/share/keelfold.
TEST_F(HeadlessDistill, AnInstalledCopyRunsTheHarnessShippedUnderShare) {
    // A prefix laid out like a package, with the harness only under share/keelfold and not beside
    // the executable.
    TempDir prefix;
    fs::create_directories(prefix.file("bin"));
    fs::create_directories(prefix.file("share/keelfold"));
    fs::copy_file(kKeelfold, prefix.file("bin/keelfold"));
    fs::copy_file(fakeOllamaPath(), prefix.file("bin/ollama"));
    fs::copy_file(kHarness, prefix.file("share/keelfold/harness.js"));
    auto r = run({prefix.file("bin/keelfold"), "--headless", "--out", out, db}, env(), dir.path(), 300);
    // No InstalledOllama owns this server, so it is stopped by port before any assertion can end
    // the test.
    stopServersOnPort();
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_NE(readFile(out).find("## Interests"), std::string::npos);
}

TEST_F(HeadlessDistill, WithoutOllamaAnywhereSaysWhereToGetIt) {
    // Skips when a system-wide install exists at one of these paths, since the build could find it
    // and use it.
    for (const char* p : {"/opt/homebrew/bin/ollama", "/usr/local/bin/ollama",
                          "/Applications/Ollama.app/Contents/Resources/ollama", "/usr/bin/ollama"})
        if (fs::exists(p)) GTEST_SKIP() << "an Ollama is installed at " << p;
    // The executable and the harness alone in a folder, with no runtime beside them.
    TempDir alone;
    std::string exe = alone.file("keelfold");
    fs::copy_file(kKeelfold, exe);
    fs::copy_file(kHarness, alone.file("harness.js"));
    auto r = run({exe, "--headless", "--out", out, db}, env(), dir.path(), 120);
    EXPECT_EQ(r.exitCode, 1);
    // One error line that tells the user to install the runtime, exit code 1 and no file.
    EXPECT_EQ(r.err,
              "error: Keelfold needs Ollama to run the local model, and it is not installed \u2014 install it "
              "from https://ollama.com, then try again.\n");
    EXPECT_FALSE(fs::exists(out));
}
