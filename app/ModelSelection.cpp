/*
 * Keeps the model server and model in use and hands out one client that reaches whichever server
 * is current. What the settings name wins; otherwise the stored preference counts. Choosing a new
 * server makes a fresh client, keeps it in used_ and switches the Router to it, while calls
 * already begun finish on the client they started with. server_, model_ and used_ are read and
 * changed under mutex_, because menu and lookForService are also run on background threads.
 * unloadOwn reaches every client the session made.
 */
#include "app/ModelSelection.h"

#include "model/OllamaClient.h"
#include "model/OllamaReplies.h"
#include "support/Http.h"

namespace kf {

// Forwards every call to the client of the server in use at that moment. A
// call that has begun keeps its client alive, also across a change.
class ModelSelection::Router final : public ModelClient {
public:
    explicit Router(std::shared_ptr<ModelClient> client) : client_(std::move(client)) {}

    void use(std::shared_ptr<ModelClient> client) {
        // The lock orders this swap against current() calls made on other threads.
        std::lock_guard<std::mutex> lock(mutex_);
        client_ = std::move(client);
    }
    std::shared_ptr<ModelClient> current() const {
        std::lock_guard<std::mutex> lock(mutex_);
        // The shared_ptr is returned by value, so the client lives until the forwarding call
        // returns, even if use() replaces client_ in the meantime.
        return client_;
    }

    Status ensureServer(std::stop_token stop) override { return current()->ensureServer(stop); }
    Result<bool> hasModel(const std::string& model, std::stop_token stop) override {
        return current()->hasModel(model, stop);
    }
    Status pull(const std::string& model, const PullProgress& progress, std::stop_token stop) override {
        return current()->pull(model, progress, stop);
    }
    Status warmup(const std::string& model, std::stop_token stop) override { return current()->warmup(model, stop); }
    Result<std::string> generate(const std::string& prompt, const std::string& model, std::optional<int> numPredict,
                                 std::stop_token stop) override {
        return current()->generate(prompt, model, numPredict, stop);
    }
    Result<std::string> answerIdentity(const std::string& model, std::stop_token stop) override {
        return current()->answerIdentity(model, stop);
    }
    Result<std::vector<InstalledModel>> installedModels(std::stop_token stop) override {
        return current()->installedModels(stop);
    }
    Status unloadOwn(std::stop_token stop) override { return current()->unloadOwn(stop); }

private:
    mutable std::mutex mutex_;
    std::shared_ptr<ModelClient> client_;
};

ModelSelection::ModelSelection(const Settings& settings, Preferences& prefs, Trajectory& log, Options options)
    : settings_(settings), prefs_(prefs), log_(log), options_(options) {
    // A server named in the settings is used only when its text parses; an unparsable one is
    // ignored here.
    if (!settings.modelServer.empty())
        if (auto named = ModelServer::parse(settings.modelServer)) named_ = named.value();
    if (named_) {
        server_ = *named_;
    } else if (auto stored = prefs_.string(kServerKey)) {
        if (auto parsed = ModelServer::parse(*stored)) server_ = parsed.value();
    }
    model_ = settings.model;
    // The model comes from the settings unless they did not name it and a non-empty stored choice
    // exists.
    if (!settings.modelNamed)
        if (auto stored = prefs_.string(kModelKey); stored && !stored->empty()) model_ = *stored;
    // The first client goes into used_ as well, so unloadOwn reaches the server used before any
    // change.
    used_.push_back(make(server_));
    router_ = std::make_unique<Router>(used_.back());
}

ModelSelection::~ModelSelection() = default;

std::shared_ptr<ModelClient> ModelSelection::make(const ModelServer& server) const {
    return makeModelClient(server, log_, settings_.supportDir, *options_.processes, options_.servicePort);
}

ModelClient& ModelSelection::client() { return *router_; }

ModelServer ModelSelection::server() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return server_;
}

std::string ModelSelection::model() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return model_;
}

Settings ModelSelection::apply(Settings settings) const {
    settings.model = model();
    // The synthesis model follows the chosen model unless the settings named one of its own.
    if (!settings.synthesisNamed) settings.synthesisModel = settings.model;
    return settings;
}

// Any stored server text counts as a decision, even one that would not parse.
bool ModelSelection::decided() const { return named_.has_value() || prefs_.string(kServerKey).has_value(); }

std::optional<ServerOffer> ModelSelection::lookForService(std::stop_token stop) const {
    // No offer once the server is settled, nor when no service process is found.
    if (decided()) return std::nullopt;
    if (!SystemService::find(*options_.processes, options_.servicePort)) return std::nullopt;
    // Only the model list is asked, so that the offer can say whether the
    // model is already there; no prompt goes to the service before the choice.
    Http::Request tags;
    tags.url = "http://127.0.0.1:" + std::to_string(options_.servicePort) + "/api/tags";
    tags.totalTimeoutMs = 2000;
    tags.stop = stop;
    auto reply = Http::send(tags);
    const std::string wanted = model();
    std::optional<std::string> there;
    // A failed or non-200 request only drops the "already there" wording; when several listed
    // names match, the last one is shown.
    if (reply && reply->status == 200)
        if (auto listed = ModelCatalog::fromOllamaTags(reply->body))
            for (const auto& m : listed.value())
                if (OllamaReplies::namesModel(m.name, wanted)) there = m.name;
    ServerOffer offer;
    offer.title = there ? "Use the Ollama service on this computer: " + *there + " is already there"
                        : "Use the Ollama service on this computer";
    offer.detail = "Your prompts then go to that service, a program the administrator installed, instead of "
                   "Keelfold\u2019s own model server.";
    return offer;
}

ModelMenu ModelSelection::menu(std::uint64_t memoryBytes, std::stop_token stop) const {
    ModelMenu menu;
    menu.server = server();
    menu.serviceThere = menu.server.kind == ModelServer::Kind::systemService ||
                        SystemService::find(*options_.processes, options_.servicePort).has_value();
    menu.serverNamed = named_.has_value();
    menu.modelNamed = settings_.modelNamed;
    menu.canDownload = menu.server.kind != ModelServer::Kind::openai;
    auto client = router_->current();
    auto installed = client->installedModels(stop);
    // An OpenAI-compatible server cannot download: only what it has counts.
    const std::string recommended = menu.canDownload ? ModelCatalog::recommended(memoryBytes) : std::string();
    if (!installed) {
        // Our own server starts with the next build, and downloads what it lacks.
        if (menu.server.kind == ModelServer::Kind::privateServer && !stop.stop_requested()) {
            menu.installedKnown = false;
            menu.models = ModelCatalog::entries({}, recommended, model());
        } else {
            menu.problem = installed.error().description;
        }
        return menu;
    }
    menu.models = ModelCatalog::entries(installed.value(), recommended, model());
    return menu;
}

void ModelSelection::chooseServer(const ModelServer& server) {
    // The choice is stored before the check for a named server, so it is kept even when the
    // settings override it in this session.
    prefs_.setString(kServerKey, server.text());
    if (named_) return;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Choosing the server already in use makes no new client.
        if (server_ == server) return;
        server_ = server;
    }
    // The client is made outside the lock, then recorded and switched to under it.
    auto client = make(server);
    std::lock_guard<std::mutex> lock(mutex_);
    used_.push_back(client);
    router_->use(std::move(client));
}

void ModelSelection::chooseModel(const std::string& model) {
    // As with servers, the preference is written even when the settings name the model and model_
    // stays as it is.
    prefs_.setString(kModelKey, model);
    if (settings_.modelNamed) return;
    std::lock_guard<std::mutex> lock(mutex_);
    model_ = model;
}

Status ModelSelection::unloadOwn(std::stop_token stop) {
    std::vector<std::shared_ptr<ModelClient>> clients;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The list is copied under the lock so the unload calls run without holding mutex_.
        clients = used_;
    }
    // Every server used in this session: a change of server leaves what the
    // one before loaded.
    Status result = okStatus();
    for (const auto& client : clients)
        if (Status s = client->unloadOwn(stop); !s) result = s;
    return result;
}

}  // namespace kf
