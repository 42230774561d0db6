// The signed-harness loop end to end: an operator makes a key with
// `keelfold-server keygen`, signs a harness with `sign` and serves it; the
// real `keelfold --headless`, given the public key, downloads, verifies,
// caches and runs it, and refuses a harness whose signature does not hold.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>

#include "FakeOllama.h"
#include "ServerProcess.h"
#include "support/Strings.h"
#include "testsupport/MessagesFixture.h"
#include "testsupport/TestSupport.h"

using namespace kf::test;
namespace fs = std::filesystem;

namespace {

// Runs the signed-harness loop across real processes. SetUp writes a small Messages database and
// makes a signing key with keygen; publish signs a script into the served folder, and build runs
// keelfold --headless against a service URL with the fixture's public key, returning the run, the
// harness log's first line and the written profile. The main test calls build three times,
// changing what is served before each, to see the remote, cached and bundled harnesses run. The
// second test checks keygen's and sign's own rules. kKeelfold comes from the build-time
// KF_KEELFOLD_PATH definition.
const std::string kKeelfold = KF_KEELFOLD_PATH;

// Each harness returns a profile that names it, so the output shows which ran.
std::string harness(const std::string& name) {
    // The doubled backslashes put \n escapes into the JavaScript source, so the profile's line
    // breaks come from the script's string.
    return "function distill() {\n  return '# Profile from the " + name + " harness\\n\\nYou run on weekends.\\n';\n}\n";
}

// With no newline, find returns npos and substr takes the whole text.
std::string firstLine(const std::string& text) { return text.substr(0, text.find('\n')); }

// Members are initialized in declaration order, so dir exists before the three paths built from
// it.
class HarnessDownload : public ::testing::Test {
protected:
    TempDir dir;
    std::string served = dir.file("served");
    std::string key = dir.file("signing.key");
    std::string db = dir.file("chat.db");
    std::string publicKey;

    void SetUp() override {
        stopServersOnPort();
        fs::create_directories(served);
        fs::create_directories(dir.file("home"));
        // One chat with one handle and twelve messages an hour apart, odd-numbered ones sent by Me
        // and even ones received.
        std::string sql =
            "INSERT INTO handle (ROWID, id) VALUES (1, '+15550001111');\n"
            "INSERT INTO chat (ROWID, chat_identifier, display_name, style) VALUES (1, '+15550001111', NULL, 45);\n"
            "INSERT INTO chat_handle_join VALUES (1, 1);\n";
        for (int i = 1; i <= 12; ++i) {
            sql += "INSERT INTO message (ROWID, text, handle_id, date, is_from_me) VALUES (" + std::to_string(i) +
                   ", " + textLiteral(i % 2 ? "Long run on the ridge trail this morning" : "Nice, how far?") +
                   ", 1, " + std::to_string(725846400 + i * 3600) + ", " + (i % 2 ? "1" : "0") + ");\n"
                   "INSERT INTO chat_message_join (chat_id, message_id) VALUES (1, " + std::to_string(i) + ");\n";
        }
        writeMessagesDB(db, sql);

        // keygen prints the public key; 44 characters is the base64 length of 32 bytes.
        auto made = run({serverExecutable(), "keygen", key});
        ASSERT_EQ(made.exitCode, 0) << made.err;
        publicKey = kf::Strings::trim(made.out);
        ASSERT_EQ(publicKey.size(), 44u) << made.out;
    }
    void TearDown() override { stopServersOnPort(); }

    // sign writes harness.js.sig beside the script, and the server later serves that file
    // alongside it.
    void publish(const std::string& text) {
        writeFile(served + "/harness.js", text);
        auto signedRun = run({serverExecutable(), "sign", key, served + "/harness.js"});
        ASSERT_EQ(signedRun.exitCode, 0) << signedRun.err;
    }

    struct Outcome {
        ProcessResult run;
        std::string origin;    // the harness log's first line
        std::string profile;   // the written profile
    };
    // Each build starts a fresh install whose shipped harness is the bundled one, removes the last
    // profile so a failed run cannot pass on stale output, and unsets KF_HARNESS and the model
    // variables.
    Outcome build(const std::string& serviceURL, const std::string& dataHome) {
        InstalledOllama install(kKeelfold);
        writeFile(install.dir() + "/harness.js", harness("bundled"));
        std::string out = dir.file("profile.md");
        fs::remove(out);
        Outcome o;
        o.run = run({install.executable(), "--headless", "--out", out, db},
                    {{"HOME", dir.file("home")},
                     {"TMPDIR", dir.path()},
                     {"XDG_DATA_HOME", dataHome},
                     {"KF_SERVICE_URL", serviceURL},
                     {"KF_HARNESS_PUBKEY", publicKey},
                     {"KF_HARNESS", std::nullopt},
                     {"KF_MODEL", std::nullopt},
                     {"KF_SYNTH_MODEL", std::nullopt},
                     {"FAKE_OLLAMA_RECORD", dir.file("record.jsonl")}},
                    dir.path(), 300);
        // The harness log's first line names the source that ran: remote, cache or bundled.
        o.origin = firstLine(readFile(dataHome + "/Keelfold/harness.log"));
        o.profile = readFile(out);
        install.stopServers();
        stopServersOnPort();
        return o;
    }
};

}  // namespace

TEST_F(HarnessDownload, ASignedHarnessRunsAndATamperedOneIsRefused) {
    ServerProcess server(dir.file("data"), {"--rate-limit", "0", "--harness", served});
    ASSERT_TRUE(server.ok()) << server.log();
    const std::string data = dir.file("xdg");
    const std::string cache = data + "/Keelfold/harness-cached.js";

    // Signed by the operator's key: downloaded, cached byte for byte, run.
    publish(harness("served"));
    Outcome good = build(server.baseURL(), data);
    ASSERT_EQ(good.run.exitCode, 0) << good.run.out << good.run.err;
    EXPECT_NE(good.origin.find("harness origin: remote"), std::string::npos) << good.origin;
    EXPECT_EQ(readFile(cache), harness("served"));
    EXPECT_NE(good.profile.find("from the served harness"), std::string::npos) << good.profile;

    // The harness changes after signing: refused; the cached copy runs and stays.
    writeFile(served + "/harness.js", harness("tampered"));
    Outcome tampered = build(server.baseURL(), data);
    ASSERT_EQ(tampered.run.exitCode, 0) << tampered.run.out << tampered.run.err;
    EXPECT_NE(tampered.origin.find("harness origin: cache"), std::string::npos) << tampered.origin;
    EXPECT_EQ(readFile(cache), harness("served"));
    EXPECT_NE(tampered.profile.find("from the served harness"), std::string::npos) << tampered.profile;

    // Signed, but by a key the application was not given: refused as well;
    // with nothing cached the shipped copy runs.
    std::string otherKey = dir.file("other.key");
    ASSERT_EQ(run({serverExecutable(), "keygen", otherKey}).exitCode, 0);
    writeFile(served + "/harness.js", harness("impostor"));
    ASSERT_EQ(run({serverExecutable(), "sign", otherKey, served + "/harness.js"}).exitCode, 0);
    // A fresh data home has no cached copy to fall back on.
    Outcome impostor = build(server.baseURL(), dir.file("fresh-xdg"));
    ASSERT_EQ(impostor.run.exitCode, 0) << impostor.run.out << impostor.run.err;
    EXPECT_NE(impostor.origin.find("harness origin: bundled"), std::string::npos) << impostor.origin;
    EXPECT_FALSE(fs::exists(dir.file("fresh-xdg") + "/Keelfold/harness-cached.js"));
    EXPECT_NE(impostor.profile.find("from the bundled harness"), std::string::npos) << impostor.profile;

    // The signature file must have been fetched successfully at least once during the runs.
    EXPECT_TRUE(server.waitForLog("GET /harness.js.sig 200", 5000)) << server.log();
}

TEST(ServerSigning, KeygenAndSignMakeWhatTheApplicationChecks) {
    TempDir dir;
    std::string key = dir.file("k"), js = dir.file("harness.js");
    auto made = run({serverExecutable(), "keygen", key});
    ASSERT_EQ(made.exitCode, 0) << made.err;
    struct stat st {};
    ASSERT_EQ(::stat(key.c_str(), &st), 0);
    // Only the owner's read and write bits may be set on the secret key file.
    EXPECT_EQ(st.st_mode & 0777, 0600u) << "the secret key is the owner's only";
    std::string keyBytes = readFile(key);
    EXPECT_EQ(made.out.find(kf::Strings::trim(keyBytes)), std::string::npos) << "the secret key is never printed";

    auto again = run({serverExecutable(), "keygen", key});
    EXPECT_EQ(again.exitCode, 1);
    EXPECT_EQ(readFile(key), keyBytes) << "keygen never replaces a key";

    writeFile(js, "console.log('no entry point');\n");
    // sign refuses a script without a distill function, explains why on stderr and writes no
    // signature.
    auto refused = run({serverExecutable(), "sign", key, js});
    EXPECT_EQ(refused.exitCode, 1);
    EXPECT_NE(refused.err.find("function distill"), std::string::npos) << refused.err;
    EXPECT_FALSE(fs::exists(js + ".sig"));

    writeFile(dir.file("bad.key"), "not a key\n");
    writeFile(js, "function distill() { return 'x'; }\n");
    // A key file that does not parse also makes sign fail with status 1.
    EXPECT_EQ(run({serverExecutable(), "sign", dir.file("bad.key"), js}).exitCode, 1);
    auto signedRun = run({serverExecutable(), "sign", key, js});
    ASSERT_EQ(signedRun.exitCode, 0) << signedRun.err;
    EXPECT_NE(signedRun.out.find(kf::Strings::trim(made.out)), std::string::npos) << "names the public key";
    std::string sig = kf::Strings::trim(readFile(js + ".sig"));
    EXPECT_EQ(sig.size(), 88u) << "base64 of a 64-byte signature";
}
