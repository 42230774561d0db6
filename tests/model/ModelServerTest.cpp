// Where the model runs: the server as the user names it, the check that a
// listener is the Ollama service an administrator installed (against a
// process table the test describes), and the model that fits the memory.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>

#include "FakeProcessTable.h"
#include "model/ModelCatalog.h"
#include "model/ModelServer.h"

using namespace kf;

namespace {

using test::FakeProcessTable;

// Account under which the fake's installed service runs. Cases copy its process entry to other
// accounts to move the listener while keeping the same program and command line.
constexpr uid_t kOllamaAccount = 998;
// A regular file that only its owner may write (0755). With owner 0 it is the root program the
// check accepts, while the 0775 and 0777 cases below are refused.
constexpr unsigned kRootProgram = S_IFREG | 0755;

// Every case starts from a fresh copy of the fake's default table, in which the service listens on
// 11434 and runs /usr/local/bin/ollama.
FakeProcessTable installedService() { return FakeProcessTable::service(); }

}  // namespace

TEST(ModelServerNames, ParsesEveryFormAndRefusesTheRest) {
    using K = ModelServer::Kind;
    struct Case {
        std::string text;
        std::optional<ModelServer> server;
    } cases[] = {
        {"private", ModelServer{K::privateServer, ""}},
        {" service ", ModelServer{K::systemService, ""}},
        {"ollama:http://127.0.0.1:11434", ModelServer{K::ollama, "http://127.0.0.1:11434"}},
        {"ollama:http://127.0.0.1:11434/", ModelServer{K::ollama, "http://127.0.0.1:11434"}},
        {"openai:http://127.0.0.1:8080/v1", ModelServer{K::openai, "http://127.0.0.1:8080"}},
        {"openai:http://127.0.0.1:8080/v1/", ModelServer{K::openai, "http://127.0.0.1:8080"}},
        {"openai:https://gpu.lan/llm", ModelServer{K::openai, "https://gpu.lan/llm"}},
        {"ollama:http://host/v1", ModelServer{K::ollama, "http://host/v1"}},   // only openai's API lives under /v1
        {"http://127.0.0.1:8080", std::nullopt},
        {"openai:", std::nullopt},
        {"openai:ftp://x", std::nullopt},
        {"openai:http://", std::nullopt},
        {"llama:http://x", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        auto r = ModelServer::parse(c.text);
        // Every refusal carries the same hint naming the accepted forms, so only that substring is
        // checked.
        if (!c.server) {
            ASSERT_FALSE(r) << c.text;
            EXPECT_NE(r.error().description.find("is not a model server: use ollama:http://HOST:PORT"),
                      std::string::npos);
            continue;
        }
        // gtest evaluates the streamed message only when the assertion fails, so r.error() is read
        // only when r holds an error.
        ASSERT_TRUE(r) << c.text << ": " << r.error().description;
        EXPECT_EQ(r.value(), *c.server) << c.text;
        // What is stored reads back the same.
        auto again = ModelServer::parse(r->text());
        ASSERT_TRUE(again);
        EXPECT_EQ(again.value(), *c.server);
    }
    // A default server is the private one, on port 11435, one above the system service's 11434.
    EXPECT_EQ(ModelServer().address(), "http://127.0.0.1:11435");
    EXPECT_EQ((ModelServer{K::systemService, ""}.address()), "http://127.0.0.1:11434");
}

TEST(SystemServiceCheck, OffersOnlyARootProgramRunBySystemAccount) {
    // change edits the fresh table; found says whether find must report the service after that
    // edit.
    struct Case {
        const char* name;
        std::function<void(FakeProcessTable&)> change;
        bool found;
    } cases[] = {
        {"the usual install", [](FakeProcessTable&) {}, true},
        {"root runs it", [](FakeProcessTable& t) {
             // Account 0 counts as a system account, so moving both the listener and its process
             // to root still passes.
             t.listeners[11434] = {0};
             t.processes[0] = t.processes[kOllamaAccount];
         }, true},
        {"the executable link where we may read it", [](FakeProcessTable& t) {
             // A command line with a bare name passes when the executable link names a root-owned
             // program. Compare the relative command line case further down, which has no link and
             // is refused.
             t.processes[kOllamaAccount] = {{4242, {"ollama", "serve"}, "/usr/bin/ollama"}};
             t.files["/usr/bin/ollama"] = {0, kRootProgram};
         }, true},
        {"UID_MIN set higher", [](FakeProcessTable& t) {
             // With the first person's id raised to 5000, account 1500 falls in the system range,
             // so the same service running under it passes.
             t.firstPerson = 5000;
             t.me = 5000;
             t.listeners[11434] = {1500};
             t.processes[1500] = t.processes[kOllamaAccount];
         }, true},
        {"another person's server", [](FakeProcessTable& t) {
             // 1001 is another person's account and 1000 (next case) is our own. Neither lies in
             // the system range, so find refuses both.
             t.listeners[11434] = {1001};
             t.processes[1001] = t.processes[kOllamaAccount];
         }, false},
        {"our own server", [](FakeProcessTable& t) {
             t.listeners[11434] = {1000};
             t.processes[1000] = t.processes[kOllamaAccount];
         }, false},
        {"a person listens beside the service", [](FakeProcessTable& t) { t.listeners[11434].push_back(1001); }, false},
        {"nothing listens", [](FakeProcessTable& t) { t.listeners.clear(); }, false},
        {"the program is a person's", [](FakeProcessTable& t) { t.files["/usr/local/bin/ollama"].owner = 1001; }, false},
        {"others may change the program", [](FakeProcessTable& t) { t.files["/usr/local/bin/ollama"].mode = S_IFREG | 0777; }, false},
        {"the group may change it", [](FakeProcessTable& t) { t.files["/usr/local/bin/ollama"].mode = S_IFREG | 0775; }, false},
        {"the program is gone", [](FakeProcessTable& t) { t.files.clear(); }, false},
        {"not a serving process", [](FakeProcessTable& t) {
             // The right program that is not running with serve is refused.
             t.processes[kOllamaAccount] = {{4242, {"/usr/local/bin/ollama", "runner"}, std::nullopt}};
         }, false},
        {"another program", [](FakeProcessTable& t) {
             // A root-owned program started with serve is still refused when it is not ollama.
             t.processes[kOllamaAccount] = {{4242, {"/usr/local/bin/llama-server", "serve"}, std::nullopt}};
             t.files["/usr/local/bin/llama-server"] = {0, kRootProgram};
         }, false},
        {"a relative command line", [](FakeProcessTable& t) {
             // With no executable link to go by, a bare name in the command line is refused.
             t.processes[kOllamaAccount] = {{4242, {"ollama", "serve"}, std::nullopt}};
         }, false},
        {"a deleted program", [](FakeProcessTable& t) {
             // A link ending in " (deleted)" is refused even though the command line names the
             // installed path.
             t.processes[kOllamaAccount] = {{4242, {"/usr/local/bin/ollama", "serve"}, "/usr/local/bin/ollama (deleted)"}};
         }, false},
    };
    for (const auto& c : cases) {
        // A new table per case, so one case's change never reaches the next.
        FakeProcessTable t = installedService();
        c.change(t);
        auto found = SystemService::find(t);
        EXPECT_EQ(found.has_value(), c.found) << c.name;
        // A listener that is not a system account's never passes the per-request check either.
        const bool personListens = [&] {
            for (uid_t a : t.listenerAccounts(11434))
                if (!SystemService::isSystemAccount(a, t)) return true;
            return t.listenerAccounts(11434).empty();
        }();
        EXPECT_EQ(SystemService::checkStillService(t).ok(), !personListens) << c.name;
    }
    FakeProcessTable t = installedService();
    auto found = SystemService::find(t);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->account, kOllamaAccount);
    EXPECT_EQ(found->program, "/usr/local/bin/ollama");
    // The port is find's second argument. The service listens only on 11434, so asking about 11435
    // finds nothing.
    EXPECT_FALSE(SystemService::find(t, 11435)) << "only on the port asked about";
}

TEST(SystemServiceCheck, RefusesAPersonsListenerWithASentenceThatSaysWhy) {
    FakeProcessTable t = installedService();
    // A person's account replaces the service as the only listener. The refusal must give the user
    // a full sentence with a way out.
    t.listeners[11434] = {1001};
    Status s = SystemService::checkStillService(t);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().description,
              "Distillation failed: the Ollama service on 127.0.0.1:11434 is no longer there, or a person's "
              "program listens in its place; nothing was sent to it. Start the service, or choose Keelfold's own "
              "model server in Settings");
}

TEST(ModelCatalogTest, RecommendsByMemory) {
    // The recommendation turns from the smaller model to the larger somewhere between 11 GiB − 1
    // byte and the 11.6 GiB a 12 GB computer reports. Zero, an unknown size, gets the larger
    // model.
    constexpr std::uint64_t GiB = 1ull << 30;
    struct Case {
        std::uint64_t memory;
        const char* model;
    } cases[] = {
        {4 * GiB, "gemma3:1b"},
        {8 * GiB - 300 * (1ull << 20), "gemma3:1b"},   // an 8 GB laptop as the kernel reports it
        {11 * GiB - 1, "gemma3:1b"},
        {11 * GiB + 600 * (1ull << 20), "gemma3:4b"},  // a 12 GB computer
        {16 * GiB, "gemma3:4b"},
        {64 * GiB, "gemma3:4b"},
        {0, "gemma3:4b"},                               // unknown
    };
    for (const auto& c : cases) EXPECT_EQ(ModelCatalog::recommended(c.memory), c.model) << c.memory;
    // The memory of the machine running the tests must be readable and nonzero.
    EXPECT_GT(ModelCatalog::physicalMemoryBytes(), 0u);
}

TEST(ModelCatalogTest, ListsInstalledModelsThenTheRecommendedOne) {
    using E = ModelCatalog::Entry;
    const std::vector<InstalledModel> installed{{"gemma3:4b", 3338801804LL}, {"llama3.2:3b", 2019393189LL}};
    // Entry fields are name, size, installed, recommended and chosen. Installed models come first
    // in their listed order. The recommended one is appended if it is not installed, then the
    // chosen one if it is neither. A chosen name without a tag matches an installed model by the
    // part before the colon, as "llama3.2" marks "llama3.2:3b". An empty recommendation appends
    // nothing.
    struct Case {
        const char* name;
        std::vector<InstalledModel> installed;
        std::string recommended, chosen;
        std::vector<E> entries;
    } cases[] = {
        {"recommended missing", installed, "gemma3:1b", "gemma3:4b",
         {{"gemma3:4b", 3338801804LL, true, false, true},
          {"llama3.2:3b", 2019393189LL, true, false, false},
          {"gemma3:1b", std::nullopt, false, true, false}}},
        {"recommended there", installed, "gemma3:4b", "llama3.2:3b",
         {{"gemma3:4b", 3338801804LL, true, true, false}, {"llama3.2:3b", 2019393189LL, true, false, true}}},
        {"chosen without a tag", installed, "gemma3:4b", "llama3.2",
         {{"gemma3:4b", 3338801804LL, true, true, false}, {"llama3.2:3b", 2019393189LL, true, false, true}}},
        {"chosen is the missing recommended one", installed, "gemma3:1b", "gemma3:1b",
         {{"gemma3:4b", 3338801804LL, true, false, false},
          {"llama3.2:3b", 2019393189LL, true, false, false},
          {"gemma3:1b", std::nullopt, false, true, true}}},
        {"chosen elsewhere and missing", {}, "gemma3:4b", "phi4",
         {{"gemma3:4b", std::nullopt, false, true, false}, {"phi4", std::nullopt, false, false, true}}},
        {"nothing recommended (OpenAI-compatible)", {{"a.gguf", std::nullopt}}, "", "a.gguf",
         {{"a.gguf", std::nullopt, true, false, true}}},
    };
    for (const auto& c : cases) EXPECT_EQ(ModelCatalog::entries(c.installed, c.recommended, c.chosen), c.entries) << c.name;
}

TEST(ModelCatalogTest, ReadsSizesFromTheOllamaListAndWritesThemForPeople) {
    // A missing or null size gives nullopt rather than an error. A model without a name makes the
    // whole list fail, and an object without models is an empty list.
    auto listed = ModelCatalog::fromOllamaTags(
        R"({"models":[{"name":"gemma3:4b","size":3338801804},{"name":"tiny:1b"},{"name":"x","size":null}]})");
    ASSERT_TRUE(listed);
    EXPECT_EQ(listed.value(), (std::vector<InstalledModel>{{"gemma3:4b", 3338801804LL}, {"tiny:1b", std::nullopt},
                                                           {"x", std::nullopt}}));
    EXPECT_FALSE(ModelCatalog::fromOllamaTags(R"({"models":[{"size":1}]})"));
    EXPECT_TRUE(ModelCatalog::fromOllamaTags(R"({})").value().empty());

    // Sizes use decimal units and are rounded to the unit that fits. GB values below ten keep one
    // decimal, while larger GB values and the smaller units show none. So 3,338,801,804 bytes is
    // "3.3 GB", 999,999,999 rounds up to "1.0 GB" rather than "1000 MB", and 9,960,000,000 becomes
    // "10 GB".
    struct Case {
        std::int64_t bytes;
        const char* text;
    } cases[] = {{3338801804LL, "3.3 GB"}, {815319791LL, "815 MB"}, {42000000000LL, "42 GB"}, {1000LL, "1 kB"},
                 {999999999LL, "1.0 GB"}, {9960000000LL, "10 GB"}};
    for (const auto& c : cases) EXPECT_EQ(ModelCatalog::sizeText(c.bytes), c.text) << c.bytes;
}
