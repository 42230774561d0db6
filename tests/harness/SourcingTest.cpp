// Which harness text a build runs, from which origin, against the fake web
// service; downloaded text counts only under a valid signature.

#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "FakeService.h"
#include "HarnessTestSupport.h"
#include "support/Files.h"
#include "testsupport/FaultyFileSystem.h"

namespace kf {
namespace {

using test::FakeService;

// Padded standard base64, the form the loader's key and signature checks are fed.
std::string base64(const unsigned char* bytes, std::size_t n) {
    std::string out(sodium_base64_ENCODED_LEN(n, sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), bytes, n, sodium_base64_VARIANT_ORIGINAL);
    out.resize(out.size() - 1);   // the terminating NUL
    return out;
}

// A signing key made for this test run only.
struct SigningKey {
    unsigned char publicKey[crypto_sign_PUBLICKEYBYTES];
    unsigned char secretKey[crypto_sign_SECRETKEYBYTES];
    // sodium_init must succeed before any key or signature call. Throwing makes the fixture fail
    // instead of signing with an unset library.
    SigningKey() {
        if (sodium_init() < 0) throw std::runtime_error("sodium_init failed");
        crypto_sign_keypair(publicKey, secretKey);
    }
    std::string publicBase64() const { return base64(publicKey, sizeof publicKey); }
    // A detached Ed25519 signature over exactly these bytes, so changing any byte of the body
    // breaks it.
    std::string sign(const std::string& bytes) const {
        unsigned char sig[crypto_sign_BYTES];
        crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(bytes.data()),
                             bytes.size(), secretKey);
        return base64(sig, sizeof sig);
    }
};

const std::string kCached = "function distill() { return 'cached harness'; }\n";
// The CRLF and the multibyte text let the exact-byte comparisons of the cache cover line endings
// and non-ASCII content.
const std::string kPublished = "// published\r\nfunction distill() { return '\xF0\x9F\x9A\x80'; }";
const std::string kNotUtf8 = "function distill() { return '\xC3\x28'; }\n";

// Masking with 07777 keeps only the permission bits. A failed stat gives 0, which fails any mode
// check.
unsigned modeOf(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

class Sourcing : public test::HarnessEnvironment {
protected:
    // Each test points the loader at its own fake service and trusts only this run's fresh key.
    Sourcing() {
        sources_.supportDir = supportDir();
        sources_.remoteURL = service_.baseURL() + "/harness.js";
        sources_.publicKey = key_.publicBase64();
    }

    HarnessRuntime::Script load() { return HarnessRuntime::loadScript(sources_); }

    // The service publishes `body` with `signature` (a valid one by default).
    void publish(const std::string& body, std::optional<std::string> signature = std::nullopt,
                 int status = 200) {
        service_.reply("GET", "/harness.js", {status, body, "application/javascript"});
        service_.reply("GET", "/harness.js.sig", {200, signature.value_or(key_.sign(body))});
    }
    void writeSupportFile(const std::string& name, const std::string& bytes) {
        (void)Files::makeDirs(supportDir());
        test::writeFile(supportFile(name), bytes);
    }
    // Counts only the script fetches, not the signature fetches.
    std::size_t downloads() const { return service_.count("GET", "/harness.js"); }

    FakeService service_;
    SigningKey key_;
    HarnessRuntime::Sources sources_;
};

TEST_F(Sourcing, SupportFolderIsMadePrivateEvenWhenItWasNot) {
    // The first load creates the folder as 0700, and the second load brings a widened 0755 back to
    // 0700.
    load();
    EXPECT_EQ(modeOf(supportDir()), 0700u);
    ASSERT_EQ(::chmod(supportDir().c_str(), 0755), 0);
    load();
    EXPECT_EQ(modeOf(supportDir()), 0700u);
}

TEST_F(Sourcing, EnvironmentFileWinsOverEverythingWithoutADownload) {
    const std::string path = temp_.file("mine.js");
    test::writeFile(path, "function distill() { return 'env'; }");
    sources_.overridePath = path;
    writeSupportFile("harness-dev.js", "function distill() { return 'dev'; }");
    writeSupportFile("harness-cached.js", kCached);
    publish(kPublished);

    auto script = load();
    // The origin carries the path of the environment file.
    EXPECT_EQ(script.origin, "env:" + path);
    EXPECT_EQ(script.source, "function distill() { return 'env'; }");
    EXPECT_EQ(downloads(), 0u);
}

TEST_F(Sourcing, UnusableEnvironmentFileFallsThroughSilently) {
    test::writeFile(temp_.file("bad.js"), kNotUtf8);
    // The cases are an absent file, a file with the test's non-UTF-8 bytes, a directory and an
    // empty path. Each falls through to the dev file without an error.
    const std::string unusable[] = {temp_.file("absent.js"), temp_.file("bad.js"), temp_.path(), ""};
    writeSupportFile("harness-dev.js", "function distill() { return 'dev'; }");
    for (const auto& path : unusable) {
        SCOPED_TRACE(path);
        sources_.overridePath = path;
        auto script = load();
        EXPECT_EQ(script.origin, "dev-override");
        EXPECT_EQ(script.source, "function distill() { return 'dev'; }");
    }
}

TEST_F(Sourcing, DevOverrideIsUsedWithoutADownloadAndLeavesTheCacheAlone) {
    writeSupportFile("harness-dev.js", "function distill() { return 'dev'; }");
    writeSupportFile("harness-cached.js", kCached);
    publish(kPublished);

    auto script = load();
    EXPECT_EQ(script.origin, "dev-override");
    EXPECT_EQ(script.source, "function distill() { return 'dev'; }");
    EXPECT_EQ(downloads(), 0u);
    // The cache stays byte for byte as written.
    EXPECT_EQ(test::readFile(supportFile("harness-cached.js")), kCached);
}

TEST_F(Sourcing, DevOverrideThatIsNotUtf8CountsAsAbsent) {
    writeSupportFile("harness-dev.js", kNotUtf8);
    publish(kPublished);
    auto script = load();
    EXPECT_EQ(script.origin, "remote");
    EXPECT_EQ(script.source, kPublished);
}

TEST_F(Sourcing, SignedDownloadIsRunAndReplacesTheCacheExactly) {
    // The signature file may carry blanks and line ends around the base64 text.
    const std::string wrappings[][2] = {{"", ""}, {"", "\n"}, {"  \n", " \r\n\t"}};
    for (const auto& wrap : wrappings) {
        writeSupportFile("harness-cached.js", kCached);
        publish(kPublished, wrap[0] + key_.sign(kPublished) + wrap[1]);

        auto script = load();
        EXPECT_EQ(script.origin, "remote");
        EXPECT_EQ(script.source, kPublished);
        EXPECT_EQ(test::readFile(supportFile("harness-cached.js")), kPublished);
        // The rewritten cache is owner-only.
        EXPECT_EQ(modeOf(supportFile("harness-cached.js")), 0600u);
    }
}

TEST_F(Sourcing, SignedDownloadIsCachedWhenNoCacheExistedYet) {
    publish(kPublished);
    EXPECT_EQ(load().origin, "remote");
    EXPECT_EQ(test::readFile(supportFile("harness-cached.js")), kPublished);
}

TEST_F(Sourcing, RejectedDownloadIsNeitherRunNorCached) {
    SigningKey stranger;
    const std::string errorPage = "<html><body>Service unavailable</body></html>";
    std::string shortSignature = key_.sign(kPublished);
    // Dropping the last eight characters leaves a signature too short to verify.
    shortSignature = shortSignature.substr(0, shortSignature.size() - 8);
    struct Case {
        const char* what;
        std::string body;
        std::optional<std::string> signature;   // nothing: a valid one
        int status = 200;
        int signatureStatus = 200;
    } cases[] = {
        {"an error page without a distill function", errorPage, std::nullopt},
        {"another spelling of the marker", "function  distill() {}\nFunction distill() {}",
         std::nullopt},
        {"a failure status", kPublished, std::nullopt, 500},
        {"a body that is not UTF-8", kNotUtf8, std::nullopt},
        {"no signature file", kPublished, std::nullopt, 200, 404},
        {"a failure status for the signature", kPublished, std::nullopt, 200, 500},
        {"a signature by another key", kPublished, stranger.sign(kPublished)},
        {"a signature of other bytes", kPublished, key_.sign(kPublished + "\n")},
        {"a signature that is not base64", kPublished, std::string("not base64 at all!")},
        {"a cut signature", kPublished, shortSignature},
        {"an empty signature", kPublished, std::string()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        writeSupportFile("harness-cached.js", kCached);
        const std::size_t before = downloads();
        service_.reply("GET", "/harness.js", {c.status, c.body, "application/javascript"});
        service_.reply("GET", "/harness.js.sig",
                       {c.signatureStatus, c.signature.value_or(key_.sign(c.body))});

        auto script = load();
        // Every case still makes exactly one download attempt, then falls back to the untouched
        // cache.
        EXPECT_EQ(downloads(), before + 1);
        EXPECT_EQ(script.origin, "cache");
        EXPECT_EQ(script.source, kCached);
        EXPECT_EQ(test::readFile(supportFile("harness-cached.js")), kCached);
    }
}

TEST_F(Sourcing, WithoutAValidKeyNoDownloadedHarnessIsUsed) {
    // Thirty-one bytes is one short of the 32-byte Ed25519 public key.
    const unsigned char shortKey[31] = {};
    const std::optional<std::string> keys[] = {
        "", "   ", "not a key", base64(shortKey, sizeof shortKey),
    };
    publish(kPublished);
    for (const auto& value : keys) {
        SCOPED_TRACE(value.value_or("(unset)"));
        sources_.publicKey = value.value_or("");
        writeSupportFile("harness-cached.js", kCached);
        auto script = load();
        EXPECT_EQ(script.origin, "cache");
        EXPECT_EQ(script.source, kCached);
        EXPECT_EQ(test::readFile(supportFile("harness-cached.js")), kCached);
    }
}

TEST_F(Sourcing, UnreachableServiceFallsBackToTheCache) {
    // Nothing listens on port 1, so the download fails at once.
    sources_.remoteURL = "http://127.0.0.1:1/harness.js";
    writeSupportFile("harness-cached.js", kCached);
    auto script = load();
    EXPECT_EQ(script.origin, "cache");
    EXPECT_EQ(script.source, kCached);
}

TEST_F(Sourcing, CacheThatIsNotUtf8CountsAsAbsent) {
    sources_.remoteURL = "http://127.0.0.1:1/harness.js";
    writeSupportFile("harness-cached.js", kNotUtf8);
    EXPECT_NE(load().origin, "cache");
}

TEST_F(Sourcing, ShippedCopiesComeLastInTheirOrder) {
    using Result = std::pair<std::string, std::string>;
    sources_.remoteURL = "http://127.0.0.1:1/harness.js";
    const std::string resources = temp_.file("share/keelfold"), beside = temp_.file("bin");
    ASSERT_TRUE(Files::makeDirs(resources));
    ASSERT_TRUE(Files::makeDirs(beside));
    // resources is listed before beside, and this test expects them to be tried in that order.
    sources_.shippedDirs = {resources, beside};
    auto loaded = [&] {
        auto script = load();
        return Result(script.origin, script.source);
    };
    test::writeFile(resources + "/harness.js", "// resources\n");
    test::writeFile(beside + "/harness.js", "// beside\n");
    EXPECT_EQ(loaded(), Result("bundled", "// resources\n"));

    // With these bytes the resources copy is skipped and the next shipped one is used.
    test::writeFile(resources + "/harness.js", "// \xFF\xFE resources\n");
    EXPECT_EQ(loaded(), Result("bundled", "// beside\n"));

    // The cached copy comes before any shipped one.
    writeSupportFile("harness-cached.js", kCached);
    EXPECT_EQ(loaded(), Result("cache", kCached));

    Files::remove(supportFile("harness-cached.js"));
    Files::remove(beside + "/harness.js");
    // With no cache and no usable shipped copy, the origin is "missing" and the source is empty.
    EXPECT_EQ(loaded(), Result("missing", ""));
}

// The cache on a file system that fails: a download whose caching fails still
// runs, the old cache stays whole for the next build, and a leftover of a
// write that died is never taken for the cache.
TEST_F(Sourcing, AFailedCacheWriteStillRunsTheDownloadAndKeepsTheOldCacheWhole) {
    using Fault = test::FaultyFileSystem::Fault;
    const std::string shipped = temp_.file("share");
    ASSERT_TRUE(Files::makeDirs(shipped));
    test::writeFile(shipped + "/harness.js", "// bundled\n");
    const std::string reachable = sources_.remoteURL;
    for (Fault fault : {Fault::noSpace, Fault::ioError, Fault::shortWrite, Fault::failedSync, Fault::failedRename,
                        Fault::crashBeforeRename}) {
        SCOPED_TRACE(test::faultName(fault));
        writeSupportFile("harness-cached.js", kCached);
        sources_.remoteURL = reachable;
        publish(kPublished);
        test::FaultyFileSystem files;
        files.inject(fault, "harness-cached.js");
        try {
            auto script = HarnessRuntime::loadScript(sources_, {}, files);
            EXPECT_EQ(script.origin, "remote");
            EXPECT_EQ(script.source, kPublished);
        } catch (const test::Crash&) {
            // The process died before the rename, after the download.
            EXPECT_EQ(fault, Fault::crashBeforeRename);
        }
        EXPECT_EQ(files.failures(), 1);
        // Clearing the fault lets the offline load read the cache normally.
        files.clear();

        // The next build, offline, runs the old cache as it was.
        sources_.remoteURL = "http://127.0.0.1:1/harness.js";
        // With a shipped copy available, a damaged or missing cache would show as "bundled"
        // instead of "cache".
        sources_.shippedDirs = {shipped};
        auto next = HarnessRuntime::loadScript(sources_, {}, files);
        EXPECT_EQ(next.origin, "cache");
        EXPECT_EQ(next.source, kCached);
        EXPECT_EQ(test::readFile(supportFile("harness-cached.js")), kCached);
    }
}

TEST_F(Sourcing, ACacheThatCannotBeReadWhollyIsNotRun) {
    sources_.remoteURL = "http://127.0.0.1:1/harness.js";
    const std::string shipped = temp_.file("share");
    ASSERT_TRUE(Files::makeDirs(shipped));
    test::writeFile(shipped + "/harness.js", "// bundled\n");
    sources_.shippedDirs = {shipped};
    writeSupportFile("harness-cached.js", kCached);
    test::FaultyFileSystem files;
    // A read that fails midway makes the cache count as absent, so the shipped copy runs.
    files.inject(test::FaultyFileSystem::Fault::brokenRead, "harness-cached.js");
    auto script = HarnessRuntime::loadScript(sources_, {}, files);
    EXPECT_EQ(files.failures(), 1);
    EXPECT_EQ(script.origin, "bundled");
    EXPECT_EQ(script.source, "// bundled\n");
}

}  // namespace
}  // namespace kf
