// Where the model runs and which model: the system's Ollama service is
// offered and used only after the user chose it, the first build waits for
// the choice, the choice is remembered, and Settings → Model lists the
// server's models with the one that fits this computer's memory.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "AppFixture.h"
#include "FakeOllama.h"
#include "FakeProcessTable.h"
#include "app/ModelSelection.h"

namespace kf::test {
namespace {

// A port nothing listens on at this moment.
int freePort() {
    // Binds a loopback socket to port 0 so the kernel picks an unused port, reads the number back
    // with getsockname, then closes the socket so the fake server can bind it; any failed step
    // returns 0.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof addr;
    // The order of the short-circuit matters: bind runs only on a valid descriptor, and
    // getsockname only after bind succeeded, so addr.sin_port holds the kernel's pick only on the
    // success path.
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length) != 0) {
        if (fd >= 0) ::close(fd);
        return 0;
    }
    ::close(fd);
    // The port is free only at this moment: another process could take it between this close and
    // the fake server's bind.
    return ntohs(addr.sin_port);
}

class ModelChoice : public AppFixture {
protected:
    // Both models start as "gemma3:4b", which is why the service offer and the KF_MODEL case below
    // expect that name.
    ModelChoice() { settings.model = settings.synthesisModel = "gemma3:4b"; }

    // Requests the fake saw after the probe that found it up, as "METHOD path".
    static std::vector<std::string> asked(const FakeOllamaServer& server) {
        std::vector<std::string> out;
        for (const auto& r : server.record().requests()) out.push_back(r.method + " " + r.path);
        // Only a leading "GET /api/version" probe is dropped; a version request that comes later
        // stays in the list.
        if (!out.empty() && out.front() == "GET /api/version") out.erase(out.begin());
        return out;
    }
    // The process table is passed by pointer, so it must outlive every ModelSelection built from
    // these options.
    ModelSelection::Options on(const FakeProcessTable& table, int port) { return {&table, port}; }
};

}  // namespace

TEST_F(ModelChoice, TheServiceIsOfferedAndUsedOnlyAfterTheChoice) {
    const int port = freePort();
    FakeOllamaServer service({{"FAKE_OLLAMA_MODELS", "gemma3:4b"}}, port);
    ASSERT_TRUE(service.ok());
    // With no owner given, the table describes the listener on this port as the system service;
    // the next test passes uids 1000 and 1001 to make it a person's.
    const FakeProcessTable table = FakeProcessTable::service(port);
    ModelSelection selection(settings, platform.prefs, *log, on(table, port));

    // Nothing is stored under kServerKey yet, so no server counts as chosen.
    EXPECT_FALSE(selection.decided());
    // Building the offer asks the service for its model list, which is how the title can name
    // gemma3:4b.
    auto offer = selection.lookForService({});
    ASSERT_TRUE(offer);
    EXPECT_EQ(offer->title, "Use the Ollama service on this computer: gemma3:4b is already there");
    EXPECT_EQ(offer->detail, "Your prompts then go to that service, a program the administrator installed, "
                             "instead of Keelfold\u2019s own model server.");
    // Before the choice: the model list for the offer, nothing else.
    EXPECT_EQ(asked(service), std::vector<std::string>{"GET /api/tags"});
    // Until the choice, server() is the default ModelServer, the same value that is stored as
    // "private" when chosen in a later test.
    EXPECT_EQ(selection.server(), ModelServer{});

    selection.chooseServer(ModelServer{ModelServer::Kind::systemService, {}});
    EXPECT_EQ(platform.prefs.string(ModelSelection::kServerKey), std::optional<std::string>("service"));
    EXPECT_TRUE(selection.decided());
    // Once a choice is stored, lookForService returns nothing, even though the service is still
    // up.
    EXPECT_FALSE(selection.lookForService({})) << "offered once";
    // ensureServer runs before generate and here reaches the fake service rather than starting a
    // private server.
    ASSERT_TRUE(selection.client().ensureServer({}));
    auto reply = selection.client().generate("hello", selection.model(), std::nullopt, {});
    ASSERT_TRUE(reply) << reply.error().description;
    auto generations = service.record().generates();
    ASSERT_EQ(generations.size(), 1u);
    EXPECT_EQ(generations[0].prompt, "hello");

    // A restart remembers it, and the service is used without an offer.
    ModelSelection again(settings, platform.prefs, *log, on(table, port));
    EXPECT_EQ(again.server().kind, ModelServer::Kind::systemService);
    EXPECT_FALSE(again.lookForService({}));
}

TEST_F(ModelChoice, APersonsListenerIsNeverOfferedNorAsked) {
    const int port = freePort();
    FakeOllamaServer server(EnvOverrides{}, port);
    ASSERT_TRUE(server.ok());
    // Each uid stands for an ordinary person owning the listener; the loop checks that neither
    // gets an offer.
    for (uid_t person : {uid_t{1000}, uid_t{1001}}) {
        FakeProcessTable table = FakeProcessTable::service(port, person);
        ModelSelection selection(settings, platform.prefs, *log, on(table, port));
        EXPECT_FALSE(selection.lookForService({})) << person;
    }
    // An empty list means the selection sent no request beyond a possible version probe.
    EXPECT_TRUE(asked(server).empty()) << "not even the model list";

    // Chosen earlier, then replaced by a person's program: nothing is sent.
    platform.prefs.setString(ModelSelection::kServerKey, "service");
    FakeProcessTable taken = FakeProcessTable::service(port, 1001);
    ModelSelection selection(settings, platform.prefs, *log, on(taken, port));
    auto refused = selection.client().generate("secret", "gemma3:4b", std::nullopt, {});
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().description.find("nothing was sent to it"), std::string::npos);
    EXPECT_FALSE(selection.client().ensureServer({}));
    EXPECT_TRUE(asked(server).empty());
}

TEST_F(ModelChoice, NamedServerAndModelWinOverStoredOnes) {
    const FakeProcessTable nothing;
    // These stored values win only where the Settings name nothing, as the "stored" case shows.
    platform.prefs.setString(ModelSelection::kServerKey, "service");
    platform.prefs.setString(ModelSelection::kModelKey, "gemma3:1b");
    // Each case names a server string and whether KF_MODEL or KF_SYNTH_MODEL was set, then gives
    // the expected server and the two models apply() must return.
    struct Case {
        const char* name;
        std::string namedServer;
        bool modelNamed, synthesisNamed;
        ModelServer server;
        std::string model, synthesis;
    } cases[] = {
        {"stored", "", false, false, {ModelServer::Kind::systemService, {}}, "gemma3:1b", "gemma3:1b"},
        {"flag", "openai:http://127.0.0.1:8080/v1", false, false, {ModelServer::Kind::openai, "http://127.0.0.1:8080"},
         "gemma3:1b", "gemma3:1b"},
        {"KF_MODEL", "", true, false, {ModelServer::Kind::systemService, {}}, "gemma3:4b", "gemma3:4b"},
        {"KF_SYNTH_MODEL", "", false, true, {ModelServer::Kind::systemService, {}}, "gemma3:1b", "synth:7b"},
    };
    for (const auto& c : cases) {
        // A copy per case keeps one case's named values out of the next.
        Settings s = settings;
        s.modelServer = c.namedServer;
        s.modelNamed = c.modelNamed;
        s.synthesisNamed = c.synthesisNamed;
        if (c.synthesisNamed) s.synthesisModel = "synth:7b";
        // An empty process table on port 1 means no system service can be found.
        ModelSelection selection(s, platform.prefs, *log, on(nothing, 1));
        EXPECT_EQ(selection.server(), c.server) << c.name;
        // A stored or a named server counts as decided in every case.
        EXPECT_EQ(selection.decided(), true) << c.name;
        Settings applied = selection.apply(s);
        EXPECT_EQ(applied.model, c.model) << c.name;
        EXPECT_EQ(applied.synthesisModel, c.synthesis) << c.name;
        // A choice made meanwhile is remembered, but what was named stays.
        selection.chooseServer(ModelServer{});
        selection.chooseModel("llama3.2:3b");
        EXPECT_EQ(selection.server().kind, c.namedServer.empty() ? ModelServer::Kind::privateServer : c.server.kind)
            << c.name;
        EXPECT_EQ(selection.model(), c.modelNamed ? "gemma3:4b" : "llama3.2:3b") << c.name;
        // The choices above overwrote both keys, so they are put back for the next case.
        platform.prefs.setString(ModelSelection::kServerKey, "service");
        platform.prefs.setString(ModelSelection::kModelKey, "gemma3:1b");
    }
}

TEST_F(ModelChoice, TheFirstBuildWaitsForTheChoice) {
    const FakeProcessTable nothing;
    ModelSelection selection(settings, platform.prefs, *log, on(nothing, 1));
    auto deps = dependencies();
    deps.selection = &selection;
    // With an offer present, creating the app model must hold the first build until the user
    // answers.
    deps.serverOffer = ServerOffer{"Use the Ollama service on this computer", "what it means"};
    auto model = AppModel::create(deps);
    platform.settle();
    EXPECT_EQ(model->state().stage, stage(Stage::Kind::building));
    EXPECT_EQ(model->state().statusText, "Choose where the model runs\u2026");
    EXPECT_TRUE(model->state().serverOffer);
    EXPECT_EQ(buildsRun, 0) << "nothing is asked of any model before the choice";

    // The result is queued before the choice because choosing starts the build that consumes it.
    builds.push_back(returning(std::string("# Profile\n\nYou run.\n")));
    model->chooseModelServer(ModelServer{});
    platform.settle();
    EXPECT_FALSE(model->state().serverOffer);
    EXPECT_EQ(buildsRun, 1);
    EXPECT_EQ(model->state().stage, stage(Stage::Kind::ready));
    // Choosing the default ModelServer stores "private".
    EXPECT_EQ(platform.prefs.string(ModelSelection::kServerKey), std::optional<std::string>("private"));
}

TEST_F(ModelChoice, ChoosingAModelTheServerLacksDownloadsItInAVisibleBuild) {
    const FakeProcessTable nothing;
    ModelSelection selection(settings, platform.prefs, *log, on(nothing, 1));
    auto deps = dependencies();
    deps.selection = &selection;
    builds.push_back(returning(std::string("# Profile\n\nYou run.\n")));
    auto model = AppModel::create(deps);
    platform.settle();
    ASSERT_EQ(model->state().stage, stage(Stage::Kind::ready));

    // With the second argument true no build starts; the model is only stored for the next build.
    model->chooseModel("llama3.2:3b", true);
    platform.settle();
    EXPECT_EQ(buildsRun, 1) << "an installed model is used from the next build on";
    EXPECT_EQ(selection.model(), "llama3.2:3b");

    builds.push_back(returning(std::string("# Profile\n\nYou run far.\n")));
    // With false a build runs at once, which downloads the model; the choice is stored under
    // kModelKey.
    model->chooseModel("gemma3:1b", false);
    platform.settle();
    EXPECT_EQ(buildsRun, 2);
    EXPECT_EQ(platform.prefs.string(ModelSelection::kModelKey), std::optional<std::string>("gemma3:1b"));
}

TEST_F(ModelChoice, SettingsListsTheModelsAndRecommendsByTheComputersMemory) {
    const int port = freePort();
    FakeOllamaServer server({{"FAKE_OLLAMA_MODELS", "gemma3:4b,llama3.2:3b"}}, port);
    ASSERT_TRUE(server.ok());
    const FakeProcessTable nothing;
    Settings named = settings;
    // Naming an "ollama:" server makes the menu report serverNamed and the ollama kind.
    named.modelServer = "ollama:" + server.baseURL();
    ModelSelection selection(named, platform.prefs, *log, on(nothing, 1));
    auto deps = dependencies();
    deps.selection = &selection;
    builds.push_back(returning(std::string("# Profile\n\nYou run.\n")));
    auto model = AppModel::create(deps);
    platform.settle();

    using E = ModelCatalog::Entry;
    struct Case {
        std::uint64_t memory;
        std::vector<E> models;
    } cases[] = {
        {8ull << 30,
         {{"gemma3:4b", 3338801804LL, true, false, true},
          {"llama3.2:3b", 3338801804LL, true, false, false},
          {"gemma3:1b", std::nullopt, false, true, false}}},
        {32ull << 30,
         {{"gemma3:4b", 3338801804LL, true, true, true}, {"llama3.2:3b", 3338801804LL, true, false, false}}},
    };
    for (const auto& c : cases) {
        // The memory changes on the same app model, so each request computes the menu anew.
        platform.memory = c.memory;
        std::optional<ModelMenu> shown;
        // The menu arrives through the callback, only once settle has run the work behind it.
        model->modelMenu([&](ModelMenu menu) { shown = std::move(menu); });
        platform.settle();
        ASSERT_TRUE(shown) << c.memory;
        EXPECT_EQ(shown->models, c.models) << c.memory;
        EXPECT_TRUE(shown->serverNamed);
        EXPECT_TRUE(shown->canDownload);
        EXPECT_EQ(shown->server.kind, ModelServer::Kind::ollama);
        EXPECT_FALSE(shown->problem);
    }
    // With the server gone, a menu still comes back, now with no models and a problem set.
    server.stop();
    std::optional<ModelMenu> unanswered;
    model->modelMenu([&](ModelMenu menu) { unanswered = std::move(menu); });
    platform.settle();
    ASSERT_TRUE(unanswered);
    EXPECT_TRUE(unanswered->models.empty());
    EXPECT_TRUE(unanswered->problem);
}

}  // namespace kf::test
