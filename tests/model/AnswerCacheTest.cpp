// The cache of model answers: what it hands back is always what the same
// model answered to the same prompt, whatever happens to its files, and a
// cache it cannot use only costs model calls.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <mutex>

#include "model/AnswerCache.h"
#include "model/OllamaReplies.h"
#include "support/Files.h"
#include "testsupport/FaultyFileSystem.h"
#include "testsupport/ReadyModel.h"
#include "testsupport/TestSupport.h"

namespace kf {
namespace {

using test::FaultyFileSystem;
using Fault = FaultyFileSystem::Fault;

// Answers every prompt with a text that names the call, so a reused answer
// is told from a fresh one.
class CountingModel final : public test::ReadyModel {
public:
    // Every call is counted under the mutex, including failed ones, so a call after a failure gets
    // the next number. The reply names the model, the call number and the prompt, so a cached
    // reply can be told from a fresh one.
    Result<std::string> generate(const std::string& prompt, const std::string& model, std::optional<int>,
                                 std::stop_token) override {
        std::lock_guard lock(mutex);
        ++calls;
        if (failing) return Error{Error::Kind::system, 0, "model down"};
        return model + " answer " + std::to_string(calls) + " to " + prompt;
    }
    // Models without a mapping report "digest-1". Mapping a model to "" gives it an identity that
    // the cache treats as unknown.
    Result<std::string> answerIdentity(const std::string& model, std::stop_token) override {
        ++identityQuestions;
        return identities.count(model) ? identities[model] : std::string("digest-1");
    }

    std::mutex mutex;
    int calls = 0;
    int identityQuestions = 0;
    // While true, each generate call still counts toward calls but returns an error.
    bool failing = false;
    std::map<std::string, std::string> identities;
};

class AnswerCacheTest : public ::testing::Test {
protected:
    std::string folder() const { return temp.file("answers"); }
    // Full paths of the files in the answers folder; a missing folder gives an empty list.
    std::vector<std::string> entries() const {
        std::vector<std::string> out;
        if (!Files::exists(folder())) return out;
        for (const auto& e : std::filesystem::directory_iterator(folder())) out.push_back(e.path());
        return out;
    }
    // Builds a new CachingModelClient for each question. The scope, the reuse flag and the model
    // name can be set per call, and reuse false forces a fresh model call.
    Result<std::string> ask(AnswerCache& cache, const std::string& prompt, bool reuse = true,
                            const std::string& scope = "harness-1", const std::string& modelName = "m") {
        CachingModelClient client(model, cache, scope, reuse);
        return client.generate(prompt, modelName, std::nullopt, {});
    }

    test::TempDir temp;
    CountingModel model;
};

// Two prompts mean two model calls and two entry files. The repeated prompt is served from the
// cache, so hits is 1 and asked is 2.
TEST_F(AnswerCacheTest, AnAnswerIsPaidForOnceAndKeptPrivate) {
    AnswerCache cache(temp.path());
    CachingModelClient client(model, cache, "harness-1", true);
    auto first = client.generate("read this", "m", std::nullopt, {});
    auto again = client.generate("read this", "m", std::nullopt, {});
    auto other = client.generate("read that", "m", std::nullopt, {});
    ASSERT_TRUE(first && again && other);
    EXPECT_EQ(*first, "m answer 1 to read this");
    EXPECT_EQ(*again, *first);
    EXPECT_EQ(*other, "m answer 2 to read that");
    EXPECT_EQ(model.calls, 2);
    EXPECT_EQ(client.hits(), 1);
    EXPECT_EQ(client.asked(), 2);
    EXPECT_EQ(model.identityQuestions, 1) << "the model's identity is asked once a run";

    // A later run (a new process) finds them too.
    AnswerCache reopened(temp.path());
    EXPECT_EQ(ask(reopened, "read this").value(), "m answer 1 to read this");
    EXPECT_EQ(model.calls, 2);

    struct stat st {};
    // The folder must be 0700 and each entry 0600, so only the owner can read the stored answers.
    ASSERT_EQ(::stat(folder().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(entries().size(), 2u);
    for (const auto& path : entries()) {
        ASSERT_EQ(::stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u) << path;
    }
}

// forget removes one entry by prompt, model and token limit. Forgetting an unknown prompt, or a
// known prompt under another limit, changes nothing. So "keep" still returns answer 1, while
// "refused" costs a third call.
TEST_F(AnswerCacheTest, AnAnswerItsReaderCouldNotUseIsAskedAgain) {
    AnswerCache cache(temp.path());
    CachingModelClient client(model, cache, "harness-1", true);
    ASSERT_TRUE(client.generate("keep", "m", 1536, {}));
    ASSERT_TRUE(client.generate("refused", "m", 1536, {}));
    client.forget("refused", "m", 1536);
    client.forget("never asked", "m", 1536);   // nothing to drop: no harm
    client.forget("keep", "m", 512);           // another limit is another answer
    EXPECT_EQ(client.generate("keep", "m", 1536, {}).value(), "m answer 1 to keep");
    EXPECT_EQ(client.generate("refused", "m", 1536, {}).value(), "m answer 3 to refused");
    EXPECT_EQ(model.calls, 3);
}

// The key is built from the scope, model name, model identity, token limit and exact prompt, and a
// change in any one of them gives a separate entry. "parts run together" shows that moving text
// across a part boundary, "harness-1"+"m" against "harness-1m"+"", still gives a different key.
TEST_F(AnswerCacheTest, EverythingThatDecidesTheAnswerKeepsAnswersApart) {
    AnswerCache cache(temp.path());
    ASSERT_TRUE(ask(cache, "prompt"));
    const auto base = AnswerCache::key("harness-1", "m", "digest-1", std::nullopt, "prompt");
    struct Case {
        const char* name;
        std::string key;
    } cases[] = {
        {"another harness", AnswerCache::key("harness-2", "m", "digest-1", std::nullopt, "prompt")},
        {"another model name", AnswerCache::key("harness-1", "n", "digest-1", std::nullopt, "prompt")},
        {"the model pulled again", AnswerCache::key("harness-1", "m", "digest-2", std::nullopt, "prompt")},
        {"a token limit", AnswerCache::key("harness-1", "m", "digest-1", 1, "prompt")},
        {"one byte more prompt", AnswerCache::key("harness-1", "m", "digest-1", std::nullopt, "prompt ")},
        {"parts run together", AnswerCache::key("harness-1m", "", "digest-1", std::nullopt, "prompt")},
    };
    EXPECT_TRUE(cache.find(base));
    for (const auto& c : cases) {
        EXPECT_NE(c.key, base) << c.name;
        EXPECT_FALSE(cache.find(c.key)) << c.name;
    }

    // Through the client: another harness and a re-pulled model ask again.
    const int before = model.calls;
    // Scope "harness-2" misses, making call 2. Giving "m" a new identity then makes the old entry
    // miss as well, making call 3.
    EXPECT_EQ(ask(cache, "prompt", true, "harness-2").value(), "m answer 2 to prompt");
    model.identities["m"] = "digest-2";
    EXPECT_EQ(ask(cache, "prompt").value(), "m answer 3 to prompt");
    EXPECT_EQ(model.calls, before + 2);
}

// The failed first call is counted as call 1 but is not stored. The next ask becomes answer 2 and
// the only entry. A model whose identity is "" is asked every time, calls 3 and 4, and never adds
// an entry.
TEST_F(AnswerCacheTest, ErrorsAreNotKeptAndAModelOfUnknownIdentityIsNotCached) {
    AnswerCache cache(temp.path());
    model.failing = true;
    EXPECT_FALSE(ask(cache, "prompt"));
    model.failing = false;
    EXPECT_EQ(ask(cache, "prompt").value(), "m answer 2 to prompt");
    EXPECT_EQ(entries().size(), 1u);

    model.identities["unknown"] = "";
    EXPECT_TRUE(ask(cache, "prompt", true, "harness-1", "unknown"));
    EXPECT_EQ(ask(cache, "prompt", true, "harness-1", "unknown").value(), "unknown answer 4 to prompt");
    EXPECT_EQ(entries().size(), 1u);
}

// reuse false skips the lookup but still stores the result, overwriting the entry. A later reusing
// ask therefore gets answer 3, the most recent one.
TEST_F(AnswerCacheTest, FreshAnswersAreAskedForAndReplaceTheCachedOnes) {
    AnswerCache cache(temp.path());
    ASSERT_TRUE(ask(cache, "prompt"));
    EXPECT_EQ(ask(cache, "prompt", false).value(), "m answer 2 to prompt");
    EXPECT_EQ(ask(cache, "prompt", false).value(), "m answer 3 to prompt");
    EXPECT_EQ(ask(cache, "prompt").value(), "m answer 3 to prompt");
    EXPECT_EQ(model.calls, 3);
}

// Each case damages one entry file in place. find must then miss and also delete that file, while
// the other entry still reads back intact.
TEST_F(AnswerCacheTest, AnEntryThatIsNotWholeIsAMiss) {
    const std::string key = AnswerCache::key("harness-1", "m", "digest-1", std::nullopt, "prompt");
    const std::string otherKey = AnswerCache::key("harness-1", "m", "digest-1", std::nullopt, "other");
    struct Case {
        const char* name;
        std::function<void(const std::string& path)> spoil;
    } cases[] = {
        {"cut short", [](const std::string& p) { std::filesystem::resize_file(p, std::filesystem::file_size(p) - 3); }},
        {"one byte changed",
         [](const std::string& p) {
             std::string t = test::readFile(p);
             t.back() ^= 1;
             test::writeFile(p, t);
         }},
        {"longer", [](const std::string& p) { test::writeFile(p, test::readFile(p) + "!"); }},
        {"empty", [](const std::string& p) { test::writeFile(p, ""); }},
        {"another entry's file",
         [&](const std::string& p) { test::writeFile(p, test::readFile(temp.file("answers/" + otherKey))); }},
        {"an older format",
         [](const std::string& p) {
             std::string t = test::readFile(p);
             // Replaces the first " 1\n" in the file with " 0\n", and the cache must reject the
             // result.
             t.replace(t.find(" 1\n"), 3, " 0\n");
             test::writeFile(p, t);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from an empty answers folder and a new cache.
        std::filesystem::remove_all(folder());
        AnswerCache cache(temp.path());
        cache.store(key, "the answer");
        cache.store(otherKey, "the other answer");
        ASSERT_EQ(cache.find(key), "the answer");
        c.spoil(temp.file("answers/" + key));
        EXPECT_FALSE(cache.find(key));
        EXPECT_FALSE(Files::exists(temp.file("answers/" + key))) << "a spoilt entry is removed";
        EXPECT_EQ(cache.find(otherKey), "the other answer");
    }
}

class AnswerCacheFault : public AnswerCacheTest, public ::testing::WithParamInterface<Fault> {};

// The fault is injected only after "kept" has been stored. Asking "new" must then succeed from the
// model whatever the fault. "kept" may come back either as its stored answer or as a fresh one,
// but never as anything else.
TEST_P(AnswerCacheFault, AFailedWriteOrReadIsAMissNeverAWrongAnswerOrAFailure) {
    FaultyFileSystem files;
    {
        // An answer stored before the fault, which a failing write must not harm.
        AnswerCache cache(temp.path(), files);
        ASSERT_EQ(ask(cache, "kept").value(), "m answer 1 to kept");
    }
    files.inject(GetParam(), "answers");
    AnswerCache cache(temp.path(), files);
    try {
        auto answer = ask(cache, "new");
        ASSERT_TRUE(answer) << "a cache that cannot be written never fails the generation";
        EXPECT_EQ(*answer, "m answer 2 to new");
        auto kept = ask(cache, "kept");
        ASSERT_TRUE(kept);
        // Read whole or not at all: either the stored answer or a fresh one.
        EXPECT_TRUE(*kept == "m answer 1 to kept" || *kept == "m answer 3 to kept") << *kept;
    } catch (const test::Crash&) {
        EXPECT_EQ(GetParam(), Fault::crashBeforeRename);
    }
    EXPECT_GT(files.failures(), 0);

    // After the fault: "new" is either stored whole or asked again.
    files.clear();
    AnswerCache later(temp.path(), files);
    const int before = model.calls;
    auto again = ask(later, "new");
    ASSERT_TRUE(again);
    // If no model call was made, "new" was stored whole and must read back as answer 2. Otherwise
    // it was asked again, and the answer carries the latest call number.
    if (model.calls == before) EXPECT_EQ(*again, "m answer 2 to new");
    else EXPECT_EQ(*again, "m answer " + std::to_string(model.calls) + " to new");
    auto kept = later.find(AnswerCache::key("harness-1", "m", "digest-1", std::nullopt, "kept"));
    ASSERT_TRUE(kept) << "the entry from before the fault is still there";
    EXPECT_TRUE(*kept == "m answer 1 to kept" || *kept == "m answer 3 to kept") << *kept;
}

INSTANTIATE_TEST_SUITE_P(Faults, AnswerCacheFault,
                         ::testing::Values(Fault::noSpace, Fault::ioError, Fault::shortWrite, Fault::failedSync,
                                           Fault::failedRename, Fault::crashBeforeRename, Fault::brokenRead),
                         test::faultTestName);

// With a 3,500-byte budget, storing a fourth entry of about 1,000 bytes must evict the least
// recently used one. The entries are dated 10, 9 and 8 hours ago, and the find on key 0 makes it
// recent, so key 1 is the one evicted.
TEST_F(AnswerCacheTest, TheLeastRecentlyUsedGoFirstPastTheBudget) {
    const std::string answer(1000, 'a');
    std::vector<std::string> keys;
    for (int i = 0; i < 4; ++i)
        keys.push_back(AnswerCache::key("h", "m", "d", std::nullopt, "prompt " + std::to_string(i)));
    // Room for three entries of a little over 1,000 bytes.
    AnswerCache cache(temp.path(), FileSystem::real(), 3500);
    for (int i = 0; i < 3; ++i) cache.store(keys[i], answer);
    // Stored in the order 0, 1, 2 long ago; 0 was used since.
    for (int i = 0; i < 3; ++i) {
        const auto when = std::filesystem::file_time_type::clock::now() - std::chrono::hours(10 - i);
        std::filesystem::last_write_time(temp.file("answers/" + keys[i]), when);
    }
    ASSERT_TRUE(cache.find(keys[0]));
    // A write that a crash abandoned long ago goes too; a recent one may still finish.
    test::writeFile(temp.file("answers/" + keys[3] + ".tmp-old"), "x");
    std::filesystem::last_write_time(temp.file("answers/" + keys[3] + ".tmp-old"),
                                     std::filesystem::file_time_type::clock::now() - std::chrono::hours(2));
    test::writeFile(temp.file("answers/" + keys[3] + ".tmp-new"), "x");

    cache.store(keys[3], answer);
    EXPECT_TRUE(cache.find(keys[0]));
    EXPECT_FALSE(cache.find(keys[1]));
    EXPECT_TRUE(cache.find(keys[2]));
    EXPECT_TRUE(cache.find(keys[3]));
    EXPECT_FALSE(Files::exists(temp.file("answers/" + keys[3] + ".tmp-old")));
    EXPECT_TRUE(Files::exists(temp.file("answers/" + keys[3] + ".tmp-new")));

    // removeAll deletes the whole answers folder.
    AnswerCache::removeAll(temp.path());
    EXPECT_FALSE(Files::exists(folder()));
}

// modelDigest picks the digest of the tags entry that a generation of that model would use. A bare
// "llama3" matches "llama3:latest", but "gemma3" does not match "gemma3:4b". An entry without a
// digest, and any body that has no usable models list, give nullopt.
TEST(OllamaRepliesDigest, TheEntryAGenerationUses) {
    const std::string tags = R"({"models":[
        {"name":"gemma3:4b","digest":"aaa"},
        {"name":"llama3:latest","digest":"bbb"},
        {"name":"llama3:8b","digest":"ccc"},
        {"name":"nodigest:latest"},
        {"name":"gemma3:4b-it","digest":"ddd"}]})";
    struct Case {
        const char* model;
        std::optional<std::string> digest;
    } cases[] = {
        {"gemma3:4b", "aaa"}, {"llama3", "bbb"},  {"llama3:8b", "ccc"}, {"llama3:70b", std::nullopt},
        {"gemma3", std::nullopt}, {"nodigest", std::nullopt}, {"gemma3:4b-it", "ddd"},
    };
    for (const auto& c : cases) EXPECT_EQ(OllamaReplies::modelDigest(tags, c.model), c.digest) << c.model;
    for (const char* body : {"", "[]", "{}", R"({"models":null})", R"({"models":[1,"x"]})"})
        EXPECT_FALSE(OllamaReplies::modelDigest(body, "gemma3:4b")) << body;
}

}  // namespace
}  // namespace kf
